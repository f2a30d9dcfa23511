// Faults end to end: the plugin binary, started through the plugin framework
// client, meets a Prometheus and an identity endpoint that misbehave, and a
// host that cancels or dies. Every fault ends the call with the status and
// error source that tell the host whom to blame, before a generous bound,
// and the same plugin then answers a normal query from the real Prometheus.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend.pb.h"
#include "sdk/backend/httpclient/testserver.h"
#include "tests/host/host_client.h"
#include "tests/support/loaded_prometheus.h"
#include "tests/support/process.h"

namespace {

using sdk::backend::httpclient::testing::ClosedPort;
using sdk::backend::httpclient::testing::RawServer;
using sdk::backend::httpclient::testing::TestServer;
using testsupport::CallOptions;
using testsupport::HostProcess;
using testsupport::LoadedPrometheus;
using namespace std::chrono_literals;

// Far above what any case needs; a fault that hangs fails here instead.
constexpr auto kBound = 120s;
constexpr char kTenant[] = "tenant-faults";
constexpr char kCloud[] = "FaultCloud";
constexpr char kResource[] = "https://prometheus.faults.example";

// A latch a peer's thread opens and the test waits on, with a bound.
class Event {
 public:
  void Set() {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit = kBound) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Reads the request head; false when the client went away first.
bool ReadHead(int fd, std::string* head = nullptr) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) <= 0) return false;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  if (head) *head = std::move(got);
  return true;
}

void SendAll(int fd, const std::string& s);

// Whether the connection carries a query to hold; anything else (the
// warm-up's resource call) gets an empty 404 at once.
bool HeldQuery(int fd) {
  std::string head;
  if (!ReadHead(fd, &head)) return false;
  if (head.find("/api/v1/query") != std::string::npos) return true;
  SendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  return false;
}

// Blocks until the client closes its end (or the bound passes): a peer
// that never finishes, released only by the plugin giving up.
bool AwaitClientClose(int fd) {
  char buf[4096];
  auto until = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) < 0) return false;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

void SendAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

