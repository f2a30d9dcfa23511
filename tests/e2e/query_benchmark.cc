// A 50 MB matrix answer through the running plugin (started as the host
// starts it) against a curl download of the same answer from the same
// server, in the same run; and the plugin's peak memory over its idle
// footprint; then the peak memory and time of an instant vector of 50,000
// series; then the matrix once more with the archive capture header.
#include <grpcpp/grpcpp.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend.grpc.pb.h"
#include "backend.pb.h"
#include "sdk/backend/httpclient/encode_test_util.h"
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

// An instant vector of series with 8 labels each, as Prometheus writes it.
std::string VectorBody(int series, std::int64_t at) {
  std::string b = R"({"status":"success","data":{"resultType":"vector","result":[)";
  for (int s = 0; s < series; s++) {
    if (s) b += ',';
    b += R"({"metric":{"__name__":"bench_vector","instance":"host-)" + std::to_string(s % 97) +
         R"(:9100","job":"node","pod":"pod-)" + std::to_string(s) +
         R"(","namespace":"default","container":"app","region":"westeurope","zone":"1"},"value":[)" +
         std::to_string(at) + ".5,\"" + std::to_string(s * 0.25) + "\"]}";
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

// Counters of /proc/<pid>/stat: the minor page faults the process has
// taken so far, and the CPU time (user and system) all its threads have used.
struct ProcStat {
  long minflt = -1;
  double cpu_ms = -1;
};
ProcStat ReadProcStat(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ProcStat st;
  const auto p = all.rfind(')');
  if (p == std::string::npos) return st;
  std::istringstream in(all.substr(p + 2));
  std::string tok;
  for (int i = 0; i < 7; i++) in >> tok;  // state to flags
  long cminflt = 0, majflt = 0, cmajflt = 0, utime = 0, stime = 0;
  in >> st.minflt >> cminflt >> majflt >> cmajflt >> utime >> stime;
  st.cpu_ms = (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  return st;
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
  constexpr int kSeries = 2600;
  std::string body = MatrixBody(kSeries, points, start);
  std::printf("answer: %.1f MB\n", body.size() / 1e6);

  // Compressed once up front, so that the server's own compression speed
  // does not decide the race (Prometheus compresses too, but at its own
  // pace). At zlib's default level, as Prometheus sends it (its gzipped
  // answers come out the size of that level's, not the fastest level's):
  // how fast an answer inflates depends on the level, the fastest level's
  // output taking half as long again.
  const std::string gz = sdk::backend::httpclient::testing::Gzip(body, Z_DEFAULT_COMPRESSION);
  std::printf("compressed: %.1f MB (gzip, sent when the client accepts it)\n", gz.size() / 1e6);

  httplib::Server srv;
  // A content type with parameters keeps cpp-httplib from compressing again.
  const char* kType = "application/json; charset=utf-8";
  auto serve = [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(gz, kType);
    } else {
      res.set_content(body, kType);
    }
  };
  srv.Get("/api/v1/query_range", serve);
  srv.Post("/api/v1/query_range", serve);
  // A small answer for the warm-up, so that the idle footprint is measured
  // before any large answer has passed through the plugin; the instant
  // vector for the last part.
  constexpr int kVectorSeries = 50000;
  const std::string vector_body = VectorBody(kVectorSeries, start);
  const std::string vector_gz = sdk::backend::httpclient::testing::Gzip(vector_body, Z_DEFAULT_COMPRESSION);
  auto small = [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("query") == "bench_vector") {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(vector_gz, kType);
      return;
    }
    res.set_content(R"({"status":"success","data":{"resultType":"vector","result":[]}})", kType);
  };
  srv.Get("/api/v1/query", small);
  srv.Post("/api/v1/query", small);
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

  // Warm-up with a small instant query: builds the data-source instance and
  // the connection, then the idle footprint.
  pluginv2::QueryDataRequest warm = req;
  warm.mutable_queries(0)->set_json(R"({"expr":"bench_metric","instant":true})");
  (void)(*host)->Call("/pluginv2.Data/QueryData", warm.SerializeAsString());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long idle_kb = StatusKB(pid, "VmRSS:");

  // The plugin is started and handshaken by the real framework client; the
  // queries then go straight to its socket over gRPC, as the host sends them,
  // so that the test tool's relay does not count against the plugin.
  if ((*host)->network() != "unix") {
    std::fprintf(stderr, "unexpected plugin network %s\n", (*host)->network().c_str());
    return 1;
  }
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  auto channel =
      grpc::CreateCustomChannel("unix:" + (*host)->address(), grpc::InsecureChannelCredentials(), args);
  auto stub = pluginv2::Data::NewStub(channel);

  std::size_t frames = 0, arrow_bytes = 0;
  // One QueryData call of r, whose answer must hold want frames; its time in
  // ms, or a negative number on failure.
  auto query = [&](const pluginv2::QueryDataRequest& r, int want) -> double {
    auto p0 = Clock::now();
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    pluginv2::QueryDataResponse resp;
    grpc::Status st = stub->QueryData(&cc, r, &resp);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - p0).count();
    if (!st.ok()) {
      std::fprintf(stderr, "query failed: %s\n", st.error_message().c_str());
      return -1;
    }
    const auto& a = resp.responses().at("A");
    if (!a.error().empty()) {
      std::fprintf(stderr, "query answered an error: %s\n", a.error().c_str());
      return -1;
    }
    frames = a.frames_size();
    arrow_bytes = 0;
    for (const auto& f : a.frames()) arrow_bytes += f.size();
    // A fast answer counts only if it is the whole answer.
    if (frames != static_cast<std::size_t>(want)) {
      std::fprintf(stderr, "query answered %zu frames, not %d\n", frames, want);
      return -1;
    }
    return ms;
  };

  // Both sides may negotiate gzip, as the plugin's transport does.
  const std::string curl_cmd =
      "curl -s --compressed -o /dev/null --data query=bench_metric " + url + "/api/v1/query_range";
  auto curl = [&] {
    auto c0 = Clock::now();
    if (std::system(curl_cmd.c_str()) != 0) return -1.0;
    return std::chrono::duration<double, std::milli>(Clock::now() - c0).count();
  };

  std::vector<double> plugin_ms, curl_ms, warm_faults, cold_faults, cpu_ms;
  for (int i = 0; i < runs; i++) {
    const double cms = curl();
    if (cms < 0) return 1;
    curl_ms.push_back(cms);

    const ProcStat s0 = ReadProcStat(pid);
    const double ms = query(req, kSeries);
    const ProcStat s1 = ReadProcStat(pid);
    warm_faults.push_back(static_cast<double>(s1.minflt - s0.minflt));
    cpu_ms.push_back(s1.cpu_ms - s0.cpu_ms);
    if (ms < 0) return 1;
    plugin_ms.push_back(ms);
  }
  // The plugin hands the memory of a large answer back once it has been
  // idle for a second; the next large answer then starts from a cold heap.
  // A server may answer more slowly after a pause too, so the download is
  // timed after the same pause, between the plugin's queries.
  std::vector<double> cold_ms, cold_curl_ms;
  for (int i = 0; i < std::max(3, runs / 2); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const double cms = curl();
    if (cms < 0) return 1;
    cold_curl_ms.push_back(cms);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const long f0 = ReadProcStat(pid).minflt;
    const double ms = query(req, kSeries);
    cold_faults.push_back(static_cast<double>(ReadProcStat(pid).minflt - f0));
    if (ms < 0) return 1;
    cold_ms.push_back(ms);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  long rested_kb = StatusKB(pid, "VmRSS:");
  long peak_kb = StatusKB(pid, "VmHWM:");
  double ratio = Median(plugin_ms) / Median(curl_ms);
  std::printf("frames per answer: %zu\n", frames);
  std::printf("curl download: median %.0f ms\n", Median(curl_ms));
  std::printf(
      "plugin QueryData (through the host framework, Arrow frames back): median %.0f ms (%.2fx curl)\n",
      Median(plugin_ms), ratio);
  std::printf("curl download after 1.5 s idle: median %.0f ms\n", Median(cold_curl_ms));
  std::printf(
      "plugin QueryData after 1.5 s idle (memory handed back): median %.0f ms (%.2fx curl, %.2fx curl after "
      "the same idle)\n",
      Median(cold_ms), Median(cold_ms) / Median(curl_ms), Median(cold_ms) / Median(cold_curl_ms));
  // CPU time counts in clock ticks (10 ms here), so only the median of
  // several queries says much.
  std::printf("plugin CPU time per query, all threads: median %.0f ms back to back\n", Median(cpu_ms));
  std::printf("plugin page faults per query: median %.0f back to back, %.0f after 1.5 s idle\n",
              Median(warm_faults), Median(cold_faults));
  std::printf("plugin RSS 1.5 s after the last answer: %.1f MB\n", rested_kb / 1024.0);
  // The kernel's huge page collapser works in the background: memory it
  // folds back in shows only after a while.
  std::this_thread::sleep_for(std::chrono::seconds(30));
  std::printf("plugin RSS 30 s later: %.1f MB\n", StatusKB(pid, "VmRSS:") / 1024.0);
  std::printf("plugin idle RSS %.1f MB, peak RSS %.1f MB: peak above idle = %.2fx the answer\n",
              idle_kb / 1024.0, peak_kb / 1024.0, (peak_kb - idle_kb) * 1024.0 / body.size());

  // An instant vector: tens of thousands of one-row frames, each its own
  // Arrow file with its schema twice over, which outweigh the answer's
  // JSON several times. The peak is taken afresh from the rested process.
  pluginv2::QueryDataRequest vreq = req;
  vreq.mutable_queries(0)->set_json(R"({"expr":"bench_vector","instant":true})");
  long vector_base_kb = StatusKB(pid, "VmRSS:");
  std::ofstream(std::string("/proc/") + std::to_string(pid) + "/clear_refs") << "5";
  std::vector<double> vector_ms, vector_cpu_ms, vector_faults;
  for (int i = 0; i < 3; i++) {
    const ProcStat s0 = ReadProcStat(pid);
    const double ms = query(vreq, kVectorSeries);
    const ProcStat s1 = ReadProcStat(pid);
    if (ms < 0) return 1;
    vector_ms.push_back(ms);
    vector_cpu_ms.push_back(s1.cpu_ms - s0.cpu_ms);
    vector_faults.push_back(static_cast<double>(s1.minflt - s0.minflt));
  }
  const long vector_peak_kb = StatusKB(pid, "VmHWM:");
  std::printf("instant vector: answer %.1f MB (gzip %.1f MB), %zu frames, %.1f MB of Arrow\n",
              vector_body.size() / 1e6, vector_gz.size() / 1e6, frames, arrow_bytes / 1e6);
  std::printf(
      "instant vector QueryData: median %.0f ms, plugin CPU time median %.0f ms, page faults median %.0f\n",
      Median(vector_ms), Median(vector_cpu_ms), Median(vector_faults));
  std::printf(
      "instant vector peak RSS above the rested plugin: %.2fx the answer (the Arrow frames alone are "
      "%.2fx)\n",
      (vector_peak_kb - vector_base_kb) * 1024.0 / vector_body.size(),
      static_cast<double>(arrow_bytes) / vector_body.size());

  // The matrix again with the archive capture header: the answer is kept
  // for the archive next to the frames. The peak is taken afresh.
  pluginv2::QueryDataRequest hreq = req;
  (*hreq.mutable_headers())["X-Vistrel-HAR-Capture"] = "true";
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  long har_base_kb = StatusKB(pid, "VmRSS:");
  std::ofstream(std::string("/proc/") + std::to_string(pid) + "/clear_refs") << "5";
  std::vector<double> har_ms, har_cpu_ms;
  std::size_t archive_bytes = 0;
  for (int i = 0; i < 3; i++) {
    const ProcStat s0 = ReadProcStat(pid);
    auto p0 = Clock::now();
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(300));
    pluginv2::QueryDataResponse resp;
    grpc::Status st = stub->QueryData(&cc, hreq, &resp);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - p0).count();
    if (!st.ok() || resp.responses().count("A") == 0 || resp.responses().at("A").frames_size() != kSeries) {
      std::fprintf(stderr, "captured query failed: %s\n", st.error_message().c_str());
      break;
    }
    // A plugin without archive capture answers the header with the plain answer.
    if (resp.responses().count("__har__bench") == 0) {
      std::printf("matrix with the archive capture header: no archive in the answer\n");
      break;
    }
    archive_bytes = resp.responses().at("__har__bench").frames(0).size();
    har_ms.push_back(ms);
    har_cpu_ms.push_back(ReadProcStat(pid).cpu_ms - s0.cpu_ms);
  }
  const long har_peak_kb = StatusKB(pid, "VmHWM:");
  if (!har_ms.empty()) {
    std::printf(
        "matrix with the archive capture header: median %.0f ms (%.2fx without), archive frame %.1f MB\n",
        Median(har_ms), Median(har_ms) / Median(plugin_ms), archive_bytes / 1e6);
    std::printf("matrix with the archive capture header: plugin CPU time median %.0f ms\n",
                Median(har_cpu_ms));
    std::printf(
        "matrix with the archive capture header: peak RSS %.1f MB, %.2fx the answer above the rested "
        "plugin\n",
        har_peak_kb / 1024.0, (har_peak_kb - har_base_kb) * 1024.0 / body.size());
  }

  (void)(*host)->Kill();
  srv.stop();
  t.join();
  return 0;
}
