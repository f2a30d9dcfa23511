// Reading frames out of a larger JSON document with simdjson On-Demand, for
// readers of documents that embed frames (query responses, stream packets).
#pragma once

#include <simdjson.h>

#include "sdk/core/error.h"
#include "sdk/data/frame.h"

namespace sdk::data {

// Reads one frame object ({"schema":...,"data":...}, keys in any order) into out.
sdk::core::Error ReadFrameJSON(simdjson::ondemand::value v, Frame* out);
// Reads an array of frame objects (null reads as an empty list).
sdk::core::Error ReadFramesJSON(simdjson::ondemand::value v, Frames* out);

}  // namespace sdk::data
