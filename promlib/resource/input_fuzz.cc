// What the editor and the server send through the resource calls: a path
// that is relayed only when it stays inside the allow-list and, escaped,
// cannot add a query or fragment; a suggestions body; and an answer body
// under any content encoding, decoded within its limit or refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "promlib/resource/decode.h"
#include "promlib/resource/resource.h"
#include "sdk/backend/httpclient/httpclient.h"

namespace resource = promlib::resource;

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Escaped text ends neither the path nor a segment early.
void CheckEscaped(std::string_view in, std::string_view out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    if (c == '?' || c == '#' || c == '\\' || c <= 0x20 || c >= 0x7f) std::abort();
    if (c == '%' && (i + 2 >= out.size() || !IsHex(out[i + 1]) || !IsHex(out[i + 2]))) std::abort();
  }
  std::size_t in_slashes = 0, out_slashes = 0;
  for (char c : in) in_slashes += c == '/';
  for (char c : out) out_slashes += c == '/';
  if (in_slashes != out_slashes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const sdk::backend::log::Logger logger([](std::string_view) {}, sdk::backend::log::Level::kError);
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (resource::isAllowedResourcePath(input)) {
    for (std::size_t i = 0; i < input.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(input[i]);
      if (c < 0x20 || c == 0x7f || c == '%' || c == '\\') std::abort();
    }
  }
  CheckEscaped(input, resource::EscapePath(input));

  auto req = resource::ReadSuggestionRequest(input);
  if (!req.ok() && req.error().message().empty()) std::abort();

  if (size == 0) return 0;
  static constexpr std::string_view kEncodings[] = {"", "gzip", "deflate", "br", "zstd"};
  const std::string_view encoding = kEncodings[data[0] % 5];
  const std::int64_t limit = (data[0] & 0x80) != 0 ? 4096 : 0;
  auto body = sdk::backend::httpclient::NewBytesBody(std::make_shared<const std::string>(input.substr(1)));
  auto decoded = resource::Decode(encoding, *body, limit, logger);
  if (decoded.ok()) {
    if (limit > 0 && static_cast<std::int64_t>(decoded->size()) > limit) std::abort();
    if (encoding.empty() && *decoded != input.substr(1)) std::abort();
  } else if (decoded.error().message().empty()) {
    std::abort();
  }
  return 0;
}
