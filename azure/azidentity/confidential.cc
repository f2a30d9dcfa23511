// Client-credentials requests to the Entra ID token endpoint, shared by the
// secret, certificate, assertion and workload identity credentials.
#include <simdjson.h>

#include <charconv>
#include <cmath>

#include "azure/azidentity/internal.h"

namespace azure::azidentity::internal {
namespace {

// Seconds as a JSON number or a numeric string; nullopt otherwise.
std::optional<double> Seconds(simdjson::dom::element e) {
  // Integers are tried first, then fractions, then text. A string must be a number to its last
  // character: "3600" gives 3600, while "3600s" and an empty string give nullopt.
  double d = 0;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  std::string_view s;
  if (e.get(i) == simdjson::SUCCESS) return static_cast<double>(i);
  if (e.get(u) == simdjson::SUCCESS) return static_cast<double>(u);
  if (e.get(d) == simdjson::SUCCESS) return d;
  if (e.get(s) == simdjson::SUCCESS) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return d;
  }
  return std::nullopt;
}

}  // namespace

// Errors carry a fixed reason and no part of the body, which may hold a token.
core::Result<AccessToken> ParseTokenAnswer(const Answer& a, std::string_view cred) {
  auto bad = [&](std::string_view why) {
    return core::NewError(std::string(cred) + ": unexpected token answer: " + std::string(why));
  };
  simdjson::dom::parser parser;
  simdjson::dom::object obj;
  if (parser.parse(a.body).get(obj) != simdjson::SUCCESS) return bad("not a JSON object");
  std::string_view token;
  if (obj["access_token"].get(token) != simdjson::SUCCESS || token.empty()) return bad("no access_token");
  simdjson::dom::element exp;
  if (obj["expires_in"].get(exp) != simdjson::SUCCESS) return bad("no expires_in");
  auto secs = Seconds(exp);
  // Up to ten years: anything longer is a damaged answer, not a lifetime.
  if (!secs || !std::isfinite(*secs) || *secs <= 0 || *secs > 315576000) return bad("invalid expires_in");
  AccessToken t;
  // The view points into the parser's memory, so the token is copied before the parser goes out of
  // scope.
  t.Token = std::string(token);
  // The lifetime is counted from the sent time recorded in the answer, not from now, so time spent
  // since then doesn't stretch it: sent at 12:00:00 with 3600 expires at 13:00:00.
  t.ExpiresOn =
      a.sent + std::chrono::duration_cast<core::Clock::duration>(std::chrono::duration<double>(*secs));
  return t;
}

core::Result<AccessToken> ConfidentialClient::GetToken(const core::Context& ctx,
                                                       const std::vector<std::string>& scopes) {
  if (scopes.empty()) return core::NewError(sender_.cred + ": at least one scope is required");
  std::string scope;
  // Scopes are joined by single spaces, as OAuth expects: "a" and "b" become "a b".
  for (const auto& s : scopes) {
    if (!scope.empty()) scope += ' ';
    scope += s;
  }
  std::vector<std::string> secrets;
  // Builds a complete request on each call, running the credential's callback anew, so a signed or
  // fetched assertion is not reused between calls. The callback appends its proof to the three
  // common fields, and its error ends the build before a request exists.
  auto make = [&]() -> core::Result<httpclient::Request> {
    std::vector<std::pair<std::string, std::string>> form = {
        {"client_id", client_id_}, {"scope", scope}, {"grant_type", "client_credentials"}};
    if (core::Error e = auth_(ctx, token_url_, form, secrets)) return e;
    httpclient::Request req;
    req.Method = "POST";
    req.URL = token_url_;
    req.Header.Set("Content-Type", "application/x-www-form-urlencoded;charset=utf-8");
    req.Header.Set("Accept", "application/json");
    req.SetBody(FormEncode(form));
    return req;
  };
  // secrets is still empty when this call starts; make fills it through its reference capture.
  auto answer = Send(ctx, sender_, make, secrets);
  if (!answer.ok()) return answer.error();
  return ParseTokenAnswer(*answer, sender_.cred);
}

// Checks the settings without contacting the token endpoint. cred is moved in the last step
// because the checks before it need the name for their messages.
core::Result<std::shared_ptr<ConfidentialClient>> NewConfidentialClient(std::string cred,
                                                                        const std::string& tenant,
                                                                        std::string client_id,
                                                                        const ClientOptions& opts,
                                                                        ClientAuthFunc auth) {
  if (core::Error e = CheckTenantID(tenant, cred)) return e;
  if (client_id.empty()) return core::NewError(cred + ": a client ID is required");
  auto authority = ResolveAuthorityHost(opts.AuthorityHost, cred);
  if (!authority.ok()) return authority.error();
  // The tenant becomes a path segment, so it is checked before this point. No slash is added in
  // front of it: the resolved authority has to end with one.
  std::string token_url = *authority + tenant + "/oauth2/v2.0/token";
  return std::make_shared<ConfidentialClient>(
      MakeSender(std::move(cred), opts.HTTPClient, opts.Now, opts.Sleep), std::move(token_url),
      std::move(client_id), std::move(auth));
}

}  // namespace azure::azidentity::internal
