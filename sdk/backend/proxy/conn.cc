/*
 * Opens TCP or TLS links under one deadline and cancellation signal, then hands the result over as
 * a plain socket descriptor. A dialer resolves and connects through DialTCP, and the TLS one adds
 * a handshake on top. Reads and writes try the operation first and call DialScope::Wait only when
 * it would block, so that is where timeouts and cancellations take effect. Release ends a link's
 * life here: TCP gives up its own socket, while TLS gives one end of a socket pair and leaves a
 * detached thread in Relay to encrypt and decrypt.
 */
#include "sdk/backend/proxy/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "sdk/core/thread.h"

namespace sdk::backend::proxy {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Go's spelling of system errors: lower case ("connection refused").
std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// "<op> tcp <addr>: <cause>", keeping the cause in the chain.
core::Error OpError(const std::string& op, const std::string& addr, const core::Error& cause,
                    int err_no = 0) {
  core::ErrorData d;
  d.kind = core::ErrorKind::kNetOp;
  d.op = op;
  d.detail = addr;
  d.code = err_no;
  d.text = op + " tcp " + addr + ": " + cause.message();
  // The flag is copied to the wrapper, so a timeout stays recognisable after "read tcp host:443: "
  // has been put in front of it.
  d.timeout = core::IsTimeout(cause);
  d.causes = {cause};
  return core::MakeError(std::move(d));
}

// With op "dial" and syscall "connect" the text reads "dial tcp host:443: connect: connection
// refused"; an empty syscall drops that middle part.
core::Error ErrnoError(const std::string& op, const std::string& addr, const std::string& syscall, int e) {
  std::string text = op + " tcp " + addr + ": " + (syscall.empty() ? "" : syscall + ": ") + ErrnoText(e);
  return core::NetOpError(op, addr, e, std::move(text));
}

// TCP_NODELAY is set in either case, while a zero or negative period leaves keep-alive untouched.
// The options count whole seconds, so 500ms, which truncates to 0, is raised to 1.
void SetKeepAlive(int fd, std::chrono::nanoseconds period) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (period.count() <= 0) return;
  int secs = static_cast<int>(
      std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(period).count()));
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Owns the descriptor until Release or Take sets fd_ to -1; from then on the destructor closes
// nothing and the object must not be used for I/O.
class TCPConn : public Conn {
 public:
  TCPConn(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}
  ~TCPConn() override {
    if (fd_ >= 0) close(fd_);
  }

  core::Error Write(DialScope& scope, const char* p, std::size_t n) override {
    while (n > 0) {
      // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a signal that would end
      // the process. A short send just advances: if 4 of 10 bytes go out, the next round sends the
      // other 6.
      ssize_t w = send(fd_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        p += w;
        n -= static_cast<std::size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (core::Error err = scope.Wait(fd_, POLLOUT)) return OpError("write", addr_, err);
        continue;
      }
      return ErrnoError("write", addr_, "", w < 0 ? errno : EPIPE);
    }
    return {};
  }

  core::Error ReadFull(DialScope& scope, char* p, std::size_t n) override {
    while (n > 0) {
      ssize_t r = recv(fd_, p, n, MSG_DONTWAIT);
      if (r > 0) {
        p += r;
        n -= static_cast<std::size_t>(r);
        continue;
      }
      // The peer closed before n bytes arrived. This is an error even when part of the data is
      // already in the buffer.
      if (r == 0) return core::EOFError();
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (core::Error err = scope.Wait(fd_, POLLIN)) return OpError("read", addr_, err);
        continue;
      }
      return ErrnoError("read", addr_, "", errno);
    }
    return {};
  }

  core::Result<int> Release() override {
    int fd = fd_;
    fd_ = -1;
    // Handed over as an ordinary blocking socket.
    int flags = fcntl(fd, F_GETFL);
    // Undoes the O_NONBLOCK that DialTCP set when it created the socket.
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
  }

  // The descriptor as it is (non-blocking); the Conn is empty afterwards.
  int Take() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  int fd() const { return fd_; }
  const std::string& addr() const { return addr_; }

 private:
  int fd_;
  std::string addr_;
};

