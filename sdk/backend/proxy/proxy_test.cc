// The proxy dialer against a real danted behind a real stunnel: what gets
// through, how each failure is reported, classified and measured, and that
// the HTTP client reaches plain and TLS servers only through the proxy,
// reusing its connections.
#include "sdk/backend/proxy/proxy.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "sdk/backend/httpclient/testserver.h"
#include "sdk/backend/log/log.h"
#include "sdk/backend/metrics/metrics.h"
#include "sdk/backend/proxy/dialer.h"
#include "sdk/experimental/status/status.h"
#include "tests/support/prometheus_server.h"
#include "tests/support/socks_proxy.h"

namespace sdk::backend::proxy {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ht = httpclient::testing;

constexpr char kServerName[] = "proxy.vistrel.test";

// Observations of the dial histogram for one data source and code.
double DialCount(const std::string& datasource, const std::string& code) {
  // Gives -1 when the metrics can't be gathered and 0 when the series doesn't exist. Both
  // arguments go into the pattern unescaped, so the dot in a name such as "failure TLS 1.2 only
  // proxy" matches any character, itself included.
  auto text = metrics::GatherText();
  if (!text.ok()) return -1;
  std::regex line("vistrel_secure_socks_requests_duration_count\\{code=\"" + code + "\",datasource=\"" +
                  datasource + "\",datasource_type=\"prometheus\"\\} ([0-9.e+]+)");
  std::smatch m;
  return std::regex_search(text.value(), m, line) ? std::stod(m[1].str()) : 0;
}
// Adds up the counts over every code of one data source. Next to DialCount it shows that a dial
// was recorded once and under no other code: both give 1. For a data source never measured it
// gives 0.
double AllDials(const std::string& datasource) {
  auto text = metrics::GatherText();
  if (!text.ok()) return -1;
  std::regex line("vistrel_secure_socks_requests_duration_count\\{[^}]*datasource=\"" + datasource +
                  "\"[^}]*\\} ([0-9.e+]+)");
  double sum = 0;
  for (std::sregex_iterator it(text->begin(), text->end(), line), end; it != end; ++it)
    sum += std::stod((*it)[1]);
  return sum;
}

// Counts raw directory entries, so "." and ".." are included, and for /proc/self/fd also the
// descriptor opendir itself holds. These extras are the same in each count, so only differences
// between counts mean anything. A directory that can't be opened gives 0.
int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d) != nullptr) n++;
    closedir(d);
  }
  return n;
}

// Waits (bounded) until the process is back to at most the given threads
// and descriptors; false if it never is.
bool BackTo(int threads, int fds) {
  // 500 rounds of 10 ms bound the wait at about 5 s. It is needed because a relay runs on its own
  // thread and ends some time after the descriptor is closed.
  for (int i = 0; i < 500; i++) {
    if (CountEntries("/proc/self/task") <= threads && CountEntries("/proc/self/fd") <= fds) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Echoes what each connection sends, one connection at a time on one
// thread; "close" makes it hang up.
class EchoServer {
 public:
  // Binding to port 0 lets the system choose a free port, which getsockname reads back. The socket
  // listens before the thread starts, so a client may connect as soon as the constructor returns:
  // the connection waits in the queue.
  EchoServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char buf[4096];
        for (;;) {
          ssize_t n = recv(c, buf, sizeof buf, 0);
          // The test for n <= 0 comes first so that a negative n is never turned into a length.
          // "close" is recognised only when it is the whole of one read.
          if (n <= 0 || std::string_view(buf, static_cast<std::size_t>(n)) == "close") break;
          send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        }
        close(c);
      }
    });
  }
  // shutdown makes the blocked accept4 fail, which ends the thread; the descriptor is closed only
  // after the join, so the thread can't be left using a number that has been reused. A connection
  // still being served would hold up the join, so a test closes its end first.
  ~EchoServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Sends msg and reads until as many bytes have come back, since the stream may deliver the echo in
// pieces. When the peer closes early it returns what arrived, and the caller's comparison then
// fails showing that text.
std::string Talk(int fd, const std::string& msg) {
  if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size()))
    return "<send failed>";
  std::string got;
  char buf[256];
  while (got.size() < msg.size()) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Collects what the default logger writes while the object lives. The writer is process-wide, so
