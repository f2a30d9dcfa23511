#include "sdk/config/config.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "sdk/backend/log/log.h"

namespace sdk::config {
namespace {

VistrelCfg Cfg(std::map<std::string, std::string> m) { return VistrelCfg(std::move(m)); }

TEST(VistrelCfg, Accessors) {
  EXPECT_EQ(Cfg({{"VL_RESPONSE_LIMIT", "abc"}}).ResponseLimit(), 0);
  EXPECT_EQ(Cfg({{"VL_RESPONSE_LIMIT", "1048576"}}).ResponseLimit(), 1048576);
  auto t = Cfg({{"VL_INSTANCE_FEATURE_TOGGLES_ENABLE", "a, b"}}).FeatureToggles();
  EXPECT_TRUE(t.IsEnabled("a"));
  EXPECT_TRUE(t.IsEnabled(" b"));
  EXPECT_FALSE(t.IsEnabled("b"));
  EXPECT_FALSE(Cfg({{"VL_INSTANCE_FEATURE_TOGGLES_ENABLE", ""}}).FeatureToggles().IsEnabled(""));
  EXPECT_EQ(Cfg({}).ConcurrentQueryCount().error().message(), "ConcurrentQueryCount not set in config");
  EXPECT_EQ(Cfg({{"VL_CONCURRENT_QUERY_COUNT", "x"}}).ConcurrentQueryCount().error().message(),
            "ConcurrentQueryCount cannot be converted to integer");
  EXPECT_EQ(*Cfg({{"VL_CONCURRENT_QUERY_COUNT", "4"}}).ConcurrentQueryCount(), 4);
}

TEST(VistrelCfg, Proxy) {
  EXPECT_FALSE(Cfg({{"VL_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "True"}}).GetProxy()->has_value());
  auto bad = Cfg({{"VL_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
                  {"VL_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "yes"}})
                 .GetProxy();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(
      bad.error().message().rfind("parsing VL_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE, value must be a "
                                  "boolean: ",
                                  0),
      0u);
  auto ok = Cfg({{"VL_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
                 {"VL_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT", "a.pem b.pem"},
                 {"VL_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", "proxy:1"}})
                .GetProxy();
  ASSERT_TRUE(ok.ok() && ok->has_value());
  EXPECT_EQ((*ok)->clientCfg->RootCAs, (std::vector<std::string>{"a.pem", "b.pem"}));
  EXPECT_EQ((*ok)->clientCfg->ProxyAddress, "proxy:1");
}

TEST(VistrelCfg, ProxyHashNeverShowsKeyBytes) {
  std::vector<std::string> warnings;
  backend::log::SetDefaultWriter([&](std::string_view l) { warnings.emplace_back(l); });
  const std::string pem =
      "-----BEGIN PRIVATE KEY-----\nAAECAwQFBgcICQ==\n-----END PRIVATE KEY-----\n";  // bytes 0..9
  std::string h = Cfg({{"VL_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL", pem}}).ProxyHash();
  EXPECT_EQ(h.size(), 4u);
  EXPECT_NE(h, "BwgJ") << "must not be the base64 of the key's last bytes";
  EXPECT_EQ(h, Cfg({{"VL_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL", pem}}).ProxyHash());
  struct {
    std::string key;
    const char* warning;
  } cases[] = {
      {"not pem", "ProxyHash(): key contents are not PEM-encoded"},
      {"-----BEGIN RSA PRIVATE KEY-----\nAAECAw==\n-----END RSA PRIVATE KEY-----\n",
       "ProxyHash(): key contents are not PEM-encoded private key"},
      {"-----BEGIN PRIVATE KEY-----\nAAE=\n-----END PRIVATE KEY-----\n",
       "ProxyHash(): key contents too short"},
  };
  for (const auto& c : cases) {
    warnings.clear();
    EXPECT_EQ(Cfg({{"VL_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL", c.key}}).ProxyHash(), "");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
  }
  backend::log::SetDefaultWriter([](std::string_view) {});
}

TEST(VistrelCfg, EqualAndDiff) {
  VistrelCfg a = Cfg({{"x", "1"}, {"y", "2"}});
  VistrelCfg b = Cfg({{"x", "1"}, {"y", "3"}});
  VistrelCfg c = Cfg({{"x", "1"}, {"y", "2"}, {"z", "0"}});
  EXPECT_TRUE(Equal(&a, &a));
  EXPECT_FALSE(Equal(&a, &b));
  EXPECT_EQ(Diff(&a, &b), std::vector<std::string>{"y"});
  EXPECT_EQ(Diff(&a, &c), std::vector<std::string>{"z"});
  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_FALSE(Equal(&a, nullptr));
  auto d = Diff(nullptr, &a);
  std::sort(d.begin(), d.end());
  EXPECT_EQ(d, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(VistrelConfigFromContext(core::Context())->Config().empty());
}

}  // namespace
}  // namespace sdk::config
