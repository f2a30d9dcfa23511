#include "sdk/backend/convert.h"

#include <gtest/gtest.h>

#include "sdk/data/frame.h"

namespace sdk::backend {
namespace {

TEST(Convert, PluginContextAndQueries) {
  pluginv2::QueryDataRequest req;
  auto* pc = req.mutable_plugincontext();
  pc->set_orgid(3);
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
  EXPECT_EQ(r.GetHTTPHeader("X-Custom"), "a");

  pluginv2::PluginContext bad_agent;
  bad_agent.set_useragent("Vistrel/10.4 (linux; amd64)");
  EXPECT_FALSE(PluginContextFromProto(bad_agent).UserAgent);
  EXPECT_TRUE(PluginContextFromProto(bad_agent).VistrelConfig) << "always present";
}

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
  EXPECT_EQ(frame->RefID, "B");
  ASSERT_EQ(out.responses().at("B").frames_size(), 1);
  EXPECT_NE(out.responses().at("B").frames(0).find("\"refId\":\"B\""), std::string::npos);
  EXPECT_EQ(out.responses().at("B").format(), pluginv2::JSON);

  pluginv2::QueryDataResponse arrow;
  ASSERT_TRUE(QueryDataResponseToProto(resp, DataFrameFormat::ARROW, &arrow).nil());
  EXPECT_EQ(arrow.responses().at("B").frames(0).substr(0, 6), "ARROW1");

  // A consumed answer lets go of each frame once it is encoded.
  QueryDataResponse consumed;
  consumed.Responses["B"] = DataResponse{{frame}, {}, 0, {}};
  pluginv2::QueryDataResponse moved;
  ASSERT_TRUE(QueryDataResponseToProto(std::move(consumed), DataFrameFormat::ARROW, &moved).nil());
  EXPECT_EQ(moved.responses().at("B").frames(0), arrow.responses().at("B").frames(0));
  EXPECT_EQ(frame.use_count(), 2);  // this test's and resp's

  resp.Responses["B"].Frames.push_back(nullptr);
  EXPECT_EQ(QueryDataResponseToProto(resp, DataFrameFormat::ARROW, &out).message(), "frame can not be nil");
  EXPECT_EQ(QueryDataResponseToProto(resp, static_cast<DataFrameFormat>(5), &out).message(),
            "unsupported data frame format");
}

TEST(Convert, ResourceAndHealth) {
  pluginv2::CallResourceRequest req;
  auto& list = (*req.mutable_headers())["accept"];
  list.add_values("a");
  list.add_values("b");
  CallResourceRequest r = CallResourceRequestFromProto(req);
  EXPECT_EQ(*r.GetHTTPHeaders().Values("Accept"), (std::vector<std::string>{"a", "b"}));

  CallResourceResponse res{201, {{"X-A", {"1", "2"}}}, "body"};
  pluginv2::CallResourceResponse pres;
  CallResourceResponseToProto(res, &pres);
  EXPECT_EQ(pres.code(), 201);
  EXPECT_EQ(pres.headers().at("X-A").values_size(), 2);

  pluginv2::CheckHealthResponse h;
  EXPECT_TRUE(CheckHealthResultToProto({HealthStatus::OK, "fine", "{}"}, &h).nil());
  EXPECT_EQ(h.status(), pluginv2::CheckHealthResponse::OK);
  EXPECT_FALSE(CheckHealthResultToProto({static_cast<HealthStatus>(9), "", ""}, &h).nil());
  pluginv2::CheckHealthRequest hr;
  EXPECT_TRUE(CheckHealthRequestFromProto(hr).Headers.empty());
}

}  // namespace
}  // namespace sdk::backend
