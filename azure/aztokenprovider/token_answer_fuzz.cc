// Any token endpoint answer gives a token, a lifetime or an error, never a
// crash; the content type of the answer is any text too.
#include <cstddef>
#include <cstdint>
#include <string>

#include "azure/aztokenprovider/tokenclient.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto answer = azure::aztokenprovider::decodeTokenResponse(text);
  if (answer.ok() && answer->ExpiresIn < 0 && answer->AccessToken.size() > size) __builtin_trap();
  auto media = azure::aztokenprovider::parseMediaType(text);
  if (media.ok() && media->size() > size) __builtin_trap();
  return 0;
}
