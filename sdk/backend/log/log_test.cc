/*
 * Checks the text of records, timestamps and contextual attributes, and that large records survive
 * a slow stream. The first tests collect lines in a Capture and compare them with NoTime, since
 * the timestamp differs from run to run; the last sends records through a real pipe and parses
 * what comes out.
 */
#include "sdk/backend/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <simdjson.h>
#include <unistd.h>

#include <cmath>
#include <regex>
#include <sstream>
#include <thread>

namespace sdk::backend::log {
namespace {

// The logger's writer points back to this object, so it must stay in place while the logger is
// used.
struct Capture {
  std::vector<std::string> lines;
  Logger logger() {
    return Logger([this](std::string_view l) { lines.emplace_back(l); }, Level::kDebug);
  }
};

// Drops the timestamp so records can be compared whole.
std::string NoTime(const std::string& line) {
  return std::regex_replace(line, std::regex(R"(,"@timestamp":"[^"]*")"), "");
}

TEST(Logger, RecordShapes) {
  Capture c;
  Logger ds = c.logger().With({"logger", "tsdb.cirravex"});
  ds.Debug("Initializing");
  ds.Info("msg", {"lonely"});
  ds.Warn("warned", {"error", core::NewError("boom"), "n", 3, "html", "<a&b>"});
  // NaN cannot be encoded, so the expected record has lost its logger pair as well as v.
  ds.Error("bad", {"v", NAN});
  // Three elements: one pair, then a lone Stacktrace that gets the key "stacktrace".
  ds.Info("trace", {"k", "v", Stacktrace{"goroutine 1"}});
  ASSERT_EQ(c.lines.size(), 5u);
  EXPECT_EQ(NoTime(c.lines[0]),
            "{\"@level\":\"debug\",\"@message\":\"Initializing\",\"logger\":\"tsdb.cirravex\"}\n");
  EXPECT_EQ(NoTime(c.lines[1]),
            "{\"@level\":\"info\",\"@message\":\"msg\",\"logger\":\"tsdb.cirravex\",\"EXTRA_VALUE_AT_END\":"
            "\"lonely\"}\n");
  EXPECT_EQ(
      NoTime(c.lines[2]),
      "{\"@level\":\"warn\",\"@message\":\"warned\",\"logger\":\"tsdb.cirravex\",\"error\":\"boom\",\"n\":3,"
      "\"html\":\"\\u003ca\\u0026b\\u003e\"}\n");
  EXPECT_EQ(NoTime(c.lines[3]),
            "{\"@level\":\"error\",\"@message\":\"bad\",\"@warn\":\"logging contained values that don't "
            "serialize to "
            "json\"}\n");
  EXPECT_EQ(NoTime(c.lines[4]),
            "{\"@level\":\"info\",\"@message\":\"trace\",\"logger\":\"tsdb.cirravex\",\"k\":\"v\","
            "\"stacktrace\":\"goroutine 1\"}\n");
  EXPECT_TRUE(std::regex_search(
      c.lines[0],
      std::regex(R"re("@timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}(Z|[+-]\d\d:\d\d)")re")));
}

TEST(Logger, TimestampsUseLocalZoneWithSixDigits) {
  setenv("TZ", "UTC", 1);
  tzset();
  core::TimePoint t{std::chrono::microseconds(1700000000123456LL)};
  EXPECT_EQ(FormatTimestamp(t), "2023-11-14T22:13:20.123456Z");
  // 1.5 s before 1970: the second is rounded down and the fraction stays positive.
  core::TimePoint before{std::chrono::microseconds(-1500000)};
  EXPECT_EQ(FormatTimestamp(before), "1969-12-31T23:59:58.500000Z");
  // The sign in these zone names is reversed: Etc/GMT-2 lies two hours ahead of UTC.
  setenv("TZ", "Etc/GMT-2", 1);
  tzset();
  // The extra second matters: the text of the last second is cached per thread, so the same t
  // would still show UTC.
  EXPECT_EQ(FormatTimestamp(t + std::chrono::seconds(1)), "2023-11-15T00:13:21.123456+02:00");
  unsetenv("TZ");
  tzset();
}

TEST(Logger, ContextualAttributesAccumulate) {
  Capture c;
  core::Context ctx = WithContextualAttributes(core::Context(), {"pluginId", "p"});
  ctx = WithContextualAttributes(ctx, {"endpoint", "queryData"});
  c.logger().FromContext(ctx).Debug("x", {"k", 1});
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(
      NoTime(c.lines[0]),
      "{\"@level\":\"debug\",\"@message\":\"x\",\"pluginId\":\"p\",\"endpoint\":\"queryData\",\"k\":1}\n");
  EXPECT_EQ(Logger().GetLevel(), Level::kDebug);
  EXPECT_EQ(Logger([](std::string_view) {}, Level::kWarn).GetLevel(), Level::kWarn);
}

}  // namespace
}  // namespace sdk::backend::log

namespace sdk::backend::log {
namespace {

// Loggers made apart (the default one, component loggers) share standard
// error; a pipe the reader drains slowly, opened non-blocking, hands each
// large record back in pieces, which must still come out whole and alone.
TEST(Logger, LoggersOnOneStreamNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Only the write end is non-blocking; the reader still waits in read.
  ASSERT_EQ(fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);

  std::string out;
  // Has to run while the writers do, since they wait for room in the pipe and nothing else would
  // make any.
  std::thread reader([&] {
    char buf[4096];  // smaller than a record, so writers keep finding the pipe full
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  });

  Logger first(StreamWriter(fds[1]), Level::kDebug);
  // Built apart from first, so the two share no Output and only the lock of the descriptor keeps
  // their records from mixing.
  Logger second = Logger(StreamWriter(fds[1]), Level::kDebug).With({"logger", "tsdb.cirravex"});
  constexpr int kThreads = 4;
  constexpr int kRecords = 8;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; t++) {
    writers.emplace_back([&, t] {
      const Logger& l = t % 2 == 0 ? first : second;
      // Each thread fills its payload with its own letter, so a piece of another record would show
      // in the comparison below.
      std::string payload(100 * 1024, static_cast<char>('a' + t));
      for (int i = 0; i < kRecords; i++) l.Info("big", {"thread", t, "i", i, "payload", payload});
    });
  }
  for (auto& w : writers) w.join();
  // The reader stops at end of file, which comes only when the write end is closed: after the
  // writers are done and before the reader is joined.
  close(fds[1]);
  reader.join();
  close(fds[0]);

  simdjson::dom::parser parser;
  std::istringstream lines(out);
  std::string line;
  int parsed = 0;
  while (std::getline(lines, line)) {
    simdjson::dom::element doc;
    ASSERT_EQ(parser.parse(line).get(doc), simdjson::SUCCESS) << line.substr(0, 200);
    std::string_view payload;
    ASSERT_EQ(doc["payload"].get(payload), simdjson::SUCCESS);
    int64_t thread = 0;
    ASSERT_EQ(doc["thread"].get(thread), simdjson::SUCCESS);
    EXPECT_EQ(payload, std::string(100 * 1024, static_cast<char>('a' + thread)));
    parsed++;
  }
  EXPECT_EQ(parsed, kThreads * kRecords);
}

}  // namespace
}  // namespace sdk::backend::log
