/*
 * Tests the token round tripper by itself with fakes, then the whole middleware inside a real
 * client talking to a local server. CountingProvider stands for the token source and Recorder for
 * the network, so a test can tell whether a token was fetched and whether a request went out. The
 * fixture's server instead records the Authorization headers that arrive, which shows the combined
 * effect of the middlewares.
 */
#include "azure/azhttpclient/azhttpclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "azure/aztokenprovider/testing_credentials.h"
#include "sdk/backend/httpclient/testserver.h"

namespace azure::azhttpclient {
namespace {

namespace azc = azure::azcredentials;
namespace aztp = azure::aztokenprovider;

// Counts a call before deciding its outcome, so failed fetches are counted too. Setting error
// makes the calls fail; otherwise the token is "tok".
class CountingProvider : public aztp::AzureTokenProvider {
 public:
  core::Result<std::string> GetAccessToken(const core::Context&,
                                           const std::vector<std::string>& scopes) override {
    ++calls;
    lastScopes = scopes;
    if (!error.nil()) return error;
    return std::string("tok");
  }
  std::atomic<int> calls{0};
  std::vector<std::string> lastScopes;
  core::Error error;
};

struct Recorded {
  std::atomic<int> sent{0};
  httpclient::Request last;
};

// Ends the chain: it answers 200 with an empty body and calls nothing further. It keeps the raw
// pointer, so the Recorded must outlive the round tripper.
httpclient::RoundTripperPtr Recorder(Recorded* r) {
  return httpclient::RoundTripperFunc([r](const core::Context&, httpclient::Request req) {
    ++r->sent;
    r->last = req;
    httpclient::Response resp;
    resp.StatusCode = 200;
    resp.Body = httpclient::NewBytesBody(std::make_shared<const std::string>());
    return core::Result<httpclient::Response>(std::move(resp));
  });
}

const std::vector<std::string> kScopes = {"https://prometheus.monitor.azure.com/.default"};

TEST(AzureAuth, TokensGoOnlyOverHttpsOrToLoopback) {
  const struct {
    const char* url;
    bool sent;
  } cases[] = {
      {"https://workspace.prometheus.monitor.azure.com/api/v1/query", true},
      {"http://127.0.0.1:9090/api/v1/query", true},
      {"http://127.1.2.3/", true},
      {"http://localhost:9090/", true},
      {"http://LOCALHOST/", true},
      {"http://[::1]:9090/", true},
      {"http://example.com/api/v1/query", false},
      {"HTTP://EXAMPLE.COM/", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://127.0.0.1@example.com/", false},
      {"http://[::2]/", false},
      {"ftp://example.com/", false},
      {"example.com/api", false},
  };
  for (const auto& c : cases) {
    // A fresh provider and recorder for each row keep the expected counts at 0 or 1.
    auto provider = std::make_shared<CountingProvider>();
    Recorded rec;
    auto rt = applyAzureAuth(provider, kScopes, Recorder(&rec));
    httpclient::Request req;
    req.URL = c.url;
    auto resp = rt->RoundTrip(core::Context(), req);
    EXPECT_EQ(resp.ok(), c.sent) << c.url;
    EXPECT_EQ(rec.sent.load(), c.sent ? 1 : 0) << c.url;
    // A refused request does not even fetch a token.
    EXPECT_EQ(provider->calls.load(), c.sent ? 1 : 0) << c.url;
    if (!c.sent) {
      EXPECT_NE(resp.error().message().find("refusing to send an Azure access token"), std::string::npos);
    }
  }
}

// Covers the two failures that come after a valid https URL has been given: the provider returns
// an error, or no scopes are configured.
TEST(AzureAuth, PerRequestFailuresSendNothing) {
  auto failing = std::make_shared<CountingProvider>();
  core::Error cause = core::NewError("AADSTS700016: Application not found");
  failing->error = cause;
  Recorded rec;
  httpclient::Request req;
  req.URL = "https://workspace.example/api/v1/query";

  auto resp = applyAzureAuth(failing, kScopes, Recorder(&rec))->RoundTrip(core::Context(), req);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message(),
            "failed to retrieve Azure access token: AADSTS700016: Application not found");
  // The wrapped error must still lead back to its cause, not just repeat its text.
  EXPECT_TRUE(core::Is(resp.error(), cause));

  auto noScopes = applyAzureAuth(std::make_shared<CountingProvider>(), {}, Recorder(&rec))
                      ->RoundTrip(core::Context(), req);
  ASSERT_FALSE(noScopes.ok());
  EXPECT_EQ(noScopes.error().message(), "invalid Azure configuration: scopes not configured");
  // Both attempts share this recorder, so one check covers them.
  EXPECT_EQ(rec.sent.load(), 0);
}

// Empty entries are dropped wherever they stand, and the order of the rest is kept.
TEST(AzureAuth, AuthOptionsKeepNonEmptyScopes) {
  AuthOptions o;
  o.Scopes({"", "a", "", "b"});
  EXPECT_EQ(o.scopes, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(o.userIdentitySupported);
  o.AllowUserIdentity();
  EXPECT_TRUE(o.userIdentitySupported);
}

// The middleware in a real client against a local server.
class AzureMiddlewareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.server().Get("/api/v1/query", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on a server thread while the test body reads the same members, so both
      // sides take mu_.
      std::lock_guard lock(mu_);
      // Keeps the headers of the latest request only, so the size check below is per request and
      // not a running total.
      authorizations_.clear();
      // Header names compare ignoring case.
      auto [first, last] = req.headers.equal_range("Authorization");
      // Collects all values of the header: a token added beside the old value, instead of
      // replacing it, would show up as two entries.
      for (auto it = first; it != last; ++it) authorizations_.push_back(it->second);
      ++hits_;
      res.set_content("{}", "application/json");
    });
    server_.Start();
  }

