// Structured logger: one JSON object per line on standard error, the format
// the host reads and files under the plugin.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "sdk/core/context.h"
#include "sdk/core/error.h"

namespace sdk::backend::log {

enum class Level : int { kNoLevel = 0, kTrace = 1, kDebug = 2, kInfo = 3, kWarn = 4, kError = 5 };

// A captured stack trace; as the last element of an odd list it is written
// under "stacktrace".
struct Stacktrace {
  std::string text;
};

// Text that the logger writes as is (the logger's formatting kind).
struct Formatted {
  std::string text;
};

// One element of a key/value list.
class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string,
                               core::Error, Stacktrace, Formatted, std::vector<std::string>>;
  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}                   // NOLINT
  Value(bool b) : v_(b) {}                                 // NOLINT
  Value(const char* s) : v_(std::string(s ? s : "")) {}    // NOLINT
  Value(std::string s) : v_(std::move(s)) {}               // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}        // NOLINT
  Value(double d) : v_(d) {}                               // NOLINT
  Value(float d) : v_(static_cast<double>(d)) {}           // NOLINT
  Value(core::Error e) : v_(std::move(e)) {}               // NOLINT
  Value(Stacktrace s) : v_(std::move(s)) {}                // NOLINT
  Value(Formatted f) : v_(std::move(f)) {}                 // NOLINT
  Value(std::vector<std::string> l) : v_(std::move(l)) {}  // NOLINT
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Value(T n) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<std::int64_t>(n);
    } else {
      v_ = static_cast<std::uint64_t>(n);
    }
  }
  const Storage& storage() const { return v_; }
  // The default text form, used for keys.
  std::string Text() const;

 private:
  Storage v_;
};

using Pairs = std::vector<Value>;

// Receives finished lines (each ends with a line feed).
using Writer = std::function<void(std::string_view line)>;

// A writer onto a file descriptor. All writers of one descriptor share one
// output lock, so the records of every logger on that stream (the default
// logger, component loggers, the data source's) never interleave; each record
// goes out whole, a short or interrupted write being continued.
Writer StreamWriter(int fd);

class Logger {
 public:
  // A logger at debug level writing to standard error.
  Logger();
  // A logger writing through the given writer, for tests and tools.
  Logger(Writer writer, Level level);

  void Debug(std::string_view msg, const Pairs& kv = {}) const { Log(Level::kDebug, msg, kv); }
  void Info(std::string_view msg, const Pairs& kv = {}) const { Log(Level::kInfo, msg, kv); }
  void Warn(std::string_view msg, const Pairs& kv = {}) const { Log(Level::kWarn, msg, kv); }
  void Error(std::string_view msg, const Pairs& kv = {}) const { Log(Level::kError, msg, kv); }
  void Log(Level level, std::string_view msg, const Pairs& kv) const;

  Level GetLevel() const;
  Logger With(const Pairs& kv) const;
  Logger FromContext(const core::Context& ctx) const;
  // Swaps the output shared by this logger and all loggers made from it.
  void Reset(Writer writer, Level level);

 private:
  struct Output;
  std::shared_ptr<Output> out_;
  Pairs pairs_;
};

// The default logger, created at process start.
const Logger& DefaultLogger();
// Redirects the default logger and every logger made from it (tests, tools).
void SetDefaultWriter(Writer writer, Level level = Level::kDebug);
// New(): a fresh default-format logger; component loggers add ("logger", name).
Logger New();

// Contextual attributes: appended to any list already in the context.
core::Context WithContextualAttributes(const core::Context& ctx, const Pairs& pairs);
Pairs ContextualAttributesFromContext(const core::Context& ctx);

// Encodes one record (exposed for tests).
std::string FormatRecord(Level level, std::string_view msg, const Pairs& own, const Pairs& call);

// "2024-05-01T12:00:00.000000+02:00" in local time, "Z" for UTC.
std::string FormatTimestamp(core::TimePoint t);

}  // namespace sdk::backend::log
