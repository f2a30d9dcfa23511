/*
 * Checks what the token client sends and how it reads the answers, mostly over real HTTP against a
 * server on this machine. An Endpoint keeps the last request and replies with the status, type and
 * body a case has set, while SecretClient fixes the clock so expiry times compare exactly. Most
 * tests run a table of cases against one client and one endpoint, so a request must be inspected
 * before the next call overwrites it. Refusals use an HTTP client that fails the test when
 * reached. Two tests change process-wide state, the log writer and environment variables, so they
 * must not overlap with others in the same process.
 */
#include "azure/aztokenprovider/tokenclient.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "azure/azusercontext/azusercontext.h"
#include "sdk/backend/httpclient/testserver.h"
#include "sdk/backend/log/log.h"

namespace azure::aztokenprovider {
namespace {

namespace httpclient = sdk::backend::httpclient;
using httpclient::testing::TestServer;

const std::vector<std::string> kScopes = {"https://prometheus.monitor.azure.com/.default"};
// Any fixed instant would do except the zero one: a default TimePoint stands for "no expiry given"
// in Answers and must stay distinct from a computed expiry.
const core::TimePoint kNow = core::TimePoint() + std::chrono::hours(24 * 20000);

// Decodes names and values after splitting, so an encoded '&' or '=' inside a value survives; '+'
// becomes a space. Parts without '=' are skipped, and a repeated name keeps its last value.
std::map<std::string, std::string> ParseForm(const std::string& body) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('&', start);
    // The last pair has no '&' after it. Using the body size as its end makes start one past the
    // size, which stops the loop: for "a=1&b=2", size 7, start goes 0, 4, 8.
    if (end == std::string::npos) end = body.size();
    std::string pair = body.substr(start, end - start);
    std::size_t eq = pair.find('=');
    if (eq != std::string::npos) {
      out[httplib::detail::decode_url(pair.substr(0, eq), true)] =
          httplib::detail::decode_url(pair.substr(eq + 1), true);
    }
    start = end + 1;
  }
  return out;
}

// A token endpoint that keeps the last request and answers as told.
struct Endpoint {
  TestServer server;
  // The handler runs on a server thread while the test waits in its call, so the recorded request
  // is written and decoded under this lock. Tests change the answer fields only while no request
  // is in flight.
  std::mutex mu;
  std::string body;
  httplib::Headers headers;
  int status = 200;
  std::string contentType = "application/json; charset=utf-8";
  // Together with the status and type above, this makes an untouched Endpoint grant a token that
  // lasts 3600 seconds.
  std::string answer = R"({"access_token":"at","token_type":"Bearer","expires_in":3600})";

  // The route is registered before Start, so the first request already finds it. The handler keeps
  // a pointer to this object, which stays valid because the mutex member makes an Endpoint
  // impossible to copy or move.
  Endpoint() {
    server.server().Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      body = req.body;
      headers = req.headers;
      res.status = status;
      res.set_content(answer, contentType);
    });
    server.Start();
  }
  std::string URL() { return server.URL("/token"); }
  // Gives the fields of the latest request only; call it after the client call has returned.
  std::map<std::string, std::string> Form() {
    std::lock_guard lock(mu);
    return ParseForm(body);
  }
};

