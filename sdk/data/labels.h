// Label sets of value fields, kept sorted by name so every textual form
// (JSON, Arrow metadata, String) comes out in ascending name order.
//
// A set is one heap block holding its entries back to back (the name and
// value lengths as varints, then the name and value bytes), not a tree or a
// vector of string pairs, and the set itself is one pointer to that block:
// a query answer can carry tens of thousands of label sets, and what each
// costs to build and to hold, beyond its own bytes, is most of what such an
// answer costs. Entries are read as string views into the block, valid until
// the set changes. Names arrive sorted from Prometheus, so appending in
// order is the common case and costs no search.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sdk::data {

class Labels {
 public:
  // One entry, as views into the set.
  struct Entry {
    std::string_view first, second;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  using value_type = Entry;
  using size_type = std::size_t;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Entry;

    const_iterator() = default;
    Entry operator*() const;
    // it->first / it->second read the entry's views.
    struct Arrow {
      Entry e;
      const Entry* operator->() const { return &e; }
    };
    Arrow operator->() const { return Arrow{**this}; }
    const_iterator& operator++();
    const_iterator operator++(int) {
      auto old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.p_ == b.p_; }

   private:
    friend class Labels;
    explicit const_iterator(const char* p) : p_(p) {}
    const char* p_ = nullptr;
  };
  using iterator = const_iterator;

  // The value of one name, for labels[name] = value.
  class ValueRef {
   public:
    ValueRef& operator=(std::string_view value) {
      l_.insert_or_assign(name_, value);
      return *this;
    }
    operator std::string_view() const { return l_.at(name_); }
    friend bool operator==(const ValueRef& a, std::string_view b) { return std::string_view(a) == b; }

   private:
    friend class Labels;
    ValueRef(Labels& l, std::string_view name) : l_(l), name_(name) {}
    Labels& l_;
    std::string name_;
  };

  Labels() = default;
  Labels(const Labels& other);
  Labels(Labels&& other) noexcept : b_(std::exchange(other.b_, nullptr)) {}
  Labels& operator=(const Labels& other);
  Labels& operator=(Labels&& other) noexcept {
    std::swap(b_, other.b_);
    return *this;
  }
  ~Labels();
  // Like a map built from a list: the first entry of a repeated name wins.
  Labels(std::initializer_list<std::pair<std::string_view, std::string_view>> entries);
  template <class It>
  Labels(It first, It last) {
    for (; first != last; ++first) emplace(first->first, first->second);
  }

  const_iterator begin() const { return const_iterator(data()); }
  const_iterator end() const { return const_iterator(data() + bytes()); }
  size_type size() const { return b_ == nullptr ? 0 : head()->n; }
  bool empty() const { return size() == 0; }
  void clear();
  // Room for about n entries of typical length.
  void reserve(size_type n) { ReserveBytes(n * 40); }
  // Room for entries taking this many bytes in all (see EntryBytes).
  void ReserveBytes(std::size_t bytes);
  static std::size_t EntryBytes(std::string_view name, std::string_view value) {
    return VarintBytes(name.size()) + VarintBytes(value.size()) + name.size() + value.size();
  }

  const_iterator find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != end(); }
  size_type count(std::string_view name) const { return contains(name) ? 1 : 0; }
  // Throws std::out_of_range for an absent name, like std::map::at.
  std::string_view at(std::string_view name) const;
  // Adds an empty value when the name is absent; assign through the result.
  ValueRef operator[](std::string_view name) {
    emplace(name, {});
    return ValueRef(*this, name);
  }
  // Adds the entry unless the name is present; the bool tells which.
  std::pair<const_iterator, bool> emplace(std::string_view name, std::string_view value);
  std::pair<const_iterator, bool> insert(const Entry& entry) { return emplace(entry.first, entry.second); }
  // Sets the value of name, adding the entry when absent.
  std::pair<const_iterator, bool> insert_or_assign(std::string_view name, std::string_view value);
  size_type erase(std::string_view name);
  const_iterator erase(const_iterator it);
  // Replaces the whole set by n entries in one allocation, when their names
  // are strictly ascending; false, with the set untouched, when they are not.
  // plain_json vouches that no name or value holds a byte that JSON text
  // escapes (quote, backslash, control bytes, <, > and &) or one outside
  // ASCII: the set's JSON is then written without looking for them (unless
  // a name or value is 128 bytes or longer).
  bool AssignSorted(const Entry* entries, size_type n, bool plain_json = false);

  // Entries are written one way only, so equal sets hold equal bytes.
  friend bool operator==(const Labels& a, const Labels& b) {
    return a.bytes() == b.bytes() && (a.bytes() == 0 || std::memcmp(a.data(), b.data(), a.bytes()) == 0);
  }
  // Entry by entry, names before values, like a sorted map of string pairs.
  friend bool operator<(const Labels& a, const Labels& b);

  bool Equals(const Labels& other) const { return *this == other; }
  // True when every entry of other is present here with the same value.
  bool Contains(const Labels& other) const;
  // "a=1, b=2"; empty text for an empty set.
  std::string String() const;
  // 64-bit FNV-1 over sorted names and values, each followed by 0xff.
  std::uint64_t Fingerprint() const;
  // Fingerprint as 16 lower-case hex digits.
  std::string FingerprintString() const;
  // {"a":"1","b":"2"}, HTML-escaped like the host's JSON.
  std::string MarshalJSON() const;
  void AppendJSON(std::string& out) const;
  // For a set marked plain by AssignSorted, the length of its JSON, which
  // WritePlainJSON then writes at to, straight where it is wanted; 0 for
  // any other set.
  std::size_t PlainJSONSize() const;
  void WritePlainJSON(char* to) const;

  // An absent set copies to an empty one.
  static Labels Copy(const std::optional<Labels>& l) { return l ? *l : Labels(); }

 private:
  // Where an entry for name goes: the first entry whose name is not less.
  const char* LowerBound(std::string_view name) const;
  // Writes a new entry at offset at.
  const_iterator InsertAt(std::size_t at, std::string_view name, std::string_view value);
  // Makes room for bytes in all, keeping the entries.
  void Grow(std::size_t bytes);

  struct Head {
    std::uint32_t size = 0;    // bytes of entries
    std::uint32_t cap = 0;     // bytes of room after the head
    std::uint32_t n : 31 = 0;  // entries, at least two bytes each
    // Set by AssignSorted's plain_json when every length took one byte,
    // cleared by every other change.
    std::uint32_t plain_json : 1 = 0;
    std::uint32_t last = 0;  // offset of the last entry
  };
  static std::size_t VarintBytes(std::size_t v) {
    std::size_t n = 1;
    for (; v >= 0x80; v >>= 7) n++;
    return n;
  }
  Head* head() const { return reinterpret_cast<Head*>(b_); }
  const char* data() const { return b_ == nullptr ? nullptr : b_ + sizeof(Head); }
  char* data() { return b_ == nullptr ? nullptr : b_ + sizeof(Head); }
  std::size_t bytes() const { return b_ == nullptr ? 0 : head()->size; }

  // Null until the set first needs room.
  char* b_ = nullptr;
};

}  // namespace sdk::data