// only one capture can be in use at a time.
class LogCapture {
 public:
  LogCapture() {
    log::SetDefaultWriter(
        [this](std::string_view line) {
          std::lock_guard<std::mutex> lock(mu_);
          text_.append(line);
        },
        log::Level::kDebug);
  }
  // Replaces the writer that captured this with one to stderr, so no later line is written into
  // the destroyed object.
  ~LogCapture() {
    log::SetDefaultWriter([](std::string_view line) { fwrite(line.data(), 1, line.size(), stderr); });
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// ---------------------------------------------------------------------------
// Without peers

Options EnabledOptions(config::ClientCfg cfg, const std::string& datasource = "ds") {
  // Ready to use but for the proxy's configuration. The type "prometheus" is also what DialCount
  // looks for, so changing it here makes those counts 0.
  Options o;
  o.Enabled = true;
  o.DatasourceName = datasource;
  o.DatasourceType = "prometheus";
  o.Auth = httpclient::ProxyAuthOptions{"vistrel", "socks-secret"};
  o.ClientCfg = std::move(cfg);
  return o;
}

// Three ways of being off are tried: no options, no host configuration, and Enabled set to false.
// In each the dialer is refused, while configuring a transport reports no error and leaves its
// dialer null.
TEST(ProxyConfigTest, EnabledOnlyWithOptionsAndHostConfiguration) {
  EXPECT_FALSE(New(std::nullopt)->SecureSocksProxyEnabled());
  Options no_host;
  no_host.Enabled = true;
  EXPECT_FALSE(New(no_host)->SecureSocksProxyEnabled());
  Options off = EnabledOptions({});
  off.Enabled = false;
  for (const auto& o :
       {std::optional<Options>(), std::optional<Options>(no_host), std::optional<Options>(off)}) {
    auto client = New(o);
    auto d = client->NewSecureSocksProxyContextDialer();
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message(), "proxy not enabled");
    httpclient::Transport t(httpclient::TransportConfig{});
    EXPECT_FALSE(client->ConfigureSecureSocksHTTPProxy(t));
    EXPECT_EQ(t.Config().Dialer, nullptr);
  }
  // Building only prepares the dialer and connects to nothing, so the address needs no proxy
  // behind it. AllowInsecure also makes certificates unnecessary.
  config::ClientCfg insecure;
  insecure.AllowInsecure = true;
  insecure.ProxyAddress = "127.0.0.1:1";
  auto client = New(EnabledOptions(insecure));
  EXPECT_TRUE(client->SecureSocksProxyEnabled());
  httpclient::Transport t(httpclient::TransportConfig{});
  EXPECT_FALSE(client->ConfigureSecureSocksHTTPProxy(t));
  EXPECT_NE(t.Config().Dialer, nullptr);
}

TEST(ProxyConfigTest, TLSSetUpErrors) {
  ht::CertSpec ca_spec;
  ca_spec.is_ca = true;
  ht::CertKey ca = ht::MakeCert(ca_spec, nullptr);
  ht::CertSpec client_spec;
  client_spec.client_auth = true;
  ht::CertKey client = ht::MakeCert(client_spec, &ca);
  ht::CertKey stranger = ht::MakeCert(client_spec, &ca);
  std::string dir = ::testing::TempDir() + "proxy_cfg_" + std::to_string(getpid());
  fs::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    FILE* f = fopen(path.c_str(), "w");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return path;
  };
  std::string ca_file = write("ca.pem", ca.CertPEM());
  std::string cert_file = write("client.pem", client.CertPEM());
  std::string key_file = write("client.key", client.KeyPEM());
  // Proper PEM armour around bytes that are no certificate: it passes the check on the PEM block
  // and fails when the content is parsed.
  std::string bad_der = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  std::string bad_der_file = write("bad.pem", bad_der);
  std::string trusted = ca.CertPEM();
  // 17 is the length of "BEGIN CERTIFICATE" and 15 that of "END CERTIFICATE". Only the armour's
  // label changes, so the case turns on the block type and not on the content.
  trusted.replace(trusted.find("BEGIN CERTIFICATE"), 17, "BEGIN TRUSTED CERTIFICATE");
  trusted.replace(trusted.find("END CERTIFICATE"), 15, "END TRUSTED CERTIFICATE");

