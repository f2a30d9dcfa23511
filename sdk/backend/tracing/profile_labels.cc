#include "sdk/backend/tracing/profile_labels.h"

#include <atomic>
#include <cstring>

namespace sdk::backend::tracing {
namespace {

const core::ContextKey<ProfileLabels> kProfileLabels("tracing.profileLabels");

// Two texts per thread: the writer fills the one not in use and then flips
// the index, so a signal arriving mid-write still reads a whole text. Kept
// trivially constructible and destructible, so that a signal handler's
// first touch of it runs no initialiser.
struct SignalText {
  char text[2][256];
  int current;
};

thread_local ProfileLabels t_labels;
thread_local SignalText t_text;

void Append(char* buf, std::size_t& n, const char* key, const std::string& value) {
  if (value.empty()) return;
  auto put = [&](const char* s, std::size_t len) {
    std::size_t room = 255 - n;
    if (len > room) len = room;
    std::memcpy(buf + n, s, len);
    n += len;
  };
  if (n > 0) put(",", 1);
  put(key, std::strlen(key));
  put("=", 1);
  put(value.data(), value.size());
}

}  // namespace

void SetThreadProfileLabels(const ProfileLabels& labels) {
  if (t_labels == labels) return;
  t_labels = labels;
  SignalText& t = t_text;
  int next = 1 - t.current;
  char* buf = t.text[next];
  std::size_t n = 0;
  Append(buf, n, "span_name", labels.span_name);
  Append(buf, n, "span_id", labels.span_id);
  Append(buf, n, "trace_id", labels.trace_id);
  buf[n] = '\0';
  std::atomic_signal_fence(std::memory_order_release);
  *static_cast<volatile int*>(&t.current) = next;
}

ProfileLabels ThreadProfileLabels() { return t_labels; }

const char* ThreadProfileLabelText() {
  SignalText& t = t_text;
  int i = *static_cast<volatile int*>(&t.current);
  std::atomic_signal_fence(std::memory_order_acquire);
  return t.text[i];
}

ProfileLabels ProfileLabelsFromContext(const core::Context& ctx) {
  const ProfileLabels* l = ctx.Value(kProfileLabels);
  return l ? *l : ProfileLabels{};
}

core::Context ContextWithProfileLabels(const core::Context& ctx, ProfileLabels labels) {
  return ctx.WithValue(kProfileLabels, std::move(labels));
}

}  // namespace sdk::backend::tracing
