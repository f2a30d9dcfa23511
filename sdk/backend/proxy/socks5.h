// A small SOCKS5 client (RFC 1928, CONNECT only) with username/password
// authentication (RFC 1929), run over a link that a forward dialer opens.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "sdk/backend/proxy/conn.h"
#include "sdk/core/context.h"
#include "sdk/core/result.h"

namespace sdk::backend::proxy {

struct SocksAuth {
  std::string Username;
  std::string Password;
};

// The CONNECT exchange for target ("host:port") over c. A refusal reads
// "socks connect failed: " + the reply's meaning ("connection not allowed
// by ruleset", ..., or "unknown code: N").
core::Error SocksConnect(DialScope& scope, Conn& c, const std::string& target,
                         const std::optional<SocksAuth>& auth);

class SocksDialer {
 public:
  // timeout bounds each whole dial: the link, its TLS handshake and the
  // SOCKS exchange (0: only the context does).
  SocksDialer(std::string proxy_address, std::shared_ptr<ForwardDialer> forward,
              std::optional<SocksAuth> auth, std::chrono::nanoseconds timeout);

  // A descriptor that carries the plain stream to address through the
  // proxy. Every failure is a network operation error
  // "socks connect tcp <proxy>-><address>: <cause>".
  core::Result<int> DialContext(const core::Context& ctx, const std::string& network,
                                const std::string& address) const;

 private:
  std::string proxy_address_;
  std::shared_ptr<ForwardDialer> forward_;
  std::optional<SocksAuth> auth_;
  std::chrono::nanoseconds timeout_;
};

}  // namespace sdk::backend::proxy
