/*
 * Makes throwaway certificates and runs loopback servers for client tests. MakeCert builds a key
 * and a certificate signed by itself or by an issuer; the PEM methods turn them into text for
 * client options, while TestServer takes the OpenSSL objects directly. TestServer serves HTTP or
 * HTTPS on its own thread and needs its handlers in place before Start. RawServer accepts from
 * construction on and hands bare sockets to a handler, one thread per connection. Both destructors
 * join their threads, so what a handler captures must outlive the server.
 */
#include "sdk/backend/httpclient/testserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace sdk::backend::httpclient::testing {
namespace {

// Takes over the BIO and frees it. The bytes belong to the BIO, so they are copied out first.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return s;
}

// The context names issuer and subject because values such as "hash" and "keyid:always" are
// computed from those certificates.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

}  // namespace

std::string CertKey::CertPEM() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert.get());
  return BioText(bio);
}

std::string CertKey::KeyPEM() const {
  BIO* bio = BIO_new(BIO_s_mem());
  // Without a cipher the key is written unencrypted, so reading it needs no passphrase.
  PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(bio);
}

CertKey MakeCert(const CertSpec& spec, const CertKey* issuer) {
  CertKey out;
  out.key.reset(EVP_EC_gen("P-256"));
  out.cert.reset(X509_new());
  X509* x = out.cert.get();
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(x, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof(serial));
  // Clears the top bit (0xff becomes 0x7f), so the serial's DER form needs no extra leading zero
  // byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x), spec.not_before_secs);
  X509_gmtime_adj(X509_getm_notAfter(x), spec.not_after_secs);
  X509_set_pubkey(x, out.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0);
  // Without an issuer the certificate is its own, so its subject name must be filled in before it
  // is copied as the issuer name.
  X509* issuer_cert = issuer != nullptr ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));
  AddExt(x, issuer_cert, NID_basic_constraints, spec.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExt(x, issuer_cert, NID_key_usage,
         spec.is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  // Hashes the public key, which must therefore be set already. The authority identifier below
  // copies the issuer's value of this extension, so issuers need it too.
  AddExt(x, issuer_cert, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) AddExt(x, issuer_cert, NID_authority_key_identifier, "keyid:always");
  if (!spec.is_ca) AddExt(x, issuer_cert, NID_ext_key_usage, spec.client_auth ? "clientAuth" : "serverAuth");
  std::string san;
  for (const auto& d : spec.dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : spec.ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) AddExt(x, issuer_cert, NID_subject_alt_name, san);
  EVP_PKEY* signer = issuer != nullptr ? issuer->key.get() : out.key.get();
  // Signing comes last because the signature covers the fields and extensions set above.
  if (X509_sign(x, signer, EVP_sha256()) == 0) throw std::runtime_error("sign failed");
  return out;
}

TestServer::TestServer() : server_(std::make_unique<httplib::Server>()) {}

TestServer::TestServer(const CertKey& server, const CertKey* client_ca) : https_(true) {
  X509_STORE* store = nullptr;
  if (client_ca != nullptr) {
    store = X509_STORE_new();
    // The store takes its own reference, so client_ca need not outlive the constructor.
    X509_STORE_add_cert(store, client_ca->cert.get());
  }
  server_ = std::make_unique<httplib::SSLServer>(server.cert.get(), server.key.get(), store);
}

void TestServer::Start() {
  // Keep connections open as long as clients want them, so that reuse is
  // the client's decision alone.
  server_->set_keep_alive_max_count(1000000);
  server_->set_keep_alive_timeout(5);
  server_->set_tcp_nodelay(true);
  // Binding on the caller's thread makes the port known, and a failure throwable, before the
  // serving thread exists.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("bind failed");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() {
  server_->stop();
  // Not joinable if Start was never called or threw before making the thread.
  if (thread_.joinable()) thread_.join();
}

std::string TestServer::URL(const std::string& path) const {
  return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

RawServer::RawServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // Zeroed, so the port is 0 and the kernel picks a free one, read back below with getsockname.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("raw server bind failed");
  }
  socklen_t len = sizeof(addr);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 50 ms limit lets the loop notice stop_ even when no client connects.
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      // The handler must leave fd open, since it is closed here after the handler returns.
      conns_.emplace_back([this, fd] {
        handler_(fd);
        close(fd);
      });
    }
  });
}

RawServer::~RawServer() {
  stop_ = true;
  // Once the accept loop has ended, conns_ no longer grows and can be walked without a lock. A
  // handler that never returns would block the joins that follow, and the listening socket is
  // closed last because the loop polls it.
  if (thread_.joinable()) thread_.join();
  for (auto& t : conns_) t.join();
  close(listen_fd_);
}

std::string RawServer::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);  // bound but never listening, then released
  return ntohs(addr.sin_port);
}

}  // namespace sdk::backend::httpclient::testing
