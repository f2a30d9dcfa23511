// The plugin binary as the host sees it: started through the real plugin
// framework client, called over its socket, ended the way the host ends it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "backend.pb.h"
#include "status.pb.h"
#include "tests/host/host_client.h"

namespace {

using testsupport::CallOptions;
using testsupport::HostOptions;
using testsupport::HostProcess;

// Drives the plugin binary in three ways: through HostProcess, as a bare child process with chosen
// arguments and environment, and as an orphan whose parent has died before exec. The Spine tests
// get a new host each and run once with automatic mTLS and once without. The others look at exit
// codes, output streams and signals. Wherever a log is checked, the process has been awaited
// first, so that its last lines are in the file.
bool ProcessAlive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // Without a stat file the process is gone and has been reaped.
  if (!std::getline(stat, line)) return false;
  // The command name stands in parentheses and may itself hold spaces or parentheses, so the last
  // one ends it: in "7 (a) b) S 1" the state S is two characters after it.
  auto p = line.rfind(')');
  // A zombie, state Z, has already ended and counts as not alive.
  return p != std::string::npos && p + 2 < line.size() && line[p + 2] != 'Z';
}

// A file that cannot be opened reads as an empty string, so a search in it fails instead of
// stopping the test.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The defaults describe a check that never ran: if popen fails, parsed stays false and the
// caller's expectation fails.
struct PromtoolResult {
  bool parsed = false;
  std::string output;
  std::vector<std::string> findings;
};

// Runs `promtool check metrics` on an exposition text.
PromtoolResult PromtoolCheck(const std::string& text) {
  PromtoolResult r;
  std::string path = ::testing::TempDir() + "metrics_" + std::to_string(getpid()) + ".txt";
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // shell opens the file.
  std::ofstream(path) << text;
  // popen hands back standard output only, so standard error is merged into it to catch the
  // findings and messages written there.
  std::string cmd = "promtool check metrics < " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int status = pclose(p);
  std::filesystem::remove(path);
  // Exit 0: clean; 3: lint findings only; anything else: it did not parse.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // A shell that cannot find promtool exits with 127, which also counts as not parsed, with the
  // shell's message left in output.
  r.parsed = code == 0 || code == 3;
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    // Each non-empty output line becomes a finding, whatever the exit code was.
    if (!line.empty()) r.findings.push_back(line);
  }
  return r;
}

// The smallest context the calls here need. The tests that use it check that answers arrive and
// how they are shaped, not that the data source can be reached.
pluginv2::PluginContext Context() {
  pluginv2::PluginContext pc;
  pc.set_orgid(1);
  pc.set_pluginid("vistrel-nimbral-datasource");
  auto* ds = pc.mutable_datasourceinstancesettings();
  ds->set_id(1);
  ds->set_uid("ds-uid");
  ds->set_name("Workspace");
  ds->set_url("http://127.0.0.1:1");
  ds->set_jsondata("{}");
  ds->set_lastupdatedms(1700000000000);
  return pc;
}

// The parameter switches automatic mTLS between host and plugin, so each test here must hold with
// and without it.
class Spine : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The suffix keeps the logs of the two variants apart within one process.
    log_ = ::testing::TempDir() + "spine_" + std::to_string(getpid()) + (GetParam() ? "_tls" : "") + ".log";
    HostOptions opts;
    opts.plugin_path = PLUGIN_BINARY;
    opts.automtls = GetParam();
    opts.log_path = log_;
    auto host = HostProcess::Start(opts);
    ASSERT_TRUE(host.ok()) << host.error().message();
    host_ = std::move(host).value();
  }
  void TearDown() override { std::filesystem::remove(log_); }

  std::string log_;
  std::unique_ptr<HostProcess> host_;
};

