#include "sdk/backend/harcapture/redact.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace sdk::backend::harcapture {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool OneOf(std::string_view s, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A JSON Web Token (ID tokens, access tokens, client assertions): three
// base64url parts, the first an encoded JSON object.
bool LooksLikeJWT(std::string_view v) {
  if (v.size() < 20 || v.substr(0, 3) != "eyJ") return false;
  int dots = 0;
  for (char c : v) {
    if (c == '.') {
      dots++;
    } else if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '=')) {
      return false;
    }
  }
  return dots == 2;
}

// Query parameters and form fields that carry credentials: API keys and
// signatures, and what OAuth 2.0 token requests send.
bool IsSecretParam(std::string_view name) {
  std::string n = Lower(name);
  return OneOf(n, {"api_key", "apikey", "api-key", "access_token", "token", "sig", "signature",
                   "x-amz-signature", "key", "client_secret", "client_assertion", "assertion",
                   "refresh_token", "password", "code", "id_token"});
}

// Members of JSON bodies that carry credentials: token answers, assertion
// answers, and the same secrets sent as JSON.
bool IsSecretJSONKey(std::string_view raw) {
  std::string n = Lower(raw);
  return OneOf(n, {"access_token", "refresh_token", "id_token", "token", "client_secret", "client_assertion",
                   "assertion", "password"});
}

bool IsSecretHeader(const std::string& lower_name, std::string_view value) {
  if (OneOf(lower_name, {"authorization", "proxy-authorization", "cookie", "set-cookie", "x-api-key",
                         "x-id-token", "x-vistrel-id"})) {
    return true;
  }
  // Headers forwarded from the incoming call or added by other layers may
  // carry tokens under names of their own.
  for (std::string_view part : {"token", "secret", "password", "api-key", "apikey", "assertion"}) {
    if (Contains(lower_name, part)) return true;
  }
  std::string_view v = Trim(value);
  std::string scheme = Lower(v.substr(0, 7));
  if (scheme == "bearer " || scheme.substr(0, 6) == "basic ") return true;
  return LooksLikeJWT(v);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form and query decoding; a malformed escape stays as written.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Calls fn(name, value, raw pair) for each &-separated pair of a query or
// form text; the pair without "=" has an empty value.
template <typename Fn>
void ForEachPair(std::string_view text, Fn fn) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view pair = text.substr(pos, amp - pos);
    std::size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    fn(name, value, pair);
    pos = amp + 1;
  }
}

// The &-separated text with the values of secret pairs replaced.
std::string RedactPairs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  ForEachPair(text, [&](std::string_view name, std::string_view value, std::string_view pair) {
    if (!first) out += '&';
    first = false;
    if (IsSecretParam(Unescape(name)) || LooksLikeJWT(Unescape(value))) {
      out.append(name);
      out += '=';
      out += kRedacted;
    } else {
      out.append(pair);
    }
  });
  return out;
}

struct URLParts {
  std::string_view before_query;  // scheme, authority and path
  std::string_view query;         // without "?"
  std::string_view fragment;      // with "#"
  bool has_query = false;
};

URLParts SplitURL(std::string_view url) {
  URLParts p;
  std::size_t hash = url.find('#');
  if (hash != std::string_view::npos) {
    p.fragment = url.substr(hash);
    url = url.substr(0, hash);
  }
  std::size_t q = url.find('?');
  if (q != std::string_view::npos) {
    p.query = url.substr(q + 1);
    p.has_query = true;
    url = url.substr(0, q);
  }
  p.before_query = url;
  return p;
}

std::string RedactUserInfo(std::string_view url) {
  std::size_t scheme = url.find("://");
  std::size_t start =
      scheme == std::string_view::npos ? (url.substr(0, 2) == "//" ? 2 : std::string_view::npos) : scheme + 3;
  if (start == std::string_view::npos) return std::string(url);
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += kRedacted;
  out += url.substr(start + at);
  return out;
}

// Where a string that starts at text[open] (a quote) ends: the index after
// its closing quote, or npos when the text ends first.
std::size_t StringEnd(const std::string& text, std::size_t open) {
  std::size_t i = open + 1;
  for (;;) {
    const void* hit = std::memchr(text.data() + i, '"', text.size() - i);
    if (hit == nullptr) return std::string::npos;
    std::size_t q = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    std::size_t backslashes = 0;
    while (q - backslashes > open + 1 && text[q - backslashes - 1] == '\\') backslashes++;
    if (backslashes % 2 == 0) return q + 1;
    i = q + 1;
  }
}

std::size_t SkipSpace(const std::string& text, std::size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) i++;
  return i;
}

