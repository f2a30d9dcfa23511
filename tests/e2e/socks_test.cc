// A data source that asks for the host's secure SOCKS proxy, end to end:
// the plugin binary started through the plugin framework client queries a
// real Prometheus through stunnel (TLS 1.3 with client certificates) and
// danted (SOCKS5 with a password), and never directly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "backend.pb.h"
#include "tests/host/host_client.h"
#include "tests/support/prometheus_server.h"
#include "tests/support/socks_proxy.h"

namespace {

using testsupport::HostProcess;
namespace fs = std::filesystem;

// Checks that a data source set up for the secure SOCKS proxy reaches Prometheus through that
// proxy alone. The fixture starts Prometheus, danted, stunnel and the plugin's host, and the
// request built per query carries both the data source's proxy settings and the host's proxy
// configuration. The test proves the path from two sides: danted's log must name the user and the
// target, and once the proxy is stopped a query must fail while Prometheus's own request counter
// stands still.
constexpr char kServerName[] = "socks.vistrel.test";

// Query API requests the server has answered so far, as it counts them.
double QueryRequests(const testsupport::PrometheusServer& prom) {
  // This scrape is served by another handler than the query API, so reading the counter does not
  // raise it.
  auto r = prom.Get("/metrics");
  // A failed scrape gives -1, which no real count can be; the caller's lower bound of 2 then stops
  // the test.
  if (!r.ok() || r->status != 200) return -1;
  // Matches each handler whose path starts with /api/v1/query, with any other labels around it;
  // the number may be in exponent form, such as 1e+06.
  std::regex line(R"(prometheus_http_requests_total\{[^}]*handler="/api/v1/query[^"]*"[^}]*\} ([0-9.e+]+))");
  double sum = 0;
  for (std::sregex_iterator it(r->body.begin(), r->body.end(), line), end; it != end; ++it) {
    // Series that differ in labels such as the status code are added up: 2 and 1 give 3.
    sum += std::stod((*it)[1]);
  }
  return sum;
}

class SecureSocksE2E : public ::testing::Test {
 protected:
  // A skip or a fatal failure here keeps the test body from running, but TearDown still runs, so
  // it has to cope with a half-built fixture.
  void SetUp() override {
    if (!testsupport::SocksProxyAvailable()) GTEST_SKIP() << "danted, stunnel4 or nss_wrapper missing";
    if (!testsupport::PrometheusServer::Available()) GTEST_SKIP() << "prometheus missing";
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = ::testing::TempDir() + "socks_e2e_" + std::to_string(getpid());
    fs::create_directories(dir_);
    auto pki = testsupport::TestPKI::Make(dir_, kServerName);
    ASSERT_TRUE(pki.ok()) << pki.error().message();
    pki_ = pki.value();
    // Start returns something that is true on failure, hence ASSERT_FALSE.
    ASSERT_FALSE(prom_.Start());
    ASSERT_FALSE(danted_.Start(dir_));
    // Needs danted to be running already, because stunnel forwards to the port danted got.
    ASSERT_FALSE(stunnel_.Start(dir_, danted_.port(), {pki_.server_cert, pki_.server_key, pki_.ca_cert}));
    testsupport::HostOptions opts;
    opts.plugin_path = PLUGIN_BINARY;
    opts.log_path = dir_ + "/plugin.log";
    auto host = HostProcess::Start(opts);
    ASSERT_TRUE(host.ok()) << host.error().message();
    host_ = std::move(host).value();
  }
  void TearDown() override {
    host_.reset();
    stunnel_.Stop();
    danted_.Stop();
    prom_.Stop();
    // The name is still empty when SetUp skipped before choosing a directory.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  pluginv2::QueryDataRequest Request() {
    pluginv2::QueryDataRequest req;
    auto* pc = req.mutable_plugincontext();
    pc->set_orgid(1);
    pc->set_pluginid("vistrel-nimbral-datasource");
    auto* ds = pc->mutable_datasourceinstancesettings();
    ds->set_id(9);
    ds->set_uid("socks-e2e");
    ds->set_name("Behind the proxy");
    // The real address of Prometheus, reachable without the proxy too, so a direct connection
    // would succeed and show up in the counter.
    ds->set_url(prom_.url());
    ds->set_jsondata(
        R"({"httpMethod":"POST","enableSecureSocksProxy":true,"secureSocksProxyUsername":"vistrel"})");
    (*ds->mutable_decryptedsecurejsondata())["secureSocksProxyPassword"] = "socks-secret";
    ds->set_lastupdatedms(1);
    auto& cfg = *pc->mutable_vistrelconfig();
    cfg["VL_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED"] = "true";
    cfg["VL_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT_VAL"] = testsupport::TestPKI::Read(pki_.client_cert);
    cfg["VL_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL"] = testsupport::TestPKI::Read(pki_.client_key);
    cfg["VL_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT_VALS"] = testsupport::TestPKI::Read(pki_.ca_cert);
    cfg["VL_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS"] = stunnel_.address();
    // The certificates are made for this name, while the plugin dials stunnel's address, so the
    // name is passed separately.
    cfg["VL_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME"] = kServerName;
    req.set_format(pluginv2::JSON);
    auto* q = req.add_queries();
    q->set_refid("A");
    // A constant expression needs no stored series: it gives 42 on a Prometheus that has just
    // started.
    q->set_json(R"j({"expr":"vector(6 * 7)","instant":true})j");
    q->set_intervalms(1000);
    q->set_maxdatapoints(100);
    std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    q->mutable_timerange()->set_fromepochms(now - 60000);
    q->mutable_timerange()->set_toepochms(now);
    return req;
  }