  // Takes the certificates as texts, where files below takes paths. The two ways report a root
  // that can't be parsed differently: only the second names the path.
  auto vals = [&](std::vector<std::string> roots, std::string cert, std::string key) {
    config::ClientCfg c;
    c.RootCAsVals = std::move(roots);
    c.ClientCertVal = std::move(cert);
    c.ClientKeyVal = std::move(key);
    c.ProxyAddress = "127.0.0.1:1";
    return c;
  };
  auto files = [&](std::vector<std::string> roots, std::string cert, std::string key) {
    config::ClientCfg c;
    c.RootCAs = std::move(roots);
    c.ClientCert = std::move(cert);
    c.ClientKey = std::move(key);
    c.ProxyAddress = "127.0.0.1:1";
    return c;
  };
  // After the two good rows, each row spoils one input and leaves the others good, so the message
  // comes from that input alone. "key first" puts a private key before a good certificate in the
  // same text, which is enough to make the root invalid.
  const struct {
    const char* name;
    config::ClientCfg cfg;
    std::string want;  // "" = builds
  } cases[] = {
      {"texts", vals({ca.CertPEM()}, client.CertPEM(), client.KeyPEM()), ""},
      {"files", files({ca_file}, cert_file, key_file), ""},
      {"no roots", vals({}, client.CertPEM(), client.KeyPEM()), "one or more root ca are required"},
      {"trusted certificate", vals({trusted}, client.CertPEM(), client.KeyPEM()), "root ca is invalid"},
      {"not pem", vals({"not a certificate"}, client.CertPEM(), client.KeyPEM()), "root ca is invalid"},
      {"key first", vals({client.KeyPEM() + ca.CertPEM()}, client.CertPEM(), client.KeyPEM()),
       "root ca is invalid"},
      {"bad der", vals({bad_der}, client.CertPEM(), client.KeyPEM()),
       "failed to append CA certificate to pool"},
      {"bad der file", files({bad_der_file}, cert_file, key_file),
       "failed to append CA certificate " + bad_der_file},
      {"missing root file", files({dir + "/none.pem"}, cert_file, key_file),
       "open " + dir + "/none.pem: no such file or directory"},
      {"missing key file", files({ca_file}, cert_file, dir + "/none.key"),
       "open " + dir + "/none.key: no such file or directory"},
      {"no client certificate", vals({ca.CertPEM()}, "", client.KeyPEM()),
       "tls: failed to find any PEM data in certificate input"},
      {"no key", vals({ca.CertPEM()}, client.CertPEM(), "garbage"),
       "tls: failed to find any PEM data in key input"},
      {"mismatched key", vals({ca.CertPEM()}, client.CertPEM(), stranger.KeyPEM()),
       "tls: private key does not match public key"},
  };
  for (const auto& c : cases) {
    auto d = New(EnabledOptions(c.cfg))->NewSecureSocksProxyContextDialer();
    if (c.want.empty()) {
      EXPECT_TRUE(d.ok()) << c.name << ": " << d.error().message();
    } else {
      ASSERT_FALSE(d.ok()) << c.name;
      EXPECT_EQ(d.error().message(), "instantiating tls dialer: " + c.want) << c.name;
    }
  }
  fs::remove_all(dir);

  // The same errors stop the data source's HTTP client from being built.
  Install();
  httpclient::Options o;
  // Roots, certificate and key are all empty; the error names the roots, so they are checked
  // first.
  o.ProxyOptions = EnabledOptions(vals({}, "", ""));
  auto client_or = httpclient::New(o);
  ASSERT_FALSE(client_or.ok());
  EXPECT_EQ(client_or.error().message(), "instantiating tls dialer: one or more root ca are required");
}

TEST(ProxyConfigTest, DialResultCodes) {
  auto op = [](std::string text) { return core::NetOpError("socks connect", "x:1", 0, std::move(text)); };
  // Of the failures, only the last has no network error in it, so its text is ignored and it gives
  // "dial_error" instead of "5". The wrapped row shows that a network error is found inside
  // another.
  const struct {
    core::Error err;
    const char* code;
  } cases[] = {
      {core::Error(), "0"},
      {op("a: socks connect failed: general SOCKS server failure"), "1"},
      {op("a: socks connect failed: connection not allowed by ruleset"), "2"},
      {op("a: socks connect failed: network unreachable"), "3"},
      {op("a: socks connect failed: host unreachable"), "4"},
      {op("a: dial tcp 127.0.0.1:1: connect: connection refused"), "5"},
      {op("a: socks connect failed: TTL expired"), "6"},
      {op("a: socks connect failed: command not supported"), "7"},
      {op("a: socks connect failed: address type not supported"), "8"},
      {op("a: EOF"), "eof_error"},
      {op("a: read tcp x: i/o timeout"), "io_timeout_error"},
      {op("a: context canceled"), "context_canceled_error"},
      {op("a: dial tcp x: operation was canceled"), "context_canceled_error"},
      {op("a: socks connect failed: unknown code: 42"), "42"},
      {op("a: username/password authentication failed"), "socks_unknown_error"},
      {op("connection refused: unknown code: 9"), "5"},  // the first row that applies wins
      {core::Wrap(op("a: EOF"), "wrapped"), "eof_error"},
      {core::NewError("connection refused"), "dial_error"},
  };
  for (const auto& c : cases) EXPECT_EQ(DialResultCode(c.err), c.code) << c.err.message();
}

