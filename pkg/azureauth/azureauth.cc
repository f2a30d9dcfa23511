/*
 * Turns a data source's JSON settings into Azure credentials, derives a token scope from them and
 * appends the Azure middleware to the HTTP client options. ConfigureAzureAuthentication drives the
 * work: it gets its scope from getPrometheusScopes, which finds the cloud's Prometheus resource ID
 * and passes it to audienceToScopes to be checked and rewritten. The options are touched only
 * after the last step that can return an error, so a failed call leaves the middleware list as it
 * was.
 */
#include "pkg/azureauth/azureauth.h"

#include <cctype>

#include "azure/azhttpclient/azhttpclient.h"
#include "promlib/utils/utils.h"

namespace pkg::azureauth {

namespace azc = azure::azcredentials;
namespace httpclient = sdk::backend::httpclient;

namespace {

// A kind without a case of its own becomes kNull instead of raising an error.
azc::JSONKind KindOf(promlib::utils::JSONKind k) {
  switch (k) {
    case promlib::utils::JSONKind::kBool:
      return azc::JSONKind::kBool;
    case promlib::utils::JSONKind::kNumber:
      return azc::JSONKind::kNumber;
    case promlib::utils::JSONKind::kString:
      return azc::JSONKind::kString;
    case promlib::utils::JSONKind::kArray:
      return azc::JSONKind::kArray;
    case promlib::utils::JSONKind::kObject:
      return azc::JSONKind::kObject;
    default:
      return azc::JSONKind::kNull;
  }
}

// Go's path.Clean of a slash-separated path.
std::string CleanPath(const std::string& p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  // The bound includes p.size() so that a trailing slash yields one last empty segment, which is
  // skipped; after any other last segment i is already past the end.
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      // A ".." removes the segment before it. With nothing left to remove, a rooted path drops it
      // ("/../a" becomes "/a"), while a relative path keeps it.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

bool ValidScheme(const std::string& s) {
  // The casts matter because the <cctype> functions are undefined for negative char values.
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

core::Result<std::vector<std::string>> audienceToScopes(const std::string& audience) {
  auto invalid = [&] { return core::NewError("endpoint resource ID (audience) '" + audience + "' invalid"); };
  std::string rest = audience;
  std::string fragment;
  bool hasFragment = false;
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    fragment = rest.substr(hash + 1);
    rest.resize(hash);
    hasFragment = true;
  }
  auto colon = rest.find(':');
  if (colon == std::string::npos) return invalid();
  std::string scheme = rest.substr(0, colon);
  if (!ValidScheme(scheme)) return invalid();
  rest = rest.substr(colon + 1);
  if (rest.rfind("//", 0) != 0) return invalid();
  rest = rest.substr(2);
  std::string query;
  bool hasQuery = false;
  if (auto q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest.resize(q);
    hasQuery = true;
  }
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  std::string host =
      authority.substr(authority.rfind('@') == std::string::npos ? 0 : authority.rfind('@') + 1);
  if (!host.empty() && host[0] != '[') host = host.substr(0, host.find(':'));
  if (host.empty()) return invalid();
  for (char c : authority) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return invalid();
  }

  // The added slash may double an existing one, which CleanPath collapses: "/app/" goes through
  // "/app//.default" to "/app/.default". An empty path gives a bare ".default" and gets its slash
  // on the next line.
  std::string joined = CleanPath(path.empty() ? ".default" : path + "/.default");
  if (joined[0] != '/') joined = "/" + joined;
  std::string out = scheme + "://" + authority + joined;
  if (hasQuery) out += "?" + query;
  if (hasFragment) out += "#" + fragment;
  return std::vector<std::string>{out};
}

core::Result<std::vector<std::string>> getPrometheusScopes(const azure::azsettings::AzureSettings& settings,
                                                           const azc::AzureCredentials& credentials) {
  auto cloudName = azc::GetAzureCloud(settings, credentials);
  if (!cloudName.ok()) return cloudName.error();
  auto cloud = settings.GetCloud(*cloudName);
  if (!cloud.ok()) return cloud.error();
  auto it = cloud->Properties.find("prometheusResourceId");
  if (it == cloud->Properties.end()) {
    return core::NewError("the Azure cloud '" + *cloudName + "' doesn't have configuration for Prometheus");
  }
  return audienceToScopes(it->second);
}

core::Error ConfigureAzureAuthentication(const azure::azsettings::AzureSettings& settings,
                                         httpclient::Options& opts,
                                         const sdk::backend::DataSourceInstanceSettings& dsSettings) {
  auto jsonData = promlib::utils::GetJsonData(dsSettings);
  if (!jsonData.ok()) return core::Wrap(jsonData.error(), "failed to get jsonData");
  azc::JSONData data;
  // The two libraries have JSON value types of their own, so each top-level entry is carried over
  // as its kind and raw value.
  for (const auto& [key, value] : *jsonData) data[key] = azc::JSONValue{KindOf(value.kind), value.raw};

  auto credentials = azc::FromDatasourceData(data, dsSettings.DecryptedSecureJSONData);
  if (!credentials.ok()) return core::Wrap(credentials.error(), "invalid Azure credentials");
  // A null pointer without an error means that no Azure credentials are configured. Returning here
  // keeps an unset middleware list unset.
  if (*credentials == nullptr) return {};

  auto scopes = getPrometheusScopes(settings, **credentials);
  if (!scopes.ok()) return scopes.error();

  azure::azhttpclient::AuthOptions authOpts;
  authOpts.settings = settings;
  authOpts.Scopes(*scopes);
  authOpts.AllowUserIdentity();
  // An unset list stands for the defaults, so they must be written out before the append;
  // otherwise the Azure middleware would be the only entry.
  if (!opts.Middlewares) opts.Middlewares = httpclient::DefaultMiddlewares();
  opts.Middlewares->push_back(azure::azhttpclient::AzureMiddleware(std::move(authOpts), *credentials));
  return {};
}

}  // namespace pkg::azureauth
