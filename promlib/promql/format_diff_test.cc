// The printer against a real Prometheus 2.42 server: every corpus
// expression must print as the server's /api/v1/format_query prints it, and
// every invalid one must fail there with the error the parser gives.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "promlib/promql/parser.h"
#include "promlib/promql/testdata_util.h"
#include "sdk/core/format.h"
#include "tests/support/prometheus_server.h"

namespace promlib::promql {
namespace {

using testing::ReadLines;
using testing::ReadPairs;

// The string value of a top-level key of the API's small JSON answers.
std::optional<std::string> JSONString(const std::string& body, const std::string& key) {
  std::string needle = "\"" + key + "\":\"";
  size_t i = body.find(needle);
  if (i == std::string::npos) return std::nullopt;
  i += needle.size();
  std::string out;
  while (i < body.size() && body[i] != '"') {
    char c = body[i++];
    if (c != '\\') {
      out += c;
      continue;
    }
    char e = body[i++];
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        unsigned cp = std::stoul(body.substr(i, 4), nullptr, 16);
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && body.compare(i, 2, "\\u") == 0) {
          unsigned lo = std::stoul(body.substr(i + 2, 4), nullptr, 16);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          i += 6;
        }
        sdk::core::AppendUTF8(out, cp);
        break;
      }
      default:
        out += e;
    }
  }
  return out;
}

class FormatDiffTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testsupport::PrometheusServer::Available()) return;
    server_ = new testsupport::PrometheusServer();
    auto err = server_->Start();
    if (err) {
      start_error_ = new std::string(err.message());
      delete server_;
      server_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(testsupport::PrometheusServer::Available()) << "prometheus not installed";
    ASSERT_NE(server_, nullptr) << (start_error_ ? *start_error_ : "");
  }

  // The server's formatting, or "error: <message>".
  static std::string ServerFormat(const std::string& expr) {
    auto res = server_->Get("/api/v1/format_query", {{"query", expr}});
    if (!res.ok()) return "request failed: " + res.error().message();
    if (res->status == 200) return JSONString(res->body, "data").value_or("no data: " + res->body);
    std::string err = JSONString(res->body, "error").value_or("no error: " + res->body);
    const std::string prefix = "invalid parameter \"query\": ";
    if (err.rfind(prefix, 0) == 0) err = err.substr(prefix.size());
    return "error: " + err;
  }

  static testsupport::PrometheusServer* server_;
  static std::string* start_error_;
};

testsupport::PrometheusServer* FormatDiffTest::server_ = nullptr;
std::string* FormatDiffTest::start_error_ = nullptr;

TEST_F(FormatDiffTest, PrintsLikePrometheus) {
  auto corpus = ReadLines("format_corpus.txt");
  ASSERT_GT(corpus.size(), 600u);
  int compared = 0;
  for (const std::string& expr : corpus) {
    auto parsed = ParseExpr(expr);
    ASSERT_TRUE(parsed.ok()) << expr << ": " << parsed.error().message();
    std::string mine = (*parsed)->String();
    // The server pretty-prints longer text over several lines.
    ASSERT_LE(mine.size(), 100u) << "corpus expression too long to compare: " << expr;
    EXPECT_EQ(mine, ServerFormat(expr)) << expr;
    ++compared;
  }
  EXPECT_EQ(compared, static_cast<int>(corpus.size()));
}

TEST_F(FormatDiffTest, FailsLikePrometheus) {
  auto cases = ReadPairs("parse_errors.txt");
  ASSERT_GT(cases.size(), 100u);
  for (const auto& [expr, want] : cases) {
    EXPECT_EQ(ServerFormat(expr), "error: " + want) << expr;
    auto parsed = ParseExpr(expr);
    ASSERT_FALSE(parsed.ok()) << expr;
    EXPECT_EQ(parsed.error().message(), want) << expr;
  }
}

// What Prometheus 2.42 cannot read yet must at least stay unreadable there,
// so that the expected texts of format_expected.txt are not mistaken for
// something the server checked.
TEST_F(FormatDiffTest, NewerSyntaxIsNewerThanTheServer) {
  int refused = 0;
  for (const auto& [in, want] : ReadPairs("format_expected.txt")) {
    std::string server = ServerFormat(in);
    if (server.rfind("error: ", 0) == 0) {
      ++refused;
    } else {
      // Where the server reads it, it must agree.
      EXPECT_EQ(server, want) << in;
    }
  }
  EXPECT_GT(refused, 20);
}

}  // namespace
}  // namespace promlib::promql
