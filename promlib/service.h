// The Prometheus data source as the host sees it: one instance (query
// executor and resource handler over one HTTP client) per settings version.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "promlib/querydata/querydata.h"
#include "promlib/resource/resource.h"
#include "sdk/backend/handler.h"
#include "sdk/backend/httpclient/httpclient.h"
#include "sdk/backend/instancemgmt/instancemgmt.h"
#include "sdk/backend/log/log.h"

namespace promlib {

namespace backend = sdk::backend;
namespace core = sdk::core;

// May change the HTTP client options of a data source before the client is
// built (Azure authentication plugs in here).
using ExtendOptions =
    std::function<core::Error(const core::Context& ctx, const backend::DataSourceInstanceSettings& settings,
                              backend::httpclient::Options& opts, const backend::log::Logger& logger)>;

struct Instance : backend::instancemgmt::Instance {
  std::shared_ptr<querydata::QueryData> queryData;
  resource::ResourcePtr resource;
};

class Service {
 public:
  Service(std::shared_ptr<backend::instancemgmt::InstanceManager> im, backend::log::Logger logger)
      : im_(std::move(im)), logger_(std::move(logger)) {}

  backend::QueryDataResult QueryData(const core::Context& ctx, const backend::QueryDataRequest* req);
  core::Error CallResource(const core::Context& ctx, const backend::CallResourceRequest* req,
                           backend::CallResourceResponseSender* sender);
  backend::CheckHealthOutcome CheckHealth(const core::Context& ctx, const backend::CheckHealthRequest* req);

  core::Result<std::shared_ptr<Instance>> getInstance(const core::Context& ctx,
                                                      const backend::PluginContext& pc);

 private:
  std::shared_ptr<backend::instancemgmt::InstanceManager> im_;
  backend::log::Logger logger_;
};

std::shared_ptr<Service> NewService(std::optional<backend::httpclient::Provider> provider,
                                    backend::log::Logger logger, ExtendOptions extend);

// The instance factory NewService uses.
backend::instancemgmt::InstanceFactoryFunc newInstanceSettings(backend::httpclient::Provider provider,
                                                               backend::log::Logger logger,
                                                               ExtendOptions extend);

// Health check pieces.
struct Heuristics {
  std::string Application = "unknown";
  bool RulerApiEnabled = false;
  std::string JSON() const;
};
backend::CheckHealthResult getHealthCheckMessage(const std::string& message, const core::Error& err);

}  // namespace promlib
