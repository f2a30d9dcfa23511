/*
 * Routes each backend call to the instance that belongs to the request's plugin context. The
 * methods share one path: look the instance up through im_, cross-cast it to the handler interface
 * the call needs, and forward the arguments and the result unchanged. An instance that lacks the
 * interface yields Unimplemented. A failed lookup normally comes back as the call's error, but
 * CheckHealth turns it into an ERROR health result, and QueryData may spread it over the
 * individual queries. Manager keeps no state between calls beyond the instance manager.
 */
#include "sdk/internal/automanagement/automanagement.h"

#include "sdk/experimental/status/status.h"

namespace sdk::internal::automanagement {

using backend::Unimplemented;

backend::QueryDataResult Manager::QueryData(const core::Context& ctx, const backend::QueryDataRequest* req) {
  auto inst = im_->Get(ctx, req->PluginContext);
  if (!inst.ok()) {
    // An error that carries a source can be reported per query, since DataResponse has a field for
    // it. With no known source, or with no queries to attach it to, the lookup error becomes the
    // error of the whole call.
    auto source = experimental::status::SourceOf(inst.error());
    if (!req->Queries.empty() && source) {
      // Every query of the batch gets the failure; answering only the first
      // would leave the others without any result.
      auto resp = std::make_shared<backend::QueryDataResponse>();
      // Responses is keyed by RefID, so queries A, B and C give three entries, while two queries
      // with the same RefID would share one.
      for (const auto& q : req->Queries) {
        backend::DataResponse dr;
        dr.Error = inst.error();
        dr.ErrorSource = *source;
        resp->Responses[q.RefID] = std::move(dr);
      }
      // The nil error marks the call itself as successful; the caller finds the failure in each
      // DataResponse.
      return {resp, core::Error()};
    }
    return {nullptr, inst.error()};
  }
  // h is a bare pointer into the object that inst holds, so inst has to stay in scope until the
  // forwarded call returns.
  auto* h = dynamic_cast<backend::QueryDataHandler*>(inst->get());
  if (!h) return {nullptr, Unimplemented()};
  return h->QueryData(ctx, req);
}

core::Error Manager::QueryChunkedData(const core::Context& ctx, const backend::QueryChunkedDataRequest* req,
                                      backend::ChunkedDataWriter* w) {
  auto inst = im_->Get(ctx, req->PluginContext);
  if (!inst.ok()) return inst.error();
  // The cast is decided at run time by the instance's concrete type, so an instance may support
  // plain queries and still be refused here.
  auto* h = dynamic_cast<backend::QueryChunkedDataHandler*>(inst->get());
  if (!h) return Unimplemented();
  return h->QueryChunkedData(ctx, req, w);
}

backend::CheckHealthOutcome Manager::CheckHealth(const core::Context& ctx,
                                                 const backend::CheckHealthRequest* req) {
  auto inst = im_->Get(ctx, req->PluginContext);
  if (!inst.ok()) {
    // A data source that cannot be set up counts as unhealthy, not as a failed check: the lookup
    // message goes into the result and the call error stays nil. A missing CheckHealthHandler, by
    // contrast, is a call error with no result.
    auto res = std::make_shared<backend::CheckHealthResult>();
    res->Status = backend::HealthStatus::ERROR;
    res->Message = inst.error().message();
    return {res, core::Error()};
  }
  auto* h = dynamic_cast<backend::CheckHealthHandler*>(inst->get());
  if (!h) return {nullptr, Unimplemented()};
  return h->CheckHealth(ctx, req);
}

core::Error Manager::CallResource(const core::Context& ctx, const backend::CallResourceRequest* req,
                                  backend::CallResourceResponseSender* sender) {
  auto inst = im_->Get(ctx, req->PluginContext);
  if (!inst.ok()) return inst.error();
  auto* h = dynamic_cast<backend::CallResourceHandler*>(inst->get());
  if (!h) return Unimplemented();
  return h->CallResource(ctx, req, sender);
}

backend::SubscribeStreamOutcome Manager::SubscribeStream(const core::Context& ctx,
                                                         const backend::SubscribeStreamRequest* req) {
  auto inst = im_->Get(ctx, req->PluginContext);
  if (!inst.ok()) return {nullptr, inst.error()};
  // The three stream operations share one interface, so an instance supports all of them or none.
  auto* h = dynamic_cast<backend::StreamHandler*>(inst->get());
  if (!h) return {nullptr, Unimplemented()};
  return h->SubscribeStream(ctx, req);
}

backend::PublishStreamOutcome Manager::PublishStream(const core::Context& ctx,
                                                     const backend::PublishStreamRequest* req) {
  auto inst = im_->Get(ctx, req->PluginContext);
  if (!inst.ok()) return {nullptr, inst.error()};
  auto* h = dynamic_cast<backend::StreamHandler*>(inst->get());
  if (!h) return {nullptr, Unimplemented()};
  return h->PublishStream(ctx, req);
}

core::Error Manager::RunStream(const core::Context& ctx, const backend::RunStreamRequest* req,
                               backend::StreamPacketSender* sender) {
  auto inst = im_->Get(ctx, req->PluginContext);
  if (!inst.ok()) return inst.error();
  // The local inst also keeps its hold on the instance for as long as RunStream runs.
  auto* h = dynamic_cast<backend::StreamHandler*>(inst->get());
  if (!h) return Unimplemented();
  return h->RunStream(ctx, req, sender);
}

}  // namespace sdk::internal::automanagement
