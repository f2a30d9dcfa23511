// Small readers of the process environment for the Azure settings.
#pragma once

#include <string>

#include "sdk/core/result.h"

namespace azure::azsettings::envutil {

// The variable's value; unset or empty fails with
// "environment variable '<name>' is not set".
sdk::core::Result<std::string> Get(const std::string& name);
// The first non-empty of the variable, the fallback variable, the default.
std::string GetOrFallback(const std::string& name, const std::string& fallback, const std::string& def);
// Empty gives def; otherwise a Go-style boolean or
// "environment variable '<name>' is invalid bool value '<value>'".
sdk::core::Result<bool> GetBoolOrDefault(const std::string& name, bool def);
// An empty first variable defers to the fallback variable.
sdk::core::Result<bool> GetBoolOrFallback(const std::string& name, const std::string& fallback, bool def);

}  // namespace azure::azsettings::envutil
