/*
 * Builds and sends the HTTP requests to the Prometheus API. The typed queries turn a query model
 * into named parameters and go through QueryRequest, while QueryResource forwards a call from the
 * host with its own path, query and body. Both parse the base URL afresh, join the API path to it,
 * and let NewRequest assemble the request before the HTTP client sends it. CreateTransportOptions
 * stands apart and prepares the options and middlewares for such a client.
 */
#include "promlib/client/client.h"

#include <charconv>
#include <utility>
#include <vector>

#include "promlib/utils/utils.h"
#include "sdk/backend/httpclient/settings.h"
#include "sdk/core/format.h"

namespace promlib::client {

using sdk::core::Context;
using sdk::core::Error;
using sdk::core::NewError;
using sdk::core::Result;

namespace {

constexpr char kFormContentType[] = "application/x-www-form-urlencoded";

// Fixed notation keeps large Unix times free of exponents, and without a precision to_chars writes
// the shortest digits that read back as the same double: 1700000000 s and 500000000 ns give
// "1700000000.5".
std::string PlainSeconds(std::int64_t sec, std::int64_t nsec) {
  double v = static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// Iterating as unsigned char keeps bytes from 0x80 up from looking negative and being counted as
// control bytes.
bool HasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

Error ParseFailure(std::string_view raw, std::string_view why) {
  return NewError("parse " + sdk::core::Quote(raw) + ": " + std::string(why));
}

bool ValidEscapes(std::string_view s) {
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must lie inside the string: "%2F" passes, "%2" and "%zz" fail.
    if (i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// The path as it may go on the wire: bytes a URL path cannot carry raw (a
// space, '#', quotes, braces, non-ASCII...) percent-encoded, the rest, valid
// escapes included, as written. Sent raw, libcurl refuses some of them and
// takes '#' for the start of a fragment, silently cutting the API path off.
std::string WirePath(std::string_view path) {
  // The predicate names the bytes to keep. '%' is among them because ParseRequestURI has already
  // checked the escapes; encoding it again would turn "%20" into "%2520".
  return utils::PercentEncode(path, [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~!$&'()*+,;=:@/%[]").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// A method token as HTTP allows it.
bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    if (c <= 0x20 || c >= 0x7f ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Changes ASCII letters only, whatever the locale.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The query-string half of createUrl: each parameter replaces the base's
// value of the same name.
void MergeParams(URL& u, const middleware::Values& params) {
  // Without parameters the base query stays exactly as written, a bare '?' included, instead of
  // being parsed and encoded again.
  if (params.empty()) return;
  middleware::Values q;
  (void)middleware::ParseQuery(u.raw_query, q);
  // Assignment replaces all values of a name: a base query "a=1&b=2" with parameter b=3 keeps a=1
  // and sends only b=3.
  for (const auto& [name, values] : params) q[name] = values;
  u.raw_query = middleware::EncodeForm(q);
  u.force_query = false;
}

Result<httpclient::Request> NewRequest(std::string method, const URL& u, std::string body, bool post) {
  // An empty method means GET, so it has to be filled in before ValidMethod, which rejects an
  // empty token.
  if (method.empty()) method = "GET";
  if (!ValidMethod(method)) return NewError("net/http: invalid method " + sdk::core::Quote(method));
  httpclient::Request req;
  req.Method = std::move(method);
  req.URL = u.String();
  if (!body.empty()) req.SetBody(std::move(body));
  if (post) {
    req.Header.Set("Content-Type", kFormContentType);
    // An entry without values is never written out; it only tells the
    // transport that replaying the request on a dead reused connection is safe.
    req.Header.map()["Idempotency-Key"];
  }
  return req;
}

}  // namespace

// Seconds since the Unix epoch. Division truncates toward zero, so times before 1970 leave a
// negative remainder, which is moved into the range 0 to 999999999: -500000000 ns becomes -1 s
// plus 500000000 ns, printed as "-0.5".
std::string FormatTime(sdk::backend::TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t sec = ns / 1000000000;
  std::int64_t nsec = ns % 1000000000;
  if (nsec < 0) {
    nsec += 1000000000;
    sec -= 1;
  }
  return PlainSeconds(sec, nsec);
}

// Quotient and remainder share their sign, so their sum is right without adjustment: 1500 ms
// becomes 1 s plus 500000000 ns, or "1.5".
std::string FormatStep(std::chrono::nanoseconds step) {
  return PlainSeconds(step.count() / 1000000000, step.count() % 1000000000);
}

std::string URL::String() const {
  std::string out = prefix;
  if (!prefix.empty() && !path.empty() && path.front() != '/') out.push_back('/');
  out += path;
  if (force_query || !raw_query.empty()) {
    out.push_back('?');
    out += raw_query;
  }
  return out;
}

Result<URL> ParseRequestURI(std::string_view raw) {
  if (raw.empty()) return ParseFailure(raw, "empty url");
  if (HasControlByte(raw)) return ParseFailure(raw, "net/url: invalid control character in URL");
  URL u;
  std::string_view rest = raw;
  if (rest.front() != '/') {
    std::size_t i = 0;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(rest[0])) return ParseFailure(raw, "invalid URI for request");
    while (i < rest.size() && rest[i] != ':') {
      char c = rest[i];
      if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
        return ParseFailure(raw, "invalid URI for request");
      }
      ++i;
    }
    if (i == rest.size()) return ParseFailure(raw, "invalid URI for request");
    std::string scheme = std::string(rest.substr(0, i));
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rest = rest.substr(i + 1);
    if (rest.substr(0, 2) != "//") return ParseFailure(raw, "invalid URI for request");
    rest = rest.substr(2);
    std::size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    if (authority.find_first_of(" <>\"`{}|\\^") != std::string_view::npos) {
      return ParseFailure(raw, "invalid character in host name");
    }
    u.prefix = scheme + "://" + std::string(authority);
    // The check for npos is needed because substr throws when its start lies beyond the end.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  std::size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  if (q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    // Remembers a '?' with nothing after it, so that String can write it back.
    u.force_query = u.raw_query.empty();
  }
  if (!ValidEscapes(path)) return ParseFailure(raw, "invalid URL escape");
  u.path = WirePath(path);
  return u;
}

// Joins the non-empty arguments with a slash, then resolves "." and ".." and drops empty segments.
// "/prom/" and "api/v1/query" give "/prom/api/v1/query". A trailing slash is lost, and two empty
// arguments give an empty string, not ".".
std::string JoinPath(std::string_view base, std::string_view elem) {
  std::string joined;
  for (std::string_view part : {base, elem}) {
    if (part.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined += part;
  }
  if (joined.empty()) return joined;
  bool rooted = joined.front() == '/';
  std::vector<std::string_view> parts;
  // The segments are views into joined, which must stay unchanged until the output has been built.
  std::string_view s = joined;
  while (!s.empty()) {
    std::size_t slash = s.find('/');
    std::string_view seg = s.substr(0, slash);
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

// The base URL is stored as text and not checked here, so a malformed one shows up as an error of
// each request.
Client::Client(httpclient::ClientPtr doer, std::string method, std::string base_url,
               std::string query_timeout)
    : doer_(std::move(doer)),
      method_(std::move(method)),
      base_url_(std::move(base_url)),
      query_timeout_(std::move(query_timeout)) {}

Result<httpclient::Response> Client::QueryRequest(const Context& ctx, std::string_view path,
                                                  const middleware::Values& params) const {
  auto base = ParseRequestURI(base_url_);
  if (!base.ok()) return base.error();
  URL u = std::move(*base);
  u.path = JoinPath(u.path, path);
  // The comparison ignores case, but the request carries the method as configured. A POST sends
  // the parameters as a form body and leaves the base URL's query alone; any other method merges
  // them into the query.
  bool post = Upper(method_) == "POST";
  std::string body;
  if (post) {
    body = middleware::EncodeForm(params);
  } else {
    MergeParams(u, params);
  }
  auto req = NewRequest(method_, u, std::move(body), post);
  if (!req.ok()) return req.error();
  return doer_->Do(ctx, std::move(*req));
}

Result<httpclient::Response> Client::QueryRange(const Context& ctx, const models::Query& q) const {
  auto tr = q.TimeRange();
  middleware::Values params{{"query", {q.Expr}},
                            {"start", {FormatTime(tr.Start)}},
                            {"end", {FormatTime(tr.End)}},
                            {"step", {FormatStep(tr.Step)}}};
  // The timeout is sent only when one is configured, so an empty setting leaves the choice to the
  // server.
  if (!query_timeout_.empty()) params["timeout"] = {query_timeout_};
  return QueryRequest(ctx, "api/v1/query_range", params);
}

Result<httpclient::Response> Client::QueryInstant(const Context& ctx, const models::Query& q) const {
  // An instant query has a single time, taken straight from q.End and not from TimeRange() as in
  // the range query.
  middleware::Values params{{"query", {q.Expr}}, {"time", {FormatTime(q.End)}}};
  if (!query_timeout_.empty()) params["timeout"] = {query_timeout_};
  return QueryRequest(ctx, "api/v1/query", params);
}

Result<httpclient::Response> Client::QueryExemplars(const Context& ctx, const models::Query& q) const {
  auto tr = q.TimeRange();
  // Exemplar queries send neither a step nor the configured timeout.
  middleware::Values params{
      {"query", {q.Expr}}, {"start", {FormatTime(tr.Start)}}, {"end", {FormatTime(tr.End)}}};
  return QueryRequest(ctx, "api/v1/query_exemplars", params);
}

Result<httpclient::Response> Client::QueryResource(const Context& ctx,
                                                   const sdk::backend::CallResourceRequest& call) const {
  // The host's URL is relative (path and query), so only its query matters.
  if (HasControlByte(call.URL)) return ParseFailure(call.URL, "net/url: invalid control character in URL");
  std::string_view call_url = call.URL;
  call_url = call_url.substr(0, call_url.find('#'));
  std::size_t qpos = call_url.find('?');
  // The path part of the host's URL is checked for valid escapes and then dropped; the path sent
  // comes from call.Path.
  if (!ValidEscapes(call_url.substr(0, qpos))) return ParseFailure(call.URL, "invalid URL escape");
  std::string raw_query =
      qpos == std::string_view::npos ? std::string() : std::string(call_url.substr(qpos + 1));

  auto base = ParseRequestURI(base_url_);
  if (!base.ok()) return base.error();
  URL u = std::move(*base);
  u.path = JoinPath(u.path, call.Path);
  // The call's query takes the place of any query in the base URL, unlike QueryRequest, which
  // keeps the base's other parameters.
  u.raw_query = raw_query;
  u.force_query = false;

  // A call that is exactly "GET" stays one; any other uses the configured method. With GET
  // configured, a POST call therefore goes out as GET and its form body moves into the query
  // below.
  std::string method = call.Method == "GET" ? std::string("GET") : method_;
  std::string upper = Upper(method);
  std::string body;
  if (upper == "GET") {
    if (!call.Body.empty()) {
      middleware::Values form;
      if (!middleware::ParseQuery(call.Body, form)) {
        middleware::Values q;
        (void)middleware::ParseQuery(u.raw_query, q);
        for (auto& [name, values] : form) {
          // Values are appended, not replaced: "match=a" in the URL and "match=b" in the body are
          // both sent. A body that does not parse as a form leaves the query untouched.
          auto& dst = q[name];
          dst.insert(dst.end(), values.begin(), values.end());
        }
        u.raw_query = middleware::EncodeForm(q);
      }
    }
  } else {
    body = call.Body;
  }
  auto req = NewRequest(method, u, std::move(body), upper == "POST");
  if (!req.ok()) return req.error();
  req->Header.Set("Accept-Encoding", "gzip");
  return doer_->Do(ctx, std::move(*req));
}

Result<httpclient::Options> CreateTransportOptions(const Context& ctx,
                                                   const sdk::backend::DataSourceInstanceSettings& settings,
                                                   const models::PromOptions& opts,
                                                   const sdk::backend::log::Logger& logger) {
  auto http_opts = httpclient::HTTPClientOptions(ctx, settings);
  if (!http_opts.ok()) return sdk::core::Wrap(http_opts.error(), "error getting HTTP options");
  httpclient::Options o = std::move(*http_opts);
  httpclient::Middlewares list;
  // This list replaces whatever middlewares came with the HTTP options, so anything that must run
  // has to be added here or by a later step.
  list.push_back(middleware::CustomQueryParameters(
      logger, opts.CustomQueryParameters.value, opts.MaxSamplesProcessedWarningThreshold.value,
      opts.MaxSamplesProcessedErrorThreshold.value, opts.QueryStatsEnabled.value));
  // Only the exact spelling "GET" adds this middleware, and it follows the custom query parameters
  // in the list.
  if (opts.HTTPMethod == "GET") list.push_back(middleware::ForceHttpGet());
  o.Middlewares = std::move(list);
  o.ForwardHTTPHeaders = true;
  return o;
}

}  // namespace promlib::client