// A SOCKS5 server that answers one connection with scripted bytes: the
// replies no real proxy can be made to give.
class ScriptedSocks {
 public:
  // After the greeting and the CONNECT request, sends method then reply
  // (either may be empty: then it stops answering, and hangs up only when
  // told to or when the client does).
  ScriptedSocks(std::string method, std::string reply, bool hang_up)
      : method_(std::move(method)), reply_(std::move(reply)), hang_up_(hang_up) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 1);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      {
        std::lock_guard<std::mutex> lock(mu_);
        accepted_ = true;
      }
      cv_.notify_all();
      char buf[512];
      // One read is taken as one whole client message, which relies on the client sending each in
      // one piece and waiting for the answer before the next.
      bool ok = recv(c, buf, sizeof buf, 0) > 0;  // greeting
      if (ok && !method_.empty()) {
        send(c, method_.data(), method_.size(), MSG_NOSIGNAL);
        // Method 2 is user name and password, which adds an exchange before CONNECT; the answer,
        // version 1 and status 0, accepts whatever was sent. Any other method goes straight to the
        // CONNECT read.
        if (method_ == std::string("\x05\x02", 2)) {
          ok = recv(c, buf, sizeof buf, 0) > 0;  // user name and password
          send(c, "\x01\x00", 2, MSG_NOSIGNAL);
        }
        ok = ok && recv(c, buf, sizeof buf, 0) > 0;  // CONNECT
        if (ok && !reply_.empty()) send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
      if (!hang_up_) {
        // Keeps the connection open and silent until the client closes it, so the timeout or the
        // cancellation is what ends the dial.
        while (recv(c, buf, sizeof buf, 0) > 0) {
        }
      }
      close(c);
    });
  }
  // The join also waits for an open connection, so a server that doesn't hang up can be destroyed
  // only once the client has closed its end.
  ~ScriptedSocks() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  void WaitAccepted() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return accepted_; });
  }

 private:
  std::string method_, reply_;
  bool hang_up_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool accepted_ = false;
};

// A SOCKS5 reply: version, code, a reserved zero, address type, then address and port. With the
// default type it is 10 bytes long, so Reply(0x2a) is 05 2a 00 01 and six zero bytes. Other
// address types need a tail of another length, which the caller adds after cutting the reply at 4
// bytes.
std::string Reply(unsigned char code, unsigned char atyp = 0x01) {
  std::string r("\x05", 1);
  r.push_back(static_cast<char>(code));
  r.push_back('\0');
  r.push_back(static_cast<char>(atyp));
  r.append(std::string(6, '\0'));  // an IPv4 address and a port
  return r;
}

