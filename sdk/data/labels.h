// Label sets of value fields, kept sorted by name so every textual form
// (JSON, Arrow metadata, String) comes out in ascending name order.
//
// The entries live in one sorted vector rather than a tree: a query answer
// can carry tens of thousands of label sets, and one block per set instead of
// a node per label is most of the difference in what such an answer costs to
// build and to hold. Names arrive sorted from Prometheus, so appending in
// order is the common case and costs no search.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sdk::data {

class Labels {
 public:
  using value_type = std::pair<std::string, std::string>;
  using Entries = std::vector<value_type>;
  using iterator = Entries::iterator;
  using const_iterator = Entries::const_iterator;
  using size_type = std::size_t;

  Labels() = default;
  // Like a map built from a list: the first entry of a repeated name wins.
  Labels(std::initializer_list<value_type> entries);
  template <class It>
  Labels(It first, It last) {
    for (; first != last; ++first) emplace(first->first, first->second);
  }

  const_iterator begin() const { return e_.begin(); }
  const_iterator end() const { return e_.end(); }
  iterator begin() { return e_.begin(); }
  iterator end() { return e_.end(); }
  size_type size() const { return e_.size(); }
  bool empty() const { return e_.empty(); }
  void clear() { e_.clear(); }
  void reserve(size_type n) { e_.reserve(n); }

  const_iterator find(std::string_view name) const;
  iterator find(std::string_view name);
  bool contains(std::string_view name) const { return find(name) != end(); }
  size_type count(std::string_view name) const { return contains(name) ? 1 : 0; }
  // Throws std::out_of_range for an absent name, like std::map::at.
  const std::string& at(std::string_view name) const;
  std::string& operator[](std::string_view name);
  // Adds the entry unless the name is present; the bool tells which.
  std::pair<iterator, bool> emplace(std::string name, std::string value);
  std::pair<iterator, bool> insert(value_type entry) {
    return emplace(std::move(entry.first), std::move(entry.second));
  }
  // Sets the value of name, adding the entry when absent.
  std::pair<iterator, bool> insert_or_assign(std::string name, std::string value);
  size_type erase(std::string_view name);
  iterator erase(const_iterator it) { return e_.erase(it); }

  friend bool operator==(const Labels& a, const Labels& b) { return a.e_ == b.e_; }
  friend bool operator<(const Labels& a, const Labels& b) { return a.e_ < b.e_; }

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

  // An absent set copies to an empty one.
  static Labels Copy(const std::optional<Labels>& l) { return l ? *l : Labels(); }

 private:
  // First entry whose name is not less than name.
  iterator LowerBound(std::string_view name);
  Entries e_;
};

}  // namespace sdk::data
