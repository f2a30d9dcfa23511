/*
 * Checks that the JSON document survives a round trip, that unset members are left out, and that
 * bad or absent build information gives an error.
 */
#include "sdk/internal/buildinfo/buildinfo.h"

#include <gtest/gtest.h>

namespace sdk::internal::buildinfo {
namespace {

TEST(BuildInfo, DocumentRoundTripAndMissingInfo) {
  Info info{1700000000123, "vistrel-nimbral-datasource", "1.0.11"};
  EXPECT_EQ(info.JSON(),
            R"({"time":1700000000123,"pluginID":"vistrel-nimbral-datasource","version":"1.0.11"})");
  auto back = ParseInfo(info.JSON());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Time, info.Time);
  EXPECT_EQ(back->Version, "1.0.11");
  EXPECT_EQ(Info{}.JSON(), "{}");
  // Time 0 and the empty plugin ID count as unset, so just the version and the document become
  // flags.
  auto flags = Info{0, "", "2.0"}.AppendFlags();
  EXPECT_EQ(flags.count("main.pluginID"), 0u);
  EXPECT_EQ(flags.at("main.version"), "2.0");
  // The time must be a JSON integer; a string is refused, not converted.
  EXPECT_FALSE(ParseInfo("{\"time\":\"x\"}").ok());
  // This test binary carries no build information.
  EXPECT_EQ(GetBuildInfo().error().message(), "build info was not set when this was compiled");
  EXPECT_EQ(RunInfoMode(true).message(), "get build info: build info was not set when this was compiled");
}

}  // namespace
}  // namespace sdk::internal::buildinfo
