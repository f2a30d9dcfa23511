#include "promlib/resource/resource.h"

#include <re2/re2.h>

#include <array>
#include <cstdlib>
#include <utility>

#include "promlib/resource/decode.h"
#include "promlib/resource/internal.h"
#include "promlib/utils/utils.h"
#include "sdk/config/config.h"
#include "sdk/core/format.h"

namespace promlib::resource {

namespace core = sdk::core;
namespace httpclient = sdk::backend::httpclient;
using sdk::backend::CallResourceRequest;
using sdk::backend::CallResourceResponse;

namespace {

// The relayed Prometheus endpoints, over the path without its leading "/".
constexpr std::array<const char*, 10> kAllowedPatterns = {
    "^api/v1/query$",
    "^api/v1/query_range$",
    "^api/v1/query_exemplars$",
    "^api/v1/series$",
    "^api/v1/labels$",
    "^api/v1/label/[^/]+/values$",
    "^api/v1/metadata$",
    "^api/v1/rules$",
    "^api/v1/status/buildinfo$",
    "^api/v1/search/(metric_names|label_names|label_values)$",
};

const std::vector<std::unique_ptr<re2::RE2>>& AllowedPatterns() {
  static const auto* patterns = [] {
    auto* v = new std::vector<std::unique_ptr<re2::RE2>>();
    // Paths are matched byte for byte: a label name need not be valid UTF-8.
    re2::RE2::Options opts;
    opts.set_encoding(re2::RE2::Options::EncodingLatin1);
    for (const char* p : kAllowedPatterns) v->push_back(std::make_unique<re2::RE2>(p, opts));
    return v;
  }();
  return *patterns;
}

// Initialised with the process, so that the first call does not pay for it.
[[maybe_unused]] const bool kPatternsCompiled = !AllowedPatterns().empty();

// Go's url.PathEscape: unreserved bytes and the sub-delimiters a segment may
// hold are kept; everything else, '/' and '?' included, becomes %XX.
bool KeepInSegment(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string_view TrimLeadingSlash(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

bool isAllowedResourcePath(std::string_view path) {
  path = TrimLeadingSlash(path);
  if (path.empty()) return false;
  for (unsigned char c : path) {
    // Percent-encoding is not accepted at all: what the server would decode
    // must be what was checked here. Backslashes and control bytes have no
    // place in these paths and some servers read them as separators.
    if (c == '%' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  std::string_view rest = path;
  for (;;) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    // An empty segment (a double or trailing slash) is collapsed when the
    // path is joined to the base URL, which would move the match.
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  for (const auto& re : AllowedPatterns()) {
    if (re2::RE2::FullMatch(re2::StringPiece(path.data(), path.size()), *re)) return true;
  }
  return false;
}

std::string EscapePath(std::string_view path) {
  return utils::PercentEncode(path, [](unsigned char c) { return c == '/' || KeepInSegment(c); });
}

std::int64_t ResponseLimit(const core::Context& ctx) {
  if (auto o = httpclient::ResponseLimitFromContext(ctx); o && *o > 0) return *o;
  if (std::int64_t host = sdk::config::VistrelConfigFromContext(ctx)->ResponseLimit(); host > 0) return host;
  return httpclient::ResponseLimitFromEnvironment();
}

void CloseBody(httpclient::Body& body, const sdk::backend::log::Logger& logger) {
  if (!body) return;
  if (core::Error err = body->Close()) logger.Warn("Failed to close response body", {"err", err});
  body.reset();
}

Resource::Resource(client::Client prom_client, sdk::backend::log::Logger logger)
    : promClient_(std::move(prom_client)), log_(std::move(logger)) {}

core::Result<ResourcePtr> New(httpclient::ClientPtr httpClient, std::string httpMethod,
                              const sdk::backend::log::Logger& logger,
                              const sdk::backend::DataSourceInstanceSettings& settings) {
  if (!httpClient) return core::NewError("parameter 'httpClient' cannot be nil");
  return ResourcePtr(std::make_shared<const Resource>(
      client::Client(std::move(httpClient), std::move(httpMethod), settings.URL, ""), logger));
}

CallResourceResponse Resource::statusResponse(const core::Context& ctx, std::string_view path, int status,
                                              std::string_view message) const {
  log_.FromContext(ctx).Error(message, {"path", path});
  CallResourceResponse resp;
  resp.Status = status;
  resp.Headers["Content-Type"] = {"application/json"};
  resp.Body = "{\"message\":";
  core::AppendJSONString(resp.Body, message);
  resp.Body += "}";
  return resp;
}

CallResourceRequest ForUpstream(const CallResourceRequest& req) {
  CallResourceRequest out = req;
  // The path was checked as text; on the wire every segment is escaped so
  // that '?', '#' or a space inside a label name stays part of that name.
  out.Path = EscapePath(req.Path);
  return out;
}

core::Result<CallResourceResponse> Resource::Execute(const core::Context& ctx,
                                                     const CallResourceRequest& req) const {
  if (!isAllowedResourcePath(req.Path)) return statusResponse(ctx, req.Path, 403, kNotSupportedMessage);
  auto logger = log_.FromContext(ctx);
  logger.Debug("Sending resource query", {"URL", req.URL});

  auto r = promClient_.QueryResource(ctx, ForUpstream(req));
  if (!r.ok()) return core::Wrap(r.error(), "error querying resource");
  httpclient::Response resp = std::move(r.value());
  struct Closer {
    httpclient::Body& body;
    const sdk::backend::log::Logger& logger;
    ~Closer() { CloseBody(body, logger); }
  } closer{resp.Body, logger};

  if (std::string cache = req.GetHTTPHeader("X-Vistrel-Cache"); !cache.empty()) {
    resp.Header.Set("X-Vistrel-Cache", "y");
    resp.Header.Set("Cache-Control", std::move(cache));
  }

  std::string body;
  if (resp.Body) {
    auto decoded = Decode(resp.Header.Get("Content-Encoding"), *resp.Body, ResponseLimit(ctx), logger);
    if (!decoded.ok()) return decoded.error();
    body = std::move(decoded.value());
  }
  resp.Header.Del("Content-Encoding");
  resp.Header.Del("Content-Length");
  resp.Header.Del("Transfer-Encoding");

  CallResourceResponse out;
  out.Status = resp.StatusCode;
  out.Headers = std::move(resp.Header.map());
  out.Body = std::move(body);
  return out;
}

}  // namespace promlib::resource
