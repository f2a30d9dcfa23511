/*
 * Tests the Azure hook at two levels: applyAssertionService and extendClientOpts on their own,
 * then whole health checks of a data source against a local HTTP server. The CheckHealth helper
 * builds the data source and the request, a fake credential factory supplies tokens, and
 * FakePrometheus records the Authorization headers that arrive. The last test also captures
 * standard error to see what gets logged.
 */
#include "pkg/azure.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "azure/aztokenprovider/testing_credentials.h"
#include "pkg/datasource.h"
#include "sdk/backend/httpclient/testserver.h"
#include "sdk/config/config.h"

namespace pkg {
namespace {

namespace azs = azure::azsettings;
namespace aztp = azure::aztokenprovider;

TEST(AzureHook, AssertionServiceSettingsFromTheEnvironment) {
  const std::map<std::string, std::string> env = {{"VL_PLUGIN_TOKENSVC_URL", "  https://tokens.local/ \n"},
                                                  {"VL_PLUGIN_TOKENSVC_MINT_TOKEN", "\tcaller"},
                                                  {"VL_PLUGIN_TOKENSVC_TOKEN_FILE", "/run/token"},
                                                  {"VL_PLUGIN_TOKENSVC_STACK_ID", " 42 "}};
  // A missing name reads as an empty text, just as ProcessEnv treats an unset variable.
  EnvReader reader = [&](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };

  azs::AzureSettings inMemory;
  inMemory.WorkloadIdentitySettings = azs::WorkloadIdentitySettings{};
  inMemory.WorkloadIdentitySettings->InMemory = true;
  // Set beforehand to show that the environment does not replace a configured value; the other
  // three fields start empty and are filled.
  inMemory.WorkloadIdentitySettings->AssertionURL = "https://configured/";
  applyAssertionService(inMemory, reader);
  EXPECT_EQ(inMemory.WorkloadIdentitySettings->AssertionURL, "https://configured/");
  EXPECT_EQ(inMemory.WorkloadIdentitySettings->AssertionCallerToken, "caller");
  EXPECT_EQ(inMemory.WorkloadIdentitySettings->AssertionCallerTokenFile, "/run/token");
  EXPECT_EQ(inMemory.WorkloadIdentitySettings->StackID, "42");

  inMemory.WorkloadIdentitySettings->AssertionURL = "";
  applyAssertionService(inMemory, reader);
  EXPECT_EQ(inMemory.WorkloadIdentitySettings->AssertionURL, "https://tokens.local/");

  // Only in-memory workload identity takes them.
  azs::AzureSettings file;
  // InMemory keeps its default here, and the empty URL afterwards shows that the variables were
  // not applied.
  file.WorkloadIdentitySettings = azs::WorkloadIdentitySettings{};
  applyAssertionService(file, reader);
  EXPECT_EQ(file.WorkloadIdentitySettings->AssertionURL, "");
  azs::AzureSettings none;
  applyAssertionService(none, reader);
  EXPECT_FALSE(none.WorkloadIdentitySettings.has_value());
}

// Runs the hook with settings from the host, from the environment or from both. The third case has
// a host entry that says nothing about authentication, and the "true" in the environment is then
// ignored: the environment counts only when the host configuration is empty.
TEST(AzureHook, ExtendClientOptsAddsTheMiddlewareOnlyWhenEnabledWithCredentials) {
  const std::string msi = R"({"azureCredentials":{"authType":"msi"}})";
  const struct {
    std::map<std::string, std::string> host;
    const char* env_auth;  // VLAZPL_AZURE_AUTH_ENABLED in the environment, or null
    std::string json;
    bool added;
    std::string error;
  } cases[] = {
      {{{azs::kAzureAuthEnabled, "true"}}, nullptr, msi, true, ""},
      {{{azs::kAzureAuthEnabled, "true"}}, nullptr, R"({"httpMethod":"GET"})", false, ""},
      {{{azs::kAzureCloud, "AzureCloud"}}, "true", msi, false, ""},
      // Nothing in the host configuration: the environment decides.
      {{}, "true", msi, true, ""},
      {{},
       "yes",
       msi,
       false,
       "failed to read Azure settings from Vistrel: invalid Azure configuration: environment variable "
       "'VLAZPL_AZURE_AUTH_ENABLED' is invalid bool value 'yes'"},
      {{{azs::kAzureAuthEnabled, "true"}},
       nullptr,
       "",
       false,
       "error configuring Azure auth: failed to get jsonData: error unmarshalling JSONData: "},
  };
  for (const auto& c : cases) {
    // The variable is set or removed for each case, so neither an earlier case nor the environment
    // the tests run in can decide the outcome.
    if (c.env_auth) {
      setenv(azs::kAzureAuthEnabled, c.env_auth, 1);
    } else {
      unsetenv(azs::kAzureAuthEnabled);
    }
    auto ctx = sdk::config::WithVistrelConfig(core::Context(),
                                              std::make_shared<const sdk::config::VistrelCfg>(c.host));
    backend::DataSourceInstanceSettings ds;
    ds.JSONData = c.json;
    backend::httpclient::Options opts;
    core::Error err = extendClientOpts(ctx, ds, opts, backend::log::New());
    // Cleared before the checks, because a failing ASSERT leaves the test at once and would
    // otherwise leave the variable set for later tests.
    unsetenv(azs::kAzureAuthEnabled);
    if (c.error.empty()) {
      EXPECT_TRUE(err.nil()) << err.message();
    } else {
      ASSERT_TRUE(err) << c.json;
      // rfind with position 0 finds the text only at the very start, so this is a prefix check. It
      // leaves open what the JSON parser adds after "error unmarshalling JSONData: ".
      EXPECT_EQ(err.message().rfind(c.error, 0), 0u) << err.message();
    }
    // The optional stays unset when the hook adds nothing, which is told apart here from a list
    // that was filled.
    EXPECT_EQ(opts.Middlewares.has_value(), c.added) << c.json;
    if (c.added) EXPECT_EQ(opts.Middlewares->back().MiddlewareName(), "AzureAuthentication");
  }
}

// A Prometheus stand-in that remembers the Authorization headers it saw.
class FakePrometheus {
 public:
  FakePrometheus() {
    // The handler is in place before the server starts, so the first request already finds it.
    srv_.server().Post("/api/v1/query", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on the server's side while the test may call seen(), so both take the
      // lock.
      std::lock_guard lock(mu_);
      std::vector<std::string> auth;
      // Header names compare ignoring case.
      auto [first, last] = req.headers.equal_range("Authorization");
      for (auto it = first; it != last; ++it) auth.push_back(it->second);
      // A request without the header adds an empty list, so the size of seen_ counts requests and
      // not tokens.
      seen_.push_back(auth);
      res.set_content(R"({"status":"success","data":{"resultType":"scalar","result":[4,"2"]}})",
                      "application/json");
    });
    srv_.Start();
  }
  std::string url() const { return srv_.URL(""); }
  // Returns a copy made under the lock, so a test can look through it while the server is still
  // running.
  std::vector<std::vector<std::string>> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  sdk::backend::httpclient::testing::TestServer srv_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> seen_;
};

constexpr char kClouds[] = R"([
  {"name":"Local","aadAuthority":"https://127.0.0.1:1/","properties":{"prometheusResourceId":"https://prometheus.local"}},
  {"name":"NoProm","aadAuthority":"https://127.0.0.1:1/","properties":{}}])";

