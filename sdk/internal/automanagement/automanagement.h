// The dispatcher between the protocol layer and the data-source handlers:
// picks the handler instance of each call's data source.
#pragma once

#include <memory>

#include "sdk/backend/handler.h"
#include "sdk/backend/instancemgmt/instancemgmt.h"

namespace sdk::internal::automanagement {

// Implements the same handler interfaces that it looks for on the instances, so the protocol layer
// can treat it as one handler although the real work is spread over many data sources. Because it
// inherits them all, having an interface here says nothing about what an instance supports; that
// is found out per call, and the answer may be Unimplemented.
class Manager : public backend::QueryDataHandler,
                public backend::QueryChunkedDataHandler,
                public backend::CheckHealthHandler,
                public backend::CallResourceHandler,
                public backend::StreamHandler {
 public:
  // im must not be null, as the methods dereference it without a check. Ownership is shared, so a
  // caller may keep its own pointer and still influence later lookups.
  explicit Manager(std::shared_ptr<backend::instancemgmt::InstanceManager> im) : im_(std::move(im)) {}

  // The bare lookup: a failure is returned as it is, without the conversion into responses that
  // QueryData and CheckHealth do.
  core::Result<backend::instancemgmt::InstancePtr> Get(const core::Context& ctx,
                                                       const backend::PluginContext& pc) {
    return im_->Get(ctx, pc);
  }

  backend::QueryDataResult QueryData(const core::Context& ctx, const backend::QueryDataRequest* req) override;
  core::Error QueryChunkedData(const core::Context& ctx, const backend::QueryChunkedDataRequest* req,
                               backend::ChunkedDataWriter* w) override;
  backend::CheckHealthOutcome CheckHealth(const core::Context& ctx,
                                          const backend::CheckHealthRequest* req) override;
  core::Error CallResource(const core::Context& ctx, const backend::CallResourceRequest* req,
                           backend::CallResourceResponseSender* sender) override;
  backend::SubscribeStreamOutcome SubscribeStream(const core::Context& ctx,
                                                  const backend::SubscribeStreamRequest* req) override;
  backend::PublishStreamOutcome PublishStream(const core::Context& ctx,
                                              const backend::PublishStreamRequest* req) override;
  core::Error RunStream(const core::Context& ctx, const backend::RunStreamRequest* req,
                        backend::StreamPacketSender* sender) override;

 private:
  // Set once by the constructor; it is asked anew on each call, and Manager does not cache the
  // instances it returns.
  std::shared_ptr<backend::instancemgmt::InstanceManager> im_;
};

}  // namespace sdk::internal::automanagement
