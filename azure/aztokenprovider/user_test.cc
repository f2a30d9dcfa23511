/*
 * The tests drive userTokenProvider without a network: FakeTokenClient and FallbackRetriever
 * answer with tokens whose text tells which route was taken and for whom. Ask turns a Request into
 * host configuration, a plugin context and a CurrentUserContext, then calls GetAccessToken inside
 * testing::InCall. The first test covers the choice of identity and its refusals, the next two
 * cover a shared token cache under threads and under a moving clock, and the last checks expiry
 * and cache keys on the retrievers directly.
 */
#include "azure/aztokenprovider/user.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "azure/aztokenprovider/testing_context.h"
#include "sdk/config/config.h"

namespace azure::aztokenprovider {
namespace {

namespace azu = azure::azusercontext;

// Ask requests these scopes and FakeTokenClient::OnBehalfOf compares what arrives with them, so
// the provider has to hand them on unchanged.
const std::vector<std::string> kScopes = {"https://prometheus.monitor.azure.com/.default"};

// Encodes without '=' padding, the form JWT segments use. For example "ab" is the 16 bits 011000
// 010110 0010, which gives 'Y', 'W' and, with the last four bits filled up to 001000, 'I'. Older
// bits shifted out of acc do no harm, because only the low bits not yet written are read.
std::string Base64URL(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    // One byte can yield two characters: after two bytes four bits are left over, so the third
    // brings twelve and the loop runs twice.
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  // The two or four bits left over become the high bits of a last character, with zeros below
  // them.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

// An unsigned JWT with the given claims; the plugin never checks signatures
// of what the host hands over.
std::string JWT(const std::string& claims) {
  // The third segment is a fixed text. It is there because a token needs three segments to be
  // decoded at all, as the "unreadable host token" case shows.
  return Base64URL(R"({"alg":"RS256","typ":"JWT"})") + "." + Base64URL(claims) + ".c2ln";
}

// The value is pasted into the JSON without escaping, so it must not hold quotes or backslashes.
std::string HostIdToken(const std::string& authenticatedBy) {
  return JWT(R"({"sub":"user:1","authenticatedBy":")" + authenticatedBy + R"("})");
}

// Successful answers carry the username or ID token they were asked for, so a test sees both the
// grant and the user. The two grants that userTokenProvider should not need return errors, which
// makes a wrong route fail visibly.
class FakeTokenClient : public TokenClient {
 public:
  core::Result<AccessToken> FromClientSecret(const core::Context&, const std::vector<std::string>&) override {
    return core::NewError("not used");
  }
  core::Result<AccessToken> FromRefreshToken(const core::Context&, const std::string&,
                                             const std::vector<std::string>&) override {
    return core::NewError("not used");
  }
  core::Result<AccessToken> FromUsername(const core::Context&, const std::string& username,
                                         const std::vector<std::string>&) override {
    return AccessToken{"username:" + username, core::Clock::now() + std::chrono::hours(1)};
  }
  core::Result<AccessToken> OnBehalfOf(const core::Context&, const std::string& idToken,
                                       const std::vector<std::string>& scopes) override {
    // The refusal comes before the scope check and stays in force until the flag is cleared.
    if (fail) return core::NewError("failed to request token: request failed with status 400 Bad Request");
    EXPECT_EQ(scopes, kScopes);
    // The hour is longer than the 11 minutes by which a later test moves its clock, so there it is
    // the ID token that has expired, not this access token.
    return AccessToken{"obo:" + idToken, core::Clock::now() + std::chrono::hours(1)};
  }
  // Atomic because one client serves several threads in UsersAtOnceEachGetTheirOwnToken.
  std::atomic<bool> fail{false};
};

class FallbackRetriever : public TokenRetriever {
 public:
  core::Result<AccessToken> GetAccessToken(const core::Context&, const std::vector<std::string>&) override {
    return AccessToken{"fallback-token", core::Clock::now() + std::chrono::hours(1)};
  }
  std::string GetCacheKey(const std::string& id) const override { return "test|fallback|" + id; }
  std::optional<core::TimePoint> GetExpiry() const override { return std::nullopt; }
  core::Error Init() override { return {}; }
};

// The tests fill this by position, so the order of the fields matters. {"alert rule",
// std::nullopt} leaves both tokens empty and the three flags false.
struct Request {
  std::string name;
  // An empty text is not the same as nullopt: it makes a user without a login, which is refused,
  // while no user leads to the fallback credentials.
  std::optional<std::string> login;  // nullopt: no user
  std::string idToken;
  std::string hostIdToken;
  bool idForwarding = false;
  bool fallbackOff = false;
  // Leaves the CurrentUserContext out altogether, which is an error. A record that is present but
  // has no user can still lead to the fallback.
  bool noUserContext = false;
};

// Runs one request from start to end. The result leaves the callback through the captured local
// out, so InCall has to finish the callback before it returns.
core::Result<std::string> Ask(AzureTokenProvider& provider, const Request& r) {
  std::map<std::string, std::string> cfg = {{"VLAZPL_USER_IDENTITY_ENABLED", "true"}};
  if (r.idForwarding) cfg["VL_INSTANCE_FEATURE_TOGGLES_ENABLE"] = "idForwarding";
  // The key is left out otherwise, so the cases that get "fallback-token" also show that an unset
  // value counts as enabled.
  if (r.fallbackOff) cfg[azsettings::kUserIdentityFallbackCredentialsEnabled] = "false";
  sdk::backend::PluginContext pc;
  pc.VistrelConfig = std::make_shared<const sdk::config::VistrelCfg>(cfg);
  if (r.login) pc.User = std::make_shared<const sdk::backend::User>(sdk::backend::User{*r.login});
  // This error remains if InCall does not run the callback, so a skipped call cannot pass for a
  // token.
  core::Result<std::string> out = core::NewError("not run");
  testing::InCall(pc, [&](const core::Context& call) {
    core::Context ctx = call;
    if (!r.noUserContext) {
      azu::CurrentUserContext user;
      // The record and the plugin context share one user object, as they do when
      // WithUserFromQueryReq builds the record.
      user.User = pc.User;
      user.IdToken = r.idToken;
      user.VistrelIdToken = r.hostIdToken;
      ctx = azu::WithCurrentUser(call, std::move(user));
    }
    out = provider.GetAccessToken(ctx, kScopes);
  });
  return out;
}

// Runs the cases against three providers, each with its own cache. Within one provider the cache
// is shared by the cases, so a case that should show a fresh token needs a login that has none
// cached yet.
TEST(UserProvider, ChoosesTheIdentity) {
  auto client = std::make_shared<FakeTokenClient>();
  userTokenProvider obo(NewConcurrentTokenCache(), client, false, std::make_shared<FallbackRetriever>());
  userTokenProvider noFallback(NewConcurrentTokenCache(), client, false, nullptr);
  // With true as the third argument the login alone is used and no ID token is needed. This
  // provider is also given a fallback retriever, yet its alert rule case expects a refusal:
  // username mode does not use the fallback.
  userTokenProvider username(NewConcurrentTokenCache(), client, true, std::make_shared<FallbackRetriever>());
  const std::string azure = HostIdToken("oauth_azuread");
  const std::string noLogin =
      "user identity authentication only possible in context of a Vistrel user: request not associated with "
      "a "
      "Vistrel user";
  // The last values of a request are idForwarding, fallbackOff and noUserContext, in that order.
  // The two "gina" cases differ only in the host token: with forwarding on, an empty one leads to
  // the fallback and a valid one to her own token.
  const struct {
    AzureTokenProvider* provider;
    Request req;
    std::string want;  // a token, or an error text
    bool ok;
  } cases[] = {
      {&obo, {"azure user", "alice", "alice-id", azure}, "obo:alice-id", true},
      {&obo, {"auth proxy user", "bob", "bob-id", HostIdToken("authproxy")}, "obo:bob-id", true},
      {&obo, {"no host token", "carol", "carol-id", ""}, "obo:carol-id", true},
      {&obo,
       {"other sign-in", "dave", "dave-id", HostIdToken("oauth_generic")},
       "user is not authenticated with Azure AD",
       false},
      {&obo,
       {"password sign-in", "dave", "dave-id", HostIdToken("password")},
       "user is not authenticated with Azure AD",
       false},
      {&obo,
       {"unreadable host token", "erin", "erin-id", "not-a-jwt"},
       "failed to decode user jwt: token is malformed: token contains an invalid number of segments",
       false},
      {&obo, {"empty login", "", "x-id", azure}, noLogin, false},
      {&obo,
       {"no ID token", "frank", "", azure},
       "user identity authentication not possible because there's no ID token associated with the Vistrel "
       "user",
       false},
      {&obo, {"alert rule", std::nullopt}, "fallback-token", true},
      {&obo, {"id forwarding without host token", "gina", "gina-id", "", true}, "fallback-token", true},
      {&obo, {"id forwarding with host token", "gina", "gina-id", azure, true}, "obo:gina-id", true},
      {&obo,
       {"fallback off in host", std::nullopt, "", "", false, true},
       "fallback credentials not enabled",
       false},
      {&noFallback, {"no fallback credential", std::nullopt}, "fallback credentials not enabled", false},
      {&obo,
       {"no user context", "alice", "alice-id", azure, false, false, true},
       "user context not configured",
       false},
      {&username, {"username grant", "hank", "", azure}, "username:hank", true},
      {&username, {"username mode alert rule", std::nullopt}, "fallback credentials not enabled", false},
  };
  for (const auto& c : cases) {
    auto token = Ask(*c.provider, c.req);
    // Has to stop the test on a mismatch, because the next line picks the token or the error by
    // c.ok and not by the result itself.
    ASSERT_EQ(token.ok(), c.ok) << c.req.name << ": " << (token.ok() ? *token : token.error().message());
    EXPECT_EQ(c.ok ? *token : token.error().message(), c.want) << c.req.name;
  }

  client->fail = true;
  // A login not used above, so no cached token can answer in place of the refusing client.
  auto failed = Ask(obo, {"refused", "ivan", "ivan-id", azure});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(
      failed.error().message(),
      "unable to acquire access token for user 'ivan': failed to request token: request failed with status "
      "400 Bad Request");
}

// Four threads make 50 requests each against one provider and one cache. The expected token holds
// the caller's own ID token, so an answer meant for another user shows up as a mismatch.
TEST(UserProvider, UsersAtOnceEachGetTheirOwnToken) {
  auto client = std::make_shared<FakeTokenClient>();
  userTokenProvider provider(NewConcurrentTokenCache(), client, false, std::make_shared<FallbackRetriever>());
  // Whole seconds as text, spliced into the claims without quotes: OnBehalfOfExpiryAndKeys shows
  // that a quoted "exp" is not read.
  const std::string exp = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                             (core::Clock::now() + std::chrono::hours(1)).time_since_epoch())
                                             .count());
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::string> mismatches;
  for (const char* login : {"alice", "bob", "carol", "dave"}) {
    // login is copied because the loop moves on while the thread runs. The other captures are
    // references to locals that live past the joins.
    threads.emplace_back([&, login] {
      const std::string idToken = JWT(R"({"sub":")" + std::string(login) + R"(","exp":)" + exp + "}");
      for (int i = 0; i < 50; ++i) {
        auto token = Ask(provider, {"", login, idToken, HostIdToken("oauth_azuread")});
        if (!token.ok() || *token != "obo:" + idToken) {
          // Only a mismatch touches the shared vector, so matching requests do not wait for each
          // other here.
          std::lock_guard lock(mu);
          mismatches.push_back(std::string(login) + " got " +
                               (token.ok() ? *token : token.error().message()));
        }
      }
    });
  }
  // After the joins no thread writes to mismatches, so it can be read without the lock.
  for (auto& t : threads) t.join();
  // The message is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(mismatches.empty()) << mismatches.front();
}

// The cache runs on a clock the test controls. The first ID token ends at minute 10 and the second
// at minute 70, so at minute 11 only the second is still valid.
TEST(UserProvider, NewerIdTokenTakesOverOnceTheOldOneExpired) {
  // Declared before the cache, as is clockMu, because the cache's clock function holds references
  // to both.
  core::TimePoint now = core::Clock::now();
  std::mutex clockMu;
  auto cache = NewConcurrentTokenCache([&] {
    std::lock_guard lock(clockMu);
    return now;
  });
  auto client = std::make_shared<FakeTokenClient>();
  userTokenProvider provider(cache, client, false, nullptr);
  auto epoch = [](core::TimePoint t) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  };
  const std::string first = JWT(R"({"sub":"alice","exp":)" + epoch(now + std::chrono::minutes(10)) + "}");
  const std::string second = JWT(R"({"sub":"alice","exp":)" + epoch(now + std::chrono::minutes(70)) + "}");
  const std::string azure = HostIdToken("oauth_azuread");

