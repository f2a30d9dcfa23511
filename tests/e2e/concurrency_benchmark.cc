// Many dashboards at once: 16 callers each send one dashboard's batch of six
// queries through the running plugin (started as the host starts it), at
// the same moment, against 16 callers downloading the same answers from the
// same Prometheus with libcurl, in the same run. The batch: two range
// queries of about 2 MB, one of about 10 MB, an instant vector of 5,000
// series, a native histogram and an exemplar query.
#include <curl/curl.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "backend.grpc.pb.h"
#include "backend.pb.h"
#include "tests/host/host_client.h"
#include "tests/support/loaded_prometheus.h"

namespace {

using Clock = std::chrono::steady_clock;

// AllAtOnce sizes its barrier, its result slots and its thread loop from this one value, so they
// change together.
constexpr int kCallers = 16;
constexpr int kBulkSeries = 5000;

// One panel query in two forms: json goes to the plugin, http goes straight to Prometheus. Both
// must ask for the same data over the same range and step, or the two times can't be compared.
struct Query {
  const char* ref;
  std::string json;
  std::int64_t from, to;  // seconds
  // The requests the plugin sends for it: path and form.
  std::vector<std::pair<std::string, std::string>> http;
};

// Only the values are percent-encoded; keys go in as they stand, so they must need no escaping.
// For {query, up} and {step, 15} the result is query=up&step=15.
std::string Form(CURL* c, const std::vector<std::pair<std::string, std::string>>& kv) {
  std::string out;
  for (const auto& [k, v] : kv) {
    char* e = curl_easy_escape(c, v.c_str(), static_cast<int>(v.size()));
    if (!out.empty()) out += '&';
    out += k + "=" + e;
    curl_free(e);
  }
  return out;
}

std::vector<Query> Dashboard(std::int64_t base, std::int64_t now) {
  CURL* c = curl_easy_init();
  auto range = [&](const std::string& expr, std::int64_t from, std::int64_t to, int step) {
    return std::make_pair(std::string("/api/v1/query_range"), Form(c, {{"query", expr},
                                                                       {"start", std::to_string(from)},
                                                                       {"end", std::to_string(to)},
                                                                       {"step", std::to_string(step)}}));
  };
  const std::int64_t end = base + 3600;
  // Live data, up to the next whole minute (past the latest scrape), so
  // that the plugin's aligned range is this one.
  const std::int64_t live_to = (now / 60 + 1) * 60, live_from = live_to - 600;
  std::vector<Query> qs;
  // The band's quotes need an extra backslash in the JSON form: for band a the HTTP expression is
  // e2e_bulk{band="a"}, while the JSON holds e2e_bulk{band=\"a\"}. The hour at a 15 s step gives
  // 3600 / 15 + 1 = 241 evaluation points.
  auto bulk_range = [&](const char* ref, const char* band) {
    const std::string expr = std::string("e2e_bulk{band=\"") + band + "\"}";
    qs.push_back(
        {ref,
         R"({"expr":")" + std::string("e2e_bulk{band=\\\"") + band + R"(\"}","range":true,"interval":"15s"})",
         base,
         end,
         {range(expr, base, end, 15)}});
  };
  bulk_range("A", "a");
  bulk_range("B", "b");
  bulk_range("C", "c");
  // An instant query is evaluated at the end of its time range, so the direct request sends
  // time=end and the start has no counterpart there.
  qs.push_back({"D",
                R"({"expr":"e2e_bulk","instant":true})",
                end - 60,
                end,
                {{"/api/v1/query", Form(c, {{"query", "e2e_bulk"}, {"time", std::to_string(end)}})}}});
  // With now = 1000030, live_to is (16667 + 1) * 60 = 1000080 and live_from is 999480. Both are
  // multiples of 60 and so fit the 15 s step here and the 60 s step of F.
  qs.push_back({"E",
                R"({"expr":"e2e_latency_seconds","range":true,"interval":"15s"})",
                live_from,
                live_to,
                {range("e2e_latency_seconds", live_from, live_to, 15)}});
  // The one query that costs two requests, the series and their exemplars, which brings the batch
  // to seven downloads for six queries.
  qs.push_back({"F",
                R"({"expr":"e2e_requests_total","exemplar":true,"range":true,"interval":"1m"})",
                live_from,
                live_to,
                {range("e2e_requests_total", live_from, live_to, 60),
                 {"/api/v1/query_exemplars", Form(c, {{"query", "e2e_requests_total"},
                                                      {"start", std::to_string(live_from)},
                                                      {"end", std::to_string(live_to)}})}}});
  curl_easy_cleanup(c);
  return qs;
}

