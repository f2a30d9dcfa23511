// The parts of an endpoint URL that decide whether credentials may be sent
// to it in the clear.
#pragma once

#include <string>
#include <string_view>

#include "sdk/core/result.h"

namespace azure::aztokenprovider {

namespace core = sdk::core;

struct endpointURL {
  std::string scheme;    // lower case
  std::string hostname;  // without port and IPv6 brackets, lower case
};

// Fails on anything that is not an absolute URL; the error never repeats
// the URL (it may carry credentials in its user part or query).
core::Result<endpointURL> parseEndpointURL(const std::string& url);

// "localhost", 127.0.0.0/8 and ::1.
bool isLoopbackHost(std::string_view hostname);

// https anywhere, plain http only on this machine.
bool isSafeTransport(const endpointURL& u);

}  // namespace azure::aztokenprovider
