#include "sdk/data/labels.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sdk/data/json_internal.h"

namespace sdk::data {

namespace {

std::uint32_t Load32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

std::string_view NameAt(const char* p) { return {p + 8, Load32(p)}; }

// Writes one entry at p: the two lengths, then the name and value bytes.
// Returns where the next one goes.
char* PutEntry(char* p, std::string_view name, std::string_view value) {
  const std::uint32_t lens[2] = {static_cast<std::uint32_t>(name.size()),
                                 static_cast<std::uint32_t>(value.size())};
  std::memcpy(p, lens, 8);
  name.copy(p + 8, name.size());
  value.copy(p + 8 + name.size(), value.size());
  return p + 8 + name.size() + value.size();
}

constexpr auto kPlainJSON = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; c++) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

// Whether text holds no byte that the JSON writer escapes but for exactly
// `quotes` quotation marks, 16 bytes at a time.
bool PlainJSON(const char* text, std::size_t n, std::size_t quotes) {
  using Bytes = unsigned char __attribute__((vector_size(16)));
  using Mask = signed char __attribute__((vector_size(16)));
  Mask bad{};
  std::size_t found = 0, i = 0;
  for (; i + 16 <= n; i += 16) {
    Bytes v;
    std::memcpy(&v, text + i, 16);
    bad |= (v < 0x20) | (v >= 0x80) | (v == '\\') | (v == '<') | (v == '>') | (v == '&');
    const Mask q = v == '"';
    std::uint64_t w[2];
    std::memcpy(w, &q, 16);
    found += static_cast<std::size_t>(std::popcount(w[0]) + std::popcount(w[1])) / 8;
  }
  bool plain = true;
  for (; i < n; i++) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    found += c == '"';
    plain &= c == '"' || kPlainJSON[c];
  }
  std::uint64_t b[2];
  std::memcpy(b, &bad, 16);
  return plain && (b[0] | b[1]) == 0 && found == quotes;
}

}  // namespace

Labels::Entry Labels::const_iterator::operator*() const {
  const std::uint32_t nl = Load32(p_), vl = Load32(p_ + 4);
  return Entry{std::string_view(p_ + 8, nl), std::string_view(p_ + 8 + nl, vl)};
}

Labels::const_iterator& Labels::const_iterator::operator++() {
  p_ += 8 + std::size_t{Load32(p_)} + Load32(p_ + 4);
  return *this;
}

Labels::Labels(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  for (const auto& [k, v] : entries) emplace(k, v);
}

const char* Labels::LowerBound(std::string_view name) const {
  const char* end = s_.data() + s_.size();
  if (n_ == 0 || NameAt(s_.data() + last_) < name) return end;
  const char* p = s_.data();
  while (p != end && NameAt(p) < name) p += 8 + std::size_t{Load32(p)} + Load32(p + 4);
  return p;
}

Labels::const_iterator Labels::find(std::string_view name) const {
  const char* p = LowerBound(name);
  return p != s_.data() + s_.size() && NameAt(p) == name ? const_iterator(p) : end();
}

std::string_view Labels::at(std::string_view name) const {
  auto it = find(name);
  if (it == end()) throw std::out_of_range("label not found: " + std::string(name));
  return it->second;
}

Labels::const_iterator Labels::InsertAt(std::size_t at, std::string_view name, std::string_view value) {
  // A name or value viewing into this set would move under our feet.
  auto inside = [&](std::string_view v) {
    return !v.empty() && v.data() >= s_.data() && v.data() < s_.data() + s_.size();
  };
  if (inside(name) || inside(value)) {
    const std::string n(name), v(value);
    return InsertAt(at, n, v);
  }
  const std::size_t len = EntryBytes(name, value);
  if (s_.size() + len > UINT32_MAX) throw std::length_error("label set too long");
  if (at == s_.size()) {
    // In order: the common case, appended without moving anything.
    last_ = static_cast<std::uint32_t>(at);
    s_.resize(at + len);
  } else {
    s_.insert(at, len, '\0');
    last_ += static_cast<std::uint32_t>(len);
  }
  PutEntry(s_.data() + at, name, value);
  n_++;
  return const_iterator(s_.data() + at);
}