  pluginv2::DataResponse Query() {
    auto r = host_->Call("/pluginv2.Data/QueryData", Request().SerializeAsString());
    pluginv2::QueryDataResponse resp;
    // r.ok() tells whether the call could be made at all, r->ok whether the plugin answered it
    // with success.
    EXPECT_TRUE(r.ok() && r->ok) << (r.ok() ? r->message : r.error().message());
    if (r.ok() && !resp.ParseFromString(r->response)) ADD_FAILURE() << "not a QueryDataResponse";
    // A missing answer becomes an empty DataResponse: its error is empty as well, so it is the
    // checks on status and frame count that catch it.
    return resp.responses().count("A") ? resp.responses().at("A") : pluginv2::DataResponse();
  }

  std::string dir_;
  testsupport::TestPKI pki_;
  testsupport::PrometheusServer prom_;
  testsupport::Danted danted_;
  testsupport::Stunnel stunnel_;
  std::unique_ptr<HostProcess> host_;
};

TEST_F(SecureSocksE2E, QueriesGoThroughTheProxyAndNeverDirect) {
  // Two passes with the same settings, which also bring the request counter to at least 2 for the
  // check further down.
  for (int i = 0; i < 2; i++) {
    auto a = Query();
    ASSERT_TRUE(a.error().empty()) << a.error();
    EXPECT_EQ(a.status(), 200);
    ASSERT_EQ(a.frames_size(), 1);
    const std::string& frame = a.frames(0);
    // The value column comes last in the frame's JSON and holds the single value 42.
    EXPECT_NE(frame.find(",[42]]"), std::string::npos) << frame;
  }
  // danted saw the plugin's connection to Prometheus, as the test user.
  std::string target = "127.0.0.1." + std::to_string(prom_.port());
  std::string log = danted_.log();
  EXPECT_NE(log.find("username%vistrel@"), std::string::npos) << log;
  EXPECT_NE(log.find(target), std::string::npos) << log;

  // With the proxy gone, the query fails downstream and Prometheus hears
  // nothing from the plugin.
  stunnel_.Stop();
  danted_.Stop();
  // Prometheus keeps running, so a plugin that fell back to a direct connection would get an
  // answer and raise this count.
  double before = QueryRequests(prom_);
  ASSERT_GE(before, 2);
  auto a = Query();
  EXPECT_FALSE(a.error().empty());
  EXPECT_EQ(a.errorsource(), "downstream") << a.error();
  // The error must name the proxy's address, which shows that the dial to the proxy failed and not
  // one to Prometheus.
  EXPECT_NE(a.error().find("socks connect tcp " + stunnel_.address()), std::string::npos) << a.error();
  EXPECT_EQ(QueryRequests(prom_), before);
}

}  // namespace
