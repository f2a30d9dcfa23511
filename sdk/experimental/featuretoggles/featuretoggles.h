// Feature toggles: a set of enabled names from the host's configuration or,
// process-wide, from the environment.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace sdk::experimental::featuretoggles {

class FeatureToggles {
 public:
  FeatureToggles() = default;
  // Splits on "," without trimming; empty pieces are names too. An empty
  // text enables nothing.
  static FeatureToggles Parse(std::string_view text);
  bool IsEnabled(std::string_view name) const { return enabled_.count(std::string(name)) > 0; }
  const std::set<std::string>& Enabled() const { return enabled_; }

 private:
  std::set<std::string> enabled_;
};

// The toggles of the process environment ("VL_INSTANCE_FEATURE_TOGGLES_ENABLE").
const FeatureToggles& FromEnvironment();

}  // namespace sdk::experimental::featuretoggles
