// The host operations as handler interfaces, and the handler middleware
// chain that every call passes before it reaches the data source.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sdk/backend/models.h"
#include "sdk/core/context.h"
#include "sdk/core/error.h"
#include "sdk/core/result.h"

namespace sdk::backend {

// A response, an error, or (rarely) both.
template <typename T>
struct HandlerResult {
  // The two members are independent: nothing forces exactly one of them to be set, so a caller has
  // to look at error as well as at a null response. Copies of a result share one response object.
  std::shared_ptr<T> response;
  core::Error error;
};

using QueryDataResult = HandlerResult<QueryDataResponse>;
using CheckHealthOutcome = HandlerResult<CheckHealthResult>;
using CollectMetricsOutcome = HandlerResult<CollectMetricsResult>;
using SubscribeStreamOutcome = HandlerResult<SubscribeStreamResponse>;
using PublishStreamOutcome = HandlerResult<PublishStreamResponse>;

// Chunked query answers, one frame at a time.
struct QueryChunkedDataRequest : QueryDataRequest {};
// The handler pushes its output into this sink instead of returning it, so an answer need not be
// built whole in memory first. The error returned by a write is how the interface tells the
// handler that its output did not get through.
class ChunkedDataWriter {
 public:
  virtual ~ChunkedDataWriter() = default;
  virtual core::Error WriteFrame(const std::string& ref_id, const std::string& frame_id,
                                 const FramePtr& frame) = 0;
  virtual core::Error WriteError(const std::string& ref_id, int status, const core::Error& err) = 0;
};

// Admission and conversion are part of the protocol but never served here;
// their payloads stay opaque.
struct AdmissionRequest {
  // The type is qualified because the member has the same name. An unqualified PluginContext would
  // change its meaning within the struct, which compilers may reject.
  backend::PluginContext PluginContext;
  std::string Raw;
};
struct ConversionRequest {
  backend::PluginContext PluginContext;
  std::string Raw;
};
// One response type serves the three operations with opaque payloads: both admission calls and the
// conversion call.
struct OpaqueResponse {
  std::string Raw;
};
using OpaqueOutcome = HandlerResult<OpaqueResponse>;

// Each operation or group has its own small interface, so a data source can implement the ones it
// serves and leave the rest out; the matching slot of Handlers then takes it. Requests come in as
// plain pointers to const, so an implementation neither owns nor changes them.
class QueryDataHandler {
 public:
  virtual ~QueryDataHandler() = default;
  virtual QueryDataResult QueryData(const core::Context& ctx, const QueryDataRequest* req) = 0;
};
class QueryChunkedDataHandler {
 public:
  virtual ~QueryChunkedDataHandler() = default;
  // There is no response object here: frames go out through w, and the returned error speaks for
  // the call as a whole.
  virtual core::Error QueryChunkedData(const core::Context& ctx, const QueryChunkedDataRequest* req,
                                       ChunkedDataWriter* w) = 0;
};
// Mind the names here and in CollectMetricsHandler: CheckHealthResult is the payload alone, while
// CheckHealthOutcome is that payload plus an error.
class CheckHealthHandler {
 public:
  virtual ~CheckHealthHandler() = default;
  virtual CheckHealthOutcome CheckHealth(const core::Context& ctx, const CheckHealthRequest* req) = 0;
};
class CallResourceHandler {
 public:
  virtual ~CallResourceHandler() = default;
  virtual core::Error CallResource(const core::Context& ctx, const CallResourceRequest* req,
                                   CallResourceResponseSender* sender) = 0;
};
class CollectMetricsHandler {
 public:
  virtual ~CollectMetricsHandler() = default;
  virtual CollectMetricsOutcome CollectMetrics(const core::Context& ctx,
                                               const CollectMetricsRequest* req) = 0;
};
// Three operations share this interface, so an object that serves one of them must define the
// other two as well before it can be created.
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  virtual SubscribeStreamOutcome SubscribeStream(const core::Context& ctx,
                                                 const SubscribeStreamRequest* req) = 0;
  virtual PublishStreamOutcome PublishStream(const core::Context& ctx, const PublishStreamRequest* req) = 0;
  virtual core::Error RunStream(const core::Context& ctx, const RunStreamRequest* req,
                                StreamPacketSender* sender) = 0;
};
class AdmissionHandler {
 public:
  virtual ~AdmissionHandler() = default;
  virtual OpaqueOutcome ValidateAdmission(const core::Context& ctx, const AdmissionRequest* req) = 0;
  virtual OpaqueOutcome MutateAdmission(const core::Context& ctx, const AdmissionRequest* req) = 0;
};
class ConversionHandler {
 public:
  virtual ~ConversionHandler() = default;
  virtual OpaqueOutcome ConvertObjects(const core::Context& ctx, const ConversionRequest* req) = 0;
};

