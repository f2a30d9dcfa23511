/*
 * Builds token retrievers from the configured Azure identities and fetches tokens through them.
 * The functions near the end resolve settings into a retriever; its Init calls the class's own
 * newCredential, which goes through the factory table, and GetAccessToken then uses the stored
 * credential, so Init has to succeed first. GetCacheKey names the identity from the same fields,
 * with hashes in place of the secret and the certificate. The base64 decoder serves pfx
 * certificates here and the JWT parser elsewhere.
 */
#include "azure/aztokenprovider/retrievers.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace azure::aztokenprovider {

namespace {

// An empty part after the first still gets its separator, so positions stay distinct: "azure", ""
// and "x" give "azure||x".
std::string Key(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '|';
    out += p;
  }
  return out;
}

std::string OrDefault(const std::string& v, const char* def) { return v.empty() ? def : v; }

core::Result<cloudConfiguration> CloudConfigurationFor(const azsettings::AzureSettings& settings,
                                                       const std::string& authority,
                                                       const std::string& cloudName) {
  // An explicit authority skips the cloud lookup, so an unknown cloud name is no error in that
  // case.
  if (!authority.empty()) return cloudConfiguration{authority, {}};
  auto cloud = settings.GetCloud(cloudName);
  if (!cloud.ok()) return cloud.error();
  return cloudConfiguration{cloud->AadAuthority, {}};
}

}  // namespace

core::Error credentialRetriever::Init() {
  // Created before the lock is taken, so a slow creation does not block GetAccessToken, and a
  // failure leaves any earlier credential in place.
  auto credential = newCredential();
  if (!credential.ok()) return credential.error();
  // Caught here so that Init reports the cause; stored, a null would only show up later as "not
  // initialized".
  if (*credential == nullptr) return core::NewError("the identity library returned no credential");
  std::lock_guard lock(mu_);
  credential_ = std::move(credential).value();
  return {};
}

core::Result<AccessToken> credentialRetriever::GetAccessToken(const core::Context& ctx,
                                                              const std::vector<std::string>& scopes) {
  azidentity::TokenCredentialPtr credential;
  {
    std::lock_guard lock(mu_);
    // Only the pointer is copied under the lock. The token request runs outside it, so slow
    // requests do not queue behind each other, and the copy keeps the credential alive if Init
    // replaces it meanwhile.
    credential = credential_;
  }
  if (!credential) return core::NewError("the Azure credential is not initialized");
  auto token = credential->GetToken(ctx, scopes);
  if (!token.ok()) return token.error();
  return AccessToken{std::move(token->Token), token->ExpiresOn};
}

// The hash reads the member because the parameter has already been moved from. Members initialise
// in declaration order, so clientSecret_ must stay declared before secretHash_.
clientSecretTokenRetriever::clientSecretTokenRetriever(CredentialFactoryPtr factory,
                                                       cloudConfiguration cloudConf, std::string tenantId,
                                                       std::string clientId, std::string clientSecret)
    : credentialRetriever(std::move(factory)),
      cloudConf_(std::move(cloudConf)),
      tenantId_(std::move(tenantId)),
      clientId_(std::move(clientId)),
      clientSecret_(std::move(clientSecret)),
      secretHash_(hashSecret(clientSecret_)) {}

// The hash makes a changed secret yield a new key, so tokens cached under the old secret are not
// found with the new one.
std::string clientSecretTokenRetriever::GetCacheKey(const std::string& multiTenantId) const {
  return Key(
      {"azure", "clientsecret", cloudConf_.authorityHost, tenantId_, clientId_, secretHash_, multiTenantId});
}

core::Result<azidentity::TokenCredentialPtr> clientSecretTokenRetriever::newCredential() {
  azidentity::ClientOptions opts;
  opts.AuthorityHost = cloudConf_.authorityHost;
  return factory_->NewClientSecretCredential(tenantId_, clientId_, clientSecret_, std::move(opts));
}

clientCertificateTokenRetriever::clientCertificateTokenRetriever(
    CredentialFactoryPtr factory, cloudConfiguration cloudConf,
    const azcredentials::AzureClientCertificateCredentials& c)
    : credentialRetriever(std::move(factory)),
      cloudConf_(std::move(cloudConf)),
      tenantId_(c.TenantId),
      clientId_(c.ClientId),
      certificateFormat_(c.CertificateFormat),
      clientCertificate_(c.ClientCertificate),
      privateKey_(c.PrivateKey),
      certificatePassword_(c.CertificatePassword),
      certificateHash_(hashSecret(c.ClientCertificate)) {}