TEST(ScriptedProxyTest, EveryReplyIsReadClassifiedAndBounded) {
  const std::string user_pass("\x05\x02", 2);
  // The success rows differ in the address to be read past: 6 bytes for IPv4 with its port, 18 for
  // IPv6 (16 + 2), and 6 for a name (a length byte of 3, "a.b", 2 for the port). That name's
  // literal is split because the \x escape would otherwise take the following a as another hex
  // digit. The row cut to 6 of its 10 bytes must end as "EOF" and not as a success.
  const struct {
    std::string method, reply;
    bool hang_up;
    std::string code, text;
  } cases[] = {
      {user_pass, Reply(0x00), true, "0", ""},
      {user_pass, Reply(0x00, 0x04).substr(0, 4) + std::string(18, '\0'), true, "0", ""},
      {user_pass,
       Reply(0x00, 0x03).substr(0, 4) + std::string("\x03"
                                                    "a.b\0\0",
                                                    6),
       true, "0", ""},
      {user_pass, Reply(0x01), true, "1", "general SOCKS server failure"},
      {user_pass, Reply(0x03), true, "3", "network unreachable"},
      {user_pass, Reply(0x04), true, "4", "host unreachable"},
      {user_pass, Reply(0x06), true, "6", "TTL expired"},
      {user_pass, Reply(0x07), true, "7", "command not supported"},
      {user_pass, Reply(0x08), true, "8", "address type not supported"},
      {user_pass, Reply(0x2a), true, "42", "unknown code: 42"},
      {user_pass, Reply(0x00, 0x09), true, "socks_unknown_error", "unknown address type 9"},
      {user_pass, Reply(0x00).substr(0, 6), true, "eof_error", "EOF"},
      {std::string("\x04\x02", 2), "", true, "socks_unknown_error", "unexpected protocol version 4"},
      {std::string("\x05\xff", 2), "", true, "socks_unknown_error", "no acceptable authentication methods"},
      {std::string("\x05\x01", 2), "", true, "socks_unknown_error", "unsupported authentication method 1"},
      {"", "", true, "eof_error", "EOF"},
      {user_pass, "", false, "io_timeout_error", "i/o timeout"},
  };
  int row = 0;
  for (const auto& c : cases) {
    ScriptedSocks fake(c.method, c.reply, c.hang_up);
    config::ClientCfg cfg;
    cfg.AllowInsecure = true;
    cfg.ProxyAddress = fake.address();
    // A label of its own for each row keeps the histogram counts apart, so the expected count is 1
    // and not a running total.
    std::string ds = "scripted " + std::to_string(row++);
    Options o = EnabledOptions(cfg, ds);
    // Short only where the proxy is meant to say nothing.
    auto timeout =
        c.code == "io_timeout_error" ? std::chrono::milliseconds(300) : std::chrono::milliseconds(20000);
    o.Timeouts = httpclient::ProxyTimeoutOptions{timeout, std::chrono::seconds(30)};
    auto fd =
        New(o)->NewSecureSocksProxyContextDialer().value()->DialContext({}, "tcp", "target.internal:9090");
    if (c.code == "0") {
      EXPECT_TRUE(fd.ok()) << fd.error().message();
      if (fd.ok()) close(fd.value());
    } else {
      ASSERT_FALSE(fd.ok()) << c.text;
      EXPECT_NE(fd.error().message().find(c.text), std::string::npos) << fd.error().message();
      EXPECT_TRUE(experimental::status::IsDownstreamError(fd.error()));
    }
    EXPECT_EQ(DialCount(ds, c.code), 1) << (fd.ok() ? "" : fd.error().message());
  }

  // A context cancelled while the proxy says nothing ends the dial at once.
  ScriptedSocks silent("", "", false);
  config::ClientCfg cfg;
  cfg.AllowInsecure = true;
  cfg.ProxyAddress = silent.address();
  auto dialer = New(EnabledOptions(cfg, "scripted cancel"))->NewSecureSocksProxyContextDialer().value();
  auto [ctx, cancel] = core::WithCancel({});
  // Cancels only once the server has accepted, so the context is still live when DialContext makes
  // its first check. A cancellation before that would be refused unmeasured, and the count of 1
  // below would fail. cancel is captured by an initialiser, since C++17 doesn't allow a structured
  // binding to be captured directly.
  std::thread canceller([&silent, cancel = cancel] {
    silent.WaitAccepted();
    cancel();
  });
  auto fd = dialer->DialContext(ctx, "tcp", "target.internal:9090");
  // Joined before the assertion: a failed ASSERT returns at once, and destroying a thread that is
  // still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(fd.ok());
  EXPECT_TRUE(core::Is(fd.error(), core::Canceled())) << fd.error().message();
  EXPECT_EQ(DialCount("scripted cancel", "context_canceled_error"), 1) << fd.error().message();
}

// ---------------------------------------------------------------------------
// Against danted and stunnel

class SecureSocksProxy : public ::testing::Test {
 protected:
  // Starts the servers once for the whole suite. Where they aren't available it returns with the
  // pointers null, and SetUp then skips each test. An assertion that fails here leaves the rest
  // unmade.
  static void SetUpTestSuite() {
    if (!testsupport::SocksProxyAvailable()) return;
    dir_ = new std::string(::testing::TempDir() + "socks_" + std::to_string(getpid()));
    fs::create_directories(*dir_);
    auto pki = testsupport::TestPKI::Make(*dir_, kServerName);
    ASSERT_TRUE(pki.ok()) << pki.error().message();
    pki_ = new testsupport::TestPKI(pki.value());
    blocked_port_ = testsupport::FreePort();
    danted_ = new testsupport::Danted();
    testsupport::DantedOptions d;
    d.blocked_port = blocked_port_;
    ASSERT_FALSE(danted_->Start(*dir_, d)) << "danted";
    // Two TLS fronts for the same danted: this one is used by TLSConfig, and the other is limited
    // to TLS 1.2, which the client refuses.
    tls13_ = new testsupport::Stunnel();
    ASSERT_FALSE(tls13_->Start(*dir_, danted_->port(), {pki_->server_cert, pki_->server_key, pki_->ca_cert}));
    tls12_ = new testsupport::Stunnel();
    testsupport::StunnelOptions old{pki_->server_cert, pki_->server_key, pki_->ca_cert, true};
    ASSERT_FALSE(tls12_->Start(*dir_, danted_->port(), old));
  }
  // The fronts go before the danted they forward to, and the directory after all of them. Deleting
  // a null pointer does nothing, so this also works when the set-up returned early.
  static void TearDownTestSuite() {
    delete tls12_;
    delete tls13_;
    delete danted_;
    if (dir_ != nullptr) fs::remove_all(*dir_);
    delete dir_;
    delete pki_;
  }
  void SetUp() override {
    if (!testsupport::SocksProxyAvailable()) GTEST_SKIP() << "danted, stunnel4 or nss_wrapper missing";
    // tls12_ is the last server made, so null here means that the set-up stopped before it.
    ASSERT_NE(tls12_, nullptr);
  }

