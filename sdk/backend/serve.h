// Serving the host protocol: the generic entry point and its options.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sdk/backend/grpcplugin/grpcplugin.h"
#include "sdk/backend/handler.h"
#include "sdk/core/error.h"

namespace sdk::backend {

struct GRPCSettings {
  int MaxReceiveMsgSize = 0;
  int MaxSendMsgSize = 0;
};

struct ServeOpts {
  std::shared_ptr<backend::CheckHealthHandler> CheckHealthHandler;
  std::shared_ptr<backend::CallResourceHandler> CallResourceHandler;
  std::shared_ptr<backend::QueryDataHandler> QueryDataHandler;
  std::shared_ptr<backend::QueryChunkedDataHandler> QueryChunkedDataHandler;
  std::shared_ptr<backend::StreamHandler> StreamHandler;
  std::shared_ptr<backend::AdmissionHandler> AdmissionHandler;
  std::shared_ptr<backend::ConversionHandler> ConversionHandler;
  std::shared_ptr<backend::ConversionHandler> QueryConversionHandler;
  backend::GRPCSettings GRPCSettings;
  std::vector<HandlerMiddleware> HandlerMiddlewares;
  std::map<std::string, std::shared_ptr<grpc::Service>> ExtraPlugins;
};

// The command line, as the program entry received it.
void SetArgs(int argc, char** argv);
const std::vector<std::string>& Args();

struct Flags {
  bool buildinfo = false;
  bool version = false;
  bool standalone = false;
};
// Go-style flags (-name, --name, -name=bool). An unknown flag prints the
// usage and exits with status 2; -h / -help print it and exit 0.
Flags ParseFlags();

// Adds the default handler middlewares, then serves.
core::Error Manage(const std::string& plugin_id, ServeOpts opts);
core::Error Serve(ServeOpts opts);
// The protocol adapters and the server factory for the framework.
core::Result<grpcplugin::ServeOpts> GRPCServeOpts(ServeOpts opts);

}  // namespace sdk::backend
