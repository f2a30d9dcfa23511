// The credentials against small local fakes: request shapes, answers good
// and bad, retries, cancellation, the safe-form checks, and that no secret
// ever reaches an error text. The real token endpoint and Microsoft's own
// library are the peers of tests/idp.
#include "azure/azidentity/azidentity.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <simdjson.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "azure/azidentity/internal.h"
#include "azure/azidentity/testcerts.h"
#include "sdk/backend/httpclient/testserver.h"

namespace azure::azidentity {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sdk::backend::httpclient::testing::TestServer;

constexpr char kScope[] = "https://prometheus.monitor.azure.com/.default";
// A value unlike any other text in these tests, so that a plain substring search in headers and
// error messages finds it only when it really leaked.
constexpr char kSecret[] = "s3cr3t-VALUE-never-shown";

// A copy of one request, taken on the server's thread, so a test can look at it after the exchange
// has ended. The form is filled for POST only and holds one value per name.
struct Seen {
  std::string method, path, query, content_type, body;
  httplib::Headers headers;
  std::map<std::string, std::string> form;
};

// One scripted answer. Its defaults, a 200 with an empty body, are also what the endpoint sends
// when a test has scripted nothing.
struct Canned {
  int status = 200;
  std::string body;
  httplib::Headers headers;
};

// A token endpoint that answers from a queue (the last answer repeats) and
// records every request.
class FakeEndpoint {
 public:
  // One handler serves GET and POST on every path, so a request to a wrong path is recorded for
  // the test to compare instead of ending in a 404 of the server. The handler keeps a pointer to
  // this object and runs on server threads, so both routes are registered before the server
  // starts.
  FakeEndpoint() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Seen s{req.method, req.path, "", req.get_header_value("Content-Type"), req.body, req.headers, {}};
      std::string q;
      // The query is rebuilt from the decoded parameters in the order of their names, not as it
      // was sent. Expected strings therefore read "api-version", "client_id", "resource", with
      // "://" unescaped.
      for (const auto& [k, v] : req.params) q += (q.empty() ? "" : "&") + k + "=" + v;
      s.query = q;
      if (req.method == "POST") {
        httplib::Params form;
        // The body is parsed as a form whatever Content-Type says, so a test that cares about the
        // header has to compare content_type itself.
        httplib::detail::parse_query_text(req.body, form);
        for (const auto& [k, v] : form) s.form[k] = v;
      }
      Canned c;
      {
        // Recording the request and picking its answer happen under one lock, so the order of
        // seen_ is also the order in which answers were given out. The lock is released before the
        // hold below, which may block for long.
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(s);
        // With {503, 200} queued, the first request takes the 503 and removes it. One answer is
        // then left, and the second request and those after it get the 200 without removing it.
        c = answers_.size() > 1 ? answers_.front() : answers_.empty() ? Canned{} : answers_.back();
        if (answers_.size() > 1) answers_.pop_front();
      }
      // Waiters are told before the hold runs, not after it. The cancellation test cancels only
      // once the request is known to have arrived, and lets the hold go only after that, so the
      // other order could leave both sides waiting for each other.
      cv_.notify_all();
      if (hold_) hold_();
      for (const auto& [k, v] : c.headers) res.set_header(k, v);
      // No idle connection keeps the server's shutdown waiting.
      res.set_header("Connection", "close");
      res.status = c.status;
      res.set_content(c.body, "application/json");
    };
    server_.server().Get(".*", handle);
    server_.server().Post(".*", handle);
    server_.Start();
  }
  // Replaces what is left of the queue but keeps the recorded requests, so counts run on over
  // several calls in one test.
  void Answer(std::vector<Canned> answers) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_.assign(answers.begin(), answers.end());
  }
  // Returns a copy taken under the lock, which a test can walk while handler threads still add
  // requests.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  // Blocks until n requests have been recorded since the endpoint was made, not since this call.
  // There is no time limit, so a test must ask only for requests that are sure to come.
  void WaitForRequests(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return seen_.size() >= n; });
  }
  // Runs inside the handler after the request was recorded.
  void Hold(std::function<void()> fn) { hold_ = std::move(fn); }
  std::string URL() const { return server_.URL(""); }
  int port() const { return server_.port(); }

 private:
  // Guards answers_ and seen_, which the test's thread and the handler threads share. cv_ signals
  // that seen_ has grown.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Canned> answers_;
  std::vector<Seen> seen_;
  std::function<void()> hold_;
  // Last, so that its handler threads end before what they use goes away.
  TestServer server_;
};

// A fixed "now", so that expiries and JWT times can be compared exactly. The certificate test
// writes the same 1800000000 out again as the expected "iat" and "nbf", so the two have to change
// together.
const core::TimePoint kNow = core::TimePoint(std::chrono::seconds(1800000000));

// Records the waits instead of waiting.
struct Sleeps {
  // In the order the credential asked for them, so a test can compare the whole retry schedule at
  // once.
  std::vector<std::chrono::nanoseconds> waits;
  // The returned function points to this object, which must outlive the credential's calls, and it
  // appends without a lock, so it suits one call at a time. Returning ctx.Err() keeps the contract
  // of SleepFunc: a live context lets the retry go on, an ended one stops it.
  SleepFunc func() {
    return [this](const core::Context& ctx, std::chrono::nanoseconds d) {
      waits.push_back(d);
      return ctx.Err();
    };
  }
};

// The endpoint is plain http on a loopback address, which the authority check lets through.
// Without sleeps the credential really waits between attempts, so tests that expect retries here
// should pass a recorder.
ClientOptions Opts(const FakeEndpoint& fake, Sleeps* sleeps = nullptr) {
  ClientOptions o;
  o.AuthorityHost = fake.URL();
  o.Now = [] { return kNow; };
  if (sleeps != nullptr) o.Sleep = sleeps->func();
  return o;
}

// The value is pasted into the JSON without escaping, so it must hold no quotes, backslashes or
// control characters. Token("good") gives
// {"token_type":"Bearer","expires_in":3600,"access_token":"good"}.
std::string Token(const std::string& value, int expires_in = 3600) {
  return R"({"token_type":"Bearer","expires_in":)" + std::to_string(expires_in) + R"(,"access_token":")" +
         value + R"("})";
}

// Walks the error and the causes nested below it, depth first with its own stack, because a secret
// in a wrapped cause would be just as visible to whoever prints the chain. Pass no empty string as
// a secret: it is found in any message and would fail the check.
void ExpectNoSecret(const core::Error& err, const std::vector<std::string>& secrets) {
  std::vector<const core::Error*> stack = {&err};
  while (!stack.empty()) {
    const core::Error* e = stack.back();
    stack.pop_back();
    for (const auto& s : secrets) EXPECT_EQ(e->message().find(s), std::string::npos) << e->message();
    for (const auto& c : e->causes()) stack.push_back(&c);
  }
}

