// The Prometheus HTTP API client of a data-source instance: builds range,
// instant, exemplar and resource requests and hands back the raw response,
// body unread. Immutable and shared by all requests of the instance.
#pragma once

#include <string>
#include <string_view>

#include "promlib/middleware/middleware.h"
#include "promlib/models/options.h"
#include "promlib/models/query.h"
#include "sdk/backend/httpclient/httpclient.h"
#include "sdk/backend/log/log.h"
#include "sdk/backend/models.h"
#include "sdk/core/context.h"
#include "sdk/core/result.h"

namespace promlib::client {

namespace httpclient = sdk::backend::httpclient;

class Client {
 public:
  // method: "GET" or "POST" (trimmed, upper-cased by the options reader);
  // query_timeout goes out as "timeout" on range and instant queries when set.
  Client(httpclient::ClientPtr doer, std::string method, std::string base_url, std::string query_timeout);

  sdk::core::Result<httpclient::Response> QueryRange(const sdk::core::Context& ctx,
                                                     const models::Query& q) const;
  sdk::core::Result<httpclient::Response> QueryInstant(const sdk::core::Context& ctx,
                                                       const models::Query& q) const;
  sdk::core::Result<httpclient::Response> QueryExemplars(const sdk::core::Context& ctx,
                                                         const models::Query& q) const;
  sdk::core::Result<httpclient::Response> QueryResource(const sdk::core::Context& ctx,
                                                        const sdk::backend::CallResourceRequest& req) const;

  const std::string& method() const { return method_; }
  const std::string& base_url() const { return base_url_; }

 private:
  sdk::core::Result<httpclient::Response> QueryRequest(const sdk::core::Context& ctx, std::string_view path,
                                                       const middleware::Values& params) const;

  httpclient::ClientPtr doer_;
  std::string method_;
  std::string base_url_;
  std::string query_timeout_;
};

// HTTP client options of an instance: the SDK's options from the settings
// with this data source's own middlewares and header forwarding.
sdk::core::Result<httpclient::Options> CreateTransportOptions(
    const sdk::core::Context& ctx, const sdk::backend::DataSourceInstanceSettings& settings,
    const models::PromOptions& opts, const sdk::backend::log::Logger& logger);

// A point in time as Prometheus reads it: seconds since the epoch, plain
// decimal, shortest round-tripping digits ("1700000000.5").
std::string FormatTime(sdk::backend::TimePoint t);
// A step in seconds, printed the same way ("15", "0.5").
std::string FormatStep(std::chrono::nanoseconds step);

// URL helpers (exposed for the resource handler and tests).
struct URL {
  std::string prefix;  // "scheme://authority", empty for a bare path
  std::string path;    // escaped, as written
  std::string raw_query;
  bool force_query = false;  // a '?' with nothing after it
  std::string String() const;
};
// Parses an absolute URL or an absolute path, as a request line would carry.
sdk::core::Result<URL> ParseRequestURI(std::string_view raw);
// Slash-separated path joining: one slash between parts, "." and ".."
// resolved, no trailing slash.
std::string JoinPath(std::string_view base, std::string_view elem);

}  // namespace promlib::client
