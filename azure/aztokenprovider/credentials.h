// The identity library operations the service retrievers use, gathered in
// one replaceable table so that the retrievers can be exercised without
// reaching an identity endpoint.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "azure/azidentity/azidentity.h"

namespace azure::aztokenprovider {

namespace core = sdk::core;
namespace azidentity = azure::azidentity;

struct CredentialFactory {
  std::function<core::Result<azidentity::TokenCredentialPtr>(
      std::string tenantID, std::string clientID, std::string secret, azidentity::ClientOptions opts)>
      NewClientSecretCredential;
  std::function<core::Result<azidentity::CertificateKey>(const std::string& pem, const std::string& password)>
      ParseCertificates;
  std::function<core::Result<azidentity::CertificateKey>(const std::string& der, const std::string& password)>
      DecodePKCS12;
  std::function<core::Result<azidentity::TokenCredentialPtr>(std::string tenantID, std::string clientID,
                                                             azidentity::CertificateKey certs,
                                                             azidentity::ClientOptions opts)>
      NewClientCertificateCredential;
  std::function<core::Result<azidentity::TokenCredentialPtr>(azidentity::ManagedIdentityOptions opts)>
      NewManagedIdentityCredential;
  std::function<core::Result<azidentity::TokenCredentialPtr>(azidentity::WorkloadIdentityOptions opts)>
      NewWorkloadIdentityCredential;
  std::function<core::Result<azidentity::TokenCredentialPtr>(std::string tenantID, std::string clientID,
                                                             azidentity::AssertionFunc getAssertion,
                                                             azidentity::ClientOptions opts)>
      NewClientAssertionCredential;
};
using CredentialFactoryPtr = std::shared_ptr<const CredentialFactory>;

// The identity library itself.
CredentialFactoryPtr IdentityCredentialFactory();

// The table retrievers built from now on use; the identity library unless a
// test replaced it. Returns the previous table.
CredentialFactoryPtr SetCredentialFactory(CredentialFactoryPtr factory);
CredentialFactoryPtr CurrentCredentialFactory();

}  // namespace azure::aztokenprovider