struct HealthOutcome {
  backend::HealthStatus status = backend::HealthStatus::UNKNOWN;
  std::string text;  // the message, or the error of the whole call
};

// Goes through the same steps as a real health check: build the data source, then call its
// handler. A failure to build and an error of the call both come back as UNKNOWN with the error
// text, so a test can look in one place for either.
HealthOutcome CheckHealth(const std::string& url, std::map<std::string, std::string> host, std::string json,
                          backend::StringMap secure = {}) {
  backend::CheckHealthRequest req;
  auto ds = std::make_shared<backend::DataSourceInstanceSettings>();
  ds->ID = 7;
  // Derived from the JSON so that data sources with different settings also have different UIDs.
  ds->UID = "azure-" + json;
  ds->URL = url;
  ds->JSONData = std::move(json);
  ds->DecryptedSecureJSONData = std::move(secure);
  req.PluginContext.PluginID = kPluginID;
  req.PluginContext.DataSourceInstanceSettings = ds;
  auto cfg = std::make_shared<const sdk::config::VistrelCfg>(std::move(host));
  // The same configuration goes into the plugin context and into ctx, so it is found whichever of
  // the two is consulted.
  req.PluginContext.VistrelConfig = cfg;
  core::Context ctx = sdk::config::WithVistrelConfig(core::Context(), cfg);

  auto inst = NewDatasource(ctx, *ds);
  if (!inst.ok()) return {backend::HealthStatus::UNKNOWN, inst.error().message()};
  auto* handler = dynamic_cast<Datasource*>(inst->get());
  auto out = handler->CheckHealth(ctx, &req);
  if (!out.response) return {backend::HealthStatus::UNKNOWN, out.error.message()};
  return {out.response->Status, out.response->Message};
}

