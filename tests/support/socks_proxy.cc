/*
 * Sets up a TLS-protected SOCKS proxy from installed command line tools. Files come first, then
 * processes: TestPKI::Make writes keys and certificates, and the two Start methods pick a port
 * with FreePort, write a configuration under dir, call Spawn and block in WaitListening.
 * Stunnel::Start takes the port to forward to, so Danted is started first when the two are
 * chained. dir_ and port_ keep their values after Stop, so log() still finds its file. dir must
 * already exist and hold no single quote, since shell commands put it in quotes.
 */
#include "tests/support/socks_proxy.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/prometheus_server.h"

namespace testsupport {
namespace {

using sdk::core::Error;
using sdk::core::NewError;

constexpr char kNssWrapper[] = "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so";

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// Runs a shell command line; its output is returned as the error's text
// when it fails.
Error Run(const std::string& cmd) {
  std::string full = cmd + " 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (p == nullptr) return NewError("popen failed");
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The read loop has run to end of file, so the command is not cut short by a closed pipe. pclose
  // gives a wait status, not an exit code: exit code 1 arrives as 256, and death by a signal also
  // gives a value other than 0.
  int status = pclose(p);
  if (status != 0) return NewError("`" + cmd + "` failed: " + out);
  return Error();
}

// Starts argv with extra environment, output to log_path; the child dies
// with the test process.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& log_path) {
  // exec wants writable char pointers, hence the copy. All vectors are filled before the fork,
  // because the child of a program with several threads must not allocate memory: another thread
  // may have held the allocator's lock.
  std::vector<std::string> args_copy = args;
  std::vector<char*> argv;
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_all;
  for (char** e = environ; *e != nullptr; ++e) env_all.emplace_back(*e);
  env_all.insert(env_all.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_all) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Taken before the fork, so that the child can tell whether its parent died before the death
  // signal was armed.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Only async-signal-safe calls from here to exec.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
  }
  int devnull = open("/dev/null", O_RDONLY);
  if (devnull >= 0) dup2(devnull, 0);
  execve(argv[0], argv.data(), envp.data());
  // Reached only when execve fails. _exit skips the exit handlers and stdio buffers inherited from
  // the test; the caller sees a process that ended before listening.
  _exit(127);
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `openssl passwd -6`, for the shadow file.
sdk::core::Result<std::string> HashPassword(const std::string& dir, const std::string& password) {
  std::string pw_file = dir + "/password.txt";
  if (!WriteFile(pw_file, password + "\n")) return NewError("cannot write " + pw_file);
  std::string out_file = dir + "/password.hash";
  if (Error e = Run("openssl passwd -6 -in '" + pw_file + "' > '" + out_file + "'")) return e;
  std::string hash = Slurp(out_file);
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  if (hash.empty()) return NewError("openssl passwd gave nothing");
  return hash;
}

}  // namespace

bool SocksProxyAvailable() {
  // The wrapper library is preloaded, not executed, so read access is enough. ss is on the list
  // because WaitListening runs it.
  return access("/usr/sbin/danted", X_OK) == 0 && access("/usr/bin/stunnel4", X_OK) == 0 &&
         access(kNssWrapper, R_OK) == 0 && access("/usr/bin/openssl", X_OK) == 0 &&
         access("/usr/bin/ss", X_OK) == 0;
}