pluginv2::QueryDataRequest Batch(const std::string& url, const std::vector<Query>& qs) {
  pluginv2::QueryDataRequest req;
  auto* pc = req.mutable_plugincontext();
  pc->set_pluginid("vistrel-nimbral-datasource");
  auto* ds = pc->mutable_datasourceinstancesettings();
  ds->set_id(1);
  ds->set_uid("bench");
  ds->set_url(url);
  ds->set_jsondata(R"({"httpMethod":"POST","timeout":600})");
  pc->mutable_vistrelconfig()->insert({"VL_RESPONSE_LIMIT", "0"});
  for (const auto& q : qs) {
    auto* p = req.add_queries();
    p->set_refid(q.ref);
    p->set_json(q.json);
    p->set_intervalms(15000);
    p->set_maxdatapoints(11000);
    p->mutable_timerange()->set_fromepochms(q.from * 1000);
    p->mutable_timerange()->set_toepochms(q.to * 1000);
  }
  return req;
}

// Counts and drops the data, so the curl side pays for no parsing or storage. A return value short
// of the size passed would make libcurl end the transfer with a write error.
std::size_t Discard(char*, std::size_t size, std::size_t n, void* counted) {
  *static_cast<std::size_t*>(counted) += size * n;
  return size * n;
}

// One caller's downloads, all at once on one multi handle; the bytes of the
// answers (inflated), or 0 when one failed.
std::size_t Download(const std::string& url, const std::vector<Query>& qs) {
  CURLM* m = curl_multi_init();
  std::vector<CURL*> easy;
  // curl keeps pointers to these counters, so the vector must not grow once a transfer has one.
  // Eight slots hold the seven requests of Dashboard; a dashboard with more than eight needs a
  // larger vector.
  std::vector<std::size_t> got(8, 0);
  for (const auto& q : qs) {
    for (const auto& [path, form] : q.http) {
      CURL* e = curl_easy_init();
      curl_easy_setopt(e, CURLOPT_URL, (url + path).c_str());
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, form.c_str());
      curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");  // gzip, as the plugin asks
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Discard);
      // easy.size() is this transfer's index, because the handle is pushed only afterwards.
      curl_easy_setopt(e, CURLOPT_WRITEDATA, &got[easy.size()]);
      curl_multi_add_handle(m, e);
      easy.push_back(e);
    }
  }
  int running = 1;
  while (running > 0) {
    curl_multi_perform(m, &running);
    if (running > 0) curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
  bool ok = true;
  int left = 0;
  // Results have to be read before the handles are removed, since a message doesn't outlive that.
  // curl reports CURLE_OK for an HTTP 500 too, hence the check of the status code.
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    long code = 0;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &code);
    if (msg->data.result != CURLE_OK || code != 200) ok = false;
  }
  for (CURL* e : easy) {
    curl_multi_remove_handle(m, e);
    curl_easy_cleanup(e);
  }
  curl_multi_cleanup(m);
  std::size_t total = 0;
  for (std::size_t n : got) total += n;
  return ok ? total : 0;
}

// The wall time in ms of kCallers callers each running call once, all
// started together; negative when a call failed.
template <class Call>
double AllAtOnce(Call call) {
  // The extra place is for the timing thread: nobody passes until the 16 callers exist, so thread
  // creation stays out of the measurement.
  std::barrier start(kCallers + 1);
  // int rather than bool: a vector of bool packs its flags into shared words, and threads writing
  // neighbouring flags would race.
  std::vector<int> ok(kCallers, 0);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; i++) {
    // i is copied because the loop goes on changing it; the rest is captured by reference and
    // outlives the threads, which are joined below.
    callers.emplace_back([&, i] {
      start.arrive_and_wait();
      ok[i] = call() ? 1 : 0;
    });
  }
  start.arrive_and_wait();
  const auto t0 = Clock::now();
  for (auto& t : callers) t.join();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return std::all_of(ok.begin(), ok.end(), [](int v) { return v == 1; }) ? ms : -1;
}

