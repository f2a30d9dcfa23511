// Build information stored in the executable at build time.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "sdk/core/result.h"

namespace sdk::internal::buildinfo {

struct Info {
  std::int64_t Time = 0;  // milliseconds since the Unix epoch
  std::string PluginID;
  std::string Version;

  // {"time":...,"pluginID":"...","version":"..."}, empty members left out.
  std::string JSON() const;
  // The link-time settings that store this information: "main.pluginID",
  // "main.version" (each only when set) and the document itself under
  // "buildinfo.json" (left out when it cannot be encoded).
  std::map<std::string, std::string> AppendFlags() const;
};

// The stored information; "build info was not set when this was compiled"
// when the executable carries none.
core::Result<Info> GetBuildInfo();
// Parses a stored document.
core::Result<Info> ParseInfo(const std::string& json);

// -version prints the version, otherwise the JSON document; each with a
// line feed on standard output.
core::Error RunInfoMode(bool version_only);

}  // namespace sdk::internal::buildinfo
