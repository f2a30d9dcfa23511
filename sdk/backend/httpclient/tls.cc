/*
 * Turns the TLS part of the client options into the checked configuration the transport hands to
 * curl. CA text is parsed and written out again as certificates alone, while a client certificate
 * and key are parsed only to prove that they are readable and belong together. Bad material is
 * thus reported here as an error, before a connection is tried. Smart pointers own the OpenSSL
 * objects, and the error queue is cleared after parsing.
 */
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "sdk/backend/httpclient/httpclient.h"

namespace sdk::backend::httpclient {
namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// The BIO reads the string in place without copying, so the string must outlive it.
BioPtr MemBio(const std::string& s) { return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

// Every certificate of a PEM text, skipping blocks of other kinds.
std::vector<X509Ptr> ReadCertificates(const std::string& pem) {
  std::vector<X509Ptr> out;
  BioPtr bio = MemBio(pem);
  if (!bio) return out;
  for (int guard = 0; guard < 100000; guard++) {
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (x == nullptr) {
      unsigned long e = ERR_peek_last_error();
      // No further start line means the text is used up: the normal end, not a failure.
      if (ERR_GET_REASON(e) == PEM_R_NO_START_LINE) break;
      // A damaged block: skip what is left of it and look for the next one.
      ERR_clear_error();
      if (BIO_eof(bio.get())) break;
      continue;
    }
    out.emplace_back(x);
  }
  // Leftover errors would otherwise stay in this thread's queue and could be blamed on a later
  // OpenSSL call.
  ERR_clear_error();
  return out;
}

std::string WritePEM(const std::vector<X509Ptr>& certs) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  for (const auto& c : certs) PEM_write_bio_X509(bio.get(), c.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

// Without TLS options the default configuration is returned, and RootCAsPEM stays unset, which
// makes the transport use the system roots.
core::Result<TLSConfig> GetTLSConfig(const Options& opts) {
  TLSConfig c;
  if (!opts.TLS) return c;
  const TLSOptions& t = *opts.TLS;
  c.InsecureSkipVerify = t.InsecureSkipVerify;
  c.ServerName = t.ServerName;
  if (!t.CACertificate.empty()) {
    auto certs = ReadCertificates(t.CACertificate);
    if (certs.empty()) return core::NewError("failed to parse TLS CA PEM certificate");
    c.RootCAsPEM = WritePEM(certs);
  }
  // Both halves are needed; one alone is ignored rather than reported.
  if (!t.ClientCertificate.empty() && !t.ClientKey.empty()) {
    auto certs = ReadCertificates(t.ClientCertificate);
    if (certs.empty()) return core::NewError("tls: failed to find any PEM data in certificate input");
    BioPtr kb = MemBio(t.ClientKey);
    KeyPtr key(kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    if (!key) return core::NewError("tls: failed to find any PEM data in key input");
    // The first certificate must be the client's own; those after it are not compared with the
    // key.
    if (X509_check_private_key(certs.front().get(), key.get()) != 1) {
      ERR_clear_error();
      return core::NewError("tls: private key does not match public key");
    }
    // The text is passed on as given, so chain certificates after the first are kept.
    c.ClientCertificatePEM = t.ClientCertificate;
    c.ClientKeyPEM = t.ClientKey;
  }
  c.MinVersion = t.MinVersion;
  c.MaxVersion = t.MaxVersion;
  return c;
}

}  // namespace sdk::backend::httpclient
