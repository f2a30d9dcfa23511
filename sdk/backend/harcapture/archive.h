// The records of an HTTP archive (HAR 1.2) as this package writes them, and
// their JSON text with the members in the order the format lists them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sdk::backend::harcapture {

struct NameValue {
  std::string name;
  std::string value;
};

struct sdkHARPostData {
  std::string mimeType;
  std::string text;
  std::string encoding;  // left out when empty
};

struct sdkHARContent {
  std::int64_t size = 0;
  std::string mimeType;
  std::string text;
  std::string encoding;  // left out when empty
};

struct sdkHARRequest {
  std::string method;
  std::string url;
  std::string httpVersion;
  std::vector<NameValue> headers;
  std::vector<NameValue> queryString;
  std::vector<NameValue> cookies;
  std::optional<sdkHARPostData> postData;
  std::int64_t bodySize = 0;
  std::int64_t headersSize = -1;
};

struct sdkHARResponse {
  int status = 0;
  std::string statusText;
  std::string httpVersion;
  std::vector<NameValue> headers;
  std::vector<NameValue> cookies;
  sdkHARContent content;
  std::string redirectURL;
  std::int64_t bodySize = -1;
  std::int64_t headersSize = -1;
};

struct sdkHARTimings {
  double send = 0;
  double wait = 0;
  double receive = 0;
};

struct sdkHAREntry {
  std::string startedDateTime;
  double time = 0;
  harcapture::sdkHARRequest request;
  harcapture::sdkHARResponse response;
  harcapture::sdkHARTimings timings;
  std::string comment;  // left out when empty
  // Not written: the JSON-escaped length of the body texts above, which
  // bounds what an archive keeps.
  std::int64_t payloadSize = 0;
};

using EntryPtr = std::shared_ptr<const sdkHAREntry>;

// {"log":{"version":"1.2","creator":{...},"entries":[...]}}
std::string ArchiveJSON(const std::vector<EntryPtr>& entries);

// Appends text as a JSON string, quotes included, escaped the way the
// payload bound counts it (jsonEscapedLen).
void AppendJSONString(std::string& out, std::string_view text);
// Length of text once written by AppendJSONString.
std::int64_t jsonEscapedLen(std::string_view text);

}  // namespace sdk::backend::harcapture
