/*
 * Turns the settings' JSON text into a map of owned raw values, and escapes bytes for use in URLs.
 * Failures from reading the JSON pass through one wrapper, giving them a common prefix.
 */
#include "promlib/utils/utils.h"

namespace promlib::utils {

sdk::core::Result<JSONData> GetJsonData(const sdk::backend::DataSourceInstanceSettings& settings) {
  auto fail = [](const sdk::core::Error& cause) {
    return sdk::core::Wrap(cause, "error unmarshalling JSONData");
  };
  auto top = ReadJSON(settings.JSONData);
  if (!top.ok()) return fail(top.error());
  JSONData out;
  if (top->kind == JSONKind::kNull) return out;
  if (top->kind != JSONKind::kObject) {
    return fail(sdk::core::NewError(std::string("json: cannot unmarshal ") + KindName(top->kind) +
                                    " into an object of JSON values"));
  }
  auto members = ObjectMembers(*top);
  if (!members.ok()) return fail(members.error());
  for (auto& m : *members) {
    // The text is copied because the views point into settings.JSONData, which the map may
    // outlive. Assigning through operator[] lets a later duplicate overwrite an earlier one.
    out[std::move(m.key)] = JSONValue{m.value.kind, std::string(m.value.text)};
  }
  return out;
}

std::string PercentEncode(std::string_view s, bool (*keep)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high four bits come first: '/' is 0x2F and becomes %2F.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace promlib::utils
