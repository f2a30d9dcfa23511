// Reading the claims of a JWT that the host handed over, without checking
// its signature: the host has already verified it, and the plugin only
// needs facts (expiry, how the user signed in) to pick a credential.
#pragma once

#include <optional>
#include <string>

#include "sdk/core/context.h"
#include "sdk/core/result.h"

namespace azure::aztokenprovider {

namespace core = sdk::core;

struct jwtClaims {
  // Numeric "exp"; nullopt when absent or not a number.
  std::optional<core::TimePoint> expiresAt;
  // Text "authenticatedBy"; empty when absent or not a text.
  std::string authenticatedBy;
};

// Errors describe the shape only, never the token's content.
core::Result<jwtClaims> parseUnverifiedJWT(const std::string& token);

}  // namespace azure::aztokenprovider