// One host serves the whole sequence, and the order counts: the metrics are read after CheckHealth
// and QueryData so that those calls are in them, and Kill comes last because the log and the
// removed directory are checked after it.
TEST_P(Spine, ServesTheProtocolAndShutsDownCleanly) {
  ASSERT_TRUE(host_->Ping().nil());
  EXPECT_EQ(host_->protocol(), 2);
  EXPECT_EQ(host_->network(), "unix");
  // Kept as a copy, since the path is needed again after the host has been killed.
  std::filesystem::path socket = host_->address();
  EXPECT_TRUE(std::filesystem::exists(socket));
  // The socket sits in a directory only this user can enter.
  auto perms = std::filesystem::status(socket.parent_path()).permissions();
  // Masks out the owner's bits: a directory with mode 0700 leaves nothing, while 0750 would leave
  // the group's read and enter bits.
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);

  auto services = host_->ListServices();
  ASSERT_TRUE(services.ok());
  for (const char* s : {"pluginv2.Data", "pluginv2.Diagnostics", "pluginv2.Resource", "pluginv2.Stream"}) {
    EXPECT_NE(std::find(services->begin(), services->end(), s), services->end()) << s;
  }
  EXPECT_EQ(std::find(services->begin(), services->end(), "pluginv2.AdmissionControl"), services->end());
  EXPECT_EQ(*host_->Health("plugin"), "SERVING");

  // CheckHealth answers with a result, the trace id of the host's call
  // reaching the plugin's log lines.
  pluginv2::CheckHealthRequest health;
  *health.mutable_plugincontext() = Context();
  CallOptions traced;
  // In this W3C trace header the second field is the trace id; the same 32 digits are looked for
  // in the plugin's log at the end.
  traced.metadata["traceparent"] = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  auto h = host_->Call("/pluginv2.Diagnostics/CheckHealth", health.SerializeAsString(), traced);
  ASSERT_TRUE(h.ok() && h->ok) << (h.ok() ? h->message : h.error().message());
  pluginv2::CheckHealthResponse hr;
  ASSERT_TRUE(hr.ParseFromString(h->response));
  EXPECT_NE(hr.status(), pluginv2::CheckHealthResponse::UNKNOWN);

  // QueryData answers every query under its reference id.
  pluginv2::QueryDataRequest q;
  *q.mutable_plugincontext() = Context();
  // The queries carry no JSON; only the number of answers is checked, so a query that fails must
  // still have its entry.
  q.add_queries()->set_refid("A");
  q.add_queries()->set_refid("B");
  auto qd = host_->Call("/pluginv2.Data/QueryData", q.SerializeAsString());
  ASSERT_TRUE(qd.ok() && qd->ok) << (qd.ok() ? qd->message : qd.error().message());
  pluginv2::QueryDataResponse qr;
  ASSERT_TRUE(qr.ParseFromString(qd->response));
  EXPECT_EQ(qr.responses().size(), 2u);

  pluginv2::CollectMetricsRequest m;
  auto metrics = host_->Call("/pluginv2.Diagnostics/CollectMetrics", m.SerializeAsString());
  ASSERT_TRUE(metrics.ok() && metrics->ok);
  pluginv2::CollectMetricsResponse mr;
  ASSERT_TRUE(mr.ParseFromString(metrics->response));
  for (const char* family :
       {"grpc_server_started_total", "grpc_server_handled_total", "grpc_server_handling_seconds",
        "vistrel_plugin_request_total", "plugins_active_instances", "plugins_datasource_instances_total"}) {
    EXPECT_NE(mr.metrics().prometheus().find(family), std::string::npos) << family;
  }
  // QueryData counts as the unary call the host makes.
  EXPECT_NE(mr.metrics().prometheus().find(
                R"(grpc_method="QueryData",grpc_service="pluginv2.Data",grpc_type="unary")"),
            std::string::npos)
      << mr.metrics().prometheus();
  // The exposition parses with Prometheus's own checker; its lint findings
  // may only concern names that are fixed for this plugin.
  auto check = PromtoolCheck(mr.metrics().prometheus());
  EXPECT_TRUE(check.parsed) << check.output;
  for (const auto& finding : check.findings) {
    bool fixed_name = false;
    for (const char* name : {"grpc_server_handling_seconds", "plugins_active_instances",
                             "vistrel_prometheus_plugin_backend_request_count"}) {
      // rfind with start 0 can only match at the very beginning, which makes it a prefix test.
      if (finding.rfind(name, 0) == 0) fixed_name = true;
    }
    EXPECT_TRUE(fixed_name) << finding;
  }

  pluginv2::QueryChunkedDataRequest chunked;
  *chunked.mutable_plugincontext() = Context();
  CallOptions stream;
  // QueryChunkedData is a streaming method and has to be called as one.
  stream.stream = true;
  auto c = host_->Call("/pluginv2.Data/QueryChunkedData", chunked.SerializeAsString(), stream);
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c->ok);
  // 12 is gRPC's UNIMPLEMENTED, expected both for this method of a registered service and for
  // AdmissionControl, which is not registered at all.
  EXPECT_EQ(c->code, 12);
  EXPECT_EQ(c->message, "unimplemented");
  auto admission = host_->Call("/pluginv2.AdmissionControl/ValidateAdmission", "");
  ASSERT_TRUE(admission.ok());
  EXPECT_EQ(admission->code, 12);

  // Taken before Kill, so that the process can still be watched once the host has let go of it.
  pid_t pid = host_->plugin_pid();
  auto killed = host_->Kill();
  ASSERT_TRUE(killed.ok());
  EXPECT_TRUE(*killed);
  // Waiting for the exit comes before the checks on directory and log, which the plugin may still
  // be working on until then.
  EXPECT_TRUE(testsupport::AwaitProcessExit(pid, std::chrono::seconds(30)));
  EXPECT_FALSE(std::filesystem::exists(socket.parent_path())) << "socket directory removed";

  std::string log = ReadFile(log_);
  EXPECT_NE(log.find("\"traceId\":\"4bf92f3577b34da6a3ce929d0e0e4736\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"@message\":\"Plugin server exited\""), std::string::npos) << log;
}

