// Managed identity: the platform's own token endpoint, IMDS on virtual
// machines (plain http to a link-local address by design) or the App
// Service and Functions endpoint named by the environment.
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>

#include "azure/azidentity/internal.h"

namespace azure::azidentity {
namespace {

constexpr char kName[] = "ManagedIdentityCredential";
constexpr char kIMDSHost[] = "http://169.254.169.254";

// An unset variable and an empty one look the same to callers.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// digits at s[pos..pos+n), advancing pos.
bool Digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  // On failure pos stays where it was, but out may hold a partial number, so callers must not use
  // it. They ask for at most four digits, which cannot overflow an int.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; i++) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

// Consumes one character if it is any of chars; at the end of the text it fails without moving
// pos.
bool Expect(std::string_view s, std::size_t& pos, std::string_view chars) {
  if (pos >= s.size() || chars.find(s[pos]) == std::string_view::npos) return false;
  pos++;
  return true;
}

}  // namespace

namespace internal {

// YYYY-MM-DD[T ]hh:mm:ss[.fraction][Z|±hh:mm|±hhmm]; no zone means UTC.
// The whole seconds a time point holds either side of the epoch (about the
// years 1678 to 2262 with nanosecond ticks).
constexpr std::int64_t kMaxTimePointSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(core::TimePoint::duration::max()).count() - 1;

// Reads the fields from left to right with one shared cursor, p, and gives nullopt at the first
// mismatch. The range checks come before the conversion because timegm would silently carry an
// hour of 25 into the next day.
std::optional<core::TimePoint> ParseISO8601(std::string_view s) {
  std::size_t p = 0;
  int y, mo, d, h, mi, se;
  if (!Digits(s, p, 4, y) || !Expect(s, p, "-") || !Digits(s, p, 2, mo) || !Expect(s, p, "-") ||
      !Digits(s, p, 2, d) || !Expect(s, p, "Tt ") || !Digits(s, p, 2, h) || !Expect(s, p, ":") ||
      !Digits(s, p, 2, mi) || !Expect(s, p, ":") || !Digits(s, p, 2, se)) {
    return std::nullopt;
  }
  // Second 60 is allowed for leap seconds; timegm carries 23:59:60 over to 00:00:00 of the next
  // day.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  // A fraction needs at least one digit and is then dropped, so the result is at most one second
  // early and never late.
  if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
    p++;
    std::size_t start = p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') p++;
    if (p == start) return std::nullopt;
  }
  int offset = 0;
  if (p < s.size()) {
    if (s[p] == 'Z' || s[p] == 'z') {
      p++;
    } else if (s[p] == '+' || s[p] == '-') {
      int sign = s[p] == '-' ? -1 : 1;
      p++;
      int oh, om;
      if (!Digits(s, p, 2, oh)) return std::nullopt;
      if (p < s.size() && s[p] == ':') p++;
      if (!Digits(s, p, 2, om) || oh > 23 || om > 59) return std::nullopt;
      // The offset is how far local time runs ahead of UTC, so it is subtracted below: with
      // "+02:00" it is 7200, and 12:00:00 becomes 10:00:00 UTC.
      offset = sign * (oh * 3600 + om * 60);
    }
  }
  // Whatever is left over makes the whole text invalid, including a space before the zone.
  if (p != s.size()) return std::nullopt;
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // timegm reads the fields as UTC whatever the time zone of the process, which mktime would not
  // do.
  const std::int64_t t = static_cast<std::int64_t>(timegm(&tm)) - offset;
  // Four-digit years reach far beyond what a time point holds.
  if (t < -kMaxTimePointSeconds || t > kMaxTimePointSeconds) return std::nullopt;
  return core::TimePoint(std::chrono::seconds(t));
}

// expires_on as epoch seconds (a number or a string of digits) or an
// ISO-8601 time. expires_in alone is not trusted: a managed identity
// endpoint may hand out a cached token with its original lifetime.
core::Result<AccessToken> ParseManagedIdentityAnswer(const std::string& body) {
  auto bad = [](std::string_view why) {
    return core::NewError(std::string(kName) + ": unexpected token answer: " + std::string(why));
  };
  // The string views read below point into memory owned by the parser, so it must outlive them;
  // the token is copied into the AccessToken on return.
  simdjson::dom::parser parser;
  simdjson::dom::object obj;
  if (parser.parse(body).get(obj) != simdjson::SUCCESS) return bad("not a JSON object");
  std::string_view token;
  if (obj["access_token"].get(token) != simdjson::SUCCESS || token.empty()) return bad("no access_token");
  simdjson::dom::element e;
  if (obj["expires_on"].get(e) != simdjson::SUCCESS) return bad("no expires_on");
  std::optional<core::TimePoint> when;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double dbl = 0;
  std::string_view s;
  // The smaller bound wins. With nanosecond ticks that is the time point's limit, 9223372035
  // seconds, and not the end of year 9999; a larger count would overflow when converted to ticks.
  constexpr std::int64_t kMaxEpoch =
      std::min<std::int64_t>(253402300799, kMaxTimePointSeconds);  // 9999-12-31
  auto epoch = [&](std::int64_t v) -> std::optional<core::TimePoint> {
    // Zero and negative counts are refused, so an endpoint that sends 0 causes an error instead of
    // a token that expired in 1970.
    if (v <= 0 || v > kMaxEpoch) return std::nullopt;
    return core::TimePoint(std::chrono::seconds(v));
  };
  if (e.get(i) == simdjson::SUCCESS) {
    when = epoch(i);
  } else if (e.get(u) == simdjson::SUCCESS) {
    // An integer that fits in 64 signed bits was taken by the branch above, so one that arrives
    // here is larger than any valid time.
    when = std::nullopt;
  } else if (e.get(dbl) == simdjson::SUCCESS) {
    // The range is tested before the cast because converting an out-of-range double to an integer
    // is undefined. A fraction is cut off: 1700000000.9 counts as 1700000000.
    if (dbl > 0 && dbl <= static_cast<double>(kMaxEpoch)) when = epoch(static_cast<std::int64_t>(dbl));
  } else if (e.get(s) == simdjson::SUCCESS) {
    if (AllDigits(s)) {
      std::int64_t v = 0;
      auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      // Digits that overflow 64 bits leave when empty, and the answer is then refused below.
      if (ec == std::errc()) when = epoch(v);
    } else {
      when = ParseISO8601(s);
    }
  }
  if (!when) return bad("invalid expires_on");
  return AccessToken{std::string(token), *when};
}

}  // namespace internal