class AzidentityTest : public ::testing::Test {
 protected:
  // Credentials fall back to these variables, so values from the developer's shell or from an
  // earlier test in the same process would change the results. Tests call setenv without undoing
  // it and rely on this clearing before the next one. A credential that starts reading another
  // variable needs it added here.
  void SetUp() override {
    for (const char* n :
         {"AZURE_AUTHORITY_HOST", "AZURE_TENANT_ID", "AZURE_CLIENT_ID", "AZURE_FEDERATED_TOKEN_FILE",
          "AZURE_POD_IDENTITY_AUTHORITY_HOST", "IDENTITY_ENDPOINT", "IDENTITY_HEADER"}) {
      unsetenv(n);
    }
  }
};

// ---------------------------------------------------------------------------
// Client secret: the request and the expiry

using AzidentitySecretTest = AzidentityTest;

// The fixed clock makes the expiry exact: 3599 seconds from the answer are added to kNow. The two
// scopes must arrive as one form field, joined by a single space.
TEST_F(AzidentitySecretTest, SendsTheFormAndCountsExpiryFromTheTimeSent) {
  FakeEndpoint fake;
  fake.Answer({{200, Token("tok-1", 3599)}});
  auto cred = NewClientSecretCredential("tenant-1", "client-1", kSecret, Opts(fake));
  ASSERT_TRUE(cred.ok()) << cred.error().message();
  auto tok = (*cred)->GetToken(core::Context(), {kScope, "offline_access"});
  ASSERT_TRUE(tok.ok()) << tok.error().message();
  EXPECT_EQ(tok->Token, "tok-1");
  EXPECT_EQ(tok->ExpiresOn, kNow + 3599s);

  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/tenant-1/oauth2/v2.0/token");
  EXPECT_EQ(seen[0].content_type, "application/x-www-form-urlencoded;charset=utf-8");
  std::map<std::string, std::string> want = {{"client_id", "client-1"},
                                             {"scope", std::string(kScope) + " offline_access"},
                                             {"grant_type", "client_credentials"},
                                             {"client_secret", kSecret}};
  // The whole map is compared, so a field too many fails the test as well as a missing or changed
  // one.
  EXPECT_EQ(seen[0].form, want);
  // The secret travels in the body only.
  for (const auto& [k, v] : seen[0].headers) EXPECT_EQ(v.find(kSecret), std::string::npos) << k;
}

// ---------------------------------------------------------------------------
// Answers of the token endpoint

struct AnswerCase {
  std::string name;
  std::vector<Canned> answers;
  // The first attempt counts too, so in each case below this is one more than the number of waits.
  std::size_t requests;  // how many the credential sends
  // Only a part of the message is looked for, because the full text holds the endpoint's URL,
  // whose port differs between runs.
  std::string error;     // empty: success
  std::vector<std::chrono::nanoseconds> waits;
};

class AzidentityAnswerTest : public AzidentityTest, public ::testing::WithParamInterface<AnswerCase> {};

// Success cases all script the token "good", so one comparison serves them. Failures must also
// name the credential at the start of the message and keep the secret out of the whole chain of
// causes.
TEST_P(AzidentityAnswerTest, RetriesOnlyWhatMayPassAndExplainsTheRest) {
  const AnswerCase& c = GetParam();
  FakeEndpoint fake;
  fake.Answer(c.answers);
  Sleeps sleeps;
  auto cred = NewClientSecretCredential("t", "c", kSecret, Opts(fake, &sleeps));
  ASSERT_TRUE(cred.ok());
  auto tok = (*cred)->GetToken(core::Context(), {kScope});
  EXPECT_EQ(fake.seen().size(), c.requests);
  if (c.error.empty()) {
    ASSERT_TRUE(tok.ok()) << tok.error().message();
    EXPECT_EQ(tok->Token, "good");
  } else {
    ASSERT_FALSE(tok.ok());
    EXPECT_NE(tok.error().message().find(c.error), std::string::npos) << tok.error().message();
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with".
    EXPECT_EQ(tok.error().message().rfind("ClientSecretCredential: ", 0), 0u) << tok.error().message();
    ExpectNoSecret(tok.error(), {kSecret});
  }
  // An exact comparison, which works only as long as the waits have no random part. It also shows
  // that answers which must not be retried caused no wait at all.
  EXPECT_EQ(sleeps.waits, c.waits);
}

// The only queued answer, so it repeats for every attempt. The credential joins the two fields as
// "server_error: try later".
const Canned k500{500, R"({"error":"server_error","error_description":"try later"})"};

