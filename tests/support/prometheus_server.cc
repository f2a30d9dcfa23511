/*
 * Runs Prometheus as a child process in a temporary folder and talks to it over HTTP on loopback.
 * Start calls StartOnce up to three times; a full try makes a folder, picks a port, writes the
 * configuration, forks and asks until the server is ready. Stop undoes a try, finished or not, by
 * the two members that record it: pid_ is positive while there is a child to reap, and work_dir_
 * is non-empty while there are files to remove. Get needs a successful Start first.
 */
#include "tests/support/prometheus_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/process.h"

namespace testsupport {

namespace fs = std::filesystem;
using sdk::core::Error;
using sdk::core::NewError;

// Binding to port 0 makes the kernel pick an unused port, and getsockname reads back which one.
// The socket is closed again before the caller can use the number, so the port is not reserved.
// Returns 0 on failure, which callers test for.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool PrometheusServer::Available(const std::string& binary) { return ::access(binary.c_str(), X_OK) == 0; }

PrometheusServer::~PrometheusServer() { Stop(); }

std::string PrometheusServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string PrometheusServer::log() const {
  if (work_dir_.empty()) return std::string();
  std::ifstream in(work_dir_ + "/server.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Error PrometheusServer::Start(const PrometheusOptions& opts) {
  if (running()) return NewError("prometheus server already running");
  if (!Available(opts.binary)) return NewError("prometheus binary not found: " + opts.binary);
  // Another process may take the port between probing and binding; retry.
  Error err;
  for (int attempt = 0; attempt < 3; ++attempt) {
    err = StartOnce(opts);
    if (!err) return err;
    // Clears the failed try's child and folder so that the next one starts afresh. Start-up errors
    // already carry the log's text, so deleting the file does not lose it.
    Stop();
  }
  return err;
}

Error PrometheusServer::StartOnce(const PrometheusOptions& opts) {
  // Under TMPDIR when set, so that a caller can own and remove the folder
  // even if this process is killed before it cleans up.
  std::error_code ec;
  std::string tmpl = (fs::temp_directory_path(ec) / "prometheus-test-XXXXXX").string();
  if (ec) tmpl = "/tmp/prometheus-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return NewError(std::string("mkdtemp: ") + std::strerror(errno));
  // Recorded as soon as the folder exists, so that Stop removes it if a later step fails.
  work_dir_ = tmpl;
  own_data_dir_ = opts.data_dir.empty();
  data_dir_ = own_data_dir_ ? work_dir_ + "/data" : opts.data_dir;
  std::string config = work_dir_ + "/prometheus.yml";
  port_ = FreePort();
  if (port_ == 0) return NewError("no free port");
  {
    std::string yaml =
        opts.config_yaml.empty() ? "global:\n  scrape_interval: 15s\nscrape_configs: []\n" : opts.config_yaml;
    // Lets a configuration name the server's own address (self-scraping).
    for (std::size_t p; (p = yaml.find("{{PORT}}")) != std::string::npos;) {
      // The marker is 8 characters long, and digits cannot form a new one, so searching from the
      // beginning each time still ends.
      yaml.replace(p, 8, std::to_string(port_));
    }
    std::ofstream out(config);
    out << yaml;
    if (!out) return NewError("cannot write " + config);
  }

  std::vector<std::string> args = {opts.binary, "--config.file=" + config, "--storage.tsdb.path=" + data_dir_,
                                   "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                   "--log.level=warn"};
  args.insert(args.end(), opts.extra_args.begin(), opts.extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string log_path = work_dir_ + "/server.log";
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) return NewError(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the test process died before prctl took effect, no death signal would come; a changed
    // parent pid reveals that case.
    if (::getppid() != parent) ::_exit(127);
    int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  pid_ = pid;

  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(1, 0);
  client.set_read_timeout(2, 0);
  auto deadline = std::chrono::steady_clock::now() + opts.ready_timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // waitpid has reaped the child here, so its pid may be reused and Stop must not signal it. A
    // server that rejects its configuration is thus reported at once, not after ready_timeout.
    if (r == pid_) {
      pid_ = -1;
      return NewError("prometheus exited during start-up: " + log());
    }
    auto res = client.Get("/-/ready");
    if (res && res->status == 200) return Error();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return NewError("prometheus not ready within the timeout: " + log());
}

void PrometheusServer::Stop() {
  if (pid_ > 0) {
    StopChild(pid_);
    pid_ = -1;
  }
  if (!work_dir_.empty()) {
    // The child has been reaped by now, so it no longer writes to the folder. The error code
    // overloads keep a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (own_data_dir_) {
      fs::remove_all(work_dir_, ec);
    } else {
      // The data lives elsewhere, so only the two files made here are deleted; the last remove
      // succeeds only on an empty folder.
      fs::remove(work_dir_ + "/prometheus.yml", ec);
      fs::remove(work_dir_ + "/server.log", ec);
      fs::remove(work_dir_, ec);
    }
    work_dir_.clear();
  }
}

sdk::core::Result<HttpResponse> PrometheusServer::Get(
    std::string_view path, const std::vector<std::pair<std::string, std::string>>& params) const {
  if (!running()) return NewError("prometheus server not running");
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(30, 0);
  httplib::Params p;
  for (const auto& [k, v] : params) p.emplace(k, v);
  auto res = client.Get(std::string(path), p, httplib::Headers{});
  if (!res) return NewError("GET " + std::string(path) + ": " + httplib::to_string(res.error()));
  return HttpResponse{res->status, res->body};
}

}  // namespace testsupport
