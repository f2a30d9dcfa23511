/*
 * Makes a self-signed P-256 certificate for localhost and returns it as PEM with its key, and also
 * as DER. Two helpers serve the same exchange: one checks that a text holds a readable PEM
 * certificate, the other writes bytes as base64 without padding. OpenSSL objects kept for a whole
 * function sit in owning pointers, so early error returns release them.
 */
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "sdk/backend/grpcplugin/grpcplugin.h"

namespace sdk::backend::grpcplugin {
namespace {

// The free function is a template argument, so the deleter carries no state and a smart pointer
// can be built from the raw pointer alone.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

std::string BioText(BIO* b) {
  char* data = nullptr;
  // The call lends a pointer into the BIO's own buffer, so the bytes must be copied out before the
  // BIO is freed.
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, n > 0 ? static_cast<std::size_t>(n) : 0);
}

bool AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are the same certificate because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // The certificate takes its own copy of the extension, so ext is freed here whether or not
  // adding it worked; -1 appends at the end.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1;
}

}  // namespace

core::Result<GeneratedCert> GenerateCert() {
  PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return core::NewError("failed to generate key");
  X509Ptr cert(X509_new());
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial needs no extra leading zero byte in DER and stays within 16
  // bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting 30 seconds in the past lets a peer whose clock runs slightly behind accept the
  // certificate at once.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -30);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365 * 10);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Vistrel"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                             -1, -1, 0);
  // The name points into the certificate, so both entries must be added before it is copied as the
  // issuer.
  X509_set_issuer_name(cert.get(), name);
  // A self-signed CA so the host can trust exactly this certificate.
  if (!AddExt(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(cert.get(), NID_key_usage,
              "critical,digitalSignature,keyEncipherment,keyAgreement,keyCertSign") ||
      !AddExt(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth") ||
      !AddExt(cert.get(), NID_subject_alt_name, "DNS:localhost")) {
    return core::NewError("failed to build certificate extensions");
  }
  // Signing comes after every field and extension is set, since the signature covers them all;
  // zero means failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    return core::NewError("failed to sign certificate");
  GeneratedCert out;
  BioPtr cb(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cb.get(), cert.get());
  out.cert_pem = BioText(cb.get());
  BioPtr kb(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = BioText(kb.get());
  unsigned char* der = nullptr;
  // Given a null pointer, the encoder allocates the buffer itself, which is why it is released
  // with OPENSSL_free below.
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return core::NewError("failed to encode certificate");
  out.cert_der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

core::Error ValidateClientCert(const std::string& pem) {
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  if (!cert) return core::NewError("PLUGIN_CLIENT_CERT holds no PEM certificate");
  return core::Error();
}

std::string RawStdBase64(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus the terminating NUL the encoder
  // writes. For 4 bytes that is 9; the encoder returns 8, and dropping two '=' leaves 6.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

}  // namespace sdk::backend::grpcplugin