  // The host's configuration of the TLS front, from PEM texts.
  static config::ClientCfg TLSConfig() {
    config::ClientCfg c;
    c.ClientCertVal = testsupport::TestPKI::Read(pki_->client_cert);
    c.ClientKeyVal = testsupport::TestPKI::Read(pki_->client_key);
    c.RootCAsVals = {testsupport::TestPKI::Read(pki_->ca_cert)};
    c.ProxyAddress = tls13_->address();
    c.ServerName = kServerName;
    return c;
  }

  // Returns null after recording a failure, because ASSERT can't be used in a function that
  // returns a value; callers must assert on the result before they use it.
  static std::shared_ptr<httpclient::Dialer> MustDialer(const Options& o) {
    auto d = New(o)->NewSecureSocksProxyContextDialer();
    EXPECT_TRUE(d.ok()) << d.error().message();
    return d.ok() ? d.value() : nullptr;
  }

  static inline std::string* dir_ = nullptr;
  static inline testsupport::TestPKI* pki_ = nullptr;
  static inline testsupport::Danted* danted_ = nullptr;
  static inline testsupport::Stunnel* tls13_ = nullptr;
  static inline testsupport::Stunnel* tls12_ = nullptr;
  static inline int blocked_port_ = 0;
};

TEST_F(SecureSocksProxy, DialsThroughTLSAndSOCKSWithoutLeaks) {
  EchoServer echo;
  auto dialer = MustDialer(EnabledOptions(TLSConfig(), "through"));
  ASSERT_NE(dialer, nullptr);
  // Taken after the echo server's thread and the dialer exist, so what BackTo finds above these
  // numbers comes from the dials.
  int threads = CountEntries("/proc/self/task");
  int fds = CountEntries("/proc/self/fd");

  // This side hangs up first.
  auto fd = dialer->DialContext({}, "tcp", echo.address());
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  EXPECT_EQ(Talk(fd.value(), "hello through the proxy"), "hello through the proxy");
  close(fd.value());
  EXPECT_TRUE(BackTo(threads, fds)) << "a relay thread or descriptor stayed after the transport closed";

  // The server hangs up first: the transport's end reads the end of stream.
  fd = dialer->DialContext({}, "tcp", echo.address());
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  EXPECT_EQ(Talk(fd.value(), "ping"), "ping");
  // The echo server closes on this word, and the end of stream has to travel back through danted,
  // stunnel and the relay. recv returning 0 shows that it arrived as an orderly end and not as an
  // error.
  send(fd.value(), "close", 5, MSG_NOSIGNAL);
  char c;
  EXPECT_EQ(recv(fd.value(), &c, 1, 0), 0);
  close(fd.value());
  EXPECT_TRUE(BackTo(threads, fds)) << "a relay thread or descriptor stayed after the server closed";

  EXPECT_EQ(DialCount("through", "0"), 2);
  EXPECT_NE(danted_->log().find("username%vistrel@"), std::string::npos) << danted_->log();
}

TEST_F(SecureSocksProxy, AllowInsecureIsPlainTCPWithoutCertificates) {
  EchoServer echo;
  config::ClientCfg c;
  c.AllowInsecure = true;
  // Goes to danted itself with no stunnel between. No certificate or root is set, which the TLS
  // path would reject with an error.
  c.ProxyAddress = danted_->address();
  auto dialer = MustDialer(EnabledOptions(c, "insecure"));
  ASSERT_NE(dialer, nullptr);
  auto fd = dialer->DialContext({}, "tcp", echo.address());
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  EXPECT_EQ(Talk(fd.value(), "plain"), "plain");
  close(fd.value());
  EXPECT_EQ(DialCount("insecure", "0"), 1);
}

