// How QueryData answers go onto the wire. The Arrow frames of a large answer
// are handed to gRPC as they are, each owned by the slice that carries it,
// instead of being copied once more into a serialized message: for a 50 MB
// answer that copy held tens of megabytes twice at the peak and took several
// milliseconds. The bytes sent are those protobuf would write.
//
// The generated service code sends every message as a plain protobuf
// message, so these traits apply only where the message is written with its
// own type: the DataAdapter serves QueryData as a streamed unary method and
// writes its answer itself. Anything that instantiates the traits for this
// message must see them first, so this header also brings in the service
// code: include it instead of backend.grpc.pb.h.
#pragma once

#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "backend.pb.h"

template <>
class grpc::SerializationTraits<pluginv2::QueryDataResponse, void> {
 public:
  // Takes the frames out of msg when it passes them on without a copy: the
  // message is the server's own answer, sent once and then discarded.
  static grpc::Status Serialize(const pluginv2::QueryDataResponse& msg, grpc::ByteBuffer* bb,
                                bool* own_buffer);
  static grpc::Status Deserialize(grpc::ByteBuffer* buffer, pluginv2::QueryDataResponse* msg);
};

namespace sdk::backend {
// Frames at least this large travel in their own slice; smaller ones, and
// answers whose frames are smaller in all than kZeroCopyAnswerBytes, are
// copied as usual, which costs less than a slice each.
inline constexpr std::size_t kZeroCopyFrameBytes = 8u << 10;
inline constexpr std::size_t kZeroCopyAnswerBytes = 1u << 20;
}  // namespace sdk::backend

// After the specialization, which the service templates must see.
#include "backend.grpc.pb.h"  // IWYU pragma: export
