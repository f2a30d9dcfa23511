// The proxy dialer as the HTTP transport sees it: every dial through the
// SOCKS5 dialer is classified, logged, measured in
// "vistrel_secure_socks_requests_duration" and, when it fails, blamed on
// the remote side.
#pragma once

#include <memory>
#include <string>

#include "sdk/backend/httpclient/transport.h"
#include "sdk/backend/proxy/socks5.h"

namespace sdk::backend::proxy {

// The "code" label of a dial's outcome: "0" for a connection, the SOCKS
// reply code for a refusal, else the kind of failure ("eof_error",
// "io_timeout_error", "context_canceled_error", "socks_unknown_error" for
// other network errors, "dial_error" for the rest).
std::string DialResultCode(const core::Error& err);

class InstrumentedSocksDialer : public httpclient::Dialer {
 public:
  InstrumentedSocksDialer(std::string datasource_name, std::string datasource_type,
                          std::shared_ptr<const SocksDialer> dialer);

  // A context that is already done is refused before any work, and the
  // attempt is not measured.
  core::Result<int> DialContext(const core::Context& ctx, const std::string& network,
                                const std::string& address) override;
  core::Result<int> Dial(const std::string& network, const std::string& address) {
    return DialContext(core::Context::Background(), network, address);
  }

 private:
  std::string datasource_name_;
  std::string datasource_type_;
  std::shared_ptr<const SocksDialer> dialer_;
};

}  // namespace sdk::backend::proxy
