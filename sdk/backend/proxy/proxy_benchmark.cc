// 200 small queries to a real Prometheus through danted behind stunnel
// against the same queries sent directly, with the connections already
// open: the cost per query, their ratio, and how many TLS handshakes with
// the proxy the pooled connections needed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "sdk/backend/httpclient/httpclient.h"
#include "sdk/backend/httpclient/transport.h"
#include "sdk/backend/metrics/metrics.h"
#include "sdk/backend/proxy/proxy.h"
#include "tests/support/prometheus_server.h"
#include "tests/support/socks_proxy.h"

namespace {

using namespace sdk::backend;
namespace fs = std::filesystem;

// Put into the proxy's certificate and also expected by the client, so both sides of the TLS check
// must use this constant.
constexpr char kServerName[] = "proxy.bench.test";
constexpr int kQueries = 200;
constexpr int kWorkers = 4;

struct Peers {
  std::string dir;
  testsupport::TestPKI pki;
  testsupport::PrometheusServer prom;
  testsupport::Danted danted;
  testsupport::Stunnel stunnel;
  std::string error;

  // A failed certificate set-up ends the constructor with nothing started. Otherwise error holds
  // the last failure met, and stays empty when every server came up.
  Peers() {
    dir = "/tmp/socks_bench_" + std::to_string(getpid());
    fs::create_directories(dir);
    auto p = testsupport::TestPKI::Make(dir, kServerName);
    if (!p.ok()) {
      error = p.error().message();
      return;
    }
    pki = p.value();
    if (auto e = prom.Start()) error = e.message();
    if (auto e = danted.Start(dir)) error = e.message();
    if (auto e = stunnel.Start(dir, danted.port(), {pki.server_cert, pki.server_key, pki.ca_cert})) {
      error = e.message();
    }
  }
  // Stops the chain from its front to the target, then removes the directory that held the
  // certificates.
  ~Peers() {
    stunnel.Stop();
    danted.Stop();
    prom.Stop();
    fs::remove_all(dir);
  }
};

// Stopped at exit, with the program's other statics.
Peers& SharedPeers() {
  // Built on the first call and shared after that, so the servers are started once per process.
  static Peers p;
  return p;
}

// Successful dials recorded for a data source, read back from the metrics text. Each went through
// one TLS handshake with stunnel, which is why the count stands for handshakes. Gives -1 when the
// metrics can't be gathered and 0 when no such series exists yet.
double Handshakes(const std::string& datasource) {
  auto text = metrics::GatherText();
  if (!text.ok()) return -1;
  std::regex line(R"(vistrel_secure_socks_requests_duration_count\{code="0",datasource=")" + datasource +
                  R"(",[^}]*\} ([0-9.e+]+))");
  std::smatch m;
  return std::regex_search(text.value(), m, line) ? std::stod(m[1].str()) : 0;
}

// transport is a shared slot that the client's ConfigureTransport hook fills with a raw, unowned
// pointer; it reads null until the hook has run.
struct BenchClient {
  httpclient::ClientPtr client;
  std::shared_ptr<std::atomic<httpclient::Transport*>> transport =
      std::make_shared<std::atomic<httpclient::Transport*>>(nullptr);
};

// On failure returns an empty BenchClient, so the caller tests client for null. Only a proxied
// client gets ProxyOptions; the rest is the same for both, which leaves the proxy as the one
// difference measured.
BenchClient MakeClient(Peers& peers, bool proxied, const std::string& datasource) {
  httpclient::Options o;
  o.Middlewares = httpclient::Middlewares{};
  auto seen = std::make_shared<std::atomic<httpclient::Transport*>>(nullptr);
  o.ConfigureTransport = [seen](const httpclient::Options&, httpclient::Transport& t) { seen->store(&t); };
  if (proxied) {
    httpclient::ProxyOptions p;
    p.Enabled = true;
    p.DatasourceName = datasource;
    p.DatasourceType = "prometheus";
    p.Auth = httpclient::ProxyAuthOptions{"vistrel", "socks-secret"};
    sdk::config::ClientCfg c;
    c.ClientCertVal = testsupport::TestPKI::Read(peers.pki.client_cert);
    c.ClientKeyVal = testsupport::TestPKI::Read(peers.pki.client_key);
    c.RootCAsVals = {testsupport::TestPKI::Read(peers.pki.ca_cert)};
    c.ProxyAddress = peers.stunnel.address();
    c.ServerName = kServerName;
    p.ClientCfg = c;
    o.ProxyOptions = p;
  }
  auto client = httpclient::New(o);
  if (!client.ok()) return {};
  return BenchClient{client.value(), seen};
}

