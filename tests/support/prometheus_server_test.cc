/*
 * Runs a real Prometheus through its whole life and checks both what it answers and what is left
 * behind. The first two tests use an inner scope, so the server object is gone before the checks
 * on its process or folders run. An Error converts to true when it holds a failure, so
 * ASSERT_FALSE on Start means that the server came up.
 */
#include "tests/support/prometheus_server.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

namespace testsupport {
namespace {

TEST(PrometheusServerTest, StartsAnswersAndStopsWithoutLeavingAProcess) {
  ASSERT_TRUE(PrometheusServer::Available()) << "prometheus not installed";
  pid_t pid = 0;
  std::string data_dir;
  {
    PrometheusServer server;
    ASSERT_FALSE(server.Start()) << server.log();
    pid = server.pid();
    data_dir = server.data_dir();
    EXPECT_TRUE(std::filesystem::exists(data_dir));
    // This endpoint only reformats the query text, so the answer does not depend on any scraped
    // samples.
    auto res = server.Get("/api/v1/format_query", {{"query", "sum(x)by(job)"}});
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("sum by (job) (x)"), std::string::npos) << res->body;
    // A second Start on a running server is refused.
    EXPECT_TRUE(server.Start());
  }  // destructor stops it
  // Signal 0 delivers nothing and only asks whether the pid exists. An unreaped child would still
  // count, so this also shows that Stop waited for it.
  EXPECT_NE(::kill(pid, 0), 0) << "server process still exists";
  EXPECT_FALSE(std::filesystem::exists(data_dir));
}

TEST(PrometheusServerTest, TakesExtraFlagsConfigAndAnExistingDataDir) {
  ASSERT_TRUE(PrometheusServer::Available()) << "prometheus not installed";
  auto dir = std::filesystem::temp_directory_path() / ("promtest-data-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  PrometheusOptions opts;
  opts.extra_args = {"--enable-feature=exemplar-storage,native-histograms"};
  // 7s differs from the 15s in the server's fallback text, so finding it shows that this
  // configuration was used.
  opts.config_yaml = "global:\n  scrape_interval: 7s\n";
  opts.data_dir = dir.string();
  {
    PrometheusServer server;
    ASSERT_FALSE(server.Start(opts)) << server.log();
    auto flags = server.Get("/api/v1/status/flags");
    ASSERT_TRUE(flags.ok());
    EXPECT_NE(flags->body.find("exemplar-storage,native-histograms"), std::string::npos) << flags->body;
    auto config = server.Get("/api/v1/status/config");
    ASSERT_TRUE(config.ok());
    EXPECT_NE(config->body.find("scrape_interval: 7s"), std::string::npos) << config->body;
    server.Stop();
    EXPECT_FALSE(server.running());
    server.Stop();  // twice is fine
  }
  // A caller's data directory is left in place.
  EXPECT_TRUE(std::filesystem::exists(dir));
  std::filesystem::remove_all(dir);
}

TEST(PrometheusServerTest, ReportsABadBinaryAndAFailedStart) {
  PrometheusServer server;
  PrometheusOptions opts;
  opts.binary = "/nonexistent/prometheus";
  EXPECT_TRUE(server.Start(opts));
  ASSERT_TRUE(PrometheusServer::Available()) << "prometheus not installed";
  PrometheusOptions bad;
  // Prometheus exits on this, so each of Start's three tries fails early through the waitpid check
  // rather than by running out the timeout.
  bad.config_yaml = "this: is: not: yaml: [";
  auto err = server.Start(bad);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("exited during start-up"), std::string::npos) << err.message();
  EXPECT_FALSE(server.running());
}

}  // namespace
}  // namespace testsupport