sdk::core::Result<TestPKI> TestPKI::Make(const std::string& dir, const std::string& server_name) {
  TestPKI p;
  p.dir = dir;
  auto f = [&](const char* name) { return dir + "/" + name; };
  p.ca_cert = f("ca.pem");
  p.ca_key = f("ca.key");
  p.server_cert = f("server.pem");
  p.server_key = f("server.key");
  p.client_cert = f("client.pem");
  p.client_key = f("client.key");
  p.other_ca_cert = f("other-ca.pem");
  p.other_client_cert = f("other-client.pem");
  p.other_client_key = f("other-client.key");
  // openssl x509 takes the extensions from these files, not from the request. With server_name
  // proxy.test, the first line of server.ext is subjectAltName=DNS:proxy.test, the entry TLS
  // clients match the host name against.
  if (!WriteFile(f("server.ext"), "subjectAltName=DNS:" + server_name + "\nextendedKeyUsage=serverAuth\n") ||
      !WriteFile(f("client.ext"), "extendedKeyUsage=clientAuth\n")) {
    return NewError("cannot write under " + dir);
  }
  // -nodes leaves private keys unencrypted, so that no program stops to ask for a passphrase.
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  auto ca = [&](const std::string& cert, const std::string& k, const std::string& cn) {
    return Run("openssl req -x509 " + key + " -keyout '" + k + "' -out '" + cert +
               "' -days 2 -subj '/CN=" + cn + "'");
  };
  auto leaf = [&](const std::string& cert, const std::string& k, const std::string& cn,
                  const std::string& ext, const std::string& issuer, const std::string& issuer_key) {
    // The new key signs a request, server.pem.csr for server.pem, and the issuer turns that into
    // the certificate, so the issuer's files must exist before leaf is called.
    std::string csr = cert + ".csr";
    if (Error e =
            Run("openssl req " + key + " -keyout '" + k + "' -out '" + csr + "' -subj '/CN=" + cn + "'")) {
      return e;
    }
    return Run("openssl x509 -req -in '" + csr + "' -CA '" + issuer + "' -CAkey '" + issuer_key +
               "' -CAcreateserial -days 2 -out '" + cert + "' -extfile '" + ext + "'");
  };
  if (Error e = ca(p.ca_cert, p.ca_key, "proxy test ca")) return e;
  if (Error e = leaf(p.server_cert, p.server_key, server_name, f("server.ext"), p.ca_cert, p.ca_key))
    return e;
  if (Error e = leaf(p.client_cert, p.client_key, "plugin", f("client.ext"), p.ca_cert, p.ca_key)) return e;
  std::string other_key = f("other-ca.key");
  if (Error e = ca(p.other_ca_cert, other_key, "another ca")) return e;
  // Has the same subject and extensions as the first client certificate, so that the issuer is
  // what sets the two apart.
  if (Error e = leaf(p.other_client_cert, p.other_client_key, "plugin", f("client.ext"), p.other_ca_cert,
                     other_key)) {
    return e;
  }
  return p;
}

std::string TestPKI::Read(const std::string& path) { return Slurp(path); }