// The cases pin the retry rules. 429 and the 5xx statuses here are tried again, at most three
// times, with waits doubling from 800 ms: 800, 1600, 3200. Retry-After in seconds or as a date and
// Retry-After-Ms replace that wait, a date in the past gives 0 s, and 60 s is the ceiling. Other
// 4xx statuses end at once, and so does a 200 with an unusable body, since it is the content that
// is wrong. "expires_in" may be a number or text but not negative. A secret echoed by the endpoint
// is cut out of the quoted description.
INSTANTIATE_TEST_SUITE_P(
    Cases, AzidentityAnswerTest,
    ::testing::Values(
        AnswerCase{
            "BadRequestNotRetried",
            {{400,
              R"({"error":"invalid_client","error_description":"AADSTS7000215: Invalid client secret."})"}},
            1,
            "400 Bad Request from POST http://127.0.0.1:",
            {}},
        AnswerCase{
            "UnauthorizedCarriesReason",
            {{401, R"({"error":"invalid_client","error_description":"client authentication failed"})"}},
            1,
            "invalid_client: client authentication failed",
            {}},
        AnswerCase{
            "EchoedSecretIsCut",
            {{400, std::string(R"({"error":"invalid_request","error_description":"bad client_secret=)") +
                       kSecret + R"("})"}},
            1,
            "bad client_secret=[REDACTED]",
            {}},
        AnswerCase{
            "ServerErrorRetriedThreeTimes", {k500}, 4, "server_error: try later", {800ms, 1600ms, 3200ms}},
        AnswerCase{"RetryAfterSecondsHonoured",
                   {{503, "", {{"Retry-After", "7"}}}, {200, Token("good")}},
                   2,
                   "",
                   {7s}},
        AnswerCase{"TooManyRequestsRetried",
                   {{429, R"({"error":"throttled"})", {{"Retry-After-Ms", "250"}}}, {200, Token("good")}},
                   2,
                   "",
                   {250ms}},
        AnswerCase{"RetryAfterDateHonoured",
                   {{503, "", {{"Retry-After", "Sun, 06 Nov 1994 08:49:37 GMT"}}}, {200, Token("good")}},
                   2,
                   "",
                   {0s}},
        // Counts and dates far out wait the longest, without overflowing.
        AnswerCase{"HugeRetryAfterMsCapped",
                   {{429, "", {{"Retry-After-Ms", "9223372036854775807"}}}, {200, Token("good")}},
                   2,
                   "",
                   {60s}},
        AnswerCase{"HugeRetryAfterCapped",
                   {{503, "", {{"Retry-After", "9223372036854775807"}}}, {200, Token("good")}},
                   2,
                   "",
                   {60s}},
        AnswerCase{"FarRetryAfterDateCapped",
                   {{503, "", {{"Retry-After", "Fri, 31 Dec 9999 23:59:59 GMT"}}}, {200, Token("good")}},
                   2,
                   "",
                   {60s}},
        AnswerCase{
            "HTMLErrorPage", {{502, "<html>bad gateway</html>"}, {200, Token("good")}}, 2, "", {800ms}},
        AnswerCase{"HTMLErrorPageTold", {{404, "<html>nope</html>"}}, 1, "404 Not Found", {}},
        AnswerCase{"ErrorWithoutFields", {{403, R"({"message":"no"})"}}, 1, "the answer names no error", {}},
        AnswerCase{
            "GarbageSuccess", {{200, "{not json"}}, 1, "unexpected token answer: not a JSON object", {}},
        AnswerCase{"NoAccessToken", {{200, R"({"expires_in":3600})"}}, 1, "no access_token", {}},
        AnswerCase{"NoExpiresIn", {{200, R"({"access_token":"x"})"}}, 1, "no expires_in", {}},
        AnswerCase{"NegativeExpiresIn",
                   {{200, R"({"access_token":"x","expires_in":-5})"}},
                   1,
                   "invalid expires_in",
                   {}},
        AnswerCase{"ExpiresInAsText", {{200, R"({"access_token":"good","expires_in":"3600"})"}}, 1, "", {}},
        AnswerCase{"ArrayAnswer", {{200, R"([1,2])"}}, 1, "not a JSON object", {}}),
    [](const auto& info) { return info.param.name; });

// The endpoint asks for 30 s while the context has at most 20 s left, so the wait could only end
// in a timeout. The credential returns the 503's own error at once, which says more than a passed
// deadline would. The empty list of waits shows that the sleep function was not even called.
TEST_F(AzidentitySecretTest, GivesUpWhenTheWaitWouldPassTheDeadline) {
  FakeEndpoint fake;
  fake.Answer(
      {{503, R"({"error":"temporarily_unavailable"})", {{"Retry-After", "30"}}}, {200, Token("late")}});
  Sleeps sleeps;
  auto cred = NewClientSecretCredential("t", "c", kSecret, Opts(fake, &sleeps));
  auto [ctx, cancel] = core::WithTimeout(core::Context(), 20s);
  auto tok = (*cred)->GetToken(ctx, {kScope});
  cancel();
  ASSERT_FALSE(tok.ok());
  EXPECT_NE(tok.error().message().find("temporarily_unavailable"), std::string::npos);
  EXPECT_TRUE(sleeps.waits.empty());
  EXPECT_EQ(fake.seen().size(), 1u);
}

// GetToken must return while the endpoint still holds its answer back. The steps are: the request
// is recorded, the handler blocks, the other thread cancels, GetToken returns, and only then is
// the handler released.
TEST_F(AzidentitySecretTest, CancelledContextEndsAWaitingRequest) {
  // Declared before the server, so that they outlive its handler threads.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  FakeEndpoint fake;
  fake.Hold([&] {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  fake.Answer({{200, Token("never")}});
  auto cred = NewClientSecretCredential("t", "c", kSecret, Opts(fake));
  auto [ctx, cancel] = core::WithCancel(core::Context());
  // The cancel function is copied by name because C++17 does not let a lambda capture a structured
  // binding directly.
  std::thread canceller([&, cancel = cancel] {
    fake.WaitForRequests(1);
    cancel();
  });
  auto tok = (*cred)->GetToken(ctx, {kScope});
  // Joined before the first ASSERT below, which returns from the test on failure: destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  {
    std::lock_guard<std::mutex> lock(mu);
    // Released before the checks for the same reason. If a check returned early with the handler
    // still blocked, the server's shutdown would wait for it without end.
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(tok.ok());
  EXPECT_TRUE(core::Is(tok.error(), core::Canceled())) << tok.error().message();
  ExpectNoSecret(tok.error(), {kSecret});
}

// The cancel follows as soon as the request is recorded, so it may land before the answer has been
// read or during the 50 s wait. Both ways must end in Canceled after a single request, and long
// before the 50 s are over.
TEST_F(AzidentitySecretTest, CancelledContextEndsTheWaitBeforeARetry) {
  FakeEndpoint fake;
  fake.Answer({{503, "", {{"Retry-After", "50"}}}});
  // No injected sleep: the credential waits on the context itself.
  ClientOptions o;
  o.AuthorityHost = fake.URL();
  auto cred = NewClientSecretCredential("t", "c", kSecret, o);
  auto [ctx, cancel] = core::WithCancel(core::Context());
  std::thread canceller([&, cancel = cancel] {
    fake.WaitForRequests(1);
    cancel();
  });
  auto tok = (*cred)->GetToken(ctx, {kScope});
  canceller.join();
  ASSERT_FALSE(tok.ok());
  EXPECT_TRUE(core::Is(tok.error(), core::Canceled())) << tok.error().message();
  EXPECT_EQ(fake.seen().size(), 1u);
}

// A client that follows 307 or 308 repeats the POST with its body, and the secret is in that body.
// The credential must treat the redirect as a failed answer that names its status, and the second
// endpoint must see no request, not even the GET that a followed 302 usually becomes.
TEST_F(AzidentitySecretTest, ARedirectTakesTheSecretNowhere) {
  FakeEndpoint elsewhere;
  FakeEndpoint authority;
  for (int code : {307, 308, 302}) {
    // Replaces the previous status, while the recorded requests add up to three over the loop.
    authority.Answer({{code, "", {{"Location", elsewhere.URL() + "/steal"}}}});
    auto cred = NewClientSecretCredential("t", "c", kSecret, Opts(authority));
    auto tok = (*cred)->GetToken(core::Context(), {kScope});
    ASSERT_FALSE(tok.ok());
    EXPECT_NE(tok.error().message().find("authentication failed: " + std::to_string(code)), std::string::npos)
        << tok.error().message();
  }
  EXPECT_EQ(authority.seen().size(), 3u);
  EXPECT_TRUE(elsewhere.seen().empty());
}

// One credential is used twice, first with the middleware in the context and then with an empty
// context. The header on the first request only shows that the middleware belongs to the call and
// is not kept by the credential or its HTTP client.
TEST_F(AzidentitySecretTest, TheCallsContextualMiddlewaresSeeTheTokenRequest) {
  namespace hc = sdk::backend::httpclient;
  FakeEndpoint fake;
  fake.Answer({{200, Token("good")}});
  auto cred = NewClientSecretCredential("t", "c", kSecret, Opts(fake));
  auto mark = hc::Middleware("mark", [](const hc::Options&, hc::RoundTripperPtr next) {
    // next is captured by value, so the round tripper keeps the rest of the chain alive for as
    // long as it exists itself.
    return hc::RoundTripperFunc([next](const core::Context& ctx, hc::Request req) {
      req.Header.Set("X-Call-Mark", "from-the-call");
      return next->RoundTrip(ctx, std::move(req));
    });
  });
  auto ctx = hc::WithContextualMiddleware(core::Context(), mark);
  ASSERT_TRUE((*cred)->GetToken(ctx, {kScope}).ok());
  ASSERT_TRUE((*cred)->GetToken(core::Context(), {kScope}).ok());
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].headers.count("X-Call-Mark"), 1u);
  EXPECT_EQ(seen[1].headers.count("X-Call-Mark"), 0u);
}

