// The certificate credential proves the client with a JWT signed by the
// certificate's key (RSA-PSS), fresh for every request.
#include "azure/azidentity/internal.h"

namespace azure::azidentity {
namespace {

constexpr char kName[] = "ClientCertificateCredential";

// The cast drops the fraction of a second: 1000.9 s after the epoch becomes 1000, so for such
// times the result is never later than the clock.
std::int64_t Seconds(core::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

namespace internal {

// The token is valid from now for ten minutes: at t = 1000, nbf and iat are 1000 and exp is 1600.
// Issuer and subject are both the client itself, and a new jti makes two tokens from the same
// second differ.
core::Result<std::string> MakeCertificateAssertion(const PrivateKey& key, const std::string& thumbprint,
                                                   const std::string& client_id, const std::string& audience,
                                                   core::TimePoint now) {
  std::int64_t t = Seconds(now);
  std::string header = "{\"alg\":\"PS256\",\"typ\":\"JWT\",\"x5t#S256\":" + JSONString(thumbprint) + "}";
  std::string claims = "{\"aud\":" + JSONString(audience) + ",\"exp\":" + std::to_string(t + 600) +
                       ",\"iss\":" + JSONString(client_id) + ",\"jti\":" + JSONString(NewUUIDv4()) +
                       ",\"nbf\":" + std::to_string(t) + ",\"sub\":" + JSONString(client_id) +
                       ",\"iat\":" + std::to_string(t) + "}";
  // The signature covers exactly this encoded text, so the same string is both signed and sent;
  // encoding the parts again after signing could break verification.
  std::string input = Base64URL(header) + "." + Base64URL(claims);
  auto sig = SignPS256(key, input);
  if (!sig.ok()) return sig.error();
  return input + "." + Base64URL(*sig);
}

}  // namespace internal

core::Result<TokenCredentialPtr> NewClientCertificateCredential(std::string tenantID, std::string clientID,
                                                                CertificateKey certs, ClientOptions opts) {
  auto fail = [](std::string_view why) {
    return core::NewError(std::string(kName) + ": " + std::string(why));
  };
  if (certs.CertificatesDER.empty()) return fail("at least one certificate is required");
  if (!certs.Key) return fail("a private key is required");
  // PS256 is an RSA signature scheme, so a key of another type could not sign the assertion.
  if (!internal::IsRSA(*certs.Key)) return fail("only RSA private keys are supported");
  // The leaf is the certificate of the key, wherever it stands in the chain.
  const std::string* leaf = nullptr;
  for (const auto& der : certs.CertificatesDER) {
    if (internal::CertificateMatchesKey(der, *certs.Key)) {
      leaf = &der;
      break;
    }
  }
  if (leaf == nullptr) return fail("the private key matches none of the certificates");
  // The header names the certificate by the SHA-256 of its DER bytes. It has to be the leaf's, as
  // the signature is checked with that certificate's public key. leaf points into certs, so the
  // digest is taken while certs is alive.
  std::string thumbprint = internal::Base64URL(internal::SHA256(*leaf));
  PrivateKeyPtr key = certs.Key;
  // A clock given in the options drives the assertion's times; otherwise the core clock is used.
  auto now = opts.Now ? opts.Now : NowFunc([] { return core::Clock::now(); });
  // The callback holds its own share of the key and copies of the rest, so it can outlive this
  // function. clientID is copied here because it is moved into the client further down.
  auto auth = [key, thumbprint, client_id = clientID, now](
                  const core::Context&, const std::string& token_url,
                  std::vector<std::pair<std::string, std::string>>& form, std::vector<std::string>& secrets) {
    // The token URL serves as the audience, tying the assertion to the endpoint it is posted to.
    auto jwt = internal::MakeCertificateAssertion(*key, thumbprint, client_id, token_url, now());
    if (!jwt.ok()) return core::Wrap(jwt.error(), kName);
    form.emplace_back("client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer");
    form.emplace_back("client_assertion", *jwt);
    secrets = {*jwt};
    return core::Error();
  };
  auto client = internal::NewConfidentialClient(kName, tenantID, std::move(clientID), opts, std::move(auth));
  if (!client.ok()) return client.error();
  return TokenCredentialPtr(std::move(*client));
}

}  // namespace azure::azidentity
