// A 50 MB matrix answer through the running plugin (started as the host
// starts it) against a curl download of the same answer from the same
// server, in the same run; and the plugin's peak memory over its idle
// footprint.
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backend.pb.h"
#include "tests/host/host_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// series x points with 8 labels each, as Prometheus writes a matrix.
std::string MatrixBody(int series, int points, std::int64_t start) {
  std::string b = R"({"status":"success","data":{"resultType":"matrix","result":[)";
  for (int s = 0; s < series; s++) {
    if (s) b += ',';
    b += R"({"metric":{"__name__":"bench_metric","instance":"host-)" + std::to_string(s % 97) +
         R"(:9100","job":"node","pod":"pod-)" + std::to_string(s) +
         R"(","namespace":"default","container":"app","region":"westeurope","zone":"1"},"values":[)";
    for (int p = 0; p < points; p++) {
      if (p) b += ',';
      b += '[' + std::to_string(start + 15 * p) + ",\"" + std::to_string(s * 0.25 + p * 1.5) + "\"]";
    }
    b += "]}";
  }
  b += "]}}";
  return b;
}

long StatusKB(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const char* plugin = argc > 1 ? argv[1] : PLUGIN_BINARY;
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::int64_t start = 1700000000;
  const int points = 720;
  std::string body = MatrixBody(2600, points, start);
  std::printf("answer: %.1f MB\n", body.size() / 1e6);

  httplib::Server srv;
  auto serve = [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); };
  srv.Get("/api/v1/query_range", serve);
  srv.Post("/api/v1/query_range", serve);
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string url = "http://127.0.0.1:" + std::to_string(port);

  testsupport::HostOptions hopts;
  hopts.plugin_path = plugin;
  hopts.log_path = "/dev/null";
  auto host = testsupport::HostProcess::Start(hopts);
  if (!host.ok()) {
    std::fprintf(stderr, "%s\n", host.error().message().c_str());
    return 1;
  }
  pid_t pid = (*host)->plugin_pid();

  pluginv2::QueryDataRequest req;
  auto* pc = req.mutable_plugincontext();
  pc->set_pluginid("vistrel-nimbral-datasource");
  auto* ds = pc->mutable_datasourceinstancesettings();
  ds->set_id(1);
  ds->set_uid("bench");
  ds->set_url(url);
  ds->set_jsondata(R"({"httpMethod":"POST"})");
  pc->mutable_vistrelconfig()->insert({"VL_RESPONSE_LIMIT", "0"});
  auto* q = req.add_queries();
  q->set_refid("A");
  q->set_json(R"({"expr":"bench_metric","range":true,"interval":"15s"})");
  q->set_intervalms(15000);
  q->set_maxdatapoints(11000);
  q->mutable_timerange()->set_fromepochms(start * 1000);
  q->mutable_timerange()->set_toepochms((start + 15 * (points - 1)) * 1000);
  std::string request = req.SerializeAsString();

  // Warm-up: builds the data-source instance, then the idle footprint.
  (void)(*host)->Call("/pluginv2.Data/QueryData", request);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long idle_kb = StatusKB(pid, "VmRSS:");

  std::vector<double> plugin_ms, curl_ms;
  std::size_t frames = 0;
  for (int i = 0; i < runs; i++) {
    auto c0 = Clock::now();
    // Both sides may negotiate gzip, as the plugin's transport does.
    std::string cmd = "curl -s --compressed -o /dev/null -X POST " + url + "/api/v1/query_range";
    if (std::system(cmd.c_str()) != 0) return 1;
    curl_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - c0).count());

    auto p0 = Clock::now();
    auto r = (*host)->Call("/pluginv2.Data/QueryData", request);
    plugin_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - p0).count());
    if (!r.ok() || !r->ok) {
      std::fprintf(stderr, "query failed: %s\n", r.ok() ? r->message.c_str() : r.error().message().c_str());
      return 1;
    }
    pluginv2::QueryDataResponse resp;
    resp.ParseFromString(r->response);
    frames = resp.responses().at("A").frames_size();
  }
  long peak_kb = StatusKB(pid, "VmHWM:");
  double ratio = Median(plugin_ms) / Median(curl_ms);
  std::printf("frames per answer: %zu\n", frames);
  std::printf("curl download: median %.0f ms\n", Median(curl_ms));
  std::printf("plugin QueryData (through the host framework, Arrow frames back): median %.0f ms (%.2fx curl)\n",
              Median(plugin_ms), ratio);
  std::printf("plugin idle RSS %.1f MB, peak RSS %.1f MB: peak above idle = %.2fx the answer\n", idle_kb / 1024.0,
              peak_kb / 1024.0, (peak_kb - idle_kb) * 1024.0 / body.size());
  (void)(*host)->Kill();
  srv.stop();
  t.join();
  return 0;
}
