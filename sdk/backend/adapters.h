// The gRPC services of the host protocol, each calling the whole handler
// middleware chain.
#pragma once

#include <memory>

#include "sdk/backend/handler.h"
#include "sdk/backend/response_traits.h"  // with the service code

namespace sdk::backend {

class DiagnosticsAdapter final : public pluginv2::Diagnostics::Service {
 public:
  explicit DiagnosticsAdapter(HandlerPtr handler) : handler_(std::move(handler)) {}
  grpc::Status CheckHealth(grpc::ServerContext* sc, const pluginv2::CheckHealthRequest* req,
                           pluginv2::CheckHealthResponse* resp) override;
  grpc::Status CollectMetrics(grpc::ServerContext* sc, const pluginv2::CollectMetricsRequest* req,
                              pluginv2::CollectMetricsResponse* resp) override;

 private:
  HandlerPtr handler_;
};

class ResourceAdapter final : public pluginv2::Resource::Service {
 public:
  explicit ResourceAdapter(HandlerPtr handler) : handler_(std::move(handler)) {}
  grpc::Status CallResource(grpc::ServerContext* sc, const pluginv2::CallResourceRequest* req,
                            grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) override;

 private:
  HandlerPtr handler_;
};

// QueryData is served as a streamed unary method (one request, one answer,
// the same on the wire) so that the answer goes out through its own
// serialization, which passes large frames on without copying them.
class DataAdapter final : public pluginv2::Data::WithStreamedUnaryMethod_QueryData<pluginv2::Data::Service> {
 public:
  explicit DataAdapter(HandlerPtr handler) : handler_(std::move(handler)) {}
  grpc::Status StreamedQueryData(
      grpc::ServerContext* sc,
      grpc::ServerUnaryStreamer<pluginv2::QueryDataRequest, pluginv2::QueryDataResponse>* stream) override;
  grpc::Status QueryChunkedData(grpc::ServerContext* sc, const pluginv2::QueryChunkedDataRequest* req,
                                grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* writer) override;

 private:
  // The answer to one request, as the stream sends it.
  grpc::Status Answer(grpc::ServerContext* sc, const pluginv2::QueryDataRequest* req,
                      pluginv2::QueryDataResponse* resp);

  HandlerPtr handler_;
};

class StreamAdapter final : public pluginv2::Stream::Service {
 public:
  explicit StreamAdapter(HandlerPtr handler) : handler_(std::move(handler)) {}
  grpc::Status SubscribeStream(grpc::ServerContext* sc, const pluginv2::SubscribeStreamRequest* req,
                               pluginv2::SubscribeStreamResponse* resp) override;
  grpc::Status PublishStream(grpc::ServerContext* sc, const pluginv2::PublishStreamRequest* req,
                             pluginv2::PublishStreamResponse* resp) override;
  grpc::Status RunStream(grpc::ServerContext* sc, const pluginv2::RunStreamRequest* req,
                         grpc::ServerWriter<pluginv2::StreamPacket>* writer) override;

 private:
  HandlerPtr handler_;
};

}  // namespace sdk::backend
