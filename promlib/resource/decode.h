// Decoding of relayed Prometheus answers by their Content-Encoding, bounded
// by the decoded size. The streaming decoders themselves are the HTTP
// client's (sdk/backend/httpclient/decode.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/backend/httpclient/decode.h"
#include "sdk/backend/httpclient/httpclient.h"
#include "sdk/backend/log/log.h"
#include "sdk/core/result.h"

namespace promlib::resource {

// Reads the whole body decoded by encoding ("", "gzip", "deflate" or "br";
// others fail with "unexpected encoding type %q"). With limit > 0 the
// decoded bytes are bounded too (a small compressed answer may expand a
// thousand times): past it the read fails with the response-limit error
// that wraps "http: response body too large". A failure to close the
// decoder is logged as a warning "Failed to close reader body". src is not
// closed.
sdk::core::Result<std::string> Decode(std::string_view encoding, sdk::backend::httpclient::ReadCloser& src,
                                      std::int64_t limit, const sdk::backend::log::Logger& logger);

}  // namespace promlib::resource
