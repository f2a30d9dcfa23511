// Tracing of the running plugin, started as the host starts it: a query
// batch with the host's trace context arrives at a real OTLP receiver as
// one trace under the host's span; a misbehaving collector changes nothing
// for the calls; bad tracing switches fail the start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "backend.pb.h"
#include "tests/host/host_client.h"
#include "tests/otlp/receiver.h"
#include "tests/support/prometheus_server.h"

namespace {

using testsupport::HostProcess;
using testsupport::OTLPReceiver;
using testsupport::ReceivedSpan;

constexpr const char* kHostTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr const char* kHostSpan = "00f067aa0ba902b7";

// A file that cannot be opened gives an empty string, so this can be used in failure messages
// without a check of its own.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The tests share one Prometheus server, started once for the suite, while each test starts its
// own plugin process and, where it needs one, its own receiver.
class TracingE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prom_ = new testsupport::PrometheusServer();
    // Start returns an error that converts to true on failure, so false is the good outcome.
    ASSERT_FALSE(prom_->Start());
  }
  static void TearDownTestSuite() {
    delete prom_;
    prom_ = nullptr;
  }

  // The process id and test name keep parallel runs apart. Within one test the path stays the
  // same, so a test can read back the log of the plugin it started last.
  std::string LogPath() {
    return ::testing::TempDir() + "tracing_plugin_" + std::to_string(getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
  }

  sdk::core::Result<std::unique_ptr<HostProcess>> StartPlugin(
      const std::vector<std::pair<std::string, std::string>>& env) {
    testsupport::HostOptions opts;
    opts.plugin_path = PLUGIN_BINARY;
    opts.env = env;
    opts.log_path = LogPath();
    // A test may start the plugin several times on this path; removing the old file keeps an
    // earlier start's messages out of the log searches.
    std::filesystem::remove(opts.log_path);
    return HostProcess::Start(opts);
  }

  // vector(1) needs no stored series, so the query succeeds on an empty server. The org id, the
  // uid and the POST method set here are the values the span checks look for, and QueryOK looks up
  // the answer by the refid "A".
  static pluginv2::QueryDataRequest Query() {
    pluginv2::QueryDataRequest req;
    auto* pc = req.mutable_plugincontext();
    pc->set_orgid(1);
    pc->set_pluginid("vistrel-nimbral-datasource");
    auto* ds = pc->mutable_datasourceinstancesettings();
    ds->set_id(7);
    ds->set_uid("trace");
    ds->set_name("Traced");
    ds->set_url(prom_->url());
    ds->set_jsondata(R"({"httpMethod":"POST","timeInterval":"1s"})");
    ds->set_lastupdatedms(1);
    auto* q = req.add_queries();
    q->set_refid("A");
    q->set_json(R"j({"expr":"vector(1)","instant":true})j");
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    q->mutable_timerange()->set_fromepochms(now - 60000);
    q->mutable_timerange()->set_toepochms(now);
    return req;
  }

  // One query through the plugin; true when it answered without error.
  static bool QueryOK(HostProcess& host, const std::map<std::string, std::string>& metadata = {}) {
    testsupport::CallOptions opts;
    opts.metadata = metadata;
    auto r = host.Call("/pluginv2.Data/QueryData", Query().SerializeAsString(), opts);
    // The message is chosen by the kind of failure: a call that got through has its own message,
    // otherwise the transport error is printed.
    EXPECT_TRUE(r.ok() && r->ok) << (r.ok() ? r->message : r.error().message());
    if (!r.ok() || !r->ok) return false;
    pluginv2::QueryDataResponse resp;
    // A reply that cannot be parsed or lacks "A" only returns false; the caller's ASSERT_TRUE
    // reports it.
    if (!resp.ParseFromString(r->response) || !resp.responses().count("A")) return false;
    EXPECT_EQ(resp.responses().at("A").error(), "");
    return resp.responses().at("A").error().empty();
  }

  static testsupport::PrometheusServer* prom_;
};

testsupport::PrometheusServer* TracingE2E::prom_ = nullptr;

