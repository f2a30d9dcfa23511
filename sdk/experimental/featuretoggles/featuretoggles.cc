/*
 * Splits comma-separated text into a set of names, and keeps one such set for the whole process,
 * parsed from an environment variable on first use.
 */
#include "sdk/experimental/featuretoggles/featuretoggles.h"

#include <cstdlib>

namespace sdk::experimental::featuretoggles {

FeatureToggles FeatureToggles::Parse(std::string_view text) {
  FeatureToggles t;
  if (text.empty()) return t;
  std::size_t start = 0;
  for (;;) {
    // "a,,b" yields "a", "" and "b"; "a," yields "a" and "".
    std::size_t comma = text.find(',', start);
    t.enabled_.insert(std::string(
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return t;
}

const FeatureToggles& FromEnvironment() {
  static const FeatureToggles t = [] {
    const char* v = std::getenv("VL_INSTANCE_FEATURE_TOGGLES_ENABLE");
    return FeatureToggles::Parse(v ? v : "");
  }();
  return t;
}

}  // namespace sdk::experimental::featuretoggles
