#include "sdk/backend/adapters.h"

#include "sdk/backend/convert.h"
#include "sdk/backend/grpc_context.h"
#include "sdk/backend/metrics/metrics.h"
#include "sdk/data/frame.h"

namespace sdk::backend {
namespace {

class ResourceSender : public CallResourceResponseSender {
 public:
  explicit ResourceSender(grpc::ServerWriter<pluginv2::CallResourceResponse>* w) : w_(w) {}
  core::Error Send(const CallResourceResponse& resp) override {
    pluginv2::CallResourceResponse msg;
    CallResourceResponseToProto(resp, &msg);
    if (!w_->Write(msg)) return core::NewError("failed to send resource response: stream closed");
    return core::Error();
  }

 private:
  grpc::ServerWriter<pluginv2::CallResourceResponse>* w_;
};

class ChunkWriter : public ChunkedDataWriter {
 public:
  ChunkWriter(grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* w, DataFrameFormat f)
      : w_(w), format_(f) {}
  core::Error WriteFrame(const std::string& ref_id, const std::string& frame_id,
                         const FramePtr& frame) override {
    if (!frame) return core::NewError("frame can not be nil");
    auto encoded = format_ == DataFrameFormat::JSON ? frame->MarshalJSON() : frame->MarshalArrow();
    if (!encoded.ok()) return encoded.error();
    pluginv2::QueryChunkedDataResponse msg;
    msg.set_refid(ref_id);
    msg.set_frameid(frame_id);
    msg.set_frame(std::move(encoded).value());
    msg.set_format(static_cast<pluginv2::DataFrameFormat>(format_));
    if (!w_->Write(msg)) return core::NewError("failed to send chunk: stream closed");
    return core::Error();
  }
  core::Error WriteError(const std::string& ref_id, int status, const core::Error& err) override {
    pluginv2::QueryChunkedDataResponse msg;
    msg.set_refid(ref_id);
    msg.set_status(status);
    msg.set_error(err.message());
    msg.set_format(static_cast<pluginv2::DataFrameFormat>(format_));
    if (!w_->Write(msg)) return core::NewError("failed to send chunk: stream closed");
    return core::Error();
  }

 private:
  grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* w_;
  DataFrameFormat format_;
};

class PacketSender : public StreamPacketSender {
 public:
  explicit PacketSender(grpc::ServerWriter<pluginv2::StreamPacket>* w) : w_(w) {}
  core::Error Send(const std::string& data) override {
    pluginv2::StreamPacket p;
    p.set_data(data);
    if (!w_->Write(p)) return core::NewError("failed to send packet: stream closed");
    return core::Error();
  }

