/*
 * Records HTTP exchanges as archive entries and keeps them under a total size bound. AddEntry
 * fills in the request side at once; without a response body it stores the entry right away,
 * otherwise it wraps the body and the entry is stored once that body has ended, been closed or
 * been dropped. Entries therefore stand in order of completion, not of start. appendEntry, Len and
 * ToHARString share the list under mu_.
 */
#include <cstdio>
#include <ctime>
#include <utility>

#include "sdk/backend/harcapture/harcapture.h"
#include "sdk/backend/harcapture/redact.h"

namespace sdk::backend::harcapture {
namespace {

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped.
std::string FormatStarted(core::TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  // Division rounds toward zero, so times before 1970 need a borrow: -500000000 ns becomes second
  // -1 with a fraction of 500000000, which prints as 23:59:59.5.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (frac != 0) {
    char digits[16];
    // The zero padding keeps the place value: 50000000 ns gives .050000000 and, once trimmed, .05.
    // A nonzero fraction has a nonzero digit, so trimming stops before the point.
    std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(frac));
    std::string d(digits);
    while (d.back() == '0') d.pop_back();
    out += d;
  }
  out += 'Z';
  return out;
}

double Millis(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The body as the archive shows it: secrets redacted, then text or base64.
void SetBodyText(std::string bytes, std::string_view content_type, std::int64_t limit, std::string& text,
                 std::string& encoding) {
  EncodedBody enc = encodeBody(std::move(bytes), limit);
  text = enc.encoding.empty() ? RedactBody(std::move(enc.text), content_type) : std::move(enc.text);
  encoding = std::move(enc.encoding);
}

}  // namespace

std::string ReservedRefID(const PluginContext& pc) {
  // Without data source settings the id is the bare prefix.
  std::string id = kReservedRefIDPrefix;
  if (pc.DataSourceInstanceSettings) id += pc.DataSourceInstanceSettings->UID;
  return id;
}

Buffer::Buffer(std::int64_t max_body_bytes, std::int64_t max_total_bytes)
    : maxBodyBytes_(max_body_bytes), maxTotalBytes_(max_total_bytes) {}

// The request keeps its body, since the bytes are copied. A body of exactly the limit is whole;
// one byte more marks it truncated.
Captured Buffer::DrainRequestBody(const httpclient::Request& req) const {
  Captured out;
  if (!req.Body) return out;
  std::int64_t limit = maxBody();
  if (static_cast<std::int64_t>(req.Body->size()) > limit) {
    out.bytes.assign(*req.Body, 0, static_cast<std::size_t>(limit));
    out.truncated = true;
  } else {
    out.bytes = *req.Body;
  }
  return out;
}

void Buffer::AddEntry(const httpclient::Request& req, Captured request_body, httpclient::Response* resp,
                      const core::Error& transport_error, core::TimePoint start,
                      std::chrono::nanoseconds duration) {
  const std::int64_t limit = maxBody();
  sdkHAREntry e;
  e.startedDateTime = FormatStarted(start);
  e.time = Millis(duration);
  // Only the total duration is known here, so all of it counts as waiting, and send and receive
  // stay 0.
  e.timings.wait = e.time;

  sdkHARRequest& r = e.request;
  r.method = req.Method;
  r.url = RedactURL(req.URL);
  // The transport speaks HTTP/1.1 only.
  r.httpVersion = "HTTP/1.1";
  r.headers = sdkHeadersToNameValue(req.Header);
  r.queryString = QueryPairs(req.URL);
  r.cookies = RequestCookies(req.Header);
  const std::int64_t sent = static_cast<std::int64_t>(request_body.bytes.size());
  if (sent > 0) {
    sdkHARPostData pd;
    pd.mimeType = req.Header.Get("Content-Type");
    SetBodyText(std::move(request_body.bytes), pd.mimeType, limit, pd.text, pd.encoding);
    r.postData = std::move(pd);
  }
  // In HAR, -1 means the size is not known; the length of a cut copy would pass for the real one.
  r.bodySize = request_body.truncated ? -1 : sent;
  r.headersSize = -1;

  if (resp == nullptr) {
    e.response.bodySize = -1;
    e.response.headersSize = -1;
    if (transport_error) {
      // Transport errors quote the URL as it was given, user information
      // and all.
      std::string text = transport_error.message();
      // The search goes on behind the inserted text, because the replacement may contain the
      // original URL and would be matched again for ever. An empty URL is excluded, since it
      // matches at every position.
      for (std::size_t at = 0; !req.URL.empty() && (at = text.find(req.URL, at)) != std::string::npos;) {
        text.replace(at, req.URL.size(), r.url);
        at += r.url.size();
      }
      e.comment = "transport error: " + text;
    }
    appendEntry(std::move(e));
    return;
  }
  sdkHARResponse& out = e.response;
  out.status = resp->StatusCode;
  out.statusText = resp->Status;
  out.httpVersion = resp->Proto;
  out.headers = sdkHeadersToNameValue(resp->Header);
  out.cookies = ResponseCookies(resp->Header);
  out.redirectURL = RedactURL(resp->Header.Get("Location"));
  out.headersSize = -1;
  if (!resp->Body) {
    out.bodySize = 0;
    appendEntry(std::move(e));
    return;
  }
  std::string content_type = resp->Header.Get("Content-Type");
  // The callback may run long after this call, so it holds a reference that keeps the buffer
  // alive. This needs a Buffer owned by a std::shared_ptr; otherwise shared_from_this throws.
  auto self = shared_from_this();
  resp->Body =
      readAndRestoreBody(std::move(resp->Body), resp->ContentLength, limit,
                         [self, e = std::move(e), content_type, limit](Captured body) mutable {
                           sdkHARContent& c = e.response.content;
                           c.size = static_cast<std::int64_t>(body.bytes.size());
                           c.mimeType = content_type;
                           e.response.bodySize = body.truncated ? -1 : c.size;
                           SetBodyText(std::move(body.bytes), content_type, limit, c.text, c.encoding);
                           self->appendEntry(std::move(e));
                         });
}

void Buffer::appendEntry(sdkHAREntry e) {
  std::int64_t payload = jsonEscapedLen(e.response.content.text);
  if (e.request.postData) payload += jsonEscapedLen(e.request.postData->text);
  const std::int64_t max_total = maxTotalBytes_ > 0 ? maxTotalBytes_ : kDefaultMaxTotalBytes;
  std::lock_guard<std::mutex> lock(mu_);
  // An entry over the budget loses its body texts but keeps the rest. With 900 of 1000 used and a
  // payload of 150, the texts are cleared and only the quotes of the empty strings count, 2 or 4,
  // so a smaller entry can still fit later.
  if (retained_ + payload > max_total) {
    e.response.content.text.clear();
    e.response.content.text.shrink_to_fit();
    e.response.content.encoding.clear();
    if (e.request.postData) {
      e.request.postData->text.clear();
      e.request.postData->text.shrink_to_fit();
      e.request.postData->encoding.clear();
    }
    payload = jsonEscapedLen("") * (e.request.postData ? 2 : 1);
  }
  retained_ += payload;
  e.payloadSize = payload;
  entries_.push_back(std::make_shared<const sdkHAREntry>(std::move(e)));
}

std::size_t Buffer::Len() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

core::Result<std::string> Buffer::ToHARString() const {
  std::vector<EntryPtr> entries;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the pointers are copied under the lock. Stored entries are const, so the slow JSON work
    // can run without blocking new ones.
    entries = entries_;
  }
  return ArchiveJSON(entries);
}

}  // namespace sdk::backend::harcapture
