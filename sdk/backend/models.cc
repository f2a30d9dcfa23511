/*
 * Gives the request types an HTTP header view over plain maps, and converts health states to text
 * and times to milliseconds. String-map requests hold forwarded headers under a prefix, plus three
 * bare names that also count as headers; resource calls keep lists of values under the header name
 * itself. Reads build a new Header each time, so changing the result leaves the request as it was.
 */
#include "sdk/backend/models.h"

#include <cctype>

namespace sdk::backend {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    // The cast matters: tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

void StringMapHeaders::SetHTTPHeader(const std::string& name, const std::string& value) {
  Headers["http_" + name] = value;
}

Header StringMapHeaders::GetHTTPHeaders() const {
  Header h;
  for (const auto& [k, v] : Headers) {
    bool special = false;
    for (const char* name : {"Authorization", "X-ID-Token", "Cookie"}) {
      if (EqualFold(k, name)) {
        h.Set(name, v);
        special = true;
        break;
      }
    }
    if (special) continue;
    // http_X-A becomes X-A, as the prefix is five characters long. Other keys are not headers and
    // are left out.
    if (k.rfind("http_", 0) == 0) h.Set(k.substr(5), v);
  }
  return h;
}

std::string StringMapHeaders::GetHTTPHeader(const std::string& name) const {
  return GetHTTPHeaders().Get(name);
}

void StringMapHeaders::DeleteHTTPHeader(const std::string& name) {
  std::string want = CanonicalHeaderKey(name);
  std::string want_prefixed = CanonicalHeaderKey("http_" + name);
  for (auto it = Headers.begin(); it != Headers.end(); ++it) {
    std::string c = CanonicalHeaderKey(it->first);
    if (c == want || c == want_prefixed) {
      // Erasing invalidates the iterator, so the loop must end here.
      Headers.erase(it);
      return;
    }
  }
}

void CallResourceRequest::SetHTTPHeader(const std::string& name, const std::string& value) {
  Headers[name] = std::vector<std::string>{value};
}

Header CallResourceRequest::GetHTTPHeaders() const {
  Header h;
  for (const auto& [k, vs] : Headers) {
    // Add keeps repeated values, where Set would leave just the last.
    for (const auto& v : vs) h.Add(k, v);
  }
  return h;
}

std::string CallResourceRequest::GetHTTPHeader(const std::string& name) const {
  return GetHTTPHeaders().Get(name);
}

void CallResourceRequest::DeleteHTTPHeader(const std::string& name) {
  std::string want = CanonicalHeaderKey(name);
  for (auto it = Headers.begin(); it != Headers.end(); ++it) {
    if (CanonicalHeaderKey(it->first) == want) {
      Headers.erase(it);
      return;
    }
  }
}

std::string HealthStatusText(HealthStatus s) {
  switch (s) {
    case HealthStatus::UNKNOWN:
      return "UNKNOWN";
    case HealthStatus::OK:
      return "OK";
    case HealthStatus::ERROR:
      return "ERROR";
  }
  // Reached for a number outside the enum: 7 gives "7".
  return std::to_string(static_cast<int>(s));
}

TimePoint TimeFromMillis(std::int64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); }

std::int64_t MillisFromTime(TimePoint t) {
  // floor rounds towards the past even before the epoch: -1500 microseconds gives -2, where
  // duration_cast would give -1.
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace sdk::backend
