/*
 * Routes plugin calls through three classes that offer the same set of methods. MiddlewareHandler
 * is the entry: it rejects a null request, fills the context through Prepare and starts the chain.
 * BaseHandler passes calls to the next link, and Handlers sends them to the component registered
 * for that kind of call or answers Unimplemented. HandlerFromMiddlewares joins these parts, and
 * the FromContext functions let code further down the chain read what Prepare stored.
 */
#include "sdk/backend/handler.h"

#include "sdk/backend/httpclient/httpclient.h"
#include "sdk/config/config.h"
#include "sdk/experimental/status/status.h"

namespace sdk::backend {
namespace {

// These keys are local to this file, so code elsewhere reads the values through the accessor
// functions below.
const core::ContextKey<std::string> kEndpoint("backend.endpoint");
const core::ContextKey<PluginContext> kPluginContext("backend.pluginContext");
const core::ContextKey<std::shared_ptr<const User>> kUser("backend.user");

// The number that gRPC assigns to its UNIMPLEMENTED status.
constexpr int kGRPCUnimplemented = 12;

core::Error NilRequest() { return core::NewError("req cannot be nil"); }
core::Error NilSender() { return core::NewError("sender cannot be nil"); }

// Builds the context that the whole chain sees for one call. Each step returns a new context
// holding one more value, so its result must be assigned back to c or the value is lost; the
// caller's ctx stays unchanged.
core::Context Prepare(const core::Context& ctx, const char* endpoint, const PluginContext& pc) {
  core::Context c = experimental::status::InitSource(ctx);
  c = c.WithValue(kEndpoint, std::string(endpoint));
  // The endpoint is stored a second time through the HTTP client package, which has its own
  // accessor for it.
  c = httpclient::WithEndpoint(c, endpoint);
  c = c.WithValue(kPluginContext, pc);
  // A missing configuration is replaced by a default-constructed one, so the pointer stored here
  // is not null.
  c = config::WithVistrelConfig(
      c, pc.VistrelConfig ? pc.VistrelConfig : std::make_shared<const config::VistrelCfg>());
  // The user gets no such default: a null pointer is stored as it is and comes back from
  // UserFromContext as null.
  c = c.WithValue(kUser, pc.User);
  c = useragent::WithUserAgent(c, pc.UserAgent);
  return c;
}

}  // namespace

// The shared answer for any call that has no registered component; the status code lets a gRPC
// client tell it from an ordinary failure.
core::Error Unimplemented() { return core::GRPCStatusError(kGRPCUnimplemented, "unimplemented"); }

// Gives an empty string, not an error, for a context that did not pass through Prepare.
std::string EndpointFromContext(const core::Context& ctx) {
  const std::string* e = ctx.Value(kEndpoint);
  return e ? *e : std::string();
}

// Null when the context did not pass through Prepare, so callers must check it. The pointer does
// not own the plugin context.
const PluginContext* PluginConfigFromContext(const core::Context& ctx) { return ctx.Value(kPluginContext); }

// Null has two causes that look the same to the caller: the key is absent, or the request had no
// user.
std::shared_ptr<const User> UserFromContext(const core::Context& ctx) {
  const auto* u = ctx.Value(kUser);
  return u ? *u : nullptr;
}

// BaseHandler
QueryDataResult BaseHandler::QueryData(const core::Context& ctx, const QueryDataRequest* req) {
  // Plain forwarding, so a middleware derived from this class overrides just the calls it wants to
  // change and the others still reach the next link. next_ is used without a check and must be
  // set.
  return next_->QueryData(ctx, req);
}
core::Error BaseHandler::QueryChunkedData(const core::Context& ctx, const QueryChunkedDataRequest* req,
                                          ChunkedDataWriter* w) {
  // The writer goes on as it is; a middleware that wants to see or alter the chunks has to
  // override this method and pass its own writer.
  return next_->QueryChunkedData(ctx, req, w);
}
CheckHealthOutcome BaseHandler::CheckHealth(const core::Context& ctx, const CheckHealthRequest* req) {
  return next_->CheckHealth(ctx, req);
}
core::Error BaseHandler::CallResource(const core::Context& ctx, const CallResourceRequest* req,
                                      CallResourceResponseSender* sender) {
  return next_->CallResource(ctx, req, sender);
}
CollectMetricsOutcome BaseHandler::CollectMetrics(const core::Context& ctx,
                                                  const CollectMetricsRequest* req) {
  return next_->CollectMetrics(ctx, req);
}
SubscribeStreamOutcome BaseHandler::SubscribeStream(const core::Context& ctx,
                                                    const SubscribeStreamRequest* req) {
  return next_->SubscribeStream(ctx, req);
}
PublishStreamOutcome BaseHandler::PublishStream(const core::Context& ctx, const PublishStreamRequest* req) {
  return next_->PublishStream(ctx, req);
}
core::Error BaseHandler::RunStream(const core::Context& ctx, const RunStreamRequest* req,
                                   StreamPacketSender* sender) {
  return next_->RunStream(ctx, req, sender);
}
OpaqueOutcome BaseHandler::ValidateAdmission(const core::Context& ctx, const AdmissionRequest* req) {
  return next_->ValidateAdmission(ctx, req);
}
OpaqueOutcome BaseHandler::MutateAdmission(const core::Context& ctx, const AdmissionRequest* req) {
  return next_->MutateAdmission(ctx, req);
}
OpaqueOutcome BaseHandler::ConvertObjects(const core::Context& ctx, const ConversionRequest* req) {
  return next_->ConvertObjects(ctx, req);
}

// Handlers
QueryDataResult Handlers::QueryData(const core::Context& ctx, const QueryDataRequest* req) {
  // Components are optional. An empty one yields a null response together with the error, so
  // callers must look at the error before using the response.
  if (!QueryDataHandler) return {nullptr, Unimplemented()};
  return QueryDataHandler->QueryData(ctx, req);
}
core::Error Handlers::QueryChunkedData(const core::Context& ctx, const QueryChunkedDataRequest* req,
                                       ChunkedDataWriter* w) {
  // This call delivers its data through the writer, so there is no response to return and the bare
  // error is enough.
  if (!QueryChunkedDataHandler) return Unimplemented();
  return QueryChunkedDataHandler->QueryChunkedData(ctx, req, w);
}
CheckHealthOutcome Handlers::CheckHealth(const core::Context& ctx, const CheckHealthRequest* req) {
  if (!CheckHealthHandler) return {nullptr, Unimplemented()};
  return CheckHealthHandler->CheckHealth(ctx, req);
}
core::Error Handlers::CallResource(const core::Context& ctx, const CallResourceRequest* req,
                                   CallResourceResponseSender* sender) {
  if (!CallResourceHandler) return Unimplemented();
  return CallResourceHandler->CallResource(ctx, req, sender);
}
CollectMetricsOutcome Handlers::CollectMetrics(const core::Context& ctx, const CollectMetricsRequest* req) {
  if (!CollectMetricsHandler) return {nullptr, Unimplemented()};
  return CollectMetricsHandler->CollectMetrics(ctx, req);
}
SubscribeStreamOutcome Handlers::SubscribeStream(const core::Context& ctx,
                                                 const SubscribeStreamRequest* req) {
  // One component serves subscribing, publishing and running a stream, so the three are either all
  // available or all unimplemented.
  if (!StreamHandler) return {nullptr, Unimplemented()};
  return StreamHandler->SubscribeStream(ctx, req);
}
PublishStreamOutcome Handlers::PublishStream(const core::Context& ctx, const PublishStreamRequest* req) {
  if (!StreamHandler) return {nullptr, Unimplemented()};
  return StreamHandler->PublishStream(ctx, req);
}
core::Error Handlers::RunStream(const core::Context& ctx, const RunStreamRequest* req,
                                StreamPacketSender* sender) {
  if (!StreamHandler) return Unimplemented();
  return StreamHandler->RunStream(ctx, req, sender);
}
OpaqueOutcome Handlers::ValidateAdmission(const core::Context& ctx, const AdmissionRequest* req) {
  // Validation and mutation share one component, while object conversion below has its own and can
  // be registered separately.
  if (!AdmissionHandler) return {nullptr, Unimplemented()};
  return AdmissionHandler->ValidateAdmission(ctx, req);
}
OpaqueOutcome Handlers::MutateAdmission(const core::Context& ctx, const AdmissionRequest* req) {
  if (!AdmissionHandler) return {nullptr, Unimplemented()};
  return AdmissionHandler->MutateAdmission(ctx, req);
}
OpaqueOutcome Handlers::ConvertObjects(const core::Context& ctx, const ConversionRequest* req) {
  if (!ConversionHandler) return {nullptr, Unimplemented()};
  return ConversionHandler->ConvertObjects(ctx, req);
}

// MiddlewareHandler
QueryDataResult MiddlewareHandler::QueryData(const core::Context& ctx, const QueryDataRequest* req) {
  // This test must stay ahead of Prepare, whose argument already reads req->PluginContext. The
  // other methods of this class follow the same order.
  if (!req) return {nullptr, NilRequest()};
  // The context is prepared before the chain is entered, so even the outermost middleware can read
  // the endpoint, user and configuration.
  return chain_->QueryData(Prepare(ctx, kEndpointQueryData, req->PluginContext), req);
}
core::Error MiddlewareHandler::QueryChunkedData(const core::Context& ctx, const QueryChunkedDataRequest* req,
                                                ChunkedDataWriter* w) {
  if (!req) return NilRequest();
  return chain_->QueryChunkedData(Prepare(ctx, kEndpointQueryChunkedData, req->PluginContext), req, w);
}
CheckHealthOutcome MiddlewareHandler::CheckHealth(const core::Context& ctx, const CheckHealthRequest* req) {
  if (!req) return {nullptr, NilRequest()};
  return chain_->CheckHealth(Prepare(ctx, kEndpointCheckHealth, req->PluginContext), req);
}
core::Error MiddlewareHandler::CallResource(const core::Context& ctx, const CallResourceRequest* req,
                                            CallResourceResponseSender* sender) {
  if (!req) return NilRequest();
  // Checked after the request, so when both are null the error names the request. Stopping here
  // means no middleware ever receives a null sender.
  if (!sender) return NilSender();
  return chain_->CallResource(Prepare(ctx, kEndpointCallResource, req->PluginContext), req, sender);
}
CollectMetricsOutcome MiddlewareHandler::CollectMetrics(const core::Context& ctx,
                                                        const CollectMetricsRequest* req) {
  if (!req) return {nullptr, NilRequest()};
  return chain_->CollectMetrics(Prepare(ctx, kEndpointCollectMetrics, req->PluginContext), req);
}
SubscribeStreamOutcome MiddlewareHandler::SubscribeStream(const core::Context& ctx,
                                                          const SubscribeStreamRequest* req) {
  if (!req) return {nullptr, NilRequest()};
  return chain_->SubscribeStream(Prepare(ctx, kEndpointSubscribeStream, req->PluginContext), req);
}
PublishStreamOutcome MiddlewareHandler::PublishStream(const core::Context& ctx,
                                                      const PublishStreamRequest* req) {
  if (!req) return {nullptr, NilRequest()};
  return chain_->PublishStream(Prepare(ctx, kEndpointPublishStream, req->PluginContext), req);
}
core::Error MiddlewareHandler::RunStream(const core::Context& ctx, const RunStreamRequest* req,
                                         StreamPacketSender* sender) {
  if (!req) return NilRequest();
  // The same guard as in CallResource, since a stream delivers its packets through the sender.
  if (!sender) return NilSender();
  return chain_->RunStream(Prepare(ctx, kEndpointRunStream, req->PluginContext), req, sender);
}
OpaqueOutcome MiddlewareHandler::ValidateAdmission(const core::Context& ctx, const AdmissionRequest* req) {
  if (!req) return {nullptr, NilRequest()};
  return chain_->ValidateAdmission(Prepare(ctx, kEndpointValidateAdmission, req->PluginContext), req);
}
OpaqueOutcome MiddlewareHandler::MutateAdmission(const core::Context& ctx, const AdmissionRequest* req) {
  if (!req) return {nullptr, NilRequest()};
  return chain_->MutateAdmission(Prepare(ctx, kEndpointMutateAdmission, req->PluginContext), req);
}
OpaqueOutcome MiddlewareHandler::ConvertObjects(const core::Context& ctx, const ConversionRequest* req) {
  if (!req) return {nullptr, NilRequest()};
  return chain_->ConvertObjects(Prepare(ctx, kEndpointConvertObjects, req->PluginContext), req);
}

// Wraps the final handler in the given middlewares and puts a MiddlewareHandler in front. With an
// empty list the front handler calls the final one directly.
core::Result<std::shared_ptr<MiddlewareHandler>> HandlerFromMiddlewares(
    HandlerPtr final_handler, const std::vector<HandlerMiddleware>& mws) {
  // Rejected before anything is built, so a middleware is never handed a null next handler at the
  // end of the chain.
  if (!final_handler) return core::NewError("finalHandler cannot be nil");
  HandlerPtr h = std::move(final_handler);
  // Wrapping runs from last to first so that calls run in list order. For {A, B} it makes B(final)
  // and then A(B(final)), so A sees a request first and its outcome last.
  for (auto it = mws.rbegin(); it != mws.rend(); ++it) h = (*it)(h);
  return std::make_shared<MiddlewareHandler>(h);
}

}  // namespace sdk::backend
