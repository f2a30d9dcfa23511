/*
 * Turns log calls into one-line JSON records and hands them to a writer, by default one onto
 * standard error. Logger::Log filters by level, encodes the record without a lock, then calls the
 * writer under the lock of the Output that a logger shares with all loggers derived from it.
 * Stream writers take a second lock, one per descriptor, which keeps apart the records of loggers
 * made separately. Contextual pairs travel in the Context and reach a record when FromContext adds
 * them to a logger.
 */
#include "sdk/backend/log/log.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

#include "sdk/core/format.h"

namespace sdk::backend::log {
namespace {

const char* LevelName(Level l) {
  switch (l) {
    case Level::kTrace:
      return "trace";
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    // kNoLevel ends up here, so such a record is written as info.
    default:
      return "info";
  }
}

// Appends a value as JSON; false when it cannot be represented.
bool AppendValue(std::string& out, const Value& v) {
  // Every alternative of Value::Storage needs a branch: one without would append nothing and still
  // return true, leaving a key with no value in the record.
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no NaN or infinity. The false travels up to FormatRecord, which then drops
          // all pairs of the record.
          if (!std::isfinite(x)) return false;
          core::AppendJSONFloat(out, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          core::AppendJSONString(out, x);
        } else if constexpr (std::is_same_v<T, core::Error>) {
          // An empty error becomes null rather than an empty string.
          if (x) {
            core::AppendJSONString(out, x.message());
          } else {
            out += "null";
          }
        } else if constexpr (std::is_same_v<T, Stacktrace> || std::is_same_v<T, Formatted>) {
          core::AppendJSONString(out, x.text);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          out += '[';
          for (std::size_t i = 0; i < x.size(); i++) {
            if (i) out += ',';
            core::AppendJSONString(out, x[i]);
          }
          out += ']';
        }
        return true;
      },
      v.storage());
}

// Writes the pairs of a followed by those of b as one list, without
// joining them first.
bool AppendPairs(std::string& out, const Pairs& a, const Pairs& b) {
  std::size_t n = a.size() + b.size();
  // Positions run across both lists, so an odd first list borrows from the second: a = {"x"} and b
  // = {"y", 1} give "x":"y" and leave 1 as the trailing value.
  auto at = [&](std::size_t i) -> const Value& { return i < a.size() ? a[i] : b[i - a.size()]; };
  std::size_t i = 0;
  for (; i + 1 < n; i += 2) {
    // A comma may always come first, because the caller has already written the fixed fields.
    out += ',';
    const Value& key = at(i);
    if (const auto* s = std::get_if<std::string>(&key.storage())) {
      core::AppendJSONString(out, *s);
    } else {
      core::AppendJSONString(out, key.Text());
    }
    out += ':';
    // On failure out is left cut off in the middle of a pair, so the caller must throw it away.
    if (!AppendValue(out, at(i + 1))) return false;
  }
  if (i < n) {
    const Value& last = at(i);
    out += ',';
    core::AppendJSONString(
        out, std::holds_alternative<Stacktrace>(last.storage()) ? "stacktrace" : "EXTRA_VALUE_AT_END");
    out += ':';
    if (!AppendValue(out, last)) return false;
  }
  return true;
}

const core::ContextKey<Pairs> kContextualAttributes("log.contextualAttributes");

}  // namespace

std::string Value::Text() const {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return core::FormatFloat(x, 21);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, core::Error>) {
          return x ? x.message() : "<nil>";
        } else if constexpr (std::is_same_v<T, Stacktrace> || std::is_same_v<T, Formatted>) {
          return x.text;
        } else {
          // Only the string list is left for this branch; {"a", "b"} gives [a b].
          std::string s = "[";
          for (std::size_t i = 0; i < x.size(); i++) {
            if (i) s += ' ';
            s += x[i];
          }
          return s + "]";
        }
      },
      v_);
}

namespace {
// The date, time and zone of one second, reused for every record written
// within that second.
struct SecondText {
  std::time_t secs = -1;
  std::string date_time;  // 2024-05-01T12:00:00
  std::string zone;       // Z or +02:00
};
// One cache per thread, so it needs no lock.
thread_local SecondText g_second;
}  // namespace

std::string FormatTimestamp(core::TimePoint t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  // Division rounds toward zero, so times before 1970 need a step back: -1500000 us gives -1 s and
  // -500000 us, corrected to -2 s and 500000 us, that is 23:59:58.500000.
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  char buf[64];
  if (g_second.secs != secs) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    g_second.date_time.assign(buf, n);
    long off = tm.tm_gmtoff;
    if (off == 0) {
      g_second.zone = "Z";
    } else {
      char sign = off < 0 ? '-' : '+';
      // The sign is already kept apart, so the divisions below work on a positive offset: -12600 s
      // prints as -03:30.
      if (off < 0) off = -off;
      std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
      g_second.zone = buf;
    }
    g_second.secs = secs;
  }
  std::string out = g_second.date_time;
  // Padded to six digits, so 42 us is written .000042 and not .42.
  std::snprintf(buf, sizeof buf, ".%06ld", frac);
  out += buf;
  out += g_second.zone;
  return out;
}

