/*
 * Runs the assertion client against a local HTTP server that records the last request and answers
 * as each test sets it, with real temporary files for the caller token. The tests cover which URLs
 * are accepted, what is sent, how answers become assertions or errors, and that the token file is
 * read on every call. Error texts are compared whole where they are fixed, and by their beginning
 * where the rest depends on the system.
 */
#include "azure/aztokenprovider/assertion.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "azure/aztokenprovider/testing_context.h"
#include "sdk/backend/httpclient/testserver.h"

namespace azure::aztokenprovider {
namespace {

using sdk::backend::httpclient::testing::TestServer;

// The host's assertion service, faked: it keeps the last request and answers
// as told.
struct AssertionService {
  TestServer server;
  std::mutex mu;
  std::string path, body, authorization, stack;
  bool hasAuthorization = false, hasStack = false;
  int status = 200;
  std::string contentType = "application/json";
  std::string answer = R"({"token":"minted-assertion"})";

  AssertionService() {
    // The pattern accepts every path, so a wrongly joined URL shows up in the recorded path
    // instead of as a 404 answer.
    server.server().Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on a thread of the server, not on the test's own.
      std::lock_guard lock(mu);
      path = req.path;
      body = req.body;
      // Presence is kept apart from the value because get_header_value gives empty text for a
      // missing header, which would look like a header sent empty.
      hasAuthorization = req.has_header("Authorization");
      authorization = req.get_header_value("Authorization");
      hasStack = req.has_header("X-Vistrel-Stack");
      stack = req.get_header_value("X-Vistrel-Stack");
      EXPECT_EQ(req.get_header_value("Content-Type"), "application/json");
      res.status = status;
      res.set_content(answer, contentType);
    });
    // Started last, so the route is in place before a request can arrive.
    server.Start();
  }
  std::string Base() { return "http://127.0.0.1:" + std::to_string(server.port()); }
};

// The process ID in the name keeps test runs at the same time from sharing a file. The caller
// removes the file.
std::string TempFile(const std::string& name, const std::string& data) {
  auto path =
      std::filesystem::temp_directory_path() / ("assertion_test_" + std::to_string(::getpid()) + "_" + name);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is handed out.
  std::ofstream(path, std::ios::binary) << data;
  return path.string();
}

TEST(AssertionService, URLValidation) {
  const std::string https =
      "workload identity assertion URL must use https (http is only allowed for localhost and "
      "host.docker.internal)";
  const struct {
    std::string url;
    std::string want;  // empty: accepted
  } cases[] = {
      {"http://localhost:8080", ""},
      {"http://127.0.0.1", ""},
      {"http://[::1]:9000/base", ""},
      {"http://host.docker.internal:8080", ""},
      {"HTTPS://tokens.example.com", ""},
      {"https://10.0.0.1", ""},
      {"http://tokens.example.com", https},
      {"http://10.0.0.1", https},
      {"ftp://localhost", https},
      {"https:///v1", "invalid workload identity assertion URL: missing host"},
      {"/v1/mint", "invalid workload identity assertion URL: missing host"},
  };
  for (const auto& c : cases) {
    core::Error err = validateAssertionURL(c.url);
    EXPECT_EQ(err ? err.message() : "", c.want) << c.url;
  }
  // These two fail on their empty argument, before the null client would be replaced by a default
  // one.
  auto empty = NewHTTPAssertionProvider("", "t", "", nullptr);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "workload identity assertion URL is not configured");
  auto noFile = NewHTTPAssertionProviderWithTokenFile("https://a.example", "", "", nullptr);
  ASSERT_FALSE(noFile.ok());
  EXPECT_EQ(noFile.error().message(), "workload identity caller token file is not configured");
}

