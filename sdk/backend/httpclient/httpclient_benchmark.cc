// Cost of the default middleware chain and the pooled transport against a
// bare libcurl easy handle, both sending small GETs over one keep-alive
// connection to the same local server and reading the whole body.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "sdk/backend/httpclient/httpclient.h"
#include "sdk/backend/httpclient/testserver.h"
#include "sdk/backend/useragent/useragent.h"
#include "sdk/config/config.h"

namespace sdk::backend::httpclient {
namespace {

constexpr int kRequests = 10000;
const char kBody[] = R"({"status":"success","data":{"resultType":"scalar","result":[1700000000,"1"]}})";

// The headers the chain added to its last request to /capture.
std::mutex g_captured_mu;
std::vector<std::pair<std::string, std::string>> g_captured;

testing::TestServer& Server() {
  static testing::TestServer* s = [] {
    auto* srv = new testing::TestServer();
    srv->server().Get("/api/v1/query", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kBody, "application/json");
    });
    srv->server().Get("/capture", [](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(g_captured_mu);
      g_captured.clear();
      for (const auto& [k, v] : req.headers) {
        // What the transport sends for any request is not the chain's.
        if (k == "Host" || k == "Accept-Encoding" || k.rfind("REMOTE_", 0) == 0 ||
            k.rfind("LOCAL_", 0) == 0) {
          continue;
        }
        g_captured.emplace_back(k, v);
      }
      res.set_content(kBody, "application/json");
    });
    srv->Start();
    return srv;
  }();
  return *s;
}

size_t Discard(char*, size_t size, size_t n, void* count) {
  *static_cast<size_t*>(count) += size * n;
  return size * n;
}

