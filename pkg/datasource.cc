#include "pkg/datasource.h"

#include "sdk/backend/httpclient/httpclient.h"
#include "sdk/config/config.h"

namespace pkg {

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
  auto service = promlib::NewService(backend::httpclient::NewProvider(), logger, nullptr);
  return backend::instancemgmt::InstancePtr(std::make_shared<Datasource>(std::move(service)));
}

}  // namespace pkg
