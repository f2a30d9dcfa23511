// The libcurl transport: HTTP/1.1 (TLS through OpenSSL) with one connection
// pool per transport, shared by every thread that sends through it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sdk/backend/httpclient/httpclient.h"

namespace sdk::backend::httpclient {

// Opens connected stream sockets; replaces the transport's own dialing (the
// secure SOCKS proxy plugs in here). The returned descriptor belongs to the
// transport from then on.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // network is "tcp"; address is "host:port" of the request's URL.
  virtual core::Result<int> DialContext(const core::Context& ctx, const std::string& network,
                                        const std::string& address) = 0;
};

// Chooses the proxy for a request by its URL's scheme and host.
using ProxyFunc = std::function<std::string(const std::string& scheme, const std::string& host)>;

// HTTP_PROXY, HTTPS_PROXY and NO_PROXY (or their lower-case forms) as they
// are now. Loopback hosts are never proxied.
ProxyFunc ProxyFromEnvironment();

struct TransportConfig {
  TLSConfig TLS;
  // The proxy URL for a request ("" to connect directly); set from the
  // environment when the transport is created.
  ProxyFunc Proxy;
  std::chrono::nanoseconds DialTimeout{0};            // 0: none of our own
  std::chrono::nanoseconds KeepAlive{0};              // TCP keep-alive period; < 0 off
  std::chrono::nanoseconds ResponseHeaderTimeout{0};  // 0: none
  std::chrono::nanoseconds TLSHandshakeTimeout{0};
  std::chrono::nanoseconds ExpectContinueTimeout{0};
  std::int64_t MaxConnsPerHost = 0;             // 0: no limit
  std::int64_t MaxIdleConns = 0;                // 0: no limit
  std::int64_t MaxIdleConnsPerHost = 0;         // 0: 2
  std::chrono::nanoseconds IdleConnTimeout{0};  // 0: never expire
  bool ForceAttemptHTTP2 = false;
  // false: a redirect is the answer itself (for requests whose body must
  // reach no other host, such as token requests).
  bool FollowRedirects = true;
  std::shared_ptr<httpclient::Dialer> Dialer;
};

// The settings of a transport built from Options (before any hook ran).
TransportConfig TransportConfigFromOptions(const TimeoutOptions& t, TLSConfig tls);

class Transport : public RoundTripper {
 public:
  explicit Transport(TransportConfig cfg);
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Changes take effect only before the first request.
  TransportConfig& Config() { return cfg_; }
  const TransportConfig& Config() const { return cfg_; }

  core::Result<Response> RoundTrip(const core::Context& ctx, Request req) override;

  // Drops pooled connections that no request is using.
  void CloseIdleConnections();

  // Pool figures, for tests and diagnostics.
  struct PoolStats {
    std::int64_t idle = 0;
    std::int64_t open = 0;     // idle + busy
    std::int64_t created = 0;  // connection slots made so far
  };
  PoolStats Stats() const;

  struct Pool;  // opaque; shared with response bodies that outlive a call

 private:
  TransportConfig cfg_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace sdk::backend::httpclient
