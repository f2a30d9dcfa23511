/*
 * Turns the "azureCredentials" object of a data source's settings into one typed credential, and
 * names the cloud a credential belongs to. FromDatasourceData unwraps that object, ReadCredentials
 * picks the kind by "authType", and the small readers above it check presence and JSON type field
 * by field. Reading stops at the first failure, so the order of the reads decides which message
 * comes back. Nested objects stay as JSON text and are parsed again one level at a time, while
 * secrets come from the separate secure map.
 */
#include "azure/azcredentials/azcredentials.h"

#include <simdjson.h>

#include <string_view>

namespace azure::azcredentials {

namespace {

namespace dom = simdjson::dom;

// simdjson has several number types, such as INT64, UINT64 and DOUBLE; they all land in the
// default branch and share kNumber.
JSONKind KindOf(dom::element_type t) {
  switch (t) {
    case dom::element_type::ARRAY:
      return JSONKind::kArray;
    case dom::element_type::OBJECT:
      return JSONKind::kObject;
    case dom::element_type::STRING:
      return JSONKind::kString;
    case dom::element_type::BOOL:
      return JSONKind::kBool;
    case dom::element_type::NULL_VALUE:
      return JSONKind::kNull;
    default:
      return JSONKind::kNumber;
  }
}

// The members of an object value; the last of duplicate keys wins.
core::Result<JSONData> ObjectOf(const JSONValue& v, const std::string& field) {
  // The parser owns the memory that root, obj and the keys point into, so it has to live until the
  // loop has copied everything into out.
  dom::parser parser;
  dom::element root;
  dom::object obj;
  if (parser.parse(v.raw).get(root) != simdjson::SUCCESS || root.get(obj) != simdjson::SUCCESS) {
    return core::NewError("the field '" + field + "' should be an object");
  }
  JSONData out;
  // Minified text keeps the quotes and escapes of a string and gives a bool as exactly true or
  // false. StringOf and OptionalBool depend on that form.
  for (auto m : obj) out[std::string(m.key)] = JSONValue{KindOf(m.value.type()), simdjson::minify(m.value)};
  return out;
}

core::Result<std::string> StringOf(const JSONValue& v, const std::string& field) {
  dom::parser parser;
  std::string_view s;
  if (v.kind != JSONKind::kString || parser.parse(v.raw).get(s) != simdjson::SUCCESS) {
    return core::NewError("the field '" + field + "' should be a string");
  }
  // The view points into the local parser's buffer, so the text is copied before the parser goes
  // away.
  return std::string(s);
}

// Asks for presence and string type, not for content: an empty string passes, and a null is
// reported as not being a string.
core::Result<std::string> RequiredText(const JSONData& data, const std::string& field) {
  auto it = data.find(field);
  if (it == data.end()) return core::NewError("the field '" + field + "' should be set");
  return StringOf(it->second, field);
}

// A missing field reads as an empty string, so callers can't tell the two apart. A null that is
// present is still an error.
core::Result<std::string> OptionalText(const JSONData& data, const std::string& field) {
  auto it = data.find(field);
  if (it == data.end()) return std::string();
  return StringOf(it->second, field);
}

// Missing means false. The JSON string "true" has kind kString and is refused, not converted.
core::Result<bool> OptionalBool(const JSONData& data, const std::string& field) {
  auto it = data.find(field);
  if (it == data.end()) return false;
  if (it->second.kind != JSONKind::kBool) return core::NewError("the field '" + field + "' should be a bool");
  return it->second.raw == "true";
}

// Has three outcomes: an empty optional for a missing field, an error for a value of another kind
// (null included), and a filled optional otherwise. An empty object {} gives a filled optional
// holding an empty map.
core::Result<std::optional<JSONData>> OptionalObject(const JSONData& data, const std::string& field) {
  auto it = data.find(field);
  if (it == data.end()) return std::optional<JSONData>();
  if (it->second.kind != JSONKind::kObject)
    return core::NewError("the field '" + field + "' should be an object");
  auto obj = ObjectOf(it->second, field);
  if (!obj.ok()) return obj.error();
  return std::optional<JSONData>(std::move(obj).value());
}

// Returns a pointer into the map, so callers can tell a missing secret (nullptr) from an empty
// one. It holds only while the map entry does; the callers here copy the text at once.
const std::string* Secure(const SecureData& secure, const std::string& key) {
  auto it = secure.find(key);
  return it == secure.end() ? nullptr : &it->second;
}

// Reads cloud, tenant and client of the app registration kinds, in order.
core::Error ReadAppRegistration(const JSONData& data, std::string& cloud, std::string& tenant,
                                std::string& client) {
  auto c = RequiredText(data, "azureCloud");
  if (!c.ok()) return c.error();
  auto t = RequiredText(data, "tenantId");
  if (!t.ok()) return t.error();
  auto id = RequiredText(data, "clientId");
  if (!id.ok()) return id.error();
  // Assigned after all three reads have passed, so a failure leaves the caller's strings as they
  // were.
  cloud = *c;
  tenant = *t;
  client = *id;
  return {};
}

// Shared by the plain and the on-behalf-of kinds. With neither secret key present, ClientSecret
// stays empty and the read still succeeds.
core::Result<AzureClientSecretCredentials> ReadClientSecret(const JSONData& data, const SecureData& secure) {
  AzureClientSecretCredentials c;
  if (core::Error err = ReadAppRegistration(data, c.AzureCloud, c.TenantId, c.ClientId)) return err;
  // "azureClientSecret" wins whenever present, even when empty.
  if (const std::string* s = Secure(secure, "azureClientSecret")) {
    c.ClientSecret = *s;
  } else if (const std::string* legacy = Secure(secure, "clientSecret")) {
    c.ClientSecret = *legacy;
  }
  return c;
}

// The comparison with "authType" is exact, so "MSI" is not "msi" and ends in the last error. The
// currentuser branch calls this function again for its service credentials.
core::Result<AzureCredentialsPtr> ReadCredentials(const JSONData& data, const SecureData& secure) {
  auto authType = RequiredText(data, "authType");
  if (!authType.ok()) return authType.error();
  const std::string& type = *authType;

  // No other field is read for this kind: a "clientId" in the JSON is ignored and ClientId stays
  // empty.
  if (type == kAzureAuthManagedIdentity) {
    return AzureCredentialsPtr(std::make_shared<AzureManagedIdentityCredentials>());
  }
  if (type == kAzureAuthWorkloadIdentity) {
    auto c = std::make_shared<AzureWorkloadIdentityCredentials>();
    auto tenant = OptionalText(data, "tenantId");
    if (!tenant.ok()) return tenant.error();
    auto client = OptionalText(data, "clientId");
    if (!client.ok()) return client.error();
    c->TenantId = *tenant;
    c->ClientId = *client;
    return AzureCredentialsPtr(std::move(c));
  }
  if (type == kAzureAuthClientSecret) {
    auto c = ReadClientSecret(data, secure);
    if (!c.ok()) return c.error();
    return AzureCredentialsPtr(std::make_shared<AzureClientSecretCredentials>(std::move(c).value()));
  }
  if (type == kAzureAuthClientSecretObo) {
    auto c = ReadClientSecret(data, secure);
    if (!c.ok()) return c.error();
    auto obo = std::make_shared<AzureClientSecretOboCredentials>();
    obo->ClientSecretCredentials = std::move(c).value();
    return AzureCredentialsPtr(std::move(obo));
  }
  if (type == kAzureAuthClientCertificate) {
    auto c = std::make_shared<AzureClientCertificateCredentials>();
    if (core::Error err = ReadAppRegistration(data, c->AzureCloud, c->TenantId, c->ClientId)) return err;
    auto format = OptionalText(data, "certificateFormat");
    // A format that is missing, empty or not a string gives the same message; the type error from
    // OptionalText is dropped.
    if (!format.ok() || format->empty()) return core::NewError("no certificate format provided");
    if (*format != "pem" && *format != "pfx") return core::NewError("invalid certificate format provided");
    c->CertificateFormat = *format;
    const std::string* cert = Secure(secure, "clientCertificate");
    if (cert == nullptr || cert->empty()) return core::NewError("no certificate provided");
    c->ClientCertificate = *cert;
    // Each format needs its own companion secret, and the other one is left unread: for "pfx" a
    // stored "privateKey" does not reach the result. Unlike the client secret, an empty value here
    // counts as missing.
    if (*format == "pem") {
      const std::string* key = Secure(secure, "privateKey");
      if (key == nullptr || key->empty()) return core::NewError("no private key provided");
      c->PrivateKey = *key;
    } else {
      const std::string* password = Secure(secure, "certificatePassword");
      if (password == nullptr || password->empty()) return core::NewError("no password provided");
      c->CertificatePassword = *password;
    }
    return AzureCredentialsPtr(std::move(c));
  }
  if (type == kAzureAuthCurrentUserIdentity) {
    auto c = std::make_shared<AadCurrentUserCredentials>();
    auto enabled = OptionalBool(data, "serviceCredentialsEnabled");
    if (!enabled.ok()) return enabled.error();
    c->ServiceCredentialsEnabled = *enabled;
    if (*enabled) {
      auto nested = OptionalObject(data, "serviceCredentials");
      if (!nested.ok()) return nested.error();
      // A missing "serviceCredentials" becomes an empty map, so the nested call reports that
      // 'authType' should be set. The nested kind takes its secrets from the same secure map as
      // the outer one.
      auto service = ReadCredentials(nested->value_or(JSONData{}), secure);
      if (!service.ok()) return service.error();
      c->ServiceCredentials = std::move(service).value();
    }
    return AzureCredentialsPtr(std::move(c));
  }
  if (type == kAzureAuthEntraPassword) {
    auto c = std::make_shared<AzureEntraPasswordCredentials>();
    auto user = RequiredText(data, "userId");
    if (!user.ok()) return user.error();
    auto client = RequiredText(data, "clientId");
    if (!client.ok()) return client.error();
    const std::string* password = Secure(secure, "password");
    // The password has to be present but may be empty.
    if (password == nullptr) return core::NewError("no password provided");
    c->UserId = *user;
    c->ClientId = *client;
    c->Password = *password;
    return AzureCredentialsPtr(std::move(c));
  }
  return core::NewError("the authentication type '" + type + "' not supported");
}

}  // namespace

core::Result<AzureCredentialsPtr> FromDatasourceData(const JSONData& data, const SecureData& secure) {
  auto obj = OptionalObject(data, "azureCredentials");
  if (!obj.ok()) return obj.error();
  if (!obj->has_value()) return AzureCredentialsPtr();
  // The first star unwraps the Result, the second the optional inside it; both were checked above.
  return ReadCredentials(**obj, secure);
}

// The kinds are siblings under AzureCredentials, so the order of the casts does not matter. The
// on-behalf-of kind holds its client secret credential as a member instead of deriving from it,
// and so needs its own branch. A new kind without a branch here ends in the error.
core::Result<std::string> GetAzureCloud(const azsettings::AzureSettings& settings,
                                        const AzureCredentials& credentials) {
  // The credential's own cloud is returned as it stands, even when empty; the host's setting does
  // not fill it in.
  if (auto* c = dynamic_cast<const AzureClientSecretCredentials*>(&credentials)) return c->AzureCloud;
  if (auto* c = dynamic_cast<const AzureClientSecretOboCredentials*>(&credentials)) {
    return c->ClientSecretCredentials.AzureCloud;
  }
  if (auto* c = dynamic_cast<const AzureClientCertificateCredentials*>(&credentials)) return c->AzureCloud;
  if (dynamic_cast<const AzureManagedIdentityCredentials*>(&credentials) ||
      dynamic_cast<const AzureWorkloadIdentityCredentials*>(&credentials) ||
      dynamic_cast<const AadCurrentUserCredentials*>(&credentials) ||
      dynamic_cast<const AzureEntraPasswordCredentials*>(&credentials)) {
    return settings.Cloud.empty() ? std::string(azsettings::kAzurePublic) : settings.Cloud;
  }
  return core::NewError("the Azure credentials of type '" + credentials.AzureAuthType() + "' not supported");
}

}  // namespace azure::azcredentials