// A bare easy handle sending the request of the bare transport byte for
// byte: gzip asked for, HTTP/1.1, and without curl's default "Accept: */*",
// which the transport leaves out.
class BareCurl {
 public:
  explicit BareCurl(const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    curl_global_init(CURL_GLOBAL_ALL);
    e_ = curl_easy_init();
    for (const auto& [k, v] : extra) headers_ = curl_slist_append(headers_, (k + ": " + v).c_str());
    headers_ = curl_slist_append(headers_, "Accept:");
    curl_easy_setopt(e_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e_, CURLOPT_WRITEFUNCTION, &Discard);
    curl_easy_setopt(e_, CURLOPT_WRITEDATA, &bytes_);
    curl_easy_setopt(e_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e_, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(e_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e_, CURLOPT_HTTPHEADER, headers_);
  }
  ~BareCurl() {
    curl_easy_cleanup(e_);
    curl_slist_free_all(headers_);
  }
  BareCurl(const BareCurl&) = delete;
  BareCurl& operator=(const BareCurl&) = delete;
  // Sends one request and reads the whole body; the error text or null.
  const char* Get() {
    bytes_ = 0;
    CURLcode rc = curl_easy_perform(e_);
    if (rc != CURLE_OK) return curl_easy_strerror(rc);
    return bytes_ == sizeof(kBody) - 1 ? nullptr : "bad body";
  }

 private:
  std::string url_ = Server().URL("/api/v1/query?query=up");
  CURL* e_ = nullptr;
  curl_slist* headers_ = nullptr;
  size_t bytes_ = 0;
};

void RunBareCurl(benchmark::State& state, const std::vector<std::pair<std::string, std::string>>& extra) {
  BareCurl bare(extra);
  for (auto _ : state) {
    if (const char* err = bare.Get()) {
      state.SkipWithError(err);
      break;
    }
  }
}

void BM_BareCurlEasy(benchmark::State& state) { RunBareCurl(state, {}); }
BENCHMARK(BM_BareCurlEasy)->Iterations(kRequests)->Repetitions(3)->Unit(benchmark::kMicrosecond);

// Sends one request through the client and reads the whole body; the
// error text or empty.
std::string ClientGet(const Client& client, const core::Context& ctx, const std::string& url) {
  Request req;
  req.URL = url;
  auto r = client.Do(ctx, std::move(req));
  if (!r.ok()) return r.error().message();
  auto body = ReadAll(*r.value().Body);
  r.value().Body->Close();
  if (!body.ok() || body.value().size() != sizeof(kBody) - 1) return "bad body";
  return "";
}

void RunClient(benchmark::State& state, const Client& client, const core::Context& ctx) {
  std::string url = Server().URL("/api/v1/query?query=up");
  for (auto _ : state) {
    std::string err = ClientGet(client, ctx, url);
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
  }
}

Options DataSourceOptions() {
  Options o;
  o.Labels = {{"datasource_name", "Bench"}, {"datasource_uid", "bench"}, {"datasource_type", "prometheus"}};
  o.Header.Set("X-Custom", "1");
  o.BasicAuth = BasicAuthOptions{"user", "pass"};
  return o;
}

// As a query call's context would be: the host's configuration and user
// agent, an endpoint name and the entry point's contextual response-limit
// middleware.
core::Context CallContext() {
  core::Context ctx = config::WithVistrelConfig(
      core::Context(), std::make_shared<const config::VistrelCfg>(std::map<std::string, std::string>{
                           {"VL_CONCURRENT_QUERY_COUNT", "10"}, {"VL_APP_URL", "http://localhost:3000/"}}));
  auto ua = useragent::UserAgent::Parse("Vistrel/10.4.0 (linux; amd64)");
  if (ua.ok()) ctx = useragent::WithUserAgent(ctx, std::make_shared<const useragent::UserAgent>(ua.value()));
  ctx = WithEndpoint(ctx, "queryData");
  return WithContextualMiddleware(ctx, ResponseLimitMiddleware(0));
}

void BM_DefaultChain(benchmark::State& state) {
  auto client = NewProvider().New(DataSourceOptions());
  if (!client.ok()) {
    state.SkipWithError(client.error().message().c_str());
    return;
  }
  RunClient(state, *client.value(), CallContext());
}
BENCHMARK(BM_DefaultChain)->Iterations(kRequests)->Repetitions(3)->Unit(benchmark::kMicrosecond);

// The bare handle sending the headers the chain adds (authorization, user
// agent, the custom header): what those cost on the wire and in the server,
// which is not the chain's own work.
void BM_BareCurlEasyChainHeaders(benchmark::State& state) {
  auto client = NewProvider().New(DataSourceOptions());
  if (!client.ok()) {
    state.SkipWithError(client.error().message().c_str());
    return;
  }
  Request req;
  req.URL = Server().URL("/capture");
  auto r = client.value()->Do(CallContext(), std::move(req));
  if (!r.ok()) {
    state.SkipWithError(r.error().message().c_str());
    return;
  }
  (void)ReadAll(*r.value().Body);
  r.value().Body->Close();
  std::vector<std::pair<std::string, std::string>> headers;
  {
    std::lock_guard<std::mutex> lock(g_captured_mu);
    headers = g_captured;
  }
  RunBareCurl(state, headers);
}
BENCHMARK(BM_BareCurlEasyChainHeaders)->Iterations(kRequests)->Repetitions(3)->Unit(benchmark::kMicrosecond);

void BM_BareTransport(benchmark::State& state) {
  Options o;
  o.Middlewares = Middlewares{};
  auto client = New(o);
  if (!client.ok()) {
    state.SkipWithError(client.error().message().c_str());
    return;
  }
  RunClient(state, *client.value(), core::Context());
}
BENCHMARK(BM_BareTransport)->Iterations(kRequests)->Repetitions(3)->Unit(benchmark::kMicrosecond);

// The bare handle, the bare transport and the default chain in turns of a
// few hundred requests each within one run, so that all three see the same
// load on a shared machine; each has its own keep-alive connection. The
// counters are microseconds per request and the overheads against the bare
// handle in percent.
void BM_InTurns(benchmark::State& state) {
  constexpr int kTurn = 250;
  BareCurl bare;
  Options plain;
  plain.Middlewares = Middlewares{};
  auto transport = New(plain);
  auto chain = NewProvider().New(DataSourceOptions());
  if (!transport.ok() || !chain.ok()) {
    state.SkipWithError("client construction failed");
    return;
  }
  std::string url = Server().URL("/api/v1/query?query=up");
  core::Context call = CallContext();
  using Clock = std::chrono::steady_clock;
  Clock::duration spent[3] = {};
  std::int64_t done = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < kRequests / kTurn; turn++) {
      for (int which = 0; which < 3; which++) {
        auto start = Clock::now();
        for (int i = 0; i < kTurn; i++) {
          std::string err;
          if (which == 0) {
            if (const char* e = bare.Get()) err = e;
          } else {
            err = ClientGet(which == 1 ? *transport.value() : *chain.value(),
                            which == 1 ? core::Context() : call, url);
          }
          if (!err.empty()) {
            state.SkipWithError(err.c_str());
            return;
          }
        }
        spent[which] += Clock::now() - start;
      }
      done += kTurn;
    }
  }
  auto per = [&](int which) {
    return std::chrono::duration<double, std::micro>(spent[which]).count() / static_cast<double>(done);
  };
  state.counters["bare_us"] = per(0);
  state.counters["transport_us"] = per(1);
  state.counters["chain_us"] = per(2);
  state.counters["transport_pct"] = (per(1) / per(0) - 1) * 100;
  state.counters["chain_pct"] = (per(2) / per(0) - 1) * 100;
}
BENCHMARK(BM_InTurns)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

// The chain alone over an in-memory transport: its own cost per request,
// free of network and scheduling noise.
void BM_DefaultChainInMemory(benchmark::State& state) {
  auto body = std::make_shared<const std::string>(kBody);
  auto transport = RoundTripperFunc([body](const core::Context&, Request) -> core::Result<Response> {
    Response r;
    r.StatusCode = 200;
    r.ContentLength = static_cast<std::int64_t>(body->size());
    r.Body = NewBytesBody(body);
    return r;
  });
  Options o = DataSourceOptions();
  o.Middlewares = DefaultMiddlewares();
  auto chain = RoundTripperFromMiddlewares(*o.Middlewares, transport, o);
  if (!chain.ok()) {
    state.SkipWithError(chain.error().message().c_str());
    return;
  }
  Client client(chain.value(), std::chrono::seconds(30));
  core::Context ctx = CallContext();
  std::string url = "http://127.0.0.1:9090/api/v1/query?query=up";
  for (auto _ : state) {
    Request req;
    req.URL = url;
    auto r = client.Do(ctx, std::move(req));
    auto all = ReadAll(*r.value().Body);
    r.value().Body->Close();
    benchmark::DoNotOptimize(all);
  }
}
BENCHMARK(BM_DefaultChainInMemory)->Iterations(kRequests)->Repetitions(3)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace sdk::backend::httpclient