constexpr char kPartialHead[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4096\r\n\r\n"
    R"({"status":"success","data":{"resultType":"matrix","result":[{"metric":{"a":"b"},"values":[[1,"1")";

// What the test's fake peers saw, shared with their threads.
struct PeerState {
  Event request_seen;  // the first request reached the faulty peer
  Event client_gone;   // the plugin closed its end of a held request
  std::atomic<int> tokens_issued{0};
  std::atomic<int> stale_tokens{0};
  std::mutex mu;
  // Bearer token -> the moment the plugin should stop using it.
  std::map<std::string, std::chrono::steady_clock::time_point> renew_at;
};

// The faulty peers of one case. The data source points at prom_url; with
// an idp_url it holds a client secret credential of a cloud whose authority
// is that endpoint.
struct Peers {
  std::unique_ptr<RawServer> raw;
  std::unique_ptr<TestServer> idp;
  std::unique_ptr<TestServer> prom;
  std::string prom_url;
  std::string idp_url;
};

enum class Action { kQuery, kHostCancels, kHostDies };

struct FaultCase {
  const char* name;
  std::function<void(Peers&, PeerState&, const std::string& real_prom)> setup;
  Action action = Action::kQuery;
  int status = 0;
  const char* source = "";
  const char* error_part = "";
  int queries = 1;  // the batch size; every query gets the same outcome
  std::string json = R"({"httpMethod":"POST","timeInterval":"1s","timeout":2})";
  // The peer holds the request open: the plugin must close it when it gives up.
  bool held = false;
};

std::unique_ptr<RawServer> Raw(std::function<void(int)> handler, Peers& p) {
  auto raw = std::make_unique<RawServer>(std::move(handler));
  p.prom_url = raw->URL("");
  return raw;
}

// An identity endpoint whose token answers are made by answer; the
// Prometheus is the real one.
void FakeIdp(Peers& p, const std::string& real_prom,
             std::function<void(const httplib::Request&, httplib::Response&)> answer) {
  p.idp = std::make_unique<TestServer>();
  p.idp->server().Post(std::string("/") + kTenant + "/oauth2/v2.0/token", std::move(answer));
  p.idp->Start();
  p.idp_url = p.idp->URL("/");
  p.prom_url = real_prom;
}

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

const std::vector<FaultCase>& Cases() {
  static const std::vector<FaultCase> cases = [] {
    std::vector<FaultCase> c;
    c.push_back({"PrometheusRefusesConnections",
                 [](Peers& p, PeerState&, const std::string&) {
                   p.prom_url = "http://127.0.0.1:" + std::to_string(ClosedPort());
                 },
                 Action::kQuery, 502, "downstream", "connection refused"});
    c.push_back({"PrometheusResetsMidBody",
                 [](Peers& p, PeerState& s, const std::string&) {
                   p.raw = Raw(
                       [&s](int fd) {
                         if (!ReadHead(fd)) return;
                         SendAll(fd, kPartialHead);
                         linger l{1, 0};  // close with a reset, not a FIN
                         setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                         s.request_seen.Set();
                       },
                       p);
                 },
                 // The status line had arrived: the answer keeps it, with the error.
                 Action::kQuery, 200, "downstream", "connection reset by peer"});
    c.push_back({"PrometheusSlowerThanTheTimeout",
                 [](Peers& p, PeerState& s, const std::string&) {
                   p.raw = Raw(
                       [&s](int fd) {
                         if (!ReadHead(fd)) return;
                         s.request_seen.Set();
                         if (AwaitClientClose(fd)) s.client_gone.Set();
                       },
                       p);
                 },
                 Action::kQuery, 502, "downstream", ""});
    c.back().held = true;
    c.push_back({"PrometheusStallsMidBody",
                 [](Peers& p, PeerState& s, const std::string&) {
                   p.raw = Raw(
                       [&s](int fd) {
                         if (!ReadHead(fd)) return;
                         SendAll(fd, kPartialHead);
                         s.request_seen.Set();
                         if (AwaitClientClose(fd)) s.client_gone.Set();
                       },
                       p);
                 },
                 Action::kQuery, 200, "downstream", "context deadline exceeded"});
    c.back().held = true;
    for (int code : {500, 502}) {
      c.push_back({code == 500 ? "PrometheusAnswers500WithHtml" : "PrometheusAnswers502WithHtml",
                   [code](Peers& p, PeerState&, const std::string&) {
                     p.prom = std::make_unique<TestServer>();
                     auto html = [code](const httplib::Request&, httplib::Response& res) {
                       res.status = code;
                       res.set_content("<html><body><h1>Bad things</h1></body></html>", "text/html");
                     };
                     p.prom->server().Post(".*", html);
                     p.prom->server().Get(".*", html);
                     p.prom->Start();
                     p.prom_url = p.prom->URL("");
                   },
                   Action::kQuery, code, "downstream",
                   code == 500 ? "unexpected response with status code 500: <html>"
                               : "unexpected response with status code 502: <html>"});
    }
    c.push_back({"IdentityEndpointDown",
                 [](Peers& p, PeerState&, const std::string& real) {
                   p.idp_url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
                   p.prom_url = real;
                 },
                 Action::kQuery, 502, "downstream", "failed to retrieve Azure access token"});
    c.push_back({"IdentityEndpointSlow",
                 [](Peers& p, PeerState& s, const std::string& real) {
                   p.raw = std::make_unique<RawServer>([&s](int fd) {
                     if (!ReadHead(fd)) return;
                     s.request_seen.Set();
                     if (AwaitClientClose(fd)) s.client_gone.Set();
                   });
                   p.idp_url = p.raw->URL("/");
                   p.prom_url = real;
                 },
                 // The request's own timeout ends the wait for a token.
                 Action::kQuery, 502, "downstream", "Client.Timeout"});
    c.back().held = true;
    struct IdpAnswer {
      const char* name;
      int status;
      const char* body;
      const char* error_part;
    };
    for (const IdpAnswer& a : {
             IdpAnswer{"IdentityEndpointAnswers400", 400,
                       R"({"error":"invalid_client","error_description":"AADSTS7000215: bad secret"})",
                       "AADSTS7000215"},
             IdpAnswer{"IdentityEndpointAnswers500", 500, R"({"error":"server_error"})", "server_error"},
             IdpAnswer{"IdentityEndpointAnswersGarbage", 200, "<html>not a token</html>",
                       "failed to retrieve Azure access token"},
             IdpAnswer{"IdentityEndpointAnswersNoToken", 200, R"({"token_type":"Bearer","expires_in":3600})",
                       "failed to retrieve Azure access token"},
         }) {
      c.push_back({a.name,
                   [a](Peers& p, PeerState&, const std::string& real) {
                     FakeIdp(p, real, [a](const httplib::Request&, httplib::Response& res) {
                       res.status = a.status;
                       res.set_content(a.body, "application/json");
                     });
                   },
                   Action::kQuery, 502, "downstream", a.error_part});
    }
    // Tokens that are usable for two seconds: the batch's first requests are
    // held until theirs is due for renewal, so the rest of the batch must
    // run with a fresh one. The Prometheus in front refuses a token past
    // that point, so a stale one would show as a failed query.
    c.push_back({"TokenExpiresMidBatch",
                 [](Peers& p, PeerState& s, const std::string&) {
                   p.idp = std::make_unique<TestServer>();
                   p.idp->server().Post(std::string("/") + kTenant + "/oauth2/v2.0/token",
                                        [&s](const httplib::Request&, httplib::Response& res) {
                                          std::string token = "tok-" + std::to_string(++s.tokens_issued);
                                          {
                                            std::lock_guard<std::mutex> lock(s.mu);
                                            s.renew_at[token] = std::chrono::steady_clock::now() + 2s;
                                          }
                                          res.set_content(R"({"token_type":"Bearer","expires_in":122,)"
                                                          R"("access_token":")" +
                                                              token + "\"}",
                                                          "application/json");
                                        });
                   p.idp->Start();
                   p.idp_url = p.idp->URL("/");
                   p.prom = std::make_unique<TestServer>();
                   p.prom->server().Post(
                       "/api/v1/query_range", [&s](const httplib::Request& req, httplib::Response& res) {
                         std::string auth = req.get_header_value("Authorization");
                         std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
                         std::chrono::steady_clock::time_point renew;
                         {
                           std::lock_guard<std::mutex> lock(s.mu);
                           auto it = s.renew_at.find(token);
                           if (it == s.renew_at.end() || it->second <= std::chrono::steady_clock::now()) {
                             ++s.stale_tokens;
                             res.status = 401;
                             return;
                           }
                           renew = it->second;
                         }
                         std::this_thread::sleep_until(renew + 50ms);
                         res.set_content(R"({"status":"success","data":{"resultType":"matrix","result":[)"
                                         R"({"metric":{"__name__":"up"},"values":[[1700000000,"1"]]}]}})",
                                         "application/json");
                       });
                   p.prom->Start();
                   p.prom_url = p.prom->URL("");
                 },
                 Action::kQuery, 200, "", "", 12});
    c.back().json = R"({"httpMethod":"POST","timeInterval":"1s","timeout":60})";
    c.push_back({"HostCancelsMidAnswer",
                 [](Peers& p, PeerState& s, const std::string&) {
                   p.raw = Raw(
                       [&s](int fd) {
                         if (!HeldQuery(fd)) return;
                         SendAll(fd, kPartialHead);
                         s.request_seen.Set();
                         if (AwaitClientClose(fd)) s.client_gone.Set();
                       },
                       p);
                 },
                 Action::kHostCancels});
    c.push_back({"HostDiesMidCall",
                 [](Peers& p, PeerState& s, const std::string&) {
                   p.raw = Raw(
                       [&s](int fd) {
                         if (!HeldQuery(fd)) return;
                         SendAll(fd, kPartialHead);
                         s.request_seen.Set();
                         if (AwaitClientClose(fd)) s.client_gone.Set();
                       },
                       p);
                 },
                 Action::kHostDies});
    // The data source's timeout is long here: only the host ends the call.
    for (auto& fc : c) {
      if (fc.action != Action::kQuery) fc.json = R"({"httpMethod":"POST","timeInterval":"1s","timeout":600})";
    }
    return c;
  }();
  return cases;
}

