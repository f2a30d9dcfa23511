// Certificate and key input of the certificate credential: PEM text (the
// key possibly encrypted) and PKCS #12 archives.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstring>

#include "azure/azidentity/internal.h"

namespace azure::azidentity {
namespace {

// Closes the BIO on each return path, so the early error returns below need no cleanup for it.
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// The BIO reads straight from the string's memory without a copy, so s must stay alive and
// unchanged while the BIO is in use.
BioPtr MemBio(const std::string& s) { return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

// i2d_X509 allocates the buffer itself because buf starts out null, and it must be freed with
// OPENSSL_free. A certificate that can't be encoded gives an empty string.
std::string DER(X509* x) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(x, &buf);
  if (n <= 0) return std::string();
  std::string out(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  OPENSSL_free(buf);
  return out;
}

// The suffix test takes labels that name an algorithm: of the 15 characters of "RSA PRIVATE KEY",
// the last 12 are " PRIVATE KEY" with its leading space. Plain "PRIVATE KEY" has 11, so it needs
// its own comparison.
bool IsKeyBlock(std::string_view name) {
  return name == "PRIVATE KEY" || name == "ENCRYPTED PRIVATE KEY" ||
         (name.size() > 12 && name.substr(name.size() - 12) == " PRIVATE KEY");
}

// The password callback never writes more than OpenSSL's buffer holds, and
// gives nothing (a failure) when there is no password.
int PasswordCallback(char* buf, int size, int, void* u) {
  const auto* pw = static_cast<const std::string*>(u);
  if (pw == nullptr || pw->empty() || static_cast<int>(pw->size()) > size) return 0;
  std::memcpy(buf, pw->data(), pw->size());
  return static_cast<int>(pw->size());
}

}  // namespace

// Walks the whole text before judging it, so key and certificates may come in either order; blocks
// of other kinds are skipped. The key is kept as PEM text and decoded once it is known to be the
// sole one.
core::Result<CertificateKey> ParseCertificates(const std::string& pem, const std::string& password) {
  CertificateKey out;
  BioPtr bio = MemBio(pem);
  if (!bio) return core::NewError("failed to read the PEM data");
  std::string key_block;
  bool key_encrypted = false;
  int keys = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      // Running out of blocks also makes the read fail, so the error code tells that normal end
      // from a broken block. It has to be fetched before the queue is cleared.
      unsigned long e = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_REASON(e) == PEM_R_NO_START_LINE) break;
      return core::NewError("the PEM data holds a damaged block");
    }
    std::string_view n(name);
    if (n == "CERTIFICATE") {
      out.CertificatesDER.emplace_back(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
    } else if (IsKeyBlock(n)) {
      keys++;
      // PKCS #8 shows encryption in the label, the older format in a header line such as
      // "Proc-Type: 4,ENCRYPTED", so both are looked at.
      key_encrypted = n == "ENCRYPTED PRIVATE KEY" || std::strstr(header, "ENCRYPTED") != nullptr;
      BioPtr w(BIO_new(BIO_s_mem()));
      // The block is written back with its header, which holds the cipher and IV needed to decrypt
      // an older-style key.
      if (w && PEM_write_bio(w.get(), name, header, data, len) > 0) {
        char* p = nullptr;
        long m = BIO_get_mem_data(w.get(), &p);
        key_block.assign(p, static_cast<std::size_t>(m));
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  if (out.CertificatesDER.empty()) return core::NewError("no certificate found in the PEM data");
  if (keys == 0) return core::NewError("no private key found in the PEM data");
  if (keys > 1) return core::NewError("the PEM data holds more than one private key");
  // Checked before decoding, since a failure there would be reported as a wrong password.
  if (key_encrypted && password.empty()) {
    return core::NewError("the private key is encrypted and no password was given");
  }
  BioPtr kb = MemBio(key_block);
  EVP_PKEY* k =
      kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, &PasswordCallback, const_cast<std::string*>(&password))
         : nullptr;
  ERR_clear_error();
  if (k == nullptr) {
    return core::NewError(key_encrypted ? "failed to decrypt the private key: wrong password"
                                        : "failed to read the private key");
  }
  auto key = std::make_shared<PrivateKey>();
  key->pkey.reset(k);
  out.Key = std::move(key);
  return out;
}

core::Result<CertificateKey> DecodePKCS12(const std::string& der, const std::string& password) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
  if (p12 == nullptr) {
    ERR_clear_error();
    return core::NewError("failed to decode the PKCS #12 data: not a PKCS #12 archive");
  }
  EVP_PKEY* pkey = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  // The MAC is tested before parsing to tell a wrong password from a damaged archive; an archive
  // without one goes straight to parsing. An empty password can be encoded as an empty string or
  // as none at all, with different MACs, so both are tried.
  bool mac_ok = PKCS12_mac_present(p12) == 0 ||
                PKCS12_verify_mac(p12, password.c_str(), static_cast<int>(password.size())) == 1 ||
                (password.empty() && PKCS12_verify_mac(p12, nullptr, 0) == 1);
  int parsed = mac_ok ? PKCS12_parse(p12, password.c_str(), &pkey, &cert, &ca) : 0;
  PKCS12_free(p12);
  ERR_clear_error();
  auto free_all = [&] {
    EVP_PKEY_free(pkey);
    X509_free(cert);
    sk_X509_pop_free(ca, X509_free);
  };
  if (!mac_ok) return core::NewError("failed to decode the PKCS #12 data: wrong password");
  if (parsed != 1) {
    free_all();
    return core::NewError("failed to decode the PKCS #12 data: unsupported or damaged archive");
  }
  if (pkey == nullptr || cert == nullptr) {
    free_all();
    return core::NewError("the PKCS #12 data holds no private key with its certificate");
  }
  CertificateKey out;
  // The certificate that belongs to the key goes first, followed by the others from the archive.
  out.CertificatesDER.push_back(DER(cert));
  for (int i = 0; ca != nullptr && i < sk_X509_num(ca); i++)
    out.CertificatesDER.push_back(DER(sk_X509_value(ca, i)));
  auto key = std::make_shared<PrivateKey>();
  key->pkey.reset(pkey);
  // The shared PrivateKey owns the key now. Clearing the pointer, which free_all sees by
  // reference, prevents a second free.
  pkey = nullptr;
  out.Key = std::move(key);
  free_all();
  return out;
}

}  // namespace azure::azidentity
