// One QueryData call through the running plugin, with and without Azure
// authentication by client secret, once the token is cached: what the token
// middleware costs a query. The token comes from the local identity
// provider (idp.mjs); the server answers a small matrix and notes which
// requests carried a bearer token.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "azure/azidentity/testcerts.h"
#include "backend.grpc.pb.h"
#include "backend.pb.h"
#include "tests/host/host_client.h"
#include "tests/idp/node_peer.h"

namespace {

// Appears both in the identity provider's resource list and in the cloud's prometheusResourceId;
// the two have to agree for a token to be issued.
constexpr char kResource[] = "https://prometheus.bench.example";
constexpr char kTenant[] = "bench-tenant";
constexpr char kClient[] = "bench-app";
constexpr char kSecret[] = "bench-secret";
// In seconds. The matrix samples and the query's time range both start here, so the canned answer
// fits the question.
constexpr std::int64_t kStart = 1700000000;

// 10 series x 60 points, as Prometheus writes a matrix.
std::string MatrixBody() {
  // The result is the same text each time. Samples are 15 s apart: series 3, point 1 is
  // [1700000015,"3.500000"], since std::to_string writes six decimals.
  std::string b = R"({"status":"success","data":{"resultType":"matrix","result":[)";
  for (int s = 0; s < 10; s++) {
    if (s) b += ',';
    b += R"({"metric":{"__name__":"bench","pod":"pod-)" + std::to_string(s) + R"("},"values":[)";
    for (int p = 0; p < 60; p++) {
      if (p) b += ',';
      b += '[' + std::to_string(kStart + 15 * p) + ",\"" + std::to_string(s + p * 0.5) + "\"]";
    }
    b += "]}";
  }
  return b + "]}}";
}

// All that a run talks to: the identity provider, the fake Prometheus server and the plugin
// process. If setup fails, error is set and the constructor stops early, leaving host and stub
// null, so callers must check error before calling Query.
struct Peers {
  std::string dir;
  testidp::NodePeer idp;
  httplib::Server srv;
  std::thread srv_thread;
  std::string url;
  // Atomic because the server's threads count while the benchmark thread reads.
  std::atomic<long> with_token{0}, without_token{0};
  std::unique_ptr<testsupport::HostProcess> host;
  std::unique_ptr<pluginv2::Data::Stub> stub;
  std::string error;

  Peers() {
    namespace tc = azure::azidentity::testing;
    dir = testidp::TempDir("azure-auth-bench");
    auto ca = tc::MakeTestCert("bench CA", true, true);
    auto server = tc::MakeTestCert("127.0.0.1", true, false, ca.cert_pem, ca.key_pem, "IP:127.0.0.1");
    testidp::WriteFile(dir + "/ca.pem", ca.cert_pem);
    testidp::WriteFile(dir + "/server.pem", server.cert_pem);
    testidp::WriteFile(dir + "/server.key", server.key_pem);
    testidp::WriteFile(dir + "/signing.key", tc::MakeTestCert("signer", true).key_pem);
    // The provider reads its files by path from this configuration, so they have to be written
    // before it starts.
    testidp::WriteFile(dir + "/idp.json", R"({"tlsCert":")" + dir + R"(/server.pem","tlsKey":")" + dir +
                                              R"(/server.key","signingKey":")" + dir +
                                              R"(/signing.key","resources":[")" + kResource +
                                              R"("],"clients":[{"tenant":")" + kTenant + R"(","clientId":")" +
                                              kClient + R"(","secret":")" + kSecret + R"("}]})");
    if (sdk::core::Error e = idp.Start({"idp.mjs", {dir + "/idp.json"}})) {
      error = e.message();
      return;
    }
    // Built once and static, so the handler can use it without a capture and no request pays for
    // building it.
    static const std::string body = MatrixBody();
    // Registered before the server starts listening. The request's content is ignored; just the
    // Authorization header decides which counter goes up.
    srv.Post("/api/v1/query_range", [this](const httplib::Request& req, httplib::Response& res) {
      (req.has_header("Authorization") ? with_token : without_token)++;
      res.set_content(body, "application/json");
    });
    // Binding before the thread starts makes the port known here, for the URL below.
    int port = srv.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until stop is called, hence the thread of its own; the loop below
    // waits until the server accepts requests.
    srv_thread = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    url = "http://127.0.0.1:" + std::to_string(port);