 private:
  grpc::ServerWriter<pluginv2::StreamPacket>* w_;
};

}  // namespace

grpc::Status DiagnosticsAdapter::CheckHealth(grpc::ServerContext* sc, const pluginv2::CheckHealthRequest* req,
                                             pluginv2::CheckHealthResponse* resp) {
  return Recover([&] {
    CallContext call(sc);
    CheckHealthRequest r = CheckHealthRequestFromProto(*req);
    CheckHealthOutcome out = handler_->CheckHealth(call.ctx(), &r);
    if (out.error) return ToGRPCStatus(out.error);
    if (!out.response) return grpc::Status(grpc::StatusCode::UNKNOWN, "health check returned no result");
    return ToGRPCStatus(CheckHealthResultToProto(*out.response, resp));
  });
}

grpc::Status DiagnosticsAdapter::CollectMetrics(grpc::ServerContext* sc,
                                                const pluginv2::CollectMetricsRequest*,
                                                pluginv2::CollectMetricsResponse* resp) {
  return Recover([&] {
    auto text = metrics::GatherText();
    if (!text.ok()) return ToGRPCStatus(text.error());
    resp->mutable_metrics()->set_prometheus(std::move(text).value());
    return grpc::Status::OK;
  });
}

grpc::Status ResourceAdapter::CallResource(grpc::ServerContext* sc, const pluginv2::CallResourceRequest* req,
                                           grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) {
  return Recover([&] {
    CallContext call(sc);
    CallResourceRequest r = CallResourceRequestFromProto(*req);
    ResourceSender sender(writer);
    return ToGRPCStatus(handler_->CallResource(call.ctx(), &r, &sender));
  });
}

grpc::Status DataAdapter::StreamedQueryData(
    grpc::ServerContext* sc,
    grpc::ServerUnaryStreamer<pluginv2::QueryDataRequest, pluginv2::QueryDataResponse>* stream) {
  pluginv2::QueryDataRequest req;
  if (!stream->Read(&req)) return grpc::Status(grpc::StatusCode::INTERNAL, "error reading the request");
  pluginv2::QueryDataResponse resp;
  grpc::Status st = Answer(sc, &req, &resp);
  if (!st.ok()) return st;
  // Waits until gRPC has taken the answer; its large frames leave resp then.
  if (!stream->Write(resp)) return grpc::Status(grpc::StatusCode::CANCELLED, "the answer could not be sent");
  return grpc::Status::OK;
}

grpc::Status DataAdapter::Answer(grpc::ServerContext* sc, const pluginv2::QueryDataRequest* req,
                                 pluginv2::QueryDataResponse* resp) {
  return Recover([&] {
    CallContext call(sc);
    QueryDataRequest r = QueryDataRequestFromProto(*req);
    QueryDataResult out = handler_->QueryData(call.ctx(), &r);
    if (out.error) return ToGRPCStatus(out.error);
    if (!out.response) {
      return ToGRPCStatus(core::NewError("both response and error are nil, but one must be provided"));
    }
    // Only the sole owner of the answer may take it apart while encoding.
    core::Error err = out.response.use_count() == 1
                          ? QueryDataResponseToProto(std::move(*out.response), r.Format, resp)
                          : QueryDataResponseToProto(*out.response, r.Format, resp);
    return ToGRPCStatus(err);
  });
}

grpc::Status DataAdapter::QueryChunkedData(grpc::ServerContext* sc,
                                           const pluginv2::QueryChunkedDataRequest* req,
                                           grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* writer) {
  return Recover([&] {
    CallContext call(sc);
    QueryChunkedDataRequest r = QueryChunkedDataRequestFromProto(*req);
    ChunkWriter w(writer, r.Format);
    return ToGRPCStatus(handler_->QueryChunkedData(call.ctx(), &r, &w));
  });
}

grpc::Status StreamAdapter::SubscribeStream(grpc::ServerContext* sc,
                                            const pluginv2::SubscribeStreamRequest* req,
                                            pluginv2::SubscribeStreamResponse* resp) {
  return Recover([&] {
    CallContext call(sc);
    StreamRequest r = SubscribeStreamRequestFromProto(*req);
    SubscribeStreamOutcome out = handler_->SubscribeStream(call.ctx(), &r);
    if (out.error) return ToGRPCStatus(out.error);
    if (out.response) {
      resp->set_status(static_cast<pluginv2::SubscribeStreamResponse::Status>(out.response->Status));
      resp->set_data(out.response->Data);
    }
    return grpc::Status::OK;
  });
}

grpc::Status StreamAdapter::PublishStream(grpc::ServerContext* sc, const pluginv2::PublishStreamRequest* req,
                                          pluginv2::PublishStreamResponse* resp) {
  return Recover([&] {
    CallContext call(sc);
    StreamRequest r = PublishStreamRequestFromProto(*req);
    PublishStreamOutcome out = handler_->PublishStream(call.ctx(), &r);
    if (out.error) return ToGRPCStatus(out.error);
    if (out.response) {
      resp->set_status(static_cast<pluginv2::PublishStreamResponse::Status>(out.response->Status));
      resp->set_data(out.response->Data);
    }
    return grpc::Status::OK;
  });
}

grpc::Status StreamAdapter::RunStream(grpc::ServerContext* sc, const pluginv2::RunStreamRequest* req,
                                      grpc::ServerWriter<pluginv2::StreamPacket>* writer) {
  return Recover([&] {
    CallContext call(sc);
    StreamRequest r = RunStreamRequestFromProto(*req);
    PacketSender sender(writer);
    return ToGRPCStatus(handler_->RunStream(call.ctx(), &r, &sender));
  });
}

}  // namespace sdk::backend