// Tries the resolved addresses in the resolver's order and returns the first that connects. If
// none does, the caller gets the first failure, not the last.
core::Result<std::unique_ptr<TCPConn>> DialTCP(DialScope& scope, const std::string& address,
                                               std::chrono::nanoseconds keep_alive) {
  std::string host, port;
  if (!SplitHostPort(address, host, port)) {
    return core::NetOpError("dial", address, 0, "dial tcp " + address + ": missing port in address");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    core::Error dns = core::DNSError(host, rc == EAI_NONAME, "lookup " + host + ": no such host");
    return OpError("dial", address, dns);
  }
  core::Error first;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      if (!first) first = ErrnoError("dial", address, "socket", errno);
      continue;
    }
    core::Error err;
    // On a non-blocking socket EINPROGRESS is the usual answer and means the attempt goes on in
    // the background.
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        err = ErrnoError("dial", address, "connect", errno);
      } else if (core::Error werr = scope.Wait(fd, POLLOUT)) {
        err = OpError("dial", address, werr);
      } else {
        // Writability says only that the attempt has ended. SO_ERROR says how: 0 for connected,
        // otherwise the errno of the failure.
        int so = 0;
        socklen_t len = sizeof so;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len);
        if (so != 0) err = ErrnoError("dial", address, "connect", so);
      }
    }
    if (!err) {
      // The list is released on this path and again after the loop for the failing one; ai must
      // not be used past either point.
      freeaddrinfo(list);
      SetKeepAlive(fd, keep_alive);
      return std::make_unique<TCPConn>(fd, address);
    }
    close(fd);
    if (!first) first = err;
    // A timeout or a cancellation ends the whole dial.
    if (scope.Check()) break;
  }
  freeaddrinfo(list);
  if (!first) first = core::NetOpError("dial", address, 0, "dial tcp " + address + ": no addresses");
  return first;
}

class TCPDialer : public ForwardDialer {
 public:
  explicit TCPDialer(std::chrono::nanoseconds keep_alive) : keep_alive_(keep_alive) {}
  core::Result<std::unique_ptr<Conn>> Dial(DialScope& scope, const std::string& address) override {
    auto c = DialTCP(scope, address, keep_alive_);
    if (!c.ok()) return c.error();
    return std::unique_ptr<Conn>(std::move(c).value());
  }

 private:
  std::chrono::nanoseconds keep_alive_;
};

// What OpenSSL says went wrong with the last call, in Go's shape.
core::Error TLSError(SSL* ssl, int ret, int ssl_err) {
  // Must run directly after the failed call, since it reads the thread's OpenSSL error queue and
  // errno. A failed certificate check is singled out first, because its verify result explains
  // more than the queue's generic reason. ssl is null when SSL_new itself failed.
  long verify = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
  unsigned long e = ERR_peek_last_error();
  if (ssl_err == SSL_ERROR_SSL && verify != X509_V_OK &&
      ERR_GET_REASON(e) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    ERR_clear_error();
    return core::TLSCertError(std::string("tls: failed to verify certificate: ") +
                              X509_verify_cert_error_string(verify));
  }
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    ERR_clear_error();
    return core::NewError(std::string("tls: ") + (reason != nullptr ? reason : "handshake failure"));
  }
  // A proper TLS close and a connection that simply ends both become the EOF error that
  // TCPConn::ReadFull also returns.
  if (ssl_err == SSL_ERROR_ZERO_RETURN || (ssl_err == SSL_ERROR_SYSCALL && ret == 0) ||
      (ssl_err == SSL_ERROR_SYSCALL && errno == 0)) {
    return core::EOFError();
  }
  if (ssl_err == SSL_ERROR_SYSCALL) return core::NewError(ErrnoText(errno));
  return core::NewError("tls: error " + std::to_string(ssl_err));
}

