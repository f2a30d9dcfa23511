// Our own Microsoft Entra ID identity layer: one credential per kind, each
// with the one operation the token providers rely on, "get a token for these
// scopes", giving the token and its expiry. Requests go out through the
// plugin's own HTTP client (libcurl and OpenSSL underneath), so a call's
// context (cancellation, deadline, contextual middlewares) reaches them.
//
// Secrets, assertions, tokens and keys never appear in an error text.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sdk/backend/httpclient/httpclient.h"
#include "sdk/core/context.h"
#include "sdk/core/error.h"
#include "sdk/core/result.h"

namespace azure::azidentity {

namespace core = sdk::core;

struct AccessToken {
  std::string Token;
  core::TimePoint ExpiresOn;
};

class TokenCredential {
 public:
  virtual ~TokenCredential() = default;
  // Safe to call from many threads at once; caching is the caller's.
  virtual core::Result<AccessToken> GetToken(const core::Context& ctx,
                                             const std::vector<std::string>& scopes) = 0;
};
using TokenCredentialPtr = std::shared_ptr<TokenCredential>;

// The clock every credential reads "now" from; tests replace it.
using NowFunc = std::function<core::TimePoint()>;

// Waits d, or less when ctx ends first (then returns ctx.Err()). Retries
// wait through it; null means waiting on the context itself.
using SleepFunc = std::function<core::Error(const core::Context& ctx, std::chrono::nanoseconds d)>;

struct ClientOptions {
  // Authority host with or without its trailing "/"; empty means
  // AZURE_AUTHORITY_HOST, else the public cloud's "https://login.microsoftonline.com/".
  std::string AuthorityHost;
  // The client every request goes through; null means a default client of
  // the process.
  sdk::backend::httpclient::ClientPtr HTTPClient;
  // Null means the system clock.
  NowFunc Now;
  SleepFunc Sleep;
};

core::Result<TokenCredentialPtr> NewClientSecretCredential(std::string tenantID, std::string clientID,
                                                           std::string secret, ClientOptions opts = {});

// A private key (RSA only is accepted by the certificate credential) and the
// certificate chain, leaf first, as DER.
struct PrivateKey;  // opaque, owns an OpenSSL key
using PrivateKeyPtr = std::shared_ptr<const PrivateKey>;
struct CertificateKey {
  std::vector<std::string> CertificatesDER;
  PrivateKeyPtr Key;
};

// PEM text holding certificates and one private key, the key possibly
// encrypted with password.
core::Result<CertificateKey> ParseCertificates(const std::string& pem, const std::string& password);
// A PKCS #12 archive (raw bytes, not base64): key, leaf certificate, chain.
core::Result<CertificateKey> DecodePKCS12(const std::string& der, const std::string& password);

core::Result<TokenCredentialPtr> NewClientCertificateCredential(std::string tenantID, std::string clientID,
                                                                CertificateKey certs,
                                                                ClientOptions opts = {});

struct ManagedIdentityOptions {
  // A user-assigned identity; empty means the system-assigned one.
  std::string ClientID;
  sdk::backend::httpclient::ClientPtr HTTPClient;
  NowFunc Now;
  SleepFunc Sleep;
};
// The endpoint is chosen when the credential is made: App Service and
// Functions when IDENTITY_ENDPOINT and IDENTITY_HEADER are set, otherwise
// IMDS at AZURE_POD_IDENTITY_AUTHORITY_HOST or http://169.254.169.254.
core::Result<TokenCredentialPtr> NewManagedIdentityCredential(ManagedIdentityOptions opts = {});

struct WorkloadIdentityOptions {
  // Empty values take AZURE_TENANT_ID, AZURE_CLIENT_ID and
  // AZURE_FEDERATED_TOKEN_FILE.
  std::string TenantID;
  std::string ClientID;
  std::string TokenFilePath;
  ClientOptions Client;
};
core::Result<TokenCredentialPtr> NewWorkloadIdentityCredential(WorkloadIdentityOptions opts = {});

// The assertion function gets the context of the token request.
using AssertionFunc = std::function<core::Result<std::string>(const core::Context& ctx)>;
core::Result<TokenCredentialPtr> NewClientAssertionCredential(std::string tenantID, std::string clientID,
                                                              AssertionFunc getAssertion,
                                                              ClientOptions opts = {});

}  // namespace azure::azidentity
