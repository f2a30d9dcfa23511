#include "sdk/backend/httpclient/settings.h"

#include <simdjson.h>

#include <cmath>
#include <limits>

#include "sdk/config/config.h"

namespace sdk::backend::httpclient {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// A view over the decoded jsonData object that applies the lenient rules:
// absent keys give the default, present keys of the wrong type give zero.
class JSONView {
 public:
  explicit JSONView(simdjson::dom::object obj, bool present) : obj_(obj), present_(present) {}

  bool Has(std::string_view key) const {
    if (!present_) return false;
    simdjson::dom::element e;
    return obj_.at_key(key).get(e) == simdjson::SUCCESS;
  }

  std::optional<simdjson::dom::element> Get(std::string_view key) const {
    if (!present_) return std::nullopt;
    simdjson::dom::element e;
    if (obj_.at_key(key).get(e) != simdjson::SUCCESS) return std::nullopt;
    return e;
  }

  // Texts of another type count as absent.
  std::string Text(std::string_view key, std::string fallback = "") const {
    auto e = Get(key);
    if (!e) return fallback;
    std::string_view s;
    if (e->get(s) != simdjson::SUCCESS) return fallback;
    return std::string(s);
  }
  bool IsText(std::string_view key) const {
    auto e = Get(key);
    return e && e->is_string();
  }

  bool Bool(std::string_view key) const {
    auto e = Get(key);
    if (!e) return false;
    bool b = false;
    if (e->get(b) != simdjson::SUCCESS) return false;
    return b;
  }

  // A number of seconds, truncated; a present non-number gives zero.
  nanoseconds Seconds(std::string_view key, nanoseconds fallback) const {
    auto e = Get(key);
    if (!e) return fallback;
    auto v = Number(*e);
    if (!v) return nanoseconds(0);
    double secs = std::trunc(*v);
    constexpr double kMaxSeconds = 9.2e9;  // int64 nanoseconds hold ~292 years
    if (secs > kMaxSeconds) secs = kMaxSeconds;
    if (secs < -kMaxSeconds) secs = -kMaxSeconds;
    return std::chrono::duration_cast<nanoseconds>(seconds(static_cast<std::int64_t>(secs)));
  }

