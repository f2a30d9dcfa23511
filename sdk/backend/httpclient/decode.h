// Streaming decoders for the Content-Encoding of a body: gzip, raw DEFLATE
// and Brotli. They decode into the caller's buffer as it reads, so that a
// caller can bound what it keeps by the decoded size rather than the size
// on the wire, and so that a large body is never held twice.
#pragma once

#include <string_view>

#include "sdk/backend/httpclient/httpclient.h"
#include "sdk/core/result.h"

namespace sdk::backend::httpclient {

// Decoders read from src without owning it: closing a decoder releases only
// its own state, the caller still closes src.
//
// gzip reads and checks the fixed member header at once, so an empty or
// foreign body fails here ("EOF", "unexpected EOF", "gzip: invalid header").
// Concatenated members are read as one stream; a damaged stream fails with
// "gzip: invalid checksum" or "flate: corrupt input: ...".
core::Result<Body> NewGzipReader(ReadCloser& src);
// DEFLATE without zlib header or trailer; data after the final block is ignored.
Body NewDeflateReader(ReadCloser& src);
Body NewBrotliReader(ReadCloser& src);
// A view of src that reads through and whose Close does nothing.
Body Borrow(ReadCloser& src);

// The decoder for an exact encoding text: "" (src as it is), "gzip",
// "deflate" or "br"; others fail with "unexpected encoding type %q".
core::Result<Body> NewDecoder(std::string_view encoding, ReadCloser& src);

}  // namespace sdk::backend::httpclient
