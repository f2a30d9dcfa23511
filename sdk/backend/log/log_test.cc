#include "sdk/backend/log/log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>

namespace sdk::backend::log {
namespace {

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
  ds.Error("bad", {"v", NAN});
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
  core::TimePoint before{std::chrono::microseconds(-1500000)};
  EXPECT_EQ(FormatTimestamp(before), "1969-12-31T23:59:58.500000Z");
  setenv("TZ", "Etc/GMT-2", 1);
  tzset();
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
