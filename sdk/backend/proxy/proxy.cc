/*
 * Turns a data source's proxy options into a dialer and puts it into an HTTP transport. Options
 * that are absent or not enabled leave the transport untouched, and a failed build is returned
 * before the transport is changed. The dialer is built in layers: a TCP or TLS link to the proxy,
 * SOCKS5 over it, then the measuring wrapper. Building opens no connection; that happens when the
 * transport dials.
 */
#include "sdk/backend/proxy/proxy.h"

#include <chrono>

#include "sdk/backend/proxy/dialer.h"
#include "sdk/backend/proxy/tlsconfig.h"

namespace sdk::backend::proxy {
namespace {

constexpr std::chrono::seconds kDefaultTimeout{30};
constexpr std::chrono::seconds kDefaultKeepAlive{30};

class CfgProxyWrapper : public Client {
 public:
  explicit CfgProxyWrapper(std::optional<Options> opts) : opts_(std::move(opts)) {}

  bool SecureSocksProxyEnabled() const override { return opts_ && opts_->SecureSocksProxyEnabled(); }

  core::Error ConfigureSecureSocksHTTPProxy(httpclient::Transport& transport) const override {
    if (!SecureSocksProxyEnabled()) return {};
    auto dialer = NewSecureSocksProxyContextDialer();
    if (!dialer.ok()) return dialer.error();
    transport.Config().Dialer = std::move(dialer).value();
    return {};
  }

  core::Result<std::shared_ptr<httpclient::Dialer>> NewSecureSocksProxyContextDialer() const override {
    if (!SecureSocksProxyEnabled()) return core::NewError("proxy not enabled");
    // Reached only when the proxy is enabled, which is what makes both dereferences valid.
    const Options& o = *opts_;
    const config::ClientCfg& cfg = *o.ClientCfg;
    // The defaults apply only when no timeouts are given at all; a given pair is used as it is,
    // with no field filled in.
    httpclient::ProxyTimeoutOptions t = o.Timeouts.value_or(
        httpclient::ProxyTimeoutOptions{std::chrono::nanoseconds(kDefaultTimeout), kDefaultKeepAlive});

    std::shared_ptr<ForwardDialer> forward;
    if (cfg.AllowInsecure) {
      forward = NewTCPDialer(t.KeepAlive);
    } else {
      auto ctx = NewTLSClientContext(cfg);
      if (!ctx.ok()) return core::Wrap(ctx.error(), "instantiating tls dialer");
      forward = NewTLSDialer(t.KeepAlive, std::move(ctx).value(), cfg.ServerName);
    }
    std::optional<SocksAuth> auth;
    if (o.Auth) auth = SocksAuth{o.Auth->Username, o.Auth->Password};
    auto socks =
        std::make_shared<const SocksDialer>(cfg.ProxyAddress, std::move(forward), std::move(auth), t.Timeout);
    return std::shared_ptr<httpclient::Dialer>(
        std::make_shared<InstrumentedSocksDialer>(o.DatasourceName, o.DatasourceType, std::move(socks)));
  }

 private:
  std::optional<Options> opts_;
};

}  // namespace

std::unique_ptr<Client> New(std::optional<Options> opts) {
  return std::make_unique<CfgProxyWrapper>(std::move(opts));
}

void Install() {
  // The client is a temporary, gone when the call returns; the transport keeps only the dialer,
  // and an error goes back to the caller that configures the transport.
  httpclient::SetSecureSocksProxyConfigurer(
      [](const httpclient::ProxyOptions& opts, httpclient::Transport& t) {
        return New(opts)->ConfigureSecureSocksHTTPProxy(t);
      });
}

}  // namespace sdk::backend::proxy
