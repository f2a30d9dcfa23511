/*
 * Wraps a Prometheus service as a plugin data source. Each of the three handler methods derives a
 * new context from the incoming one, adding the response limit and the calling user, and then
 * forwards the request unchanged to the shared Service. NewDatasource builds that service with its
 * own HTTP client provider and with extendClientOpts as the hook for client options.
 */
#include "pkg/datasource.h"

#include "azure/azusercontext/azusercontext.h"
#include "pkg/azure.h"
#include "sdk/backend/httpclient/httpclient.h"
#include "sdk/config/config.h"

namespace pkg {

// The limit is read from the context passed in, so the host configuration must already be attached
// to it.
core::Context ContextualMiddlewares(const core::Context& ctx) {
  std::int64_t limit = sdk::config::VistrelConfigFromContext(ctx)->ResponseLimit();
  return backend::httpclient::WithContextualMiddleware(ctx,
                                                       backend::httpclient::ResponseLimitMiddleware(limit));
}

core::Context QueryDataContext(const core::Context& ctx, const backend::QueryDataRequest* req) {
  return azure::azusercontext::WithUserFromQueryReq(ContextualMiddlewares(ctx), req);
}

core::Context CallResourceContext(const core::Context& ctx, const backend::CallResourceRequest* req) {
  return azure::azusercontext::WithUserFromResourceReq(ContextualMiddlewares(ctx), req);
}

core::Context CheckHealthContext(const core::Context& ctx, const backend::CheckHealthRequest* req) {
  return ContextualMiddlewares(azure::azusercontext::WithUserFromHealthCheckReq(ctx, req));
}

backend::QueryDataResult Datasource::QueryData(const core::Context& ctx,
                                               const backend::QueryDataRequest* req) {
  // The derived context is a temporary that lives until the service call returns; code that needs
  // it for longer has to keep a copy.
  return Service->QueryData(QueryDataContext(ctx, req), req);
}

core::Error Datasource::CallResource(const core::Context& ctx, const backend::CallResourceRequest* req,
                                     backend::CallResourceResponseSender* sender) {
  return Service->CallResource(CallResourceContext(ctx, req), req, sender);
}

backend::CheckHealthOutcome Datasource::CheckHealth(const core::Context& ctx,
                                                    const backend::CheckHealthRequest* req) {
  return Service->CheckHealth(CheckHealthContext(ctx, req), req);
}

// Neither argument is read, so the instance does not depend on the settings at this point.
core::Result<backend::instancemgmt::InstancePtr> NewDatasource(const core::Context&,
                                                               const backend::DataSourceInstanceSettings&) {
  backend::log::Logger logger = backend::log::New().With({"logger", "tsdb.cirravex"});
  logger.Debug("Initializing");
  auto service = promlib::NewService(backend::httpclient::NewProvider(), logger, extendClientOpts);
  return backend::instancemgmt::InstancePtr(std::make_shared<Datasource>(std::move(service)));
}

}  // namespace pkg