// Relays between a released TLS link and the transport's end of a socket
// pair until either side closes; then closes everything it holds.
void Relay(SSL* ssl, int net_fd, int local_fd) {
  // Each direction has one buffer that is refilled only once it is empty. A slow receiver
  // therefore stops the reads from the other side instead of making memory grow.
  char up[16384];
  std::size_t up_len = 0;  // read from the transport, not yet written to TLS
  char down[16384];
  std::size_t down_off = 0, down_len = 0;  // read from TLS, not yet given to the transport
  for (;;) {
    bool progress = false, done = false;
    short net_ev = 0, local_ev = 0;
    if (up_len == 0) {
      ssize_t r = recv(local_fd, up, sizeof up, MSG_DONTWAIT);
      if (r > 0) {
        up_len = static_cast<std::size_t>(r);
        progress = true;
      } else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        done = true;
      } else {
        local_ev |= POLLIN;
      }
    }
    if (!done && up_len > 0) {
      ERR_clear_error();
      // After a WANT result OpenSSL expects the same data again, which holds because up is not
      // refilled until up_len is 0. Without partial-write mode a positive result covers the whole
      // buffer, so nothing is left over.
      int w = SSL_write(ssl, up, static_cast<int>(up_len));
      if (w > 0) {
        up_len = 0;
        progress = true;
      } else {
        int e = SSL_get_error(ssl, w);
        if (e == SSL_ERROR_WANT_WRITE) {
          net_ev |= POLLOUT;
        } else if (e == SSL_ERROR_WANT_READ) {
          // TLS may need to read protocol messages before it can write, and the reverse, so the
          // event to poll for follows the error and not the direction.
          net_ev |= POLLIN;
        } else {
          done = true;
        }
      }
    }
    if (!done && down_len == 0) {
      ERR_clear_error();
      int r = SSL_read(ssl, down, sizeof down);
      if (r > 0) {
        down_off = 0;
        down_len = static_cast<std::size_t>(r);
        progress = true;
      } else {
        int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_READ) {
          net_ev |= POLLIN;
        } else if (e == SSL_ERROR_WANT_WRITE) {
          net_ev |= POLLOUT;
        } else {
          done = true;
        }
      }
    }
    if (!done && down_len > 0) {
      // The local socket may take less than offered: of 10000 bytes with 4000 accepted, the offset
      // becomes 4000 and 6000 remain for the next round.
      ssize_t s = send(local_fd, down + down_off, down_len, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (s > 0) {
        down_off += static_cast<std::size_t>(s);
        down_len -= static_cast<std::size_t>(s);
        progress = true;
      } else if (s < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        local_ev |= POLLOUT;
      } else {
        done = true;
      }
    }
    if (done) break;
    // Polls only after a round in which nothing moved. OpenSSL can hold decrypted bytes that poll
    // on net_fd would not show, so SSL_read has to be tried again first.
    if (progress) continue;
    // Waits without a time limit, as the dial's scope no longer applies after the handover.
    // Hang-ups and errors are reported even where the requested events are 0.
    pollfd fds[2] = {{net_fd, net_ev, 0}, {local_fd, local_ev, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
  }
  ERR_clear_error();
  // Sends the closing notice without waiting for the peer's, so it must precede SSL_free and the
  // close of net_fd. SSL_free leaves the descriptor open because SSL_set_fd does not pass on
  // ownership.
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ERR_clear_error();
  close(net_fd);
  close(local_fd);
}

// Owns the TLS state and, through tcp_, the socket below it. The destructor body frees ssl_ before
// the member tcp_ closes the socket.
class TLSConn : public Conn {
 public:
  TLSConn(std::unique_ptr<TCPConn> tcp, SSL* ssl) : tcp_(std::move(tcp)), ssl_(ssl) {}
  ~TLSConn() override {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  core::Error Handshake(DialScope& scope) {
    for (;;) {
      // SSL_get_error also looks at the thread's error queue, so an entry left by earlier work
      // could make a plain retry look like a failure.
      ERR_clear_error();
      int r = SSL_connect(ssl_);
      if (r == 1) return {};
      if (core::Error err = WaitFor(scope, r)) return err;
    }
  }

  core::Error Write(DialScope& scope, const char* p, std::size_t n) override {
    while (n > 0) {
      ERR_clear_error();
      // The cap keeps the cast to int in range and splits large writes: 40000 bytes go out as
      // 16384, 16384 and 7232. After a wait p and n are unchanged, so the retry repeats the same
      // arguments.
      int w = SSL_write(ssl_, p, static_cast<int>(std::min<std::size_t>(n, 16384)));
      if (w > 0) {
        p += w;
        n -= static_cast<std::size_t>(w);
        continue;
      }
      if (core::Error err = WaitFor(scope, w)) return err;
    }
    return {};
  }

  core::Error ReadFull(DialScope& scope, char* p, std::size_t n) override {
    while (n > 0) {
      ERR_clear_error();
      int r = SSL_read(ssl_, p, static_cast<int>(std::min<std::size_t>(n, 16384)));
      if (r > 0) {
        p += r;
        n -= static_cast<std::size_t>(r);
        continue;
      }
      if (core::Error err = WaitFor(scope, r)) return err;
    }
    return {};
  }

  // A bare descriptor cannot carry the TLS state, so the caller gets pair[0] and exchanges plain
  // bytes with Relay, which holds pair[1]. If socketpair fails, this object still owns the link.
  core::Result<int> Release() override {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      return ErrnoError("dial", tcp_->addr(), "socketpair", errno);
    }
    // Take, unlike TCPConn::Release, leaves the socket non-blocking. Relay depends on that, as a
    // blocking SSL_read would stall the other direction.
    int net_fd = tcp_->Take();
    SSL* ssl = ssl_;
    // Cleared before the thread starts, so the destructor cannot free the state Relay is using.
    ssl_ = nullptr;
    if (!core::TryStartDetached([ssl, net_fd, local = pair[1]] { Relay(ssl, net_fd, local); })) {
      // With no thread running, nothing else owns these four resources, so they are released here.
      SSL_free(ssl);
      close(net_fd);
      close(pair[0]);
      close(pair[1]);
      return core::NewError("no thread to relay the connection");
    }
    return pair[0];
  }

 private:
  // After an SSL call returned ret: waits for what it asked for, or says
  // why the link failed.
  core::Error WaitFor(DialScope& scope, int ret) {
    // Comes first, because another call could change the errno or error queue it is judged by.
    // Results other than the two WANT codes are final and go to TLSError.
    int e = SSL_get_error(ssl_, ret);
    short events = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0) return TLSError(ssl_, ret, e);
    if (core::Error err = scope.Wait(tcp_->fd(), events)) {
      return OpError(events == POLLIN ? "read" : "write", tcp_->addr(), err);
    }
    return {};
  }

  std::unique_ptr<TCPConn> tcp_;
  SSL* ssl_;
};

