/*
 * Builds a credential whose proof of identity comes from a caller's function. The constructor
 * wraps that function in an auth callback and hands it to the confidential client, which runs it
 * while building a token request. The callback passes the function's result to a shared helper
 * that either adds the assertion to the form or turns the failure into an error naming the
 * credential.
 */
#include "azure/azidentity/internal.h"

namespace azure::azidentity {
namespace {

constexpr char kName[] = "ClientAssertionCredential";

}  // namespace

namespace internal {

// The form fields of a client proven by an assertion that someone else
// made (an assertion service, a federated token file).
core::Error AddAssertion(std::string_view cred, const core::Result<std::string>& assertion,
                         std::vector<std::pair<std::string, std::string>>& form,
                         std::vector<std::string>& secrets) {
  // Both checks come before the form is touched, so a failed or empty assertion leaves form and
  // secrets as they were.
  if (!assertion.ok())
    return core::Wrap(assertion.error(), std::string(cred) + ": failed to get the client assertion");
  if (assertion->empty()) return core::NewError(std::string(cred) + ": the client assertion is empty");
  form.emplace_back("client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer");
  form.emplace_back("client_assertion", *assertion);
  // Replaces the list instead of appending, so an assertion from an earlier call doesn't pile up
  // in it.
  secrets = {*assertion};
  return core::Error();
}

}  // namespace internal

core::Result<TokenCredentialPtr> NewClientAssertionCredential(std::string tenantID, std::string clientID,
                                                              AssertionFunc getAssertion,
                                                              ClientOptions opts) {
  // Calling an empty std::function throws, so it is refused here rather than at the first token
  // request.
  if (!getAssertion) return core::NewError(std::string(kName) + ": an assertion function is required");
  auto auth = [get = std::move(getAssertion)](const core::Context& ctx, const std::string&,
                                              std::vector<std::pair<std::string, std::string>>& form,
                                              std::vector<std::string>& secrets) {
    return internal::AddAssertion(kName, get(ctx), form, secrets);
  };
  auto client = internal::NewConfidentialClient(kName, tenantID, std::move(clientID), opts, std::move(auth));
  if (!client.ok()) return client.error();
  return TokenCredentialPtr(std::move(*client));
}

}  // namespace azure::azidentity