namespace {

// Chooses its endpoint once, in the constructor, so later changes to the environment have no
// effect on an existing object. GetToken keeps no token: each call with a valid scope goes through
// Send again, and any caching has to happen in the caller.
class ManagedIdentityCredential : public TokenCredential {
 public:
  ManagedIdentityCredential(internal::Sender sender, std::string client_id)
      : sender_(std::move(sender)), client_id_(std::move(client_id)) {
    std::string endpoint = Env("IDENTITY_ENDPOINT");
    std::string header = Env("IDENTITY_HEADER");
    // Both variables are needed to select the App Service form; with only one of them set, the
    // IMDS form is used.
    if (!endpoint.empty() && !header.empty()) {
      app_service_ = true;
      endpoint_ = std::move(endpoint);
      identity_header_ = std::move(header);
    } else {
      std::string host = Env("AZURE_POD_IDENTITY_AUTHORITY_HOST");
      if (host.empty()) host = kIMDSHost;
      while (!host.empty() && host.back() == '/') host.pop_back();
      endpoint_ = host + "/metadata/identity/oauth2/token";
    }
  }

  core::Result<AccessToken> GetToken(const core::Context& ctx,
                                     const std::vector<std::string>& scopes) override {
    if (scopes.size() != 1) {
      return core::NewError(std::string(kName) + ": exactly one scope is required per token request, got " +
                            std::to_string(scopes.size()));
    }
    std::string resource = scopes[0];
    constexpr std::string_view kDefault = "/.default";
    if (resource.size() > kDefault.size() && resource.ends_with(kDefault)) {
      resource.resize(resource.size() - kDefault.size());
    }
    if (resource.empty()) return core::NewError(std::string(kName) + ": the scope is empty");
    std::string url = endpoint_;
    // The configured endpoint may already carry a query, in which case the parameters are appended
    // with "&".
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += app_service_ ? "api-version=2019-08-01" : "api-version=2018-02-01";
    url += "&resource=" + FormEscape(resource);
    if (!client_id_.empty()) url += "&client_id=" + FormEscape(client_id_);
    // Captures url by reference, which works because Send calls it only before returning, while
    // GetToken's locals are still alive. It builds a new request for each attempt.
    auto make = [&]() -> core::Result<sdk::backend::httpclient::Request> {
      sdk::backend::httpclient::Request req;
      req.Method = "GET";
      req.URL = url;
      if (app_service_) {
        req.Header.Set("X-IDENTITY-HEADER", identity_header_);
      } else {
        // IMDS rejects requests that lack this header.
        req.Header.Set("Metadata", "true");
      }
      return req;
    };
    // The identity header acts as a credential, so it is handed to Send to be cut out of error
    // texts built from the endpoint's answer.
    std::vector<std::string> secrets;
    if (!identity_header_.empty()) secrets.push_back(identity_header_);
    auto answer = internal::Send(ctx, sender_, make, secrets);
    if (!answer.ok()) return answer.error();
    // expires_on is an absolute time, so the answer's sent time is not needed here.
    return internal::ParseManagedIdentityAnswer(answer->body);
  }

 private:
  internal::Sender sender_;
  std::string client_id_;
  bool app_service_ = false;
  std::string endpoint_;
  std::string identity_header_;
};

}  // namespace

core::Result<TokenCredentialPtr> NewManagedIdentityCredential(ManagedIdentityOptions opts) {
  auto sender = internal::MakeSender(kName, opts.HTTPClient, opts.Now, opts.Sleep);
  return TokenCredentialPtr(std::make_shared<ManagedIdentityCredential>(std::move(sender), opts.ClientID));
}

}  // namespace azure::azidentity
