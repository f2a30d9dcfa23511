#include "tests/host/host_client.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <simdjson.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "sdk/core/format.h"

extern char** environ;

namespace testsupport {

using sdk::core::Error;
using sdk::core::NewError;
using sdk::core::Result;
using Clock = std::chrono::steady_clock;

namespace {

// How long the tool may take to end the plugin (go-plugin allows it two
// seconds after Shutdown before killing it) and exit on stdin EOF.
constexpr std::chrono::milliseconds kExitGrace{10000};
// The tool reports its own handshake timeout; this margin covers the
// process start and the report itself.
constexpr std::chrono::milliseconds kStartMargin{10000};

// Every field the tool may put into an answer line.
struct Answer {
  bool ok = false;
  int64_t code = 0;
  std::string message;
  std::string details;
  std::string response;
  std::vector<std::string> responses;
  std::string status;
  std::vector<std::string> services;
  bool exited = false;
  std::string event;
  std::string error;
  int64_t pid = -1;
  std::string network;
  std::string address;
  int64_t protocol = 0;
};

Error ReadStrings(simdjson::ondemand::value& value, std::vector<std::string>& out) {
  simdjson::ondemand::array arr;
  if (value.get_array().get(arr)) return NewError("expected an array of strings");
  for (auto item : arr) {
    std::string_view s;
    if (item.get_string().get(s)) return NewError("expected an array of strings");
    out.emplace_back(s);
  }
  return {};
}

Result<Answer> ParseAnswer(const std::string& line) {
  auto bad = [&line](std::string_view why) {
    return NewError("host tool answered with invalid JSON (" + std::string(why) + "): " + line);
  };
  simdjson::ondemand::parser parser;
  simdjson::padded_string padded(line);
  simdjson::ondemand::document doc;
  if (parser.iterate(padded).get(doc)) return bad("not a document");
  simdjson::ondemand::object obj;
  if (doc.get_object().get(obj)) return bad("not an object");
  Answer a;
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return bad("key");
    simdjson::ondemand::value value;
    if (field.value().get(value)) return bad("value");
    auto str = [&](std::string& out) -> bool {
      std::string_view s;
      if (value.get_string().get(s)) return false;
      out.assign(s);
      return true;
    };
    bool good = true;
    if (key == "ok") {
      good = !value.get_bool().get(a.ok);
    } else if (key == "code") {
      good = !value.get_int64().get(a.code);
    } else if (key == "message") {
      good = str(a.message);
    } else if (key == "details") {
      good = str(a.details);
    } else if (key == "response") {
      good = str(a.response);
    } else if (key == "responses") {
      good = !ReadStrings(value, a.responses);
    } else if (key == "status") {
      good = str(a.status);
    } else if (key == "services") {
      good = !ReadStrings(value, a.services);
    } else if (key == "exited") {
      good = !value.get_bool().get(a.exited);
    } else if (key == "event") {
      good = str(a.event);
    } else if (key == "error") {
      good = str(a.error);
    } else if (key == "pid") {
      good = !value.get_int64().get(a.pid);
    } else if (key == "network") {
      good = str(a.network);
    } else if (key == "address") {
      good = str(a.address);
    } else if (key == "protocol") {
      good = !value.get_int64().get(a.protocol);
    }
    if (!good) return bad(std::string("field ") + std::string(key));
  }
  return a;
}

Error StatusError(const Answer& a, std::string_view what) {
  return sdk::core::Wrap(sdk::core::GRPCStatusError(static_cast<int>(a.code), a.message), what);
}

std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

// Waits for pid to end; true when it was reaped before the deadline.
bool WaitExit(pid_t pid, Clock::time_point deadline, int* status) {
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return NewError("invalid base64: length is not a multiple of 4");
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return NewError("invalid base64");
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

Result<std::unique_ptr<HostProcess>> HostProcess::Start(const HostOptions& options) {
  if (options.plugin_path.empty()) return NewError("parameter 'plugin_path' cannot be empty");

  std::vector<std::string> args = {VISTREL_HOST_TOOL, "-plugin", options.plugin_path, "-start-timeout",
                                   std::to_string(options.start_timeout.count()) + "ms"};
  if (options.automtls) args.push_back("-automtls");
  if (!options.log_path.empty()) {
    args.push_back("-log");
    args.push_back(options.log_path);
  }
  if (!options.launcher.empty()) args.insert(args.begin(), options.launcher.begin(), options.launcher.end());

  // The tool passes its environment on to the plugin; later entries of
  // options.env replace this process's value of the same name.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : options.env) {
      if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
          entry[name.size()] == '=') {
        replaced = true;
        break;
      }
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);

  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // stdin is a socket so that writing to a tool that died fails with EPIPE
  // instead of raising SIGPIPE in the test process.
  int in_fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_fds) != 0) {
    return NewError(std::string("socketpair: ") + std::strerror(errno));
  }
  int out_fds[2];
  if (pipe2(out_fds, O_CLOEXEC) != 0) {
    int err = errno;
    close(in_fds[0]);
    close(in_fds[1]);
    return NewError(std::string("pipe: ") + std::strerror(err));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_fds[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_fds[1], STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group lets the destructor end the tool and everything
  // it started at once, should the tool stop responding.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = options.launcher.empty()
               ? posix_spawn(&pid, args[0].c_str(), &actions, &attr, argv.data(), envp.data())
               : posix_spawnp(&pid, args[0].c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(in_fds[1]);
  close(out_fds[1]);
  if (rc != 0) {
    close(in_fds[0]);
    close(out_fds[0]);
    return NewError("start " + args[0] + ": " + std::strerror(rc));
  }

  std::unique_ptr<HostProcess> host(new HostProcess());
  host->tool_pid_ = pid;
  host->stdin_fd_ = in_fds[0];
  host->stdout_fd_ = out_fds[0];
  host->command_timeout_ = options.command_timeout;
  fcntl(host->stdin_fd_, F_SETFL, fcntl(host->stdin_fd_, F_GETFL) | O_NONBLOCK);
  fcntl(host->stdout_fd_, F_SETFL, fcntl(host->stdout_fd_, F_GETFL) | O_NONBLOCK);

  auto line = host->ReadLine(Clock::now() + options.start_timeout + kStartMargin);
  if (!line.ok()) return sdk::core::Wrap(line.error(), "start plugin " + options.plugin_path);
  auto answer = ParseAnswer(*line);
  if (!answer.ok()) return answer.error();
  if (answer->event == "failed")
    return NewError("start plugin " + options.plugin_path + ": " + answer->error);
  if (answer->event != "started" || answer->pid <= 0) {
    return NewError("host tool sent an unexpected first line: " + *line);
  }
  host->plugin_pid_ = static_cast<pid_t>(answer->pid);
  host->network_ = answer->network;
  host->address_ = answer->address;
  host->protocol_ = static_cast<int>(answer->protocol);
  return host;
}

HostProcess::~HostProcess() { Terminate(); }

void HostProcess::Terminate() {
  if (stdin_fd_ >= 0) {
    // EOF tells the tool to end the plugin and exit.
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (tool_pid_ > 0 && !tool_reaped_) {
    int status = 0;
    if (!WaitExit(tool_pid_, Clock::now() + kExitGrace, &status)) {
      kill(-tool_pid_, SIGKILL);
      waitpid(tool_pid_, &status, 0);
    }
    tool_reaped_ = true;
  }
  // The tool only exits after its plugin did, unless it was killed itself;
  // the plugin is still in the tool's process group then.
  if (tool_pid_ > 0 && !plugin_gone_ && plugin_pid_ > 0 && kill(plugin_pid_, 0) == 0) {
    kill(-tool_pid_, SIGKILL);
  }
  plugin_gone_ = true;
  if (stdout_fd_ >= 0) {
    close(stdout_fd_);
    stdout_fd_ = -1;
  }
}

Error HostProcess::Broken(Error err) {
  if (!broken_) broken_ = err;
  return err;
}

Error HostProcess::WriteAll(std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = send(stdin_fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{stdin_fd_, POLLOUT, 0};
      int rc = poll(&p, 1, RemainingMs(deadline));
      if (rc == 0) return sdk::core::TimeoutError("timed out writing a command to the host tool");
      if (rc < 0 && errno != EINTR) return NewError(std::string("poll: ") + std::strerror(errno));
      continue;
    }
    return NewError(std::string("writing to the host tool: ") + std::strerror(errno));
  }
  return {};
}

Result<std::string> HostProcess::ReadLine(Clock::time_point deadline) {
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    pollfd p{stdout_fd_, POLLIN, 0};
    int rc = poll(&p, 1, RemainingMs(deadline));
    if (rc == 0) return Error(sdk::core::TimeoutError("timed out waiting for the host tool's answer"));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return NewError(std::string("poll: ") + std::strerror(errno));
    }
    char buf[65536];
    ssize_t n = read(stdout_fd_, buf, sizeof buf);
    if (n > 0) {
      pending_.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return NewError(std::string("reading from the host tool: ") + std::strerror(errno));
    // EOF: the tool is gone. Reap it to say why.
    int status = 0;
    std::string why = "host tool exited";
    if (!tool_reaped_ && WaitExit(tool_pid_, Clock::now() + std::chrono::seconds(2), &status)) {
      why += " (" + DescribeWaitStatus(status) + ")";
      tool_reaped_ = true;
    }
    return NewError(why);
  }
}

Result<std::string> HostProcess::Roundtrip(const std::string& line, std::chrono::milliseconds limit) {
  if (broken_) return broken_;
  auto deadline = Clock::now() + limit;
  if (auto err = WriteAll(line + "\n", deadline)) return Broken(err);
  auto answer = ReadLine(deadline);
  if (!answer.ok()) return Broken(answer.error());
  return answer;
}

Error HostProcess::Ping() {
  auto line = Roundtrip(R"({"op":"ping"})", command_timeout_);
  if (!line.ok()) return line.error();
  auto a = ParseAnswer(*line);
  if (!a.ok()) return a.error();
  if (!a->ok) return StatusError(*a, "ping");
  return {};
}

Result<std::string> HostProcess::Health(std::string_view service) {
  std::string cmd = R"({"op":"health","service":)";
  sdk::core::AppendJSONString(cmd, service, false);
  cmd += '}';
  auto line = Roundtrip(cmd, command_timeout_);
  if (!line.ok()) return line.error();
  auto a = ParseAnswer(*line);
  if (!a.ok()) return a.error();
  if (!a->ok) return StatusError(*a, "health");
  return a->status;
}

Result<std::vector<std::string>> HostProcess::ListServices() {
  auto line = Roundtrip(R"({"op":"list-services"})", command_timeout_);
  if (!line.ok()) return line.error();
  auto a = ParseAnswer(*line);
  if (!a.ok()) return a.error();
  if (!a->ok) return StatusError(*a, "list services");
  return std::move(a->services);
}

Result<CallResult> HostProcess::Call(std::string_view method, std::string_view request,
                                     const CallOptions& options) {
  std::string cmd = R"({"op":"call","method":)";
  sdk::core::AppendJSONString(cmd, method, false);
  cmd += R"(,"request":")";
  cmd += Base64Encode(request);
  cmd += R"(","stream":)";
  cmd += options.stream ? "true" : "false";
  cmd += R"(,"metadata":{)";
  bool first = true;
  for (const auto& [k, v] : options.metadata) {
    if (!first) cmd += ',';
    first = false;
    sdk::core::AppendJSONString(cmd, k, false);
    cmd += ':';
    sdk::core::AppendJSONString(cmd, v, false);
  }
  cmd += R"(},"cancel_after_ms":)" + std::to_string(options.cancel_after_ms);
  cmd += R"(,"timeout_ms":)" + std::to_string(options.timeout_ms) + "}";

  auto limit = command_timeout_ + std::chrono::milliseconds(options.timeout_ms > 0 ? options.timeout_ms : 0);
  auto line = Roundtrip(cmd, limit);
  if (!line.ok()) return line.error();
  auto a = ParseAnswer(*line);
  if (!a.ok()) return a.error();

  CallResult r;
  r.ok = a->ok;
  r.code = static_cast<int>(a->code);
  r.message = std::move(a->message);
  auto decode = [](const std::string& text, std::string& out) -> Error {
    auto bytes = Base64Decode(text);
    if (!bytes.ok()) return sdk::core::Wrap(bytes.error(), "host tool answer");
    out = std::move(*bytes);
    return {};
  };
  if (auto err = decode(a->details, r.details)) return err;
  if (auto err = decode(a->response, r.response)) return err;
  for (const auto& text : a->responses) {
    r.responses.emplace_back();
    if (auto err = decode(text, r.responses.back())) return err;
  }
  return r;
}

Result<bool> HostProcess::Kill() {
  // Shutdown, a two-second grace period and a forced kill all happen in
  // the tool; allow for them on top of the usual limit.
  auto line = Roundtrip(R"({"op":"kill"})", command_timeout_ + kExitGrace);
  if (!line.ok()) return line.error();
  auto a = ParseAnswer(*line);
  if (!a.ok()) return a.error();
  if (!a->ok) return Error(StatusError(*a, "kill"));
  plugin_gone_ = a->exited;
  return a->exited;
}

}  // namespace testsupport
