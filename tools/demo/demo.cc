// A guided tour for newcomers: starts a local Prometheus that scrapes
// itself, starts the plugin the way the host does, and shows a health check,
// range queries (as tables and text charts), a label-values call, and the
// same Prometheus behind a proxy that admits only Entra-style tokens, which
// the plugin gets from a local identity provider with a client secret.
#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "azure/azidentity/testcerts.h"
#include "backend.pb.h"
#include "sdk/data/frame.h"
#include "tests/host/host_client.h"
#include "tests/idp/node_peer.h"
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

// The values of a frame's first numeric field, as a sparkline and a small
// chart with the value axis on the left, one column per point.
void PrintChart(const sdk::data::Frame& frame) {
  // Field 0 is taken to be the time column, so a chart needs a second field.
  if (frame.Fields.size() < 2) return;
  std::vector<double> v;
  for (std::size_t r = 0; r < frame.Fields[1]->Len(); r++) {
    // A point without a finite number is dropped, because NaN or infinity would spoil the scale.
    // The columns therefore count kept points, not time steps.
    auto x = frame.FloatAt(1, r);
    if (x.ok() && std::isfinite(*x)) v.push_back(*x);
  }
  if (v.size() < 8) return;  // too few points to show a shape
  auto [lo_it, hi_it] = std::minmax_element(v.begin(), v.end());
  // A flat series gets a span of 1, which avoids dividing by zero and puts all its points at the
  // bottom.
  double lo = *lo_it, hi = *hi_it, span = hi > lo ? hi - lo : 1;
  static const char* const kBars[] = {"\u2581", "\u2582", "\u2583", "\u2584",
                                      "\u2585", "\u2586", "\u2587", "\u2588"};
  std::string spark;
  // Scales to 8 levels. With lo 10 and hi 30, x = 20 gives 10 / 20 * 8 = 4, the fifth bar; x = 30
  // gives 8, one past the last index, which min turns into 7.
  for (double x : v) spark += kBars[std::min(7, static_cast<int>((x - lo) / span * 8))];
  std::printf("   %s  (%zu points, min %g, max %g)\n", spark.c_str(), v.size(), lo, hi);
  constexpr int kHeight = 8;
  for (int row = kHeight - 1; row >= 0; row--) {
    // Rows run from the top down, and level is the value at each row's height: for 10 to 30, row 7
    // is 30, row 4 is about 21.43 and row 0 is 10.
    double level = lo + span * row / (kHeight - 1);
    std::string line;
    for (double x : v) {
      // Rounds to the nearest row, unlike the sparkline, which truncates. For 10 to 30, x = 20
      // gives 0.5 * 7 = 3.5, rounded to row 4. That row gets the '*', the rows below it get ':'
      // and those above stay blank.
      int cell = static_cast<int>(std::lround((x - lo) / span * (kHeight - 1)));
      line += cell == row ? '*' : (cell > row ? ':' : ' ');
    }
    std::printf("   %12.6g |%s\n", level, line.c_str());
  }
  // The two words take 12 columns together, so 60 points leave a gap of 48 and "newest" ends under
  // the last point. With 12 points or fewer, one space still separates them.
  std::printf("   %12s +%s\n   %12s  oldest%*snewest\n\n", "", std::string(v.size(), '-').c_str(), "",
              static_cast<int>(v.size() > 12 ? v.size() - 12 : 1), "");
}