TEST(AssertionService, Request) {
  AssertionService svc;
  // The second and third rows show that one or several trailing slashes still give "/v1/mint". In
  // the third, the namespace "stacks-42" overrides the configured stack 7, and the empty caller
  // token must leave out the header. "stacks-x1" yields no stack, and with none configured no
  // header is sent.
  const struct {
    std::string base;
    std::string callerToken;
    std::string configuredStack;
    std::string ns;  // the call's namespace
    // nullopt demands that the header be absent; an empty header would not match it.
    std::optional<std::string> wantAuthorization, wantStack;
  } cases[] = {
      {svc.Base(), "caller", "7", "", "Bearer caller", "7"},
      {svc.Base() + "/", "caller", "", "stacks-42", "Bearer caller", "42"},
      {svc.Base() + "///", "", "7", "stacks-42", std::nullopt, "42"},
      {svc.Base(), "caller", "", "stacks-x1", "Bearer caller", std::nullopt},
      {svc.Base(), "caller", "", "", "Bearer caller", std::nullopt},
  };
  for (const auto& c : cases) {
    auto provider = NewHTTPAssertionProvider(c.base, c.callerToken, c.configuredStack, nullptr);
    ASSERT_TRUE(provider.ok()) << provider.error().message();
    testing::InCall(testing::StackContext(c.ns), [&](const core::Context& ctx) {
      // The quotes in the tenant ID check the escaping in the recorded body below.
      auto assertion = (*provider)->GetAssertion(ctx, "tenant \"1\"", "client-1");
      // A fatal assertion leaves only this lambda, so the checks after InCall run even when it
      // fails.
      ASSERT_TRUE(assertion.ok()) << assertion.error().message();
      EXPECT_EQ(*assertion, "minted-assertion");
    });
    std::lock_guard lock(svc.mu);
    EXPECT_EQ(svc.path, "/v1/mint") << c.base;
    EXPECT_EQ(svc.body, R"({"client_id":"client-1","tenant_id":"tenant \"1\""})");
    EXPECT_EQ(svc.hasAuthorization ? std::optional(svc.authorization) : std::nullopt, c.wantAuthorization);
    EXPECT_EQ(svc.hasStack ? std::optional(svc.stack) : std::nullopt, c.wantStack) << c.ns;
  }
}

TEST(AssertionService, Answers) {
  AssertionService svc;
  // A distinctive token, so that the row with the echo is the only one whose text contains it.
  auto provider = NewHTTPAssertionProvider(svc.Base(), "caller-token-value", "", nullptr);
  ASSERT_TRUE(provider.ok());
  // In the stack_forbidden row the \n is a JSON escape: the parser turns it into a real line
  // break, which the error text must show as a space. A message without a code is ignored in
  // favour of the status line.
  const struct {
    int status;
    std::string answer;
    std::string want;  // the assertion, or the error text
    bool ok;
  } cases[] = {
      {200, R"({"token":"a.b.c","expires":1})", "a.b.c", true},
      {200, R"({"token":""})", "assertion service returned an empty token", false},
      {200, R"({})", "assertion service returned an empty token", false},
      {200, "<html>", "decode workload identity assertion response: the answer is not a JSON object", false},
      {200, R"({"token":7})", "decode workload identity assertion response: 'token' is not a text", false},
      {403, R"({"code":"stack_forbidden","message":"stack 7 is not\nyours"})",
       "assertion service returned stack_forbidden: stack 7 is not yours", false},
      {403, R"({"message":"no code"})", "assertion service returned 403 Forbidden", false},
      {500, "upstream failed", "assertion service returned 500 Internal Server Error", false},
      // An echo of the caller token never reaches the error text.
      {401, R"({"code":"unauthorized","message":"bad token caller-token-value"})",
       "assertion service returned unauthorized: bad token [REDACTED]", false},
  };
  for (const auto& c : cases) {
    svc.status = c.status;
    svc.answer = c.answer;
    auto assertion = (*provider)->GetAssertion(core::Context(), "t", "c");
    // Fatal on purpose: the next line takes the value or the error according to c.ok, which is
    // valid only if the result is of that kind.
    ASSERT_EQ(assertion.ok(), c.ok) << c.answer;
    EXPECT_EQ(c.ok ? *assertion : assertion.error().message(), c.want);
  }

  // An answer beyond the limit is judged by its first MiB.
  svc.status = 200;
  // The JSON takes 15 bytes and the padding 1048576, so the answer is 15 bytes over the limit. The
  // cut removes only spaces and the object stays complete.
  svc.answer = R"({"token":"big"})" + std::string(kMaxAssertionAnswerBytes, ' ');
  auto big = (*provider)->GetAssertion(core::Context(), "t", "c");
  ASSERT_TRUE(big.ok()) << big.error().message();
  EXPECT_EQ(*big, "big");

  auto closed = NewHTTPAssertionProvider(
      "http://127.0.0.1:" + std::to_string(sdk::backend::httpclient::testing::ClosedPort()), "t", "",
      nullptr);
  auto refused = (*closed)->GetAssertion(core::Context(), "t", "c");
  ASSERT_FALSE(refused.ok());
  // rfind with position 0 can match only at the start, so this tests the prefix; the transport's
  // own words follow it.
  EXPECT_EQ(refused.error().message().rfind("request workload identity assertion: ", 0), 0u)
      << refused.error().message();
}

