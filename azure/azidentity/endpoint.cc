// Where token requests may go: the authority host, its safety check, and
// the form encoding of their bodies.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <cctype>
#include <cstdlib>

#include "azure/azidentity/internal.h"
#include "sdk/core/format.h"

namespace azure::azidentity::internal {
namespace {

constexpr char kPublicCloudAuthority[] = "https://login.microsoftonline.com/";

struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Returns an empty string both for a part the URL lacks and for a failed lookup; callers treat the
// two alike. libcurl allocates the value, hence the copy and curl_free.
std::string Part(CURLU* u, CURLUPart part) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, 0) != CURLUE_OK || v == nullptr) return std::string();
  std::string s(v);
  curl_free(v);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, so a char must pass through
  // unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  // libcurl reports an IPv6 host in brackets, but inet_pton accepts only the bare address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string h = Lower(host);
  if (h == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

core::Result<std::string> ResolveAuthorityHost(std::string_view given, std::string_view cred) {
  std::string host(given);
  if (host.empty()) {
    const char* env = std::getenv("AZURE_AUTHORITY_HOST");
    host = env != nullptr && *env != '\0' ? env : kPublicCloudAuthority;
  }
  auto invalid = [&](std::string_view why) {
    return core::NewError(std::string(cred) + ": invalid authority host " + core::Quote(host) + ": " +
                          std::string(why));
  };
  std::unique_ptr<CURLU, URLDeleter> u(curl_url());
  // The flag lets libcurl parse schemes it does not support, so that these reach the https check
  // below and get its clearer message. Text without any scheme fails here.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, host.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return invalid("not an absolute URL");
  }
  std::string scheme = Lower(Part(u.get(), CURLUPART_SCHEME));
  std::string hostname = Part(u.get(), CURLUPART_HOST);
  if (hostname.empty()) return invalid("not an absolute URL");
  if (!Part(u.get(), CURLUPART_USER).empty() || !Part(u.get(), CURLUPART_QUERY).empty() ||
      !Part(u.get(), CURLUPART_FRAGMENT).empty()) {
    return invalid("user information, a query or a fragment are not allowed");
  }
  if (scheme != "https" && !(scheme == "http" && IsLoopbackHost(hostname))) {
    // Secrets and assertions travel in the request body: only TLS may carry
    // them off this machine.
    return invalid("https is required except on loopback hosts");
  }
  while (!host.empty() && host.back() == '/') host.pop_back();
  // The result is built from the text as given, not from the parsed parts, so a path survives.
  // Stripping every slash before adding one turns a trailing "///" into "/", and the tenant can be
  // appended directly.
  return host + "/";
}

// The tenant becomes a path segment of the token URL, so characters such as "/", "?" and "%",
// which would change the URL's structure, are refused, as is an empty tenant.
core::Error CheckTenantID(std::string_view tenant, std::string_view cred) {
  bool ok = !tenant.empty();
  for (char c : tenant) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') ok = false;
  }
  if (ok) return core::Error();
  return core::NewError(std::string(cred) + ": invalid tenant ID " + core::Quote(tenant) +
                        ": use only letters, digits, \".\" and \"-\"");
}

}  // namespace azure::azidentity::internal

namespace azure::azidentity {

// Works byte by byte: "a b/c" becomes "a+b%2Fc", and a multi-byte UTF-8 character becomes one %XX
// group per byte. The unsigned copy keeps the index c >> 4 within 0 to 15 for bytes above 0x7F.
std::string FormEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    // The first field leaves at least "=" in out, even with an empty key and value, so this test
    // is enough to place the separators: {a, 1} and {b, x y} give "a=1&b=x+y".
    if (!out.empty()) out += '&';
    out += FormEscape(k);
    out += '=';
    out += FormEscape(v);
  }
  return out;
}

}  // namespace azure::azidentity
