#include "sdk/core/stack.h"

#include <absl/debugging/symbolize.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdio>

namespace sdk::core {
namespace {
constexpr int kMaxFrames = 64;
}  // namespace

Stack Stack::Here(int skip) {
  Stack s;
  s.frames_.resize(kMaxFrames);
  // One more for this function itself. A failure is rare, so the cost of
  // the unwinder, which takes the loader's lock, falls only on failures.
  const int depth = backtrace(s.frames_.data(), kMaxFrames);
  const int first = std::min(depth, skip + 1);
  s.frames_.erase(s.frames_.begin() + (depth > 0 ? depth : 0), s.frames_.end());
  s.frames_.erase(s.frames_.begin(), s.frames_.begin() + first);
  return s;
}

std::string Stack::Format() const {
  std::string out;
  char name[1024];
  for (void* pc : frames_) {
    // A return address points after the call; the byte before it is still
    // inside the calling function.
    void* at = static_cast<char*>(pc) - 1;
    if (absl::Symbolize(at, name, sizeof(name))) {
      out += name;
    } else {
      char addr[32];
      std::snprintf(addr, sizeof(addr), "%p", pc);
      out += addr;
    }
    out += '\n';
  }
  return out;
}

}  // namespace sdk::core
