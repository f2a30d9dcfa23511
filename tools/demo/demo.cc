// A guided tour for newcomers: starts a local Prometheus that scrapes
// itself, starts the plugin the way the host does, and shows a health check,
// a range query and a label-values call, with frames printed as tables.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "backend.pb.h"
#include "sdk/data/frame.h"
#include "tests/host/host_client.h"
#include "tests/support/prometheus_server.h"

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "demo failed: %s\n", what.c_str());
  return 1;
}

pluginv2::PluginContext Context(const std::string& url) {
  pluginv2::PluginContext pc;
  pc.set_orgid(1);
  pc.set_pluginid("vistrel-nimbral-datasource");
  pc.set_pluginversion("1.0.11");
  auto* ds = pc.mutable_datasourceinstancesettings();
  ds->set_id(1);
  ds->set_uid("demo");
  ds->set_name("Local Prometheus");
  ds->set_url(url);
  ds->set_jsondata(R"({"httpMethod":"POST","timeInterval":"1s"})");
  ds->set_lastupdatedms(1);
  return pc;
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  const char* plugin = argc > 1 ? argv[1] : nullptr;
  if (!plugin) return Fail("usage: demo <plugin binary> [plugin log file]");
  const std::string log_path = argc > 2 ? argv[2] : "demo-plugin.log";
  // Each run's log alone: the host tool appends.
  if (!std::ofstream(log_path, std::ios::trunc)) return Fail("cannot write the plugin log " + log_path);

  std::printf("== Starting a local Prometheus on 127.0.0.1 that scrapes itself every second\n");
  testsupport::PrometheusServer prom;
  testsupport::PrometheusOptions popts;
  popts.config_yaml =
      "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: prometheus\n"
      "    static_configs:\n      - targets: ['127.0.0.1:{{PORT}}']\n";
  if (sdk::core::Error e = prom.Start(popts)) return Fail(e.message());
  std::printf("   %s, collecting a few seconds of samples...\n", prom.url().c_str());
  std::this_thread::sleep_for(std::chrono::seconds(8));

  std::printf("== Starting the plugin through the plugin framework, as the host does\n");
  testsupport::HostOptions hopts;
  hopts.plugin_path = plugin;
  hopts.automtls = true;
  hopts.log_path = log_path;
  auto host = testsupport::HostProcess::Start(hopts);
  if (!host.ok()) return Fail(host.error().message());
  std::printf("   plugin pid %d serving on %s (protocol %d, mutual TLS); its log: %s\n",
              (*host)->plugin_pid(), (*host)->address().c_str(), (*host)->protocol(), hopts.log_path.c_str());

  std::printf("\n== CheckHealth\n");
  pluginv2::CheckHealthRequest hreq;
  *hreq.mutable_plugincontext() = Context(prom.url());
  auto h = (*host)->Call("/pluginv2.Diagnostics/CheckHealth", hreq.SerializeAsString());
  if (!h.ok() || !h->ok) return Fail(h.ok() ? h->message : h.error().message());
  pluginv2::CheckHealthResponse hres;
  hres.ParseFromString(h->response);
  std::printf("   status: %s\n   message: %s\n   details: %s\n",
              pluginv2::CheckHealthResponse::HealthStatus_Name(hres.status()).c_str(), hres.message().c_str(),
              hres.jsondetails().c_str());

  std::printf("\n== QueryData: the server's own series and scrape times over the last 30 seconds\n");
  pluginv2::QueryDataRequest q;
  *q.mutable_plugincontext() = Context(prom.url());
  q.set_format(pluginv2::JSON);
  auto* query = q.add_queries();
  query->set_refid("A");
  query->set_maxdatapoints(30);
  query->set_intervalms(1000);
  query->mutable_timerange()->set_fromepochms(NowMs() - 30000);
  query->mutable_timerange()->set_toepochms(NowMs());
  query->set_json(
      R"json({"refId":"A","expr":"prometheus_tsdb_head_series","range":true,"interval":"2s"})json");
  auto* instant = q.add_queries();
  instant->set_refid("B");
  instant->mutable_timerange()->set_fromepochms(NowMs() - 30000);
  instant->mutable_timerange()->set_toepochms(NowMs());
  instant->set_json(
      R"json({"refId":"B","expr":"scrape_duration_seconds","instant":true,"legendFormat":"{{job}}"})json");
  auto qd = (*host)->Call("/pluginv2.Data/QueryData", q.SerializeAsString());
  if (!qd.ok() || !qd->ok) return Fail(qd.ok() ? qd->message : qd.error().message());
  pluginv2::QueryDataResponse qres;
  qres.ParseFromString(qd->response);
  for (const auto& [ref, dr] : qres.responses()) {
    std::printf("   refId %s: status %d%s%s, %d frame(s)\n", ref.c_str(), dr.status(),
                dr.error().empty() ? "" : ", error: ", dr.error().c_str(), dr.frames_size());
    for (const auto& bytes : dr.frames()) {
      auto frame = sdk::data::FrameFromJSON(bytes);
      if (!frame.ok()) return Fail(frame.error().message());
      auto table = (*frame)->StringTable(6, 8);
      std::printf("%s\n", table.ok() ? table->c_str() : table.error().message().c_str());
    }
  }

  std::printf("== CallResource: api/v1/label/job/values\n");
  pluginv2::CallResourceRequest r;
  *r.mutable_plugincontext() = Context(prom.url());
  r.set_path("api/v1/label/job/values");
  r.set_method("GET");
  r.set_url("api/v1/label/job/values");
  testsupport::CallOptions stream;
  stream.stream = true;
  auto rr = (*host)->Call("/pluginv2.Resource/CallResource", r.SerializeAsString(), stream);
  if (!rr.ok() || !rr->ok) return Fail(rr.ok() ? rr->message : rr.error().message());
  for (const auto& msg : rr->responses) {
    pluginv2::CallResourceResponse res;
    res.ParseFromString(msg);
    std::printf("   HTTP %d: %s\n", res.code(), res.body().c_str());
  }

  std::printf("\n== Stopping the plugin and Prometheus\n");
  auto killed = (*host)->Kill();
  std::printf("   plugin exited: %s\n", killed.ok() && *killed ? "yes" : "no");
  prom.Stop();
  return 0;
}