std::string FormatRecord(Level level, std::string_view msg, const Pairs& own, const Pairs& call) {
  std::string head = "{\"@level\":\"";
  head += LevelName(level);
  head += "\",\"@message\":";
  core::AppendJSONString(head, msg);
  head += ",\"@timestamp\":\"";
  head += FormatTimestamp(core::Clock::now());
  head += '"';
  // head is kept as it was, because a value that cannot be encoded spoils out; the record then
  // goes out with level, message, time and a warning, but without any pairs.
  std::string out = head;
  if (!AppendPairs(out, own, call)) {
    out = head + ",\"@warn\":\"logging contained values that don't serialize to json\"";
  }
  out += "}\n";
  return out;
}

namespace {

struct Stream {
  std::mutex mu;
};

Stream& StreamFor(int fd) {
  // Neither the registry nor its streams are ever deleted, so a writer may keep its Stream pointer
  // and still log while static objects are being destroyed.
  static auto* registry_mu = new std::mutex();
  static auto* registry = new std::map<int, Stream*>();
  std::lock_guard<std::mutex> lock(*registry_mu);
  // A reference into the map: a new descriptor starts as null and gets its Stream once, later
  // calls find the same one.
  Stream*& s = (*registry)[fd];
  if (s == nullptr) s = new Stream();
  return *s;
}

// A stream the host reads slowly, or one opened non-blocking, takes a record
// in pieces; giving up on the rest would leave half a line for the next
// record to run into.
void WriteWhole(int fd, const char* p, std::size_t left) {
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{fd, POLLOUT, 0};
      // The descriptor is full, so wait without a time limit until it takes more. The caller holds
      // the stream lock meanwhile, and other loggers on this descriptor wait too.
      if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return;
      continue;
    }
    return;  // closed or broken: nothing more can reach it
  }
}

}  // namespace

Writer StreamWriter(int fd) {
  Stream* stream = &StreamFor(fd);
  return [stream, fd](std::string_view line) {
    // Held for the whole record, including waits between its pieces; releasing it earlier would
    // let another record into the gap.
    std::lock_guard<std::mutex> lock(stream->mu);
    WriteWhole(fd, line.data(), line.size());
  };
}

// mu guards writer and orders its calls; level is atomic so that Log can test it before taking the
// lock.
struct Logger::Output {
  std::mutex mu;
  Writer writer;
  std::atomic<Level> level{Level::kDebug};
};

Logger::Logger() : out_(std::make_shared<Output>()) { out_->writer = StreamWriter(STDERR_FILENO); }

Logger::Logger(Writer writer, Level level) : out_(std::make_shared<Output>()) {
  out_->writer = std::move(writer);
  out_->level = level;
}

void Logger::Log(Level level, std::string_view msg, const Pairs& kv) const {
  if (static_cast<int>(level) < static_cast<int>(out_->level.load())) return;
  std::string line = FormatRecord(level, msg, pairs_, kv);
  std::lock_guard<std::mutex> lock(out_->mu);
  // The first test saves encoding a record nobody wants; this one catches a Reset that raised the
  // level while the record was being encoded.
  if (static_cast<int>(level) < static_cast<int>(out_->level.load())) return;
  // Runs under mu, so a writer must not log through a logger with this same Output: it would wait
  // for itself.
  out_->writer(line);
}

Level Logger::GetLevel() const {
  switch (out_->level.load()) {
    case Level::kTrace:
    // Trace is reported as debug, though Log still filters by the stored level.
    case Level::kDebug:
      return Level::kDebug;
    case Level::kInfo:
      return Level::kInfo;
    case Level::kWarn:
      return Level::kWarn;
    case Level::kError:
      return Level::kError;
    default:
      return Level::kNoLevel;
  }
}

Logger Logger::With(const Pairs& kv) const {
  // The copy shares out_, so a later Reset reaches it too, while the added pairs stay with the
  // copy.
  Logger l = *this;
  l.pairs_.insert(l.pairs_.end(), kv.begin(), kv.end());
  return l;
}

Logger Logger::FromContext(const core::Context& ctx) const {
  return With(ContextualAttributesFromContext(ctx));
}

namespace {
Logger& DefaultSlot() {
  static Logger* l = new Logger();
  return *l;
}
}  // namespace

const Logger& DefaultLogger() { return DefaultSlot(); }
// Changes the shared Output in place instead of replacing the logger, which is how loggers derived
// earlier follow. Loggers from New have an Output of their own and are not redirected.
void SetDefaultWriter(Writer writer, Level level) { DefaultSlot().Reset(std::move(writer), level); }

void Logger::Reset(Writer writer, Level level) {
  std::lock_guard<std::mutex> lock(out_->mu);
  out_->writer = std::move(writer);
  out_->level = level;
}
Logger New() { return Logger(); }

core::Context WithContextualAttributes(const core::Context& ctx, const Pairs& pairs) {
  // Works on a copy, so the outer context keeps its shorter list. A repeated key is not merged:
  // both entries are written.
  Pairs all = ContextualAttributesFromContext(ctx);
  all.insert(all.end(), pairs.begin(), pairs.end());
  return ctx.WithValue(kContextualAttributes, std::move(all));
}

Pairs ContextualAttributesFromContext(const core::Context& ctx) {
  const Pairs* p = ctx.Value(kContextualAttributes);
  return p ? *p : Pairs{};
}

}  // namespace sdk::backend::log
