/*
 * Opens a tunnel through a SOCKS5 proxy in strict turns: offer methods, log in if the proxy picks
 * that, send CONNECT, read the reply. SocksDialer::DialContext gets a link from the forward
 * dialer, passes it to SocksConnect and then releases the descriptor to the caller. One DialScope
 * runs through all these steps, so they share a single time limit. Replies are read to their exact
 * length, because whatever follows them on the link already belongs to the target's stream.
 */
#include "sdk/backend/proxy/socks5.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

namespace sdk::backend::proxy {
namespace {

constexpr unsigned char kVersion = 0x05;
constexpr unsigned char kNoAuth = 0x00;
constexpr unsigned char kUserPass = 0x02;
constexpr unsigned char kNoAcceptable = 0xff;
constexpr unsigned char kConnect = 0x01;
constexpr unsigned char kIPv4 = 0x01;
constexpr unsigned char kDomain = 0x03;
constexpr unsigned char kIPv6 = 0x04;

// The text for a refused CONNECT. Codes outside the table keep their number: to_string widens the
// byte to int, so 0x09 gives "unknown code: 9" and not a control character.
std::string ReplyText(unsigned char code) {
  switch (code) {
    case 0x01:
      return "general SOCKS server failure";
    case 0x02:
      return "connection not allowed by ruleset";
    case 0x03:
      return "network unreachable";
    case 0x04:
      return "host unreachable";
    case 0x05:
      return "connection refused";
    case 0x06:
      return "TTL expired";
    case 0x07:
      return "command not supported";
    case 0x08:
      return "address type not supported";
    default:
      return "unknown code: " + std::to_string(code);
  }
}

core::Error Send(DialScope& scope, Conn& c, const std::vector<unsigned char>& b) {
  return c.Write(scope, reinterpret_cast<const char*>(b.data()), b.size());
}

// Fills all n bytes or fails, so callers may use their fixed-size buffers without checking for a
// short read.
core::Error Recv(DialScope& scope, Conn& c, unsigned char* p, std::size_t n) {
  return c.ReadFull(scope, reinterpret_cast<char*>(p), n);
}

// RFC 1929: version 1, then the user name and the password, each behind its
// length.
core::Error Authenticate(DialScope& scope, Conn& c, const SocksAuth& auth) {
  // Each length is a single byte, which is why SocksConnect checks both sizes before it gets here.
  // "user" and "pass" become 01 04 "user" 04 "pass", 11 bytes in all.
  std::vector<unsigned char> b{0x01, static_cast<unsigned char>(auth.Username.size())};
  b.insert(b.end(), auth.Username.begin(), auth.Username.end());
  b.push_back(static_cast<unsigned char>(auth.Password.size()));
  b.insert(b.end(), auth.Password.begin(), auth.Password.end());
  if (core::Error err = Send(scope, c, b)) return err;
  unsigned char reply[2];
  if (core::Error err = Recv(scope, c, reply, 2)) return err;
  // The login exchange has its own version number, 1, and not the 5 that the surrounding messages
  // carry.
  if (reply[0] != 0x01) return core::NewError("invalid username/password version");
  if (reply[1] != 0x00) return core::NewError("username/password authentication failed");
  return {};
}

}  // namespace

core::Error SocksConnect(DialScope& scope, Conn& c, const std::string& target,
                         const std::optional<SocksAuth>& auth) {
  std::string host, port_text;
  if (!SplitHostPort(target, host, port_text)) return core::NewError("missing port in address " + target);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // All of port_text must be digits: "80x" stops early and fails on end, an empty text fails on
  // ec, and 70000 parses but exceeds the two bytes the request has for a port.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return core::NewError("port number out of range " + port_text);
  }
  // Checked before anything is written, so bad credentials fail even when the proxy would not have
  // asked for them. An empty password is allowed, an empty user name is not.
  if (auth && (auth->Username.empty() || auth->Username.size() > 255 || auth->Password.size() > 255)) {
    return core::NewError("invalid username/password");
  }

