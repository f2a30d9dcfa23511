/*
 * Runs version negotiation over a table of host lists, then makes a certificate and parses it back
 * with OpenSSL; no server is started.
 */
#include "sdk/backend/grpcplugin/grpcplugin.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace sdk::backend::grpcplugin {
namespace {

TEST(GRPCPlugin, NegotiatesTheSharedVersion) {
  struct {
    const char* client;
    std::vector<int> ours;
    // "x,2" still gives 2, since an item that is not a number is skipped. "3,1" shares nothing
    // with {2}, so the lowest supported version, 2, comes back.
    int want;
  } cases[] = {
      {"1,2", {2}, 2}, {"", {2}, 2}, {"3,1", {2}, 2}, {"1,2,3", {3, 2}, 3}, {"2", {3, 2}, 2}, {"x,2", {2}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(NegotiateProtocolVersion(c.client, c.ours), c.want) << c.client;
}

TEST(GRPCPlugin, GeneratedCertificateIsASelfSignedLocalhostCA) {
  auto gen = GenerateCert();
  ASSERT_TRUE(gen.ok()) << gen.error().message();
  EXPECT_TRUE(ValidateClientCert(gen->cert_pem).nil());
  BIO* b = BIO_new_mem_buf(gen->cert_pem.data(), static_cast<int>(gen->cert_pem.size()));
  X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ca(cert), 1);
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  // Verifying the certificate with its own public key is what shows it is self-signed. The key is
  // borrowed from cert, so only cert is freed.
  EXPECT_EQ(X509_verify(cert, pub), 1);
  X509_free(cert);
  // The handshake line carries the DER without padding or line breaks.
  std::string b64 = RawStdBase64(gen->cert_der);
  EXPECT_EQ(b64.find('='), std::string::npos);
  EXPECT_EQ(b64.find('\n'), std::string::npos);
  EXPECT_EQ(RawStdBase64("ab"), "YWI");
  EXPECT_FALSE(ValidateClientCert("garbage").nil());
}

}  // namespace
}  // namespace sdk::backend::grpcplugin