TEST_P(Spine, OversizedRequestIsRefusedAndServingGoesOn) {
  pluginv2::QueryDataRequest q;
  *q.mutable_plugincontext() = Context();
  auto* query = q.add_queries();
  query->set_refid("A");
  // One byte over 16 MiB, that is 16777217 bytes, in this field alone, so the whole message is
  // larger than 16 MiB whatever else it holds.
  query->set_json(std::string(16 * 1024 * 1024 + 1, 'x'));
  auto big = host_->Call("/pluginv2.Data/QueryData", q.SerializeAsString());
  // The refusal must arrive as a gRPC status; a broken connection would not do.
  ASSERT_TRUE(big.ok()) << big.error().message();
  EXPECT_FALSE(big->ok);
  EXPECT_EQ(big->code, 8) << big->message;  // RESOURCE_EXHAUSTED
  // Shows that the refusal ended just that call and not the plugin.
  EXPECT_TRUE(host_->Ping().nil());
}

TEST_P(Spine, PluginNeverOutlivesItsHost) {
  pid_t plugin = host_->plugin_pid();
  // Without this check a plugin that had already died would pass the test.
  ASSERT_TRUE(ProcessAlive(plugin));
  // SIGKILL cannot be caught, so the host side gets no chance to tell the plugin to stop; the
  // plugin has to notice by itself.
  ASSERT_EQ(kill(host_->tool_pid(), SIGKILL), 0);
  EXPECT_TRUE(testsupport::AwaitProcessExit(plugin, std::chrono::seconds(30)));
}

INSTANTIATE_TEST_SUITE_P(AutoMTLS, Spine, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "mtls" : "plain"; });

// status is the exit code, or -1 when a signal ended the process or the pipes could not be made.
struct ProcessRun {
  int status;
  std::string out;
  std::string err;
};

// Runs the binary directly, without a host.
ProcessRun RunPlugin(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {-1, "", "pipe failed"};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    // argv starts with the program's own path, as main expects, and execve needs the closing null
    // pointer.
    std::vector<char*> argv{const_cast<char*>(PLUGIN_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // The child gets exactly these variables and inherits none from the test, so an empty list
    // means an empty environment.
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    execve(PLUGIN_BINARY, argv.data(), envp.data());
    // Reached only when execve fails. _exit leaves without running the test program's exit
    // handlers or flushing its buffers a second time.
    _exit(127);
  }
  // The parent's copies of the write ends must go, or the reads below would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  auto drain = [](int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, n);
    close(fd);
    return s;
  };
  std::string err;
  // Both pipes are drained at the same time. Read one after the other, a child that filled the
  // second pipe would block while the parent still waited on the first.
  std::thread t([&] { err = drain(err_pipe[0]); });
  std::string out = drain(out_pipe[0]);
  t.join();
  int status = 0;
  // Reaps the child after both streams have ended, so a full pipe cannot keep it from exiting.
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, err};
}

// Standard output is checked to be empty for the failing starts, because that is where a host
// reads the handshake.
TEST(PluginProcess, CommandLineAndStartFailures) {
  ProcessRun version = RunPlugin({"-version"}, {});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "1.0.11\n");
  // With both flags given, the version wins and no build information is printed.
  ProcessRun both = RunPlugin({"-buildinfo", "-version"}, {});
  EXPECT_EQ(both.out, "1.0.11\n");
  ProcessRun info = RunPlugin({"--buildinfo"}, {});
  EXPECT_EQ(info.status, 0);
  EXPECT_NE(info.out.find("\"pluginID\":\"vistrel-nimbral-datasource\",\"version\":\"1.0.11\"}"),
            std::string::npos)
      << info.out;

  ProcessRun unknown = RunPlugin({"-nope"}, {});
  // A wrong command line ends with 2, a failed start with 1.
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("flag provided but not defined: -nope"), std::string::npos);
  EXPECT_NE(unknown.err.find("Usage of"), std::string::npos);
  EXPECT_TRUE(unknown.out.empty());

  ProcessRun no_cookie = RunPlugin({}, {});
  EXPECT_EQ(no_cookie.status, 1);
  EXPECT_NE(no_cookie.err.find("This binary is a plugin"), std::string::npos);
  EXPECT_TRUE(no_cookie.out.empty());

  // The first variable gets the start past the check that the run before failed on, so this one
  // fails on the certificate.
  ProcessRun bad_cert =
      RunPlugin({}, {"vistrel_plugin_type=datasource", "PLUGIN_CLIENT_CERT=not a certificate"});
  EXPECT_EQ(bad_cert.status, 1);
  EXPECT_TRUE(bad_cert.out.empty()) << "no handshake line for a plugin that cannot serve";
  EXPECT_NE(bad_cert.err.find("PLUGIN_CLIENT_CERT"), std::string::npos) << bad_cert.err;
  EXPECT_NE(bad_cert.err.find("\"@level\":\"error\""), std::string::npos) << bad_cert.err;
}

