// Local HTTP(S) servers and certificates for the tests and the benchmark.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sdk::backend::httpclient::testing {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* x) const { X509_free(x); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

struct CertKey {
  CertPtr cert;
  KeyPtr key;
  std::string CertPEM() const;
  std::string KeyPEM() const;
};

struct CertSpec {
  std::string common_name = "test";
  std::vector<std::string> dns;  // subjectAltName DNS entries
  std::vector<std::string> ips;  // subjectAltName IP entries
  bool is_ca = false;
  long not_before_secs = -3600;  // relative to now
  long not_after_secs = 86400;
  bool client_auth = false;
};

// Self-signed when issuer is null.
CertKey MakeCert(const CertSpec& spec, const CertKey* issuer);

// An httplib server on 127.0.0.1 with a random port, served on its own thread.
class TestServer {
 public:
  // Plain HTTP.
  TestServer();
  // HTTPS with the given certificate; with client_ca, client certificates
  // signed by it are required.
  TestServer(const CertKey& server, const CertKey* client_ca);
  ~TestServer();

  httplib::Server& server() { return *server_; }
  // Binds and starts serving; call after the handlers are set.
  void Start();
  int port() const { return port_; }
  std::string URL(const std::string& path = "/") const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool https_ = false;
};

// A TCP listener that accepts connections and runs a raw handler on each,
// for misbehaving servers (closing mid-body, never answering).
class RawServer {
 public:
  using Handler = std::function<void(int fd)>;
  explicit RawServer(Handler handler);
  ~RawServer();
  int port() const { return port_; }
  std::string URL(const std::string& path = "/") const;

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  Handler handler_;
  std::thread thread_;
  std::vector<std::thread> conns_;
  std::atomic<bool> stop_{false};
};

// A port on 127.0.0.1 with nothing listening.
int ClosedPort();

}  // namespace sdk::backend::httpclient::testing
