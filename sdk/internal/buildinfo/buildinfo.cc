/*
 * Turns build information into a JSON document and back, and reads the document linked into the
 * executable. JSON writes what ParseInfo reads, and AppendFlags packs the same values as link-time
 * settings. At run time RunInfoMode gets the embedded string through GetBuildInfo, which parses
 * it, and prints either the version or the document.
 */
#include "sdk/internal/buildinfo/buildinfo.h"

#include <simdjson.h>

#include <cstdio>

#include "sdk/core/format.h"

// Defined by the plugin executable's generated build-information source; a
// binary built without it (tests, tools) has no build information.
extern "C" {
// Being weak, the symbol may stay undefined without a link error; its address is then null.
__attribute__((weak)) extern const char* const vistrel_plugin_build_info;
}

namespace sdk::internal::buildinfo {

std::string Info::JSON() const {
  std::string out = "{";
  bool first = true;
  // Puts a comma before each member except the first one written, whichever that is: with only
  // Version set to 2.0 the result is {"version":"2.0"}.
  auto sep = [&] {
    if (!first) out += ',';
    first = false;
  };
  // Zero means unset, so the epoch itself cannot be represented.
  if (Time != 0) {
    sep();
    out += "\"time\":" + std::to_string(Time);
  }
  if (!PluginID.empty()) {
    sep();
    out += "\"pluginID\":";
    core::AppendJSONString(out, PluginID);
  }
  if (!Version.empty()) {
    sep();
    out += "\"version\":";
    core::AppendJSONString(out, Version);
  }
  out += '}';
  return out;
}

std::map<std::string, std::string> Info::AppendFlags() const {
  std::map<std::string, std::string> flags;
  if (!PluginID.empty()) flags["main.pluginID"] = PluginID;
  if (!Version.empty()) flags["main.version"] = Version;
  // Set even when the other two flags are absent; an empty Info gives "{}".
  flags["buildinfo.json"] = JSON();
  return flags;
}

core::Result<Info> ParseInfo(const std::string& json) {
  simdjson::ondemand::parser parser;
  // simdjson reads past the end of its input, so the text is copied into a buffer with the padding
  // it needs.
  simdjson::padded_string padded(json);
  simdjson::ondemand::document doc;
  if (parser.iterate(padded).get(doc)) return core::NewError("invalid build info document");
  simdjson::ondemand::object obj;
  if (doc.get_object().get(obj)) return core::NewError("invalid build info document");
  Info info;
  // Unknown keys are skipped, missing ones keep their defaults, and a repeated key overwrites the
  // earlier value.
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return core::NewError("invalid build info document");
    if (key == "time") {
      if (field.value().get_int64().get(info.Time)) return core::NewError("invalid build info time");
    } else if (key == "pluginID" || key == "version") {
      std::string_view v;
      if (field.value().get_string().get(v)) return core::NewError("invalid build info " + std::string(key));
      (key == "pluginID" ? info.PluginID : info.Version) = std::string(v);
    }
  }
  return info;
}

core::Result<Info> GetBuildInfo() {
  // The address has to be tested first: reading the pointer while the symbol is undefined would
  // crash.
  if (&vistrel_plugin_build_info == nullptr || vistrel_plugin_build_info == nullptr ||
      vistrel_plugin_build_info[0] == '\0') {
    return core::NewError("build info was not set when this was compiled");
  }
  return ParseInfo(vistrel_plugin_build_info);
}

core::Error RunInfoMode(bool version_only) {
  auto info = GetBuildInfo();
  // On failure nothing is written to standard output; the caller gets the wrapped error.
  if (!info.ok()) return core::Wrap(info.error(), "get build info");
  std::string out = version_only ? info->Version : info->JSON();
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return core::Error();
}

}  // namespace sdk::internal::buildinfo
