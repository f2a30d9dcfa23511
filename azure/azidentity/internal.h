// Helpers shared by the credentials of this library; not part of its
// interface.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "azure/azidentity/azidentity.h"
#include "azure/azidentity/form.h"

namespace azure::azidentity {

struct PrivateKey {
  struct Deleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::unique_ptr<EVP_PKEY, Deleter> pkey;
};

namespace internal {

namespace httpclient = sdk::backend::httpclient;

// ---------------------------------------------------------------------------
// Encodings and cryptography (crypto.cc)

std::string Base64URL(std::string_view data);  // unpadded
std::string SHA256(std::string_view data);     // raw digest
// A random (version 4) UUID in its 36-character text form.
std::string NewUUIDv4();
// RSASSA-PSS with SHA-256, MGF1-SHA-256 and a 32-byte salt.
core::Result<std::string> SignPS256(const PrivateKey& key, std::string_view input);
bool IsRSA(const PrivateKey& key);
// Whether the DER certificate carries the public half of key.
bool CertificateMatchesKey(const std::string& der, const PrivateKey& key);
// A JSON string literal (quotes included).
std::string JSONString(std::string_view s);

// ---------------------------------------------------------------------------
// Endpoints (endpoint.cc)

// localhost, 127.0.0.0/8 and ::1 (with or without brackets).
bool IsLoopbackHost(std::string_view host);
// The authority host with exactly one trailing "/": the given one, else
// AZURE_AUTHORITY_HOST, else the public cloud's. Refuses anything but an
// absolute https URL, except http on a loopback host.
core::Result<std::string> ResolveAuthorityHost(std::string_view given, std::string_view cred);
core::Error CheckTenantID(std::string_view tenant, std::string_view cred);

// ---------------------------------------------------------------------------
// Sending with retries (send.cc)

struct Sender {
  std::string cred;  // the credential's name, first in every error text
  httpclient::ClientPtr client;
  NowFunc now;
  SleepFunc sleep;
};
// Fills in the defaults of the options.
Sender MakeSender(std::string cred, httpclient::ClientPtr client, NowFunc now, SleepFunc sleep);
// The process's own client for identity requests: the transport with the
// call's contextual middlewares, nothing else.
httpclient::ClientPtr DefaultHTTPClient();

struct Answer {
  int status = 0;
  std::string body;
  core::TimePoint sent;  // read from the credential's clock before sending
};

using RequestFunc = std::function<core::Result<httpclient::Request>()>;

// Sends the request made by make (once per attempt, so that every attempt
// gets a fresh assertion) and reads the answer. 429 and 5xx are retried at
// most three times, honouring Retry-After, as long as the wait ends before
// the context's deadline. Any answer that is not 2xx ends as an error
// carrying the endpoint's "error" and "error_description". Every text in
// secrets is cut out of every error text.
core::Result<Answer> Send(const core::Context& ctx, const Sender& sender, const RequestFunc& make,
                          const std::vector<std::string>& secrets);

// The wait before retry number n (0-based) after an answer with these
// headers: Retry-After (seconds or an HTTP date), retry-after-ms or
// x-ms-retry-after-ms when given, else exponential back-off.
std::chrono::nanoseconds RetryDelay(const sdk::backend::Header& header, int n, core::TimePoint now);

// ---------------------------------------------------------------------------
// Token endpoint of Entra ID (confidential.cc)

// A client-credentials request to {authority}{tenant}/oauth2/v2.0/token;
// auth adds the client's proof (a secret or an assertion) to the form.
using ClientAuthFunc = std::function<core::Error(const core::Context& ctx, const std::string& token_url,
                                                 std::vector<std::pair<std::string, std::string>>& form,
                                                 std::vector<std::string>& secrets)>;

// Every credential that posts to the token endpoint is this client; only
// the proof it adds differs.
class ConfidentialClient : public TokenCredential {
 public:
  ConfidentialClient(Sender sender, std::string token_url, std::string client_id, ClientAuthFunc auth)
      : sender_(std::move(sender)),
        token_url_(std::move(token_url)),
        client_id_(std::move(client_id)),
        auth_(std::move(auth)) {}
  core::Result<AccessToken> GetToken(const core::Context& ctx,
                                     const std::vector<std::string>& scopes) override;
  const Sender& sender() const { return sender_; }

 private:
  Sender sender_;
  std::string token_url_;
  std::string client_id_;
  ClientAuthFunc auth_;
};

// Builds the client for a credential from its options after checking the
// tenant and the authority.
core::Result<std::shared_ptr<ConfidentialClient>> NewConfidentialClient(std::string cred,
                                                                        const std::string& tenant,
                                                                        std::string client_id,
                                                                        const ClientOptions& opts,
                                                                        ClientAuthFunc auth);

// The signed JWT a certificate credential sends: aud = the token URL, a
// fresh jti, valid for ten minutes from now.
core::Result<std::string> MakeCertificateAssertion(const PrivateKey& key, const std::string& thumbprint,
                                                   const std::string& client_id, const std::string& audience,
                                                   core::TimePoint now);
// Adds an assertion made elsewhere to the form, or says why there is none.
core::Error AddAssertion(std::string_view cred, const core::Result<std::string>& assertion,
                         std::vector<std::pair<std::string, std::string>>& form,
                         std::vector<std::string>& secrets);

// Reads {"access_token", "expires_in"} (seconds as a number or a numeric
// string); the expiry counts from the time the request was sent.
core::Result<AccessToken> ParseTokenAnswer(const Answer& a, std::string_view cred);

// ---------------------------------------------------------------------------
// Managed identity answers (managed_identity.cc)

std::optional<core::TimePoint> ParseISO8601(std::string_view s);
core::Result<AccessToken> ParseManagedIdentityAnswer(const std::string& body);

}  // namespace internal
}  // namespace azure::azidentity