// Eight threads make four calls each, so 32 must succeed. The clock stands still, so the times in
// the assertions are equal, and they differ through the random "jti" and the random salt of the
// PSS signature. Fewer than 32 distinct assertions would mean that threads shared one.
TEST_F(AzidentityTest, ManyThreadsShareOneCertificateCredential) {
  FakeEndpoint fake;
  fake.Answer({{200, Token("good")}});
  auto leaf = testing::MakeTestCert("leaf", true);
  auto certs = ParseCertificates(leaf.key_pem + leaf.cert_pem, "");
  ASSERT_TRUE(certs.ok());
  auto cred = NewClientCertificateCredential("t", "c", *certs, Opts(fake));
  ASSERT_TRUE(cred.ok());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      for (int k = 0; k < 4; k++) ok += (*cred)->GetToken(core::Context(), {kScope}).ok() ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 32);
  std::set<std::string> assertions;
  for (const auto& s : fake.seen()) assertions.insert(s.form.at("client_assertion"));
  EXPECT_EQ(assertions.size(), 32u);
}

// With no answer there is no status to report, so the message says "token request failed", where
// an answer with a bad status says "authentication failed".
TEST_F(AzidentitySecretTest, UnreachableEndpointIsATransportError) {
  ClientOptions o;
  o.AuthorityHost = "http://127.0.0.1:" + std::to_string(sdk::backend::httpclient::testing::ClosedPort());
  auto cred = NewClientSecretCredential("t", "c", kSecret, o);
  auto tok = (*cred)->GetToken(core::Context(), {kScope});
  ASSERT_FALSE(tok.ok());
  EXPECT_EQ(tok.error().message().rfind("ClientSecretCredential: token request failed: ", 0), 0u)
      << tok.error().message();
  ExpectNoSecret(tok.error(), {kSecret});
}

// ---------------------------------------------------------------------------
// Where requests may go

struct AuthorityCase {
  // The host passed in the options. It wins over env, which counts only when this is empty.
  std::string given;
  std::string env;
  std::string want;  // the resolved host, or "" when refused
};

class AzidentityAuthorityTest : public AzidentityTest, public ::testing::WithParamInterface<AuthorityCase> {};

TEST_P(AzidentityAuthorityTest, OnlyTLSOrLoopback) {
  const auto& c = GetParam();
  // Set only when the case has a value, so the other cases run with the variable absent rather
  // than empty. The fixture clears it again before the next case.
  if (!c.env.empty()) setenv("AZURE_AUTHORITY_HOST", c.env.c_str(), 1);
  auto got = internal::ResolveAuthorityHost(c.given, "Cred");
  if (c.want.empty()) {
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().message().rfind("Cred: invalid authority host ", 0), 0u) << got.error().message();
  } else {
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AzidentityAuthorityTest,
    ::testing::Values(AuthorityCase{"", "", "https://login.microsoftonline.com/"},
                      AuthorityCase{"", "https://login.chinacloudapi.cn", "https://login.chinacloudapi.cn/"},
                      AuthorityCase{"https://login.microsoftonline.us//", "http://evil",
                                    "https://login.microsoftonline.us/"},
                      AuthorityCase{"https://idp.example.com/custom/", "", "https://idp.example.com/custom/"},
                      AuthorityCase{"http://localhost:8080", "", "http://localhost:8080/"},
                      AuthorityCase{"http://127.0.0.1:1/", "", "http://127.0.0.1:1/"},
                      AuthorityCase{"http://127.200.3.4", "", "http://127.200.3.4/"},
                      AuthorityCase{"http://[::1]:9000/", "", "http://[::1]:9000/"},
                      AuthorityCase{"http://login.microsoftonline.com/", "", ""},
                      AuthorityCase{"http://128.0.0.1/", "", ""}, AuthorityCase{"http://10.0.0.1/", "", ""},
                      AuthorityCase{"http://localhost.example.com/", "", ""},
                      AuthorityCase{"", "http://login.example.com", ""},
                      AuthorityCase{"ftp://127.0.0.1/", "", ""},
                      AuthorityCase{"login.microsoftonline.com", "", ""},
                      AuthorityCase{"https://user:pw@login.microsoftonline.com/", "", ""},
                      AuthorityCase{"https://login.microsoftonline.com/?x=1", "", ""}));

// The tenant becomes a segment of the request path, so separators, blanks, dots that climb up and
// "?" must be refused before a URL is built from them. Tenant, client and secret are checked when
// the credential is made, while scopes are known only at GetToken, so an empty list fails there.
TEST_F(AzidentityTest, TenantAndClientAreChecked) {
  for (const char* tenant : {"", "a/b", "a b", "../x", "t?x"}) {
    auto cred = NewClientSecretCredential(tenant, "c", kSecret, {});
    ASSERT_FALSE(cred.ok()) << tenant;
    EXPECT_NE(cred.error().message().find("invalid tenant ID"), std::string::npos);
  }
  auto no_client = NewClientSecretCredential("t", "", kSecret, {});
  ASSERT_FALSE(no_client.ok());
  EXPECT_EQ(no_client.error().message(), "ClientSecretCredential: a client ID is required");
  auto no_secret = NewClientSecretCredential("t", "c", "", {});
  ASSERT_FALSE(no_secret.ok());
  auto no_scope = NewClientSecretCredential("t", "c", kSecret, {});
  ASSERT_TRUE(no_scope.ok());
  EXPECT_FALSE((*no_scope)->GetToken(core::Context(), {}).ok());
}

