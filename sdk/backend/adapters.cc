/*
 * Connects the gRPC callback services to the plugin's handlers. Service methods pass a lambda to
 * UnaryCall::Start or StreamCall::Start; except in CollectMetrics, which calls no handler, it
 * converts the protobuf request, calls the handler and turns the outcome into a gRPC status. In
 * streaming calls a small sender or writer stands between handler and stream, converting each item
 * to protobuf and reporting a refused write as an error. QueryData differs in parsing and
 * serializing raw byte buffers itself.
 */
#include "sdk/backend/adapters.h"

#include "sdk/backend/convert.h"
#include "sdk/backend/grpc_context.h"
#include "sdk/backend/metrics/metrics.h"
#include "sdk/backend/reactors.h"
#include "sdk/backend/response_wire.h"
#include "sdk/data/frame.h"

namespace sdk::backend {
namespace {

// Borrows the stream call and does not own it, so it must not be used after the call ends. The
// error from a refused write tells the handler that sending more is pointless.
class ResourceSender : public CallResourceResponseSender {
 public:
  explicit ResourceSender(StreamCall<pluginv2::CallResourceResponse>* w) : w_(w) {}
  core::Error Send(const CallResourceResponse& resp) override {
    pluginv2::CallResourceResponse msg;
    CallResourceResponseToProto(resp, &msg);
    if (!w_->Write(msg)) return core::NewError("failed to send resource response: stream closed");
    return core::Error();
  }

 private:
  StreamCall<pluginv2::CallResourceResponse>* w_;
};

// Sends query results piece by piece, in the format fixed when the writer is built. A chunk
// carries either an encoded frame or an error, both tagged with the query's ref id so that the
// receiver can match them to a query.
class ChunkWriter : public ChunkedDataWriter {
 public:
  ChunkWriter(StreamCall<pluginv2::QueryChunkedDataResponse>* w, DataFrameFormat f) : w_(w), format_(f) {}
  core::Error WriteFrame(const std::string& ref_id, const std::string& frame_id,
                         const FramePtr& frame) override {
    if (!frame) return core::NewError("frame can not be nil");
    // Encoding comes before the message is built, so a frame that cannot be encoded sends nothing
    // and the handler gets the cause. Formats other than JSON are encoded as Arrow.
    auto encoded = format_ == DataFrameFormat::JSON ? frame->MarshalJSON() : frame->MarshalArrow();
    if (!encoded.ok()) return encoded.error();
    pluginv2::QueryChunkedDataResponse msg;
    msg.set_refid(ref_id);
    msg.set_frameid(frame_id);
    msg.set_frame(std::move(encoded).value());
    // The cast keeps the number, so both enums must give the same value to the same format.
    msg.set_format(static_cast<pluginv2::DataFrameFormat>(format_));
    if (!w_->Write(msg)) return core::NewError("failed to send chunk: stream closed");
    return core::Error();
  }
  // Reports a failed query inside the stream: err travels as data in a chunk without a frame. The
  // returned error concerns only the write, so a handler can go on with other queries after a
  // success.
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
  StreamCall<pluginv2::QueryChunkedDataResponse>* w_;
  DataFrameFormat format_;
};

class PacketSender : public StreamPacketSender {
 public:
  explicit PacketSender(StreamCall<pluginv2::StreamPacket>* w) : w_(w) {}
  core::Error Send(const std::string& data) override {
    pluginv2::StreamPacket p;
    p.set_data(data);
    if (!w_->Write(p)) return core::NewError("failed to send packet: stream closed");
    return core::Error();
  }

 private:
  StreamCall<pluginv2::StreamPacket>* w_;
};

}  // namespace

grpc::ServerUnaryReactor* DiagnosticsAdapter::CheckHealth(grpc::CallbackServerContext* sc,
                                                          const pluginv2::CheckHealthRequest* req,
                                                          pluginv2::CheckHealthResponse* resp) {
  // The pointers are captured by value, so the lambda does not depend on this method's locals.
  // gRPC keeps the request and response messages alive until the reactor finishes.
  return UnaryCall::Start(sc, [this, req, resp](const core::Context& ctx) {
    CheckHealthRequest r = CheckHealthRequestFromProto(*req);
    CheckHealthOutcome out = handler_->CheckHealth(ctx, &r);
    if (out.error) return ToGRPCStatus(out.error);
    // A handler may return neither an error nor a result; this check has to come before
    // out.response is dereferenced.
    if (!out.response) return grpc::Status(grpc::StatusCode::UNKNOWN, "health check returned no result");
    return ToGRPCStatus(CheckHealthResultToProto(*out.response, resp));
  });
}

grpc::ServerUnaryReactor* DiagnosticsAdapter::CollectMetrics(grpc::CallbackServerContext* sc,
                                                             const pluginv2::CollectMetricsRequest*,
                                                             pluginv2::CollectMetricsResponse* resp) {
  return UnaryCall::Start(sc, [resp](const core::Context&) {
    auto text = metrics::GatherText();
    if (!text.ok()) return ToGRPCStatus(text.error());
    resp->mutable_metrics()->set_prometheus(std::move(text).value());
    return grpc::Status::OK;
  });
}

grpc::ServerWriteReactor<pluginv2::CallResourceResponse>* ResourceAdapter::CallResource(
    grpc::CallbackServerContext* sc, const pluginv2::CallResourceRequest* req) {
  using Call = StreamCall<pluginv2::CallResourceResponse>;
  // The request copy and the sender live on the lambda's stack, so the handler must finish with
  // both before it returns. Its return value becomes the final status of the stream, after
  // whatever it has sent.
  return Call::Start(sc, [this, req](const core::Context& ctx, Call* call) {
    CallResourceRequest r = CallResourceRequestFromProto(*req);
    ResourceSender sender(call);
    return ToGRPCStatus(handler_->CallResource(ctx, &r, &sender));
  });
}

grpc::ServerUnaryReactor* DataAdapter::QueryData(grpc::CallbackServerContext* sc, const grpc::ByteBuffer* req,
                                                 grpc::ByteBuffer* resp) {
  return UnaryCall::Start(sc, [this, req, resp](const core::Context& ctx) {
    pluginv2::QueryDataRequest msg;
    // The request arrives as raw bytes, so a malformed message shows up here rather than in gRPC's
    // own decoding and needs its own status.
    if (!ParseQueryDataRequest(*req, &msg)) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "error reading the request");
    }
    pluginv2::QueryDataResponse out;
    grpc::Status st = Answer(ctx, msg, &out);
    // The reply buffer is filled only on success; otherwise the status alone carries the outcome.
    if (st.ok()) *resp = SerializeQueryDataResponse(std::move(out));
    return st;
  });
}