// The first two rows sit on either side of the limit: 65536 bytes are accepted, 65537 refused.
// White space alone counts as empty.
TEST(AssertionService, CallerTokenFile) {
  const struct {
    std::string name;
    std::string data;
    std::string want;  // the token, or the error text
    bool ok;
  } cases[] = {
      {"exact", std::string(kMaxCallerTokenFileBytes, 'a'), std::string(kMaxCallerTokenFileBytes, 'a'), true},
      {"over", std::string(kMaxCallerTokenFileBytes + 1, 'a'),
       "workload identity caller token file is too large", false},
      {"spaces", " \n\t\r\n ", "workload identity caller token file is empty", false},
      {"trimmed", "\n token-1 \n", "token-1", true},
  };
  for (const auto& c : cases) {
    std::string path = TempFile(c.name, c.data);
    auto token = readCallerTokenFile(path);
    // Removed before the assertions, so a failing row leaves no file behind.
    std::filesystem::remove(path);
    ASSERT_EQ(token.ok(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? *token : token.error().message(), c.want) << c.name;
  }
  auto missing = readCallerTokenFile("/nonexistent/caller-token");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("read workload identity caller token file: ", 0), 0u);
}

TEST(AssertionService, RotatedCallerTokenFileCountsAtOnce) {
  AssertionService svc;
  // The line break at the end must be trimmed, or it would end up in the header compared below.
  std::string path = TempFile("rotated", "first-token\n");
  // One provider serves all three calls, so the second token can reach the header only if the file
  // is read again.
  auto provider = NewHTTPAssertionProviderWithTokenFile(svc.Base(), path, "", nullptr);
  ASSERT_TRUE(provider.ok());
  ASSERT_TRUE((*provider)->GetAssertion(core::Context(), "t", "c").ok());
  EXPECT_EQ(svc.authorization, "Bearer first-token");

  std::ofstream(path, std::ios::binary | std::ios::trunc) << "second-token";
  ASSERT_TRUE((*provider)->GetAssertion(core::Context(), "t", "c").ok());
  EXPECT_EQ(svc.authorization, "Bearer second-token");

  // A file that went away fails the request without sending it.
  std::filesystem::remove(path);
  // Cleared so that a request sent in spite of the missing file would leave a trace for the last
  // check.
  svc.authorization.clear();
  auto gone = (*provider)->GetAssertion(core::Context(), "t", "c");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message().rfind("read workload identity caller token file: ", 0), 0u);
  EXPECT_EQ(svc.authorization, "");
}

}  // namespace
}  // namespace azure::aztokenprovider
