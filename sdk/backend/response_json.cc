/*
 * Writes query results as JSON and reads them back. A query response passes each of its entries
 * through the code for a single response, in both directions, and DeepCopy joins that writer to
 * that reader. The readers are strict: an unknown key or a wrong type ends the read with an error.
 * simdjson's on-demand parser works lazily, so malformed text may come to light only while the
 * fields are walked.
 */
#include "sdk/backend/response_json.h"

#include <simdjson.h>

#include "sdk/core/format.h"
#include "sdk/data/frame.h"
#include "sdk/data/json_reader.h"

namespace sdk::backend {
namespace st = experimental::status;

namespace {

// Keys may come in any order; a missing one leaves its default, a repeated one overwrites the
// earlier value. On error out may be half filled, so callers drop it.
core::Error ReadDataResponse(simdjson::ondemand::value v, DataResponse* out) {
  simdjson::ondemand::object obj;
  if (v.get_object().get(obj)) return core::NewError("data response must be an object");
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return core::NewError("invalid data response key");
    if (key == "error") {
      std::string_view text;
      if (field.value().get_string().get(text)) return core::NewError("error must be a string");
      out->Error = core::NewError(std::string(text));
    } else if (key == "status") {
      std::int64_t status;
      // Read as 64 bits so that the range is checked before narrowing: 5000000000 fits int64 and
      // is refused here instead of being cut to another status.
      if (field.value().get_int64().get(status) || status < INT32_MIN || status > INT32_MAX) {
        return core::NewError("status must be a 32-bit integer");
      }
      out->Status = static_cast<int>(status);
    } else if (key == "errorSource") {
      std::string_view text;
      if (field.value().get_string().get(text)) return core::NewError("errorSource must be a string");
      out->ErrorSource = st::Source(std::string(text));
    } else if (key == "frames") {
      simdjson::ondemand::value frames;
      if (field.value().get(frames)) return core::NewError("invalid frames");
      data::Frames list;
      if (core::Error e = data::ReadFramesJSON(frames, &list)) return e;
      out->Frames.assign(list.begin(), list.end());
    } else {
      return core::NewError("unexpected field: " + std::string(key));
    }
  }
  return core::Error();
}

}  // namespace

// Collects the object in buf and touches out only at the end, so a failing frame leaves the
// caller's text as it was.
core::Error AppendDataResponseJSON(std::string& out, const DataResponse& dr) {
  std::string buf = "{";
  bool first = true;
  auto sep = [&] {
    if (!first) buf += ',';
    first = false;
  };
  int status = dr.Status;
  if (dr.Error) {
    sep();
    buf += "\"error\":";
    core::AppendJSONString(buf, dr.Error.message());
    buf += ",\"errorSource\":";
    core::AppendJSONString(buf, dr.ErrorSource.raw());
    // A valid status given with an error stands, such as 206; otherwise the error decides: 700
    // with a wrapped deadline error becomes 504.
    if (!st::IsValidStatus(status)) status = st::StatusFromError(dr.Error);
  }
  // 0 is written as 200, while another invalid value such as 42 leaves the key out. frames may
  // then be the first key, hence sep.
  if (st::IsValidStatus(status) || status == 0) {
    sep();
    buf += "\"status\":" + std::to_string(status == 0 ? 200 : status);
  }
  sep();
  buf += "\"frames\":[";
  for (std::size_t i = 0; i < dr.Frames.size(); i++) {
    if (!dr.Frames[i]) return core::NewError("frame can not be nil");
    if (i) buf += ',';
    if (core::Error e = data::AppendFrameJSON(buf, *dr.Frames[i])) return e;
  }
  buf += "]}";
  out += buf;
  return core::Error();
}

core::Result<std::string> MarshalDataResponseJSON(const DataResponse& dr) {
  std::string out;
  if (core::Error e = AppendDataResponseJSON(out, dr)) return e;
  return out;
}

core::Result<std::string> MarshalQueryDataResponseJSON(const QueryDataResponse& resp) {
  std::string out = "{\"results\":{";
  bool first = true;
  for (const auto& [ref, dr] : resp.Responses) {  // std::map: ascending byte order
    if (!first) out += ',';
    first = false;
    core::AppendJSONString(out, ref);
    out += ':';
    if (core::Error e = AppendDataResponseJSON(out, dr)) return e;
  }
  out += "}}";
  return out;
}

core::Result<QueryDataResponse> UnmarshalQueryDataResponseJSON(std::string_view json) {
  simdjson::ondemand::parser parser;
  // simdjson may read past the end of its input, hence the padded copy. It and the parser must
  // outlive the walk, as the values point into them.
  simdjson::padded_string padded(json);
  simdjson::ondemand::document doc;
  if (parser.iterate(padded).get(doc)) return core::NewError("invalid query response JSON");
  simdjson::ondemand::object root;
  if (doc.get_object().get(root)) return core::NewError("query response must be an object");
  QueryDataResponse resp;
  bool found = false;
  for (auto field : root) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return core::NewError("invalid query response key");
    if (key != "results") return core::NewError("unexpected field: " + std::string(key));
    if (found) return core::NewError("already found results");
    found = true;
    simdjson::ondemand::object results;
    if (field.value().get_object().get(results)) return core::NewError("results must be an object");
    for (auto entry : results) {
      std::string_view ref;
      if (entry.unescaped_key().get(ref)) return core::NewError("invalid reference id");
      simdjson::ondemand::value v;
      if (entry.value().get(v)) return core::NewError("invalid data response");
      DataResponse dr;
      if (core::Error e = ReadDataResponse(v, &dr)) return e;
      // ref lies in the parser's string buffer, which stays valid until the next iterate, so it
      // outlasts the nested read. A repeated id replaces the earlier response.
      resp.Responses[std::string(ref)] = std::move(dr);
    }
  }
  return resp;
}

core::Result<DataResponse> UnmarshalDataResponseJSON(std::string_view json) {
  simdjson::ondemand::parser parser;
  simdjson::padded_string padded(json);
  simdjson::ondemand::document doc;
  if (parser.iterate(padded).get(doc)) return core::NewError("invalid data response JSON");
  simdjson::ondemand::value v;
  if (doc.get_value().get(v)) return core::NewError("invalid data response JSON");
  DataResponse dr;
  if (core::Error e = ReadDataResponse(v, &dr)) return e;
  return dr;
}

// The copy holds what the text preserves: status 0 without an error comes back as 200, and an
// error as its bare message, without the errors it wrapped.
core::Result<DataResponse> DeepCopy(const DataResponse& dr) {
  auto text = MarshalDataResponseJSON(dr);
  if (!text.ok()) return core::Wrap(text.error(), "copy data response");
  return UnmarshalDataResponseJSON(*text);
}

}  // namespace sdk::backend
