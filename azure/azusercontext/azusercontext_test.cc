/*
 * Checks how request headers become a CurrentUserContext and how that record is read back.
 * Requests are built by hand and passed through the WithUserFrom functions, then GetCurrentUser
 * shows what was stored, including for absent requests and replaced records.
 */
#include "azure/azusercontext/azusercontext.h"

#include <gtest/gtest.h>

namespace azure::azusercontext {
namespace {

namespace backend = sdk::backend;

// Only one space belongs to the prefix, so "Bearer  spaced" keeps its second one. "Bearer" without
// a space and "bearer" in lower case do not match and give an empty text.
TEST(UserContext, BearerTokenForms) {
  const struct {
    const char* value;
    const char* want;
  } cases[] = {
      {"Bearer abc.def", "abc.def"},
      {"Bearer  spaced", " spaced"},
      {"Bearer ", ""},
      {"Bearer", ""},
      {"bearer abc", ""},
      {"Basic abc", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractBearerToken(c.value), c.want) << c.value;
}

TEST(UserContext, QueryAndHealthRequestsReadTheFlatHeaders) {
  auto user = std::make_shared<const backend::User>(backend::User{"ada", "Ada", "ada@example.com", "Editor"});
  backend::QueryDataRequest q;
  q.PluginContext.User = user;
  // The lower-case name shows that case is ignored, and the plain "X-Vistrel-Id" entry is a decoy:
  // only the prefixed name may supply the host's token.
  q.Headers = {{"x-id-token", "idp-token"},
               {"Authorization", "Bearer access"},
               {"http_X-Vistrel-Id", "host-token"},
               {"X-Vistrel-Id", "not-this-one"},
               {"http_Cookie", "session=1"}};
  auto [got, present] = GetCurrentUser(WithUserFromQueryReq(sdk::core::Context(), &q));
  ASSERT_TRUE(present);
  // Compares pointers: the record shares the request's user object and does not copy it.
  EXPECT_EQ(got.User, user);
  EXPECT_EQ(got.IdToken, "idp-token");
  EXPECT_EQ(got.AccessToken, "access");
  EXPECT_EQ(got.VistrelIdToken, "host-token");
  EXPECT_EQ(got.Cookies, "session=1");

  // Without a user in the plugin context the record is still there.
  backend::CheckHealthRequest h;
  h.Headers = {{"HTTP_X-VISTREL-ID", "host-token"}};
  auto [health, health_present] = GetCurrentUser(WithUserFromHealthCheckReq(sdk::core::Context(), &h));
  ASSERT_TRUE(health_present);
  EXPECT_EQ(health.User, nullptr);
  EXPECT_EQ(health.VistrelIdToken, "host-token");
  EXPECT_EQ(health.IdToken, "");
}

TEST(UserContext, ResourceRequestsTakeTheFirstValue) {
  backend::CallResourceRequest r;
  // Two values show that the first one wins, and the empty list under "x-id-token" must read as an
  // empty text instead of failing.
  r.Headers = {{"X-Vistrel-Id", {"first", "second"}},
               {"x-id-token", {}},
               {"Authorization", {"Bearer access", "Bearer other"}},
               {"Cookie", {"c=1"}}};
  auto [got, present] = GetCurrentUser(WithUserFromResourceReq(sdk::core::Context(), &r));
  ASSERT_TRUE(present);
  EXPECT_EQ(got.VistrelIdToken, "first");
  EXPECT_EQ(got.IdToken, "");
  EXPECT_EQ(got.AccessToken, "access");
  EXPECT_EQ(got.Cookies, "c=1");
}

TEST(UserContext, AbsentAndReplacedRecords) {
  auto [none, present] = GetCurrentUser(sdk::core::Context());
  EXPECT_FALSE(present);
  EXPECT_EQ(none.User, nullptr);
  EXPECT_EQ(none.AccessToken, "");
  // No request leaves the context as it was.
  EXPECT_FALSE(GetCurrentUser(WithUserFromQueryReq(sdk::core::Context(), nullptr)).second);
  EXPECT_FALSE(GetCurrentUser(WithUserFromResourceReq(sdk::core::Context(), nullptr)).second);
  EXPECT_FALSE(GetCurrentUser(WithUserFromHealthCheckReq(sdk::core::Context(), nullptr)).second);

  CurrentUserContext first, second;
  first.IdToken = "first";
  second.IdToken = "second";
  // The inner call stores first, so "second" is the later record and hides the other.
  auto ctx = WithCurrentUser(WithCurrentUser(sdk::core::Context(), first), second);
  EXPECT_EQ(GetCurrentUser(ctx).first.IdToken, "second");
}

}  // namespace
}  // namespace azure::azusercontext
