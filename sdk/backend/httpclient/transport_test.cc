// End-to-end behaviour of clients against local HTTP and HTTPS servers.
#include "sdk/backend/httpclient/transport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "sdk/backend/httpclient/encode_test_util.h"
#include "sdk/backend/httpclient/httpclient.h"
#include "sdk/backend/httpclient/settings.h"
#include "sdk/backend/httpclient/testserver.h"
#include "sdk/experimental/status/status.h"

namespace sdk::backend::httpclient {
namespace {

using testing::CertKey;
using testing::CertSpec;
using testing::MakeCert;
using testing::RawServer;
using testing::TestServer;
namespace status = experimental::status;

// For options that are expected to build: a failure is only recorded, with its error text, and
// value() is taken whatever the outcome. Tests of rejected options call New themselves.
ClientPtr MustNew(Options o) {
  auto c = New(std::move(o));
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.value();
}

// Method stays at its default, which reaches the server as GET. Tests that need another method,
// Host or body change the returned request before sending it.
Request Get(const std::string& url) {
  Request r;
  r.URL = url;
  return r;
}

// Sends a GET and reads the whole body; the error of either step.
core::Result<std::string> Fetch(const Client& c, const std::string& url, const core::Context& ctx = {}) {
  auto r = c.Do(ctx, Get(url));
  if (!r.ok()) return r.error();
  // The outcome of the read is held while the response is closed, so a body that fails halfway is
  // closed as well. The result of Close is dropped.
  auto body = ReadAll(*r.value().Body);
  r.value().Body->Close();
  return body;
}

// Members are initialised in the order they stand here, and the leaves take the address of ca or
// other_ca, so both CAs must stay above them. Every leaf except unknown_ca is issued by ca, the CA
// that the tests hand to WithCA.
struct Certs {
  CertKey ca = MakeCert({.common_name = "Test CA", .is_ca = true}, nullptr);
  CertKey other_ca = MakeCert({.common_name = "Other CA", .is_ca = true}, nullptr);
  CertKey good = MakeCert({.common_name = "localhost", .dns = {"localhost"}, .ips = {"127.0.0.1"}}, &ca);
  CertKey wrong_host = MakeCert({.common_name = "elsewhere", .dns = {"elsewhere.test"}}, &ca);
  // Valid from 7200 to 3600 seconds back, so the certificate ran out an hour ago. Its names and
  // issuer match those of good, which leaves the dates as the only reason to reject it.
  CertKey expired = MakeCert({.common_name = "localhost",
                              .dns = {"localhost"},
                              .ips = {"127.0.0.1"},
                              .not_before_secs = -7200,
                              .not_after_secs = -3600},
                             &ca);
  // Carries the same names as good and differs in its issuer alone, so a rejection cannot come
  // from the host check.
  CertKey unknown_ca =
      MakeCert({.common_name = "localhost", .dns = {"localhost"}, .ips = {"127.0.0.1"}}, &other_ca);
  CertKey named = MakeCert({.common_name = "prom.internal", .dns = {"prom.internal"}}, &ca);
  CertKey client = MakeCert({.common_name = "client", .client_auth = true}, &ca);
};

// The certificates are made once, on first use, and shared by the tests. The object is never
// deleted, so references to it stay valid until the process ends.
const Certs& TestCerts() {
  static const Certs* c = new Certs();
  return *c;
}

// A non-null client_ca makes the server demand a client certificate from that CA. The route is
// registered before Start, so no request can arrive ahead of it.
std::unique_ptr<TestServer> HTTPSServer(const CertKey& cert, const CertKey* client_ca = nullptr) {
  auto s = std::make_unique<TestServer>(cert, client_ca);
  s->server().Get(
      "/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  s->Start();
  return s;
}

// TLS is given a default TLSOptions before the arrow reaches into it. Callers add a server name, a
// key pair or version limits to the returned options.
Options WithCA(const std::string& ca_pem) {
  Options o;
  o.TLS = TLSOptions{};
  o.TLS->CACertificate = ca_pem;
  return o;
}

// One server is asked twice, with the CA configured and without it. The second refusal shows that
// the first success came from CACertificate and not from a client that skips verification.
TEST(TLSTest, TrustsTheConfiguredCAOnly) {
  const Certs& c = TestCerts();
  auto server = HTTPSServer(c.good);
  auto body = Fetch(*MustNew(WithCA(c.ca.CertPEM())), server->URL());
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(body.value(), "ok");

  // The system roots do not know this CA either.
  auto plain = Fetch(*MustNew(Options{}), server->URL());
  ASSERT_FALSE(plain.ok());
  EXPECT_TRUE(core::HasKind(plain.error(), core::ErrorKind::kTLSCert)) << plain.error().message();
}

TEST(TLSTest, CertificateFailuresAreDownstream) {
  const Certs& c = TestCerts();
  struct Case {
    const char* name;
    const CertKey* server;
    const char* expect_text;
  };
  // Each server certificate has one fault, and the client trusts ca throughout. The wrong host
  // case has no expected text: find("") returns 0 on any message, so that case rests on the error
  // kinds and the message prefix.
  const Case cases[] = {
      {"unknown CA", &c.unknown_ca, "unable to get local issuer certificate"},
      {"wrong host", &c.wrong_host, ""},
      {"expired", &c.expired, "certificate has expired"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto server = HTTPSServer(*tc.server);
    auto r = MustNew(WithCA(c.ca.CertPEM()))->Do({}, Get(server->URL()));
    ASSERT_FALSE(r.ok());
    const core::Error& err = r.error();
    EXPECT_TRUE(core::HasKind(err, core::ErrorKind::kTLSCert)) << err.message();
    EXPECT_TRUE(status::IsDownstreamHTTPError(err));
    // The default chain's ErrorSource middleware marks it downstream.
    EXPECT_TRUE(status::IsDownstreamError(err)) << err.message();
    EXPECT_NE(err.message().find(tc.expect_text), std::string::npos) << err.message();
    // rfind with position 0 can match only at the start, which makes this a prefix test. The text
    // stops before the port, which differs from run to run.
    EXPECT_EQ(err.message().rfind("Get \"https://127.0.0.1:", 0), 0u) << err.message();
  }
}

TEST(TLSTest, SkipVerifyOnlyWhenAsked) {
  const Certs& c = TestCerts();
  auto server = HTTPSServer(c.unknown_ca);
  // No CA is configured here, and this certificate fails with kTLSCert in the unknown CA case
  // above, so a successful fetch can be due to InsecureSkipVerify alone.
  Options o;
  o.TLS = TLSOptions{};
  o.TLS->InsecureSkipVerify = true;
  auto body = Fetch(*MustNew(o), server->URL());
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(body.value(), "ok");
}

TEST(TLSTest, ServerNameIsVerifiedInsteadOfTheURLHost) {
  const Certs& c = TestCerts();
  auto server = HTTPSServer(c.named);
  std::string seen_host;
  server->server().Get("/host", [&](const httplib::Request& req, httplib::Response& res) {
    seen_host = req.get_header_value("Host");
    res.set_content("ok", "text/plain");
  });
  Options o = WithCA(c.ca.CertPEM());
  // The certificate names only prom.internal while the connection goes to 127.0.0.1. ServerName
  // changes the name that is verified; it changes neither the address dialed nor, as checked
  // below, the Host header.
  o.TLS->ServerName = "prom.internal";
  auto body = Fetch(*MustNew(o), server->URL("/host"));
  ASSERT_TRUE(body.ok()) << body.error().message();
  // The Host header still names the URL's host.
  EXPECT_EQ(seen_host, "127.0.0.1:" + std::to_string(server->port()));

  auto without = Fetch(*MustNew(WithCA(c.ca.CertPEM())), server->URL("/host"));
  EXPECT_FALSE(without.ok());
}

TEST(TLSTest, ClientCertificate) {
  const Certs& c = TestCerts();
  // The second argument is the CA for client certificates. The client's own certificate comes from
  // that CA too, so ca serves both directions of this handshake.
  auto server = HTTPSServer(c.good, &c.ca);
  Options o = WithCA(c.ca.CertPEM());
  o.TLS->ClientCertificate = c.client.CertPEM();
  o.TLS->ClientKey = c.client.KeyPEM();
  auto body = Fetch(*MustNew(o), server->URL());
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(body.value(), "ok");

  // The server certificate is good and its CA is configured, so the missing client certificate is
  // the one difference from the fetch that worked.
  EXPECT_FALSE(Fetch(*MustNew(WithCA(c.ca.CertPEM())), server->URL()).ok());
}

TEST(TLSTest, BadPEMFailsClientConstruction) {
  const Certs& c = TestCerts();
  struct Case {
    TLSOptions tls;
    const char* error;
  };
  // The second case pairs junk with a real key and the third a real certificate with junk, so each
  // message points at one input. In the last case both parts parse, but the key is the CA's and
  // the certificate is the client's.
  const Case cases[] = {
      {{.CACertificate = "not a certificate"}, "failed to parse TLS CA PEM certificate"},
      {{.ClientCertificate = "junk", .ClientKey = c.client.KeyPEM()},
       "tls: failed to find any PEM data in certificate input"},
      {{.ClientCertificate = c.client.CertPEM(), .ClientKey = "junk"},
       "tls: failed to find any PEM data in key input"},
      {{.ClientCertificate = c.client.CertPEM(), .ClientKey = c.ca.KeyPEM()},
       "tls: private key does not match public key"},
  };
  for (const Case& tc : cases) {
    Options o;
    o.TLS = tc.tls;
    // New has to report the bad PEM itself: no server exists in this test, and messages are
    // compared whole, so added context would break the match.
    auto client = New(o);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().message(), tc.error);
  }
}

TEST(TLSTest, VersionLimitsReachTheHandshake) {
  const Certs& c = TestCerts();
  // A server that speaks TLS 1.2 at most.
  auto server = std::make_unique<TestServer>(c.good, nullptr);
  // server() hands out the base type. The cast holds only for a TestServer built with a
  // certificate, because that one runs an SSLServer. The limit is set before Start so that it
  // covers the first handshake.
  auto* ssl = static_cast<httplib::SSLServer*>(&server->server());
  SSL_CTX_set_max_proto_version(ssl->ssl_context(), TLS1_2_VERSION);
  server->server().Get(
      "/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server->Start();
  Options o = WithCA(c.ca.CertPEM());
  // The unrestricted client succeeds first, which proves that the server and CA work. The failure
  // below can then come only from the version limits.
  EXPECT_TRUE(Fetch(*MustNew(o), server->URL()).ok());
  // 0x0304 is the protocol number of TLS 1.3. With minimum and maximum both set to it, the client
  // shares no version with a server capped at 1.2, and the handshake cannot settle on one.
  o.TLS->MinVersion = 0x0304;
  o.TLS->MaxVersion = 0x0304;
  auto forced = Fetch(*MustNew(o), server->URL());
  ASSERT_FALSE(forced.ok());
  // A protocol mismatch is not a certificate problem.
  EXPECT_FALSE(core::HasKind(forced.error(), core::ErrorKind::kTLSCert)) << forced.error().message();
}

// ---------------------------------------------------------------------------
// Misbehaving servers

void ReadRequestHead(int fd) {
  std::string got;
  char buf[4096];
  // The search covers everything received so far, because the blank line that ends the head can be
  // split across two reads. End of stream or an error ends the wait quietly, and bytes read past
  // the head are discarded.
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) return;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

void WriteAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    // send may accept only part of the data, so off moves on by what was taken. MSG_NOSIGNAL turns
    // a write to a closed peer into an error return; without it SIGPIPE could end the whole test
    // process.
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// Waits until the client goes away.
void DrainUntilClosed(int fd) {
  char buf[256];
  // What the client sends is thrown away. The loop ends when read returns 0 because the peer
  // closed, or a negative value on an error.
  while (read(fd, buf, sizeof(buf)) > 0) {
  }
}

TEST(FailureTest, ServerClosesMidBody) {
  RawServer server([](int fd) {
    ReadRequestHead(fd);
    // The head promises 100 bytes and 10 follow, so the shutdown on the next line cuts the body 90
    // bytes short.
    WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nContent-Type: text/plain\r\n\r\n0123456789");
    shutdown(fd, SHUT_RDWR);
  });
  // The client handle is a temporary that is gone after this statement, so the body below is read
  // without it. Do succeeds because the head arrived intact; the fault appears only while reading.
  auto r = MustNew(Options{})->Do({}, Get(server.URL()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().StatusCode, 200);
  EXPECT_EQ(r.value().ContentLength, 100);
  std::string got;
  char buf[64];
  core::Error err;
  for (;;) {
    ReadResult rr = r.value().Body->Read(buf, sizeof(buf));
    // The bytes are kept before the error is looked at, since one Read may return both. Checking
    // the error first could lose the end of the ten digits.
    got.append(buf, rr.n);
    if (rr.err) {
      err = rr.err;
      break;
    }
  }
  EXPECT_EQ(got, "0123456789");
  EXPECT_TRUE(core::HasKind(err, core::ErrorKind::kUnexpectedEOF)) << err.message();
  EXPECT_TRUE(status::IsDownstreamHTTPError(err)) << err.message();
}

TEST(FailureTest, ServerClosesBeforeAnswering) {
  // The handler returns without writing a byte, so not even a status line arrives. That is
  // reported by Do as kEOF, as against kUnexpectedEOF for a body that breaks off.
  RawServer server([](int fd) { ReadRequestHead(fd); });
  auto r = MustNew(Options{})->Do({}, Get(server.URL()));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::HasKind(r.error(), core::ErrorKind::kEOF)) << r.error().message();
  EXPECT_TRUE(status::IsDownstreamError(r.error())) << r.error().message();
}

TEST(FailureTest, ServerThatNeverAnswersTimesOut) {
  RawServer server([](int fd) {
    ReadRequestHead(fd);
    // Keeps the connection open without an answer until the client gives up. Returning here
    // instead would end the exchange like the test above, and no timeout would be seen.
    DrainUntilClosed(fd);
  });
  Options o;
  o.Timeouts = DefaultTimeoutOptions();
  // Only the overall limit is shortened; the other timeouts keep their defaults. The error must
  // count as a timeout and as downstream, and it maps to status 504.
  o.Timeouts->Timeout = std::chrono::milliseconds(300);
  auto r = MustNew(o)->Do({}, Get(server.URL()));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::IsTimeout(r.error())) << r.error().message();
  EXPECT_TRUE(status::IsDownstreamError(r.error()));
  EXPECT_EQ(status::StatusFromError(r.error()), 504);
}

TEST(FailureTest, RefusedConnection) {
  std::string url = "http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/";
  auto r = MustNew(Options{})->Do({}, Get(url));
  ASSERT_FALSE(r.ok());
  // Find picks the kNetOp error out of the chain, and an empty result tests false. Its code keeps
  // the errno of the failed connect, so callers need not parse the message.
  core::Error net = core::Find(r.error(), core::ErrorKind::kNetOp);
  ASSERT_TRUE(net) << r.error().message();
  EXPECT_EQ(net.code(), ECONNREFUSED);
  EXPECT_EQ(status::SourceOf(r.error())->String(), "downstream");
  EXPECT_NE(r.error().message().find("connection refused"), std::string::npos) << r.error().message();
}

TEST(FailureTest, CancellationAbortsASlowRequest) {
  // One mutex and one condition variable carry two signals: arrived goes from the handler to the
  // canceller, release from the test to the handler. Both waits use a predicate, so a notification
  // sent before the wait starts is not lost.
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false;
  bool release = false;
  // Declared after the mutex, the condition variable and the flags that its handler captures by
  // reference, so it is destroyed before them.
  TestServer server;
  server.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mu);
    arrived = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    res.set_content("late", "text/plain");
  });
  server.Start();
  auto client = MustNew(Options{});
  auto [ctx, cancel] = core::WithCancel(core::Context());
  // Cancels once the server holds the request, which it answers only after
  // the client has returned: an answer would mean the cancel was missed.
  std::thread canceller([&, cancel = cancel] {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return arrived; });
    lock.unlock();
    cancel();
  });
  auto r = client->Do(ctx, Get(server.URL("/slow")));
  // The thread is joined and the handler released before the first ASSERT. A failed ASSERT returns
  // at once, which would otherwise leave the handler waiting for release forever.
  canceller.join();
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::Is(r.error(), core::Canceled())) << r.error().message();
}

