#include "sdk/backend/useragent/useragent.h"

#include <gtest/gtest.h>

namespace sdk::backend::useragent {
namespace {

TEST(UserAgent, ParseAndPrint) {
  auto ua = UserAgent::Parse("Vistrel/10.4.1-pre (darwin; arm64)");
  ASSERT_TRUE(ua.ok());
  EXPECT_EQ(ua->VistrelVersion(), "10.4.1-pre");
  EXPECT_EQ(ua->Os(), "darwin");
  EXPECT_EQ(ua->Arch(), "arm64");
  EXPECT_EQ(ua->String(), "Vistrel/10.4.1-pre (darwin; arm64)");
  for (const char* bad :
       {"Vistrel/10.4 (darwin; arm64)", "Vistrel/1.2.3 (dar win; arm64)", "Vistrel/1.2.3 x (a; b)", ""}) {
    EXPECT_EQ(UserAgent::Parse(bad).error().message(), "invalid user agent format") << bad;
  }
  UserAgent unknown = FromContext(core::Context());
  EXPECT_TRUE(unknown.IsUnknown());
  EXPECT_EQ(unknown.String(), "Vistrel/0.0.0 (unknown; unknown)");
}

}  // namespace
}  // namespace sdk::backend::useragent