    testsupport::HostOptions opts;
    opts.plugin_path = PLUGIN_BINARY;
    opts.log_path = "/dev/null";
    // Makes the plugin accept the identity provider's certificate, which is signed by the CA made
    // above.
    opts.env = {{"SSL_CERT_FILE", dir + "/ca.pem"}};
    auto started = testsupport::HostProcess::Start(opts);
    if (!started.ok()) {
      error = started.error().message();
      return;
    }
    host = std::move(started).value();
    // Straight to the plugin's socket, so that the test tool's relay does
    // not count.
    stub = pluginv2::Data::NewStub(
        grpc::CreateChannel("unix:" + host->address(), grpc::InsecureChannelCredentials()));
  }

  ~Peers() {
    // The host is released before the servers that the plugin sends its requests to.
    host.reset();
    srv.stop();
    // stop has to come first, or join would wait forever. After an early return from the
    // constructor the thread was never started and is not joinable.
    if (srv_thread.joinable()) srv_thread.join();
    idp.Stop();
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing out of a destructor.
    std::filesystem::remove_all(dir, ec);
  }

  pluginv2::QueryDataRequest Request(bool auth) const {
    pluginv2::QueryDataRequest req;
    auto* pc = req.mutable_plugincontext();
    pc->set_pluginid("vistrel-nimbral-datasource");
    auto* ds = pc->mutable_datasourceinstancesettings();
    // Different ids and uids make the two variants separate data sources, so they do not pass for
    // one another.
    ds->set_id(auth ? 2 : 1);
    ds->set_uid(auth ? "bench-auth" : "bench");
    ds->set_url(url);
    ds->set_jsondata(R"({"httpMethod":"POST"})");
    if (auth) {
      // The port is known only once the provider runs, so the cloud configuration is put together
      // here.
      std::string authority = "https://127.0.0.1:" + std::to_string(idp.port()) + "/";
      auto& cfg = *pc->mutable_vistrelconfig();
      cfg["VLAZPL_AZURE_AUTH_ENABLED"] = "true";
      cfg["VLAZPL_AZURE_CLOUDS_CONFIG"] = std::string(R"([{"name":"BenchCloud","aadAuthority":")") +
                                          authority + R"(","properties":{"prometheusResourceId":")" +
                                          kResource + R"("}}])";
      // Replaces the plain settings from above. azureCloud must match the cloud's name in the
      // configuration, and the tenant and client must match those the provider was given.
      ds->set_jsondata(std::string(R"({"httpMethod":"POST","azureCredentials":{"authType":"clientsecret",)") +
                       R"("azureCloud":"BenchCloud","tenantId":")" + kTenant + R"(","clientId":")" + kClient +
                       R"("}})");
      (*ds->mutable_decryptedsecurejsondata())["azureClientSecret"] = kSecret;
    }
    auto* q = req.add_queries();
    q->set_refid("A");
    q->set_json(R"({"expr":"bench","range":true,"interval":"15s"})");
    q->set_intervalms(15000);
    q->set_maxdatapoints(1000);
    q->mutable_timerange()->set_fromepochms(kStart * 1000);
    // 59 steps of 15 s after the start, that is 885 s, so with both ends included the range covers
    // the 60 points of each series.
    q->mutable_timerange()->set_toepochms((kStart + 15 * 59) * 1000);
    return req;
  }

  // One call; an empty string when all ten frames came back.
  std::string Query(const pluginv2::QueryDataRequest& req) const {
    grpc::ClientContext cc;
    // Lets a plugin that hangs fail the run instead of blocking it.
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    pluginv2::QueryDataResponse resp;
    grpc::Status st = stub->QueryData(&cc, req, &resp);
    // A failure can show at three levels: the gRPC status, the error of query A inside a
    // successful response, and the number of frames, one for each of the ten series.
    if (!st.ok()) return st.error_message();
    const auto& a = resp.responses().at("A");
    if (!a.error().empty()) return a.error();
    return a.frames_size() == 10 ? "" : "expected 10 frames, got " + std::to_string(a.frames_size());
  }
};

// Created on first use and kept until the process exits, so both variants, and repeated calls of
// the benchmark function, use the same processes.
Peers& Shared() {
  static Peers peers;
  return peers;
}

void BM_QueryData(benchmark::State& state) {
  const bool auth = state.range(0) != 0;
  Peers& p = Shared();
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  // Built once, outside the timed loop, so the measurement leaves out assembling the request.
  auto req = p.Request(auth);
  // The first call builds the instance and, with authentication, fetches
  // the token: only cached-token calls are timed.
  if (std::string err = p.Query(req); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  // Read after the warm-up call, so that its request is not counted; the counters also still hold
  // those of earlier runs.
  long with0 = p.with_token, without0 = p.without_token;
  for (auto _ : state) {
    if (std::string err = p.Query(req); !err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
  }
  // Each timed call reached the server, with a token exactly when authenticated.
  long with = p.with_token - with0, without = p.without_token - without0;
  // With 500 iterations and authentication, with must be 500 and without 0. Otherwise calls were
  // answered without reaching the server, were sent more than once or lacked the token, and the
  // timing would not mean what the label says.
  if ((auth ? with : without) != static_cast<long>(state.iterations()) || (auth ? without : with) != 0) {
    state.SkipWithError("the server saw other requests than expected");
  }
  state.SetLabel(auth ? "clientsecret (token cached)" : "no authentication");
}
// Argument 0 runs without authentication and 1 with it. Real time is used because the work happens
// in other processes, which this thread's CPU time would miss.
BENCHMARK(BM_QueryData)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
