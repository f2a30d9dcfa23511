// A real secure SOCKS proxy for tests: danted (SOCKS5 with username and
// password, its test user served by nss_wrapper instead of the system's
// files) behind stunnel (TLS 1.3 that requires a client certificate), each
// started on 127.0.0.1 on a free port and stopped when the object goes
// away. Certificates are made with the openssl command line tool.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "sdk/core/result.h"

namespace testsupport {

// Whether danted, stunnel, nss_wrapper and openssl are installed.
bool SocksProxyAvailable();

// A CA, the proxy's server certificate for server_name, a client
// certificate it signed, and a second CA with a client certificate of its
// own. Members are file paths; Read gives a file's text.
struct TestPKI {
  std::string dir;
  std::string ca_cert, ca_key;
  std::string server_cert, server_key;
  std::string client_cert, client_key;
  std::string other_ca_cert, other_client_cert, other_client_key;

  static sdk::core::Result<TestPKI> Make(const std::string& dir, const std::string& server_name);
  static std::string Read(const std::string& path);
};

struct DantedOptions {
  std::string user = "vistrel";
  std::string password = "socks-secret";
  // Targets on this port of 127.0.0.1 are refused by a block rule (reply 2).
  int blocked_port = 0;
};

// danted -f CONF -p PIDFILE in the foreground; passes loopback targets.
class Danted {
 public:
  Danted() = default;
  ~Danted();
  Danted(const Danted&) = delete;
  Danted& operator=(const Danted&) = delete;

  // Writes its files under dir and waits until the port listens.
  sdk::core::Error Start(const std::string& dir, const DantedOptions& opts = {});
  // SIGTERM to the pid file's process, which ends all of danted's.
  void Stop();
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

struct StunnelOptions {
  std::string cert, key;  // the server's
  std::string client_ca;  // client certificates must chain to it
  bool tls12_only = false;
};

// A TLS server front forwarding each connection to a local port.
class Stunnel {
 public:
  Stunnel() = default;
  ~Stunnel();
  Stunnel(const Stunnel&) = delete;
  Stunnel& operator=(const Stunnel&) = delete;

  sdk::core::Error Start(const std::string& dir, int connect_port, const StunnelOptions& opts);
  void Stop();
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

// Until something listens on 127.0.0.1:port (as `ss -ltn` lists it), or
// the time is up, or pid (when > 0) exits.
sdk::core::Error WaitListening(int port, std::chrono::milliseconds limit, pid_t pid = -1);

}  // namespace testsupport
