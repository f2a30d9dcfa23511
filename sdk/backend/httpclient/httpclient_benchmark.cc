// Cost of the default middleware chain and the pooled transport against a
// bare libcurl easy handle, both sending small GETs over one keep-alive
// connection to the same local server.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "sdk/backend/httpclient/httpclient.h"
#include "sdk/backend/httpclient/testserver.h"

namespace sdk::backend::httpclient {
namespace {

constexpr int kRequests = 10000;
const char kBody[] = R"({"status":"success","data":{"resultType":"scalar","result":[1700000000,"1"]}})";

testing::TestServer& Server() {
  static testing::TestServer* s = [] {
    auto* srv = new testing::TestServer();
    srv->server().Get("/api/v1/query", [](const httplib::Request&, httplib::Response& res) {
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

void BM_BareCurlEasy(benchmark::State& state) {
  std::string url = Server().URL("/api/v1/query?query=up");
  curl_global_init(CURL_GLOBAL_ALL);
  CURL* e = curl_easy_init();
  size_t bytes = 0;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &bytes);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");  // the chain asks for gzip too
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  for (auto _ : state) {
    CURLcode rc = curl_easy_perform(e);
    if (rc != CURLE_OK) state.SkipWithError(curl_easy_strerror(rc));
  }
  benchmark::DoNotOptimize(bytes);
  curl_easy_cleanup(e);
}
BENCHMARK(BM_BareCurlEasy)->Iterations(kRequests)->Repetitions(3)->Unit(benchmark::kMicrosecond);

void RunClient(benchmark::State& state, const Client& client, const core::Context& ctx) {
  std::string url = Server().URL("/api/v1/query?query=up");
  for (auto _ : state) {
    Request req;
    req.URL = url;
    auto r = client.Do(ctx, std::move(req));
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    auto body = ReadAll(*r.value().Body);
    r.value().Body->Close();
    if (!body.ok() || body.value().size() != sizeof(kBody) - 1) state.SkipWithError("bad body");
  }
}

Options DataSourceOptions() {
  Options o;
  o.Labels = {{"datasource_name", "Bench"}, {"datasource_uid", "bench"}, {"datasource_type", "prometheus"}};
  o.Header.Set("X-Custom", "1");
  o.BasicAuth = BasicAuthOptions{"user", "pass"};
  return o;
}

void BM_DefaultChain(benchmark::State& state) {
  auto client = NewProvider().New(DataSourceOptions());
  if (!client.ok()) {
    state.SkipWithError(client.error().message().c_str());
    return;
  }
  // As a query call would: an endpoint name and the entry point's
  // contextual response-limit middleware.
  core::Context ctx = WithEndpoint(core::Context(), "queryData");
  ctx = WithContextualMiddleware(ctx, ResponseLimitMiddleware(0));
  RunClient(state, *client.value(), ctx);
}
BENCHMARK(BM_DefaultChain)->Iterations(kRequests)->Repetitions(3)->Unit(benchmark::kMicrosecond);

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
  core::Context ctx = WithEndpoint(core::Context(), "queryData");
  ctx = WithContextualMiddleware(ctx, ResponseLimitMiddleware(0));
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