TEST(FailureTest, CancellationStopsABodyRead) {
  std::atomic<bool> done{false};
  TestServer server;
  server.server().Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
    // Sends one byte every 50 ms and finishes only once done is set, so the response stays open
    // for as long as the client reads. Returning false ends the stream.
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      if (done) return false;
      sink.write("x", 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return true;
    });
  });
  server.Start();
  auto [ctx, cancel] = core::WithCancel(core::Context());
  auto r = MustNew(Options{})->Do(ctx, Get(server.URL("/stream")));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The head has arrived and Do has returned, so this cancel can act only on the body. The
  // request's context therefore has to stay in force while the body is read.
  cancel();
  auto body = ReadAll(*r.value().Body);
  // Set only after the read has failed. Set any earlier, the server could end the stream by
  // itself, and the error might not be the cancellation.
  done = true;
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(core::Is(body.error(), core::Canceled())) << body.error().message();
}

// ---------------------------------------------------------------------------
// Bodies, headers and middlewares on the wire

TEST(WireTest, BodyOverTheLimitStopsAtTheLimit) {
  TestServer server;
  std::string big(4 << 20, 'a');
  server.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  server.Start();
  auto client = MustNew(Options{});
  // The limit travels in the context, so one client can send requests with different limits. Do
  // still succeeds for this body of 4194304 bytes; the limit of 1000 takes effect during the read.
  core::Context ctx = WithResponseLimit(core::Context(), 1000);
  auto r = client->Do(ctx, Get(server.URL("/big")));
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto body = ReadAll(*r.value().Body);
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(core::Is(body.error(), ErrResponseBodyTooLarge()));
  EXPECT_EQ(body.error().message(), "error: http: response body too large, response limit is set to: 1000");
  // Close must report no error even though the read was stopped with most of the body unread.
  EXPECT_TRUE(r.value().Body->Close().nil());

  // Exactly the limit is fine.
  auto ok = client->Do(WithResponseLimit(core::Context(), static_cast<std::int64_t>(big.size())),
                       Get(server.URL("/big")));
  ASSERT_TRUE(ok.ok());
  auto all = ReadAll(*ok.value().Body);
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(all.value().size(), big.size());
}

