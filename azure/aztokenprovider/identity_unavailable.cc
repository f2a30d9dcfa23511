// The credential table of a build without the identity library: every
// credential fails to be created, so requests fail instead of going out
// without a token.
#include "azure/aztokenprovider/credentials.h"

namespace azure::aztokenprovider {

namespace {
core::Error Unavailable() {
  return core::NewError("Azure identity credentials are not available in this build");
}
}  // namespace

CredentialFactoryPtr IdentityCredentialFactory() {
  static const CredentialFactoryPtr factory = [] {
    auto f = std::make_shared<CredentialFactory>();
    f->NewClientSecretCredential = [](auto...) -> core::Result<azidentity::TokenCredentialPtr> {
      return Unavailable();
    };
    f->ParseCertificates = [](auto&...) -> core::Result<azidentity::CertificateKey> { return Unavailable(); };
    f->DecodePKCS12 = [](auto&...) -> core::Result<azidentity::CertificateKey> { return Unavailable(); };
    f->NewClientCertificateCredential = [](auto...) -> core::Result<azidentity::TokenCredentialPtr> {
      return Unavailable();
    };
    f->NewManagedIdentityCredential = [](auto) -> core::Result<azidentity::TokenCredentialPtr> {
      return Unavailable();
    };
    f->NewWorkloadIdentityCredential = [](auto) -> core::Result<azidentity::TokenCredentialPtr> {
      return Unavailable();
    };
    f->NewClientAssertionCredential = [](auto...) -> core::Result<azidentity::TokenCredentialPtr> {
      return Unavailable();
    };
    return CredentialFactoryPtr(std::move(f));
  }();
  return factory;
}

}  // namespace azure::aztokenprovider
