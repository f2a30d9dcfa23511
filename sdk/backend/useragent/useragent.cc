#include "sdk/backend/useragent/useragent.h"

#include <regex>

namespace sdk::backend::useragent {
namespace {
const core::ContextKey<UserAgentPtr> kUserAgent("useragent");
}

core::Result<UserAgent> UserAgent::Parse(const std::string& text) {
  static const std::regex re(
      R"re(^Vistrel/([0-9]+\.[0-9]+\.[0-9]+(?:[^\s]+)?) \(([a-zA-Z0-9]+); ([a-zA-Z0-9]+)\)$)re");
  std::smatch m;
  if (!std::regex_match(text, m, re)) return core::NewError("invalid user agent format");
  UserAgent ua;
  ua.vistrelVersion_ = m[1];
  ua.os_ = m[2];
  ua.arch_ = m[3];
  return ua;
}

UserAgent UserAgent::Unknown() {
  UserAgent ua;
  ua.vistrelVersion_ = "0.0.0";
  ua.os_ = "unknown";
  ua.arch_ = "unknown";
  ua.unknown_ = true;
  return ua;
}

std::string UserAgent::String() const {
  return "Vistrel/" + vistrelVersion_ + " (" + os_ + "; " + arch_ + ")";
}

core::Context WithUserAgent(const core::Context& ctx, UserAgentPtr ua) {
  return ctx.WithValue(kUserAgent, std::move(ua));
}

UserAgent FromContext(const core::Context& ctx) {
  const UserAgentPtr* p = ctx.Value(kUserAgent);
  if (p && *p) return **p;
  return UserAgent::Unknown();
}

}  // namespace sdk::backend::useragent
