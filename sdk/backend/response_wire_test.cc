/*
 * Holds SerializeQueryDataResponse to the bytes protobuf itself writes, on its plain path and on
 * its slice-by-slice path, and checks that a large frame is passed on in place. Flatten joins a
 * buffer's slices for these comparisons. Parsing is tried with a request split over two slices and
 * with bytes that are no message.
 */
#include "sdk/backend/response_wire.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Every byte the buffer holds, slice after slice, and the slices' places.
std::string Flatten(grpc::ByteBuffer& bb, std::vector<const void*>* where = nullptr) {
  // Dump hands out references to the buffer's slices, not copies, so the addresses noted are those
  // of the bytes to be sent.
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(bb.Dump(&slices).ok());
  std::string out;
  for (const auto& s : slices) {
    out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    if (where) where->push_back(s.begin());
  }
  return out;
}

pluginv2::DataResponse Response(const std::vector<std::string>& frames) {
  pluginv2::DataResponse dr;
  for (const auto& f : frames) dr.add_frames(f);
  return dr;
}

TEST(ResponseWire, WritesWhatProtobufWrites) {
  const std::string big(sdk::backend::kZeroCopyAnswerBytes + 3, 'a');
  const std::string mid(sdk::backend::kZeroCopyFrameBytes, 'b');
  const std::string small(sdk::backend::kZeroCopyFrameBytes - 1, 'c');
  struct Case {
    const char* name;
    pluginv2::QueryDataResponse msg;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  {
    pluginv2::QueryDataResponse m;
    (*m.mutable_responses())["A"] = Response({"x", small});
    cases.push_back({"small answer", m});
  }
  {
    pluginv2::QueryDataResponse m;
    // Both sides of the frame limit: 8191 bytes are copied, 8192 get their own slice, and an empty
    // frame still needs its tag and length. big alone takes the answer over the megabyte.
    auto dr = Response({small, big, "", mid, small});
    dr.set_error("partial");
    dr.set_jsonmeta("{}");
    dr.set_status(207);
    dr.set_errorsource("downstream");
    dr.set_format(pluginv2::JSON);
    (*m.mutable_responses())["A"] = dr;
    (*m.mutable_responses())[""] = Response({});
    (*m.mutable_responses())["B"] = Response({mid, mid});
    (*m.mutable_responses())[std::string(200, 'k')] = pluginv2::DataResponse();
    cases.push_back({"large answer", m});
  }
  {
    // Many small frames, copied in pieces (an instant vector's shape).
    pluginv2::QueryDataResponse m;
    std::vector<std::string> frames;
    // 400 frames of 4000 to 4399 bytes make 1679800 in all: each is small enough to be copied, yet
    // together they force one flush midway. Lengths and letters vary, so a swapped frame shows.
    for (int i = 0; i < 400; i++) frames.push_back(std::string(4000 + i, static_cast<char>('d' + i % 7)));
    (*m.mutable_responses())["A"] = Response(frames);
    cases.push_back({"many small frames", m});
  }
  for (auto& c : cases) {
    const pluginv2::QueryDataResponse sent = c.msg;
    // Taken from the same object, as another copy's map may iterate in another order, and before
    // the call, which may empty its frames.
    const std::string want = c.msg.SerializeAsString();
    grpc::ByteBuffer bb = sdk::backend::SerializeQueryDataResponse(std::move(c.msg));
    // Compared whole: a mismatch would print megabytes.
    EXPECT_TRUE(Flatten(bb) == want) << c.name;
    pluginv2::QueryDataResponse back;
    ASSERT_TRUE(back.ParseFromString(want));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(back, sent)) << c.name;
  }
}

TEST(ResponseWire, LargeFramesAreSentWithoutACopy) {
  pluginv2::QueryDataResponse m;
  auto& dr = (*m.mutable_responses())["A"];
  dr.add_frames(std::string(sdk::backend::kZeroCopyAnswerBytes, 'a'));
  dr.add_frames("tiny");
  // Moving a string this long hands over its heap block, so this address must turn up among the
  // slices.
  const void* big_at = dr.frames(0).data();
  grpc::ByteBuffer bb = sdk::backend::SerializeQueryDataResponse(std::move(m));
  std::vector<const void*> where;
  Flatten(bb, &where);
  EXPECT_NE(std::find(where.begin(), where.end(), big_at), where.end());
}

TEST(ResponseWire, ParsesRequestsAndRefusesOtherBytes) {
  pluginv2::QueryDataRequest sent;
  sent.add_queries()->set_refid("A");
  sent.mutable_plugincontext()->set_orgid(7);
  const std::string bytes = sent.SerializeAsString();
  // Split across slices, as the transport may hand it over.
  grpc::Slice parts[] = {grpc::Slice(bytes.substr(0, 3)), grpc::Slice(bytes.substr(3))};
  pluginv2::QueryDataRequest got;
  ASSERT_TRUE(sdk::backend::ParseQueryDataRequest(grpc::ByteBuffer(parts, 2), &got));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, sent));
  // Each byte has its continuation bit set, so the first tag never ends.
  grpc::Slice junk("\xff\xff\xff", 3);
  EXPECT_FALSE(sdk::backend::ParseQueryDataRequest(grpc::ByteBuffer(&junk, 1), &got));
}

}  // namespace