// The profiling endpoint starts a thread before serving begins; a SIGTERM
// must still reach the one thread that waits for it, so that the socket
// directory goes with the process.
TEST(PluginProcess, SigtermWithProfilingOnRemovesTheSocket) {
  HostOptions opts;
  opts.plugin_path = PLUGIN_BINARY;
  opts.log_path = ::testing::TempDir() + "sigterm_" + std::to_string(getpid()) + ".log";
  opts.env = {{"VL_PLUGIN_PROFILING_ENABLED", "true"}, {"VL_PLUGIN_PROFILING_PORT", "0"}};
  auto started = HostProcess::Start(opts);
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::unique_ptr<HostProcess> host = std::move(started).value();
  std::filesystem::path socket(host->address());
  ASSERT_TRUE(std::filesystem::exists(socket));
  // The signal goes straight to the plugin, not through Kill, so the clean-up has to come from the
  // plugin's own signal handling.
  ASSERT_EQ(kill(host->plugin_pid(), SIGTERM), 0);
  EXPECT_TRUE(testsupport::AwaitProcessExit(host->plugin_pid(), std::chrono::seconds(30)));
  EXPECT_FALSE(std::filesystem::exists(socket.parent_path())) << "socket directory left behind";
  std::string log = ReadFile(opts.log_path);
  EXPECT_NE(log.find("\"@message\":\"Plugin server exited\""), std::string::npos) << log;
  std::filesystem::remove(opts.log_path);
}

// The worst moment for a host to die: before the plugin even started, so the
// plugin never knew its parent. Nobody reads its handshake, and it must end
// instead of serving nobody.
TEST(PluginProcess, EndsWhenItsHostIsGoneBeforeItStarts) {
  const std::string err_path = ::testing::TempDir() + "orphan_" + std::to_string(getpid()) + ".log";
  char cookie[] = "vistrel_plugin_type=datasource";
  char* envp[] = {cookie, nullptr};
  char* argv[] = {const_cast<char*>(PLUGIN_BINARY), nullptr};
  // Carries the plugin's process id back to the test. The inner fork returns it only in the
  // process standing in for the host, which is about to exit.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    // out stands for the handshake pipe; gate carries no data and exists so that its closing tells
    // the plugin the host has gone.
    int out[2], gate[2];
    if (pipe(out) != 0 || pipe(gate) != 0) _exit(1);
    pid_t plugin = fork();
    if (plugin == 0) {
      // The plugin must drop its own copy of the write end, or the read below would wait for ever.
      close(gate[1]);
      // With this copy closed, the host's exit leaves the pipe without a reader.
      close(out[0]);
      close(report[0]);
      char c;
      // Blocks until the kernel closes the host's end on exit, so exec is certain to come after
      // the host's death.
      while (read(gate[0], &c, 1) > 0) {
      }  // end of file: the host is gone
      // execve keeps the process id, so the number sent here is the plugin's.
      pid_t self = getpid();
      if (write(report[1], &self, sizeof self) != sizeof self) _exit(1);
      close(report[1]);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out[1], 1);
      dup2(err, 2);
      execve(PLUGIN_BINARY, argv, envp);
      _exit(127);
    }
    _exit(0);  // takes the only reader of the plugin's stdout with it
  }
  // If the plugin's side dies before writing, the read below now gets end of file instead of
  // hanging.
  close(report[1]);
  int status = 0;
  // Reaps the host only. The plugin is a grandchild, which waitpid cannot wait for, hence
  // AwaitProcessExit.
  waitpid(host, &status, 0);
  pid_t plugin = -1;
  ASSERT_EQ(read(report[0], &plugin, sizeof plugin), static_cast<ssize_t>(sizeof plugin));
  close(report[0]);
  EXPECT_TRUE(testsupport::AwaitProcessExit(plugin, std::chrono::seconds(30))) << "the plugin serves nobody";
  EXPECT_NE(ReadFile(err_path).find("plugin host exited before the handshake"), std::string::npos)
      << ReadFile(err_path);
  std::filesystem::remove(err_path);
}

}  // namespace
