// Error sources: every failure is blamed either on the plugin or on the
// service it talks to ("downstream"), which the host uses to tell its own
// faults from its users' services' faults.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/context.h"
#include "sdk/core/error.h"

namespace sdk::experimental::status {

// "plugin" or "downstream"; anything else is invalid.
class Source {
 public:
  Source() = default;
  explicit Source(std::string v) : v_(std::move(v)) {}
  static Source Plugin() { return Source("plugin"); }
  static Source Downstream() { return Source("downstream"); }
  bool IsValid() const { return v_ == "plugin" || v_ == "downstream"; }
  // The value when valid, else "plugin".
  std::string String() const { return IsValid() ? v_ : "plugin"; }
  // The value as stored (possibly empty).
  const std::string& raw() const { return v_; }
  bool operator==(const Source& o) const { return v_ == o.v_; }

 private:
  std::string v_;
};

// An error-with-source: its text is err's text and it unwraps to err.
core::Error NewErrorWithSource(const core::Error& err, const Source& source);
core::Error DownstreamError(const core::Error& err);
core::Error PluginError(const core::Error& err);
// DownstreamErrorf: text formatted by the caller, wrapping the given causes.
core::Error DownstreamErrorf(std::string text, std::vector<core::Error> causes = {});
// The source of the first error-with-source in the chain, if any.
std::optional<Source> SourceOf(const core::Error& err);

bool IsCancelledError(const core::Error& err);
bool IsDownstreamError(const core::Error& err);
bool IsDownstreamHTTPError(const core::Error& err);

// The per-call source holder.
core::Context InitSource(const core::Context& ctx);  // holder preset to "plugin"
core::Error WithSource(const core::Context& ctx, const Source& source);
Source ErrorSourceFromContext(const core::Context& ctx);

// HTTP-style status of a failed query (statusFromError).
int StatusFromError(const core::Error& err);
// The standard reason phrase, or "Internal Server Error" for unknown codes.
std::string StatusText(int code);
inline bool IsValidStatus(int code) { return code >= 100 && code <= 599; }

}  // namespace sdk::experimental::status
