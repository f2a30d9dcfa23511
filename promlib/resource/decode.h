// Decoding of Prometheus answers by their Content-Encoding: gzip, raw
// DEFLATE and Brotli, all streaming, so that a caller can bound what it
// keeps by the decoded size rather than the size on the wire.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/backend/httpclient/httpclient.h"
#include "sdk/backend/log/log.h"
#include "sdk/core/result.h"

namespace promlib::resource {

// Decoders read from src without owning it: closing a decoder releases only
// its own state, the caller still closes src.
//
// gzip reads and checks the fixed member header at once, so an empty or
// foreign body fails here ("EOF", "unexpected EOF", "gzip: invalid header").
// Concatenated members are read as one stream.
sdk::core::Result<sdk::backend::httpclient::Body> NewGzipReader(sdk::backend::httpclient::ReadCloser& src);
// DEFLATE without zlib header or trailer; data after the final block is ignored.
sdk::backend::httpclient::Body NewDeflateReader(sdk::backend::httpclient::ReadCloser& src);
sdk::backend::httpclient::Body NewBrotliReader(sdk::backend::httpclient::ReadCloser& src);
// A view of src that reads through and whose Close does nothing.
sdk::backend::httpclient::Body Borrow(sdk::backend::httpclient::ReadCloser& src);

// The decoder for an exact encoding text: "" (src as it is), "gzip",
// "deflate" or "br"; others fail with "unexpected encoding type %q".
sdk::core::Result<sdk::backend::httpclient::Body> NewDecoder(std::string_view encoding,
                                                             sdk::backend::httpclient::ReadCloser& src);

// Reads the whole body decoded by encoding. With limit > 0 the decoded
// bytes are bounded too (a small compressed answer may expand a thousand
// times): past it the read fails with the response-limit error that wraps
// "http: response body too large". A failure to close the decoder is logged
// as a warning "Failed to close reader body". src is not closed.
sdk::core::Result<std::string> Decode(std::string_view encoding, sdk::backend::httpclient::ReadCloser& src,
                                      std::int64_t limit, const sdk::backend::log::Logger& logger);

}  // namespace promlib::resource