  // Builds a client whose options already carry an Authorization header. The custom headers
  // middleware is listed before the Azure one, so that the token is what replaces the earlier
  // value.
  core::Result<httpclient::ClientPtr> Client(azc::AzureCredentialsPtr creds) {
    AuthOptions o;
    o.settings.AzureAuthEnabled = true;
    o.Scopes(kScopes);
    o.AllowUserIdentity();
    httpclient::Options opts;
    opts.Middlewares = httpclient::Middlewares{httpclient::CustomHeadersMiddleware(),
                                               AzureMiddleware(std::move(o), std::move(creds))};
    opts.Header.Set("Authorization", "Basic c29tZW9uZTplbHNl");
    return httpclient::New(opts);
  }

  httpclient::testing::TestServer server_;
  std::mutex mu_;
  std::vector<std::string> authorizations_;
  int hits_ = 0;
};

// Sends two requests through one client. Both must carry the same single header, and the fake
// credential must have been asked once, so the second request reuses the first token.
TEST_F(AzureMiddlewareTest, ExactlyOneBearerHeaderReplacingAnEarlierOne) {
  aztp::testing::FakeFactory fake;
  // Set up before Client() is called, because the token provider is created while the client is
  // being built.
  aztp::testing::ScopedFactory scoped(fake.Table());
  auto creds = std::make_shared<azc::AzureClientSecretCredentials>();
  creds->AzureCloud = "AzureCloud";
  creds->TenantId = "t";
  creds->ClientId = "c";
  creds->ClientSecret = "middleware-secret";
  auto client = Client(creds);
  ASSERT_TRUE(client.ok()) << client.error().message();

  for (int i = 0; i < 2; ++i) {
    httpclient::Request req;
    req.URL = server_.URL("/api/v1/query");
    auto resp = (*client)->Do(core::Context(), req);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    (void)resp->Body->Close();
    std::lock_guard lock(mu_);
    // Checked with ASSERT because the next line indexes the first element.
    ASSERT_EQ(authorizations_.size(), 1u);
    EXPECT_EQ(authorizations_[0], "Bearer fake-token-1");
  }
  EXPECT_EQ(fake.credential->calls.load(), 1);
  EXPECT_EQ(fake.credential->lastScopes, kScopes);
}

// The on-behalf-of kind can be read from settings but is not supported by the token provider.
// Building the client must still succeed, and the error then appears on each request.
TEST_F(AzureMiddlewareTest, ProviderErrorFailsEveryRequestWithoutSending) {
  auto obo = std::make_shared<azc::AzureClientSecretOboCredentials>();
  auto client = Client(obo);
  ASSERT_TRUE(client.ok()) << client.error().message();
  // The second pass shows that the failure is permanent and not used up by the first request.
  for (int i = 0; i < 2; ++i) {
    httpclient::Request req;
    req.URL = server_.URL("/api/v1/query");
    auto resp = (*client)->Do(core::Context(), req);
    ASSERT_FALSE(resp.ok());
    EXPECT_NE(
        resp.error().message().find("invalid Azure configuration: credentials of type 'clientsecret-obo' not "
                                    "supported by Azure authentication provider"),
        std::string::npos)
        << resp.error().message();
  }
  std::lock_guard lock(mu_);
  // The server's own count proves that nothing was sent, whatever the client reported.
  EXPECT_EQ(hits_, 0);
}

}  // namespace
}  // namespace azure::azhttpclient
