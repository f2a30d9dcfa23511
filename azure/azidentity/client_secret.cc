/*
 * Builds a credential that proves the client with a fixed secret. The secret is moved into an auth
 * callback, which the confidential client runs to complete the form of a token request.
 */
#include "azure/azidentity/internal.h"

namespace azure::azidentity {

core::Result<TokenCredentialPtr> NewClientSecretCredential(std::string tenantID, std::string clientID,
                                                           std::string secret, ClientOptions opts) {
  constexpr char kName[] = "ClientSecretCredential";
  if (secret.empty()) return core::NewError(std::string(kName) + ": a client secret is required");
  // The secret goes in the body only, never in a header or the URL.
  auto auth = [secret = std::move(secret)](const core::Context&, const std::string&,
                                           std::vector<std::pair<std::string, std::string>>& form,
                                           std::vector<std::string>& secrets) {
    form.emplace_back("client_secret", secret);
    // The secret is also listed apart from the form, because the client passes this list on to the
    // send step.
    secrets = {secret};
    return core::Error();
  };
  auto client = internal::NewConfidentialClient(kName, tenantID, std::move(clientID), opts, std::move(auth));
  if (!client.ok()) return client.error();
  return TokenCredentialPtr(std::move(*client));
}

}  // namespace azure::azidentity
