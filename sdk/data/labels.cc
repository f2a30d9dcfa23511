#include "sdk/data/labels.h"

#include <cstdio>

#include "sdk/data/json_internal.h"

namespace sdk::data {

bool Labels::Contains(const Labels& other) const {
  if (size() < other.size()) return false;
  for (const auto& [k, v] : other) {
    auto it = find(k);
    if (it == end() || it->second != v) return false;
  }
  return true;
}

std::string Labels::String() const {
  std::string out;
  for (const auto& [k, v] : *this) {
    if (!out.empty()) out += ", ";
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

std::uint64_t Labels::Fingerprint() const {
  constexpr std::uint64_t kPrime = 0x100000001b3ULL;
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&](std::string_view s) {
    for (unsigned char b : s) {
      h *= kPrime;
      h ^= b;
    }
    h *= kPrime;
    h ^= 0xffu;
  };
  for (const auto& [k, v] : *this) {
    mix(k);
    mix(v);
  }
  return h;
}

std::string Labels::FingerprintString() const {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(Fingerprint()));
  return buf;
}

void Labels::AppendJSON(std::string& out) const {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : *this) {
    if (!first) out += ',';
    first = false;
    internal::AppendString(out, k);
    out += ':';
    internal::AppendString(out, v);
  }
  out += '}';
}

std::string Labels::MarshalJSON() const {
  std::string out;
  AppendJSON(out);
  return out;
}

}  // namespace sdk::data