class Faults : public ::testing::TestWithParam<FaultCase> {
 protected:
  static void SetUpTestSuite() {
    auto loaded = LoadedPrometheus::Start(EXPORTER_BINARY);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    prom_ = std::move(loaded).value().release();
  }
  static void TearDownTestSuite() {
    delete prom_;
    prom_ = nullptr;
  }

  std::unique_ptr<HostProcess> StartHost() {
    testsupport::HostOptions opts;
    opts.plugin_path = PLUGIN_BINARY;
    opts.log_path = ::testing::TempDir() + "faults_plugin_" + std::to_string(getpid()) + ".log";
    // A hung call fails the command instead of the test run.
    opts.command_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kBound);
    auto host = HostProcess::Start(opts);
    EXPECT_TRUE(host.ok()) << host.error().message();
    return host.ok() ? std::move(host).value() : nullptr;
  }

  static pluginv2::PluginContext Context(std::int64_t id, const std::string& url, const std::string& json,
                                         const std::string& idp_url) {
    pluginv2::PluginContext pc;
    pc.set_orgid(1);
    pc.set_pluginid("vistrel-nimbral-datasource");
    auto* ds = pc.mutable_datasourceinstancesettings();
    ds->set_id(id);
    ds->set_uid("faults-" + std::to_string(id));
    ds->set_name("Workspace");
    ds->set_url(url);
    ds->set_lastupdatedms(1);
    if (idp_url.empty()) {
      ds->set_jsondata(json);
      return pc;
    }
    auto& cfg = *pc.mutable_vistrelconfig();
    cfg["VLAZPL_AZURE_AUTH_ENABLED"] = "true";
    // Fewer workers than the fake peers' server threads, so that a held
    // request never waits for a thread.
    cfg["VL_CONCURRENT_QUERY_COUNT"] = "4";
    cfg["VLAZPL_AZURE_CLOUDS_CONFIG"] = std::string(R"([{"name":")") + kCloud + R"(","aadAuthority":")" +
                                        idp_url + R"(","properties":{"prometheusResourceId":")" + kResource +
                                        R"("}}])";
    std::string with_creds = json;
    with_creds.pop_back();
    with_creds += std::string(R"(,"azureCredentials":{"authType":"clientsecret","azureCloud":")") + kCloud +
                  R"(","tenantId":")" + kTenant + R"(","clientId":"faults-app"}})";
    ds->set_jsondata(with_creds);
    (*ds->mutable_decryptedsecurejsondata())["azureClientSecret"] = "faults-secret";
    return pc;
  }

  std::string Request(const pluginv2::PluginContext& pc, int queries) {
    pluginv2::QueryDataRequest req;
    *req.mutable_plugincontext() = pc;
    std::int64_t base_ms = prom_->base() * 1000;
    for (int i = 0; i < queries; ++i) {
      auto* q = req.add_queries();
      q->set_refid("Q" + std::to_string(i));
      q->set_json(R"({"expr":"e2e_temp","range":true,"interval":"1m"})");
      q->set_intervalms(60000);
      q->set_maxdatapoints(1000);
      q->mutable_timerange()->set_fromepochms(base_ms);
      q->mutable_timerange()->set_toepochms(base_ms + 3600 * 1000);
    }
    return req.SerializeAsString();
  }

  // A resource call the held-query peers answer at once.
  static void WarmUp(HostProcess& host, const pluginv2::PluginContext& pc) {
    pluginv2::CallResourceRequest req;
    *req.mutable_plugincontext() = pc;
    req.set_path("api/v1/labels");
    req.set_method("GET");
    req.set_url("api/v1/labels");
    CallOptions stream;
    stream.stream = true;
    auto r = host.Call("/pluginv2.Resource/CallResource", req.SerializeAsString(), stream);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  // A normal query against the real Prometheus, on a data source of its own.
  void ExpectServesNormally(HostProcess& host) {
    auto r = host.Call("/pluginv2.Data/QueryData",
                       Request(Context(99, prom_->url(), R"({"httpMethod":"POST"})", ""), 1));
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(r->ok) << r->message;
    pluginv2::QueryDataResponse resp;
    ASSERT_TRUE(resp.ParseFromString(r->response));
    const auto& q = resp.responses().at("Q0");
    EXPECT_TRUE(q.error().empty()) << q.error();
    EXPECT_EQ(q.frames_size(), 2);
  }

  static inline LoadedPrometheus* prom_ = nullptr;
};