// All eleven operations.
class Handler : public QueryDataHandler,
                public QueryChunkedDataHandler,
                public CheckHealthHandler,
                public CallResourceHandler,
                public CollectMetricsHandler,
                public StreamHandler,
                public AdmissionHandler,
                public ConversionHandler {};

using HandlerPtr = std::shared_ptr<Handler>;

// Forwards every operation to next; middlewares override what they need.
class BaseHandler : public Handler {
 public:
  // The handler shares ownership of the next one, so holding the outermost handler keeps the
  // handlers inside it alive.
  explicit BaseHandler(HandlerPtr next) : next_(std::move(next)) {}
  // An override that replaces one of these has to pass the call on itself, through next_ or the
  // BaseHandler version; if it does neither, the inner handlers do not see the call. That is also
  // how a middleware can answer early.
  QueryDataResult QueryData(const core::Context& ctx, const QueryDataRequest* req) override;
  core::Error QueryChunkedData(const core::Context& ctx, const QueryChunkedDataRequest* req,
                               ChunkedDataWriter* w) override;
  CheckHealthOutcome CheckHealth(const core::Context& ctx, const CheckHealthRequest* req) override;
  core::Error CallResource(const core::Context& ctx, const CallResourceRequest* req,
                           CallResourceResponseSender* sender) override;
  CollectMetricsOutcome CollectMetrics(const core::Context& ctx, const CollectMetricsRequest* req) override;
  SubscribeStreamOutcome SubscribeStream(const core::Context& ctx,
                                         const SubscribeStreamRequest* req) override;
  PublishStreamOutcome PublishStream(const core::Context& ctx, const PublishStreamRequest* req) override;
  core::Error RunStream(const core::Context& ctx, const RunStreamRequest* req,
                        StreamPacketSender* sender) override;
  OpaqueOutcome ValidateAdmission(const core::Context& ctx, const AdmissionRequest* req) override;
  OpaqueOutcome MutateAdmission(const core::Context& ctx, const AdmissionRequest* req) override;
  OpaqueOutcome ConvertObjects(const core::Context& ctx, const ConversionRequest* req) override;

 protected:
  // Protected, not private, so that a middleware can call the operations of the next handler from
  // its own overrides.
  HandlerPtr next_;
};

// One optional handler per operation group; a missing one answers
// "unimplemented" (as a gRPC UNIMPLEMENTED status error).
struct Handlers : Handler {
  // Inside this struct the bare name means the member, which also hides the interface name
  // inherited through Handler, so the type needs its backend:: prefix. The same holds for the
  // slots that follow.
  std::shared_ptr<backend::QueryDataHandler> QueryDataHandler;
  // Independent of the slot above: an object that serves both kinds of query has to be put in
  // both.
  std::shared_ptr<backend::QueryChunkedDataHandler> QueryChunkedDataHandler;
  std::shared_ptr<backend::CheckHealthHandler> CheckHealthHandler;
  std::shared_ptr<backend::CallResourceHandler> CallResourceHandler;
  std::shared_ptr<backend::CollectMetricsHandler> CollectMetricsHandler;
  // Eight slots cover the eleven operations: five slots with one each, this one with three,
  // admission with two and conversion with one.
  std::shared_ptr<backend::StreamHandler> StreamHandler;
  std::shared_ptr<backend::AdmissionHandler> AdmissionHandler;
  std::shared_ptr<backend::ConversionHandler> ConversionHandler;

