// The gRPC services of the host protocol, each calling the whole handler
// middleware chain. They use gRPC's callback API, which tells a call of the
// host's cancellation as it happens; the handlers, which block, run off
// gRPC's own threads.
#pragma once

#include <memory>

#include "backend.grpc.pb.h"
#include "sdk/backend/handler.h"

namespace sdk::backend {

class DiagnosticsAdapter final : public pluginv2::Diagnostics::CallbackService {
 public:
  explicit DiagnosticsAdapter(HandlerPtr handler) : handler_(std::move(handler)) {}
  grpc::ServerUnaryReactor* CheckHealth(grpc::CallbackServerContext* sc,
                                        const pluginv2::CheckHealthRequest* req,
                                        pluginv2::CheckHealthResponse* resp) override;
  grpc::ServerUnaryReactor* CollectMetrics(grpc::CallbackServerContext* sc,
                                           const pluginv2::CollectMetricsRequest* req,
                                           pluginv2::CollectMetricsResponse* resp) override;

 private:
  HandlerPtr handler_;
};

class ResourceAdapter final : public pluginv2::Resource::CallbackService {
 public:
  explicit ResourceAdapter(HandlerPtr handler) : handler_(std::move(handler)) {}
  grpc::ServerWriteReactor<pluginv2::CallResourceResponse>* CallResource(
      grpc::CallbackServerContext* sc, const pluginv2::CallResourceRequest* req) override;

 private:
  HandlerPtr handler_;
};

// QueryData takes and gives raw bytes: the answer is put on the wire by
// SerializeQueryDataResponse, which passes large frames on without copying
// them. The bytes are those of the declared message.
class DataAdapter final : public pluginv2::Data::WithRawCallbackMethod_QueryData<
                              pluginv2::Data::WithCallbackMethod_QueryChunkedData<pluginv2::Data::Service>> {
 public:
  explicit DataAdapter(HandlerPtr handler) : handler_(std::move(handler)) {}
  grpc::ServerUnaryReactor* QueryData(grpc::CallbackServerContext* sc, const grpc::ByteBuffer* req,
                                      grpc::ByteBuffer* resp) override;
  grpc::ServerWriteReactor<pluginv2::QueryChunkedDataResponse>* QueryChunkedData(
      grpc::CallbackServerContext* sc, const pluginv2::QueryChunkedDataRequest* req) override;

 private:
  grpc::Status Answer(const core::Context& ctx, const pluginv2::QueryDataRequest& req,
                      pluginv2::QueryDataResponse* resp);

  HandlerPtr handler_;
};

class StreamAdapter final : public pluginv2::Stream::CallbackService {
 public:
  explicit StreamAdapter(HandlerPtr handler) : handler_(std::move(handler)) {}
  grpc::ServerUnaryReactor* SubscribeStream(grpc::CallbackServerContext* sc,
                                            const pluginv2::SubscribeStreamRequest* req,
                                            pluginv2::SubscribeStreamResponse* resp) override;
  grpc::ServerUnaryReactor* PublishStream(grpc::CallbackServerContext* sc,
                                          const pluginv2::PublishStreamRequest* req,
                                          pluginv2::PublishStreamResponse* resp) override;
  grpc::ServerWriteReactor<pluginv2::StreamPacket>* RunStream(grpc::CallbackServerContext* sc,
                                                              const pluginv2::RunStreamRequest* req) override;

 private:
  HandlerPtr handler_;
};

}  // namespace sdk::backend
