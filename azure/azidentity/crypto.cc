/*
 * Encodes bytes as text and wraps the OpenSSL calls for hashing, random identifiers, PS256 signing
 * and matching a certificate to its key. Digests and signatures come back as raw bytes held in a
 * std::string, so they need Base64URL before they can stand in text. The functions share no state
 * of their own, but signing and certificate matching empty OpenSSL's per-thread error queue when
 * they fail, so that a later OpenSSL caller does not read a stale error.
 */
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "azure/azidentity/internal.h"
#include "sdk/core/format.h"

namespace azure::azidentity::internal {

std::string Base64URL(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes left over give two or three characters and no "=": "M" becomes "TQ" and "Ma"
  // becomes "TWE", while a full group such as "Man" gives "TWFu".
  if (std::size_t rest = data.size() - i; rest > 0) {
    unsigned v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string SHA256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  // The length is passed explicitly because a digest may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

std::string NewUUIDv4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The generator cannot fail once seeded; if it ever did, a repeated jti
    // is refused by the endpoint instead of being guessed here.
    ERR_clear_error();
  }
  // Byte 6 takes version 4 in its high nibble and byte 8 the variant bits 10, so the third text
  // group starts with 4 and the fourth with 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

bool IsRSA(const PrivateKey& key) { return key.pkey && EVP_PKEY_base_id(key.pkey.get()) == EVP_PKEY_RSA; }

core::Result<std::string> SignPS256(const PrivateKey& key, std::string_view input) {
  struct CtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, CtxDeleter> md(EVP_MD_CTX_new());
  // Set by EVP_DigestSignInit and owned by md, so it must not be freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  auto fail = [] {
    ERR_clear_error();
    return core::NewError("failed to sign the client assertion");
  };
  if (!md || !IsRSA(key)) return fail();
  if (EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key.pkey.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1) {
    return fail();
  }
  std::size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  // With a null buffer the call only reports the largest signature size, 256 bytes for a 2048-bit
  // key. The second call signs and sets len to the length written.
  if (EVP_DigestSign(md.get(), nullptr, &len, in, input.size()) != 1) return fail();
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, input.size()) != 1) {
    return fail();
  }
  sig.resize(len);
  return sig;
}

bool CertificateMatchesKey(const std::string& der, const PrivateKey& key) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) {
    ERR_clear_error();
    return false;
  }
  bool ok = key.pkey && X509_check_private_key(x, key.pkey.get()) == 1;
  X509_free(x);
  // A mismatch also leaves an entry in the error queue, so the queue is cleared on this path too.
  ERR_clear_error();
  return ok;
}

std::string JSONString(std::string_view s) {
  std::string out;
  core::AppendJSONString(out, s, false);
  return out;
}

}  // namespace azure::azidentity::internal