// Follows the credentials from the data source's JSON to the header Prometheus receives. The
// secret comes from the decrypted secure data, the authority and the scope from the "Local" cloud,
// and the token from the fake credential.
TEST(AzureHook, PrometheusRequestsCarryTheCredentialsToken) {
  aztp::testing::FakeFactory fake;
  aztp::testing::ScopedFactory scoped(fake.Table());
  FakePrometheus prom;
  auto got =
      CheckHealth(prom.url(), {{azs::kAzureAuthEnabled, "true"}, {azs::kAzureCloudsConfig, kClouds}},
                  R"({"azureCredentials":{"authType":"clientsecret","azureCloud":"Local","tenantId":"t",)"
                  R"("clientId":"c"}})",
                  {{"azureClientSecret", "hook-secret"}});
  EXPECT_EQ(got.status, backend::HealthStatus::OK) << got.text;
  auto seen = prom.seen();
  // Stops here if the count is wrong, because the next check reads element 0.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::vector<std::string>{"Bearer fake-token-1"});
  EXPECT_EQ(fake.credential->lastScopes, std::vector<std::string>{"https://prometheus.local/.default"});
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0].authorityHost, "https://127.0.0.1:1/");
  EXPECT_EQ(fake.calls[0].secret, "hook-secret");
}

// Both requests must reach the server without an Authorization header, and the factory must not be
// asked for a credential, so no token is requested in vain.
TEST(AzureHook, NoMiddlewareWithoutAuthOrCredentials) {
  aztp::testing::FakeFactory fake;
  aztp::testing::ScopedFactory scoped(fake.Table());
  FakePrometheus prom;
  const std::string msi = R"({"azureCredentials":{"authType":"msi"}})";
  // Authentication off (the host configuration still says something).
  auto off = CheckHealth(prom.url(),
                         {{azs::kAzureCloud, "AzureCloud"}, {azs::kManagedIdentityEnabled, "true"}}, msi);
  EXPECT_EQ(off.status, backend::HealthStatus::OK) << off.text;
  // On, but the data source has no Azure credentials.
  auto none = CheckHealth(prom.url(), {{azs::kAzureAuthEnabled, "true"}}, R"({"httpMethod":"POST"})");
  EXPECT_EQ(none.status, backend::HealthStatus::OK) << none.text;
  auto seen = prom.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].empty());
  EXPECT_TRUE(seen[1].empty());
  EXPECT_TRUE(fake.calls.empty());
}

// The first two cases fail while the data source is built, as the "error extending transport
// options" in their texts shows. The last two pass that step and fail on the request. In all four
// the server must see nothing.
TEST(AzureHook, ConfigurationErrorsFailWithoutSending) {
  FakePrometheus prom;
  const struct {
    std::map<std::string, std::string> host;
    std::string json;
    std::string want;
  } cases[] = {
      {{{azs::kAzureAuthEnabled, "true"}, {azs::kAzureCloudsConfig, kClouds}},
       R"({"azureCredentials":{"authType":"clientsecret","azureCloud":"NoProm","tenantId":"t","clientId":"c"}})",
       "error extending transport options: error configuring Azure auth: the Azure cloud 'NoProm' doesn't "
       "have "
       "configuration for Prometheus"},
      {{{azs::kAzureAuthEnabled, "true"}},
       R"({"azureCredentials":{"authType":"clientsecret","tenantId":"t","clientId":"c"}})",
       "error extending transport options: error configuring Azure auth: invalid Azure credentials: the "
       "field "
       "'azureCloud' should be set"},
      // The client is built; each request fails before it is sent.
      {{{azs::kAzureAuthEnabled, "true"}},
       R"({"azureCredentials":{"authType":"clientsecret-obo","azureCloud":"AzureCloud","tenantId":"t",)"
       R"("clientId":"c"}})",
       "invalid Azure configuration: credentials of type 'clientsecret-obo' not supported by Azure "
       "authentication "
       "provider"},
      {{{azs::kAzureAuthEnabled, "true"}},
       R"({"azureCredentials":{"authType":"msi"}})",
       "invalid Azure configuration: managed identity authentication is not enabled in Vistrel config"},
  };
  for (const auto& c : cases) {
    // Each case gets a recognisable secret, so the check below can tell whether an error message
    // repeats it.
    auto got = CheckHealth(prom.url(), c.host, c.json, {{"azureClientSecret", "never-shown"}});
    EXPECT_NE(got.status, backend::HealthStatus::OK) << c.json;
    // Looks for the text anywhere in the message, because the layers above may put their own words
    // around it.
    EXPECT_NE(got.text.find(c.want), std::string::npos) << got.text;
    EXPECT_EQ(got.text.find("never-shown"), std::string::npos) << got.text;
  }
  EXPECT_TRUE(prom.seen().empty());
}