// Expects a bare address such as ::1; SplitHostPort has already removed the brackets.
bool IsIPLiteral(const std::string& host) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

class TLSDialer : public ForwardDialer {
 public:
  TLSDialer(std::chrono::nanoseconds keep_alive, std::shared_ptr<SSL_CTX> ctx, std::string server_name)
      : keep_alive_(keep_alive), ctx_(std::move(ctx)), server_name_(std::move(server_name)) {}

  core::Result<std::unique_ptr<Conn>> Dial(DialScope& scope, const std::string& address) override {
    std::string name = server_name_;
    // A configured name takes precedence over the dialled host. A malformed address goes
    // unreported here because DialTCP makes the same split and returns the error.
    if (name.empty()) {
      std::string port;
      SplitHostPort(address, name, port);
    }
    auto tcp = DialTCP(scope, address, keep_alive_);
    if (!tcp.ok()) return tcp.error();
    // Read now, since tcp is moved into the connection before SSL_set_fd needs the number.
    int fd = tcp.value()->fd();
    SSL* ssl = SSL_new(ctx_.get());
    if (ssl == nullptr) return TLSError(nullptr, 0, SSL_ERROR_SSL);
    // From here on conn frees ssl and closes the socket on every return.
    auto conn = std::make_unique<TLSConn>(std::move(tcp).value(), ssl);
    SSL_set_fd(ssl, fd);
    // The proxy's certificate must name the configured server.
    if (IsIPLiteral(name)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, name.c_str());
      SSL_set1_host(ssl, name.c_str());
    }
    if (core::Error err = conn->Handshake(scope)) return err;
    return std::unique_ptr<Conn>(std::move(conn));
  }

 private:
  std::chrono::nanoseconds keep_alive_;
  std::shared_ptr<SSL_CTX> ctx_;
  std::string server_name_;
};

}  // namespace

// Shared by the scope and its cancellation callback, so a late callback still finds valid memory.
// The mutex keeps fd from being closed, and its number reused, in the middle of a write.
struct DialScope::Wake {
  std::mutex mu;
  int fd = -1;
};

