/*
 * Splits a URL into scheme, host and port, rebuilds a URL for another host, and removes secrets
 * from URLs. ParseURL cuts the text by hand into a ParsedURL, whose port WithHost later writes
 * into a URL through curl's URL API. RedactURL uses the same curl helpers, Parse and Part, and
 * falls back to plain string cuts when curl rejects the input.
 */
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "sdk/backend/httpclient/httpclient.h"
#include "sdk/backend/httpclient/internal.h"

namespace sdk::backend::httpclient {
namespace internal {
namespace {

struct CurlURLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using URLPtr = std::unique_ptr<CURLU, CurlURLDeleter>;

// Copies the part and frees curl's buffer, so callers own a plain string. A missing part and a
// curl failure both give "".
std::string Part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, flags) != CURLUE_OK || v == nullptr) return "";
  std::string s(v);
  curl_free(v);
  return s;
}

URLPtr Parse(const std::string& url) {
  URLPtr u(curl_url());
  if (!u) return nullptr;
  // The flag admits schemes this libcurl has no handler for; without it they would fail here.
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return nullptr;
  return u;
}

}  // namespace

core::Error ParseURL(const std::string& url, ParsedURL& out) {
  // Only what the transport needs (scheme, host, port); curl parses the
  // whole URL again when it sends.
  auto bad = [&] { return core::NewError("parse " + core::Quote(url) + ": invalid URL"); };
  std::string_view s(url);
  auto sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad();
  for (char c : s.substr(0, sep)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return bad();
  }
  std::string_view authority = s.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last '@' ends the user info, so an '@' within a password doesn't leak into the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // Brackets come first because an IPv6 address has colons of its own, which the rfind below would
  // take for the port separator.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return bad();
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return bad();
      port = rest.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  for (char c : host) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0') return bad();
  }
  if (host.empty()) return core::NewError("http: no Host in request URL");
  // A port error below returns with scheme and host already set, so out is complete only on
  // success.
  out.scheme = std::string(s.substr(0, sep));
  out.host = std::string(host);
  long p = 0;
  if (!port.empty()) {
    // Five digits cap p at 99999, so it can't overflow before the range check; "65536" passes here
    // and fails there.
    if (port.size() > 5) return bad();
    for (char c : port) {
      if (c < '0' || c > '9') return bad();
      p = p * 10 + (c - '0');
    }
    if (p > 65535) return bad();
  }
  std::string scheme = out.scheme;
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (port.empty()) p = scheme == "https" ? 443 : scheme == "http" ? 80 : 0;
  out.port = p;
  out.port_text.assign(port.data(), port.size());
  return {};
}

std::string ParsedURL::WithHost(const std::string& url, const std::string& h) const {
  URLPtr u = Parse(url);
  if (!u) return url;
  curl_url_set(u.get(), CURLUPART_HOST, h.c_str(), 0);
  std::string port = std::to_string(this->port);
  curl_url_set(u.get(), CURLUPART_PORT, port.c_str(), 0);
  return Part(u.get(), CURLUPART_URL);
}

std::string MethodTitle(std::string_view method) {
  std::string s(method);
  for (std::size_t i = 0; i < s.size(); i++) {
    s[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(s[i]))
                                    : std::tolower(static_cast<unsigned char>(s[i])));
  }
  return s;
}

}  // namespace internal

namespace {

bool LooksSecret(std::string key) {
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  // Short names must match whole; as substrings they would also hit keys like "monkey" or
  // "postcode".
  static const char* const kExact[] = {"key", "sig", "code", "pass", "pwd"};
  for (const char* k : kExact) {
    if (key == k) return true;
  }
  static const char* const kParts[] = {"token",      "secret",  "password", "passwd",
                                       "apikey",     "api_key", "api-key",  "signature",
                                       "credential", "auth",    "session",  "assertion"};
  for (const char* k : kParts) {
    if (key.find(k) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string RedactURL(std::string_view url_text) {
  std::string url(url_text);
  internal::URLPtr u = internal::Parse(url);
  if (!u) {
    // Unparsable: keep nothing that could be a secret.
    auto q = url.find_first_of("?#");
    std::string base = url.substr(0, q);
    auto at = base.find('@');
    if (at != std::string::npos) {
      auto scheme_end = base.find("://");
      base = (scheme_end != std::string::npos && scheme_end < at ? base.substr(0, scheme_end + 3)
                                                                 : std::string()) +
             base.substr(at + 1);
    }
    return base;
  }
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
  std::string query = internal::Part(u.get(), CURLUPART_QUERY);
  if (!query.empty()) {
    std::string out;
    std::size_t pos = 0;
    // The <= gives a trailing '&' its last, empty pair, so "a=1&" survives. "q=1&Token=abc"
    // becomes "q=1&Token=REDACTED", with the key's case kept because LooksSecret lower-cases its
    // own copy.
    while (pos <= query.size()) {
      std::size_t amp = query.find('&', pos);
      if (amp == std::string::npos) amp = query.size();
      std::string pair = query.substr(pos, amp - pos);
      std::size_t eq = pair.find('=');
      std::string key = pair.substr(0, eq);
      if (!out.empty()) out += '&';
      if (eq != std::string::npos && LooksSecret(key)) {
        out += key + "=REDACTED";
      } else {
        out += pair;
      }
      pos = amp + 1;
    }
    // Without CURLU_URLENCODE the text goes back as it is, so existing percent escapes aren't
    // encoded twice.
    curl_url_set(u.get(), CURLUPART_QUERY, out.c_str(), 0);
  }
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  return internal::Part(u.get(), CURLUPART_URL);
}

}  // namespace sdk::backend::httpclient
