// A credential table for tests: records what the retrievers asked the
// identity library for and hands out credentials whose tokens are counted.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "azure/aztokenprovider/credentials.h"

namespace azure::aztokenprovider::testing {

// Answers token requests locally with numbered tokens, so a test can tell a reused token from a
// newly requested one. Setting fail turns later requests into errors.
class FakeCredential : public azidentity::TokenCredential {
 public:
  explicit FakeCredential(std::string name) : name_(std::move(name)) {}
  core::Result<azidentity::AccessToken> GetToken(const core::Context& ctx,
                                                 const std::vector<std::string>& scopes) override {
    // Counted before the failure check, so failed requests count too. The token uses the local
    // copy, which keeps numbers distinct when threads overlap; the first from "fake" is
    // "fake-token-1".
    int n = ++calls;
    {
      std::lock_guard lock(mu);
      // Holds the latest request only, failed ones included; take mu to read it while other
      // threads may ask for tokens.
      lastScopes = scopes;
    }
    if (fail) return core::NewError("AADSTS7000215: Invalid client secret provided.");
    return azidentity::AccessToken{name_ + "-token-" + std::to_string(n),
                                   core::Clock::now() + std::chrono::hours(1)};
  }
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  std::mutex mu;
  std::vector<std::string> lastScopes;

 private:
  std::string name_;
};

// One record per identity-library call.
struct Call {
  std::string kind;
  std::string tenantID;
  std::string clientID;
  // In a "clientcertificate" record this is the number of certificates as text, such as "2" after
  // a pfx.
  std::string secret;  // secret, PEM text, DER bytes or token file
  std::string password;
  std::string authorityHost;
};

// Keeps the records in call order and hands out one shared credential for all kinds, so its
// counter adds up the requests of every retriever built on this factory.
struct FakeFactory {
  std::mutex mu;
  std::vector<Call> calls;
  std::shared_ptr<FakeCredential> credential = std::make_shared<FakeCredential>("fake");

  void Record(Call c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }

  // The entries capture this object by pointer, so it must outlive the table and the retrievers
  // that hold it.
  CredentialFactoryPtr Table() {
    auto f = std::make_shared<CredentialFactory>();
    f->NewClientSecretCredential =
        [this](std::string tenant, std::string client, std::string secret,
               azidentity::ClientOptions opts) -> core::Result<azidentity::TokenCredentialPtr> {
      Record({"clientsecret", tenant, client, secret, "", opts.AuthorityHost});
      return azidentity::TokenCredentialPtr(credential);
    };
    f->ParseCertificates = [this](const std::string& pem,
                                  const std::string& password) -> core::Result<azidentity::CertificateKey> {
      Record({"pem", "", "", pem, password, ""});
      // One certificate here and two from DecodePKCS12, so the count in the later
      // "clientcertificate" record shows which path was taken.
      return azidentity::CertificateKey{{"leaf-der"}, nullptr};
    };
    f->DecodePKCS12 = [this](const std::string& der,
                             const std::string& password) -> core::Result<azidentity::CertificateKey> {
      Record({"pkcs12", "", "", der, password, ""});
      return azidentity::CertificateKey{{"leaf-der", "chain-der"}, nullptr};
    };
    f->NewClientCertificateCredential =
        [this](std::string tenant, std::string client, azidentity::CertificateKey certs,
               azidentity::ClientOptions opts) -> core::Result<azidentity::TokenCredentialPtr> {
      // Refused before recording, so an unknown certificate format, which arrives here without
      // certificates, leaves no record.
      if (certs.CertificatesDER.empty()) return core::NewError("no certificates");
      Record({"clientcertificate", tenant, client, std::to_string(certs.CertificatesDER.size()), "",
              opts.AuthorityHost});
      return azidentity::TokenCredentialPtr(credential);
    };
    f->NewManagedIdentityCredential =
        [this](azidentity::ManagedIdentityOptions opts) -> core::Result<azidentity::TokenCredentialPtr> {
      Record({"msi", "", opts.ClientID, "", "", ""});
      return azidentity::TokenCredentialPtr(credential);
    };
    f->NewWorkloadIdentityCredential =
        [this](azidentity::WorkloadIdentityOptions opts) -> core::Result<azidentity::TokenCredentialPtr> {
      Record({"workloadidentity", opts.TenantID, opts.ClientID, opts.TokenFilePath, "",
              opts.Client.AuthorityHost});
      return azidentity::TokenCredentialPtr(credential);
    };
    f->NewClientAssertionCredential =
        [](std::string, std::string, azidentity::AssertionFunc,
           azidentity::ClientOptions) -> core::Result<azidentity::TokenCredentialPtr> {
      // Client assertions are neither recorded nor served by this table.
      return core::NewError("not used");
    };
    return f;
  }
};

// Installs a table for the lifetime of the object.
class ScopedFactory {
 public:
  // Retrievers keep the table they were built with, so install this before building them. Nested
  // scopes must end in reverse order, or an inner table is put back after its scope has ended.
  explicit ScopedFactory(CredentialFactoryPtr table) : previous_(SetCredentialFactory(std::move(table))) {}
  ~ScopedFactory() { SetCredentialFactory(previous_); }

 private:
  CredentialFactoryPtr previous_;
};

}  // namespace azure::aztokenprovider::testing
