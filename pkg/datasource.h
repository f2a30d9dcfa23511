// The data-source handler: one per configured data source, decorating each
// call's context before handing it to the Prometheus service.
#pragma once

#include <memory>

#include "promlib/service.h"
#include "sdk/backend/handler.h"
#include "sdk/backend/instancemgmt/instancemgmt.h"
#include "sdk/backend/log/log.h"
#include "sdk/backend/models.h"

namespace pkg {

namespace backend = sdk::backend;
namespace core = sdk::core;

class Datasource : public backend::instancemgmt::Instance,
                   public backend::QueryDataHandler,
                   public backend::CheckHealthHandler,
                   public backend::CallResourceHandler {
 public:
  explicit Datasource(std::shared_ptr<promlib::Service> service) : Service(std::move(service)) {}

  backend::QueryDataResult QueryData(const core::Context& ctx, const backend::QueryDataRequest* req) override;
  core::Error CallResource(const core::Context& ctx, const backend::CallResourceRequest* req,
                           backend::CallResourceResponseSender* sender) override;
  backend::CheckHealthOutcome CheckHealth(const core::Context& ctx,
                                          const backend::CheckHealthRequest* req) override;

  std::shared_ptr<promlib::Service> Service;
};

// Attaches the "response-limit" outgoing middleware with the host's
// response limit (0 when unset) to the call's context.
core::Context ContextualMiddlewares(const core::Context& ctx);

// Each call's context as the service gets it: the contextual middlewares and
// the calling user (Azure authentication acts as that user); a health check
// takes its user first.
core::Context QueryDataContext(const core::Context& ctx, const backend::QueryDataRequest* req);
core::Context CallResourceContext(const core::Context& ctx, const backend::CallResourceRequest* req);
core::Context CheckHealthContext(const core::Context& ctx, const backend::CheckHealthRequest* req);

inline constexpr const char* kPluginID = "vistrel-nimbral-datasource";

// The instance factory: a new service per data source; it never fails.
core::Result<backend::instancemgmt::InstancePtr> NewDatasource(
    const core::Context& ctx, const backend::DataSourceInstanceSettings& settings);

}  // namespace pkg