bool Labels::AssignSorted(const Entry* entries, size_type n) {
  std::size_t bytes = 0;
  for (size_type i = 0; i < n; i++) {
    if (i > 0 && !(entries[i - 1].first < entries[i].first)) return false;
    bytes += EntryBytes(entries[i].first, entries[i].second);
  }
  if (bytes > UINT32_MAX) throw std::length_error("label set too long");
  // The entries may view into this set.
  std::string s;
  s.resize(bytes);
  char* p = s.data();
  std::uint32_t last = 0;
  for (size_type i = 0; i < n; i++) {
    last = static_cast<std::uint32_t>(p - s.data());
    p = PutEntry(p, entries[i].first, entries[i].second);
  }
  s_ = std::move(s);
  n_ = static_cast<std::uint32_t>(n);
  last_ = last;
  return true;
}

std::pair<Labels::const_iterator, bool> Labels::emplace(std::string_view name, std::string_view value) {
  const char* p = LowerBound(name);
  if (p != s_.data() + s_.size() && NameAt(p) == name) return {const_iterator(p), false};
  return {InsertAt(static_cast<std::size_t>(p - s_.data()), name, value), true};
}

std::pair<Labels::const_iterator, bool> Labels::insert_or_assign(std::string_view name,
                                                                 std::string_view value) {
  const char* p = LowerBound(name);
  const std::size_t at = static_cast<std::size_t>(p - s_.data());
  if (p != s_.data() + s_.size() && NameAt(p) == name) {
    // value may view into this set: copy it before the bytes move.
    const std::string v(value);
    const std::uint32_t old = Load32(p + 4);
    const std::size_t value_at = at + 8 + name.size();
    s_.replace(value_at, old, v);
    const std::uint32_t vl = static_cast<std::uint32_t>(v.size());
    std::memcpy(s_.data() + at + 4, &vl, 4);
    if (at < last_) last_ = static_cast<std::uint32_t>(last_ - old + vl);
    return {const_iterator(s_.data() + at), false};
  }
  return {InsertAt(at, name, value), true};
}

Labels::const_iterator Labels::erase(const_iterator it) {
  const std::size_t at = static_cast<std::size_t>(it.p_ - s_.data());
  const std::size_t len = 8 + std::size_t{Load32(it.p_)} + Load32(it.p_ + 4);
  s_.erase(at, len);
  n_--;
  if (n_ == 0) {
    last_ = 0;
  } else if (at <= last_) {
    // The last entry moved back, or was the one erased: find it again.
    const char* p = s_.data();
    const char* end = p + s_.size();
    for (const char* next = p; next != end; next += 8 + std::size_t{Load32(next)} + Load32(next + 4))
      p = next;
    last_ = static_cast<std::uint32_t>(p - s_.data());
  }
  return const_iterator(s_.data() + at);
}

Labels::size_type Labels::erase(std::string_view name) {
  auto it = find(name);
  if (it == end()) return 0;
  erase(it);
  return 1;
}

bool operator<(const Labels& a, const Labels& b) {
  auto i = a.begin(), j = b.begin();
  for (; i != a.end() && j != b.end(); ++i, ++j) {
    const auto x = *i, y = *j;
    if (x.first != y.first) return x.first < y.first;
    if (x.second != y.second) return x.second < y.second;
  }
  return i == a.end() && j != b.end();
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

// Label sets are nearly always plain printable ASCII, which the JSON writer
// copies unchanged between quotes. Such a set is written straight away and
// checked afterwards; any other is written again with escapes.
void Labels::AppendJSON(std::string& out) const {
  // Each entry's 8 bytes of lengths become 4 quotes, a colon and a comma,
  // less the last comma, plus the braces.
  const std::size_t size = n_ == 0 ? 2 : s_.size() - 2 * std::size_t{n_} + 1;
  const std::size_t at = out.size();
  out.resize(at + size);
  char* w = out.data() + at;
  *w++ = '{';
  for (const char *p = s_.data(), *end = p + s_.size(); p != end;) {
    const std::uint32_t kl = Load32(p), vl = Load32(p + 4);
    if (p != s_.data()) *w++ = ',';
    *w++ = '"';
    internal::CopySmall(w, p + 8, kl);
    w += kl;
    *w++ = '"';
    *w++ = ':';
    *w++ = '"';
    internal::CopySmall(w, p + 8 + kl, vl);
    w += vl;
    *w++ = '"';
    p += 8 + std::size_t{kl} + vl;
  }
  *w = '}';
  if (PlainJSON(out.data() + at, size, 4 * std::size_t{n_})) return;
  out.resize(at);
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