  QueryDataResult QueryData(const core::Context& ctx, const QueryDataRequest* req) override;
  core::Error QueryChunkedData(const core::Context& ctx, const QueryChunkedDataRequest* req,
                               ChunkedDataWriter* w) override;
  CheckHealthOutcome CheckHealth(const core::Context& ctx, const CheckHealthRequest* req) override;
  core::Error CallResource(const core::Context& ctx, const CallResourceRequest* req,
                           CallResourceResponseSender* sender) override;
  CollectMetricsOutcome CollectMetrics(const core::Context& ctx, const CollectMetricsRequest* req) override;
  SubscribeStreamOutcome SubscribeStream(const core::Context& ctx,
                                         const SubscribeStreamRequest* req) override;
  PublishStreamOutcome PublishStream(const core::Context& ctx, const PublishStreamRequest* req) override;
  core::Error RunStream(const core::Context& ctx, const RunStreamRequest* req,
                        StreamPacketSender* sender) override;
  OpaqueOutcome ValidateAdmission(const core::Context& ctx, const AdmissionRequest* req) override;
  OpaqueOutcome MutateAdmission(const core::Context& ctx, const AdmissionRequest* req) override;
  OpaqueOutcome ConvertObjects(const core::Context& ctx, const ConversionRequest* req) override;
};

// The gRPC UNIMPLEMENTED "unimplemented" answer.
core::Error Unimplemented();

using HandlerMiddleware = std::function<HandlerPtr(HandlerPtr next)>;

// Endpoint names.
inline constexpr const char* kEndpointQueryData = "queryData";
// Each name in this list is the method name with a lower-case first letter, as in QueryChunkedData
// and queryChunkedData. A new operation needs its own entry.
inline constexpr const char* kEndpointQueryChunkedData = "queryChunkedData";
inline constexpr const char* kEndpointCallResource = "callResource";
inline constexpr const char* kEndpointCollectMetrics = "collectMetrics";
inline constexpr const char* kEndpointCheckHealth = "checkHealth";
inline constexpr const char* kEndpointSubscribeStream = "subscribeStream";
inline constexpr const char* kEndpointPublishStream = "publishStream";
inline constexpr const char* kEndpointRunStream = "runStream";
inline constexpr const char* kEndpointValidateAdmission = "validateAdmission";
inline constexpr const char* kEndpointMutateAdmission = "mutateAdmission";
inline constexpr const char* kEndpointConvertObjects = "convertObjects";

// Per-call values the outermost handler stores.
std::string EndpointFromContext(const core::Context& ctx);
// A plain pointer, which carries no ownership: code that keeps it must make sure that the object
// it points to lives long enough. The user below comes with shared ownership instead.
const PluginContext* PluginConfigFromContext(const core::Context& ctx);
std::shared_ptr<const User> UserFromContext(const core::Context& ctx);

// The outermost handler: checks parameters, stores the call's values in the
// context and calls the composed chain.
class MiddlewareHandler : public Handler {
 public:
  // The class derives from Handler directly, so it inherits no forwarding: a new operation in an
  // interface leaves this class, BaseHandler and Handlers abstract until each of them overrides
  // it.
  explicit MiddlewareHandler(HandlerPtr chain) : chain_(std::move(chain)) {}
  QueryDataResult QueryData(const core::Context& ctx, const QueryDataRequest* req) override;
  core::Error QueryChunkedData(const core::Context& ctx, const QueryChunkedDataRequest* req,
                               ChunkedDataWriter* w) override;
  CheckHealthOutcome CheckHealth(const core::Context& ctx, const CheckHealthRequest* req) override;
  core::Error CallResource(const core::Context& ctx, const CallResourceRequest* req,
                           CallResourceResponseSender* sender) override;
  CollectMetricsOutcome CollectMetrics(const core::Context& ctx, const CollectMetricsRequest* req) override;
  SubscribeStreamOutcome SubscribeStream(const core::Context& ctx,
                                         const SubscribeStreamRequest* req) override;
  PublishStreamOutcome PublishStream(const core::Context& ctx, const PublishStreamRequest* req) override;
  core::Error RunStream(const core::Context& ctx, const RunStreamRequest* req,
                        StreamPacketSender* sender) override;
  OpaqueOutcome ValidateAdmission(const core::Context& ctx, const AdmissionRequest* req) override;
  OpaqueOutcome MutateAdmission(const core::Context& ctx, const AdmissionRequest* req) override;
  OpaqueOutcome ConvertObjects(const core::Context& ctx, const ConversionRequest* req) override;

 private:
  // With middlewares {A, B} and final handler H this is A(B(H)): a call that is passed on goes
  // through A, then B, then H, and the result comes back in the reverse order.
  HandlerPtr chain_;
};

// The first middleware of the list is the outermost.
core::Result<std::shared_ptr<MiddlewareHandler>> HandlerFromMiddlewares(
    HandlerPtr final_handler, const std::vector<HandlerMiddleware>& mws);

}  // namespace sdk::backend
