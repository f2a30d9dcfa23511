/*
 * Checks how a data source's settings become client options, from JSON text and a secure map to
 * the Options that New would take. Most cases build settings with one helper, convert them with a
 * second that reports failure, and compare the resulting fields, often from a table whose rows are
 * named through SCOPED_TRACE. Host configuration enters through the context, so the tests of the
 * TLS toggle and the SOCKS proxy wrap a configuration object in one. Conversions expected to fail
 * call HTTPClientOptions directly, and the last test stops one step earlier, at ParseHTTPSettings.
 */
#include "sdk/backend/httpclient/settings.h"

#include <gtest/gtest.h>

#include "sdk/config/config.h"

namespace sdk::backend::httpclient {
namespace {

using std::chrono::seconds;

// The fixed name, UID and type come back in the label, proxy user name and proxy data source
// checks, so changing one here means changing those expectations too.
backend::DataSourceInstanceSettings Settings(std::string json,
                                             std::map<std::string, std::string> secure = {}) {
  backend::DataSourceInstanceSettings s;
  s.Name = "My Prom";
  s.UID = "abc";
  s.Type = "prometheus";
  s.JSONData = std::move(json);
  s.DecryptedSecureJSONData = std::move(secure);
  return s;
}

// A failed conversion is recorded without ending the test, and the caller goes on with default
// Options. The error is read only on failure, because the streamed message is not evaluated when
// the expectation holds.
Options MustOptions(const backend::DataSourceInstanceSettings& s, const core::Context& ctx = {}) {
  auto o = HTTPClientOptions(ctx, s);
  EXPECT_TRUE(o.ok()) << o.error().message();
  return o.ok() ? o.value() : Options();
}

TEST(SettingsTest, DefaultsFromEmptyJSON) {
  // Empty text and a JSON null must behave like an empty object, unlike the other non-object
  // values in BadJSONIsAnError.
  for (const char* json : {"{}", "", "null"}) {
    SCOPED_TRACE(json);
    Options o = MustOptions(Settings(json));
    // Must be an ASSERT, since the next lines dereference the optional.
    ASSERT_TRUE(o.Timeouts);
    EXPECT_EQ(*o.Timeouts, DefaultTimeoutOptions());
    EXPECT_EQ(o.Timeouts->Timeout, seconds(30));
    EXPECT_EQ(o.Timeouts->MaxIdleConnsPerHost, 100);
    EXPECT_FALSE(o.TLS);
    EXPECT_FALSE(o.BasicAuth);
    EXPECT_FALSE(o.ProxyOptions);
    EXPECT_TRUE(o.Header.empty());
    EXPECT_FALSE(o.Middlewares);
    EXPECT_EQ(o.Labels, (std::map<std::string, std::string>{{"datasource_name", "My Prom"},
                                                            {"datasource_uid", "abc"},
                                                            {"datasource_type", "prometheus"}}));
    // Only the presence of the entry is checked, not what it holds.
    EXPECT_EQ(o.CustomOptions.count("vistrelSecureData"), 1u);
  }
}

TEST(SettingsTest, LenientNumbers) {
  struct Case {
    const char* json;
    std::chrono::nanoseconds timeout;
    std::int64_t max_idle;
    std::chrono::nanoseconds idle;
  };
  // An absent key keeps its default (30 s, 100 connections, 90 s), while a present key of the
  // wrong type, null included, gives zero. Fractions are cut toward zero: 2.7 becomes 2, -1.5
  // becomes -1 and 7.9 becomes 7. A signed 64-bit count of nanoseconds ends near 9.22e9 seconds,
  // so the clamped 9200000000 s still fits where 1e300 would not.
  const Case cases[] = {
      {R"({"timeout": 2.7})", seconds(2), 100, seconds(90)},
      {R"({"timeout": "5"})", seconds(0), 100, seconds(90)},  // present but not a number: zero
      {R"({"timeout": -1.5, "httpMaxIdleConns": 7.9})", seconds(-1), 7, seconds(90)},
      {R"({"httpMaxIdleConns": true, "httpIdleConnTimeout": null})", seconds(30), 0, seconds(0)},
      {R"({"timeout": 1e300})", seconds(9200000000), 100, seconds(90)},  // clamped, not wrapped
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.json);
    Options o = MustOptions(Settings(tc.json));
    EXPECT_EQ(o.Timeouts->Timeout, tc.timeout);
    EXPECT_EQ(o.Timeouts->MaxIdleConns, tc.max_idle);
    EXPECT_EQ(o.Timeouts->IdleConnTimeout, tc.idle);
  }
}

TEST(SettingsTest, CustomHeaderScan) {
  struct Case {
    const char* name;
    const char* json;
    std::map<std::string, std::string> secure;
    backend::Header::Map want;
  };
  // Names in jsonData pair with secure values by number, starting at 1. A gap ends the scan, so
  // with names 1 and 3 the third is not reached, but a name that merely lacks its value is passed
  // over and the scan goes on to 2. Values under one canonical name keep their numeric order.
  const Case cases[] = {
      {"stops at the first missing name",
       R"({"httpHeaderName1": "x-a", "httpHeaderName3": "x-c"})",
       {{"httpHeaderValue1", "1"}, {"httpHeaderValue3", "3"}},
       {{"X-A", {"1"}}}},
      {"a name without a value adds nothing",
       R"({"httpHeaderName1": "x-a", "httpHeaderName2": "x-b"})",
       {{"httpHeaderValue2", "2"}},
       {{"X-B", {"2"}}}},
      {"same canonical name twice collects both",
       R"({"httpHeaderName1": "x-custom-id", "httpHeaderName2": "X-CUSTOM-ID"})",
       {{"httpHeaderValue1", "a"}, {"httpHeaderValue2", "b"}},
       {{"X-Custom-Id", {"a", "b"}}}},
      {"a non-text name ends the scan",
       R"({"httpHeaderName1": 5, "httpHeaderName2": "x-b"})",
       {{"httpHeaderValue1", "1"}, {"httpHeaderValue2", "2"}},
       {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Options o = MustOptions(Settings(tc.json, tc.secure));
    // Comparing the whole map also catches a header that should not have been added.
    EXPECT_EQ(o.Header.map(), tc.want);
  }
}

TEST(SettingsTest, BasicAuthSources) {
  struct Case {
    const char* name;
    bool settings_basic_auth;
    std::string settings_user;
    std::string json;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // Both passwords are present in every row, so the result shows which one was chosen: "p" goes
  // with the plain user, "bp" with either form of basic auth.
  const std::map<std::string, std::string> secure = {{"password", "p"}, {"basicAuthPassword", "bp"}};
  const Case cases[] = {
      {"user and password", false, "u", "{}", std::make_pair("u", "p")},
      {"basic auth enabled wins", true, "u", "{}", std::make_pair("bu", "bp")},
      {"jsonData basic auth stands", false, "", R"({"basicAuth": true, "basicAuthUser": "ju"})",
       std::make_pair("ju", "bp")},
      {"nothing", false, "", R"({"basicAuthUser": "ju"})", std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = Settings(tc.json, secure);
    s.BasicAuthEnabled = tc.settings_basic_auth;
    // Set even where the basic auth flag is off, so those rows also prove that this user name is
    // ignored without the flag.
    s.BasicAuthUser = "bu";
    s.User = tc.settings_user;
    Options o = MustOptions(s);
    // Stops the test on a mismatch, because the block below dereferences the result whenever a
    // value is wanted.
    ASSERT_EQ(o.BasicAuth.has_value(), tc.want.has_value());
    if (tc.want) {
      EXPECT_EQ(o.BasicAuth->User, tc.want->first);
      EXPECT_EQ(o.BasicAuth->Password, tc.want->second);
    }
  }
}

TEST(SettingsTest, TLSOptions) {
  // Every block gets all three secrets, so an empty certificate field or missing TLS options come
  // from the jsonData switches, not from missing material.
  const std::map<std::string, std::string> secure = {
      {"tlsCACert", "CA"}, {"tlsClientCert", "CERT"}, {"tlsClientKey", "KEY"}};
  {
    Options o = MustOptions(Settings(R"({"tlsSkipVerify": true, "serverName": "s"})", secure));
    ASSERT_TRUE(o.TLS);
    EXPECT_TRUE(o.TLS->InsecureSkipVerify);
    EXPECT_EQ(o.TLS->CACertificate, "");
    EXPECT_EQ(o.TLS->ServerName, "");  // only read with tlsAuth or tlsAuthWithCACert
  }
  {
    // This one switch brings in the CA, the client pair and the server name together, without
    // tlsAuth being set.
    Options o = MustOptions(Settings(R"({"tlsAuthWithCACert": true, "serverName": "s"})", secure));
    ASSERT_TRUE(o.TLS);
    EXPECT_FALSE(o.TLS->InsecureSkipVerify);
    EXPECT_EQ(o.TLS->CACertificate, "CA");
    EXPECT_EQ(o.TLS->ClientCertificate, "CERT");
    EXPECT_EQ(o.TLS->ClientKey, "KEY");
    EXPECT_EQ(o.TLS->ServerName, "s");
    // Zero means no bound was chosen; the transport then leaves curl's default TLS version in
    // place.
    EXPECT_EQ(o.TLS->MinVersion, 0);
  }
  {
    // The text "yes" is not a boolean and counts as false, so verification stays on and no TLS
    // options are made, despite the secrets.
    Options o = MustOptions(Settings(R"({"tlsSkipVerify": "yes"})", secure));
    EXPECT_FALSE(o.TLS);
  }
}

// The toggle is the second entry of a comma-separated list, so the list must be split to find it.
// TLS options then appear although the settings ask for none, with both bounds at 0x0304, the
// protocol number of TLS 1.3.
TEST(SettingsTest, ForceTLS13Toggle) {
  auto cfg = std::make_shared<config::VistrelCfg>(
      std::map<std::string, std::string>{{"VL_INSTANCE_FEATURE_TOGGLES_ENABLE", "other,pluginsForceTls13"}});
  core::Context ctx = config::WithVistrelConfig(core::Context(), cfg);
  Options o = MustOptions(Settings("{}"), ctx);
  ASSERT_TRUE(o.TLS);
  EXPECT_EQ(o.TLS->MinVersion, 0x0304);
  EXPECT_EQ(o.TLS->MaxVersion, 0x0304);
  EXPECT_FALSE(o.TLS->InsecureSkipVerify);
}

TEST(SettingsTest, SecureSocksProxyOptions) {
  auto cfg = std::make_shared<config::VistrelCfg>(
      std::map<std::string, std::string>{{"VL_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
                                         {"VL_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", "proxy:1080"}});
  core::Context ctx = config::WithVistrelConfig(core::Context(), cfg);
  {
    // The proxy timeouts follow the same lenient reading: 4.5 is cut to 4 seconds and the text "x"
    // gives a keep-alive of zero.
    Options o = MustOptions(Settings(R"({"enableSecureSocksProxy": true, "timeout": 4.5, "keepAlive": "x"})",
                                     {{"secureSocksProxyPassword", "pw"}}),
                            ctx);
    ASSERT_TRUE(o.ProxyOptions);
    EXPECT_TRUE(o.ProxyOptions->SecureSocksProxyEnabled());
    EXPECT_EQ(o.ProxyOptions->Auth->Username, "abc");  // the UID when no user name is set
    EXPECT_EQ(o.ProxyOptions->Auth->Password, "pw");
    EXPECT_EQ(o.ProxyOptions->Timeouts->Timeout, seconds(4));
    EXPECT_EQ(o.ProxyOptions->Timeouts->KeepAlive, seconds(0));
    EXPECT_EQ(o.ProxyOptions->ClientCfg->ProxyAddress, "proxy:1080");
    EXPECT_EQ(o.ProxyOptions->DatasourceName, "My Prom");
    // The proxy is not built into this library: the client must not quietly
    // connect around it.
    auto client = New(o);
    ASSERT_FALSE(client.ok());
  }
  // The host allows the proxy here, but the text "true" is not the boolean the data source must
  // give.
  EXPECT_FALSE(MustOptions(Settings(R"({"enableSecureSocksProxy": "true"})"), ctx).ProxyOptions);

  // A malformed host value fails the conversion even for a data source whose empty settings never
  // ask for the proxy.
  auto bad = std::make_shared<config::VistrelCfg>(
      std::map<std::string, std::string>{{"VL_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
                                         {"VL_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "yes"}});
  auto failed = HTTPClientOptions(config::WithVistrelConfig(core::Context(), bad), Settings("{}"));
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("value must be a boolean"), std::string::npos);
}

TEST(SettingsTest, BadJSONIsAnError) {
  // The array, text and number are valid JSON but not objects; the lone brace does not parse at
  // all.
  for (const char* json : {"[1, 2]", "{", "\"text\"", "42"}) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(HTTPClientOptions(core::Context(), Settings(json)).ok());
  }
}

TEST(SettingsTest, TextKeysOfOtherTypesCountAsAbsent) {
  auto s = ParseHTTPSettings(R"({"access": 1, "url": ["x"], "basicAuth": true, "basicAuthUser": {}})", {});
  ASSERT_TRUE(s.ok());
  // The numeric "access" falls back to the default "proxy", whereas the other mistyped texts below
  // fall back to empty.
  EXPECT_EQ(s.value().Access, "proxy");
  EXPECT_EQ(s.value().URL, "");
  // A correctly typed key keeps its value even when its neighbours have the wrong type.
  EXPECT_TRUE(s.value().BasicAuthEnabled);
  EXPECT_EQ(s.value().BasicAuthUser, "");
}

}  // namespace
}  // namespace sdk::backend::httpclient