// The earlier limit wins: a 30s timeout with a context ending in 5s gives a deadline 5s away. A
// zero or negative timeout adds no limit of its own.
DialScope::DialScope(const core::Context& ctx, std::chrono::nanoseconds timeout)
    : ctx_(ctx), wake_(std::make_shared<Wake>()) {
  auto now = SteadyClock::now();
  if (timeout.count() > 0) deadline_ = now + timeout;
  if (auto d = ctx.Deadline()) {
    if (!deadline_ || *d < *deadline_) deadline_ = *d;
  }
  wake_->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Captures the shared Wake and not this, so it stays valid if it runs while the scope is being
  // destroyed. Writing to the eventfd makes a blocked poll return.
  reg_ = ctx.OnDone([w = wake_] {
    std::lock_guard<std::mutex> lock(w->mu);
    if (w->fd < 0) return;
    std::uint64_t one = 1;
    (void)!write(w->fd, &one, sizeof one);
  });
}

DialScope::~DialScope() {
  // The registration goes first, then the descriptor is closed under the lock. A callback that
  // still gets through sees -1 and does nothing.
  reg_.reset();
  std::lock_guard<std::mutex> lock(wake_->mu);
  if (wake_->fd >= 0) close(wake_->fd);
  wake_->fd = -1;
}

// The context is asked before the local deadline, so a cancellation is reported as such even when
// time has run out too. Other context errors become "i/o timeout", with the original kept as
// cause.
core::Error DialScope::Check() const {
  if (core::Error err = ctx_.Err()) {
    if (err.kind() == core::ErrorKind::kCanceled) return core::NewError("operation was canceled", {err});
    core::ErrorData d{"i/o timeout", {err}, core::ErrorKind::kTimeout, 0, true};
    return core::MakeError(std::move(d));
  }
  if (deadline_ && SteadyClock::now() >= *deadline_) return core::TimeoutError("i/o timeout");
  return {};
}

// Returns without error only when fd itself has an event. A wake-up or an expired poll leads back
// to Check, which turns it into the right error. The eventfd is not drained, so later waits see
// the cancellation as well.
core::Error DialScope::Wait(int fd, short events) {
  for (;;) {
    if (core::Error err = Check()) return err;
    int ms = -1;
    if (deadline_) {
      // Rounds up, since 0.4ms cut to 0 would make the loop spin until the deadline. The clamp
      // turns a deadline already past into 0 and keeps the value within int; with no deadline, ms
      // stays -1 and poll waits indefinitely.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - SteadyClock::now()).count();
      ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, 1 << 30));
    }
    pollfd fds[2] = {{fd, events, 0}, {-1, POLLIN, 0}};
    {
      std::lock_guard<std::mutex> lock(wake_->mu);
      fds[1].fd = wake_->fd;  // -1 (no eventfd) is skipped by poll
    }
    int n = poll(fds, 2, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::NewError("poll: " + ErrnoText(errno));
    }
    // Errors and hang-ups count as ready too; the caller's next socket call then reports the
    // actual cause.
    if (n > 0 && fds[0].revents != 0) return {};
  }
}

// Accepts "host:443" and "[::1]:443". An empty port is refused, though host and port have been
// overwritten by then; an empty host, as in ":443", is accepted.
bool SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    // For "[::1]:443" the bracket is at 4, so the host is the 3 characters from 1 and the port
    // starts at 6, past the colon.
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    return !port.empty();
  }
  auto colon = address.rfind(':');
  // First and last colon must be the same one, so an unbracketed "::1:443" is refused as
  // ambiguous.
  if (colon == std::string::npos || address.find(':') != colon) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  return !port.empty();
}

std::shared_ptr<ForwardDialer> NewTCPDialer(std::chrono::nanoseconds keep_alive) {
  return std::make_shared<TCPDialer>(keep_alive);
}

std::shared_ptr<ForwardDialer> NewTLSDialer(std::chrono::nanoseconds keep_alive, std::shared_ptr<SSL_CTX> ctx,
                                            std::string server_name) {
  return std::make_shared<TLSDialer>(keep_alive, std::move(ctx), std::move(server_name));
}

}  // namespace sdk::backend::proxy
