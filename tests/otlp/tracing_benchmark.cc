// Per-call cost of tracing: one small instant query through the running
// plugin (started as the host starts it) with tracing off, on and sampled,
// on and not sampled, and sampled towards a collector that never answers
// or is not there. The Prometheus API is a local fake with a fixed small
// answer, so the plugin's own work dominates.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <map>
#include <memory>
#include <thread>

#include "backend.pb.h"
#include "tests/host/host_client.h"
#include "tests/otlp/receiver.h"
#include "tests/support/prometheus_server.h"

namespace {

using testsupport::HostProcess;
using testsupport::OTLPReceiver;

class FakePrometheus {
 public:
  FakePrometheus() {
    auto answer = [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{"__name__":"up","job":"node"},"value":[1700000000,"1"]}]}})",
          "application/json");
    };
    srv_.Get("/api/v1/query", answer);
    srv_.Post("/api/v1/query", answer);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~FakePrometheus() {
    srv_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
};

FakePrometheus& Prom() {
  static auto* p = new FakePrometheus();
  return *p;
}

enum Mode { kOff, kSampled, kNotSampled, kSampledHangingCollector, kSampledNoCollector };

struct Running {
  std::unique_ptr<OTLPReceiver> receiver;
  std::unique_ptr<HostProcess> host;
};

Running* Start(Mode mode) {
  static std::map<Mode, std::unique_ptr<Running>> running;
  auto& slot = running[mode];
  if (slot) return slot.get();
  auto r = std::make_unique<Running>();
  testsupport::HostOptions opts;
  opts.plugin_path = PLUGIN_BINARY;
  opts.log_path = "/dev/null";
  std::string address;
  if (mode == kSampled || mode == kNotSampled || mode == kSampledHangingCollector) {
    auto rec = OTLPReceiver::Start(mode == kSampledHangingCollector ? "hang" : "ok");
    if (!rec.ok()) return nullptr;
    r->receiver = std::move(rec).value();
    address = r->receiver->address();
  } else if (mode == kSampledNoCollector) {
    address = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  }
  if (!address.empty()) {
    opts.env = {{"VL_INSTANCE_OTLP_ADDRESS", address},
                {"VL_INSTANCE_OTLP_SAMPLER_PARAM", mode == kNotSampled ? "0" : "1"}};
  }
  auto host = HostProcess::Start(opts);
  if (!host.ok()) return nullptr;
  r->host = std::move(host).value();
  slot = std::move(r);
  return slot.get();
}

std::string Request() {
  pluginv2::QueryDataRequest req;
  auto* pc = req.mutable_plugincontext();
  pc->set_orgid(1);
  pc->set_pluginid("vistrel-nimbral-datasource");
  auto* ds = pc->mutable_datasourceinstancesettings();
  ds->set_id(1);
  ds->set_uid("bench");
  ds->set_name("Bench");
  ds->set_url(Prom().url());
  ds->set_jsondata(R"({"httpMethod":"POST"})");
  ds->set_lastupdatedms(1);
  auto* q = req.add_queries();
  q->set_refid("A");
  q->set_json(R"({"expr":"up","instant":true})");
  q->mutable_timerange()->set_fromepochms(1699999940000);
  q->mutable_timerange()->set_toepochms(1700000000000);
  return req.SerializeAsString();
}

void BM_SmallQuery(benchmark::State& state) {
  Running* r = Start(static_cast<Mode>(state.range(0)));
  if (r == nullptr) {
    state.SkipWithError("cannot start the plugin or the receiver");
    return;
  }
  const std::string req = Request();
  testsupport::CallOptions opts;
  // The host's sampled trace context, as a traced dashboard sends it.
  opts.metadata["traceparent"] = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-0" +
                                 std::string(state.range(0) == kNotSampled ? "0" : "1");
  for (auto _ : state) {
    auto res = r->host->Call("/pluginv2.Data/QueryData", req, opts);
    if (!res.ok() || !res->ok) {
      state.SkipWithError("query failed");
      return;
    }
  }
}

BENCHMARK(BM_SmallQuery)
    ->ArgName("mode")
    ->Arg(kOff)
    ->Arg(kSampled)
    ->Arg(kNotSampled)
    ->Arg(kSampledHangingCollector)
    ->Arg(kSampledNoCollector)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(3);

}  // namespace