// ---------------------------------------------------------------------------
// Certificates and the signed assertion

std::string Base64URLDecode(std::string s) {
  // Maps the URL alphabet back to the standard one, which is what the OpenSSL decoder reads. The
  // padding that base64url leaves out is then put back, because the decoder takes whole groups of
  // four characters.
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  // EVP_DecodeBlock counts padding as decoded zero bytes, so one byte is dropped for each "=".
  // "QQ" becomes "QQ==", decodes to "A" and two zero bytes, and ends as "A".
  while (!s.empty() && s.back() == '=') {
    s.pop_back();
    out.pop_back();
  }
  return out;
}

// Checks the signature with the public key of the certificate, apart from the code that made it.
// PS256 means RSA-PSS with SHA-256 for both the digest and the mask, and a salt as long as the
// digest, 32 bytes. A signature with other parameters fails even when its key is right.
bool VerifyPS256(const std::string& cert_der, const std::string& input, const std::string& sig) {
  // d2i_X509 moves the pointer it is given past what it read, so it gets a local copy.
  const auto* p = reinterpret_cast<const unsigned char*>(cert_der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert_der.size()));
  EVP_PKEY* pub = X509_get_pubkey(x);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // The order matters: DigestVerifyInit fills pctx, which the next three calls configure before
  // anything is verified. pctx belongs to md and is freed with it.
  bool ok = EVP_DigestVerifyInit(md, &pctx, EVP_sha256(), nullptr, pub) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) == 1 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pub);
  X509_free(x);
  return ok;
}

using AzidentityCertificateTest = AzidentityTest;

