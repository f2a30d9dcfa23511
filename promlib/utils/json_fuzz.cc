// Any byte string either fails the check or can be walked completely.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "promlib/utils/json.h"

namespace {

void Walk(const promlib::utils::RawJSON& v, int depth) {
  using promlib::utils::JSONKind;
  // The top-level value is depth 0, so levels 0 to 64 are visited and deeper values are skipped,
  // which bounds the recursion.
  if (depth > 64) return;
  if (v.kind == JSONKind::kObject) {
    auto members = promlib::utils::ObjectMembers(v);
    if (!members.ok()) return;
    for (const auto& m : *members) Walk(m.value, depth + 1);
  } else if (v.kind == JSONKind::kArray) {
    auto elems = promlib::utils::ArrayElements(v);
    if (!elems.ok()) return;
    for (const auto& e : *elems) Walk(e, depth + 1);
  } else if (v.kind == JSONKind::kString) {
    (void)promlib::utils::StringValue(v);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input has no terminating zero, so its length has to travel in the view. The values under
  // top point into data, which outlives the walk.
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto top = promlib::utils::ReadJSON(doc);
  if (top.ok()) Walk(*top, 0);
  (void)promlib::utils::TrimSpace(doc);
  return 0;
}
