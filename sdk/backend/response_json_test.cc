/*
 * Pins the exact JSON text of the writers, the way back through the readers and DeepCopy, and the
 * readers' error messages. Expected texts are compared whole, so key order, escaping and the
 * choice of status are all fixed here. The error cases go in through the query reader, which
 * reaches the reader of single responses too.
 */
#include "sdk/backend/response_json.h"

#include <gtest/gtest.h>

#include <cmath>

#include "sdk/data/frame.h"

namespace sdk::backend {
namespace {

TEST(ResponseJSON, WriterForms) {
  // The rows take different paths of the status choice: a default response gives 200, 42 is left
  // out, 0 with an error gives 500, and 700 gives way to the 504 of the wrapped deadline.
  struct {
    const char* name;
    DataResponse dr;
    const char* want;
  } cases[] = {
      {"ok", DataResponse{}, R"({"status":200,"frames":[]})"},
      {"odd status", DataResponse{{}, {}, 42, {}}, R"({"frames":[]})"},
      {"error", DataResponse{{}, core::NewError("bad <x>"), 0, experimental::status::Source::Downstream()},
       R"({"error":"bad \u003cx\u003e","errorSource":"downstream","status":500,"frames":[]})"},
      {"timeout", DataResponse{{}, core::Wrap(core::DeadlineExceeded(), "q"), 700, {}},
       R"({"error":"q: context deadline exceeded","errorSource":"","status":504,"frames":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(*MarshalDataResponseJSON(c.dr), c.want) << c.name;

  QueryDataResponse resp;
  // Put in as B, then A, to show that the output follows key order.
  resp.Responses["B"] = DataResponse{};
  resp.Responses["A"] = DataResponse{};
  EXPECT_EQ(*MarshalQueryDataResponseJSON(resp),
            R"({"results":{"A":{"status":200,"frames":[]},"B":{"status":200,"frames":[]}}})");
  EXPECT_EQ(*MarshalQueryDataResponseJSON(QueryDataResponse{}), R"({"results":{}})");
}

TEST(ResponseJSON, RoundTripAndDeepCopy) {
  // NaN never equals itself, so the frames are compared below as JSON text, not value by value.
  auto frame = data::NewFrame("A", {data::NewField<double>("v", std::nullopt, {1, NAN})});
  frame->RefID = "X";
  QueryDataResponse resp;
  resp.Responses["X"] =
      DataResponse{{frame}, core::NewError("partial"), 206, experimental::status::Source::Plugin()};
  // An empty reference id is a key like another and must survive the trip.
  resp.Responses[""] = DataResponse{};
  auto text = MarshalQueryDataResponseJSON(resp);
  ASSERT_TRUE(text.ok());
  auto back = UnmarshalQueryDataResponseJSON(*text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_EQ(back->Responses.size(), 2u);
  const DataResponse& x = back->Responses.at("X");
  EXPECT_EQ(x.Error.message(), "partial");
  EXPECT_EQ(x.Status, 206);
  EXPECT_EQ(x.ErrorSource.raw(), "plugin");
  ASSERT_EQ(x.Frames.size(), 1u);
  EXPECT_EQ(*x.Frames[0]->MarshalJSON(), *frame->MarshalJSON());
  EXPECT_EQ(*MarshalQueryDataResponseJSON(*back), *text);

  auto copy = DeepCopy(resp.Responses.at("X"));
  ASSERT_TRUE(copy.ok());
  // A different address shows that the frame was rebuilt, not shared.
  EXPECT_NE(copy->Frames[0].get(), frame.get());
  // A frame whose fields differ in length cannot be written: the copy fails.
  auto broken = data::NewFrame("bad", {data::NewField<double>("a", std::nullopt, {1, 2}),
                                       data::NewField<double>("b", std::nullopt, {1})});
  EXPECT_FALSE(DeepCopy(DataResponse{{broken}, {}, 0, {}}).ok());
}

TEST(ResponseJSON, ReaderErrors) {
  struct {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"results":{},"results":{}})", "already found results"},
      {R"({"other":1})", "unexpected field: other"},
      {R"({"results":{"A":{"nope":1}}})", "unexpected field: nope"},
      {R"({"results":{"A":{"status":"x"}}})", "status must be a 32-bit integer"},
      {R"({"results":{"A":{"status":5000000000}}})", "status must be a 32-bit integer"},
      {R"({"results":{"A":[]}})", "data response must be an object"},
  };
  for (const auto& c : cases) {
    auto r = UnmarshalQueryDataResponseJSON(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().message(), c.want) << c.json;
  }
  // These break off early or have a root that is no object; only the failure is checked, not its
  // message.
  for (const char* bad : {"", "{", R"({"results":{"A":{"frames":[{)", "[]", "null"}) {
    EXPECT_FALSE(UnmarshalQueryDataResponseJSON(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace sdk::backend
