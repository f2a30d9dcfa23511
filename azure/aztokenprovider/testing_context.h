// Runs test code inside the per-call context a host call gives the plugin
// (its plugin context, host configuration and user), as the handler chain
// builds it.
#pragma once

#include <functional>
#include <memory>

#include "sdk/backend/handler.h"

namespace azure::aztokenprovider::testing {

inline void InCall(const sdk::backend::PluginContext& pc, std::function<void(const sdk::core::Context&)> fn) {
  class Capture : public sdk::backend::BaseHandler {
   public:
    explicit Capture(std::function<void(const sdk::core::Context&)> fn)
        : BaseHandler(nullptr), fn_(std::move(fn)) {}
    sdk::backend::QueryDataResult QueryData(const sdk::core::Context& ctx,
                                            const sdk::backend::QueryDataRequest*) override {
      fn_(ctx);
      return {std::make_shared<sdk::backend::QueryDataResponse>(), {}};
    }

   private:
    std::function<void(const sdk::core::Context&)> fn_;
  };
  sdk::backend::MiddlewareHandler handler(std::make_shared<Capture>(std::move(fn)));
  sdk::backend::QueryDataRequest req;
  req.PluginContext = pc;
  handler.QueryData(sdk::core::Context(), &req);
}

inline sdk::backend::PluginContext StackContext(const std::string& ns) {
  sdk::backend::PluginContext pc;
  pc.Namespace = ns;
  return pc;
}

}  // namespace azure::aztokenprovider::testing
