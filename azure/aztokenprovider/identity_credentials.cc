// The credential table over the identity library.
#include "azure/aztokenprovider/credentials.h"

namespace azure::aztokenprovider {

CredentialFactoryPtr IdentityCredentialFactory() {
  // Built on the first call; C++ makes the initialisation of a local static thread-safe, so
  // concurrent first callers share one table.
  static const CredentialFactoryPtr factory = [] {
    auto f = std::make_shared<CredentialFactory>();
    f->NewClientSecretCredential = azidentity::NewClientSecretCredential;
    f->ParseCertificates = azidentity::ParseCertificates;
    f->DecodePKCS12 = azidentity::DecodePKCS12;
    f->NewClientCertificateCredential = azidentity::NewClientCertificateCredential;
    f->NewManagedIdentityCredential = azidentity::NewManagedIdentityCredential;
    f->NewWorkloadIdentityCredential = azidentity::NewWorkloadIdentityCredential;
    f->NewClientAssertionCredential = azidentity::NewClientAssertionCredential;
    // Filled through a mutable pointer, then handed out as pointer to const, so a holder can call
    // the entries but not reassign them for others.
    return CredentialFactoryPtr(std::move(f));
  }();
  return factory;
}

}  // namespace azure::aztokenprovider
