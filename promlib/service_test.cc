/*
 * Runs a Service against a local HTTP server with scripted answers and checks health results, the
 * error for an empty batch and the routing of resource calls. The tests build the service with the
 * default HTTP provider and no extension, and describe the data source through Context.
 * FakePrometheus gives the answers set by Script and notes the paths asked for, which is how the
 * routing test sees where a call ended up.
 */
#include "promlib/service.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

namespace promlib {
namespace {

// A stand-in Prometheus whose answers the test scripts.
class FakePrometheus {
 public:
  // The routes are set before the thread starts, and the constructor returns only when the server
  // is running, so url can be used at once.
  FakePrometheus() {
    srv_.Post("/api/v1/query", [this](const httplib::Request&, httplib::Response& res) {
      // Has to come before the lock below: Record takes the same mutex, and locking a std::mutex
      // twice on one thread would deadlock.
      Record("/api/v1/query");
      std::lock_guard<std::mutex> lock(mu_);
      res.status = query_status_;
      res.set_content(query_body_, "application/json");
    });
    srv_.Get("/api/v1/status/buildinfo", [this](const httplib::Request&, httplib::Response& res) {
      Record("/api/v1/status/buildinfo");
      std::lock_guard<std::mutex> lock(mu_);
      res.status = buildinfo_status_;
      res.set_content(buildinfo_body_, "application/json");
    });
    // Notes requests for paths without a route, which end as 404. The routing test needs this for
    // its search paths, as only the query and buildinfo paths have handlers.
    srv_.set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (res.status == 404) Record(req.path);
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~FakePrometheus() {
    // stop comes first, because the thread ends only when listen_after_bind returns.
    srv_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Replaces both answers under one lock, so a handler cannot see a half-changed script. Paths
  // recorded earlier are kept, which is why ResourceRouting compares sizes.
  void Script(int query_status, std::string query_body, int bi_status, std::string bi_body) {
    std::lock_guard<std::mutex> lock(mu_);
    query_status_ = query_status;
    query_body_ = std::move(query_body);
    buildinfo_status_ = bi_status;
    buildinfo_body_ = std::move(bi_body);
  }
  // Returns a copy made under the lock, since a server thread may append while the test looks at
  // the list.
  std::vector<std::string> paths() {
    std::lock_guard<std::mutex> lock(mu_);
    return paths_;
  }

 private:
  // Takes the lock itself, so the caller must not hold it.
  void Record(const std::string& p) {
    std::lock_guard<std::mutex> lock(mu_);
    paths_.push_back(p);
  }
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  // Until Script is called, both routes answer 200 with an empty body.
  int query_status_ = 200;
  std::string query_body_;
  int buildinfo_status_ = 200;
  std::string buildinfo_body_;
  std::vector<std::string> paths_;
};

// An answer to an instant query in Prometheus's format: a scalar is a pair of time and value, with
// the value as text, so this is 2 at time 4.
constexpr char kTwo[] = R"({"status":"success","data":{"resultType":"scalar","result":[4,"2"]}})";

// Builds the context the host would pass along. The ID and UID are the same in each test; the URL
// and the settings JSON are what varies, and "{}" leaves the options unset.
backend::PluginContext Context(const std::string& url, const std::string& json = "{}") {
  backend::PluginContext pc;
  pc.PluginID = "vistrel-nimbral-datasource";
  auto ds = std::make_shared<backend::DataSourceInstanceSettings>();
  ds->ID = 1;
  ds->UID = "uid";
  ds->Type = "vistrel-nimbral-datasource";
  ds->URL = url;
  ds->JSONData = json;
  pc.DataSourceInstanceSettings = ds;
  pc.VistrelConfig = std::make_shared<const sdk::config::VistrelCfg>();
  return pc;
}

// Reports success for each response, so an empty list after a call means that nothing was sent.
struct Collect : backend::CallResourceResponseSender {
  std::vector<backend::CallResourceResponse> got;
  core::Error Send(const backend::CallResourceResponse& r) override {
    got.push_back(r);
    return core::Error();
  }
};

// The query answer decides the health status, while buildinfo affects only the details: a 404 or
// malformed buildinfo still gives OK, with empty details.
TEST(Service, HealthCheckAndHeuristics) {
  FakePrometheus prom;
  auto svc = NewService(std::nullopt, backend::log::New(), nullptr);
  struct {
    const char* name;
    int query_status;
    std::string query_body;
    int bi_status;
    std::string bi_body;
    backend::HealthStatus status;
    std::string message_suffix;
    // Among the readable buildinfo answers, those with at least one feature expect Ruvok and
    // rulerApiEnabled true, even when ruler_config_api is not among them. Empty, null or absent
    // features expect Prometheus and false. A number as a feature value makes the answer
    // unreadable, whereas null is accepted.
    std::string details;
  } cases[] = {
      {"prometheus", 200, kTwo, 200, R"({"status":"success","data":{"version":"2.42.0","features":{}}})",
       backend::HealthStatus::OK, "Successfully queried the Prometheus API.",
       R"({"application":"Prometheus","features":{"rulerApiEnabled":false}})"},
      {"ruvok", 200, kTwo, 200, R"({"status":"success","data":{"features":{"ruler_config_api":"true"}}})",
       backend::HealthStatus::OK, "Successfully queried the Prometheus API.",
       R"({"application":"Ruvok","features":{"rulerApiEnabled":true}})"},
      // Null stands for an absent object or text, as in a decoded record.
      {"null data", 200, kTwo, 200, R"({"status":"success","data":null})", backend::HealthStatus::OK,
       "Successfully queried the Prometheus API.",
       R"({"application":"Prometheus","features":{"rulerApiEnabled":false}})"},
      {"null feature value", 200, kTwo, 200, R"({"data":{"features":{"a":"x","b":null}}})",
       backend::HealthStatus::OK, "Successfully queried the Prometheus API.",
       R"({"application":"Ruvok","features":{"rulerApiEnabled":true}})"},
      {"feature of the wrong kind", 200, kTwo, 200, R"({"data":{"features":{"a":"x","b":1}}})",
       backend::HealthStatus::OK, "Successfully queried the Prometheus API.", ""},
      {"text after the object", 200, kTwo, 200, R"({"data":{"features":{}}} x)", backend::HealthStatus::OK,
       "Successfully queried the Prometheus API.", ""},
      {"no buildinfo", 200, kTwo, 404, "not found", backend::HealthStatus::OK,
       "Successfully queried the Prometheus API.", ""},
      {"query rejected", 400, R"({"status":"error","errorType":"bad_data","error":"parse error"})", 200, "{}",
       backend::HealthStatus::ERROR, " - There was an error returned querying the Prometheus API.",
       R"({"application":"Prometheus","features":{"rulerApiEnabled":false}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prom.Script(c.query_status, c.query_body, c.bi_status, c.bi_body);
    backend::CheckHealthRequest req;
    req.PluginContext = Context(prom.url());
    auto out = svc->CheckHealth(core::Context(), &req);
    // Asserted because the lines below dereference it. A data source in bad health is reported
    // through the response's status, so the call's own error stays nil even in the rejected
    // query's case.
    ASSERT_TRUE(out.response);
    EXPECT_TRUE(out.error.nil());
    EXPECT_EQ(out.response->Status, c.status) << out.response->Message;
    const std::string& m = out.response->Message;
    // The size test comes first because the subtraction would wrap around for a message shorter
    // than the suffix.
    EXPECT_TRUE(m.size() >= c.message_suffix.size() &&
                m.compare(m.size() - c.message_suffix.size(), std::string::npos, c.message_suffix) == 0)
        << m;
    // A message for a healthy source is fixed and compared whole. In the failing case, text from
    // the error comes before the suffix, so only the end is checked.
    if (c.status == backend::HealthStatus::OK) {
      EXPECT_EQ(m, c.message_suffix);
    }
    EXPECT_EQ(out.response->JSONDetails, c.details);
  }
}

TEST(Service, BadSettingsAndEmptyBatches) {
  auto svc = NewService(std::nullopt, backend::log::New(), nullptr);
  backend::CheckHealthRequest req;
  // PUT is refused while the settings are read, so the instance is not built and the address is
  // not contacted.
  req.PluginContext = Context("http://127.0.0.1:1", R"({"httpMethod":"PUT"})");
  auto out = svc->CheckHealth(core::Context(), &req);
  ASSERT_TRUE(out.response);
  EXPECT_EQ(out.response->Status, backend::HealthStatus::ERROR);
  // This start of the text is added by the factory in newInstanceSettings, which shows that the
  // step that failed is named to the user.
  EXPECT_EQ(out.response->Message.rfind("error reading settings: ", 0), 0u) << out.response->Message;
  EXPECT_NE(out.response->Message.find(" - error getting datasource info"), std::string::npos);

  backend::QueryDataRequest empty;
  empty.PluginContext = Context("http://127.0.0.1:1");
  // QueryData turns the empty batch away before it looks up an instance, so this part needs no
  // server. The response is present but empty, and the error comes with it.
  auto q = svc->QueryData(core::Context(), &empty);
  ASSERT_TRUE(q.response);
  EXPECT_TRUE(q.response->Responses.empty());
  EXPECT_EQ(q.error.message(), "query contains no queries");
}

// Each path is tried with and without a leading slash in one of its forms, and both have to reach
// the server as an absolute path.
TEST(Service, ResourceRouting) {
  FakePrometheus prom;
  prom.Script(200, kTwo, 200, R"({"status":"success","data":{}})");
  auto svc = NewService(std::nullopt, backend::log::New(), nullptr);
  struct {
    const char* path;
    const char* reaches;  // the server path it should reach, or "" for none
  } cases[] = {
      {"api/v1/status/buildinfo", "/api/v1/status/buildinfo"},
      {"/api/v1/status/buildinfo", "/api/v1/status/buildinfo"},
      {"api/v1/search/metric_names", "/api/v1/search/metric_names"},
      {"/api/v1/search/label_names", "/api/v1/search/label_names"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The size before the call shows that the last path was added by this case and is not left
    // over from the one before.
    std::size_t before = prom.paths().size();
    backend::CallResourceRequest req;
    req.PluginContext = Context(prom.url());
    req.Path = c.path;
    req.Method = "GET";
    req.URL = c.path;
    Collect sender;
    svc->CallResource(core::Context(), &req, &sender);
    auto paths = prom.paths();
    ASSERT_GT(paths.size(), before);
    EXPECT_EQ(paths.back(), c.reaches);
    // The search paths have no route and are answered with 404, yet the sender is still expected
    // to receive something.
    EXPECT_FALSE(sender.got.empty());
  }
}

}  // namespace
}  // namespace promlib