std::string clientCertificateTokenRetriever::GetCacheKey(const std::string& multiTenantId) const {
  // The hash covers the certificate text; the private key, password and format are not part of the
  // key.
  return Key({"azure", "clientcertificate", cloudConf_.authorityHost, tenantId_, clientId_, certificateHash_,
              multiTenantId});
}

core::Result<azidentity::TokenCredentialPtr> clientCertificateTokenRetriever::newCredential() {
  azidentity::CertificateKey certs;
  // The library parses one PEM text, so key and certificate are joined. The newline keeps the
  // key's END line apart from the certificate's BEGIN line when the key has no trailing newline.
  if (certificateFormat_ == "pem") {
    auto parsed = factory_->ParseCertificates(privateKey_ + "\n" + clientCertificate_, certificatePassword_);
    if (!parsed.ok()) return parsed.error();
    certs = std::move(parsed).value();
  } else if (certificateFormat_ == "pfx") {
    // PKCS#12 is binary, so the setting holds it as base64 and it must be decoded before the
    // factory sees it.
    auto der = decodeBase64(clientCertificate_);
    if (!der.ok()) return der.error();
    auto decoded = factory_->DecodePKCS12(*der, certificatePassword_);
    if (!decoded.ok()) return decoded.error();
    certs = std::move(decoded).value();
  }
  // Any other format leaves no certificates, which the credential refuses.
  azidentity::ClientOptions opts;
  opts.AuthorityHost = cloudConf_.authorityHost;
  return factory_->NewClientCertificateCredential(tenantId_, clientId_, std::move(certs), std::move(opts));
}

std::string managedIdentityTokenRetriever::GetCacheKey(const std::string& multiTenantId) const {
  // An empty client ID is written as "system"; with an empty multiTenantId the key is
  // "azure|msi|system|".
  return Key({"azure", "msi", OrDefault(clientId_, "system"), multiTenantId});
}

core::Result<azidentity::TokenCredentialPtr> managedIdentityTokenRetriever::newCredential() {
  azidentity::ManagedIdentityOptions opts;
  opts.ClientID = clientId_;
  return factory_->NewManagedIdentityCredential(std::move(opts));
}

std::string workloadIdentityTokenRetriever::GetCacheKey(const std::string& multiTenantId) const {
  // "default" appears in the key only; newCredential passes the empty values on as they are.
  return Key(
      {"azure", "wi", OrDefault(tenantId_, "default"), OrDefault(clientId_, "default"), multiTenantId});
}

core::Result<azidentity::TokenCredentialPtr> workloadIdentityTokenRetriever::newCredential() {
  azidentity::WorkloadIdentityOptions opts;
  opts.TenantID = tenantId_;
  opts.ClientID = clientId_;
  opts.TokenFilePath = tokenFile_;
  opts.Client.AuthorityHost = authorityHost_;
  return factory_->NewWorkloadIdentityCredential(std::move(opts));
}

core::Result<TokenRetrieverPtr> getClientSecretTokenRetriever(
    const azsettings::AzureSettings& settings, const azcredentials::AzureClientSecretCredentials& c,
    CredentialFactoryPtr factory) {
  auto conf = CloudConfigurationFor(settings, c.Authority, c.AzureCloud);
  if (!conf.ok()) return conf.error();
  return TokenRetrieverPtr(std::make_shared<clientSecretTokenRetriever>(
      std::move(factory), std::move(conf).value(), c.TenantId, c.ClientId, c.ClientSecret));
}

core::Result<TokenRetrieverPtr> getClientCertificateTokenRetriever(
    const azsettings::AzureSettings& settings, const azcredentials::AzureClientCertificateCredentials& c,
    CredentialFactoryPtr factory) {
  auto conf = CloudConfigurationFor(settings, c.Authority, c.AzureCloud);
  if (!conf.ok()) return conf.error();
  return TokenRetrieverPtr(
      std::make_shared<clientCertificateTokenRetriever>(std::move(factory), std::move(conf).value(), c));
}

