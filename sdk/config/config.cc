#include "sdk/config/config.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <charconv>
#include <set>

#include "sdk/backend/log/log.h"
#include "sdk/core/format.h"

namespace sdk::config {
namespace {

const core::ContextKey<VistrelCfgPtr> kConfigKey("config.vistrelCfg");

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

template <typename T>
std::optional<T> ParseInt(const std::string& s) {
  T v{};
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') b++;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e || b == e) return std::nullopt;
  return v;
}

}  // namespace

std::string VistrelCfg::Get(const std::string& key) const {
  auto it = config_.find(key);
  return it == config_.end() ? std::string() : it->second;
}

experimental::featuretoggles::FeatureToggles VistrelCfg::FeatureToggles() const {
  return experimental::featuretoggles::FeatureToggles::Parse(Get("VL_INSTANCE_FEATURE_TOGGLES_ENABLE"));
}

std::int64_t VistrelCfg::ResponseLimit() const {
  return ParseInt<std::int64_t>(Get("VL_RESPONSE_LIMIT")).value_or(0);
}

core::Result<int> VistrelCfg::ConcurrentQueryCount() const {
  auto it = config_.find("VL_CONCURRENT_QUERY_COUNT");
  if (it == config_.end()) return core::NewError("ConcurrentQueryCount not set in config");
  auto v = ParseInt<int>(it->second);
  if (!v) return core::NewError("ConcurrentQueryCount cannot be converted to integer");
  return *v;
}

core::Result<std::optional<Proxy>> VistrelCfg::GetProxy() const {
  if (Get("VL_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED") != "true") return std::optional<Proxy>();
  ClientCfg c;
  const std::string insecure_key = "VL_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE";
  std::string insecure = Get(insecure_key);
  if (!insecure.empty()) {
    auto b = core::ParseBool(insecure);
    if (!b) {
      core::Error parse =
          core::NewError("strconv.ParseBool: parsing " + core::Quote(insecure) + ": invalid syntax");
      return core::Wrap(parse, "parsing " + insecure_key + ", value must be a boolean");
    }
    c.AllowInsecure = *b;
  }
  std::string root_vals = Get("VL_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT_VALS");
  if (!root_vals.empty()) c.RootCAsVals = Split(root_vals, ',');
  c.ClientCert = Get("VL_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT");
  c.ClientCertVal = Get("VL_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT_VAL");
  c.ClientKey = Get("VL_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY");
  c.ClientKeyVal = Get("VL_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL");
  c.RootCAs = Split(Get("VL_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT"), ' ');
  c.ProxyAddress = Get("VL_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS");
  c.ServerName = Get("VL_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME");
  Proxy p;
  p.clientCfg = std::move(c);
  return std::optional<Proxy>(std::move(p));
}

std::string VistrelCfg::ProxyHash() const {
  std::string key = Get("VL_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL");
  if (key.empty()) return "";
  const auto& logger = backend::log::DefaultLogger();
  BIO* bio = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = bio ? PEM_read_bio(bio, &name, &header, &data, &len) : 0;
  BIO_free(bio);
  std::string type = name ? name : "";
  std::string content(reinterpret_cast<char*>(data), data ? static_cast<std::size_t>(len) : 0);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (!ok) {
    logger.Warn("ProxyHash(): key contents are not PEM-encoded");
    return "";
  }
  if (type != "PRIVATE KEY") {
    logger.Warn("ProxyHash(): key contents are not PEM-encoded private key");
    return "";
  }
  if (content.size() <= 2) {
    logger.Warn("ProxyHash(): key contents too short");
    return "";
  }
  // Four characters from a digest of the key, so that no key bytes ever
  // reach an instance key or a log line.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
  unsigned char out[8] = {};
  EVP_EncodeBlock(out, digest, 3);
  return std::string(reinterpret_cast<char*>(out), 4);
}

bool Equal(const VistrelCfg* a, const VistrelCfg* b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  const auto& ma = a->Config();
  const auto& mb = b->Config();
  if (ma.size() != mb.size()) return false;
  for (const auto& [k, v] : ma) {
    auto it = mb.find(k);
    if (it == mb.end() || it->second != v) return false;
  }
  return true;
}

std::vector<std::string> Diff(const VistrelCfg* a, const VistrelCfg* b) {
  std::vector<std::string> out;
  if (!a && !b) return out;
  if (!a || !b) {
    for (const auto& [k, v] : (a ? a : b)->Config()) out.push_back(k);
    return out;
  }
  std::set<std::string> keys;
  for (const auto& [k, v] : a->Config()) keys.insert(k);
  for (const auto& [k, v] : b->Config()) keys.insert(k);
  for (const auto& k : keys) {
    auto ia = a->Config().find(k);
    auto ib = b->Config().find(k);
    bool in_a = ia != a->Config().end();
    bool in_b = ib != b->Config().end();
    if (in_a != in_b || (in_a && ia->second != ib->second)) out.push_back(k);
  }
  return out;
}

core::Context WithVistrelConfig(const core::Context& ctx, VistrelCfgPtr cfg) {
  return ctx.WithValue(kConfigKey, std::move(cfg));
}

VistrelCfgPtr VistrelConfigFromContext(const core::Context& ctx) {
  const VistrelCfgPtr* p = ctx.Value(kConfigKey);
  if (p && *p) return *p;
  return std::make_shared<const VistrelCfg>();
}

}  // namespace sdk::config