// Takes a copy to sort. v must not be empty; with an even count the upper of the two middle values
// is returned, so {1, 2, 3, 4} gives 3.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const char* plugin = argc > 1 && *argv[1] ? argv[1] : PLUGIN_BINARY;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  curl_global_init(CURL_GLOBAL_ALL);
  auto prom = testsupport::LoadedPrometheus::Start(EXPORTER_BINARY, kBulkSeries);
  if (!prom.ok()) {
    std::fprintf(stderr, "%s\n", prom.error().message().c_str());
    return 1;
  }
  const std::string url = (*prom)->url();
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::vector<Query> qs = Dashboard((*prom)->base(), now);
  const pluginv2::QueryDataRequest batch = Batch(url, qs);

  testsupport::HostOptions hopts;
  hopts.plugin_path = plugin;
  hopts.log_path = "/dev/null";
  auto host = testsupport::HostProcess::Start(hopts);
  if (!host.ok()) {
    std::fprintf(stderr, "%s\n", host.error().message().c_str());
    return 1;
  }
  // Straight to the plugin's socket, as the host sends, so that the test
  // tool's relay does not count against the plugin.
  grpc::ChannelArguments args;
  // gRPC refuses messages above 4 MB by default; -1 lifts the limit for the batch's large answers.
  args.SetMaxReceiveMessageSize(-1);
  auto channel =
      grpc::CreateCustomChannel("unix:" + (*host)->address(), grpc::InsecureChannelCredentials(), args);
  auto stub = pluginv2::Data::NewStub(channel);

  std::size_t arrow_bytes = 0;
  auto query = [&] {
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(300));
    pluginv2::QueryDataResponse resp;
    grpc::Status st = stub->QueryData(&cc, batch, &resp);
    if (!st.ok()) {
      std::fprintf(stderr, "query failed: %s\n", st.error_message().c_str());
      return false;
    }
    std::size_t bytes = 0;
    // A query's failure travels inside a successful gRPC answer, so the status alone proves
    // nothing. A query without an answer, with an error or without frames fails the call, and with
    // it the whole run.
    for (const auto& q : qs) {
      auto it = resp.responses().find(q.ref);
      if (it == resp.responses().end() || !it->second.error().empty() || it->second.frames_size() == 0) {
        std::fprintf(stderr, "query %s: %s\n", q.ref,
                     it == resp.responses().end() ? "no answer" : it->second.error().c_str());
        return false;
      }
      for (const auto& f : it->second.frames()) bytes += f.size();
    }
    arrow_bytes = bytes;
    return true;
  };
  std::size_t json_bytes = 0;
  auto download = [&] {
    const std::size_t n = Download(url, qs);
    if (n > 0) json_bytes = n;
    return n > 0;
  };

  // Warm-up: the data-source instance, connections and Prometheus's caches.
  if (AllAtOnce(query) < 0 || AllAtOnce(download) < 0) return 1;
  std::printf("one dashboard: %.1f MB of JSON from Prometheus, %.1f MB of Arrow from the plugin\n",
              json_bytes / 1e6, arrow_bytes / 1e6);
  std::vector<double> plugin_ms, curl_ms;
  // The two sides take turns within a run and never overlap, so they don't compete for Prometheus,
  // and a slow spell of the machine tends to touch both.
  for (int i = 0; i < runs; i++) {
    const double c = AllAtOnce(download);
    const double p = AllAtOnce(query);
    if (c < 0 || p < 0) return 1;
    curl_ms.push_back(c);
    plugin_ms.push_back(p);
    // A factor above 1 means the plugin was slower: 200 ms for curl and 300 ms for the plugin
    // print 1.50x.
    std::printf("run %d: curl %.0f ms, plugin %.0f ms (%.2fx)\n", i + 1, c, p, p / c);
  }
  std::printf("%d callers at once: curl median %.0f ms, plugin median %.0f ms: %.2fx curl\n", kCallers,
              Median(curl_ms), Median(plugin_ms), Median(plugin_ms) / Median(curl_ms));
  return 0;
}
