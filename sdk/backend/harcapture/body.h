// Capturing bodies while they travel, and turning captured bytes into
// archive text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "sdk/backend/httpclient/httpclient.h"

namespace sdk::backend::harcapture {

struct Captured {
  std::string bytes;
  // More was sent than was kept, or the body did not end cleanly.
  bool truncated = false;
};

// Wraps a response body so that its reader still gets every byte, straight
// from the connection, while the first `limit` bytes are kept on the side.
// `done` runs once, when the body ends, fails, is closed or is dropped.
httpclient::Body readAndRestoreBody(httpclient::Body body, std::int64_t declared_length, std::int64_t limit,
                                    std::function<void(Captured)> done);

struct EncodedBody {
  std::string text;
  std::string encoding;  // "base64" for anything that is not UTF-8 text
};
// Valid UTF-8 stays text (moved, not copied); anything else is base64.
EncodedBody encodeBody(std::string bytes, std::int64_t limit);

std::string Base64Encode(std::string_view bytes);

}  // namespace sdk::backend::harcapture