core::Result<TokenRetrieverPtr> newWorkloadIdentityTokenRetriever(
    const azsettings::AzureSettings& settings, const azcredentials::AzureWorkloadIdentityCredentials& c,
    CredentialFactoryPtr factory) {
  const auto& wi = settings.WorkloadIdentitySettings;
  // The in-memory mode takes over here, before the token file and authority below are looked at.
  // Testing wi first guards the dereference when the settings are absent.
  if (wi && wi->InMemory) return getWorkloadIdentityInMemoryTokenRetriever(settings, c, std::move(factory));
  std::string tenantId = wi ? wi->TenantId : "";
  std::string clientId = wi ? wi->ClientId : "";
  std::string tokenFile = wi ? wi->TokenFile : "";
  // Each field is overridden on its own, so a tenant from the credential can be paired with a
  // client ID from the settings. The token file comes from the settings alone.
  if (!c.TenantId.empty()) tenantId = c.TenantId;
  if (!c.ClientId.empty()) clientId = c.ClientId;
  // An operator's AZURE_AUTHORITY_HOST wins (the library reads it itself);
  // otherwise the host cloud's authority.
  std::string authorityHost;
  const char* env = std::getenv("AZURE_AUTHORITY_HOST");
  // A variable that is set but empty counts as unset.
  if (env == nullptr || *env == '\0') {
    auto cloudName = azcredentials::GetAzureCloud(settings, c);
    // A failed lookup is not an error here: the authority stays empty and the retriever is still
    // built.
    if (cloudName.ok()) {
      if (auto cloud = settings.GetCloud(*cloudName); cloud.ok()) authorityHost = cloud->AadAuthority;
    }
  }
  return TokenRetrieverPtr(std::make_shared<workloadIdentityTokenRetriever>(
      std::move(factory), std::move(tenantId), std::move(clientId), std::move(tokenFile),
      std::move(authorityHost)));
}

TokenRetrieverPtr newManagedIdentityTokenRetriever(const azsettings::AzureSettings& settings,
                                                   const azcredentials::AzureManagedIdentityCredentials& c,
                                                   CredentialFactoryPtr factory) {
  // When both are empty the ID stays empty, which GetCacheKey writes as "system".
  std::string clientId = c.ClientId.empty() ? settings.ManagedIdentityClientId : c.ClientId;
  return std::make_shared<managedIdentityTokenRetriever>(std::move(factory), std::move(clientId));
}

std::string hashSecret(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, so byte 0x3f becomes "3f"; the 32 bytes of SHA-256 give 64 characters.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

// Collects 6 bits per character in acc and emits a byte whenever 8 are waiting. For "TQ==", T is
// 19 and Q is 16, so acc is 19 * 64 + 16 = 1232 with 12 bits; shifting out the lower 4 leaves 77,
// the letter "M".
core::Result<std::string> decodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Offsets are zero-based and count skipped line breaks; an offset equal to the text's size means
  // the input ended too early.
  auto illegal = [](std::size_t at) {
    return core::NewError("illegal base64 data at input byte " + std::to_string(at));
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t i = 0;
  std::size_t quantum = 0;  // characters of the current 4-character group
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    int v = value(c);
    if (v < 0) return illegal(i);
    // Bits already emitted stay in acc and drift off the top; the mask on output hides them, and
    // unsigned overflow is well defined.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    quantum = (quantum + 1) % 4;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Padding: exactly enough "=" to complete the group, then nothing else.
  if (i < text.size()) {
    // One character carries 6 bits, less than a byte, so padding may only follow two or three
    // characters of a group.
    if (quantum < 2) return illegal(i);
    std::size_t want = 4 - quantum;
    std::size_t got = 0;
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (c == '\r' || c == '\n') continue;
      // After "TQ" two signs are wanted: "TQ===" fails at byte 4, and "TQ=A" at byte 3.
      if (c != '=' || got == want) return illegal(i);
      ++got;
    }
    if (got != want) return illegal(text.size());
  } else if (quantum == 1 || quantum == 2 || quantum == 3) {
    // Padding is mandatory: "TQ" alone fails at offset 2, while empty text decodes to an empty
    // string.
    return illegal(text.size());
  }
  return out;
}

}  // namespace azure::aztokenprovider
