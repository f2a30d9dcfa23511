// An HTTP header set keyed by canonical names (Content-Type, X-Id-Token).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sdk::backend {

// Go's canonical MIME header form: first letter and letters after '-' upper
// case, the rest lower case; names with characters outside the token set
// (a space, for example) are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;
  void Add(std::string_view name, std::string value);
  void Set(std::string_view name, std::string value);
  // The first value, or empty.
  std::string Get(std::string_view name) const;
  const std::vector<std::string>* Values(std::string_view name) const;
  void Del(std::string_view name);
  bool Has(std::string_view name) const { return Values(name) != nullptr; }
  bool empty() const { return m_.empty(); }
  const Map& map() const { return m_; }
  Map& map() { return m_; }

 private:
  Map m_;
};

}  // namespace sdk::backend
