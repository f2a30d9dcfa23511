// Label sets of value fields. A std::map keeps names sorted, so every textual
// form (JSON, Arrow metadata, String) comes out in ascending name order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace sdk::data {

class Labels : public std::map<std::string, std::string> {
 public:
  using std::map<std::string, std::string>::map;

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
};

}  // namespace sdk::data
