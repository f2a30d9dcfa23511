// Any token endpoint answer gives a token and a lifetime, or an error, never
// a crash; the same bytes as a "Content-Type" value give a lower-case media
// type or an error. A decoded token is never longer than its JSON text, and
// a lifetime is never negative beyond what the answer said nor absurdly long.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "azure/aztokenprovider/tokenclient.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto answer = azure::aztokenprovider::decodeTokenResponse(text);
  if (answer.ok()) {
    if (answer->AccessToken.size() > size) __builtin_trap();
    if (answer->ExpiresIn > 10LL * 365 * 24 * 3600) __builtin_trap();
  }
  auto media = azure::aztokenprovider::parseMediaType(text);
  if (media.ok() && !media->empty()) {
    if (media->find('/') == std::string::npos) __builtin_trap();
    for (char c : *media) {
      if (std::isupper(static_cast<unsigned char>(c))) __builtin_trap();
    }
  }
  return 0;
}