TEST(WireTest, BodiesStreamToTheReader) {
  std::mutex mu;
  std::condition_variable cv;
  // Set by the test once it holds some data and awaited by the server. A client that withheld the
  // body until it was complete would leave each side waiting for the other.
  bool client_has_first_chunk = false;
  bool server_waited = false;
  TestServer server;
  server.server().Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
      std::string chunk(64 * 1024, 'z');
      sink.write(chunk.data(), chunk.size());
      if (offset == 0) {
        // Hold the rest back until the client has read the first chunk:
        // a client that buffers the whole body would stall here.
        std::unique_lock<std::mutex> lock(mu);
        // The wait gives up after ten seconds with server_waited false. A buffering client then
        // fails the last check of the test instead of hanging it.
        server_waited = cv.wait_for(lock, std::chrono::seconds(10), [&] { return client_has_first_chunk; });
        return true;
      }
      // offset is the count of bytes sent before this call, and the chunk above is already
      // written. At offset 31 * 65536 = 2031616 the 32nd chunk has just gone out, so the body ends
      // at 32 * 65536 = 2097152 bytes.
      if (offset >= 64 * 1024 * 31) sink.done();
      return true;
    });
  });
  server.Start();
  auto r = MustNew(Options{})->Do({}, Get(server.URL("/stream")));
  ASSERT_TRUE(r.ok()) << r.error().message();
  char buf[4096];
  // A single Read returns at most 4096 of the first 65536 bytes, and its count is added to the
  // rest below. The flag is set only after it, when data has provably reached the caller.
  ReadResult first = r.value().Body->Read(buf, sizeof(buf));
  ASSERT_GT(first.n, 0u);
  {
    std::lock_guard<std::mutex> lock(mu);
    client_has_first_chunk = true;
  }
  cv.notify_all();
  auto rest = ReadAll(*r.value().Body);
  ASSERT_TRUE(rest.ok()) << rest.error().message();
  EXPECT_EQ(first.n + rest.value().size(), 32u * 64 * 1024);
  EXPECT_TRUE(server_waited);
}