  EXPECT_EQ(*Ask(provider, {"", "alice", first, azure}), "obo:" + first);
  // The cache key holds the login but not the ID token, so a new ID token alone does not replace
  // the cached access token.
  EXPECT_EQ(*Ask(provider, {"", "alice", second, azure}), "obo:" + first);
  {
    std::lock_guard lock(clockMu);
    now += std::chrono::minutes(11);
  }
  // The key is still the same; what changed is that the first ID token has expired, so the client
  // is asked again with the second.
  EXPECT_EQ(*Ask(provider, {"", "alice", second, azure}), "obo:" + second);
}

TEST(UserProvider, OnBehalfOfExpiryAndKeys) {
  auto client = std::make_shared<FakeTokenClient>();
  const core::TimePoint exp = core::TimePoint() + std::chrono::seconds(1893456000);
  // Only a numeric "exp" is read. A quoted number, a missing claim, a malformed token and an empty
  // one give the epoch, not nullopt.
  const struct {
    std::string idToken;
    core::TimePoint want;
  } cases[] = {
      {JWT(R"({"exp":1893456000})"), exp},
      {JWT(R"({"exp":"1893456000"})"), core::TimePoint()},
      {JWT(R"({"sub":"x"})"), core::TimePoint()},
      {"a.b", core::TimePoint()},
      {"", core::TimePoint()},
  };
  for (const auto& c : cases) {
    onBehalfOfTokenRetriever r(client, "alice", c.idToken);
    EXPECT_EQ(r.GetExpiry(), std::optional(c.want)) << c.idToken;
  }
  EXPECT_EQ(onBehalfOfTokenRetriever(client, "alice", "t").GetCacheKey("tenant-1"),
            "currentuser|idtoken|alice|tenant-1");
  // An empty tenant still leaves its separator. The second part of the key keeps the two grants
  // apart for the same login.
  EXPECT_EQ(usernameTokenRetriever(client, "alice").GetCacheKey(""), "currentuser|username|alice|");
  // A login cannot pose as another login of another tenant.
  EXPECT_NE(onBehalfOfTokenRetriever(client, "alice|t2", "t").GetCacheKey(""),
            onBehalfOfTokenRetriever(client, "alice", "t").GetCacheKey("t2|"));
  // Both '|' and '%' are escaped: "a|b%7C" becomes "a%7Cb%257C". If '%' stayed as it is, the
  // logins "a|b" and "a%7Cb" would share a key.
  EXPECT_EQ(usernameTokenRetriever(client, "a|b%7C").GetCacheKey("t"), "currentuser|username|a%7Cb%257C|t");
}

}  // namespace
}  // namespace azure::aztokenprovider
