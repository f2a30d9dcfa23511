// Keys and certificates made by the tests themselves: RSA and EC, PEM (the
// key possibly encrypted) and PKCS #12.
#pragma once

#include <string>

namespace azure::azidentity::testing {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;  // PKCS #8, unencrypted
  std::string cert_der;
};

// A self-signed certificate; with ca_key_pem/ca_cert_pem, one signed by
// that CA instead. ips and dns become subjectAltName entries.
TestCert MakeTestCert(const std::string& common_name, bool rsa, bool is_ca = false,
                      const std::string& ca_cert_pem = "", const std::string& ca_key_pem = "",
                      const std::string& san = "");
// The key as encrypted PKCS #8 PEM (AES-256-CBC).
std::string EncryptedKeyPEM(const std::string& key_pem, const std::string& password);
// The key as a traditional "RSA PRIVATE KEY" block encrypted with a
// Proc-Type header (the older OpenSSL form).
std::string LegacyEncryptedKeyPEM(const std::string& key_pem, const std::string& password);
// A PKCS #12 archive (DER) of key, certificate and an optional chain cert.
std::string MakePKCS12(const TestCert& leaf, const std::string& password,
                       const std::string& chain_cert_pem = "");

}  // namespace azure::azidentity::testing