// Prints each frame of a QueryData answer as a table (up to max_rows rows)
// and, for range results, a chart; returns false on a decoding error.
bool PrintFrames(const pluginv2::QueryDataResponse& qres, int max_rows, bool chart) {
  for (const auto& [ref, dr] : qres.responses()) {
    // A query's own error is printed and does not stop the loop; only a frame that cannot be
    // decoded makes the result false.
    std::printf("   refId %s: status %d%s%s, %d frame(s)\n", ref.c_str(), dr.status(),
                dr.error().empty() ? "" : ", error: ", dr.error().c_str(), dr.frames_size());
    for (const auto& bytes : dr.frames()) {
      auto frame = sdk::data::FrameFromJSON(bytes);
      if (!frame.ok()) {
        std::fprintf(stderr, "demo failed: %s\n", frame.error().message().c_str());
        return false;
      }
      if ((*frame)->Fields.empty()) continue;  // an error's empty frame
      auto table = (*frame)->StringTable(6, max_rows);
      std::printf("%s\n", table.ok() ? table->c_str() : table.error().message().c_str());
      if (chart) PrintChart(**frame);
    }
  }
  return true;
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------------------
// Azure authentication against local peers

constexpr char kDemoTenant[] = "demo-tenant";
constexpr char kDemoClient[] = "demo-app";
constexpr char kDemoSecret[] = "demo-client-secret";
// Must be the same in three places: the cloud's prometheusResourceId, the identity provider's
// resources and the proxy's --audience. A token for another resource would not match what the
// proxy is told to admit.
constexpr char kDemoResource[] = "https://prometheus.demo.local";

void WriteDemoCertificates(const std::string& dir) {
  namespace tc = azure::azidentity::testing;
  auto ca = tc::MakeTestCert("demo CA", true, true);
  auto server =
      tc::MakeTestCert("127.0.0.1", true, false, ca.cert_pem, ca.key_pem, "IP:127.0.0.1,DNS:localhost");
  testidp::WriteFile(dir + "/ca.pem", ca.cert_pem);
  testidp::WriteFile(dir + "/server.pem", server.cert_pem);
  testidp::WriteFile(dir + "/server.key", server.key_pem);
  testidp::WriteFile(dir + "/signing.key", tc::MakeTestCert("demo token signer", true).key_pem);
}

std::size_t CountLines(const std::string& path) {
  std::ifstream in(path);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += !line.empty();
  return n;
}

// The data source behind the proxy; with a secret, it authenticates with
// the "clientsecret" credential in the custom cloud "DemoCloud".
pluginv2::PluginContext AzureContext(const std::string& proxy_url, const std::string& authority, bool auth) {
  pluginv2::PluginContext pc = Context(proxy_url);
  auto* ds = pc.mutable_datasourceinstancesettings();
  // Each of the three data sources has its own id and uid: 1 comes from Context, 2 is without
  // authentication and 3 is with it.
  ds->set_id(auth ? 3 : 2);
  ds->set_uid(auth ? "demo-azure" : "demo-no-auth");
  if (!auth) return pc;
  auto& cfg = *pc.mutable_vistrelconfig();
  cfg["VLAZPL_AZURE_AUTH_ENABLED"] = "true";
  // These JSON texts are joined without escaping, so the authority and the demo constants must not
  // contain quotes or backslashes.
  cfg["VLAZPL_AZURE_CLOUDS_CONFIG"] =
      std::string(R"([{"name":"DemoCloud","displayName":"Demo cloud","aadAuthority":")") + authority +
      R"(","properties":{"prometheusResourceId":")" + kDemoResource + R"("}}])";
  // Replaces the JSON that Context set, so the method and interval are repeated here. The secret
  // is not part of it and travels in the decrypted secure map under its own key.
  ds->set_jsondata(std::string(R"({"httpMethod":"POST","timeInterval":"1s","azureCredentials":{)") +
                   R"("authType":"clientsecret","azureCloud":"DemoCloud","tenantId":")" + kDemoTenant +
                   R"(","clientId":")" + kDemoClient + R"("}})");
  (*ds->mutable_decryptedsecurejsondata())["azureClientSecret"] = kDemoSecret;
  return pc;
}

std::string ProxyStats(int port) {
  httplib::Client c("127.0.0.1", port);
  auto res = c.Get("/-/authproxy/stats");
  return res && res->status == 200 ? res->body : "(unavailable)";
}