// Everything the process writes to standard error while it lives (the
// component loggers write there directly).
class StderrCapture {
 public:
  // Points file descriptor 2 at a temporary file, so writes that bypass the C++ streams are
  // captured as well.
  StderrCapture() {
    // Must be a writable array: mkstemp replaces the X characters in place, and the name is copied
    // to path_ only after that.
    char name[] = "/tmp/azure_hook_stderr_XXXXXX";
    int fd = mkstemp(name);
    path_ = name;
    // Sends text still buffered from before to the old destination, so it does not end up in the
    // capture.
    std::fflush(stderr);
    saved_ = dup(2);
    dup2(fd, 2);
    // Descriptor 2 now keeps the file open by itself, so the first descriptor is no longer needed.
    close(fd);
  }
  ~StderrCapture() {
    Restore();
    unlink(path_.c_str());
  }
  std::string Text() {
    // Ends the capture before reading, so the buffered rest is in the file. Anything written later
    // goes to the real standard error and is not part of the text.
    Restore();
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  void Restore() {
    // Makes a second call harmless: Text has usually restored the stream by the time the
    // destructor calls this again.
    if (saved_ < 0) return;
    // Has to happen before descriptor 2 is switched back, or the buffered text would go to the
    // real standard error instead of the file.
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

// Runs one successful and one refused health check under capture, each with its own planted
// secret, and searches the log and the error message for them and for the token.
TEST(AzureHook, NoSecretOrTokenInTheLog) {
  aztp::testing::FakeFactory fake;
  aztp::testing::ScopedFactory scoped(fake.Table());
  FakePrometheus prom;
  const std::map<std::string, std::string> host = {{azs::kAzureAuthEnabled, "true"},
                                                   {azs::kAzureCloudsConfig, kClouds}};
  // A different tenant gives each call its own JSON and, through CheckHealth, its own UID, so the
  // second call does not reuse the first data source's identity.
  auto json = [](const char* tenant) {
    return std::string(
               R"({"azureCredentials":{"authType":"clientsecret","azureCloud":"Local","tenantId":")") +
           tenant + R"(","clientId":"c"}})";
  };
  StderrCapture capture;
  auto ok = CheckHealth(prom.url(), host, json("planted-ok"), {{"azureClientSecret", "PLANTED-SECRET-1"}});
  // Set between the two calls, so only the second one is refused.
  fake.credential->fail = true;
  auto refused =
      CheckHealth(prom.url(), host, json("planted-refused"), {{"azureClientSecret", "PLANTED-SECRET-2"}});
  // Also puts standard error back before the checks start.
  std::string log = capture.Text();

  EXPECT_EQ(ok.status, backend::HealthStatus::OK) << ok.text;
  EXPECT_EQ(refused.status, backend::HealthStatus::ERROR) << refused.text;
  // The endpoint's reason reaches the user; the secret and the token do not.
  EXPECT_NE(refused.text.find("AADSTS7000215"), std::string::npos) << refused.text;
  // Shows that the capture did record the log; without this, an empty log would pass the searches
  // below.
  EXPECT_NE(log.find("AADSTS7000215"), std::string::npos);
  for (const std::string& planted : {"PLANTED-SECRET-1", "PLANTED-SECRET-2", "fake-token-1"}) {
    EXPECT_EQ(log.find(planted), std::string::npos) << planted;
    EXPECT_EQ(refused.text.find(planted), std::string::npos) << planted;
  }
  // Only the successful call reached Prometheus; the refused one stopped when no token could be
  // had.
  EXPECT_EQ(prom.seen().size(), 1u);
}

}  // namespace
}  // namespace pkg
