#include "sdk/backend/response_wire.h"

#include <google/protobuf/io/coded_stream.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using google::protobuf::io::CodedOutputStream;

void PutVarint(std::string& out, std::uint64_t v) {
  std::uint8_t buf[10];
  const std::uint8_t* end = CodedOutputStream::WriteVarint64ToArray(v, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(end - buf));
}

// Field 1 (frames, key and map entry alike) and field 2 (map value), both
// length-delimited.
constexpr char kField1 = 0x0A;
constexpr char kField2 = 0x12;

constexpr std::size_t kGlueBytes = 1u << 20;

std::size_t LengthDelimited(std::size_t len) { return 1 + CodedOutputStream::VarintSize64(len) + len; }

grpc::Slice OwningSlice(std::string&& bytes) {
  auto* owned = new std::string(std::move(bytes));
  return grpc::Slice(
      owned->data(), owned->size(), [](void* p) { delete static_cast<std::string*>(p); }, owned);
}

}  // namespace

namespace sdk::backend {

grpc::ByteBuffer SerializeQueryDataResponse(pluginv2::QueryDataResponse&& owned) {
  std::size_t frame_bytes = 0;
  for (const auto& [ref_id, dr] : owned.responses()) {
    for (const auto& f : dr.frames()) frame_bytes += f.size();
  }
  if (frame_bytes < kZeroCopyAnswerBytes) {
    grpc::Slice whole = OwningSlice(owned.SerializeAsString());
    return grpc::ByteBuffer(&whole, 1);
  }

  // Its frames move into the slices that send them.
  std::vector<grpc::Slice> slices;
  std::string glue;
  auto flush = [&] {
    if (glue.empty()) return;
    slices.push_back(OwningSlice(std::move(glue)));
    glue = std::string();
  };
  // Entries in the map's own order, each as protobuf writes a map entry:
  // key, then value; the value's frames (field 1) first, then its other
  // fields, which protobuf itself writes from the value without frames.
  for (auto& [ref_id, dr] : *owned.mutable_responses()) {
    google::protobuf::RepeatedPtrField<std::string> frames;
    frames.Swap(dr.mutable_frames());
    const std::string rest = dr.SerializeAsString();
    std::size_t value_len = rest.size();
    for (const auto& f : frames) value_len += LengthDelimited(f.size());
    const std::size_t entry_len = LengthDelimited(ref_id.size()) + LengthDelimited(value_len);
    glue += kField1;
    PutVarint(glue, entry_len);
    glue += kField1;
    PutVarint(glue, ref_id.size());
    glue += ref_id;
    glue += kField2;
    PutVarint(glue, value_len);
    for (auto& f : frames) {
      glue += kField1;
      PutVarint(glue, f.size());
      if (f.size() < kZeroCopyFrameBytes) {
        glue += f;
        // Copied frames go at once, and the copies travel in pieces of
        // about a megabyte: an answer of many small frames (an instant
        // vector) is then never held twice over, nor in one huge block.
        std::string().swap(f);
        if (glue.size() >= kGlueBytes) flush();
      } else {
        flush();
        slices.push_back(OwningSlice(std::move(f)));
      }
    }
    glue += rest;
  }
  flush();
  return grpc::ByteBuffer(slices.data(), slices.size());
}

bool ParseQueryDataRequest(const grpc::ByteBuffer& bytes, pluginv2::QueryDataRequest* msg) {
  // The reader only reads, but takes the buffer as it takes any.
  grpc::ProtoBufferReader reader(const_cast<grpc::ByteBuffer*>(&bytes));
  return msg->ParseFromZeroCopyStream(&reader);
}

}  // namespace sdk::backend