int AzureTour(testsupport::HostProcess& host, const std::string& prom_url, const std::string& dir) {
  std::printf("\n== Azure authentication: Prometheus behind a proxy that admits only Entra-style tokens\n");
  if (sdk::core::Error e = testidp::CheckInstalled()) return Fail(e.message());
  std::string log = dir + "/idp-requests.jsonl";
  // Points the provider at files that WriteDemoCertificates made in the same dir, so that must
  // have run before. requestLog names the file whose lines are counted at the end.
  testidp::WriteFile(dir + "/idp.json", R"({"tlsCert":")" + dir + R"(/server.pem","tlsKey":")" + dir +
                                            R"(/server.key","signingKey":")" + dir +
                                            R"(/signing.key","resources":[")" + kDemoResource +
                                            R"("],"requestLog":")" + log + R"(","clients":[{"tenant":")" +
                                            kDemoTenant + R"(","clientId":")" + kDemoClient +
                                            R"(","secret":")" + kDemoSecret + R"("}]})");
  testidp::NodePeer idp, proxy;
  // The provider has to be up first: its port is part of the authority, which the proxy needs for
  // its --jwks address and the plugin for its cloud configuration.
  if (sdk::core::Error e = idp.Start({"idp.mjs", {dir + "/idp.json"}})) return Fail(e.message());
  std::string authority = "https://127.0.0.1:" + std::to_string(idp.port()) + "/";
  std::printf("   identity provider (oidc-provider): %s%s/oauth2/v2.0/token, client %s\n", authority.c_str(),
              kDemoTenant, kDemoClient);
  if (sdk::core::Error e =
          proxy.Start({"authproxy.mjs",
                       {"--jwks", authority + kDemoTenant + "/discovery/v2.0/keys", "--audience",
                        kDemoResource, "--upstream", prom_url, "--cacert", dir + "/ca.pem"}})) {
    return Fail(e.message());
  }
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  std::printf("   proxy: %s -> %s, admitting tokens for %s\n", proxy_url.c_str(), prom_url.c_str(),
              kDemoResource);

  // Prints the plugin's verdict whatever it is, and returns non-zero only when the call itself
  // fails. This lets the check that the proxy refuses be shown without ending the tour.
  auto health = [&](const pluginv2::PluginContext& pc) -> int {
    pluginv2::CheckHealthRequest req;
    *req.mutable_plugincontext() = pc;
    auto h = host.Call("/pluginv2.Diagnostics/CheckHealth", req.SerializeAsString());
    // Two levels can fail: without a result only h.error() is there to read, while a result with
    // ok false carries its own message.
    if (!h.ok() || !h->ok) return Fail(h.ok() ? h->message : h.error().message());
    pluginv2::CheckHealthResponse res;
    res.ParseFromString(h->response);
    std::printf("   status: %s\n   message: %s\n",
                pluginv2::CheckHealthResponse::HealthStatus_Name(res.status()).c_str(),
                res.message().c_str());
    return 0;
  };

  std::printf("\n== CheckHealth of a data source without Azure authentication (the proxy refuses it)\n");
  if (int rc = health(AzureContext(proxy_url, authority, false))) return rc;

  std::printf("\n== CheckHealth with the \"clientsecret\" credential, cloud \"DemoCloud\" (authority %s)\n",
              authority.c_str());
  auto pc = AzureContext(proxy_url, authority, true);
  if (int rc = health(pc)) return rc;

  std::printf("\n== QueryData through the proxy, authenticated: up, and the sine wave of the last minute\n");
  pluginv2::QueryDataRequest q;
  *q.mutable_plugincontext() = pc;
  q.set_format(pluginv2::JSON);
  std::int64_t now = NowMs();
  auto* up = q.add_queries();
  up->set_refid("UP");
  up->mutable_timerange()->set_fromepochms(now - 30000);
  up->mutable_timerange()->set_toepochms(now);
  up->set_json(R"json({"refId":"UP","expr":"up","instant":true,"legendFormat":"{{job}}"})json");
  auto* wave = q.add_queries();
  wave->set_refid("W");
  wave->set_intervalms(2000);
  wave->set_maxdatapoints(60);
  // The sine repeats every 2 * pi * 10, about 63 seconds, so this minute shows roughly one full
  // wave between 10 and 30, in about 30 steps of 2 s.
  wave->mutable_timerange()->set_fromepochms(now - 60000);
  wave->mutable_timerange()->set_toepochms(now);
  // The json delimiter is needed because the expression ends in a bracket right before a quote,
  // which would close a raw string without a delimiter.
  wave->set_json(
      R"json({"refId":"W","expr":"20 + 10 * sin(vector(time()) / 10)","range":true,"interval":"2s"})json");
  for (int i = 0; i < 3; i++) {
    auto qd = host.Call("/pluginv2.Data/QueryData", q.SerializeAsString());
    if (!qd.ok() || !qd->ok) return Fail(qd.ok() ? qd->message : qd.error().message());
    // Sending the batch three times gives the token count printed below something to be measured
    // against: four plugin calls in all with this credential.
    if (i < 2) continue;  // the same batch three times; the last one is shown
    pluginv2::QueryDataResponse qres;
    qres.ParseFromString(qd->response);
    if (!PrintFrames(qres, 8, true)) return 1;
  }
  std::printf(
      "   token requests the identity provider received for 1 health check and 3 query batches: %zu\n",
      CountLines(log));
  std::printf("   proxy: %s\n   (stopping the identity provider and the proxy)\n",
              ProxyStats(proxy.port()).c_str());
  return 0;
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
  // The port is not known yet; StartOnce puts it in place of {{PORT}} once it has picked one.
  popts.config_yaml =
      "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: prometheus\n"
      "    static_configs:\n      - targets: ['127.0.0.1:{{PORT}}']\n";
  if (sdk::core::Error e = prom.Start(popts)) return Fail(e.message());
  std::printf("   %s, collecting a few seconds of samples...\n", prom.url().c_str());
  // At one scrape a second this allows about eight samples per series; PrintChart draws nothing
  // for fewer than eight points.
  std::this_thread::sleep_for(std::chrono::seconds(8));

  std::printf("== Starting the plugin through the plugin framework, as the host does\n");
  // The identity provider serves HTTPS with a certificate of a demo CA; the
  // plugin trusts that CA as an operator's private one, by SSL_CERT_FILE.
  std::string dir = testidp::TempDir("demo-azure");
  if (dir.empty()) return Fail("cannot make a folder for the demo's certificates");
  // Written before the plugin starts, since the CA file's path is passed in the plugin's
  // environment; the provider that uses the other files only starts later, in AzureTour.
  WriteDemoCertificates(dir);
  testsupport::HostOptions hopts;
  hopts.plugin_path = plugin;
  hopts.automtls = true;
  hopts.log_path = log_path;
  hopts.env = {{"SSL_CERT_FILE", dir + "/ca.pem"}};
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

  std::printf("\n== QueryData: two range queries and an instant one\n");
  std::printf("   A: samples Prometheus has ingested (a counter that climbs at each scrape), last 20 s\n");
  std::printf("   C: 20 + 10 * sin(vector(time()) / 10), computed by PromQL, last 2 minutes (a sine wave)\n");
  std::printf("   B: each job's last scrape duration, now\n");
  pluginv2::QueryDataRequest q;
  *q.mutable_plugincontext() = Context(prom.url());
  q.set_format(pluginv2::JSON);
  std::int64_t now = NowMs();
  auto* query = q.add_queries();
  query->set_refid("A");
  query->set_maxdatapoints(30);
  query->set_intervalms(1000);
  query->mutable_timerange()->set_fromepochms(now - 20000);
  query->mutable_timerange()->set_toepochms(now);
  query->set_json(
      R"json({"refId":"A","expr":"prometheus_tsdb_head_samples_appended_total{type=\"float\"}","range":true,"interval":"1s"})json");
  // The wave is computed from time(), not from stored samples, so it can fill the whole two
  // minutes although Prometheus has run for only seconds. 120 s at a 2 s step makes 60 steps, in
  // line with the maximum set here, and shows nearly two periods of 63 s.
  auto* wave = q.add_queries();
  wave->set_refid("C");
  wave->set_maxdatapoints(60);
  wave->set_intervalms(2000);
  wave->mutable_timerange()->set_fromepochms(now - 120000);
  wave->mutable_timerange()->set_toepochms(now);
  wave->set_json(
      R"json({"refId":"C","expr":"20 + 10 * sin(vector(time()) / 10)","range":true,"interval":"2s","legendFormat":"wave"})json");
  auto* instant = q.add_queries();
  instant->set_refid("B");
  instant->mutable_timerange()->set_fromepochms(now - 30000);
  instant->mutable_timerange()->set_toepochms(now);
  instant->set_json(
      R"json({"refId":"B","expr":"scrape_duration_seconds","instant":true,"legendFormat":"{{job}}"})json");
  auto qd = (*host)->Call("/pluginv2.Data/QueryData", q.SerializeAsString());
  if (!qd.ok() || !qd->ok) return Fail(qd.ok() ? qd->message : qd.error().message());
  pluginv2::QueryDataResponse qres;
  qres.ParseFromString(qd->response);
  // PrintFrames has already reported the decoding error, so the code is returned without Fail.
  if (!PrintFrames(qres, 70, true)) return 1;

  std::printf("== CallResource: api/v1/label/job/values\n");
  pluginv2::CallResourceRequest r;
  *r.mutable_plugincontext() = Context(prom.url());
  r.set_path("api/v1/label/job/values");
  r.set_method("GET");
  r.set_url("api/v1/label/job/values");
  testsupport::CallOptions stream;
  // With stream set, the reply's messages are read from responses, one CallResourceResponse each,
  // instead of from the single response field.
  stream.stream = true;
  auto rr = (*host)->Call("/pluginv2.Resource/CallResource", r.SerializeAsString(), stream);
  if (!rr.ok() || !rr->ok) return Fail(rr.ok() ? rr->message : rr.error().message());
  for (const auto& msg : rr->responses) {
    pluginv2::CallResourceResponse res;
    res.ParseFromString(msg);
    std::printf("   HTTP %d: %s\n", res.code(), res.body().c_str());
  }

  if (int rc = AzureTour(**host, prom.url(), dir); rc != 0) return rc;

  std::printf("\n== Stopping the plugin and Prometheus\n");
  // The plugin goes before Prometheus, so that it does not lose its data source while still
  // running.
  auto killed = (*host)->Kill();
  std::printf("   plugin exited: %s\n", killed.ok() && *killed ? "yes" : "no");
  prom.Stop();
  return 0;
}
