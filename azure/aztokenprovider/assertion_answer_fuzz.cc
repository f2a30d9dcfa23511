// Any assertion service answer gives an assertion or an error, never a
// crash; an error text stays on one line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "azure/aztokenprovider/assertion.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  for (int status : {200, 403}) {
    auto r = azure::aztokenprovider::decodeAssertionAnswer(status, std::to_string(status) + " X", body);
    if (r.ok() && (r->empty() || r->size() > size)) __builtin_trap();
    if (!r.ok() && r.error().message().find('\n') != std::string::npos) __builtin_trap();
  }
  return 0;
}
