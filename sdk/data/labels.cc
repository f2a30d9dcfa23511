#include "sdk/data/labels.h"

#include <array>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "sdk/data/json_internal.h"

namespace sdk::data {

namespace {

// Lengths are LEB128 varints: one byte below 128, which nearly every label
// name and value is.
inline const char* GetVarint(const char* p, std::size_t* v) {
  std::uint8_t b = static_cast<std::uint8_t>(*p++);
  if (b < 0x80) {
    *v = b;
    return p;
  }
  std::size_t out = b & 0x7f;
  for (int shift = 7;; shift += 7) {
    b = static_cast<std::uint8_t>(*p++);
    out |= std::size_t{b & 0x7fu} << shift;
    if (b < 0x80) break;
  }
  *v = out;
  return p;
}

char* PutVarint(char* p, std::size_t v) {
  for (; v >= 0x80; v >>= 7) *p++ = static_cast<char>(v | 0x80);
  *p++ = static_cast<char>(v);
  return p;
}

// One entry at p: its name, value and where the next one starts.
struct Decoded {
  std::string_view name, value;
  const char* next;
};
inline Decoded Decode(const char* p) {
  std::size_t nl, vl;
  p = GetVarint(p, &nl);
  p = GetVarint(p, &vl);
  return {{p, nl}, {p + nl, vl}, p + nl + vl};
}

// Writes one entry at p: the two lengths, then the name and value bytes.
// Returns where the next one goes.
char* PutEntry(char* p, std::string_view name, std::string_view value) {
  p = PutVarint(p, name.size());
  p = PutVarint(p, value.size());
  // Names and values are mostly a few bytes: a call to memcpy each cost
  // more than the copy.
  internal::CopySmall(p, name.data(), name.size());
  internal::CopySmall(p + name.size(), value.data(), value.size());
  return p + name.size() + value.size();
}

// a < b. The names of one set mostly differ in their first byte, which
// settles it without a call to compare the rest.
inline bool NameLess(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

// Room for a head of head_bytes and cap bytes of entries.
char* NewBlock(std::size_t head_bytes, std::size_t cap) {
  if (cap > UINT32_MAX) throw std::length_error("label set too long");
  void* b = std::malloc(head_bytes + cap);
  if (b == nullptr) throw std::bad_alloc();
  return static_cast<char*>(b);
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

static_assert(sizeof(Labels) == sizeof(void*));

Labels::Entry Labels::const_iterator::operator*() const {
  const Decoded d = Decode(p_);
  return Entry{d.name, d.value};
}

Labels::const_iterator& Labels::const_iterator::operator++() {
  p_ = Decode(p_).next;
  return *this;
}

Labels::Labels(const Labels& other) {
  if (other.empty()) return;
  const std::size_t size = other.bytes();
  b_ = NewBlock(sizeof(Head), size);
  *head() = *other.head();
  head()->cap = static_cast<std::uint32_t>(size);
  std::memcpy(data(), other.data(), size);
}

Labels& Labels::operator=(const Labels& other) {
  if (this != &other) *this = Labels(other);
  return *this;
}

Labels::~Labels() { std::free(b_); }

Labels::Labels(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  for (const auto& [k, v] : entries) emplace(k, v);
}

void Labels::clear() {
  if (b_ != nullptr) *head() = Head{.size = 0, .cap = head()->cap};
}

void Labels::ReserveBytes(std::size_t bytes) {
  if (b_ == nullptr || bytes > head()->cap) Grow(bytes);
}

void Labels::Grow(std::size_t bytes) {
  const std::size_t cap = b_ == nullptr ? 0 : head()->cap;
  if (bytes <= cap) return;
  const std::size_t want = std::max(bytes, std::min<std::size_t>(2 * cap, UINT32_MAX));
  char* b = NewBlock(sizeof(Head), want);
  Head h = b_ == nullptr ? Head{} : *head();
  h.cap = static_cast<std::uint32_t>(want);
  std::memcpy(b, &h, sizeof h);
  if (h.size != 0) std::memcpy(b + sizeof(Head), data(), h.size);
  std::free(b_);
  b_ = b;
}

const char* Labels::LowerBound(std::string_view name) const {
  const char* end = data() + bytes();
  if (empty() || Decode(data() + head()->last).name < name) return end;
  const char* p = data();
  for (;;) {
    const Decoded d = Decode(p);
    if (!(d.name < name)) return p;
    p = d.next;
  }
}

Labels::const_iterator Labels::find(std::string_view name) const {
  const char* p = LowerBound(name);
  return p != data() + bytes() && Decode(p).name == name ? const_iterator(p) : end();
}

std::string_view Labels::at(std::string_view name) const {
  auto it = find(name);
  if (it == end()) throw std::out_of_range("label not found: " + std::string(name));
  return it->second;
}

Labels::const_iterator Labels::InsertAt(std::size_t at, std::string_view name, std::string_view value) {
  // A name or value viewing into this set would move under our feet.
  auto inside = [&](std::string_view v) {
    return !v.empty() && v.data() >= data() && v.data() < data() + bytes();
  };
  if (inside(name) || inside(value)) {
    const std::string n(name), v(value);
    return InsertAt(at, n, v);
  }
  const std::size_t len = EntryBytes(name, value);
  const std::size_t size = bytes();
  if (size + len > UINT32_MAX) throw std::length_error("label set too long");
  Grow(size + len);
  Head& h = *head();
  char* d = data();
  if (at == size) {
    // In order: the common case, appended without moving anything.
    h.last = static_cast<std::uint32_t>(at);
  } else {
    std::memmove(d + at + len, d + at, size - at);
    h.last += static_cast<std::uint32_t>(len);
  }
  PutEntry(d + at, name, value);
  h.size = static_cast<std::uint32_t>(size + len);
  h.n++;
  h.plain_json = 0;
  return const_iterator(d + at);
}

bool Labels::AssignSorted(const Entry* entries, size_type n, bool plain_json) {
  std::size_t bytes = 0, text = 0;
  for (size_type i = 0; i < n; i++) {
    if (i > 0 && !NameLess(entries[i - 1].first, entries[i].first)) return false;
    bytes += EntryBytes(entries[i].first, entries[i].second);
    text += entries[i].first.size() + entries[i].second.size();
  }
  // The mark also vouches that every length took one byte, which sizes the
  // set's JSON from its head alone (PlainJSONSize).
  plain_json = plain_json && bytes == text + 2 * n;
  if (n == 0) {
    clear();
    return true;
  }
  // The entries may view into this set: the old block goes once they are copied.
  char* b = NewBlock(sizeof(Head), bytes);
  char* const d = b + sizeof(Head);
  char* p = d;
  std::uint32_t last = 0;
  for (size_type i = 0; i < n; i++) {
    last = static_cast<std::uint32_t>(p - d);
    p = PutEntry(p, entries[i].first, entries[i].second);
  }
  const Head h{.size = static_cast<std::uint32_t>(bytes),
               .cap = static_cast<std::uint32_t>(bytes),
               .n = static_cast<std::uint32_t>(n),
               .plain_json = plain_json,
               .last = last};
  std::memcpy(b, &h, sizeof h);
  std::free(b_);
  b_ = b;
  return true;
}

std::pair<Labels::const_iterator, bool> Labels::emplace(std::string_view name, std::string_view value) {
  const char* p = LowerBound(name);
  if (p != data() + bytes() && Decode(p).name == name) return {const_iterator(p), false};
  return {InsertAt(static_cast<std::size_t>(p - data()), name, value), true};
}

std::pair<Labels::const_iterator, bool> Labels::insert_or_assign(std::string_view name,
                                                                 std::string_view value) {
  const char* p = LowerBound(name);
  const std::size_t at = static_cast<std::size_t>(p - data());
  if (p != data() + bytes() && Decode(p).name == name) {
    if (Decode(p).value == value) return {const_iterator(p), false};
    // name and value may view into this set: copy them before the bytes move.
    const std::string n(name), v(value);
    erase(const_iterator(p));
    return {InsertAt(at, n, v), false};
  }
  return {InsertAt(at, name, value), true};
}

Labels::const_iterator Labels::erase(const_iterator it) {
  Head& h = *head();
  char* const d = data();
  const std::size_t at = static_cast<std::size_t>(it.p_ - d);
  const std::size_t len = static_cast<std::size_t>(Decode(it.p_).next - it.p_);
  std::memmove(d + at, d + at + len, h.size - at - len);
  h.size -= static_cast<std::uint32_t>(len);
  h.n--;
  h.plain_json = 0;
  if (h.n == 0) {
    h.last = 0;
  } else if (at <= h.last) {
    // The last entry moved back, or was the one erased: find it again.
    const char* p = d;
    const char* end = d + h.size;
    for (const char* next = p; next != end; next = Decode(next).next) p = next;
    h.last = static_cast<std::uint32_t>(p - d);
  }
  return const_iterator(d + at);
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

namespace {

// Writes {"name":"value",...} at w, each text as it stands, and returns
// where the writing ended.
char* WriteJSONAsIs(char* w, const char* p, const char* end) {
  *w++ = '{';
  for (const char* const first = p; p != end;) {
    const Decoded e = Decode(p);
    if (p != first) *w++ = ',';
    *w++ = '"';
    internal::CopySmall(w, e.name.data(), e.name.size());
    w += e.name.size();
    *w++ = '"';
    *w++ = ':';
    *w++ = '"';
    internal::CopySmall(w, e.value.data(), e.value.size());
    w += e.value.size();
    *w++ = '"';
    p = e.next;
  }
  *w++ = '}';
  return w;
}

}  // namespace

std::size_t Labels::PlainJSONSize() const {
  if (b_ == nullptr || !head()->plain_json) return 0;
  // Two one-byte lengths per entry become four quotes, a colon and a comma,
  // less one comma, plus the braces.
  return head()->size + 4 * head()->n + 1;
}

void Labels::WritePlainJSON(char* to) const {
  assert(b_ != nullptr && head()->plain_json);
  [[maybe_unused]] char* const end = WriteJSONAsIs(to, data(), data() + bytes());
  assert(static_cast<std::size_t>(end - to) == PlainJSONSize());
  assert(PlainJSON(to, PlainJSONSize(), 4 * size()));
}

// Label sets are nearly always plain printable ASCII, which the JSON writer
// copies unchanged between quotes. Such a set is written straight away and
// checked afterwards; any other is written again with escapes.
void Labels::AppendJSON(std::string& out) const {
  const std::size_t at = out.size();
  if (const std::size_t plain = PlainJSONSize(); plain != 0) {
    out.resize(at + plain);
    WritePlainJSON(out.data() + at);
    return;
  }
  const std::size_t n = size();
  // Each entry's lengths, at least two bytes, become 4 quotes, a colon and
  // a comma, less the last comma, plus the braces: at most this many bytes.
  out.resize(at + bytes() + 4 * n + 2);
  char* const start = out.data() + at;
  const std::size_t written =
      static_cast<std::size_t>(WriteJSONAsIs(start, data(), data() + bytes()) - start);
  out.resize(at + written);
  if (PlainJSON(out.data() + at, written, 4 * n)) return;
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