TEST_P(Faults, EndsWithItsStatusAndSourceAndServingGoesOn) {
  ASSERT_NE(prom_, nullptr);
  const FaultCase& fc = GetParam();
  PeerState state;
  Peers peers;
  fc.setup(peers, state, prom_->url());
  auto host = StartHost();
  ASSERT_NE(host, nullptr);
  const pluginv2::PluginContext pc = Context(7, peers.prom_url, fc.json, peers.idp_url);

  switch (fc.action) {
    case Action::kQuery: {
      // The host tool's own command limit bounds the call.
      auto r = host->Call("/pluginv2.Data/QueryData", Request(pc, fc.queries));
      ASSERT_TRUE(r.ok()) << r.error().message();
      ASSERT_TRUE(r->ok) << r->message;
      pluginv2::QueryDataResponse resp;
      ASSERT_TRUE(resp.ParseFromString(r->response));
      ASSERT_EQ(resp.responses_size(), fc.queries);
      for (const auto& [ref, q] : resp.responses()) {
        EXPECT_EQ(q.status(), fc.status) << ref << ": " << q.error();
        EXPECT_EQ(q.errorsource(), fc.source) << ref << ": " << q.error();
        if (fc.status == 200 && *fc.error_part == '\0') {
          EXPECT_TRUE(q.error().empty()) << ref << ": " << q.error();
        } else {
          EXPECT_FALSE(q.error().empty()) << ref;
          EXPECT_NE(q.error().find(fc.error_part), std::string::npos) << ref << ": " << q.error();
          // The secret the credential holds never reaches the host.
          EXPECT_EQ(q.error().find("faults-secret"), std::string::npos) << q.error();
        }
      }
      if (fc.held) EXPECT_TRUE(state.client_gone.Wait()) << "the plugin left the held request open";
      EXPECT_EQ(state.stale_tokens.load(), 0);
      if (state.tokens_issued > 0) EXPECT_GE(state.tokens_issued.load(), 2) << "no renewal mid-batch";
      break;
    }
    case Action::kHostCancels: {
      // A first call builds the instance, so that the cancel below finds the
      // query's answer already under way.
      WarmUp(*host, pc);
      CallOptions opts;
      opts.cancel_after_ms = 2000;
      auto r = host->Call("/pluginv2.Data/QueryData", Request(pc, 1), opts);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_FALSE(r->ok);
      EXPECT_EQ(r->code, 1) << r->message;  // CANCELLED
      EXPECT_TRUE(state.request_seen.Wait());
      // The plugin drops the upstream request the host gave up on.
      EXPECT_TRUE(state.client_gone.Wait()) << "the upstream request outlived the cancelled call";
      break;
    }
    case Action::kHostDies: {
      const pid_t plugin = host->plugin_pid();
      const std::filesystem::path socket_dir = std::filesystem::path(host->address()).parent_path();
      WarmUp(*host, pc);
      HostProcess* raw_host = host.get();
      std::thread caller(
          [raw_host, &pc, this] { (void)raw_host->Call("/pluginv2.Data/QueryData", Request(pc, 1)); });
      ASSERT_TRUE(state.request_seen.Wait());
      ASSERT_EQ(kill(host->tool_pid(), SIGKILL), 0);
      caller.join();
      EXPECT_TRUE(testsupport::AwaitProcessExit(plugin, kBound)) << "the plugin outlived its host";
      EXPECT_TRUE(state.client_gone.Wait()) << "the upstream connection outlived the plugin";
      EXPECT_FALSE(std::filesystem::exists(socket_dir)) << "socket left behind";
      host.reset();
      // A new host's plugin serves as usual.
      host = StartHost();
      ASSERT_NE(host, nullptr);
      break;
    }
  }
  ExpectServesNormally(*host);
}

INSTANTIATE_TEST_SUITE_P(Table, Faults, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

}  // namespace