TEST(WireTest, GzipIsRequestedAndDecoded) {
  TestServer server;
  std::string text;
  for (int i = 0; i < 2000; i++) text += "metric_value{i=\"" + std::to_string(i) + "\"} 1\n";
  std::string accept_encoding;
  server.server().Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    accept_encoding = req.get_header_value("Accept-Encoding");
    res.set_content(text, "text/plain");  // compressed by the server when asked
  });
  server.Start();
  auto r = MustNew(Options{})->Do({}, Get(server.URL()));
  ASSERT_TRUE(r.ok());
  // The caller set no Accept-Encoding, so the transport asked for gzip itself and must also undo
  // it: Uncompressed is set, Content-Encoding is gone, and the body reads as the original text.
  EXPECT_EQ(accept_encoding, "gzip");
  EXPECT_TRUE(r.value().Uncompressed);
  EXPECT_FALSE(r.value().Header.Has("Content-Encoding"));
  auto body = ReadAll(*r.value().Body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body.value(), text);
}

// The gzip the transport asked for is decoded by the transport: what the
// server sends under that name reads back whole or fails, and never passes
// for a shorter body.
TEST(WireTest, GzipAnswersReadWholeOrFail) {
  std::string text;
  // The product is taken first, then the remainder: i = 12 gives 95028 and i = 13 gives 102947 %
  // 100003 = 2944. The largest product, 19999 * 7919, still fits an int. Scattered numbers repeat
  // less than counted ones.
  for (int i = 0; i < 20000; i++) text += "series_" + std::to_string(i * 7919 % 100003) + ",";
  const std::string gz = testing::Gzip(text);
  // A gzip member ends in eight bytes, the CRC-32 and then the length, four each with the low byte
  // first. Indexes size - 8 and size - 4 are their lowest bytes. Flipping one bit alters the
  // stored value while the compressed data stays intact, so only the trailer check can notice.
  std::string bad_check = gz;
  bad_check[bad_check.size() - 8] ^= 1;  // the trailer's CRC-32
  std::string bad_length = gz;
  bad_length[bad_length.size() - 4] ^= 1;  // the trailer's length
  struct Case {
    const char* name;
    std::string wire;
    std::string want;   // the decoded body, when it reads
    const char* error;  // a part of the error, when it fails
  };
  // The position in this list is also the request path. A body with no bytes reads as empty, not
  // as a bad header. Members that follow one another decode to a single body, and damage in the
  // second must fail the read although the first was sound.
  const std::vector<Case> cases = {
      {"whole", gz, text, nullptr},
      {"empty", "", "", nullptr},
      {"two members", testing::Gzip("first ") + testing::Gzip(text), "first " + text, nullptr},
      {"cut short", gz.substr(0, gz.size() / 2), "", "unexpected EOF"},
      {"damaged check", bad_check, "", "gzip: invalid checksum"},
      {"damaged length", bad_length, "", "gzip: invalid checksum"},
      {"damaged check of a second member", testing::Gzip("first ") + bad_check, "", "gzip: invalid checksum"},
      {"not gzip", "plain text", "", "gzip: invalid header"},
  };
  TestServer server;
  // The path is the index of the case, so one route serves the whole table, and at() throws if an
  // index falls outside it.
  server.server().Get(R"(/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    // Not a type the test server would compress once more.
    res.set_content(cases.at(std::stoul(req.matches[1].str())).wire, "application/octet-stream");
  });
  server.Start();
  auto client = MustNew(Options{});
  for (std::size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    auto r = client->Do({}, Get(server.URL("/" + std::to_string(i))));
    // Do succeeds in every case, the damaged ones included, because the head is fine. The gzip
    // error may come only from reading the body, and Close after it must still return no error.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_TRUE(r.value().Uncompressed) << c.name;
    auto body = ReadAll(*r.value().Body);
    if (c.error == nullptr) {
      ASSERT_TRUE(body.ok()) << c.name << ": " << body.error().message();
      EXPECT_EQ(body.value(), c.want) << c.name;
    } else {
      ASSERT_FALSE(body.ok()) << c.name;
      EXPECT_NE(body.error().message().find(c.error), std::string::npos)
          << c.name << ": " << body.error().message();
    }
    EXPECT_TRUE(r.value().Body->Close().nil()) << c.name;
  }
}

