/*
 * Chooses how a data source gets its Azure tokens from the concrete type of its credentials and
 * the host's settings. Service credentials become a retriever wrapped in a provider that works
 * through the process's token cache. Current-user credentials instead get a token client for the
 * configured endpoint, together with an optional service retriever as fallback. A disabled method,
 * an unsupported type or a retriever that cannot be built ends in an error instead of a provider.
 */
#include "azure/aztokenprovider/tokenprovider.h"

#include "azure/aztokenprovider/user.h"

namespace azure::aztokenprovider {

namespace azc = azure::azcredentials;

// Hands the retriever to the cache along with the scopes and never calls it directly, so whether a
// new token is fetched is the cache's decision.
core::Result<std::string> serviceTokenProvider::GetAccessToken(const core::Context& ctx,
                                                               const std::vector<std::string>& scopes) {
  return tokenCache_->GetAccessToken(ctx, tokenRetriever_, scopes);
}

namespace {

// Accepts the unopened result of a retriever factory so each branch below can pass it straight on;
// an error comes back unchanged and no provider is made.
core::Result<AzureTokenProviderPtr> ServiceProvider(core::Result<TokenRetrieverPtr> retriever) {
  if (!retriever.ok()) return retriever.error();
  return AzureTokenProviderPtr(
      std::make_shared<serviceTokenProvider>(ProcessTokenCache(), std::move(retriever).value()));
}

}  // namespace

// Has three outcomes: a retriever, an error, or a successful null pointer meaning "no fallback".
// Callers must not take ok() as proof that a retriever exists.
core::Result<TokenRetrieverPtr> getFallbackTokenRetriever(const azsettings::AzureSettings& settings,
                                                          const azc::AadCurrentUserCredentials& c,
                                                          CredentialFactoryPtr factory) {
  // The credentials' own flag, the nested credentials and the host setting must all be present.
  // This also guards the dereference below.
  if (!c.ServiceCredentialsEnabled || !c.ServiceCredentials ||
      !settings.UserIdentityFallbackCredentialsEnabled) {
    return TokenRetrieverPtr();
  }
  const azc::AzureCredentials& service = *c.ServiceCredentials;
  // A fallback has to work without the user's identity, so these types are an error rather than a
  // silent null. With fallback switched off, the same credentials return null above and raise
  // nothing.
  if (dynamic_cast<const azc::AadCurrentUserCredentials*>(&service) ||
      dynamic_cast<const azc::AzureClientSecretOboCredentials*>(&service)) {
    return core::NewError("user identity authentication not valid for fallback credentials");
  }
  // The host's managed and workload identity switches are not consulted here.
  if (auto* wi = dynamic_cast<const azc::AzureWorkloadIdentityCredentials*>(&service)) {
    return newWorkloadIdentityTokenRetriever(settings, *wi, std::move(factory));
  }
  if (auto* cert = dynamic_cast<const azc::AzureClientCertificateCredentials*>(&service)) {
    return getClientCertificateTokenRetriever(settings, *cert, std::move(factory));
  }
  if (auto* msi = dynamic_cast<const azc::AzureManagedIdentityCredentials*>(&service)) {
    return newManagedIdentityTokenRetriever(settings, *msi, std::move(factory));
  }
  if (auto* secret = dynamic_cast<const azc::AzureClientSecretCredentials*>(&service)) {
    return getClientSecretTokenRetriever(settings, *secret, std::move(factory));
  }
  // An unknown type means no fallback here, whereas the main function below reports it as an
  // error.
  return TokenRetrieverPtr();
}

core::Result<AzureTokenProviderPtr> NewAzureAccessTokenProvider(const azsettings::AzureSettings* settings,
                                                                const azc::AzureCredentialsPtr& credentials,
                                                                bool userIdentitySupported) {
  if (settings == nullptr) return core::NewError("parameter 'settings' cannot be nil");
  if (!credentials) return core::NewError("parameter 'credentials' cannot be nil");
  // Taken once per call, so the fallback retriever and the token client of a user provider share
  // the same factory.
  CredentialFactoryPtr factory = CurrentCredentialFactory();
  const azc::AzureCredentials& c = *credentials;

  if (auto* cert = dynamic_cast<const azc::AzureClientCertificateCredentials*>(&c)) {
    return ServiceProvider(getClientCertificateTokenRetriever(*settings, *cert, std::move(factory)));
  }
  if (auto* secret = dynamic_cast<const azc::AzureClientSecretCredentials*>(&c)) {
    return ServiceProvider(getClientSecretTokenRetriever(*settings, *secret, std::move(factory)));
  }
  if (auto* msi = dynamic_cast<const azc::AzureManagedIdentityCredentials*>(&c)) {
    // The switch is checked before the retriever is built. Certificate and secret credentials have
    // no such switch.
    if (!settings->ManagedIdentityEnabled) {
      return core::NewError("managed identity authentication is not enabled in Vistrel config");
    }
    return ServiceProvider(newManagedIdentityTokenRetriever(*settings, *msi, std::move(factory)));
  }
  if (auto* wi = dynamic_cast<const azc::AzureWorkloadIdentityCredentials*>(&c)) {
    if (!settings->WorkloadIdentityEnabled) {
      return core::NewError("workload identity authentication is not enabled in Vistrel config");
    }
    return ServiceProvider(newWorkloadIdentityTokenRetriever(*settings, *wi, std::move(factory)));
  }
  if (auto* user = dynamic_cast<const azc::AadCurrentUserCredentials*>(&c)) {
    // Data source support comes before the host setting, so when both are lacking the error names
    // the data source.
    if (!userIdentitySupported)
      return core::NewError("user identity authentication is not supported by this datasource");
    if (!settings->UserIdentityEnabled) {
      return core::NewError("user identity authentication is not enabled in Vistrel config");
    }
    // The factory is copied here, not moved as in the other branches, because the token client
    // options still need it. An invalid fallback fails the whole provider, even if user identity
    // alone would work.
    auto fallback = getFallbackTokenRetriever(*settings, *user, factory);
    if (!fallback.ok()) return fallback.error();
    // A missing endpoint is no error at this point: default settings go to the token client, which
    // reports an unusable URL when a token is requested.
    azsettings::TokenEndpointSettings endpoint =
        settings->UserIdentityTokenEndpoint.value_or(azsettings::TokenEndpointSettings{});
    // HTTPClient and Now stay null, which selects the process's token HTTP client and the system
    // clock.
    TokenClientOptions opts;
    opts.Credentials = factory;
    TokenClientPtr client = NewTokenClient(
        endpoint.TokenUrl, endpoint.ClientAuthentication, endpoint.ClientId, endpoint.ClientSecret,
        endpoint.ManagedIdentityClientId, endpoint.FederatedCredentialAudience, std::move(opts));
    // The fallback passed on may be null, so the user provider has to accept having none.
    return AzureTokenProviderPtr(std::make_shared<userTokenProvider>(
        ProcessTokenCache(), std::move(client), endpoint.UsernameAssertion, std::move(fallback).value()));
  }
  return core::NewError("credentials of type '" + c.AzureAuthType() +
                        "' not supported by Azure authentication provider");
}

}  // namespace azure::aztokenprovider
