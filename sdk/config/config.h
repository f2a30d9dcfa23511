// The host's configuration values that arrive with every call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdk/core/context.h"
#include "sdk/core/result.h"
#include "sdk/experimental/featuretoggles/featuretoggles.h"

namespace sdk::config {

struct ClientCfg {
  std::string ClientCert;
  std::string ClientKey;
  std::vector<std::string> RootCAs;
  std::string ClientCertVal;
  std::string ClientKeyVal;
  std::vector<std::string> RootCAsVals;
  std::string ProxyAddress;
  std::string ServerName;
  bool AllowInsecure = false;
};

struct Proxy {
  std::optional<ClientCfg> clientCfg;
};

class VistrelCfg {
 public:
  VistrelCfg() = default;
  explicit VistrelCfg(std::map<std::string, std::string> config) : config_(std::move(config)) {}

  std::string Get(const std::string& key) const;
  const std::map<std::string, std::string>& Config() const { return config_; }
  experimental::featuretoggles::FeatureToggles FeatureToggles() const;
  std::int64_t ResponseLimit() const;
  core::Result<int> ConcurrentQueryCount() const;
  // No proxy (nullopt) unless the secure SOCKS proxy is switched on.
  core::Result<std::optional<Proxy>> GetProxy() const;
  // A short fingerprint of the proxy client key for instance keys.
  std::string ProxyHash() const;

 private:
  std::map<std::string, std::string> config_;
};

using VistrelCfgPtr = std::shared_ptr<const VistrelCfg>;

bool Equal(const VistrelCfg* a, const VistrelCfg* b);
std::vector<std::string> Diff(const VistrelCfg* a, const VistrelCfg* b);

core::Context WithVistrelConfig(const core::Context& ctx, VistrelCfgPtr cfg);
// Never null: a new empty configuration when the context has none.
VistrelCfgPtr VistrelConfigFromContext(const core::Context& ctx);

}  // namespace sdk::config
