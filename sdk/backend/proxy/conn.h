// The link to the proxy: a TCP connection, or TLS over one, opened and used
// under one dial's deadline and context, then handed to the HTTP transport
// as a plain descriptor.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "sdk/core/context.h"
#include "sdk/core/result.h"

namespace sdk::backend::proxy {

// The limits of one dial: the context's cancellation and deadline and the
// dial's own timeout, whichever ends first. Waits wake at once when the
// context ends.
class DialScope {
 public:
  DialScope(const core::Context& ctx, std::chrono::nanoseconds timeout);
  ~DialScope();
  DialScope(const DialScope&) = delete;
  DialScope& operator=(const DialScope&) = delete;

  // Until fd has one of events (poll flags): nil when it has, "i/o timeout"
  // past the deadline, "operation was canceled" when the context ends.
  core::Error Wait(int fd, short events);
  // The same verdicts without waiting; nil while the dial may go on.
  core::Error Check() const;

 private:
  struct Wake;
  core::Context ctx_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::shared_ptr<Wake> wake_;
  core::DoneRegistration reg_;
};

// A byte stream to the proxy.
class Conn {
 public:
  virtual ~Conn() = default;
  // All of p, or an error.
  virtual core::Error Write(DialScope& scope, const char* p, std::size_t n) = 0;
  // Exactly n bytes, or an error ("EOF" when the peer closed first).
  virtual core::Error ReadFull(DialScope& scope, char* p, std::size_t n) = 0;
  // Gives the stream up as a connected descriptor that carries the plain
  // bytes; the Conn is empty afterwards.
  virtual core::Result<int> Release() = 0;
};

// Opens the link to the proxy.
class ForwardDialer {
 public:
  virtual ~ForwardDialer() = default;
  virtual core::Result<std::unique_ptr<Conn>> Dial(DialScope& scope, const std::string& address) = 0;
};

// Plain TCP with TCP keep-alive at the given period (none when not positive).
std::shared_ptr<ForwardDialer> NewTCPDialer(std::chrono::nanoseconds keep_alive);

// TLS over TCP with ctx (peer verification and client certificate set up
// by its maker). The server name is checked against the proxy's
// certificate; empty means the host of the dialled address. Releasing a TLS
// link starts a thread that relays between it and the returned descriptor
// for as long as both sides stay open.
std::shared_ptr<ForwardDialer> NewTLSDialer(std::chrono::nanoseconds keep_alive, std::shared_ptr<SSL_CTX> ctx,
                                            std::string server_name);

// Splits "host:port" (IPv6 hosts in brackets).
bool SplitHostPort(const std::string& address, std::string& host, std::string& port);

}  // namespace sdk::backend::proxy