// Returns the first match, or null. The pointer points into spans, so the vector must outlive it
// and stay unchanged.
const ReceivedSpan* ByName(const std::vector<ReceivedSpan>& spans, const std::string& name) {
  for (const auto& s : spans) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

TEST_F(TracingE2E, AQueryBatchIsOneTraceUnderTheHostsSpan) {
  auto receiver = OTLPReceiver::Start("ok");
  ASSERT_TRUE(receiver.ok()) << receiver.error().message();
  auto host = StartPlugin({{"VL_INSTANCE_OTLP_ADDRESS", (*receiver)->address()},
                           {"VL_INSTANCE_OTLP_SAMPLER_TYPE", "const"},
                           {"VL_INSTANCE_OTLP_SAMPLER_PARAM", "1"}});
  ASSERT_TRUE(host.ok()) << host.error().message();
  std::string traceparent = std::string("00-") + kHostTrace + "-" + kHostSpan + "-01";
  // The trailing 01 in traceparent marks the host's span as sampled, and the tracestate entry must
  // come back on the spans checked below.
  ASSERT_TRUE(QueryOK(**host, {{"traceparent", traceparent}, {"tracestate", "host=1"}}));
  // The batch goes out on the export interval, while the plugin runs.
  ASSERT_TRUE((*receiver)->WaitSpans([](const std::vector<ReceivedSpan>& s) {
    return ByName(s, "sdk.queryData") && ByName(s, "datasource.prometheus") &&
           ByName(s, "HTTP Outgoing Request");
  })) << ReadFile(LogPath());
  auto gone = (*host)->Kill();
  ASSERT_TRUE(gone.ok() && *gone);
  // The receiver only ever appends spans, so the three names that ended the wait are still in this
  // copy and the lookups below cannot give null. The copy also keeps those pointers valid until
  // the test ends.
  auto spans = (*receiver)->Spans();
  const ReceivedSpan* handler = ByName(spans, "sdk.queryData");
  const ReceivedSpan* query = ByName(spans, "datasource.prometheus");
  const ReceivedSpan* request = ByName(spans, "HTTP Outgoing Request");
  for (const ReceivedSpan* s : {handler, query, request}) {
    EXPECT_EQ(s->trace_id, kHostTrace) << s->json;
    EXPECT_EQ(s->ResourceAttr("service.name"), "\"vistrel-nimbral-datasource\"") << s->json;
    EXPECT_EQ(s->ResourceAttr("service.version"), "\"1.0.11\"") << s->json;
    EXPECT_EQ(s->ResourceAttr("telemetry.sdk.language"), "\"cpp\"") << s->json;
    // Only presence is tested. Values are JSON text, so even an empty string would arrive as two
    // quote characters; an empty result means the attribute is absent.
    EXPECT_NE(s->ResourceAttr("process.runtime.description"), "") << s->json;
    EXPECT_EQ(s->trace_state, "host=1") << s->json;
  }
  // The handler must be a direct child of the host's span, which is not itself among the received
  // spans.
  EXPECT_EQ(handler->parent_span_id, kHostSpan);
  EXPECT_EQ(handler->Attr("plugin_id"), "\"vistrel-nimbral-datasource\"");
  EXPECT_EQ(handler->Attr("org_id"), "1");
  EXPECT_EQ(handler->Attr("datasource_uid"), "\"trace\"");
  EXPECT_EQ(handler->Attr("request_status"), "\"ok\"");
  EXPECT_EQ(handler->Attr("kelvane.profile.id"), "\"" + handler->span_id + "\"");
  // The query's span hangs below the handler's (through the spans between,
  // if any), the outgoing request below the query's.
  auto descends = [&](const ReceivedSpan* child, const ReceivedSpan* ancestor) {
    // Climbs one parent id at a time. With handler, X and query in a chain, the first round finds
    // X as the query's parent and the second finds the handler as X's parent, giving true. A
    // parent that was not received leaves next null and ends the climb with false.
    for (const ReceivedSpan* s = child; s != nullptr;) {
      if (s->parent_span_id == ancestor->span_id) return true;
      const ReceivedSpan* next = nullptr;
      for (const auto& o : spans) {
        if (o.span_id == s->parent_span_id) next = &o;
      }
      s = next;
    }
    return false;
  };
  EXPECT_TRUE(descends(query, handler)) << query->json;
  EXPECT_TRUE(descends(request, query)) << request->json;
  EXPECT_EQ(query->Attr("expr"), "\"vector(1)\"") << query->json;
  EXPECT_EQ(request->kind, 3);
  EXPECT_EQ(request->Attr("http.status_code"), "200") << request->json;
  EXPECT_NE(request->Attr("http.url"), "") << request->json;
  EXPECT_EQ(request->Attr("http.method"), "\"POST\"") << request->json;
  EXPECT_EQ(handler->Attr("kelvane.profile.id").empty(), false);
  // The profile id belongs to the handler's span alone; the query's span must not carry it.
  EXPECT_EQ(query->Attr("kelvane.profile.id"), "");
}

TEST_F(TracingE2E, UnsampledCallsExportNothing) {
  auto receiver = OTLPReceiver::Start("ok");
  ASSERT_TRUE(receiver.ok()) << receiver.error().message();
  auto host = StartPlugin(
      {{"VL_INSTANCE_OTLP_ADDRESS", (*receiver)->address()}, {"VL_INSTANCE_OTLP_SAMPLER_PARAM", "0"}});
  ASSERT_TRUE(host.ok()) << host.error().message();
  // Without a host context the plugin's own sampler decides, and its parameter 0 turns the call
  // down.
  ASSERT_TRUE(QueryOK(**host));
  // A host span that was not sampled is followed too.
  ASSERT_TRUE(QueryOK(**host, {{"traceparent", std::string("00-") + kHostTrace + "-" + kHostSpan + "-00"}}));
  auto gone = (*host)->Kill();
  ASSERT_TRUE(gone.ok() && *gone);
  EXPECT_TRUE((*receiver)->Spans().empty());
  // An empty span list would also result from tracing being off. The log line shows that it was
  // on, so the sampling decision is what is being tested.
  std::string log = ReadFile(LogPath());
  EXPECT_NE(log.find("Tracing enabled"), std::string::npos) << log;
}

TEST_F(TracingE2E, AMisbehavingCollectorLeavesCallsAlone) {
  for (const char* mode : {"unavailable", "hang", "down"}) {
    SCOPED_TRACE(mode);
    // Declared before host, so it is destroyed after it and the collector outlasts the plugin in
    // each round.
    std::unique_ptr<OTLPReceiver> receiver;
    // For "down" this address is kept and no receiver is started on it; the other modes replace it
    // with their receiver's.
    std::string address = "127.0.0.1:" + std::to_string(testsupport::FreePort());
    if (std::string(mode) != "down") {
      auto r = OTLPReceiver::Start(mode);
      ASSERT_TRUE(r.ok()) << r.error().message();
      receiver = std::move(r).value();
      address = receiver->address();
    }
    auto host = StartPlugin({{"VL_INSTANCE_OTLP_ADDRESS", address}});
    ASSERT_TRUE(host.ok()) << host.error().message();
    for (int i = 0; i < 3; i++) ASSERT_TRUE(QueryOK(**host));
    auto gone = (*host)->Kill();
    ASSERT_TRUE(gone.ok() && *gone);
  }
}

// Each case must both fail the start and leave its exact message in the log. The b3 case is a raw
// string, so its backslashes are part of the text searched for: the quotes appear escaped in the
// log.
TEST_F(TracingE2E, BadSwitchesFailTheStart) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    const char* message;
  } cases[] = {
      {{{"VL_INSTANCE_OTLP_ADDRESS", "127.0.0.1:4317"}, {"VL_INSTANCE_OTLP_SAMPLER_PARAM", "0.5"}},
       "setup tracer: new trace provider: new otel SamplerType: invalid Param for const SamplerType - must "
       "be 0 "
       "or 1: 0.500000"},
      {{{"VL_INSTANCE_OTLP_ADDRESS", "127.0.0.1:4317"}, {"VL_INSTANCE_OTLP_SAMPLER_TYPE", "sometimes"}},
       "setup tracer: new trace provider: new otel SamplerType: invalid SamplerType type: sometimes"},
      {{{"VL_INSTANCE_OTLP_ADDRESS", "127.0.0.1:4317"}, {"VL_INSTANCE_OTLP_PROPAGATION", "b3"}},
       R"(setup tracer: new propagator format: unsupported OpenTelemetry propagator: \"b3\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto host = StartPlugin(c.env);
    EXPECT_FALSE(host.ok());
    std::string log = ReadFile(LogPath());
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
  }
  // With an empty address tracing stays off, and a bad sampler is never read.
  auto host = StartPlugin({{"VL_INSTANCE_OTLP_ADDRESS", ""}, {"VL_INSTANCE_OTLP_SAMPLER_PARAM", "0.5"}});
  ASSERT_TRUE(host.ok()) << host.error().message();
  ASSERT_TRUE(QueryOK(**host));
  ASSERT_TRUE((*host)->Kill().ok());
  std::string log = ReadFile(LogPath());
  // The counterpart of the "Tracing enabled" check above: with an empty address no such line may
  // appear.
  EXPECT_EQ(log.find("Tracing"), std::string::npos) << log;
}

}  // namespace
