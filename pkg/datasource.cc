#include "pkg/datasource.h"

#include "sdk/backend/httpclient/httpclient.h"
#include "sdk/config/config.h"

namespace pkg {
namespace {

// Stands in for the Prometheus query engine until it joins the build:
// queries get empty results, health checks say the engine is missing.
class PendingService : public Service {
 public:
  backend::QueryDataResult QueryData(const core::Context&, const backend::QueryDataRequest* req) override {
    auto resp = std::make_shared<backend::QueryDataResponse>();
    for (const auto& q : req->Queries) resp->Responses[q.RefID] = backend::DataResponse{};
    return {resp, core::Error()};
  }
  core::Error CallResource(const core::Context&, const backend::CallResourceRequest*,
                           backend::CallResourceResponseSender* sender) override {
    backend::CallResourceResponse r;
    r.Status = 404;
    r.Body = "{\"message\":\"resource not found\"}";
    r.Headers["Content-Type"] = {"application/json"};
    return sender->Send(r);
  }
  backend::CheckHealthOutcome CheckHealth(const core::Context&, const backend::CheckHealthRequest*) override {
    auto res = std::make_shared<backend::CheckHealthResult>();
    res->Status = backend::HealthStatus::ERROR;
    res->Message = "the Prometheus query engine is not available in this build";
    return {res, core::Error()};
  }
};

}  // namespace

core::Context ContextualMiddlewares(const core::Context& ctx) {
  std::int64_t limit = sdk::config::VistrelConfigFromContext(ctx)->ResponseLimit();
  return backend::httpclient::WithContextualMiddleware(ctx, backend::httpclient::ResponseLimitMiddleware(limit));
}

backend::QueryDataResult Datasource::QueryData(const core::Context& ctx, const backend::QueryDataRequest* req) {
  return Service->QueryData(ContextualMiddlewares(ctx), req);
}

core::Error Datasource::CallResource(const core::Context& ctx, const backend::CallResourceRequest* req,
                                     backend::CallResourceResponseSender* sender) {
  return Service->CallResource(ContextualMiddlewares(ctx), req, sender);
}

backend::CheckHealthOutcome Datasource::CheckHealth(const core::Context& ctx, const backend::CheckHealthRequest* req) {
  return Service->CheckHealth(ContextualMiddlewares(ctx), req);
}

core::Result<backend::instancemgmt::InstancePtr> NewDatasource(const core::Context&,
                                                               const backend::DataSourceInstanceSettings&) {
  backend::log::Logger logger = backend::log::New().With({"logger", "tsdb.cirravex"});
  logger.Debug("Initializing");
  return backend::instancemgmt::InstancePtr(std::make_shared<Datasource>(std::make_shared<PendingService>()));
}

}  // namespace pkg
