// Records the stack of every throw on its thread, so that a handler failure
// recovered far from its origin can still be logged with where it came from.
// Kept apart from <cxxabi.h>, whose declaration of __cxa_throw this replaces.
#include "sdk/backend/throw_hook.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <cstring>

namespace sdk::backend {
namespace {
constexpr int kMaxFrames = 64;
thread_local void* g_frames[kMaxFrames];
thread_local int g_depth = 0;
}  // namespace

int ThrowStack(void*** frames) {
  *frames = g_frames;
  return g_depth;
}

void SetThrowStack(void* const* frames, int depth) {
  g_depth = std::clamp(depth, 0, kMaxFrames);
  if (g_depth > 0) std::memcpy(g_frames, frames, sizeof(void*) * static_cast<unsigned>(g_depth));
}

void RecordThrow() { g_depth = backtrace(g_frames, kMaxFrames); }

}  // namespace sdk::backend

extern "C" {
[[noreturn]] void __cxa_throw(void* obj, void* tinfo, void (*dest)(void*)) {
  using Real = void (*)(void*, void*, void (*)(void*));
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "__cxa_throw"));
  sdk::backend::RecordThrow();
  real(obj, tinfo, dest);
  __builtin_unreachable();
}
}
