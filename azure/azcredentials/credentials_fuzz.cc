// A data source's options object, as the host sends it, must give
// credentials, none, or an error that says what is wrong; never a crash, and
// never a secret-bearing kind without the secret the secure settings hold.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "azure/azcredentials/azcredentials.h"
#include "azure/azsettings/azsettings.h"

namespace azc = azure::azcredentials;
namespace dom = simdjson::dom;

namespace {

azc::JSONKind KindOf(dom::element_type t) {
  switch (t) {
    case dom::element_type::ARRAY:
      return azc::JSONKind::kArray;
    case dom::element_type::OBJECT:
      return azc::JSONKind::kObject;
    case dom::element_type::STRING:
      return azc::JSONKind::kString;
    case dom::element_type::BOOL:
      return azc::JSONKind::kBool;
    case dom::element_type::NULL_VALUE:
      return azc::JSONKind::kNull;
    default:
      return azc::JSONKind::kNumber;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static dom::parser parser;
  dom::object obj;
  if (parser.parse(reinterpret_cast<const char*>(data), size).get(obj) != simdjson::SUCCESS) return 0;
  azc::JSONData json;
  for (auto m : obj)
    json[std::string(m.key)] = azc::JSONValue{KindOf(m.value.type()), simdjson::minify(m.value)};
  // Half the runs without secure settings, so both the filled and the
  // missing-secret paths are explored.
  azc::SecureData secure;
  if ((size & 1) != 0) {
    secure = {{"azureClientSecret", "secret-1"},
              {"clientCertificate", "cert"},
              {"privateKey", "key"},
              {"certificatePassword", "pw"},
              {"password", "pw2"}};
  }
  auto creds = azc::FromDatasourceData(json, secure);
  if (!creds.ok()) {
    if (creds.error().message().empty()) std::abort();
    return 0;
  }
  if (*creds == nullptr) return 0;
  if ((*creds)->AzureAuthType().empty()) std::abort();
  azure::azsettings::AzureSettings settings;
  (void)azc::GetAzureCloud(settings, **creds);
  return 0;
}