TEST_F(SecureSocksProxy, FailuresAreClassifiedMeasuredAndDownstream) {
  EchoServer echo;
  int refused_port = testsupport::FreePort();
  auto with = [](auto change) {
    config::ClientCfg c = TLSConfig();
    change(c);
    return c;
  };
  // Refusals straight from danted: behind stunnel, danted's reply to a
  // refused CONNECT is now and then followed so closely by its hang-up that
  // stunnel passes on only the end of the stream (any TLS client sees an
  // EOF there about one time in twenty).
  config::ClientCfg direct;
  direct.AllowInsecure = true;
  direct.ProxyAddress = danted_->address();
  // stunnel's alert, or its reset when that overtakes the alert.
  const std::string kRefusedByTLS = "tls: .*alert|connection reset by peer";
  // Only refusals that carry a SOCKS reply text get a number. Failures of the TLS link or of the
  // password check are network errors whose text is in no table row, and so they get
  // "socks_unknown_error".
  const struct {
    const char* name;
    config::ClientCfg cfg;
    std::string password;
    std::string target;
    std::string code;
    std::string text;  // a pattern found in the error's text
  } cases[] = {
      {"wrong password", TLSConfig(), "wrong", echo.address(), "socks_unknown_error",
       "username/password authentication failed"},
      {"blocked target", direct, "socks-secret", "127.0.0.1:" + std::to_string(blocked_port_), "2",
       "connection not allowed by ruleset"},
      {"refused target", direct, "socks-secret", "127.0.0.1:" + std::to_string(refused_port), "5",
       "connection refused"},
      {"client certificate of another CA", with([](config::ClientCfg& c) {
         c.ClientCertVal = testsupport::TestPKI::Read(pki_->other_client_cert);
         c.ClientKeyVal = testsupport::TestPKI::Read(pki_->other_client_key);
       }),
       "socks-secret", echo.address(), "socks_unknown_error", kRefusedByTLS},
      {"TLS 1.2 only proxy", with([](config::ClientCfg& c) { c.ProxyAddress = tls12_->address(); }),
       "socks-secret", echo.address(), "socks_unknown_error", kRefusedByTLS},
      {"wrong server name", with([](config::ClientCfg& c) { c.ServerName = "other.vistrel.test"; }),
       "socks-secret", echo.address(), "socks_unknown_error", "tls: failed to verify certificate"},
  };
  LogCapture logs;
  for (const auto& c : cases) {
    std::string ds = std::string("failure ") + c.name;
    Options o = EnabledOptions(c.cfg, ds);
    o.Auth->Password = c.password;
    auto dialer = MustDialer(o);
    ASSERT_NE(dialer, nullptr) << c.name;
    auto fd = dialer->DialContext({}, "tcp", c.target);
    ASSERT_FALSE(fd.ok()) << c.name;
    core::Error err = fd.error();
    EXPECT_TRUE(std::regex_search(err.message(), std::regex(c.text))) << c.name << ": " << err.message();
    // Searching backwards from position 0 finds only a match at the very start, so this is a test
    // for a prefix. It checks that the error names the proxy first and then the target.
    EXPECT_EQ(
        err.message().rfind("socks connect tcp " + o.ClientCfg->ProxyAddress + "->" + c.target + ": ", 0), 0u)
        << c.name << ": " << err.message();
    EXPECT_TRUE(experimental::status::IsDownstreamError(err)) << c.name;
    EXPECT_EQ(DialCount(ds, c.code), 1) << c.name << ": " << err.message();
    EXPECT_EQ(AllDials(ds), 1) << c.name;
  }
  std::string text = logs.text();
  EXPECT_NE(text.find(R"("@message":"received opErr from dialer")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("code":"2")"), std::string::npos) << text;
  // The right password was used in the other cases of this loop, so finding it here would mean
  // that a log line carries it.
  EXPECT_EQ(text.find("socks-secret"), std::string::npos) << "the password reached the log";
}

TEST_F(SecureSocksProxy, DoneContextIsRefusedBeforeAnyWork) {
  EchoServer echo;
  auto dialer = MustDialer(EnabledOptions(TLSConfig(), "cancelled"));
  ASSERT_NE(dialer, nullptr);
  LogCapture logs;
  auto [ctx, cancel] = core::WithCancel({});
  cancel();
  // danted's log is the witness for whether it was contacted: its size has to be the same after
  // the refused dial.
  std::size_t danted_log = danted_->log().size();
  auto fd = dialer->DialContext(ctx, "tcp", echo.address());
  ASSERT_FALSE(fd.ok());
  EXPECT_TRUE(fd.error().same(core::Canceled())) << fd.error().message();
  EXPECT_NE(logs.text().find("context cancelled or deadline exceeded, returning context error"),
            std::string::npos)
      << logs.text();
  EXPECT_EQ(AllDials("cancelled"), 0);
  EXPECT_EQ(danted_->log().size(), danted_log) << "the proxy was contacted";
}

