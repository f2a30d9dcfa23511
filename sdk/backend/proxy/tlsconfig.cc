/*
 * Builds the OpenSSL client context for the link to the proxy from PEM material, given either
 * inline or as file paths. Both forms take the same path: DecodePEM splits the text into blocks,
 * AppendCerts puts the roots into the context's store, and UseKeyPair installs the client
 * certificate with its key. The first failure ends the build with an error, and the owning
 * pointers free what was made so far. OpenSSL's error queue belongs to the thread, so the helpers
 * empty it after failures to keep old entries from confusing later calls.
 */
#include "sdk/backend/proxy/tlsconfig.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace sdk::backend::proxy {
namespace {

struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BIOPtr = std::unique_ptr<BIO, BIOFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

struct PEMBlock {
  std::string type;
  std::vector<unsigned char> der;
};

// Every PEM block of text, in order (text outside blocks is skipped).
std::vector<PEMBlock> DecodePEM(const std::string& text) {
  std::vector<PEMBlock> blocks;
  // The BIO reads text in place without copying it, so text has to outlive it.
  BIOPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Any failure ends the loop, be it the end of the input or a malformed block; the blocks read
    // before it are kept.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    // name and data are OpenSSL allocations. They are copied into the block first, then freed with
    // its own deallocator.
    blocks.push_back(PEMBlock{name, std::vector<unsigned char>(data, data + len)});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the input is reported as an error
  return blocks;
}

// Adds the certificates of text to store; the count added.
int AppendCerts(X509_STORE* store, const std::vector<PEMBlock>& blocks) {
  int added = 0;
  for (const PEMBlock& b : blocks) {
    // Blocks of other types, and certificates that do not parse, are passed over. The caller sees
    // a problem only when the count is 0.
    if (b.type != "CERTIFICATE") continue;
    const unsigned char* p = b.der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(b.der.size())));
    if (!cert) continue;
    // The store takes its own reference, so cert can drop ours at the end of the pass.
    if (X509_STORE_add_cert(store, cert.get()) == 1) added++;
  }
  ERR_clear_error();
  return added;
}

// Go's spelling of system errors: lower case ("no such file or directory").
std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Reads the whole file into memory, with errors that name the step and the path, such as "open /x:
// no such file or directory".
core::Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::NewError("open " + path + ": " + ErrnoText(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      close(fd);
      return core::NewError("read " + path + ": " + ErrnoText(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

// Answers OpenSSL's request for a passphrase with a failure. Without it the default callback would
// prompt on the terminal, and an encrypted key could block the process; now it ends as "failed to
// parse private key".
int NoPassphrase(char*, int, int, void*) { return -1; }

// The client certificate chain and its key, as a PEM key pair.
core::Error UseKeyPair(SSL_CTX* ctx, const std::string& cert_pem, const std::string& key_pem) {
  std::vector<X509Ptr> chain;
  for (const PEMBlock& b : DecodePEM(cert_pem)) {
    if (b.type != "CERTIFICATE") continue;
    const unsigned char* p = b.der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(b.der.size())));
    // Stricter than AppendCerts: one bad certificate rejects the whole chain, since skipping it
    // could make the next one pass for the client's own.
    if (!cert) {
      ERR_clear_error();
      return core::NewError("tls: failed to parse certificate");
    }
    chain.push_back(std::move(cert));
  }
  if (chain.empty()) return core::NewError("tls: failed to find any PEM data in certificate input");
  // Tells a text without any PEM block apart from a block that is not a usable key, which gets its
  // own message below.
  if (DecodePEM(key_pem).empty()) return core::NewError("tls: failed to find any PEM data in key input");
  BIOPtr bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  PKeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  ERR_clear_error();
  if (!key) return core::NewError("tls: failed to parse private key");
  // The first certificate must be the client's own, as only that one is compared with the key.
  // Those after it are sent along as its chain.
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return core::NewError("tls: private key does not match public key");
  }
  if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    ERR_clear_error();
    return core::NewError("tls: failed to use the client certificate");
  }
  // The add1 form takes a reference of its own, so chain may free its pointers on return.
  for (std::size_t i = 1; i < chain.size(); i++) SSL_CTX_add1_chain_cert(ctx, chain[i].get());
  return {};
}

}  // namespace

// Inline roots win: when RootCAsVals has entries, the paths are not read, and the client pair
// comes from the inline values too. A client pair is needed in both forms.
core::Result<std::shared_ptr<SSL_CTX>> NewTLSClientContext(const config::ClientCfg& cfg) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) {
    ERR_clear_error();
    return core::NewError("tls: cannot create a client context");
  }
  // A store of our own: the system roots never vouch for the proxy.
  X509_STORE* store = X509_STORE_new();
  // The context now owns the store and frees it; the bare pointer stays usable below for as long
  // as ctx lives.
  SSL_CTX_set_cert_store(ctx.get(), store);
  if (!cfg.RootCAsVals.empty()) {
    for (const std::string& pem : cfg.RootCAsVals) {
      auto blocks = DecodePEM(pem);
      // Only the first block must be a certificate. A text that starts with a key is refused,
      // while a key after a certificate is skipped.
      if (blocks.empty() || blocks.front().type != "CERTIFICATE") return core::NewError("root ca is invalid");
      if (AppendCerts(store, blocks) == 0) return core::NewError("failed to append CA certificate to pool");
    }
    if (core::Error err = UseKeyPair(ctx.get(), cfg.ClientCertVal, cfg.ClientKeyVal)) return err;
  } else if (!cfg.RootCAs.empty()) {
    for (const std::string& path : cfg.RootCAs) {
      auto pem = ReadFile(path);
      if (!pem.ok()) return pem.error();
      auto blocks = DecodePEM(pem.value());
      if (blocks.empty() || blocks.front().type != "CERTIFICATE") return core::NewError("root ca is invalid");
      if (AppendCerts(store, blocks) == 0) return core::NewError("failed to append CA certificate " + path);
    }
    auto cert = ReadFile(cfg.ClientCert);
    if (!cert.ok()) return cert.error();
    auto key = ReadFile(cfg.ClientKey);
    if (!key.ok()) return key.error();
    if (core::Error err = UseKeyPair(ctx.get(), cert.value(), key.value())) return err;
  } else {
    return core::NewError("one or more root ca are required");
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  // An OpenSSL client does not verify by default: without this the handshake would go on even if
  // the proxy's chain did not lead to one of the roots above.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // On a blocking link, a read goes on past records without application data, such as session
  // tickets, and does not return early asking for a retry.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
  return ctx;
}

}  // namespace sdk::backend::proxy