Error WaitListening(int port, std::chrono::milliseconds limit, pid_t pid) {
  // The trailing space ends the port number: without it, a search for port 808 would also match a
  // listener on 8080.
  std::string needle = "127.0.0.1:" + std::to_string(port) + " ";
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Reading the kernel's socket table opens no connection, so the server under test sees no
    // stray client. If popen fails, out stays empty and the loop tries again until the deadline.
    FILE* p = popen("ss -ltnH", "r");
    std::string out;
    char buf[4096];
    std::size_t n;
    while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p != nullptr) pclose(p);
    if (out.find(needle) != std::string::npos) return Error();
    // A match here has reaped the process, so the caller must forget the pid afterwards, as both
    // Start methods do by setting pid_ to -1.
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid)
      return NewError("the process exited before listening");
    if (std::chrono::steady_clock::now() > deadline) {
      return NewError("nothing listens on port " + std::to_string(port));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Danted::~Danted() { Stop(); }

Error Danted::Start(const std::string& dir, const DantedOptions& opts) {
  if (pid_ > 0) return NewError("danted already running");
  dir_ = dir;
  port_ = FreePort();
  if (port_ == 0) return NewError("no free port");
  auto hash = HashPassword(dir, opts.password);
  if (!hash.ok()) return hash.error();
  // The users danted looks up: its own two and the test user.
  if (!WriteFile(dir + "/passwd",
                 "root:x:0:0:root:/root:/bin/sh\n"
                 "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n" +
                     opts.user + ":x:4321:4321:socks user:/nonexistent:/usr/sbin/nologin\n") ||
      !WriteFile(dir + "/group", "root:x:0:\nnogroup:x:65534:\n" + opts.user + ":x:4321:\n") ||
      !WriteFile(dir + "/shadow", "root:*:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\n" + opts.user +
                                      ":" + hash.value() + ":19000:0:99999:7:::\n")) {
    return NewError("cannot write the user files under " + dir);
  }
  std::string conf = "logoutput: " + dir + "/danted.log\n";
  conf += "internal: 127.0.0.1 port = " + std::to_string(port_) + "\n";
  conf += "external: 127.0.0.1\n";
  conf += "socksmethod: username\n";
  conf += "clientmethod: none\n";
  // No user.* switches: danted keeps the test's own user, and with it the
  // signal that ends it with the test (a change of user would clear that).
  conf += "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: error }\n";
  if (opts.blocked_port > 0) {
    conf += "socks block { from: 0.0.0.0/0 to: 127.0.0.1/32 port = " + std::to_string(opts.blocked_port) +
            " log: connect error }\n";
  }
  conf += "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 log: connect disconnect error }\n";
  if (!WriteFile(dir + "/danted.conf", conf)) return NewError("cannot write danted.conf");
  // The variables reach only this child. nss_wrapper answers its user lookups from the three
  // files, so the test user needs no account on the machine. -p names the file that Stop reads.
  pid_ = Spawn({"/usr/sbin/danted", "-f", dir + "/danted.conf", "-p", dir + "/danted.pid"},
               {std::string("LD_PRELOAD=") + kNssWrapper, "NSS_WRAPPER_PASSWD=" + dir + "/passwd",
                "NSS_WRAPPER_GROUP=" + dir + "/group", "NSS_WRAPPER_SHADOW=" + dir + "/shadow"},
               dir + "/danted.out");
  if (pid_ < 0) return NewError(std::string("fork: ") + std::strerror(errno));
  if (Error e = WaitListening(port_, std::chrono::seconds(20), pid_)) {
    pid_ = -1;
    return NewError("danted did not start: " + e.message() + "\n" + Slurp(dir + "/danted.out") + log());
  }
  return Error();
}

void Danted::Stop() {
  if (pid_ <= 0) return;
  // Stays 0 when the pid file is missing or unreadable, and the signal then goes to the child
  // itself. In both cases pid_ is the process that is awaited and reaped, since only a direct
  // child can be reaped.
  pid_t from_file = 0;
  std::ifstream(dir_ + "/danted.pid") >> from_file;
  StopChild(pid_, from_file > 0 ? from_file : pid_);
  pid_ = -1;
}

std::string Danted::log() const { return Slurp(dir_ + "/danted.log"); }

Stunnel::~Stunnel() { Stop(); }

Error Stunnel::Start(const std::string& dir, int connect_port, const StunnelOptions& opts) {
  if (pid_ > 0) return NewError("stunnel already running");
  dir_ = dir;
  port_ = FreePort();
  if (port_ == 0) return NewError("no free port");
  // Staying in the foreground keeps stunnel the very process that Spawn forked, so pid_ is right
  // for signalling and reaping. The empty pid line turns off its pid file.
  std::string conf = "foreground = yes\npid =\ndebug = notice\n";
  conf += "[socks]\n";
  conf += "accept = 127.0.0.1:" + std::to_string(port_) + "\n";
  conf += "connect = 127.0.0.1:" + std::to_string(connect_port) + "\n";
  conf += "cert = " + opts.cert + "\nkey = " + opts.key + "\n";
  conf += "CAfile = " + opts.client_ca + "\n";
  conf += "requireCert = yes\nverifyChain = yes\n";
  if (opts.tls12_only) {
    conf += "sslVersionMin = TLSv1.2\nsslVersionMax = TLSv1.2\n";
  } else {
    conf += "sslVersionMin = TLSv1.3\n";
  }
  // The port in the name lets several instances share one dir; port 40123 gives
  // stunnel-40123.conf, and log() rebuilds the matching .log name from dir_ and port_.
  std::string conf_path = dir + "/stunnel-" + std::to_string(port_) + ".conf";
  if (!WriteFile(conf_path, conf)) return NewError("cannot write " + conf_path);
  std::string log_path = dir + "/stunnel-" + std::to_string(port_) + ".log";
  pid_ = Spawn({"/usr/bin/stunnel4", conf_path}, {}, log_path);
  if (pid_ < 0) return NewError(std::string("fork: ") + std::strerror(errno));
  if (Error e = WaitListening(port_, std::chrono::seconds(20), pid_)) {
    pid_ = -1;
    return NewError("stunnel did not start: " + e.message() + "\n" + Slurp(log_path));
  }
  return Error();
}

void Stunnel::Stop() {
  if (pid_ <= 0) return;
  StopChild(pid_);
  pid_ = -1;
}

std::string Stunnel::log() const { return Slurp(dir_ + "/stunnel-" + std::to_string(port_) + ".log"); }

}  // namespace testsupport
