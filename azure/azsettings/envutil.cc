/*
 * Every reader here goes through one lookup that turns an unset variable into empty text, so unset
 * and empty mean the same. They differ in what an empty value leads to: an error, a second
 * variable or a default. Text that is present but no boolean is an error and never falls back to
 * the default.
 */
#include "azure/azsettings/envutil.h"

#include <cstdlib>

#include "sdk/core/format.h"

namespace azure::azsettings::envutil {

namespace core = sdk::core;

namespace {
std::string Lookup(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

core::Result<bool> ParseNamed(const std::string& name, const std::string& value) {
  if (auto b = core::ParseBool(value)) return *b;
  return core::NewError("environment variable '" + name + "' is invalid bool value '" + value + "'");
}
}  // namespace

core::Result<std::string> Get(const std::string& name) {
  std::string v = Lookup(name);
  if (v.empty()) return core::NewError("environment variable '" + name + "' is not set");
  return v;
}

std::string GetOrFallback(const std::string& name, const std::string& fallback, const std::string& def) {
  if (std::string v = Lookup(name); !v.empty()) return v;
  if (std::string v = Lookup(fallback); !v.empty()) return v;
  return def;
}

core::Result<bool> GetBoolOrDefault(const std::string& name, bool def) {
  std::string v = Lookup(name);
  if (v.empty()) return def;
  return ParseNamed(name, v);
}

// Bad text in the first variable fails at once, even when the fallback variable holds a good
// value.
core::Result<bool> GetBoolOrFallback(const std::string& name, const std::string& fallback, bool def) {
  std::string v = Lookup(name);
  if (v.empty()) return GetBoolOrDefault(fallback, def);
  return ParseNamed(name, v);
}

}  // namespace azure::azsettings::envutil
