// Per-call cost of tracing: one small instant query through the running
// plugin (started as the host starts it) with tracing off, on and sampled,
// on and not sampled, and sampled towards a collector that never answers
// or is not there. The Prometheus API is a local fake with a fixed small
// answer, so the plugin's own work dominates.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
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
    // Headers and body go out in separate writes: without this, Nagle's
    // algorithm and the client's delayed ACK add tens of milliseconds to
    // every answer and hide everything else.
    srv_.set_tcp_nodelay(true);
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
    // Quiet: the receiver's own printing would compete for the cores.
    auto rec = OTLPReceiver::Start(mode == kSampledHangingCollector ? "hang" : "ok", /*quiet=*/true);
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

// User plus system CPU time the plugin process has used so far.
double PluginCPUMillis(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto p = all.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream in(all.substr(p + 2));
  std::string tok;
  for (int i = 0; i < 11; i++) in >> tok;  // state .. cmajflt
  long utime = 0, stime = 0;
  in >> utime >> stime;
  return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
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
  ds->set_jsondata(R"({"httpMethod":"GET"})");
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
  double cpu_before = PluginCPUMillis(r->host->plugin_pid());
  for (auto _ : state) {
    auto res = r->host->Call("/pluginv2.Data/QueryData", req, opts);
    if (!res.ok() || !res->ok) {
      state.SkipWithError("query failed");
      return;
    }
  }
  // The plugin's own CPU time per call, export thread included: what
  // tracing costs the process, apart from the round trip's waiting.
  double cpu = PluginCPUMillis(r->host->plugin_pid()) - cpu_before;
  state.counters["plugin_cpu_us_per_call"] = cpu * 1000.0 / static_cast<double>(state.iterations());
}

BENCHMARK(BM_SmallQuery)
    ->ArgName("mode")
    ->Arg(kOff)
    ->Arg(kSampled)
    ->Arg(kNotSampled)
    ->Arg(kSampledHangingCollector)
    ->Arg(kSampledNoCollector)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(3);

}  // namespace
