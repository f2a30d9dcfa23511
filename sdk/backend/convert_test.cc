/*
 * Checks the conversions in both directions by plain calls, with no server. Requests are built as
 * protocol messages and read back through the model; answers are built as the model and read back
 * as messages. The frame tests hold their own pointers to the frames they put in a response, which
 * lets them see changed ids and count who still holds a frame. The large answer is sized to bring
 * in helper threads where the machine has cores for them.
 */
#include "sdk/backend/convert.h"

#include <gtest/gtest.h>

#include "sdk/data/frame.h"

namespace sdk::backend {
namespace {

TEST(Convert, PluginContextAndQueries) {
  pluginv2::QueryDataRequest req;
  auto* pc = req.mutable_plugincontext();
  pc->set_orgid(3);
  // Set on the context alone, yet expected below as the data source's Type.
  pc->set_pluginid("vistrel-nimbral-datasource");
  pc->set_useragent("Vistrel/10.4.1 (linux; amd64)");
  auto* ds = pc->mutable_datasourceinstancesettings();
  ds->set_id(7);
  ds->set_uid("uid-1");
  ds->set_lastupdatedms(1700000000123);
  (*ds->mutable_decryptedsecurejsondata())["password"] = "s";
  (*pc->mutable_vistrelconfig())["VL_RESPONSE_LIMIT"] = "10";
  auto* q = req.add_queries();
  q->set_refid("A");
  q->set_intervalms(15000);
  // A time before the epoch, to show that the sign survives; the end time's odd 123 milliseconds
  // would show any rounding to seconds.
  q->mutable_timerange()->set_fromepochms(-1500);
  q->mutable_timerange()->set_toepochms(1700000000123);
  (*req.mutable_headers())["http_X-Custom"] = "a";

  QueryDataRequest r = QueryDataRequestFromProto(req);
  ASSERT_TRUE(r.PluginContext.DataSourceInstanceSettings);
  EXPECT_EQ(r.PluginContext.DataSourceInstanceSettings->Type, "vistrel-nimbral-datasource");
  EXPECT_EQ(MillisFromTime(r.PluginContext.DataSourceInstanceSettings->Updated), 1700000000123);
  EXPECT_EQ(r.PluginContext.DataSourceInstanceSettings->DecryptedSecureJSONData.at("password"), "s");
  EXPECT_EQ(r.PluginContext.VistrelConfig->ResponseLimit(), 10);
  ASSERT_TRUE(r.PluginContext.UserAgent);
  EXPECT_EQ(r.PluginContext.UserAgent->VistrelVersion(), "10.4.1");
  EXPECT_FALSE(r.PluginContext.User);
  ASSERT_EQ(r.Queries.size(), 1u);
  EXPECT_EQ(r.Queries[0].Interval, std::chrono::seconds(15));
  EXPECT_EQ(MillisFromTime(r.Queries[0].TimeRange.From), -1500);
  // The header was sent as http_X-Custom and is found without the prefix.
  EXPECT_EQ(r.GetHTTPHeader("X-Custom"), "a");

  // Differs from the accepted agent in its version, which has two parts instead of three. The
  // context must still convert, with a null UserAgent.
  pluginv2::PluginContext bad_agent;
  bad_agent.set_useragent("Vistrel/10.4 (linux; amd64)");
  EXPECT_FALSE(PluginContextFromProto(bad_agent).UserAgent);
  EXPECT_TRUE(PluginContextFromProto(bad_agent).VistrelConfig) << "always present";
}

// Runs each pair of error and status through an answer without frames. An error with status 0 gets
// its status from the kind of error, also when that error is wrapped: the refused connection gives
// 502 and the deadline 504. Status 700 without an error is expected as 0, the value of a field
// that was not set.
TEST(Convert, ResponseStatusRules) {
  core::Error refused = core::NetOpError("dial", "x", 111, "connection refused");
  struct {
    const char* name;
    core::Error err;
    int status;
    int want;
  } cases[] = {
      {"no error, no status", {}, 0, 200},
      {"no error, invalid status", {}, 700, 0},
      {"no error, set status", {}, 206, 206},
      {"plain error", core::NewError("x"), 0, 500},
      {"network error", core::Wrap(refused, "post"), 0, 502},
      {"timeout", core::Wrap(core::DeadlineExceeded(), "q"), 0, 504},
      {"permission", core::PermissionError("no"), 0, 401},
      {"error with status", core::NewError("bad"), 400, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryDataResponse resp;
    // The last member, the error source, is left empty and must arrive empty, even where there is
    // an error.
    resp.Responses["A"] = DataResponse{{}, c.err, c.status, {}};
    pluginv2::QueryDataResponse out;
    ASSERT_TRUE(QueryDataResponseToProto(resp, DataFrameFormat::ARROW, &out).nil());
    const auto& dr = out.responses().at("A");
    EXPECT_EQ(dr.status(), c.want);
    EXPECT_EQ(dr.error(), c.err ? c.err.message() : "");
    EXPECT_EQ(dr.errorsource(), "");
    EXPECT_EQ(dr.format(), pluginv2::ARROW);
  }
}

TEST(Convert, FramesTakeTheirResponsesRefIDAndFormat) {
  auto frame = data::NewFrame("f", {data::NewField<double>("v", std::nullopt, {1.5})});
  QueryDataResponse resp;
  resp.Responses["B"] = DataResponse{{frame}, {}, 0, {}};
  pluginv2::QueryDataResponse out;
  ASSERT_TRUE(QueryDataResponseToProto(resp, DataFrameFormat::JSON, &out).nil());
  // The response shares this frame, so the id filled in during encoding shows here too.
  EXPECT_EQ(frame->RefID, "B");
  ASSERT_EQ(out.responses().at("B").frames_size(), 1);
  EXPECT_NE(out.responses().at("B").frames(0).find("\"refId\":\"B\""), std::string::npos);
  EXPECT_EQ(out.responses().at("B").format(), pluginv2::JSON);

  pluginv2::QueryDataResponse arrow;
  // Encodes the same response a second time, which works because the first call left its frames in
  // place.
  ASSERT_TRUE(QueryDataResponseToProto(resp, DataFrameFormat::ARROW, &arrow).nil());
  // An Arrow file opens with these six bytes, so the second encoding did switch format.
  EXPECT_EQ(arrow.responses().at("B").frames(0).substr(0, 6), "ARROW1");

  // A consumed answer lets go of each frame once it is encoded.
  QueryDataResponse consumed;
  consumed.Responses["B"] = DataResponse{{frame}, {}, 0, {}};
  pluginv2::QueryDataResponse moved;
  ASSERT_TRUE(QueryDataResponseToProto(std::move(consumed), DataFrameFormat::ARROW, &moved).nil());
  EXPECT_EQ(moved.responses().at("B").frames(0), arrow.responses().at("B").frames(0));
  // consumed is still in scope, as a move to an rvalue reference does not empty it by itself. Its
  // hold on the frame can be gone only because the encoding reset it; otherwise the count would be
  // 3.
  EXPECT_EQ(frame.use_count(), 2);  // this test's and resp's

  resp.Responses["B"].Frames.push_back(nullptr);
  EXPECT_EQ(QueryDataResponseToProto(resp, DataFrameFormat::ARROW, &out).message(), "frame can not be nil");
  // The null frame is still in resp, so this also shows that the format is checked before the
  // frames.
  EXPECT_EQ(QueryDataResponseToProto(resp, static_cast<DataFrameFormat>(5), &out).message(),
            "unsupported data frame format");
}

// Large answers are encoded on several threads: the frames must still come
// out in order, each as it encodes alone, and the error reported must be
// that of the first failing frame, wherever the threads got to.
TEST(Convert, LargeAnswerKeepsFrameOrderAndFirstError) {
  // Two responses of 40 frames, with 4000 rows and 2 columns each, make 640000 values, well over
  // the 262144 from which helpers are used.
  constexpr int kFramesPerRef = 40, kRows = 4000;
  // A value_rows other than kRows gives columns of unequal length, which fail to encode. The
  // values start at n times a million, so no two whole frames encode alike and a swap would show.
  auto series = [](int n, std::size_t value_rows) {
    std::vector<data::Time> times(kRows);
    std::vector<double> values(value_rows);
    for (int r = 0; r < kRows; r++) times[r] = data::Time::FromUnixMilli(1700000000000 + r * 15000);
    for (std::size_t r = 0; r < value_rows; r++) values[r] = n * 1e6 + static_cast<double>(r);
    auto frame = data::NewFrame("s" + std::to_string(n), {data::NewField("Time", std::nullopt, times),
                                                          data::NewField("Value", std::nullopt, values)});
    return frame;
  };
  QueryDataResponse resp;
  std::vector<std::shared_ptr<data::Frame>> all;
  for (const char* ref : {"A", "B"}) {
    for (int i = 0; i < kFramesPerRef; i++) {
      auto frame = series(static_cast<int>(all.size()), kRows);
      // Set ahead of the encoding into want below; the id is part of the bytes, and without it the
      // two would differ.
      frame->RefID = ref;
      resp.Responses[ref].Frames.push_back(frame);
      all.push_back(frame);
    }
  }
  std::vector<std::string> want;
  for (const auto& f : all) want.push_back(f->MarshalArrow().value());

  pluginv2::QueryDataResponse out;
  ASSERT_TRUE(QueryDataResponseToProto(std::move(resp), DataFrameFormat::ARROW, &out).nil());
  // k runs on across both responses, as all and want were filled: A's frames are 0 to 39 and B's
  // 40 to 79.
  std::size_t k = 0;
  for (const char* ref : {"A", "B"}) {
    const auto& got = out.responses().at(ref);
    ASSERT_EQ(got.frames_size(), kFramesPerRef);
    for (int i = 0; i < kFramesPerRef; i++, k++) EXPECT_EQ(got.frames(i), want[k]) << ref << " " << i;
  }
  for (const auto& f : all) EXPECT_EQ(f.use_count(), 1);  // each let go once encoded

  // Two broken frames (columns of unequal length), the first early in "B".
  QueryDataResponse broken;
  for (int i = 0; i < 2 * kFramesPerRef; i++) {
    // The bad ones are 43 and 78, which are B's frames 3 and 38. Their value columns have 3956 and
    // 3921 rows.
    const bool bad = i == kFramesPerRef + 3 || i == 2 * kFramesPerRef - 2;
    broken.Responses[i < kFramesPerRef ? "A" : "B"].Frames.push_back(series(i, bad ? kRows - 1 - i : kRows));
  }
  const std::string first = broken.Responses["B"].Frames[3]->MarshalArrow().error().message();
  // Unless the two messages differ, the rounds below could not tell which frame's error was
  // reported.
  ASSERT_NE(first, broken.Responses["B"].Frames[kFramesPerRef - 2]->MarshalArrow().error().message());
  // Threads may share out the frames differently each time, hence several rounds. broken is passed
  // as an lvalue, so its frames are still there for the next one.
  for (int round = 0; round < 5; round++) {
    pluginv2::QueryDataResponse ignored;
    EXPECT_EQ(QueryDataResponseToProto(broken, DataFrameFormat::ARROW, &ignored).message(), first);
  }
}

TEST(Convert, ResourceAndHealth) {
  pluginv2::CallResourceRequest req;
  auto& list = (*req.mutable_headers())["accept"];
  list.add_values("a");
  list.add_values("b");
  CallResourceRequest r = CallResourceRequestFromProto(req);
  // Sent as accept and asked for as Accept: the lookup must not depend on case, and both values
  // keep their order.
  EXPECT_EQ(*r.GetHTTPHeaders().Values("Accept"), (std::vector<std::string>{"a", "b"}));

  CallResourceResponse res{201, {{"X-A", {"1", "2"}}}, "body"};
  pluginv2::CallResourceResponse pres;
  CallResourceResponseToProto(res, &pres);
  EXPECT_EQ(pres.code(), 201);
  EXPECT_EQ(pres.headers().at("X-A").values_size(), 2);

  pluginv2::CheckHealthResponse h;
  EXPECT_TRUE(CheckHealthResultToProto({HealthStatus::OK, "fine", "{}"}, &h).nil());
  EXPECT_EQ(h.status(), pluginv2::CheckHealthResponse::OK);
  // 9 lies outside the range of 0 to 2 and must give an error, not a message with an unknown
  // status.
  EXPECT_FALSE(CheckHealthResultToProto({static_cast<HealthStatus>(9), "", ""}, &h).nil());
  pluginv2::CheckHealthRequest hr;
  EXPECT_TRUE(CheckHealthRequestFromProto(hr).Headers.empty());
}

}  // namespace
}  // namespace sdk::backend