  std::int64_t Count(std::string_view key, std::int64_t fallback) const {
    auto e = Get(key);
    if (!e) return fallback;
    auto v = Number(*e);
    if (!v) return 0;
    double c = std::trunc(*v);
    if (c >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (c <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(c);
  }

 private:
  static std::optional<double> Number(simdjson::dom::element e) {
    if (!e.is_number()) return std::nullopt;
    double d = 0;
    if (e.get(d) != simdjson::SUCCESS) return std::nullopt;
    return d;
  }

  simdjson::dom::object obj_;
  bool present_;
};

std::string SecureValue(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

const char* TypeName(simdjson::dom::element_type t) {
  switch (t) {
    case simdjson::dom::element_type::ARRAY:
      return "array";
    case simdjson::dom::element_type::STRING:
      return "string";
    case simdjson::dom::element_type::BOOL:
      return "bool";
    default:
      return "number";
  }
}

// Decodes jsonData; an empty text or JSON null counts as none.
core::Error WithJSONView(simdjson::dom::parser& parser, const std::string& json_data,
                         const std::function<core::Error(const JSONView&, bool present)>& fn) {
  if (json_data.empty()) return fn(JSONView(simdjson::dom::object(), false), false);
  simdjson::dom::element root;
  auto err = parser.parse(json_data).get(root);
  if (err != simdjson::SUCCESS) {
    return core::NewError(std::string("invalid jsonData: ") + simdjson::error_message(err));
  }
  if (root.is_null()) return fn(JSONView(simdjson::dom::object(), false), false);
  simdjson::dom::object obj;
  if (root.get(obj) != simdjson::SUCCESS) {
    return core::NewError(std::string("json: cannot unmarshal ") + TypeName(root.type()) +
                          " into a jsonData object");
  }
  return fn(JSONView(obj, true), true);
}

}  // namespace

core::Result<HTTPSettings> ParseHTTPSettings(const std::string& json_data,
                                             const std::map<std::string, std::string>& secure) {
  HTTPSettings s;
  simdjson::dom::parser parser;
  core::Error err = WithJSONView(parser, json_data, [&](const JSONView& j, bool present) -> core::Error {
    s.Access = j.Text("access", "proxy");
    s.URL = j.Text("url");
    s.BasicAuthEnabled = j.Bool("basicAuth");
    if (s.BasicAuthEnabled) {
      s.BasicAuthUser = j.Text("basicAuthUser");
      s.BasicAuthPassword = SecureValue(secure, "basicAuthPassword");
    }
    s.Timeout = j.Seconds("timeout", seconds(30));
    s.DialTimeout = j.Seconds("dialTimeout", seconds(10));
    s.KeepAlive = j.Seconds("httpKeepAlive", seconds(30));
    s.TLSHandshakeTimeout = j.Seconds("httpTLSHandshakeTimeout", seconds(10));
    s.ExpectContinueTimeout = j.Seconds("httpExpectContinueTimeout", seconds(1));
    s.MaxConnsPerHost = j.Count("httpMaxConnsPerHost", 0);
    s.MaxIdleConns = j.Count("httpMaxIdleConns", 100);
    s.MaxIdleConnsPerHost = j.Count("httpMaxIdleConnsPerHost", 100);
    s.IdleConnTimeout = j.Seconds("httpIdleConnTimeout", seconds(90));
    s.TLSClientAuth = j.Bool("tlsAuth");
    s.TLSAuthWithCACert = j.Bool("tlsAuthWithCACert");
    s.TLSSkipVerify = j.Bool("tlsSkipVerify");
    if (s.TLSClientAuth || s.TLSAuthWithCACert) {
      s.TLSServerName = j.Text("serverName");
      s.TLSCACert = SecureValue(secure, "tlsCACert");
      s.TLSClientCert = SecureValue(secure, "tlsClientCert");
      s.TLSClientKey = SecureValue(secure, "tlsClientKey");
    }
    // Numbered custom headers: the scan ends at the first missing name; a
    // name without a secret value adds nothing.
    for (int n = 1;; n++) {
      std::string num = std::to_string(n);
      if (!j.IsText("httpHeaderName" + num)) break;
      std::string name = j.Text("httpHeaderName" + num);
      auto it = secure.find("httpHeaderValue" + num);
      // An empty name could never be sent; it adds nothing either.
      if (it != secure.end() && !name.empty()) s.Header.Add(CanonicalHeaderKey(name), it->second);
    }
    s.HasJSONData = present;
    s.JSONData = present ? json_data : "{}";
    return core::Error();
  });
  if (err) return err;
  s.SecureJSONData = secure;
  return s;
}

Options HTTPSettings::HTTPClientOptions() const {
  Options o;
  o.Header = Header;
  o.Timeouts = TimeoutOptions{
      Timeout,         DialTimeout,  KeepAlive,           TLSHandshakeTimeout, ExpectContinueTimeout,
      MaxConnsPerHost, MaxIdleConns, MaxIdleConnsPerHost, IdleConnTimeout};
  if (BasicAuthEnabled) o.BasicAuth = BasicAuthOptions{BasicAuthUser, BasicAuthPassword};
  if (TLSClientAuth || TLSAuthWithCACert || TLSSkipVerify) {
    TLSOptions t;
    t.CACertificate = TLSCACert;
    t.ClientCertificate = TLSClientCert;
    t.ClientKey = TLSClientKey;
    t.InsecureSkipVerify = TLSSkipVerify;
    t.ServerName = TLSServerName;
    o.TLS = std::move(t);
  }
  return o;
}

core::Result<std::optional<ProxyOptions>> DataSourceProxyOptions(
    const backend::DataSourceInstanceSettings& s, const std::optional<config::ClientCfg>& cfg) {
  std::optional<ProxyOptions> out;
  simdjson::dom::parser parser;
  core::Error err = WithJSONView(parser, s.JSONData, [&](const JSONView& j, bool) -> core::Error {
    if (!j.Bool("enableSecureSocksProxy")) return core::Error();
    ProxyOptions p;
    p.Enabled = true;
    p.DatasourceName = s.Name;
    p.DatasourceType = s.Type;
    p.Auth = ProxyAuthOptions{j.Text("secureSocksProxyUsername", s.UID),
                              SecureValue(s.DecryptedSecureJSONData, "secureSocksProxyPassword")};
    p.Timeouts = ProxyTimeoutOptions{j.Seconds("timeout", seconds(30)), j.Seconds("keepAlive", seconds(30))};
    p.ClientCfg = cfg;
    out = std::move(p);
    return core::Error();
  });
  if (err) return err;
  return out;
}

core::Result<std::optional<ProxyOptions>> ProxyOptionsFromContext(
    const core::Context& ctx, const backend::DataSourceInstanceSettings& s) {
  auto proxy = config::VistrelConfigFromContext(ctx)->GetProxy();
  if (!proxy.ok()) return proxy.error();
  std::optional<config::ClientCfg> cfg;
  if (proxy.value()) cfg = proxy.value()->clientCfg;
  return DataSourceProxyOptions(s, cfg);
}

core::Result<Options> HTTPClientOptions(const core::Context& ctx,
                                        const backend::DataSourceInstanceSettings& s) {
  auto parsed = ParseHTTPSettings(s.JSONData, s.DecryptedSecureJSONData);
  if (!parsed.ok()) return parsed.error();
  HTTPSettings& hs = parsed.value();
  if (s.BasicAuthEnabled) {
    hs.BasicAuthEnabled = true;
    hs.BasicAuthUser = s.BasicAuthUser;
    hs.BasicAuthPassword = SecureValue(s.DecryptedSecureJSONData, "basicAuthPassword");
  } else if (!s.User.empty()) {
    hs.BasicAuthEnabled = true;
    hs.BasicAuthUser = s.User;
    hs.BasicAuthPassword = SecureValue(s.DecryptedSecureJSONData, "password");
  }
  Options o = hs.HTTPClientOptions();
  o.Labels["datasource_name"] = s.Name;
  o.Labels["datasource_uid"] = s.UID;
  o.Labels["datasource_type"] = s.Type;
  if (hs.HasJSONData) o.CustomOptions["vistrelData"] = hs.JSONData;
  o.CustomOptions["vistrelSecureData"] = hs.SecureJSONData;

  auto cfg = config::VistrelConfigFromContext(ctx);
  if (cfg->FeatureToggles().IsEnabled("pluginsForceTls13")) {
    if (!o.TLS) o.TLS = TLSOptions{};
    o.TLS->MinVersion = 0x0304;
    o.TLS->MaxVersion = 0x0304;
  }
  auto proxy = ProxyOptionsFromContext(ctx, s);
  if (!proxy.ok()) return proxy.error();
  o.ProxyOptions = std::move(proxy.value());
  return o;
}

}  // namespace sdk::backend::httpclient
