// The host's user agent ("Vistrel/<version> (<os>; <arch>)").
#pragma once

#include <memory>
#include <string>

#include "sdk/core/context.h"
#include "sdk/core/result.h"

namespace sdk::backend::useragent {

class UserAgent {
 public:
  static core::Result<UserAgent> Parse(const std::string& text);
  static UserAgent Unknown();
  std::string String() const;
  const std::string& VistrelVersion() const { return vistrelVersion_; }
  const std::string& Os() const { return os_; }
  const std::string& Arch() const { return arch_; }
  bool IsUnknown() const { return unknown_; }

 private:
  std::string vistrelVersion_;
  std::string arch_;
  std::string os_;
  bool unknown_ = false;
};

using UserAgentPtr = std::shared_ptr<const UserAgent>;

core::Context WithUserAgent(const core::Context& ctx, UserAgentPtr ua);
// The stored agent, or an unknown one (0.0.0, unknown, unknown).
UserAgent FromContext(const core::Context& ctx);

}  // namespace sdk::backend::useragent