// Finds the name whatever its case. A missing header and an empty one both give an empty string,
// so tests for absence use count() instead.
std::string Header(const httplib::Headers& headers, const char* name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// Leaves HTTPClient null, so requests go through the process's own client and really reach the
// endpoint. The managed-identity arguments can be empty because this authentication method is the
// secret one.
TokenClientPtr SecretClient(const std::string& url, const std::string& secret = "the-secret") {
  TokenClientOptions opts;
  opts.Now = [] { return kNow; };
  return NewTokenClient(url, "client_secret_post", "plugin-client", secret, "", "", opts);
}

// Attaches a user whose cookies the client should forward; a plain core::Context() stands for a
// request without a user.
core::Context WithCookies(std::string cookies) {
  azusercontext::CurrentUserContext user;
  user.Cookies = std::move(cookies);
  return azusercontext::WithCurrentUser(core::Context(), std::move(user));
}

TEST(TokenClient, EachGrantPostsExactlyItsFields) {
  Endpoint ep;
  auto client = SecretClient(ep.URL());
  using Fields = std::map<std::string, std::string>;
  const Fields common = {{"client_id", "plugin-client"},
                         {"client_secret", "the-secret"},
                         {"scope", "https://prometheus.monitor.azure.com/.default"}};
  // Adds a grant's own fields to the three shared ones. insert keeps an existing key, so a case
  // cannot replace a shared value by accident.
  auto with = [&](Fields extra) {
    Fields f = common;
    f.insert(extra.begin(), extra.end());
    return f;
  };
  // Each call is wrapped in a function so that it is sent inside the loop, right before its form
  // is read; calling while the table is built would leave only the last request to inspect.
  const struct {
    std::function<core::Result<AccessToken>()> call;
    Fields want;
  } cases[] = {
      {[&] { return client->OnBehalfOf(core::Context(), "id.token.jwt", kScopes); },
       with({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
             {"assertion", "id.token.jwt"},
             {"requested_token_use", "on_behalf_of"}})},
      {[&] { return client->FromUsername(core::Context(), "alice@example.com", kScopes); },
       with({{"grant_type", "username"}, {"username", "alice@example.com"}})},
      {[&] { return client->FromRefreshToken(core::Context(), "rt", kScopes); },
       with({{"grant_type", "refresh_token"}, {"refresh_token", "rt"}})},
      {[&] { return client->FromClientSecret(core::Context(), kScopes); },
       with({{"grant_type", "client_credentials"}})},
  };
  for (const auto& c : cases) {
    auto token = c.call();
    ASSERT_TRUE(token.ok()) << token.error().message();
    EXPECT_EQ(token->Token, "at");
    EXPECT_EQ(token->ExpiresOn, kNow + std::chrono::hours(1));
    // Comparing whole maps catches an extra field as well as a missing or wrong one. The map sorts
    // its keys, so the order on the wire is checked separately on the raw body.
    EXPECT_EQ(ep.Form(), c.want);
  }
  // Keys in ascending order, and the fixed headers.
  EXPECT_EQ(ep.body.substr(0, ep.body.find('=')), "client_id");
  // The endpoint now holds the last case, the client-credentials request, so these headers are
  // that request's.
  auto header = [&](const char* name) { return Header(ep.headers, name); };
  EXPECT_EQ(header("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(header("Accept"), "application/json");
  EXPECT_EQ(header("X-Client-SKU"), kClientSKU);
  EXPECT_EQ(header("X-Client-Ver"), "2.0");
  EXPECT_FALSE(ep.headers.count("Cookie"));
}

TEST(TokenClient, ScopesAndCookies) {
  Endpoint ep;
  auto client = SecretClient(ep.URL());
  // Blank scopes are dropped and the rest joined by one space in the order given, not sorted:
  // "b/.default", "  ", "a/.default" gives "b/.default a/.default".
  const struct {
    std::vector<std::string> scopes;
    std::string wantScope;
  } scopeCases[] = {
      {{" ", "\t\n"}, ""},
      {{}, ""},
      {{"b/.default", "  ", "a/.default"}, "b/.default a/.default"},
  };
  for (const auto& c : scopeCases) {
    ASSERT_TRUE(client->FromUsername(core::Context(), "u", c.scopes).ok());
    // at() throws when the field is absent, so a request with no usable scope must still carry an
    // empty "scope".
    EXPECT_EQ(ep.Form().at("scope"), c.wantScope);
  }

  // A line break inside a header value would end the header early, so CR and LF are removed first.
  // What remains decides whether a header is sent: "\r\n" shrinks to nothing and gives none, just
  // like empty cookies.
  const struct {
    std::string cookies;
    std::optional<std::string> want;  // nullopt: no Cookie header
  } cookieCases[] = {
      {"session=abc;\r\n vistrel_session=def", "session=abc; vistrel_session=def"},
      {"", std::nullopt},
      {"\r\n", std::nullopt},
  };
  for (const auto& c : cookieCases) {
    ASSERT_TRUE(client->OnBehalfOf(WithCookies(c.cookies), "id", kScopes).ok());
    if (c.want) {
      EXPECT_EQ(Header(ep.headers, "Cookie"), *c.want);
    } else {
      EXPECT_FALSE(ep.headers.count("Cookie")) << c.cookies;
    }
  }
}

TEST(TokenClient, Answers) {
  Endpoint ep;
  auto client = SecretClient(ep.URL());
  // A JSON error body is quoted in the message, while an HTML or empty one leaves only the status.
  // On success the media type is compared without regard to case, "expires_in" may be a number or
  // a quoted number, and text after the first JSON value is ignored.
  const struct {
    int status;
    std::string contentType;
    std::string answer;
    std::string wantError;  // empty: a token
    // An absent or zero "expires_in" leaves the default time rather than kNow; "60" gives kNow
    // plus 60 seconds.
    core::TimePoint wantExpiry;
  } cases[] = {
      {200, "application/json", R"({"access_token":"at"})", "", core::TimePoint()},
      {200, "application/json", R"({"access_token":"at","expires_in":0})", "", core::TimePoint()},
      {200, "Application/JSON", R"({"access_token":"at","expires_in":"60"}{"x":1})", "",
       kNow + std::chrono::seconds(60)},
      {200,
       "text/plain",
       R"({"access_token":"at"})",
       "failed to request token: invalid response content-type 'text/plain'",
       {}},
      {200,
       "json",
       R"({"access_token":"at"})",
       "failed to request token: invalid response content-type: mime: expected slash after first token",
       {}},
      {200,
       "application/json",
       R"({"token_type":"Bearer"})",
       "failed to request token: token response doesn't contain 'access_token' field",
       {}},
      {200, "application/json", "{", "failed to request token: unable to read response: ", {}},
      {400,
       "application/json",
       R"({"error":"invalid_grant"})",
       R"(failed to request token: request failed with status 400 Bad Request, body {"error":"invalid_grant"})",
       {}},
      {400,
       "text/html",
       "<html>bad</html>",
       "failed to request token: request failed with status 400 Bad Request",
       {}},
      {503,
       "application/json",
       "",
       "failed to request token: request failed with status 503 Service Unavailable",
       {}},
  };
  for (const auto& c : cases) {
    // The same client and arguments serve every case, so the client has to ask the endpoint each
    // time; a remembered token would repeat an earlier answer.
    ep.status = c.status;
    ep.contentType = c.contentType;
    ep.answer = c.answer;
    auto token = client->OnBehalfOf(core::Context(), "id.token.jwt", kScopes);
    if (c.wantError.empty()) {
      ASSERT_TRUE(token.ok()) << c.answer << ": " << token.error().message();
      EXPECT_EQ(token->ExpiresOn, c.wantExpiry) << c.answer;
    } else if (c.wantError.back() == ' ') {
      // A wanted error ending in a space is only a prefix, because the JSON parser's own wording
      // follows it.
      ASSERT_FALSE(token.ok()) << c.answer;
      EXPECT_EQ(token.error().message().substr(0, c.wantError.size()), c.wantError);
    } else {
      ASSERT_FALSE(token.ok()) << c.answer;
      EXPECT_EQ(token.error().message(), c.wantError);
    }
  }
}

// Fails the test if anything is sent through it.
httpclient::ClientPtr NothingSent() {
  // ADD_FAILURE is used because the fatal ASSERT macros cannot appear in a function that returns a
  // value. The error returned after it lets the client call finish normally.
  return std::make_shared<httpclient::Client>(
      httpclient::RoundTripperFunc(
          [](const core::Context&, httpclient::Request req) -> core::Result<httpclient::Response> {
            ADD_FAILURE() << "sent to " << req.URL;
            return core::NewError("unexpected request");
          }),
      std::chrono::nanoseconds(0));
}

TEST(TokenClient, RefusesBeforeSending) {
  const struct {
    std::string url;
    std::string auth;
    std::string miClient;
    std::string audience;
    std::string want;
  } cases[] = {
      {"http://idp.example.com/token", "client_secret_post", "", "",
       "failed to request token: token endpoint URL must use https (http is only allowed for loopback "
       "addresses)"},
      {"ftp://idp.example.com/token", "client_secret_post", "", "",
       "failed to request token: token endpoint URL must use https (http is only allowed for loopback "
       "addresses)"},
      {"", "client_secret_post", "", "", "failed to request token: invalid token endpoint URL: missing host"},
      {"https://idp.example.com/token", "Client_Secret_Post", "", "",
       "unsupported client authentication method 'Client_Secret_Post'"},
      {"https://idp.example.com/token", "managed_identity", "", "api://AzureADTokenExchange",
       "failed to get client assertion: ManagedIdentityClientID is required for Managed Identity "
       "authentication"},
      {"https://idp.example.com/token", "managed_identity", "mi", "",
       "failed to get client assertion: FederatedCredentialAudience is required for Managed Identity "
       "authentication"},
      {"https://idp.example.com/token", "managed_identity", "mi", "api://AzureADTokenExchange/",
       "failed to get client assertion: federated credential audience api://AzureADTokenExchange/ is not "
       "supported"},
  };
  // Asking for a managed identity also fails the test, which proves that the client id and
  // audience are checked before any credential is created.
  auto noIdentity = std::make_shared<CredentialFactory>();
  noIdentity->NewManagedIdentityCredential = [](azidentity::ManagedIdentityOptions) {
    ADD_FAILURE() << "managed identity asked";
    return core::Result<azidentity::TokenCredentialPtr>(core::NewError("unexpected"));
  };
  for (const auto& c : cases) {
    TokenClientOptions opts;
    opts.HTTPClient = NothingSent();
    opts.Credentials = noIdentity;
    auto client = NewTokenClient(c.url, c.auth, "plugin-client", "s", c.miClient, c.audience, opts);
    // The context carries a cookie and the call an ID token, so each refusal happens with real
    // user data at hand; the exact message comparison shows that neither leaks into it.
    auto token = client->OnBehalfOf(WithCookies("session=secret-cookie"), "id.token", kScopes);
    ASSERT_FALSE(token.ok()) << c.url;
    EXPECT_EQ(token.error().message(), c.want);
  }
  for (const char* aud :
       {"api://AzureADTokenExchange", "api://AzureADTokenExchangeUSGov", "api://AzureADTokenExchangeChina",
        "api://AzureADTokenExchangeUSNat", "api://AzureADTokenExchangeUSSec"}) {
    // An Error converts to true when it holds one, so false here means the audience is accepted.
    // The match is exact: a trailing slash, as in the table above, or a different case, as below,
    // is refused.
    EXPECT_FALSE(validateFederatedCredentialAudience(aud)) << aud;
  }
  EXPECT_TRUE(validateFederatedCredentialAudience("API://AzureADTokenExchange"));
}

TEST(TokenClient, SecretsNeverInErrorsOrLogs) {
  std::mutex logMu;
  std::string logged;
  sdk::backend::log::SetDefaultWriter([&](std::string_view line) {
    std::lock_guard lock(logMu);
    logged += line;
  });
  Endpoint ep;
  const std::string secret = "client-secret-value";
  const std::string idToken = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJhbGljZSJ9.sig";
  const std::string cookies = "session=cookie-value-123";
  // A failed status with a JSON body is the case where the body would be quoted, so an echo of the
  // request puts the secrets one step from the error text.
  ep.status = 400;
  auto client = SecretClient(ep.URL(), secret);
  // An endpoint that echoes everything it was sent.
  ep.answer = "{\"echo\":\"" + secret + " " + idToken + " " + cookies + "\"}";
  auto token = client->OnBehalfOf(WithCookies(cookies), idToken, kScopes);
  ASSERT_FALSE(token.ok());
  const std::string& msg = token.error().message();
  EXPECT_NE(msg.find("request failed with status 400"), std::string::npos) << msg;
  for (const std::string& s : {secret, idToken, cookies}) EXPECT_EQ(msg.find(s), std::string::npos) << msg;

  // A request without a user says so in the debug log, and nothing more.
  ASSERT_FALSE(client->OnBehalfOf(core::Context(), idToken, kScopes).ok());
  // Replaces the capturing writer while logMu and logged still exist, since it holds references to
  // both.
  sdk::backend::log::SetDefaultWriter(sdk::backend::log::StreamWriter(2));
  std::lock_guard lock(logMu);
  EXPECT_NE(logged.find("No user context available; cookies will not be forwarded"), std::string::npos)
      << logged;
  // The extra "cookie-value" catches a log line that shows only part of the cookie.
  for (const std::string& s : {secret, idToken, cookies, std::string("cookie-value")}) {
    EXPECT_EQ(logged.find(s), std::string::npos) << logged;
  }
}

TEST(TokenClient, ManagedIdentityAssertion) {
  // The instance metadata endpoint of this machine, faked.
  TestServer imds;
  std::mutex mu;
  std::string imdsQuery;
  imds.server().Get("/metadata/identity/oauth2/token", [&](const httplib::Request& req,
                                                           httplib::Response& res) {
    std::lock_guard lock(mu);
    imdsQuery =
        "resource=" + req.get_param_value("resource") + "&client_id=" + req.get_param_value("client_id");
    res.set_content(
        R"({"access_token":"mi-assertion","expires_on":"4102444800","resource":"x","token_type":"Bearer"})",
        "application/json");
  });
  imds.Start();
  setenv("AZURE_POD_IDENTITY_AUTHORITY_HOST", imds.URL("").c_str(), 1);
  // If set, this variable would make the identity library choose another managed-identity source
  // and bypass the fake endpoint.
  unsetenv("IDENTITY_ENDPOINT");

  Endpoint ep;
  // Default options bring in the real identity library, so the whole path from metadata endpoint
  // to form field is exercised. The secret "ignored" is passed to show that it is not sent with
  // this method.
  auto client = NewTokenClient(ep.URL(), "managed_identity", "plugin-client", "ignored", "mi-client",
                               "api://AzureADTokenExchangeUSGov", {});
  auto token = client->FromUsername(core::Context(), "alice", kScopes);
  // Cleared before the first ASSERT, which returns on failure and would otherwise leave the
  // variable set for later tests.
  unsetenv("AZURE_POD_IDENTITY_AUTHORITY_HOST");
  ASSERT_TRUE(token.ok()) << token.error().message();
  // The audience is requested as the resource exactly as configured, and the token received for it
  // becomes the client assertion below.
  EXPECT_EQ(imdsQuery, "resource=api://AzureADTokenExchangeUSGov&client_id=mi-client");
  auto form = ep.Form();
  EXPECT_EQ(form.at("client_assertion"), "mi-assertion");
  EXPECT_EQ(form.at("client_assertion_type"), "urn:ietf:params:oauth:client-assertion-type:jwt-bearer");
  EXPECT_FALSE(form.count("client_secret"));
}

}  // namespace
}  // namespace azure::aztokenprovider