TEST(WireTest, PostBodyAndMethods) {
  TestServer server;
  // Echoes method, content type and body in one line, so a single comparison shows that all three
  // arrived. DELETE is in the list because its body must be sent just like that of POST or PUT.
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + " " + req.get_header_value("Content-Type") + " " + req.body, "text/plain");
  };
  server.server().Post("/echo", echo);
  server.server().Put("/echo", echo);
  server.server().Delete("/echo", echo);
  server.Start();
  auto client = MustNew(Options{});
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    Request req;
    req.Method = method;
    req.URL = server.URL("/echo");
    req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    req.SetBody("query=up&time=1");
    auto r = client->Do({}, std::move(req));
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto body = ReadAll(*r.value().Body);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body.value(), std::string(method) + " application/x-www-form-urlencoded query=up&time=1");
  }
}

TEST(WireTest, RedirectsAndHead) {
  TestServer server;
  server.server().Get("/from",
                      [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/to"); });
  // A 303 asks for the new URL to be fetched with GET. Only a GET route exists for /to, so a
  // client that repeated the POST there could not get "arrived GET" back.
  server.server().Post("/form",
                       [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/to", 303); });
  server.server().Get("/to", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("arrived " + req.method, "text/plain");
  });
  server.server().Get("/loop",
                      [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  server.Start();
  auto client = MustNew(Options{});
  auto body = Fetch(*client, server.URL("/from"));
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(body.value(), "arrived GET");

  Request post = Get(server.URL("/form"));
  post.Method = "POST";
  post.SetBody("a=1");
  auto r = client->Do({}, std::move(post));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().StatusCode, 200);
  EXPECT_EQ(ReadAll(*r.value().Body).value(), "arrived GET");

  // A page that redirects to itself has to end in an error that names the limit of ten, not in the
  // last redirect as a response.
  auto loop = client->Do({}, Get(server.URL("/loop")));
  ASSERT_FALSE(loop.ok());
  EXPECT_NE(loop.error().message().find("stopped after 10 redirects"), std::string::npos);

  Request head = Get(server.URL("/to"));
  head.Method = "HEAD";
  auto h = client->Do({}, std::move(head));
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h.value().StatusCode, 200);
  // The answer to a HEAD has headers but no body. Reading must end at once with an empty result
  // and not wait for bytes that the headers may announce.
  EXPECT_EQ(ReadAll(*h.value().Body).value(), "");
  // The handle is reused for a GET after the HEAD.
  EXPECT_EQ(Fetch(*client, server.URL("/to")).value(), "arrived GET");
}

// One pooled connection carries requests that differ in every per-request
// setting; none may inherit anything from the request before it.
TEST(WireTest, ARequestInheritsNothingFromThePreviousOnTheSameConnection) {
  TestServer server;
  std::mutex mu;
  // The client's source port identifies its connection, so a set with one entry means that every
  // request used the same one. The mutex guards the set against handlers on other server threads.
  std::set<int> ports;
  auto echo = [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mu);
      ports.insert(req.remote_port);
    }
    res.set_content(req.method + "|" + req.get_header_value("X-A") + "|" +
                        req.get_header_value("Accept-Encoding") + "|" + req.get_header_value("Host") + "|" +
                        req.body,
                    "text/plain");
  };
  server.server().Get("/echo", echo);
  server.server().Post("/echo", echo);
  server.server().Put("/echo", echo);
  std::atomic<int> hops{0};
  server.server().Get("/hop", [&](const httplib::Request&, httplib::Response& res) {
    hops++;
    res.set_redirect("/echo");
  });
  server.Start();
  std::string host = "127.0.0.1:" + std::to_string(server.port());

  // For body, nullptr sends none. want is not compared when raw_gzip is set; the bytes themselves
  // are examined instead.
  struct Case {
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* host;       // Request.Host
    const char* body;       // nullptr: none
    std::string want;       // the server's echo; the body of a HEAD is empty
    bool raw_gzip = false;  // the caller asked for gzip itself and gets it as sent
  };
  // The order is the test: a case often leaves out what the one before it set. Case 2, counted
  // from 0, posts X-A 2 and b=2, and case 3 must echo "GET||gzip|", the host and an empty body. A
  // plain GET likewise follows the HEAD, while other.test changes only the Host header, not the
  // server reached.
  const std::vector<Case> cases = {
      {"GET", "/echo", {{"X-A", "1"}}, "", nullptr, "GET|1|gzip|" + host + "|"},
      {"GET", "/echo", {}, "", nullptr, "GET||gzip|" + host + "|"},
      {"POST", "/echo", {{"X-A", "2"}}, "", "b=2", "POST|2|gzip|" + host + "|b=2"},
      {"GET", "/echo", {}, "", nullptr, "GET||gzip|" + host + "|"},
      {"PUT", "/echo", {}, "", "c=3", "PUT||gzip|" + host + "|c=3"},
      {"GET", "/echo", {{"Accept-Encoding", "identity"}}, "", nullptr, "GET||identity|" + host + "|"},
      {"GET", "/echo", {{"Accept-Encoding", "gzip"}}, "", nullptr, "", true},
      {"GET", "/echo", {}, "other.test", nullptr, "GET||gzip|other.test|"},
      {"HEAD", "/echo", {}, "", nullptr, ""},
      {"GET", "/echo", {}, "", nullptr, "GET||gzip|" + host + "|"},
      // The same redirecting URL twice: the second starts again from it.
      {"GET", "/hop", {{"X-A", "3"}}, "", nullptr, "GET|3|gzip|" + host + "|"},
      {"GET", "/hop", {{"X-A", "3"}}, "", nullptr, "GET|3|gzip|" + host + "|"},
      {"GET", "/echo", {{"X-A", "3"}}, "", nullptr, "GET|3|gzip|" + host + "|"},
  };
  auto client = MustNew(Options{});
  for (std::size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    Request req = Get(server.URL(c.path));
    req.Method = c.method;
    for (const auto& [k, v] : c.headers) req.Header.Set(k, v);
    // An empty Host leaves the header to the URL's host and port, as the expected echoes show.
    req.Host = c.host;
    if (c.body != nullptr) req.SetBody(c.body);
    auto r = client->Do({}, std::move(req));
    ASSERT_TRUE(r.ok()) << "case " << i << ": " << r.error().message();
    EXPECT_EQ(r.value().StatusCode, 200) << "case " << i;
    auto body = ReadAll(*r.value().Body);
    ASSERT_TRUE(body.ok()) << "case " << i << ": " << body.error().message();
    if (c.raw_gzip) {
      // A caller that asks for gzip gets the bytes untouched: Uncompressed is false,
      // Content-Encoding stays, and the body starts with the two gzip magic bytes 1f 8b.
      EXPECT_FALSE(r.value().Uncompressed) << "case " << i;
      EXPECT_EQ(r.value().Header.Get("Content-Encoding"), "gzip") << "case " << i;
      EXPECT_EQ(body.value().substr(0, 2), "\x1f\x8b") << "case " << i;
    } else {
      EXPECT_EQ(body.value(), c.want) << "case " << i;
    }
    // The body has been read to its end and is closed before the next request. A connection still
    // in use could not be taken again, and a second port would appear in the set.
    r.value().Body->Close();
  }
  // Both requests for /hop reached the server there, so the second did not start from the redirect
  // target that the first had ended on.
  EXPECT_EQ(hops.load(), 2);
  EXPECT_EQ(ports.size(), 1u);
}

TEST(WireTest, ProxyFromTheEnvironment) {
  // A local server plays the proxy: requests for other hosts arrive there
  // in absolute form, so nothing leaves the machine.
  TestServer proxy;
  // Collects the request targets exactly as the proxy receives them. It also shows below, by not
  // growing, that the loopback request went around the proxy.
  std::vector<std::string> targets;
  proxy.server().Get(R"(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    targets.push_back(req.target);
    res.set_content("via proxy", "text/plain");
  });
  proxy.Start();
  // Servers outlive the client, whose idle connections they would wait for.
  TestServer direct;
  direct.server().Get(
      "/", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  direct.Start();
  // The variables are needed only while the client is built, since that is when the proxy settings
  // are read. They are removed right after, yet the checks below still see them, and later tests
  // do not inherit them.
  setenv("HTTP_PROXY", proxy.URL("").c_str(), 1);
  setenv("NO_PROXY", "skip.example,.internal", 1);
  Transport* transport = nullptr;
  Options o;
  // Keeps a plain pointer to the client's transport. It is good only while client lives, so it
  // must not be used after that.
  o.ConfigureTransport = [&](const Options&, Transport& t) { transport = &t; };
  auto client = MustNew(o);
  unsetenv("HTTP_PROXY");
  unsetenv("NO_PROXY");
  // Checked before sending so that a failure never turns into a lookup of
  // the example host.
  ASSERT_NE(transport, nullptr);
  ASSERT_TRUE(transport->Config().Proxy);
  ASSERT_EQ(transport->Config().Proxy("http", "prom.example"), proxy.URL(""));
  // Covers the kinds of exception: an exact NO_PROXY name, a suffix with a leading dot that
  // matches a deeper name such as a.b.internal, and loopback without any entry. An https URL does
  // not fall back on HTTP_PROXY.
  EXPECT_EQ(transport->Config().Proxy("http", "skip.example"), "");
  EXPECT_EQ(transport->Config().Proxy("http", "a.b.internal"), "");
  EXPECT_EQ(transport->Config().Proxy("http", "127.0.0.1"), "");
  EXPECT_EQ(transport->Config().Proxy("https", "prom.example"), "");  // no HTTPS_PROXY

  auto body = Fetch(*client, "http://prom.example:9090/api/v1/query?query=up");
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(body.value(), "via proxy");
  EXPECT_EQ(targets, (std::vector<std::string>{"http://prom.example:9090/api/v1/query?query=up"}));

  // Loopback targets are never proxied.
  EXPECT_EQ(Fetch(*client, direct.URL()).value(), "direct");
  EXPECT_EQ(targets.size(), 1u);
}

TEST(WireTest, InvalidRequestsFailCleanly) {
  auto client = MustNew(Options{});
  struct Case {
    Request req;
    const char* contains;
  };
  Request bad_value = Get("http://127.0.0.1:1/");
  bad_value.Header.Set("X-Evil", "a\r\nInjected: yes");
  Request bad_scheme = Get("ftp://127.0.0.1/file");
  Request bad_url = Get("http://[::1/");
  // Each text belongs to a check of the request itself, so the error must not be one from dialing.
  // The line break in the first value would otherwise start a header line of its own, and the last
  // URL lacks the closing bracket of its IPv6 host.
  Case cases[] = {{bad_value, "invalid header field value"},
                  {bad_scheme, "unsupported protocol scheme"},
                  {bad_url, "invalid URL"}};
  for (auto& tc : cases) {
    auto r = client->Do({}, tc.req);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(tc.contains), std::string::npos) << r.error().message();
  }
}

