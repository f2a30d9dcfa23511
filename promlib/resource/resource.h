// The query editor's metadata calls: label names and values, series,
// metadata, rules, build information and the server's search endpoints,
// relayed to the Prometheus HTTP API through an allow-list of paths, and
// label "suggestions" computed from the editor's queries and filters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "promlib/client/client.h"
#include "promlib/models/filters.h"
#include "sdk/backend/httpclient/httpclient.h"
#include "sdk/backend/log/log.h"
#include "sdk/backend/models.h"
#include "sdk/core/context.h"
#include "sdk/core/result.h"

namespace promlib::resource {

// The JSON body of a "suggestions" call.
struct SuggestionRequest {
  std::string LabelName;                          // "labelName": empty asks for label names
  std::vector<std::string> Queries;               // "queries"
  std::vector<models::ScopeFilter> Scopes;        // "scopes"
  std::vector<models::ScopeFilter> AdhocFilters;  // "adhocFilters"
  std::string Start;                              // "start"
  std::string End;                                // "end"
  std::int64_t Limit = 0;                         // "limit", sent when > 0
};

// Reads a suggestion body: an object whose keys match ignoring case, unknown
// keys ignored, null leaving a field as it is.
sdk::core::Result<SuggestionRequest> ReadSuggestionRequest(std::string_view body);

// Search answers may be large: the service raises the response limit of
// these calls to 100 MiB.
inline constexpr std::int64_t kSearchResponseLimit = 104857600;
inline constexpr char kSearchPathPrefix[] = "api/v1/search/";
inline constexpr char kNotSupportedMessage[] =
    "the requested resource path is not supported by this datasource";

class Resource {
 public:
  Resource(client::Client prom_client, sdk::backend::log::Logger logger);

  // Relays an allowed path and returns the server's answer decoded. A
  // refused path is a 403 answer, not an error; transport failures are
  // "error querying resource: ..." (the cause kept).
  sdk::core::Result<sdk::backend::CallResourceResponse> Execute(
      const sdk::core::Context& ctx, const sdk::backend::CallResourceRequest& req) const;

  // Label names, or the values of SuggestionRequest::LabelName, of the
  // series the editor's queries and the filters select.
  sdk::core::Result<sdk::backend::CallResourceResponse> GetSuggestions(
      const sdk::core::Context& ctx, const sdk::backend::CallResourceRequest& req) const;

  // Streams a search answer (newline-delimited JSON) to the sender: a first
  // answer with status and headers, then the body in chunks of at most
  // 16 KiB. Returns the sender's error, or the reason the stream broke off.
  sdk::core::Error ExecuteSearch(const sdk::core::Context& ctx, const sdk::backend::CallResourceRequest& req,
                                 sdk::backend::CallResourceResponseSender& sender) const;

 private:
  sdk::backend::CallResourceResponse statusResponse(const sdk::core::Context& ctx, std::string_view path,
                                                    int status, std::string_view message) const;

  client::Client promClient_;
  sdk::backend::log::Logger log_;
};

using ResourcePtr = std::shared_ptr<const Resource>;

// Builds the handler of one data-source instance over its HTTP client: the
// data source's "httpMethod" and URL, no query timeout. Fails with
// "parameter 'httpClient' cannot be nil" without a client.
sdk::core::Result<ResourcePtr> New(sdk::backend::httpclient::ClientPtr httpClient, std::string httpMethod,
                                   const sdk::backend::log::Logger& logger,
                                   const sdk::backend::DataSourceInstanceSettings& settings);

// Whether a resource path (one leading "/" allowed) names one of the relayed
// Prometheus endpoints. Paths that try to leave the list are refused: "."
// or ".." segments, empty segments, "%", backslashes and control bytes.
bool isAllowedResourcePath(std::string_view path);

// Each segment of a slash-separated path percent-encoded as a path segment
// (slashes kept), so that no text placed into a path can end it early or
// add query parameters.
std::string EscapePath(std::string_view path);

// The response limit that the outgoing chain applies to this call: the
// per-call override, else the host's limit, else VL_DATAPROXY_RESPONSE_LIMIT;
// 0 when there is none.
std::int64_t ResponseLimit(const sdk::core::Context& ctx);

}  // namespace promlib::resource
