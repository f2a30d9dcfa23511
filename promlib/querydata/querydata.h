// Query execution of one data-source instance: runs a batch of data queries
// concurrently, each with its instant, range and exemplar requests in
// parallel, reads the answers into frames, names and annotates them, thins
// exemplars and files one result per reference ID.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "promlib/client/client.h"
#include "promlib/intervalv2/intervalv2.h"
#include "promlib/models/query.h"
#include "promlib/querydata/exemplar/exemplar.h"
#include "sdk/backend/httpclient/httpclient.h"
#include "sdk/backend/log/log.h"
#include "sdk/backend/models.h"
#include "sdk/core/context.h"
#include "sdk/core/result.h"
#include "sdk/experimental/featuretoggles/featuretoggles.h"

namespace promlib::querydata {

// The reference ID the health check runs its test query under.
inline constexpr char kHealthCheckRefID[] = "__healthcheck__";

class QueryData {
 public:
  QueryData(client::Client client, sdk::backend::log::Logger logger, std::int64_t id, std::string url,
            std::string time_interval, sdk::experimental::featuretoggles::FeatureToggles toggles);

  // Never fails: every query of the batch gets a result of its own, with its
  // error, HTTP status and error source when it failed.
  sdk::core::Result<sdk::backend::QueryDataResponse> Execute(const sdk::core::Context& ctx,
                                                             const sdk::backend::QueryDataRequest& req) const;

  const client::Client& client() const { return client_; }

 private:
  std::optional<sdk::backend::DataResponse> HandleQuery(const sdk::core::Context& ctx,
                                                        const sdk::backend::log::Logger& logger,
                                                        const sdk::backend::DataQuery& query,
                                                        bool from_alert) const;
  sdk::backend::DataResponse Fetch(const sdk::core::Context& ctx, const sdk::backend::log::Logger& logger,
                                   const models::Query& q) const;
  sdk::backend::DataResponse Request(const sdk::core::Context& ctx, const sdk::backend::log::Logger& logger,
                                     const models::Query& q, const std::string& kind) const;
  sdk::backend::DataResponse ParseResponse(const sdk::core::Context& ctx,
                                           const sdk::backend::log::Logger& logger, const models::Query& q,
                                           const std::string& kind,
                                           sdk::backend::httpclient::Response& resp) const;
  sdk::backend::DataResponse ProcessExemplars(const sdk::core::Context& ctx,
                                              sdk::backend::DataResponse dr) const;

  std::shared_ptr<const intervalv2::Calculator> interval_calculator_;
  client::Client client_;
  sdk::backend::log::Logger log_;
  std::int64_t id_;
  std::string url_;
  std::string time_interval_;
  exemplar::SamplerFactory exemplar_sampler_;
  sdk::experimental::featuretoggles::FeatureToggles feature_toggles_;
};

// The executor of an instance; its client sends through http_client with the
// data source's method and query timeout. Never fails.
sdk::core::Result<std::shared_ptr<QueryData>> New(sdk::backend::httpclient::ClientPtr http_client,
                                                  std::string http_method, std::string query_timeout,
                                                  std::string time_interval, sdk::backend::log::Logger logger,
                                                  const sdk::backend::DataSourceInstanceSettings& settings,
                                                  sdk::experimental::featuretoggles::FeatureToggles toggles);

// Exposed for tests: the display name of a series and the frame decoration.
std::string GetName(const models::Query& q, const sdk::data::Field& field);
void AddMetadataToMultiFrame(const models::Query& q, sdk::data::Frame& frame);
std::vector<sdk::data::QueryStat> ParseQueryStats(const sdk::backend::Header& header,
                                                  const std::string& kind);
// "plugin" for statuses that point at how the request was made, else "downstream".
sdk::experimental::status::Source SourceFromHTTPStatus(int status);

}  // namespace promlib::querydata