TEST(WireTest, HeaderForwardingAndFromAlert) {
  TestServer server;
  // Replaced by each request, so the checks always concern the latest one. Names are looked up
  // without regard to case.
  httplib::Headers seen;
  server.server().Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req.headers;
    res.set_content("ok", "text/plain");
  });
  server.Start();

  // Of these headers only Authorization and X-Id-Token may reach the server. X-Id-Token is still
  // forwarded although Connection names it; the others describe the incoming connection or message
  // and would be false for the new request.
  backend::Header incoming;
  incoming.Set("Authorization", "Bearer user-token");
  incoming.Set("X-Id-Token", "id-token");
  incoming.Set("Connection", "close, X-Id-Token");
  incoming.Set("Content-Length", "999");
  incoming.Set("Host", "attacker.example");
  incoming.Set("Transfer-Encoding", "chunked");
  incoming.Set("Upgrade", "websocket");
  core::Context ctx = WithContextualMiddleware(core::Context(), ForwardHTTPHeadersMiddleware(incoming));
  // Built on the context from the line above, so it adds to the forwarding middleware and does not
  // replace it. Both effects are checked on the same request.
  ctx = WithContextualMiddleware(ctx, FromAlertMiddleware("true"));

  Options forwarding;
  forwarding.ForwardHTTPHeaders = true;
  auto body = Fetch(*MustNew(forwarding), server.URL(), ctx);
  ASSERT_TRUE(body.ok()) << body.error().message();
  auto header = [&](const char* name) {
    auto it = seen.find(name);
    return it == seen.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(header("Authorization"), "Bearer user-token");
  EXPECT_EQ(header("X-Id-Token"), "id-token");
  EXPECT_EQ(header("Fromalert"), "true");
  EXPECT_EQ(header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(header("Upgrade"), "<none>");
  EXPECT_EQ(header("Transfer-Encoding"), "<none>");
  // Rules out only the incoming value, because the client may send a Connection header of its own.
  EXPECT_NE(header("Connection"), "close, X-Id-Token");
  EXPECT_EQ(seen.count("Content-Length"), 0u);

  // A request that brings its own Authorization keeps it.
  Request own = Get(server.URL());
  own.Header.Set("Authorization", "Basic mine");
  auto r = MustNew(forwarding)->Do(ctx, std::move(own));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(header("Authorization"), "Basic mine");

  // Clients that do not forward headers still get the alert marker.
  ASSERT_TRUE(Fetch(*MustNew(Options{}), server.URL(), ctx).ok());
  EXPECT_EQ(header("Authorization"), "<none>");
  EXPECT_EQ(header("Fromalert"), "true");
}

TEST(WireTest, MiddlewareOrderAsSeenByTheServer) {
  TestServer server;
  std::vector<std::string> order;
  server.server().Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    order.clear();
    auto range = req.headers.equal_range("X-Order");
    for (auto it = range.first; it != range.second; ++it) order.push_back(it->second);
    res.set_content("ok", "text/plain");
  });
  server.Start();
  auto tag = [](const std::string& name) {
    return NamedMiddlewareFunc(name, [name](const Options&, RoundTripperPtr next) {
      return RoundTripperFunc([name, next](const core::Context& ctx, Request req) {
        // The name is added before next runs, so the outermost middleware writes first and the
        // values list the way inward. Add is needed here: Set would leave only the last name.
        req.Header.Add("X-Order", name);
        return next->RoundTrip(ctx, std::move(req));
      });
    });
  };
  // ContextualMiddleware marks the place where the middlewares of the request's context run. A
  // from the client's options comes before the provider's B, then C1, C1 and C2 from the context,
  // then D. The repeated C1 must run twice, so equal names are not merged.
  Provider provider =
      NewProvider(ProviderOptions{.Middlewares = Middlewares{tag("B"), ContextualMiddleware(), tag("D")}});
  Options o;
  o.Middlewares = Middlewares{tag("A")};
  auto client = provider.New(o);
  ASSERT_TRUE(client.ok()) << client.error().message();
  core::Context ctx = WithContextualMiddleware(core::Context(), Middlewares{tag("C1"), tag("C1"), tag("C2")});
  ASSERT_TRUE(Fetch(*client.value(), server.URL(), ctx).ok());
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C1", "C1", "C2", "D"}));
}