// Most bodies (query answers above all) hold none of the secrets: a few
// memory scans spare them the walk.
bool MayHoldJSONSecret(std::string_view text) {
  for (std::string_view marker :
       {std::string_view("token\""), std::string_view("secret\""), std::string_view("assertion\""),
        std::string_view("password\""), std::string_view("\"eyJ"), std::string_view("TOKEN\""),
        std::string_view("Token\"")}) {
    if (memmem(text.data(), text.size(), marker.data(), marker.size()) != nullptr) return true;
  }
  return false;
}

// Replaces the string values of secret members, and string values that are
// JSON Web Tokens, in JSON text (also cut-off text) by "REDACTED".
std::string RedactJSON(std::string text) {
  if (!MayHoldJSONSecret(text)) return text;
  std::string out;
  std::size_t copied = 0;
  bool changed = false;
  auto replace = [&](std::size_t open, std::size_t end) {
    out.append(text, copied, open + 1 - copied);
    out += kRedacted;
    out += '"';
    copied = end;
    changed = true;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const void* hit = std::memchr(text.data() + i, '"', text.size() - i);
    if (hit == nullptr) break;
    std::size_t open = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    std::size_t end = StringEnd(text, open);
    if (end == std::string::npos) {
      // A value cut off by the size bound: nothing of it is shown.
      if (text.compare(open + 1, 3, "eyJ") == 0) replace(open, text.size());
      break;
    }
    std::string_view raw(text.data() + open + 1, end - open - 2);
    std::size_t j = SkipSpace(text, end);
    if (j < text.size() && text[j] == ':') {
      std::size_t k = SkipSpace(text, j + 1);
      if (IsSecretJSONKey(raw) && k < text.size() && text[k] == '"') {
        std::size_t vend = StringEnd(text, k);
        if (vend == std::string::npos) vend = text.size();
        replace(k, vend);
        i = vend;
        continue;
      }
      i = j + 1;
      continue;
    }
    if (LooksLikeJWT(raw)) replace(open, end);
    i = end;
  }
  if (!changed) return text;
  if (copied < text.size()) out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace

std::vector<NameValue> sdkHeadersToNameValue(const backend::Header& header) {
  std::vector<NameValue> out;
  for (const auto& [name, values] : header.map()) {
    std::string lower = Lower(name);
    bool url_valued = OneOf(lower, {"location", "referer", "content-location"});
    for (const auto& v : values) {
      if (IsSecretHeader(lower, v)) {
        out.push_back({name, kRedacted});
      } else {
        out.push_back({name, url_valued ? RedactURL(v) : v});
      }
    }
  }
  return out;
}

std::string RedactURL(std::string_view url) {
  URLParts p = SplitURL(url);
  std::string out = RedactUserInfo(p.before_query);
  if (p.has_query) {
    out += '?';
    out += RedactPairs(p.query);
  }
  out += p.fragment;
  return out;
}

std::vector<NameValue> QueryPairs(std::string_view url) {
  std::vector<NameValue> out;
  URLParts p = SplitURL(url);
  if (p.query.empty()) return out;
  ForEachPair(p.query, [&](std::string_view name, std::string_view value, std::string_view pair) {
    if (pair.empty()) return;
    std::string n = Unescape(name);
    std::string v = Unescape(value);
    if (IsSecretParam(n) || LooksLikeJWT(v)) v = kRedacted;
    out.push_back({std::move(n), std::move(v)});
  });
  return out;
}

std::vector<NameValue> RequestCookies(const backend::Header& header) {
  std::vector<NameValue> out;
  const auto* values = header.Values("Cookie");
  if (values == nullptr) return out;
  for (const auto& line : *values) {
    std::string_view rest(line);
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view part = Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (part.empty()) continue;
      std::string_view name = Trim(part.substr(0, part.find('=')));
      if (!name.empty()) out.push_back({std::string(name), kRedacted});
    }
  }
  return out;
}

std::vector<NameValue> ResponseCookies(const backend::Header& header) {
  std::vector<NameValue> out;
  const auto* values = header.Values("Set-Cookie");
  if (values == nullptr) return out;
  for (const auto& line : *values) {
    std::string_view first = std::string_view(line).substr(0, line.find(';'));
    std::size_t eq = first.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = Trim(first.substr(0, eq));
    if (!name.empty()) out.push_back({std::string(name), kRedacted});
  }
  return out;
}

std::string RedactBody(std::string text, std::string_view content_type) {
  std::string media = Lower(Trim(content_type.substr(0, content_type.find(';'))));
  if (media == "application/x-www-form-urlencoded") return RedactPairs(text);
  return RedactJSON(std::move(text));
}

}  // namespace sdk::backend::harcapture
