// Test helpers: captured log lines of the default logger and counter values.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/backend/log/log.h"
#include "sdk/backend/metrics/metrics.h"

namespace promlib::models::testing {

// Swaps the process-wide default log writer for one that stores lines in memory. The destructor
// installs a stderr writer at debug level, not whatever was set before, so two captures must not
// overlap.
class LogCapture {
 public:
  LogCapture() : lines_(std::make_shared<Lines>()) {
    // The writer captures its own shared_ptr, not `this`, so a log call still running on another
    // thread keeps the buffer alive after the capture is destroyed.
    auto lines = lines_;
    sdk::backend::log::SetDefaultWriter(
        [lines](std::string_view line) {
          std::lock_guard<std::mutex> lock(lines->mu);
          lines->items.emplace_back(line);
        },
        sdk::backend::log::Level::kDebug);
  }
  ~LogCapture() {
    sdk::backend::log::SetDefaultWriter(
        [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); },
        sdk::backend::log::Level::kDebug);
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(lines_->mu);
    return lines_->items;
  }

 private:
  struct Lines {
    std::mutex mu;
    std::vector<std::string> items;
  };
  std::shared_ptr<Lines> lines_;
};

// The label set must match exactly, not as a subset. An absent counter also gives 0, so it looks
// like one never incremented.
inline double CounterValue(const std::string& name, const std::map<std::string, std::string>& labels) {
  for (const auto& family : sdk::backend::metrics::DefaultRegistry().Collect()) {
    if (family.name != name) continue;
    for (const auto& m : family.metric) {
      std::map<std::string, std::string> got;
      for (const auto& l : m.label) got[l.name] = l.value;
      if (got == labels) return m.counter.value;
    }
  }
  return 0;
}

}  // namespace promlib::models::testing
