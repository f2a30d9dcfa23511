/*
 * Checks that string-map and multi-value request headers convert to HTTP headers and back, and
 * that header keys, millisecond times and unlisted statuses keep their expected form.
 */
#include "sdk/backend/models.h"

#include <gtest/gtest.h>

namespace sdk::backend {
namespace {

TEST(Models, StringMapHeaderConvention) {
  QueryDataRequest req;
  req.Headers = {{"http_x-custom", "a"}, {"Authorization", "b"}, {"other", "c"}, {"cookie", "d"}};
  Header h = req.GetHTTPHeaders();
  // Four entries give three headers: http_x-custom loses its prefix, Authorization and cookie pass
  // without one, and other is dropped.
  EXPECT_EQ(h.map().size(), 3u);
  EXPECT_EQ(*h.Values("X-Custom"), std::vector<std::string>{"a"});
  EXPECT_EQ(h.Get("Authorization"), "b");
  EXPECT_EQ(h.Get("Cookie"), "d");
  EXPECT_FALSE(h.Has("other"));
  req.DeleteHTTPHeader("X-Custom");
  EXPECT_EQ(req.Headers.count("http_x-custom"), 0u);
  req.SetHTTPHeader("X-Thing", "v");
  EXPECT_EQ(req.Headers.at("http_X-Thing"), "v");
  EXPECT_EQ(req.GetHTTPHeader("x-thing"), "v");
}

TEST(Models, ResourceHeadersKeepAllValues) {
  CallResourceRequest req;
  req.Headers = {{"accept", {"a", "b"}}};
  EXPECT_EQ(*req.GetHTTPHeaders().Values("Accept"), (std::vector<std::string>{"a", "b"}));
  req.DeleteHTTPHeader("ACCEPT");
  EXPECT_TRUE(req.Headers.empty());
}

TEST(Models, CanonicalKeysAndTimes) {
  EXPECT_EQ(CanonicalHeaderKey("x-id-token"), "X-Id-Token");
  EXPECT_EQ(CanonicalHeaderKey("content-TYPE"), "Content-Type");
  // A space is not valid in a header name, so the key comes back unchanged instead of as Bad Key.
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
  EXPECT_EQ(CanonicalHeaderKey("FromAlert"), "Fromalert");
  std::int64_t ms = 1700000000123;
  EXPECT_EQ(MillisFromTime(TimeFromMillis(ms)), ms);
  // Times before the epoch must also survive the round trip without losing their milliseconds.
  EXPECT_EQ(MillisFromTime(TimeFromMillis(-1500)), -1500);
  EXPECT_EQ(HealthStatusText(static_cast<HealthStatus>(7)), "7");
}

}  // namespace
}  // namespace sdk::backend
