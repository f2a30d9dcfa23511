/*
 * Bridges sockets bound to loopback ports to descriptors that a Dialer opens. OpenSocket records
 * the target under the new socket's local port; when that socket connects to the listener, the
 * accept thread matches the peer port, takes the entry out and hands the connection to Serve on a
 * detached thread. Serve dials, then copies bytes both ways until either side ends or the relay
 * stops. The map, its mutex, the dialer and the stop flag live in Shared, which each thread
 * co-owns, so a Serve thread may outlive the DialRelay.
 */
#include "sdk/backend/httpclient/dialrelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "sdk/core/thread.h"

namespace sdk::backend::httpclient::internal {
namespace {

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

bool WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE could end
    // the process.
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

DialRelay::DialRelay(std::shared_ptr<Dialer> dialer) {
  shared_->dialer = std::move(dialer);
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return;
  // Port 0 lets the kernel pick a free port, which getsockname then writes back into a.
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof(a);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  port_ = ntohs(a.sin_port);
  // Captures copies rather than this, so the loop touches no members of the DialRelay.
  auto accept_loop = [shared = shared_, fd = listen_fd_] {
    while (!shared->stop) {
      pollfd p{fd, POLLIN, 0};
      // The 100 ms limit is what lets the loop notice stop when nobody connects.
      if (poll(&p, 1, 100) <= 0) continue;
      sockaddr_in peer{};
      socklen_t plen = sizeof(peer);
      int c = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
      if (c < 0) continue;
      Pending pending;
      bool known = false;
      {
        std::lock_guard<std::mutex> lock(shared->mu);
        auto it = shared->pending.find(ntohs(peer.sin_port));
        if (it != shared->pending.end() && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
          pending = std::move(it->second);
          shared->pending.erase(it);
          known = true;
        }
      }
      if (!known) {
        close(c);
        continue;
      }
      // Kept apart because pending is moved into the lambda, and a failed thread start still has
      // to report through state.
      std::shared_ptr<DialState> state = pending.state;
      if (!core::TryStartDetached([shared, c, pending = std::move(pending)]() mutable {
            Serve(std::move(shared), c, std::move(pending));
          })) {
        // No thread to relay it: the dial fails instead of the process.
        if (state) {
          std::lock_guard<std::mutex> lock(state->mu);
          state->err = core::NewError("no thread to relay the connection");
        }
        close(c);
      }
    }
  };
  if (!core::TryStartThread(accept_thread_, std::move(accept_loop))) {
    // No relay without its thread: ok() says so and dials fail.
    close(listen_fd_);
    listen_fd_ = -1;
  }
}

DialRelay::~DialRelay() {
  // The order matters: the accept thread must have ended before its descriptor is closed, or the
  // number could be reused while it still polls.
  shared_->stop = true;
  if (accept_thread_.joinable()) accept_thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

int DialRelay::OpenSocket(const core::Context& ctx, const std::string& target,
                          std::shared_ptr<DialState> state) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof(a);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  // The entry is stored before the caller gets fd, so it exists before any connect. A socket given
  // port 40001 is filed under 40001, the peer port accept4 later reports.
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->pending[ntohs(a.sin_port)] = Pending{ctx, target, std::move(state)};
  return fd;
}

void DialRelay::Serve(std::shared_ptr<Shared> shared, int client_fd, Pending p) {
  auto remote = shared->dialer->DialContext(p.ctx, "tcp", p.target);
  if (!remote.ok()) {
    {
      // The error is stored before the client socket closes, so whoever sees the connection end
      // can already find the reason.
      std::lock_guard<std::mutex> lock(p.state->mu);
      p.state->err = remote.error();
    }
    close(client_fd);
    return;
  }
  int remote_fd = remote.value();
  std::vector<char> buf(64 * 1024);
  // Either side's end ends the relay: HTTP/1.1 never half-closes, and
  // waiting for a peer that may never close would hold this thread and both
  // descriptors for as long as the connection sits idle.
  bool done = false;
  while (!shared->stop && !done) {
    pollfd fds[2] = {{client_fd, POLLIN, 0}, {remote_fd, POLLIN, 0}};
    // Wakes at least every 200 ms to recheck stop on an idle connection.
    int n = poll(fds, 2, 200);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    for (int i = 0; i < 2 && !done; i++) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      int from = i == 0 ? client_fd : remote_fd;
      int to = i == 0 ? remote_fd : client_fd;
      ssize_t r = recv(from, buf.data(), buf.size(), 0);
      if (r < 0 && errno == EINTR) continue;
      // A result of 0 is the sender's end and a negative one an error; both finish the relay, as
      // does a failed write.
      done = r <= 0 || !WriteAll(to, buf.data(), static_cast<std::size_t>(r));
    }
  }
  close(remote_fd);
  close(client_fd);
}

}  // namespace sdk::backend::httpclient::internal