// Two calls on one credential must send two assertions. Each is taken apart and its header, claims
// and signature are checked against the leaf certificate.
TEST_F(AzidentityCertificateTest, AssertionIsAFreshSignedJWTForTheTokenEndpoint) {
  auto leaf = testing::MakeTestCert("client", true);
  auto other = testing::MakeTestCert("intermediate", true);
  // The leaf stands second: the credential finds it by its key.
  auto parsed =
      ParseCertificates(other.cert_pem + testing::EncryptedKeyPEM(leaf.key_pem, "pw") + leaf.cert_pem, "pw");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  ASSERT_EQ(parsed->CertificatesDER.size(), 2u);
  FakeEndpoint fake;
  fake.Answer({{200, Token("good")}});
  auto cred = NewClientCertificateCredential("tenant-9", "app-9", *parsed, Opts(fake));
  ASSERT_TRUE(cred.ok()) << cred.error().message();
  ASSERT_TRUE((*cred)->GetToken(core::Context(), {kScope}).ok());
  ASSERT_TRUE((*cred)->GetToken(core::Context(), {kScope}).ok());

  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 2u);
  std::set<std::string> jtis;
  for (const auto& s : seen) {
    EXPECT_EQ(s.form.at("client_assertion_type"), "urn:ietf:params:oauth:client-assertion-type:jwt-bearer");
    EXPECT_EQ(s.form.count("client_secret"), 0u);
    const std::string& jwt = s.form.at("client_assertion");
    // A JWT has three parts joined by two dots. If the first and the last dot were the same, the
    // cuts below would be meaningless.
    auto d1 = jwt.find('.'), d2 = jwt.rfind('.');
    ASSERT_NE(d1, d2);
    std::string header = Base64URLDecode(jwt.substr(0, d1));
    std::string claims = Base64URLDecode(jwt.substr(d1 + 1, d2 - d1 - 1));
    std::string thumb = internal::Base64URL(internal::SHA256(leaf.cert_der));
    // Compared as exact text, so the order of the fields and the absence of spaces count. The
    // thumbprint is the SHA-256 of the leaf's DER, which also proves that the leaf was picked
    // although another certificate stands first.
    EXPECT_EQ(header, R"({"alg":"PS256","typ":"JWT","x5t#S256":")" + thumb + R"("})");
    // The parser owns the parsed document, so the views read from c below are valid only while p
    // lives.
    simdjson::dom::parser p;
    simdjson::dom::object c = p.parse(claims).get_object().value();
    EXPECT_EQ(std::string_view(c["aud"]), fake.URL() + "/tenant-9/oauth2/v2.0/token");
    EXPECT_EQ(std::string_view(c["iss"]), "app-9");
    EXPECT_EQ(std::string_view(c["sub"]), "app-9");
    std::int64_t now = 1800000000;
    EXPECT_EQ(std::int64_t(c["nbf"]), now);
    EXPECT_EQ(std::int64_t(c["iat"]), now);
    // The assertion lives ten minutes from the credential's clock.
    EXPECT_EQ(std::int64_t(c["exp"]), now + 600);
    std::string jti = std::string(std::string_view(c["jti"]));
    // The pattern of a random UUID: the third group starts with the version digit 4, and the
    // fourth with 8, 9, a or b for the variant.
    EXPECT_TRUE(std::regex_match(
        jti, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << jti;
    jtis.insert(jti);
    // The signature covers the encoded header and claims with the dot between them, which is
    // everything before the second dot.
    EXPECT_TRUE(VerifyPS256(leaf.cert_der, jwt.substr(0, d2), Base64URLDecode(jwt.substr(d2 + 1))));
  }
  EXPECT_EQ(jtis.size(), 2u);
}

struct CertInputCase {
  std::string name;
  // A function rather than a value, so keys and archives are made when the case runs and not while
  // the suite is being registered.
  std::function<core::Result<CertificateKey>()> input;
  std::string error;  // of parsing, or of making the credential; empty: both succeed
};

class AzidentityCertificateInputTest : public AzidentityTest,
                                       public ::testing::WithParamInterface<CertInputCase> {};

// Input can be refused by the parser or later by the credential, and a case does not say which:
// err holds the first failure. Making the credential sends nothing, so the public authority host
// serves only as a valid value.
TEST_P(AzidentityCertificateInputTest, ParsesOrSaysWhy) {
  const auto& c = GetParam();
  auto got = c.input();
  core::Error err = got.error();
  if (got.ok()) {
    ClientOptions o;
    o.AuthorityHost = "https://login.microsoftonline.com";
    auto cred = NewClientCertificateCredential("t", "c", *got, o);
    err = cred.error();
  }
  if (c.error.empty()) {
    EXPECT_FALSE(err) << err.message();
  } else {
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    // "PRIVATE KEY" is part of the PEM label and would turn up if the input were quoted in an
    // error. "hunter2" is the right password in most of the cases below.
    ExpectNoSecret(err, {"PRIVATE KEY", "hunter2"});
  }
}

// Made once, at first use, and then shared. Cases call this twice, once for the key and once for
// the certificate, and the two match only because both calls return the same object.
const testing::TestCert& RSALeaf() {
  static const auto c = testing::MakeTestCert("rsa", true);
  return c;
}
const testing::TestCert& ECLeaf() {
  static const auto c = testing::MakeTestCert("ec", false);
  return c;
}
// Serves as the extra chain certificate of the PKCS #12 case and as a certificate that does not
// belong to the RSA leaf's key.
const testing::TestCert& CA() {
  static const auto c = testing::MakeTestCert("ca", true, true);
  return c;
}

// Each way to fail has its own message, so a user can tell a missing part from a wrong password or
// an unsupported key. "hello" holds neither a certificate nor a key and is reported as lacking a
// certificate, so that gap is told first.
INSTANTIATE_TEST_SUITE_P(
    Cases, AzidentityCertificateInputTest,
    ::testing::Values(
        CertInputCase{"PlainPEMKeyFirst",
                      [] { return ParseCertificates(RSALeaf().key_pem + "\n" + RSALeaf().cert_pem, ""); },
                      ""},
        CertInputCase{"EncryptedPKCS8",
                      [] {
                        return ParseCertificates(
                            testing::EncryptedKeyPEM(RSALeaf().key_pem, "hunter2") + RSALeaf().cert_pem,
                            "hunter2");
                      },
                      ""},
        CertInputCase{"EncryptedTraditional",
                      [] {
                        // The traditional PEM form marks encryption by header lines inside the
                        // block, where PKCS #8 has a label of its own for it. Both must open with
                        // the same password argument.
                        return ParseCertificates(
                            testing::LegacyEncryptedKeyPEM(RSALeaf().key_pem, "hunter2") + RSALeaf().cert_pem,
                            "hunter2");
                      },
                      ""},
        CertInputCase{"EncryptedWrongPassword",
                      [] {
                        return ParseCertificates(
                            testing::EncryptedKeyPEM(RSALeaf().key_pem, "hunter2") + RSALeaf().cert_pem,
                            "hunter3");
                      },
                      "failed to decrypt the private key: wrong password"},
        CertInputCase{"EncryptedNoPassword",
                      [] {
                        // An empty password counts as none given, which gets a different message
                        // from a wrong one.
                        return ParseCertificates(
                            testing::EncryptedKeyPEM(RSALeaf().key_pem, "hunter2") + RSALeaf().cert_pem, "");
                      },
                      "the private key is encrypted and no password was given"},
        CertInputCase{"NoKey", [] { return ParseCertificates(RSALeaf().cert_pem, ""); },
                      "no private key found"},
        CertInputCase{"NoCertificate", [] { return ParseCertificates(RSALeaf().key_pem, ""); },
                      "no certificate found"},
        CertInputCase{
            "TwoKeys",
            [] { return ParseCertificates(RSALeaf().key_pem + ECLeaf().key_pem + RSALeaf().cert_pem, ""); },
            "more than one private key"},
        CertInputCase{"NotPEM", [] { return ParseCertificates("hello", ""); }, "no certificate found"},
        CertInputCase{"ECKeyRefused",
                      [] { return ParseCertificates(ECLeaf().key_pem + ECLeaf().cert_pem, ""); },
                      "only RSA private keys are supported"},
        CertInputCase{"KeyOfAnotherCertificate",
                      [] { return ParseCertificates(RSALeaf().key_pem + CA().cert_pem, ""); },
                      "the private key matches none of the certificates"},
        CertInputCase{"PKCS12WithChain",
                      [] {
                        // The outer test only asks whether parsing succeeded, so this case checks
                        // the content itself and turns a wrong count or order into an error. Two
                        // certificates are expected, the leaf and the CA, with the leaf first.
                        auto got =
                            DecodePKCS12(testing::MakePKCS12(RSALeaf(), "hunter2", CA().cert_pem), "hunter2");
                        if (got.ok() && (got->CertificatesDER.size() != 2 ||
                                         got->CertificatesDER[0] != RSALeaf().cert_der))
                          return core::Result<CertificateKey>(core::NewError("leaf not first"));
                        return got;
                      },
                      ""},
        CertInputCase{"PKCS12WrongPassword",
                      [] { return DecodePKCS12(testing::MakePKCS12(RSALeaf(), "hunter2"), "hunter3"); },
                      "failed to decode the PKCS #12 data: wrong password"},
        CertInputCase{"PKCS12Garbage", [] { return DecodePKCS12("not an archive", "x"); },
                      "not a PKCS #12 archive"},
        CertInputCase{"PKCS12ECKey", [] { return DecodePKCS12(testing::MakePKCS12(ECLeaf(), "pw"), "pw"); },
                      "only RSA private keys are supported"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Managed identity

using AzidentityManagedIdentityTest = AzidentityTest;

// The answer carries both expiry fields, and the absolute "expires_on" must win over the
// misleading 99999 seconds of "expires_in". The host is set with a trailing "/", which must not
// double in the path. It is set before the credential is made, because that is when the endpoint
// is chosen.
TEST_F(AzidentityManagedIdentityTest, IMDSRequestAtTheOverriddenHost) {
  FakeEndpoint fake;
  fake.Answer({{200, R"({"access_token":"mi-tok","expires_on":"1800003600","expires_in":"99999"})"}});
  setenv("AZURE_POD_IDENTITY_AUTHORITY_HOST", (fake.URL() + "/").c_str(), 1);
  ManagedIdentityOptions o;
  o.ClientID = "user-assigned-1";
  auto cred = NewManagedIdentityCredential(o);
  ASSERT_TRUE(cred.ok());
  auto tok = (*cred)->GetToken(core::Context(), {kScope});
  ASSERT_TRUE(tok.ok()) << tok.error().message();
  EXPECT_EQ(tok->Token, "mi-tok");
  EXPECT_EQ(tok->ExpiresOn, core::TimePoint(std::chrono::seconds(1800003600)));
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/metadata/identity/oauth2/token");
  EXPECT_EQ(seen[0].query,
            "api-version=2018-02-01&client_id=user-assigned-1&resource=https://prometheus.monitor.azure.com");
  // IMDS refuses requests without this header.
  EXPECT_EQ(seen[0].headers.find("Metadata")->second, "true");
}

// The first answer is a 500, so the call also shows that this endpoint is retried. Its API version
// and its header differ from those of IMDS, and "expires_on" comes as a number here instead of
// text.
TEST_F(AzidentityManagedIdentityTest, AppServiceRequestWithItsHeader) {
  FakeEndpoint fake;
  const std::string header_secret = "identity-header-secret";
  // An endpoint that echoes what it got must not bring the header into the error.
  fake.Answer({{500, R"({"error":"bad","error_description":"header was )" + header_secret + R"("})"},
               {200, R"({"access_token":"as-tok","expires_on":1800000123,"resource":"x"})"}});
  setenv("IDENTITY_ENDPOINT", (fake.URL() + "/msi/token").c_str(), 1);
  setenv("IDENTITY_HEADER", header_secret.c_str(), 1);
  setenv("AZURE_POD_IDENTITY_AUTHORITY_HOST", "http://127.0.0.1:1", 1);  // App Service wins
  Sleeps sleeps;
  ManagedIdentityOptions o;
  o.Sleep = sleeps.func();
  auto cred = NewManagedIdentityCredential(o);
  auto tok = (*cred)->GetToken(core::Context(), {"api://resource/.default"});
  ASSERT_TRUE(tok.ok()) << tok.error().message();
  EXPECT_EQ(tok->ExpiresOn, core::TimePoint(std::chrono::seconds(1800000123)));
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/msi/token");
  EXPECT_EQ(seen[0].query, "api-version=2019-08-01&resource=api://resource");
  EXPECT_EQ(seen[0].headers.find("X-IDENTITY-HEADER")->second, header_secret);
  EXPECT_EQ(seen[0].headers.count("Metadata"), 0u);

  // The 500 above was retried and its error never reached the caller. A 400 is final, so here the
  // echoed header value does come back in the message, and it has to be cut.
  fake.Answer({{400, R"({"error":"bad","error_description":"header was )" + header_secret + R"("})"}});
  auto bad = (*cred)->GetToken(core::Context(), {"api://resource/.default"});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("header was [REDACTED]"), std::string::npos) << bad.error().message();
  ExpectNoSecret(bad.error(), {header_secret});
}

// The request has room for one resource only, so both none and two are refused. The message gives
// the number, "got 0" and "got 2".
TEST_F(AzidentityManagedIdentityTest, ExactlyOneScope) {
  auto cred = NewManagedIdentityCredential({});
  for (const auto& scopes : std::vector<std::vector<std::string>>{{}, {kScope, "other/.default"}}) {
    auto tok = (*cred)->GetToken(core::Context(), scopes);
    ASSERT_FALSE(tok.ok());
    EXPECT_EQ(tok.error().message(),
              "ManagedIdentityCredential: exactly one scope is required per token request, got " +
                  std::to_string(scopes.size()));
  }
}

struct ExpiresOnCase {
  std::string json;   // the value of expires_on, as JSON
  std::int64_t want;  // epoch seconds; 0: refused
};

class AzidentityExpiresOnTest : public ::testing::TestWithParam<ExpiresOnCase> {};

// "expires_in" is in every body, yet the case without "expires_on" must be refused: the parser
// does not fall back to the relative value.
TEST_P(AzidentityExpiresOnTest, ReadsEveryForm) {
  const auto& c = GetParam();
  std::string body =
      R"({"access_token":"t","expires_in":3600)" + (c.json.empty() ? "" : ",\"expires_on\":" + c.json) + "}";
  auto got = internal::ParseManagedIdentityAnswer(body);
  if (c.want == 0) {
    ASSERT_FALSE(got.ok()) << c.json;
    EXPECT_NE(got.error().message().find("expires_on"), std::string::npos);
  } else {
    ASSERT_TRUE(got.ok()) << c.json << ": " << got.error().message();
    EXPECT_EQ(got->ExpiresOn, core::TimePoint(std::chrono::seconds(c.want))) << c.json;
  }
}

// The accepted forms all name one instant, 1700000000, which is 2023-11-14T22:13:20Z. Offsets are
// subtracted: 00:13:20+02:00 on the 15th is 22:13:20 on the 14th, and 21:13:20-0100 is the same
// time. Without a zone the time is UTC, and the half second is dropped. 253402300799 is the last
// second of the year 9999, so the number and the text for it are refused alike.
INSTANTIATE_TEST_SUITE_P(
    Cases, AzidentityExpiresOnTest,
    ::testing::Values(ExpiresOnCase{R"("1700000000")", 1700000000}, ExpiresOnCase{"1700000000", 1700000000},
                      ExpiresOnCase{"1700000000.0", 1700000000},
                      ExpiresOnCase{R"("2023-11-14T22:13:20Z")", 1700000000},
                      ExpiresOnCase{R"("2023-11-14T22:13:20.5+00:00")", 1700000000},
                      ExpiresOnCase{R"("2023-11-15T00:13:20+02:00")", 1700000000},
                      ExpiresOnCase{R"("2023-11-14 21:13:20-0100")", 1700000000},
                      ExpiresOnCase{R"("2023-11-14T22:13:20")", 1700000000}, ExpiresOnCase{"", 0},
                      ExpiresOnCase{R"("soon")", 0}, ExpiresOnCase{R"("")", 0}, ExpiresOnCase{"-5", 0},
                      ExpiresOnCase{"null", 0}, ExpiresOnCase{R"("2023-13-14T22:13:20Z")", 0},
                      ExpiresOnCase{R"("2023-11-14T22:13:20Zjunk")", 0}, ExpiresOnCase{"99999999999999", 0},
                      // Beyond what a time point holds: refused, not wrapped around.
                      ExpiresOnCase{R"("1012-02-29T12:00:00.123+05:30")", 0},
                      ExpiresOnCase{R"("9999-12-31T23:59:59Z")", 0}, ExpiresOnCase{"253402300799", 0}));

// ---------------------------------------------------------------------------
// Workload identity and assertions from elsewhere

class AzidentityWorkloadIdentityTest : public AzidentityTest {
 protected:
  // The base SetUp has to be called by hand, or variables of earlier tests would stay set. The
  // process ID in the directory name keeps test processes running side by side apart. The token
  // file itself does not exist until Write is called.
  void SetUp() override {
    AzidentityTest::SetUp();
    dir_ = fs::temp_directory_path() / ("azidentity-wi-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    file_ = (dir_ / "token").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The stream is a temporary, closed at the end of the statement, so the content is in the file
  // before the next GetToken reads it.
  void Write(const std::string& s) { std::ofstream(file_, std::ios::trunc) << s; }
  fs::path dir_;
  std::string file_;
};

// The file is read at time 0 and rewritten straight after. At 4:59 the kept text is still sent,
// and at 5:00 exactly the file is read again. Three calls send three requests, because the
// credential keeps the assertion but not the token.
TEST_F(AzidentityWorkloadIdentityTest, ReadsTheFileAgainOnlyWhenFiveMinutesOld) {
  FakeEndpoint fake;
  fake.Answer({{200, Token("good")}});
  Write("  first-assertion\n");
  setenv("AZURE_TENANT_ID", "env-tenant", 1);
  setenv("AZURE_CLIENT_ID", "env-client", 1);
  setenv("AZURE_FEDERATED_TOKEN_FILE", file_.c_str(), 1);
  setenv("AZURE_AUTHORITY_HOST", fake.URL().c_str(), 1);
  core::TimePoint now = kNow;
  WorkloadIdentityOptions o;
  // Captured by reference, so the test moves the credential's clock simply by changing now.
  o.Client.Now = [&now] { return now; };
  auto cred = NewWorkloadIdentityCredential(o);
  ASSERT_TRUE(cred.ok()) << cred.error().message();
  // ASSERT returns from the lambda only, so a failed call is reported and the test goes on to the
  // checks below.
  auto get = [&] { ASSERT_TRUE((*cred)->GetToken(core::Context(), {kScope}).ok()); };
  get();
  Write("second-assertion");
  now += 4min + 59s;
  get();
  now += 1s;
  get();
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/env-tenant/oauth2/v2.0/token");
  EXPECT_EQ(seen[0].form.at("client_id"), "env-client");
  EXPECT_EQ(seen[0].form.at("client_assertion"), "first-assertion");
  EXPECT_EQ(seen[0].form.at("client_assertion_type"),
            "urn:ietf:params:oauth:client-assertion-type:jwt-bearer");
  EXPECT_EQ(seen[1].form.at("client_assertion"), "first-assertion");
  EXPECT_EQ(seen[2].form.at("client_assertion"), "second-assertion");
}

// A missing setting is found when the credential is made, while a missing or blank file is found
// only at GetToken, as the file may appear or change later. The environment's tenant stays set
// throughout, yet the request path carries the tenant from the options.
TEST_F(AzidentityWorkloadIdentityTest, OptionsWinOverTheEnvironmentAndGapsAreNamed) {
  setenv("AZURE_TENANT_ID", "env-tenant", 1);
  WorkloadIdentityOptions none;
  auto missing = NewWorkloadIdentityCredential(none);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "WorkloadIdentityCredential: no client ID given and AZURE_CLIENT_ID is not set");

  FakeEndpoint fake;
  fake.Answer({{200, Token("good")}});
  WorkloadIdentityOptions o;
  o.TenantID = "opt-tenant";
  o.ClientID = "opt-client";
  o.TokenFilePath = file_ + ".missing";
  o.Client.AuthorityHost = fake.URL();
  auto cred = NewWorkloadIdentityCredential(o);
  ASSERT_TRUE(cred.ok());
  auto tok = (*cred)->GetToken(core::Context(), {kScope});
  ASSERT_FALSE(tok.ok());
  EXPECT_EQ(
      tok.error().message().rfind("WorkloadIdentityCredential: failed to get the client assertion: failed to "
                                  "read the token file " +
                                      file_ + ".missing",
                                  0),
      0u)
      << tok.error().message();
  EXPECT_TRUE(fake.seen().empty());
  // White space around the assertion is trimmed, so a file with nothing else counts as empty.
  Write(" \n");
  o.TokenFilePath = file_;
  auto empty = (*NewWorkloadIdentityCredential(o))->GetToken(core::Context(), {kScope});
  ASSERT_FALSE(empty.ok());
  EXPECT_NE(empty.error().message().find("is empty"), std::string::npos);
  Write("opt-assertion");
  // Each step makes a new credential, so no assertion kept from an earlier read plays a part. Only
  // this last one gets as far as a request, hence the count of one.
  ASSERT_TRUE((*NewWorkloadIdentityCredential(o))->GetToken(core::Context(), {kScope}).ok());
  ASSERT_EQ(fake.seen().size(), 1u);
  EXPECT_EQ(fake.seen()[0].path, "/opt-tenant/oauth2/v2.0/token");
}

const core::ContextKey<std::string> kMarker("marker");

// The three calls take three paths: an assertion the endpoint rejects, an error from the callback,
// and an empty assertion without an error. The callback runs once per call, as nothing it returns
// is kept, and only the first call leads to a request.
TEST_F(AzidentityTest, ClientAssertionCallbackGetsTheRequestContext) {
  FakeEndpoint fake;
  fake.Answer({{401, R"({"error":"invalid_client","error_description":"assertion rejected"})"}});
  std::vector<std::string> marks;
  int calls = 0;
  auto cred = NewClientAssertionCredential(
      "t", "c",
      [&](const core::Context& ctx) -> core::Result<std::string> {
        // The marker put into the caller's context must be found here, which shows that the
        // callback gets that context or one derived from it. A missing marker is recorded as an
        // empty string and fails the comparison of marks.
        const std::string* m = ctx.Value(kMarker);
        marks.push_back(m != nullptr ? *m : "");
        if (++calls == 2) return core::NewError("assertion service down");
        if (calls == 3) return std::string();
        return std::string("assertion-") + std::to_string(calls);
      },
      Opts(fake));
  ASSERT_TRUE(cred.ok());
  auto ctx = core::Context().WithValue(kMarker, std::string("call-ctx"));
  auto first = (*cred)->GetToken(ctx, {kScope});
  ASSERT_FALSE(first.ok());
  EXPECT_NE(first.error().message().find("invalid_client: assertion rejected"), std::string::npos);
  ExpectNoSecret(first.error(), {"assertion-1"});
  auto second = (*cred)->GetToken(ctx, {kScope});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(),
            "ClientAssertionCredential: failed to get the client assertion: assertion service down");
  auto third = (*cred)->GetToken(ctx, {kScope});
  EXPECT_EQ(third.error().message(), "ClientAssertionCredential: the client assertion is empty");
  EXPECT_EQ(marks, (std::vector<std::string>{"call-ctx", "call-ctx", "call-ctx"}));
  EXPECT_EQ(fake.seen().size(), 1u);
  EXPECT_EQ(fake.seen()[0].form.at("client_assertion"), "assertion-1");
}

}  // namespace
}  // namespace azure::azidentity
