/*
 * Makes throwaway keys, certificates and PKCS#12 bundles for tests, so that none have to be
 * stored. MakeTestCert produces PEM and DER text, and the other public functions parse that PEM
 * again to repackage it, so OpenSSL objects do not cross the interface. A certificate made with
 * is_ca can be passed back in, with its key, to sign the next one. Several failures, such as
 * unreadable PEM, are thrown as std::runtime_error.
 */
#include "azure/azidentity/testcerts.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace azure::azidentity::testing {
namespace {

// Takes ownership of bio and frees it. The data pointer refers to the BIO's own memory, so the
// copy has to come first.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return s;
}

EVP_PKEY* ReadKey(const std::string& pem) {
  // The BIO reads straight from pem's buffer without copying it, so pem must stay alive until the
  // BIO is freed.
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (k == nullptr) throw std::runtime_error("bad test key");
  return k;
}

X509* ReadCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (x == nullptr) throw std::runtime_error("bad test certificate");
  return x;
}

void AddExt(X509* x, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Extension values such as "hash" are computed from the certificates in this context, so x must
  // already have its public key when this is called.
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad extension");
  // X509_add_ext stores a copy, which is why ext is still freed here; -1 appends it at the end.
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

// With empty CA arguments the certificate is self-signed. Otherwise pass both: the issuer name
// comes from ca_cert_pem and the signature from ca_key_pem, and verification needs them to belong
// together.
TestCert MakeTestCert(const std::string& common_name, bool rsa, bool is_ca, const std::string& ca_cert_pem,
                      const std::string& ca_key_pem, const std::string& san) {
  EVP_PKEY* key = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that permits extensions.
  X509_set_version(x, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the DER integer at 16 bytes at most; with it set, a leading zero
  // byte would be needed to keep the number positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  // Starting an hour in the past tolerates small clock differences; the certificate stays valid
  // for 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  // When self-signed, issuer and signer are only aliases of x and key, which is why the cleanup
  // below compares the pointers before freeing them.
  X509* issuer = ca_cert_pem.empty() ? x : ReadCert(ca_cert_pem);
  EVP_PKEY* signer = ca_key_pem.empty() ? key : ReadKey(ca_key_pem);
  X509_set_issuer_name(x, X509_get_subject_name(issuer));
  AddExt(x, issuer, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExt(x, issuer, NID_subject_key_identifier, "hash");
  if (is_ca) AddExt(x, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!san.empty()) AddExt(x, issuer, NID_subject_alt_name, san);
  // The signature covers the name, key, dates and extensions, so signing must come after all of
  // them are set.
  if (X509_sign(x, signer, EVP_sha256()) == 0) throw std::runtime_error("sign failed");
  TestCert out;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  out.cert_pem = BioText(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = BioText(b);
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, and OPENSSL_free must release it.
  int n = i2d_X509(x, &der);
  out.cert_der.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  if (issuer != x) X509_free(issuer);
  if (signer != key) EVP_PKEY_free(signer);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// Writes the key as encrypted PKCS#8, whose PEM label is "ENCRYPTED PRIVATE KEY" whatever the key
// type.
std::string EncryptedKeyPEM(const std::string& key_pem, const std::string& password) {
  EVP_PKEY* k = ReadKey(key_pem);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(b, k, EVP_aes_256_cbc(), password.c_str(), static_cast<int>(password.size()),
                                nullptr, nullptr);
  EVP_PKEY_free(k);
  return BioText(b);
}

// Writes the older PEM form, which keeps a label for the key type and names the cipher in header
// lines, so that readers can be tested against both.
std::string LegacyEncryptedKeyPEM(const std::string& key_pem, const std::string& password) {
  EVP_PKEY* k = ReadKey(key_pem);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(b, k, EVP_aes_128_cbc(),
                                       reinterpret_cast<const unsigned char*>(password.data()),
                                       static_cast<int>(password.size()), nullptr, nullptr);
  EVP_PKEY_free(k);
  return BioText(b);
}

std::string MakePKCS12(const TestCert& leaf, const std::string& password, const std::string& chain_cert_pem) {
  EVP_PKEY* k = ReadKey(leaf.key_pem);
  X509* x = ReadCert(leaf.cert_pem);
  STACK_OF(X509)* ca = nullptr;
  if (!chain_cert_pem.empty()) {
    ca = sk_X509_new_null();
    // The stack takes over the parsed certificate, and sk_X509_pop_free below releases both; that
    // call accepts the null stack left when there is no chain.
    sk_X509_push(ca, ReadCert(chain_cert_pem));
  }
  // The zeros select OpenSSL's default algorithms and iteration counts.
  PKCS12* p12 = PKCS12_create(password.c_str(), "test", k, x, ca, 0, 0, 0, 0, 0);
  if (p12 == nullptr) throw std::runtime_error("PKCS12_create failed");
  unsigned char* der = nullptr;
  int n = i2d_PKCS12(p12, &der);
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  PKCS12_free(p12);
  sk_X509_pop_free(ca, X509_free);
  X509_free(x);
  EVP_PKEY_free(k);
  return out;
}

}  // namespace azure::azidentity::testing
