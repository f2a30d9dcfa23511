/*
 * Holds the table of built-in clouds, finds a cloud by name and decodes the administrator's extra
 * clouds from JSON. SetCustomClouds passes the text to DecodeClouds, which hands each array
 * element to ReadCloud, which in turn uses ReadText for the strings; the first error ends the
 * decoding and is passed up unchanged. The new list is built on the side and stored together with
 * its text only when all of it has decoded.
 */
#include <simdjson.h>

#include <cctype>
#include <string_view>

#include "azure/azsettings/azsettings.h"

namespace azure::azsettings {

// Built once, on the first call, which C++ makes safe between threads; the reference stays valid
// until the program ends. The initialisers follow the field order of AzureCloudSettings, so
// reordering that struct would mix up the strings.
const std::vector<AzureCloudSettings>& BuiltInClouds() {
  static const std::vector<AzureCloudSettings> clouds = {
      {kAzurePublic,
       "Azure",
       "https://login.microsoftonline.com/",
       {{"azureDataExplorerSuffix", ".kusto.windows.net"},
        {"logAnalytics", "https://api.loganalytics.azure.com"},
        {"portal", "https://portal.azure.com"},
        {"prometheusResourceId", "https://prometheus.monitor.azure.com"},
        {"resourceManager", "https://management.azure.com"},
        {"ossrdbmsResourceId", "https://ossrdbms-aad.database.windows.net"}}},
      {kAzureChina,
       "Azure China",
       "https://login.chinacloudapi.cn/",
       {{"azureDataExplorerSuffix", ".kusto.chinacloudapi.cn"},
        {"logAnalytics", "https://api.loganalytics.azure.cn"},
        {"portal", "https://portal.azure.cn"},
        {"prometheusResourceId", "https://prometheus.monitor.azure.cn"},
        {"resourceManager", "https://management.chinacloudapi.cn"},
        {"ossrdbmsResourceId", "https://ossrdbms-aad.database.chinacloudapi.cn"}}},
      {kAzureUSGovernment,
       "Azure US Government",
       "https://login.microsoftonline.us/",
       {{"azureDataExplorerSuffix", ".kusto.usgovcloudapi.net"},
        {"logAnalytics", "https://api.loganalytics.us"},
        {"portal", "https://portal.azure.us"},
        {"prometheusResourceId", "https://prometheus.monitor.usgovcloudapi.net"},
        {"resourceManager", "https://management.usgovcloudapi.net"},
        {"ossrdbmsResourceId", "https://ossrdbms-aad.database.usgovcloudapi.net"}}},
  };
  return clouds;
}

// Returns a copy, so the result does not depend on the list staying unchanged. Among custom clouds
// of the same name the first one is found.
core::Result<AzureCloudSettings> AzureSettings::GetCloud(const std::string& name) const {
  for (const auto& c : BuiltInClouds()) {
    if (c.Name == name) return c;
  }
  for (const auto& c : CustomCloudList) {
    if (c.Name == name) return c;
  }
  return core::NewError("the Azure cloud '" + name + "' is not supported");
}

namespace {

namespace dom = simdjson::dom;

// Object keys select fields ignoring ASCII case, as standard JSON decoders do.
bool KeyIs(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    // The casts are needed because std::tolower is undefined for negative values, which a plain
    // char outside ASCII can have.
    if (std::tolower(static_cast<unsigned char>(key[i])) !=
        std::tolower(static_cast<unsigned char>(name[i]))) {
      return false;
    }
  }
  return true;
}

const char* TypeName(dom::element_type t) {
  switch (t) {
    case dom::element_type::ARRAY:
      return "array";
    case dom::element_type::OBJECT:
      return "object";
    case dom::element_type::STRING:
      return "string";
    case dom::element_type::BOOL:
      return "bool";
    case dom::element_type::NULL_VALUE:
      return "null";
    // simdjson has separate types for signed, unsigned and floating-point numbers; they share one
    // word in messages.
    default:
      return "number";
  }
}

// For {"name":1} the text is "json: cannot unmarshal number into name of type string".
core::Error TypeError(dom::element_type got, std::string_view want, std::string_view field) {
  return core::NewError("json: cannot unmarshal " + std::string(TypeName(got)) + " into " +
                        std::string(field) + " of type " + std::string(want));
}

// A JSON null leaves the field as it is.
core::Error ReadText(dom::element v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  std::string_view s;
  if (v.get(s) != simdjson::SUCCESS) return TypeError(v.type(), "string", field);
  // Copies the characters, since the view points into memory of the parser, which is gone once
  // DecodeClouds returns.
  out.assign(s);
  return {};
}

core::Error ReadCloud(dom::element v, AzureCloudSettings& out) {
  // A null element is no error: the caller still appends a cloud, with its fields empty.
  if (v.is_null()) return {};
  dom::object obj;
  if (v.get(obj) != simdjson::SUCCESS) return TypeError(v.type(), "object", "cloud");
  // Fields are applied in document order, so a repeated name keeps the last text and repeated
  // properties objects are merged. Unknown keys match no branch and are skipped.
  for (auto field : obj) {
    core::Error err;
    if (KeyIs(field.key, "name")) {
      err = ReadText(field.value, "name", out.Name);
    } else if (KeyIs(field.key, "displayName")) {
      err = ReadText(field.value, "displayName", out.DisplayName);
    } else if (KeyIs(field.key, "aadAuthority")) {
      err = ReadText(field.value, "aadAuthority", out.AadAuthority);
    } else if (KeyIs(field.key, "properties")) {
      if (field.value.is_null()) continue;
      dom::object props;
      if (field.value.get(props) != simdjson::SUCCESS) {
        return TypeError(field.value.type(), "object", "properties");
      }
      for (auto p : props) {
        std::string value;
        // A null property leaves the fresh string empty, so its key is stored with an empty value.
        if (core::Error e = ReadText(p.value, "properties", value)) return e;
        out.Properties[std::string(p.key)] = std::move(value);
      }
    }
    if (err) return err;
  }
  return {};
}

core::Result<std::vector<AzureCloudSettings>> DecodeClouds(const std::string& json) {
  // The parser owns the parsed document, so it must live as long as root and the values taken from
  // it.
  dom::parser parser;
  dom::element root;
  if (auto code = parser.parse(json).get(root); code != simdjson::SUCCESS) {
    return core::NewError(std::string("invalid custom clouds JSON: ") + simdjson::error_message(code));
  }
  std::vector<AzureCloudSettings> clouds;
  // The text null gives an empty list, just as "[]" does.
  if (root.is_null()) return clouds;
  dom::array arr;
  if (root.get(arr) != simdjson::SUCCESS) return TypeError(root.type(), "array", "clouds");
  for (dom::element e : arr) {
    AzureCloudSettings cloud;
    if (core::Error err = ReadCloud(e, cloud)) return err;
    clouds.push_back(std::move(cloud));
  }
  return clouds;
}

}  // namespace

core::Error AzureSettings::SetCustomClouds(const std::string& json) {
  // Compares the text itself, so the same clouds with different spacing are decoded again.
  if (json == CustomCloudListJSON) return {};
  auto clouds = DecodeClouds(json);
  if (!clouds.ok()) return clouds.error();
  CustomCloudList = std::move(clouds).value();
  // Set only after decoding succeeded; storing a bad text earlier would make a second attempt with
  // it match above and report success.
  CustomCloudListJSON = json;
  return {};
}

}  // namespace azure::azsettings
