#include "sdk/backend/response_traits.h"

#include <google/protobuf/io/coded_stream.h>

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

grpc::Status grpc::SerializationTraits<pluginv2::QueryDataResponse, void>::Serialize(
    const pluginv2::QueryDataResponse& msg, grpc::ByteBuffer* bb, bool* own_buffer) {
  std::size_t frame_bytes = 0;
  for (const auto& [ref_id, dr] : msg.responses()) {
    for (const auto& f : dr.frames()) frame_bytes += f.size();
  }
  if (frame_bytes < sdk::backend::kZeroCopyAnswerBytes) {
    return grpc::GenericSerialize<grpc::ProtoBufferWriter, pluginv2::QueryDataResponse>(msg, bb, own_buffer);
  }

  // The answer is the handler's own, and gRPC serializes it once before
  // letting go of it: its frames move into the slices that send them.
  auto& owned = const_cast<pluginv2::QueryDataResponse&>(msg);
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
      if (f.size() < sdk::backend::kZeroCopyFrameBytes) {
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
  grpc::ByteBuffer out(slices.data(), slices.size());
  bb->Swap(&out);
  *own_buffer = true;
  return grpc::Status::OK;
}

grpc::Status grpc::SerializationTraits<pluginv2::QueryDataResponse, void>::Deserialize(
    grpc::ByteBuffer* buffer, pluginv2::QueryDataResponse* msg) {
  return grpc::GenericDeserialize<grpc::ProtoBufferReader, pluginv2::QueryDataResponse>(buffer, msg);
}
