/*
 * Keeps one process-wide credential table behind a mutex. An empty slot stands for the identity
 * library's table, so readers get that one until a replacement is set.
 */
#include "azure/aztokenprovider/credentials.h"

#include <mutex>

namespace azure::aztokenprovider {

namespace {
std::mutex& FactoryMutex() {
  static std::mutex mu;
  return mu;
}
CredentialFactoryPtr& Factory() {
  static CredentialFactoryPtr factory;
  return factory;
}
}  // namespace

CredentialFactoryPtr SetCredentialFactory(CredentialFactoryPtr factory) {
  std::lock_guard lock(FactoryMutex());
  // Resolved before the slot is overwritten, so the caller gets a real table to restore later,
  // even on the first replacement.
  CredentialFactoryPtr previous = Factory() ? Factory() : IdentityCredentialFactory();
  Factory() = std::move(factory);
  return previous;
}

CredentialFactoryPtr CurrentCredentialFactory() {
  std::lock_guard lock(FactoryMutex());
  return Factory() ? Factory() : IdentityCredentialFactory();
}

}  // namespace azure::aztokenprovider
