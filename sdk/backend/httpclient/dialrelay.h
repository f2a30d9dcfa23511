// Connections through a replaced dialer. libcurl dials its own sockets, so a
// transport with a Dialer points curl at a loopback listener and relays each
// accepted connection to the descriptor the Dialer opened for the real
// target. Only sockets registered by the transport are relayed.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sdk/backend/httpclient/transport.h"

namespace sdk::backend::httpclient::internal {

class DialRelay {
 public:
  // The outcome of one dial, for the transfer that asked for it.
  struct DialState {
    std::mutex mu;
    core::Error err;
  };

  explicit DialRelay(std::shared_ptr<Dialer> dialer);
  ~DialRelay();
  DialRelay(const DialRelay&) = delete;
  DialRelay& operator=(const DialRelay&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  int port() const { return port_; }

  // A socket bound to a loopback port that the relay will accept from and
  // connect to target with the dialer; -1 on failure.
  int OpenSocket(const core::Context& ctx, const std::string& target, std::shared_ptr<DialState> state);

 private:
  struct Pending {
    core::Context ctx;
    std::string target;
    std::shared_ptr<DialState> state;
  };
  struct Shared {
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::map<std::uint16_t, Pending> pending;
    std::shared_ptr<Dialer> dialer;
  };

  static void Serve(std::shared_ptr<Shared> shared, int client_fd, Pending p);

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread accept_thread_;
};

}  // namespace sdk::backend::httpclient::internal
