// The data-source entry point: flags, build information, profiling and
// tracing set-up, then one handler instance per data source.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sdk/backend/instancemgmt/instancemgmt.h"
#include "sdk/backend/serve.h"

namespace sdk::backend::datasource {

struct ManageOpts {
  backend::GRPCSettings GRPCSettings;
  std::vector<std::pair<std::string, std::string>> TracingAttributes;
  std::shared_ptr<backend::AdmissionHandler> AdmissionHandler;
  std::shared_ptr<backend::ConversionHandler> ConversionHandler;
  std::shared_ptr<backend::ConversionHandler> QueryConversionHandler;
};

core::Error Manage(const std::string& plugin_id, instancemgmt::InstanceFactoryFunc factory, ManageOpts opts);

}  // namespace sdk::backend::datasource
