/*
 * Stacks a decoder, an optional cap and a full read; the cap wraps the decoder, so it counts
 * decoded bytes.
 */
#include "promlib/resource/decode.h"

#include <utility>

namespace promlib::resource {

namespace httpclient = sdk::backend::httpclient;

sdk::core::Result<std::string> Decode(std::string_view encoding, httpclient::ReadCloser& src,
                                      std::int64_t limit, const sdk::backend::log::Logger& logger) {
  auto dec = httpclient::NewDecoder(encoding, src);
  if (!dec.ok()) return dec.error();
  httpclient::Body body = std::move(dec.value());
  if (limit > 0) body = httpclient::MaxBytesReader(std::move(body), limit);
  auto out = httpclient::ReadAll(*body);
  // A close failure is only logged, so text already read, or the read's own error, still reaches
  // the caller.
  if (sdk::core::Error err = body->Close()) logger.Warn("Failed to close reader body", {"err", err});
  return out;
}

}  // namespace promlib::resource
