// Reading Prometheus HTTP API answers (range, instant and exemplar queries,
// and the Lodra log streams that share their envelope) into data frames.
//
// The reader walks the body once with simdjson On-Demand and fills frame
// columns as it goes. simdjson wants the whole body in memory followed by
// kBodyPadding spare bytes. The HTTP layer either hands over the reader of
// the body (BodySource), so that a large answer is read while it arrives,
// or fills a string itself; one whose capacity already has that much spare
// room is parsed in place:
//
//   std::string body;
//   converter::ReserveBody(body, content_length);  // 0 when unknown
//   ... body.append(chunk) ...
//   sdk::backend::DataResponse r = converter::ReadPrometheusStyleResult(std::move(body));
//
// The body is released before the call returns. A large answer read from
// its source is held only a few MiB at a time: the series (or exemplar
// elements) already read make room for the rest of it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "sdk/backend/models.h"
#include "sdk/core/error.h"
#include "sdk/data/config.h"

namespace promlib::converter {

// Spare bytes the parser needs after the body (simdjson's padding).
inline constexpr std::size_t kBodyPadding = 64;

// Reserves room for expected_size bytes of body plus the padding.
void ReserveBody(std::string& body, std::size_t expected_size);

// Reads one answer. Frames, Error and ErrorSource are set as the answer
// dictates; Status is left at 0 for the caller to fill in.
sdk::backend::DataResponse ReadPrometheusStyleResult(std::string body);

// One read from where a body comes from: up to len bytes at p. end says no
// bytes follow these; err, that the read failed (which ends it too).
struct BodyRead {
  std::size_t n = 0;
  bool end = false;
  sdk::core::Error err;
};
using BodySource = std::function<BodyRead(char* p, std::size_t len)>;

// Reads one answer straight from where it comes from. expected_size is its
// length when known (0 otherwise). A large answer is read while it arrives:
// a worker of the process executor takes its bytes from source (which must
// allow being called from there), and this thread reads each series of a
// matrix or vector, and each element of an exemplar answer's data list, as
// soon as it is in.
// When reading the body fails, *read_err is set and the response is left
// empty.
sdk::backend::DataResponse ReadPrometheusStyleResult(const BodySource& source, std::size_t expected_size,
                                                     sdk::core::Error* read_err);

// Sets key to the JSON value json_value in meta.Custom, keeping Custom a JSON
// object with its keys in ascending order (the order the host's encoder
// writes map keys). A missing Custom, or one that is not an object, becomes a
// new object. Fails when json_value or the existing Custom is not valid JSON.
sdk::core::Error SetCustomValue(sdk::data::FrameMeta& meta, std::string_view key,
                                std::string_view json_value);

}  // namespace promlib::converter