// kQueries small instant queries over kWorkers threads; false on any failure.
bool RunQueries(const httpclient::Client& client, const std::string& url) {
  std::atomic<int> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; w++) {
    workers.emplace_back([&] {
      // Each worker takes a ticket before it sends, so exactly 200 queries go out however the
      // threads interleave; with four workers the counter ends at 204.
      while (next.fetch_add(1) < kQueries) {
        httpclient::Request req;
        req.URL = url + "/api/v1/query?query=vector(1)";
        auto r = client.Do({}, req);
        if (!r.ok() || r->StatusCode != 200) {
          ok = false;
          if (!r.ok()) std::fprintf(stderr, "query failed: %s\n", r.error().message().c_str());
          continue;
        }
        // Read to the end even though the text is not used: a body cut short also counts as a
        // failure.
        auto body = httpclient::ReadAll(*r->Body);
        (void)r->Body->Close();
        if (!body.ok()) ok = false;
      }
    });
  }
  for (auto& t : workers) t.join();
  return ok;
}

void BM_ProxyVsDirect(benchmark::State& state) {
  Peers& peers = SharedPeers();
  if (!peers.error.empty()) {
    state.SkipWithError(peers.error.c_str());
    return;
  }
  // Must come before MakeClient: the proxy is handed only to transports built after this.
  proxy::Install();
  const std::string ds = "bench";
  BenchClient direct = MakeClient(peers, false, ds);
  BenchClient proxied = MakeClient(peers, true, ds);
  if (!direct.client || !proxied.client) {
    state.SkipWithError("cannot build the clients");
    return;
  }
  std::string url = peers.prom.url();
  // Open the connections first: the comparison is of reused ones.
  if (!RunQueries(*direct.client, url) || !RunQueries(*proxied.client, url)) {
    state.SkipWithError("warm-up queries failed");
    return;
  }
  double direct_s = 0, proxied_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!RunQueries(*direct.client, url)) state.SkipWithError("direct queries failed");
    auto t1 = std::chrono::steady_clock::now();
    if (!RunQueries(*proxied.client, url)) state.SkipWithError("proxied queries failed");
    auto t2 = std::chrono::steady_clock::now();
    direct_s += std::chrono::duration<double>(t1 - t0).count();
    proxied_s += std::chrono::duration<double>(t2 - t1).count();
  }
  // Total queries behind each sum: 5 iterations of 200 make 1000, so a sum of 0.5 s gives 500 us
  // per query.
  double n = static_cast<double>(state.iterations()) * kQueries;
  state.counters["direct_us_per_query"] = direct_s / n * 1e6;
  state.counters["proxied_us_per_query"] = proxied_s / n * 1e6;
  state.counters["ratio"] = direct_s > 0 ? proxied_s / direct_s : 0;
  httpclient::Transport* t = proxied.transport->load();
  double pooled = t != nullptr ? static_cast<double>(t->Stats().created) : 0;
  state.counters["proxy_tls_handshakes"] = Handshakes(ds);
  state.counters["proxy_pooled_connections"] = pooled;
  // About 1 when each pooled connection cost one handshake; 0 when the pool's figure is missing or
  // zero.
  state.counters["handshakes_per_pooled_connection"] = pooled > 0 ? Handshakes(ds) / pooled : 0;
}
// Real time is used because the queries run on worker threads, whose CPU time the benchmark
// thread's clock doesn't see.
BENCHMARK(BM_ProxyVsDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