TEST(WireTest, BasicAuthFromDataSourceSettings) {
  TestServer server;
  std::string auth;
  std::string user_agent;
  server.server().Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    auth = req.get_header_value("Authorization");
    user_agent = req.get_header_value("User-Agent");
    res.set_content("ok", "text/plain");
  });
  server.Start();
  backend::DataSourceInstanceSettings s;
  s.Name = "prom";
  s.UID = "uid1";
  s.Type = "prometheus";
  // The user name comes from the plain settings and the password from the decrypted map under
  // "password". The expected Authorization header takes both.
  s.User = "u";
  s.JSONData = R"({"httpHeaderName1": "X-Tenant"})";
  s.DecryptedSecureJSONData = {{"password", "p"}, {"httpHeaderValue1", "t1"}};
  auto opts = HTTPClientOptions(core::Context(), s);
  ASSERT_TRUE(opts.ok()) << opts.error().message();
  auto client = NewProvider().New(opts.value());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(Fetch(*client.value(), server.URL()).ok());
  EXPECT_EQ(auth, "Basic dTpw");  // u:p
  EXPECT_EQ(user_agent.rfind("Vistrel vistrel-nimbral-datasource/", 0), 0u) << user_agent;
}

TEST(PoolTest, ConnectionsAreReusedAcrossRequestsAndThreads) {
  TestServer server;
  std::mutex mu;
  std::set<int> ports;
  server.server().Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mu);
      ports.insert(req.remote_port);
    }
    res.set_content("ok", "text/plain");
  });
  server.Start();
  auto client = MustNew(Options{});
  // Requests sent one after another must all find the first connection free again, so twenty of
  // them leave a single port.
  for (int i = 0; i < 20; i++) ASSERT_TRUE(Fetch(*client, server.URL()).ok());
  EXPECT_EQ(ports.size(), 1u);

  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; i++) {
        // Worker threads only count failures in the atomic; the total is checked after they have
        // been joined. The set of ports is not cleared between the two phases, so the bound below
        // covers both.
        if (!Fetch(*client, server.URL()).ok()) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // At most one connection per concurrent thread, the first one included.
  EXPECT_LE(ports.size(), static_cast<std::size_t>(kThreads));
}