TEST_F(SecureSocksProxy, HTTPClientGoesOnlyThroughTheProxyAndReusesConnections) {
  // Has to run before the proxied clients are built, since a transport built earlier would have no
  // proxy dialer.
  Install();
  ht::CertSpec ca_spec;
  ca_spec.is_ca = true;
  ht::CertKey ca = ht::MakeCert(ca_spec, nullptr);
  ht::CertSpec server_spec;
  server_spec.dns = {"prometheus.internal"};
  ht::CertKey server_cert = ht::MakeCert(server_spec, &ca);
  ht::TestServer plain;
  ht::TestServer tls(server_cert, nullptr);
  for (auto* s : {&plain, &tls}) {
    s->server().Get("/api/v1/query", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(R"({"status":"success","from":")" + req.remote_addr + "\"}", "application/json");
    });
    s->Start();
  }
  // Counted once the servers' own threads and the process's timer run: a
  // direct request to each first.
  for (auto* s : {&plain, &tls}) {
    httpclient::Options o;
    httpclient::TLSOptions t;
    // This request only has to be answered, so the test CA isn't set up for it. The client is a
    // temporary and is gone before the counts are taken.
    t.InsecureSkipVerify = true;
    o.TLS = t;
    httpclient::Request req;
    req.URL = s->URL("/api/v1/query");
    auto r = httpclient::New(o).value()->Do({}, req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    (void)r->Body->Close();
  }
  int threads = CountEntries("/proc/self/task");
  int fds = CountEntries("/proc/self/fd");
  // client is local to the loop body, so it is released at the end of each pass, before BackTo
  // checks the counts.
  for (bool https : {false, true}) {
    std::string ds = https ? "http client tls" : "http client";
    httpclient::Options o;
    o.ProxyOptions = EnabledOptions(TLSConfig(), ds);
    if (https) {
      // The target's TLS runs end to end through the proxy's link.
      httpclient::TLSOptions t;
      // This CA signed the target's certificate and is separate from the one for the proxy: the
      // two TLS layers are verified on their own.
      t.CACertificate = ca.CertPEM();
      t.ServerName = "prometheus.internal";
      o.TLS = t;
    }
    auto client = httpclient::New(o);
    ASSERT_TRUE(client.ok()) << client.error().message();
    std::string url = https ? tls.URL("/api/v1/query") : plain.URL("/api/v1/query");
    // Five requests one after another, each body read to its end and closed before the next. That
    // leaves the connection free, so the dial count below has to be 1; a dial for each request
    // would make it 5.
    for (int i = 0; i < 5; i++) {
      httpclient::Request req;
      req.URL = url;
      auto r = client.value()->Do({}, req);
      ASSERT_TRUE(r.ok()) << ds << ": " << r.error().message();
      EXPECT_EQ(r->StatusCode, 200);
      auto body = httpclient::ReadAll(*r->Body);
      (void)r->Body->Close();
      ASSERT_TRUE(body.ok());
      EXPECT_NE(body->find("\"success\""), std::string::npos) << *body;
    }
    EXPECT_EQ(DialCount(ds, "0"), 1) << ds << ": one connection through the proxy, reused";
  }
  // The clients are gone, and with them every relay and descriptor.
  EXPECT_TRUE(BackTo(threads, fds)) << "threads " << threads << " -> " << CountEntries("/proc/self/task")
                                    << ", descriptors " << fds << " -> " << CountEntries("/proc/self/fd");

  // With the proxy's address pointing nowhere, requests fail downstream
  // instead of going direct.
  httpclient::Options o;
  // A free port on the loopback with no listener. The plain server is still running, so a request
  // sent directly would succeed and the test would notice.
  config::ClientCfg gone = TLSConfig();
  gone.ProxyAddress = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  o.ProxyOptions = EnabledOptions(gone, "http client gone");
  auto client = httpclient::New(o);
  ASSERT_TRUE(client.ok()) << client.error().message();
  httpclient::Request req;
  req.URL = plain.URL("/api/v1/query");
  auto r = client.value()->Do({}, req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(experimental::status::IsDownstreamError(r.error())) << r.error().message();
  EXPECT_NE(r.error().message().find("connection refused"), std::string::npos) << r.error().message();
  // It was the link to the proxy that was refused here, not the target, yet the code is "5" all
  // the same: DialResultCode goes by the text "connection refused", whichever hop reported it.
  EXPECT_EQ(DialCount("http client gone", "5"), 1);
}

}  // namespace
}  // namespace sdk::backend::proxy
