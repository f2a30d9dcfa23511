/*
 * Reads two claims from the middle segment of a JWT and leaves the header and signature
 * unexamined. The payload goes from base64url to standard base64, through decodeBase64 and then
 * simdjson. A broken shape fails the call, while a missing or mistyped claim leaves its field at
 * the default.
 */
#include "azure/aztokenprovider/jwtclaims.h"

#include <simdjson.h>

#include <cmath>

#include "azure/aztokenprovider/retrievers.h"

namespace azure::aztokenprovider {

core::Result<jwtClaims> parseUnverifiedJWT(const std::string& token) {
  std::size_t first = token.find('.');
  // Without a first dot this is npos as well, so one test covers both cases: "a.b" and "a.b.c.d"
  // fail, "a.b.c" passes.
  std::size_t second = first == std::string::npos ? first : token.find('.', first + 1);
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) {
    return core::NewError("token is malformed: token contains an invalid number of segments");
  }
  std::string payload = token.substr(first + 1, second - first - 1);
  // decodeBase64 knows only the standard alphabet and insists on padding, which JWTs omit; a
  // 6-character payload gains "==".
  for (char& c : payload) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (payload.size() % 4 != 0) payload += '=';
  auto decoded = decodeBase64(payload);
  if (!decoded.ok()) return core::Wrap(decoded.error(), "token is malformed: could not base64 decode claim");

  simdjson::dom::parser parser;
  simdjson::dom::object obj;
  if (parser.parse(*decoded).get(obj) != simdjson::SUCCESS) {
    return core::NewError("token is malformed: could not JSON decode claim");
  }
  jwtClaims claims;
  double exp = 0;
  if (simdjson::dom::element e; obj["exp"].get(e) == simdjson::SUCCESS && e.is_number() &&
                                e.get_double().get(exp) == simdjson::SUCCESS && std::isfinite(exp) &&
                                std::fabs(exp) < 1e11) {
    claims.expiresAt = core::TimePoint() + std::chrono::duration_cast<core::TimePoint::duration>(
                                               std::chrono::duration<double>(exp));
  }
  std::string_view by;
  // The view points into the parser's buffer, which ends with this function, hence the copy.
  if (obj["authenticatedBy"].get(by) == simdjson::SUCCESS) claims.authenticatedBy = std::string(by);
  return claims;
}

}  // namespace azure::aztokenprovider
