// Helpers shared by the files of this library; not part of its interface.
#pragma once

#include <string>
#include <string_view>

#include "sdk/backend/httpclient/httpclient.h"
#include "sdk/core/error.h"
#include "sdk/core/format.h"

namespace sdk::backend::httpclient::internal {

struct ParsedURL {
  std::string scheme;
  std::string host;       // IPv6 literals keep their brackets
  long port = 0;          // the scheme's default when the URL has none
  std::string port_text;  // as written; empty when the URL has none
  // host[:port] as the Host header carries it.
  std::string HostPort() const { return port_text.empty() ? host : host + ":" + port_text; }
  // url (the text this was parsed from) with another host.
  std::string WithHost(const std::string& url, const std::string& host) const;
};

core::Error ParseURL(const std::string& url, ParsedURL& out);

// The chain of list around transport, without the duplicate-name check.
RoundTripperPtr BuildChain(const Middlewares& list, RoundTripperPtr transport, const Options& opts);
// The contextual list of ctx, or nullptr when there is none (no copy).
const Middlewares* ContextualMiddlewarePtr(const core::Context& ctx);

// Go's method spelling in URL errors: "Get", "Post".
std::string MethodTitle(std::string_view method);

}  // namespace sdk::backend::httpclient::internal
