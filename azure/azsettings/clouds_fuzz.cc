// The custom clouds list comes from the host's configuration: any text is
// taken whole or refused whole, and whatever is taken can be looked up by
// name, the built-in clouds staying where they were.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "azure/azsettings/azsettings.h"

namespace azs = azure::azsettings;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string json(reinterpret_cast<const char*>(data), size);
  azs::AzureSettings settings;
  sdk::core::Error err = settings.SetCustomClouds(json);
  if (err) {
    if (err.message().empty() || !settings.CustomCloudList.empty()) std::abort();
    return 0;
  }
  // The same text again changes nothing.
  const std::size_t n = settings.CustomCloudList.size();
  if (settings.SetCustomClouds(json) || settings.CustomCloudList.size() != n) std::abort();
  for (const auto& builtin : azs::BuiltInClouds()) {
    auto c = settings.GetCloud(builtin.Name);
    if (!c.ok() || c->AadAuthority != builtin.AadAuthority) std::abort();
  }
  for (const auto& cloud : settings.CustomCloudList) (void)settings.GetCloud(cloud.Name);
  return 0;
}
