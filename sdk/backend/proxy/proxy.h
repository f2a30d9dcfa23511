// The secure SOCKS proxy: when the host offers one and a data source asks
// for it, every connection of that data source's HTTP client is opened
// through the host's SOCKS5 proxy, reached over mutually authenticated
// TLS 1.3 (or plain TCP where the host allows it).
#pragma once

#include <memory>
#include <optional>

#include "sdk/backend/httpclient/httpclient.h"
#include "sdk/backend/httpclient/transport.h"
#include "sdk/core/result.h"

namespace sdk::backend::proxy {

// Built from the data source's settings and the host's proxy configuration.
using Options = httpclient::ProxyOptions;

class Client {
 public:
  virtual ~Client() = default;
  // True when there are options, they are enabled and the host configured
  // the proxy.
  virtual bool SecureSocksProxyEnabled() const = 0;
  // Makes the proxy dialer the transport's dialer when enabled; otherwise
  // leaves the transport alone.
  virtual core::Error ConfigureSecureSocksHTTPProxy(httpclient::Transport& transport) const = 0;
  // Fails with "proxy not enabled" unless enabled; construction errors are
  // those of the TLS set-up ("instantiating tls dialer: %w").
  virtual core::Result<std::shared_ptr<httpclient::Dialer>> NewSecureSocksProxyContextDialer() const = 0;
};

std::unique_ptr<Client> New(std::optional<Options> opts);

// Hands the proxy to every HTTP transport built from now on.
void Install();

}  // namespace sdk::backend::proxy
