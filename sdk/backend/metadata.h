// Incoming gRPC metadata of a call and the tenant id taken from it.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "sdk/core/context.h"

namespace sdk::backend {

// Keys are lower case, as gRPC delivers them.
using IncomingMetadata = std::multimap<std::string, std::string>;

core::Context WithIncomingMetadata(const core::Context& ctx, IncomingMetadata md);
const IncomingMetadata* IncomingMetadataFromContext(const core::Context& ctx);

// The "tenantID" metadata key; found when its first value is not empty.
std::optional<std::string> TenantIDFromIncomingContext(const core::Context& ctx);
core::Context WithTenantID(const core::Context& ctx, std::string id);
// The tenant id stored by the tenant middleware, or empty.
std::string TenantIDFromContext(const core::Context& ctx);

}  // namespace sdk::backend