// Runs the query between parsed request and unserialized response, without touching byte buffers.
// The handler's error is looked at first, so a response returned beside an error is dropped.
grpc::Status DataAdapter::Answer(const core::Context& ctx, const pluginv2::QueryDataRequest& req,
                                 pluginv2::QueryDataResponse* resp) {
  QueryDataRequest r = QueryDataRequestFromProto(req);
  QueryDataResult out = handler_->QueryData(ctx, &r);
  if (out.error) return ToGRPCStatus(out.error);
  if (!out.response) {
    return ToGRPCStatus(core::NewError("both response and error are nil, but one must be provided"));
  }
  // Only the sole owner of the answer may take it apart while encoding.
  core::Error err = out.response.use_count() == 1
                        ? QueryDataResponseToProto(std::move(*out.response), r.Format, resp)
                        : QueryDataResponseToProto(*out.response, r.Format, resp);
  // A response that the handler also keeps, say in a cache, has a use count of at least 2 and is
  // encoded through the const path, which leaves the shared copy intact. With a count of 1 the
  // local out is the last holder, so its contents can be moved.
  return ToGRPCStatus(err);
}

grpc::ServerWriteReactor<pluginv2::QueryChunkedDataResponse>* DataAdapter::QueryChunkedData(
    grpc::CallbackServerContext* sc, const pluginv2::QueryChunkedDataRequest* req) {
  using Call = StreamCall<pluginv2::QueryChunkedDataResponse>;
  return Call::Start(sc, [this, req](const core::Context& ctx, Call* call) {
    QueryChunkedDataRequest r = QueryChunkedDataRequestFromProto(*req);
    // The format comes from the request and holds for the whole stream, so the handler passes
    // frames without choosing an encoding.
    ChunkWriter w(call, r.Format);
    return ToGRPCStatus(handler_->QueryChunkedData(ctx, &r, &w));
  });
}

grpc::ServerUnaryReactor* StreamAdapter::SubscribeStream(grpc::CallbackServerContext* sc,
                                                         const pluginv2::SubscribeStreamRequest* req,
                                                         pluginv2::SubscribeStreamResponse* resp) {
  return UnaryCall::Start(sc, [this, req, resp](const core::Context& ctx) {
    StreamRequest r = SubscribeStreamRequestFromProto(*req);
    SubscribeStreamOutcome out = handler_->SubscribeStream(ctx, &r);
    if (out.error) return ToGRPCStatus(out.error);
    // The response is optional here: without one, and without an error, the call still succeeds
    // and the reply keeps its default fields.
    if (out.response) {
      resp->set_status(static_cast<pluginv2::SubscribeStreamResponse::Status>(out.response->Status));
      resp->set_data(out.response->Data);
    }
    return grpc::Status::OK;
  });
}

grpc::ServerUnaryReactor* StreamAdapter::PublishStream(grpc::CallbackServerContext* sc,
                                                       const pluginv2::PublishStreamRequest* req,
                                                       pluginv2::PublishStreamResponse* resp) {
  return UnaryCall::Start(sc, [this, req, resp](const core::Context& ctx) {
    StreamRequest r = PublishStreamRequestFromProto(*req);
    PublishStreamOutcome out = handler_->PublishStream(ctx, &r);
    if (out.error) return ToGRPCStatus(out.error);
    if (out.response) {
      // As with subscribing, the status is carried over by number, so the values of the two enums
      // must correspond.
      resp->set_status(static_cast<pluginv2::PublishStreamResponse::Status>(out.response->Status));
      resp->set_data(out.response->Data);
    }
    return grpc::Status::OK;
  });
}

grpc::ServerWriteReactor<pluginv2::StreamPacket>* StreamAdapter::RunStream(
    grpc::CallbackServerContext* sc, const pluginv2::RunStreamRequest* req) {
  using Call = StreamCall<pluginv2::StreamPacket>;
  return Call::Start(sc, [this, req](const core::Context& ctx, Call* call) {
    StreamRequest r = RunStreamRequestFromProto(*req);
    PacketSender sender(call);
    // The stream lasts as long as the handler's RunStream does; returning from it ends the call
    // with the status made from its error.
    return ToGRPCStatus(handler_->RunStream(ctx, &r, &sender));
  });
}

}  // namespace sdk::backend