  // Greeting: the methods we can do; the proxy picks one.
  std::vector<unsigned char> b{kVersion};
  // The count of methods comes before the methods: 05 02 00 02 with credentials, 05 01 00 without.
  if (auth) {
    b.insert(b.end(), {2, kNoAuth, kUserPass});
  } else {
    b.insert(b.end(), {1, kNoAuth});
  }
  if (core::Error err = Send(scope, c, b)) return err;
  unsigned char chosen[2];
  if (core::Error err = Recv(scope, c, chosen, 2)) return err;
  if (chosen[0] != kVersion)
    return core::NewError("unexpected protocol version " + std::to_string(chosen[0]));
  if (chosen[1] == kNoAcceptable) return core::NewError("no acceptable authentication methods");
  // A proxy may skip the login although credentials were offered. One that asks for a login that
  // was not offered lands in the next branch and fails with "unsupported authentication method 2".
  if (chosen[1] == kUserPass && auth) {
    if (core::Error err = Authenticate(scope, c, *auth)) return err;
  } else if (chosen[1] != kNoAuth) {
    return core::NewError("unsupported authentication method " + std::to_string(chosen[1]));
  }

  // CONNECT: an address literal as such, any other host as a name for the
  // proxy to resolve.
  b = {kVersion, kConnect, 0x00};
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    b.push_back(kIPv4);
    const auto* p = reinterpret_cast<const unsigned char*>(&a4);
    b.insert(b.end(), p, p + 4);
  } else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    b.push_back(kIPv6);
    const auto* p = reinterpret_cast<const unsigned char*>(&a6);
    b.insert(b.end(), p, p + 16);
  } else {
    // The name goes out behind a one-byte length, hence the limit of 255; an empty host gets the
    // same error.
    if (host.empty() || host.size() > 255) return core::NewError("FQDN too long");
    b.push_back(kDomain);
    b.push_back(static_cast<unsigned char>(host.size()));
    b.insert(b.end(), host.begin(), host.end());
  }
  // High byte first, whatever the machine's own order: 9090 is sent as 23 82.
  b.push_back(static_cast<unsigned char>(port >> 8));
  b.push_back(static_cast<unsigned char>(port & 0xff));
  if (core::Error err = Send(scope, c, b)) return err;

  unsigned char head[4];
  if (core::Error err = Recv(scope, c, head, 4)) return err;
  if (head[0] != kVersion) return core::NewError("unexpected protocol version " + std::to_string(head[0]));
  // Looked at before the address type, so a refusal is reported by its reason whatever the rest of
  // the reply holds.
  if (head[1] != 0x00) return core::NewError("socks connect failed: " + ReplyText(head[1]));
  // The bound address, which nothing here needs, must still be read off.
  std::size_t rest = 0;
  switch (head[3]) {
    case kIPv4:
      rest = 4;
      break;
    case kIPv6:
      rest = 16;
      break;
    case kDomain: {
      unsigned char len = 0;
      if (core::Error err = Recv(scope, c, &len, 1)) return err;
      rest = len;
      break;
    }
    default:
      return core::NewError("unknown address type " + std::to_string(head[3]));
  }
  // Two more bytes for the port behind the address: 6 in all for IPv4, 18 for IPv6. Bytes left
  // unread here would turn up as the start of the target's data.
  std::vector<unsigned char> bound(rest + 2);
  return Recv(scope, c, bound.data(), bound.size());
}

SocksDialer::SocksDialer(std::string proxy_address, std::shared_ptr<ForwardDialer> forward,
                         std::optional<SocksAuth> auth, std::chrono::nanoseconds timeout)
    : proxy_address_(std::move(proxy_address)),
      forward_(std::move(forward)),
      auth_(std::move(auth)),
      timeout_(timeout) {}

core::Result<int> SocksDialer::DialContext(const core::Context& ctx, const std::string& network,
                                           const std::string& address) const {
  // Wraps a cause from any step in the same error. It keeps the cause and carries over whether it
  // was a timeout, so callers can still tell a slow proxy from a refusal.
  auto fail = [&](const core::Error& cause) {
    core::ErrorData d;
    d.kind = core::ErrorKind::kNetOp;
    d.op = "socks connect";
    d.detail = address;
    d.text = "socks connect " + network + " " + proxy_address_ + "->" + address + ": " + cause.message();
    d.timeout = core::IsTimeout(cause);
    d.causes = {cause};
    return core::MakeError(std::move(d));
  };
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return fail(core::NewError("network not implemented"));
  }
  // Created before the link is dialed, so time spent on connecting is taken from what the SOCKS
  // exchange has left.
  DialScope scope(ctx, timeout_);
  auto conn = forward_->Dial(scope, proxy_address_);
  if (!conn.ok()) return fail(conn.error());
  if (core::Error err = SocksConnect(scope, *conn.value(), address, auth_)) return fail(err);
  auto fd = conn.value()->Release();
  if (!fd.ok()) return fail(fd.error());
  return fd;
}

}  // namespace sdk::backend::proxy
