#include "sdk/data/labels.h"

#include <cstdio>
#include <stdexcept>

#include "sdk/data/json_internal.h"

namespace sdk::data {

Labels::Labels(std::initializer_list<value_type> entries) {
  e_.reserve(entries.size());
  for (const auto& [k, v] : entries) emplace(k, v);
}

Labels::iterator Labels::LowerBound(std::string_view name) {
  if (e_.empty() || e_.back().first < name) return e_.end();
  return std::lower_bound(e_.begin(), e_.end(), name, [](const value_type& e, std::string_view n) {
    return std::string_view(e.first) < n;
  });
}

Labels::iterator Labels::find(std::string_view name) {
  auto it = LowerBound(name);
  return it != e_.end() && it->first == name ? it : e_.end();
}

Labels::const_iterator Labels::find(std::string_view name) const {
  return const_cast<Labels*>(this)->find(name);
}

const std::string& Labels::at(std::string_view name) const {
  auto it = find(name);
  if (it == end()) throw std::out_of_range("label not found: " + std::string(name));
  return it->second;
}

std::string& Labels::operator[](std::string_view name) {
  return emplace(std::string(name), std::string()).first->second;
}

std::pair<Labels::iterator, bool> Labels::emplace(std::string name, std::string value) {
  auto it = LowerBound(name);
  if (it != e_.end() && it->first == name) return {it, false};
  return {e_.emplace(it, std::move(name), std::move(value)), true};
}

std::pair<Labels::iterator, bool> Labels::insert_or_assign(std::string name, std::string value) {
  auto it = LowerBound(name);
  if (it != e_.end() && it->first == name) {
    it->second = std::move(value);
    return {it, false};
  }
  return {e_.emplace(it, std::move(name), std::move(value)), true};
}

Labels::size_type Labels::erase(std::string_view name) {
  auto it = find(name);
  if (it == e_.end()) return 0;
  e_.erase(it);
  return 1;
}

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
