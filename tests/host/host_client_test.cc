#include "tests/host/host_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/process.h"

namespace testsupport {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;

// Woken by the process's end (a zombie has ended too), not by polling it.
bool WaitGone(pid_t pid, milliseconds limit) { return testsupport::AwaitProcessExit(pid, limit); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = ::testing::TempDir() + "host_client_XXXXXX";
    dir_ = mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path() const { return dir_; }
  std::string Script(const std::string& name, const std::string& body) const {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    chmod(p.c_str(), 0755);
    return p;
  }

 private:
  std::string dir_;
};

// Plugins that never complete the handshake: the client must report the
// tool's reason in bounded time and leave no process behind.
TEST(HostProcessStart, FailuresAreReportedAndCleanedUp) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  struct Case {
    std::string name;
    std::string body;  // empty: the plugin path does not exist
    std::string want;
  };
  const Case cases[] = {
      {"missing", "", "no such file or directory"},
      {"exits", "echo $$ > \"$0.pid\"\necho 'not a plugin' >&2\nexit 1\n",
       "exited before we could connect|Unrecognized remote plugin message"},
      {"garbage", "echo $$ > \"$0.pid\"\necho garbage\nexec sleep 30\n",
       "Unrecognized remote plugin message: garbage"},
      {"silent", "echo $$ > \"$0.pid\"\nexec sleep 30\n", "timeout while waiting for plugin to start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostOptions opts;
    opts.plugin_path = c.body.empty() ? dir.path() + "/no-such-plugin" : dir.Script(c.name, c.body);
    opts.start_timeout = milliseconds(1000);
    opts.log_path = dir.path() + "/" + c.name + ".log";
    auto host = HostProcess::Start(opts);
    ASSERT_FALSE(host.ok());
    EXPECT_THAT(host.error().message(), ContainsRegex(c.want));
    if (!c.body.empty()) {
      std::string pid = ReadFile(opts.plugin_path + ".pid");
      ASSERT_FALSE(pid.empty());
      EXPECT_TRUE(WaitGone(std::stoi(pid), seconds(5)));
    }
  }
}

// The plugin sees the host's handshake variables and the extra environment.
TEST(HostProcessStart, PluginGetsHandshakeAndExtraEnvironment) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string plugin = dir.Script("env", "env > \"$0.env\"\nexit 1\n");
  HostOptions opts;
  opts.plugin_path = plugin;
  opts.env = {{"VL_TEST_VALUE", "a b=c"}, {"PATH", "/usr/bin:/bin"}};
  opts.log_path = dir.path() + "/env.log";
  ASSERT_FALSE(HostProcess::Start(opts).ok());
  std::vector<std::string> lines;
  std::istringstream env(ReadFile(plugin + ".env"));
  for (std::string line; std::getline(env, line);) lines.push_back(line);
  EXPECT_THAT(lines, IsSupersetOf({"vistrel_plugin_type=datasource", "PLUGIN_PROTOCOL_VERSIONS=2",
                                   "VL_TEST_VALUE=a b=c", "PATH=/usr/bin:/bin"}));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("PATH=", 0) == 0; }),
            1);
}

TEST(Base64, RoundTripsAndRejectsGarbage) {
  for (std::string s : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                        std::string("\0\xff\x10zz", 5)}) {
    auto back = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(back.ok()) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_FALSE(Base64Decode("YWI").ok());
  EXPECT_FALSE(Base64Decode("Y!I=").ok());
}

class RealPlugin : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ASSERT_EQ(access(PLUGIN_BINARY, X_OK), 0) << PLUGIN_BINARY << " is not built"; }
  HostOptions Options() const {
    HostOptions opts;
    opts.plugin_path = PLUGIN_BINARY;
    opts.automtls = GetParam();
    return opts;
  }
};

TEST_P(RealPlugin, StartsPingsListsAndKills) {
  auto host = HostProcess::Start(Options());
  ASSERT_TRUE(host.ok()) << host.error().message();
  auto& h = **host;
  EXPECT_GT(h.plugin_pid(), 0);
  EXPECT_EQ(h.network(), "unix");
  EXPECT_EQ(h.protocol(), 2);
  EXPECT_FALSE(h.Ping());
  auto health = h.Health("plugin");
  ASSERT_TRUE(health.ok()) << health.error().message();
  EXPECT_EQ(*health, "SERVING");
  auto services = h.ListServices();
  ASSERT_TRUE(services.ok()) << services.error().message();
  // Exactly the four plugin sets of a data source next to the framework's own.
  EXPECT_THAT(*services,
              ElementsAre("grpc.health.v1.Health", "grpc.reflection.v1alpha.ServerReflection",
                          "plugin.GRPCBroker", "plugin.GRPCController", "plugin.GRPCStdio", "pluginv2.Data",
                          "pluginv2.Diagnostics", "pluginv2.Resource", "pluginv2.Stream"));

  auto killed = h.Kill();
  ASSERT_TRUE(killed.ok()) << killed.error().message();
  EXPECT_TRUE(*killed);
  EXPECT_TRUE(WaitGone(h.plugin_pid(), seconds(5)));
  EXPECT_TRUE(h.Ping());
}

// A test that fails half-way must not leave the plugin running, and a host
// tool that died must fail calls instead of hanging them.
TEST_P(RealPlugin, DestructorAndToolDeathLeaveNoProcesses) {
  pid_t plugin = -1;
  {
    auto host = HostProcess::Start(Options());
    ASSERT_TRUE(host.ok()) << host.error().message();
    plugin = (*host)->plugin_pid();
  }
  EXPECT_TRUE(WaitGone(plugin, seconds(5)));

  auto host = HostProcess::Start(Options());
  ASSERT_TRUE(host.ok()) << host.error().message();
  auto& h = **host;
  ASSERT_EQ(kill(h.tool_pid(), SIGKILL), 0);
  EXPECT_THAT(h.Ping().message(), HasSubstr("host tool exited"));
  // The tool's death takes the plugin along.
  EXPECT_TRUE(WaitGone(h.plugin_pid(), seconds(5)));
}

INSTANTIATE_TEST_SUITE_P(Transport, RealPlugin, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AutoMTLS" : "Plain"; });

}  // namespace
}  // namespace testsupport