TEST(PoolTest, MaxConnsPerHostBoundsConcurrentConnections) {
  TestServer server;
  std::mutex mu;
  std::set<int> ports;
  server.server().Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mu);
      ports.insert(req.remote_port);
    }
    // Holding each request for 5 ms makes the six threads overlap, so more than two requests want
    // a connection at a time. The surplus has to wait for one: a refusal would show up in
    // failures.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    res.set_content("ok", "text/plain");
  });
  server.Start();
  Options o;
  o.Timeouts = DefaultTimeoutOptions();
  o.Timeouts->MaxConnsPerHost = 2;
  auto client = MustNew(o);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; i++) {
        if (!Fetch(*client, server.URL()).ok()) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The set keeps every port ever used, not just those open together. At most two across 30
  // requests therefore also means that connections were reused and not replaced.
  EXPECT_LE(ports.size(), 2u);
}

// Connects to loopback whatever host the address names and takes only the port from it. The count
// shows how often the transport asked for a new socket.
class CountingDialer : public Dialer {
 public:
  core::Result<int> DialContext(const core::Context&, const std::string& network,
                                const std::string& address) override {
    dials++;
    {
      std::lock_guard<std::mutex> lock(mu);
      last_address_ = address;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(fd);
      return core::NetOpError("dial", address, errno, "dial failed");
    }
    // From here on the transport owns the descriptor, so it is not closed here after a successful
    // connect.
    return fd;
  }
  // The relay dials on its own thread; the test reads what it dialed.
  std::string last_address() {
    std::lock_guard<std::mutex> lock(mu);
    return last_address_;
  }
  std::atomic<int> dials{0};

 private:
  std::mutex mu;
  std::string last_address_;
};

TEST(PoolTest, ReplaceableDialer) {
  TestServer server;
  server.server().Get(
      "/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server.Start();
  auto dialer = std::make_shared<CountingDialer>();
  Options o;
  // The hook runs while the client is being built, ahead of any request, which is when a change to
  // the configuration still takes effect. The test keeps its own reference so that it can read the
  // counters afterwards.
  o.ConfigureTransport = [dialer](const Options&, Transport& t) { t.Config().Dialer = dialer; };
  auto client = MustNew(o);
  for (int i = 0; i < 3; i++) {
    auto r = Fetch(*client, server.URL());
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  // Three requests and one dial: sockets from a custom dialer are pooled and reused like the
  // transport's own.
  EXPECT_EQ(dialer->dials.load(), 1);
  EXPECT_EQ(dialer->last_address(), "127.0.0.1:" + std::to_string(server.port()));
}

class FailingDialer : public Dialer {
 public:
  core::Result<int> DialContext(const core::Context&, const std::string&,
                                const std::string& address) override {
    // Repeats the address in the error, so the test can see what the dialer was given as well as
    // that its error came through.
    return core::NewError("proxy refused " + address);
  }
};

TEST(PoolTest, DialerErrorsReachTheCaller) {
  Options o;
  o.ConfigureTransport = [](const Options&, Transport& t) {
    t.Config().Dialer = std::make_shared<FailingDialer>();
  };
  // Names under .invalid are reserved and do not resolve. The expected text holds the name and
  // port 8080, so the address must reach the dialer unresolved; a lookup beforehand would fail
  // with another error.
  auto r = MustNew(o)->Do({}, Get("http://unresolvable.invalid:8080/"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("proxy refused unresolvable.invalid:8080"), std::string::npos)
      << r.error().message();
}

}  // namespace
}  // namespace sdk::backend::httpclient
