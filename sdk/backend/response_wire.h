// How QueryData answers go onto the wire. The Arrow frames of a large answer
// are handed to gRPC as they are, each owned by the slice that carries it,
// instead of being copied once more into a serialized message: for a 50 MB
// answer that copy held tens of megabytes twice at the peak and took several
// milliseconds. The bytes sent are those protobuf would write.
#pragma once

#include <grpcpp/support/byte_buffer.h>

#include <cstddef>

#include "backend.pb.h"

namespace sdk::backend {

// Frames at least this large travel in their own slice; smaller ones, and
// answers whose frames are smaller in all than kZeroCopyAnswerBytes, are
// copied as usual, which costs less than a slice each.
inline constexpr std::size_t kZeroCopyFrameBytes = 8u << 10;
inline constexpr std::size_t kZeroCopyAnswerBytes = 1u << 20;

// The message as protobuf would serialize it. Takes the frames out of msg
// when it passes them on without a copy.
grpc::ByteBuffer SerializeQueryDataResponse(pluginv2::QueryDataResponse&& msg);

// False when the bytes are not a QueryDataRequest.
bool ParseQueryDataRequest(const grpc::ByteBuffer& bytes, pluginv2::QueryDataRequest* msg);

}  // namespace sdk::backend
