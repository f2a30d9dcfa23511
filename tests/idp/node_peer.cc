/*
 * Runs node scripts as child processes, either kept running behind a NodePeer or run to their end
 * by RunNode. Both make a fresh temporary folder and pass it to Spawn, which points the child's
 * output at two files there. The parent learns the port, the result and the error text by reading
 * those files, so there is no pipe to drain. Both poll with a non-blocking waitpid against a
 * steady-clock deadline. A NodePeer keeps its folder until Stop because log() reads from it, while
 * RunNode removes its own before returning.
 */
#include "tests/idp/node_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tests/support/process.h"

extern char** environ;

namespace testidp {
namespace {

namespace fs = std::filesystem;
using sdk::core::Error;
using sdk::core::NewError;

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ScriptPath(const std::string& script) {
  return script.empty() || script[0] == '/' ? script : std::string(IDP_SCRIPTS_DIR) + "/" + script;
}

// Forks node with stdout and stderr in files of dir; returns the child.
sdk::core::Result<pid_t> Spawn(const NodeOptions& opts, const std::string& dir) {
  std::vector<std::string> args = {NODE_BINARY, ScriptPath(opts.script)};
  args.insert(args.end(), opts.args.begin(), opts.args.end());
  // Keyed by name, so an entry of opts.env replaces the inherited one instead of standing beside
  // it as a duplicate.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; e++) {
    std::string kv(*e);
    auto eq = kv.find('=');
    // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c".
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> envs;
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  // These point into args and envs, which must not change until the exec. They are built before
  // the fork because allocating in the child could block on a heap lock another thread held.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string out = dir + "/stdout", err = dir + "/stderr";
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return NewError(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come; the changed parent
    // pid reveals that.
    if (::getppid() != parent) ::_exit(127);
    int fo = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int fe = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fo >= 0) ::dup2(fo, 1);
    if (fe >= 0) ::dup2(fe, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // A pid proves only that the fork worked. A failed execve shows up later, as exit status 127
  // from waitpid.
  return pid;
}

}  // namespace

Error CheckInstalled() {
  for (const char* pkg : {"oidc-provider", "@azure/identity", "jose"}) {
    if (!fs::exists(fs::path(IDP_SCRIPTS_DIR) / "node_modules" / pkg)) {
      return NewError(std::string("the identity peers are not installed: run `cd ") + IDP_SCRIPTS_DIR +
                      " && npm ci` (scripts/install.sh does this)");
    }
  }
  return Error();
}

std::string TempDir(const std::string& prefix) {
  std::error_code ec;
  std::string tmpl = (fs::temp_directory_path(ec) / (prefix + "-XXXXXX")).string();
  // mkdtemp overwrites the XXXXXX in place, so tmpl then holds the real folder name.
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(data.data(), static_cast<std::streamsize>(data.size()));
}

Error NodePeer::Start(const NodeOptions& opts) {
  if (pid_ > 0) return NewError("peer already running");
  dir_ = TempDir("idp-peer");
  if (dir_.empty()) return NewError("mkdtemp failed");
  auto pid = Spawn(opts, dir_);
  if (!pid.ok()) return pid.error();
  pid_ = *pid;
  // Start-up is polled: the peer announces its port in its output.
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out = ReadText(dir_ + "/stdout");
    // The file may be read in the middle of a write: "PORT 41" could be the start of "PORT 4123",
    // so the number counts only once its newline is there.
    if (auto p = out.find("PORT "); p != std::string::npos && out.find('\n', p) != std::string::npos) {
      port_ = std::atoi(out.c_str() + p + 5);
      return Error();
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped and its pid may be reused, so Stop must not signal it.
      pid_ = -1;
      return NewError(opts.script + " exited during start-up: " + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // pid_ stays set here: the child still runs until Stop or the destructor ends it.
  return NewError(opts.script + " not ready within the timeout: " + log());
}

void NodePeer::Stop() {
  if (pid_ > 0) {
    testsupport::StopChild(pid_);
    pid_ = -1;
  }
  // Checked apart from pid_, since a failed Start can leave a folder without a child.
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
  }
}

std::string NodePeer::log() const {
  if (dir_.empty()) return "";
  return ReadText(dir_ + "/stdout") + ReadText(dir_ + "/stderr");
}

sdk::core::Result<std::string> RunNode(const NodeOptions& opts) {
  std::string dir = TempDir("idp-run");
  if (dir.empty()) return NewError("mkdtemp failed");
  auto cleanup = [&] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  };
  auto pid = Spawn(opts, dir);
  if (!pid.ok()) {
    cleanup();
    return pid.error();
  }
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(*pid, &status, WNOHANG);
    // Tested before the deadline, so a script that has just finished still counts as finished.
    if (r == *pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(*pid, SIGKILL);
      ::waitpid(*pid, &status, 0);
      std::string err = ReadText(dir + "/stderr");
      cleanup();
      return NewError(opts.script + " did not finish within the timeout: " + err);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string out = ReadText(dir + "/stdout");
  std::string err = ReadText(dir + "/stderr");
  cleanup();
  // A script killed by a signal has no exit code, so WIFEXITED comes first.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return NewError(opts.script + " failed: " + out + err);
  }
  return out;
}

}  // namespace testidp
