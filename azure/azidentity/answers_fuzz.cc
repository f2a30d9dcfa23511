// Token endpoints and the managed identity endpoint answer with JSON this
// process does not control: any answer gives a token with an expiry or an
// error with a message, and a token is never empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "azure/azidentity/internal.h"

namespace internal = azure::azidentity::internal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  internal::Answer a;
  a.status = 200;
  a.body = body;
  a.sent = sdk::core::TimePoint{} + std::chrono::hours(24 * 365 * 50);
  for (auto r : {internal::ParseTokenAnswer(a, "ClientSecretCredential"),
                 internal::ParseManagedIdentityAnswer(body)}) {
    if (r.ok()) {
      if (r->Token.empty()) std::abort();
    } else if (r.error().message().empty()) {
      std::abort();
    }
  }
  (void)internal::ParseISO8601(body);
  return 0;
}
