/*
 * Relays a search call as a stream instead of one buffered answer. After the allow-list check the
 * request goes upstream, and the body is read through a chain of readers: the decoder for its
 * encoding, then a bound on the decoded size. A status other than 200 becomes a single answer with
 * a capped body. A 200 becomes a header answer followed by chunks, and from then on a failure can
 * be reported only through the returned error.
 */
#include <memory>
#include <string>

#include "promlib/resource/decode.h"
#include "promlib/resource/internal.h"
#include "promlib/resource/resource.h"

namespace promlib::resource {

namespace core = sdk::core;
namespace httpclient = sdk::backend::httpclient;
using sdk::backend::CallResourceRequest;
using sdk::backend::CallResourceResponse;

namespace {

constexpr std::size_t kChunkSize = 16384;
// An error body is held in memory as a whole, so it is capped at 1 MiB; a longer one is cut there
// without an error.
constexpr std::size_t kMaxErrorBody = 1048576;

// Folds ASCII letters only, which is enough for encoding names: "GZIP" matches "gzip".
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Reads up to max bytes; the end of the body is not an error.
core::Result<std::string> ReadAtMost(httpclient::ReadCloser& body, std::size_t max) {
  std::string out;
  // The window doubles from 4 KiB up to 256 KiB, so a short body costs little memory and a long
  // one needs few reads.
  std::size_t window = 4096;
  while (out.size() < max) {
    std::size_t want = std::min(window, max - out.size());
    std::size_t old = out.size();
    out.resize(old + want);
    httpclient::ReadResult r = body.Read(out.data() + old, want);
    // Trims the buffer to what was really read. This comes before the error check because a read
    // may return its last bytes together with the end of the body.
    out.resize(old + r.n);
    if (window < 256 * 1024) window *= 2;
    if (r.err) {
      if (r.err.kind() == core::ErrorKind::kEOF) break;
      return r.err;
    }
  }
  return out;
}

}  // namespace

core::Error Resource::ExecuteSearch(const core::Context& ctx, const CallResourceRequest& req,
                                    sdk::backend::CallResourceResponseSender& sender) const {
  if (!isAllowedResourcePath(req.Path))
    return sender.Send(statusResponse(ctx, req.Path, 403, kNotSupportedMessage));
  auto logger = log_.FromContext(ctx);
  logger.Debug("Sending search resource query", {"URL", req.URL});

  auto r = promClient_.QueryResource(ctx, ForUpstream(req));
  if (!r.ok()) return core::Wrap(r.error(), "error querying search resource");
  httpclient::Response resp = std::move(r.value());
  // Gives the code below a body to dereference even when the answer came without one.
  if (!resp.Body) resp.Body = httpclient::NewBytesBody(std::make_shared<const std::string>());
  // The decoder reads from the body, so it goes first.
  httpclient::Body reader;
  // Holds references, so on return it closes whatever reader is at that moment, including the
  // bounded reader that replaces the decoder further down.
  struct Closer {
    httpclient::Body& reader;
    httpclient::Body& body;
    const sdk::backend::log::Logger& logger;
    ~Closer() {
      CloseBody(reader, logger);
      CloseBody(body, logger);
    }
  } closer{reader, resp.Body, logger};

  // A copy, since the Content-Encoding removed here is still read from resp.Header below.
  sdk::backend::Header headers = resp.Header;
  headers.Del("Content-Length");
  headers.Del("Content-Encoding");
  headers.Del("Transfer-Encoding");

  // The encoding header is not relayed, so what is relayed must be decoded;
  // an encoding this handler cannot read keeps its header instead.
  std::string encoding = resp.Header.Get("Content-Encoding");
  bool decoded = true;
  if (EqualFold(encoding, "gzip")) {
    // Creating the gzip reader can already fail, for example on a bad gzip header. Nothing has
    // been sent yet, so the caller gets a plain error and no partial answer.
    auto gz = httpclient::NewGzipReader(*resp.Body);
    if (!gz.ok()) return core::Describe(gz.error(), "error creating gzip reader for search response");
    reader = std::move(gz.value());
  } else if (EqualFold(encoding, "deflate")) {
    reader = httpclient::NewDeflateReader(*resp.Body);
  } else if (EqualFold(encoding, "br")) {
    reader = httpclient::NewBrotliReader(*resp.Body);
  } else {
    reader = httpclient::Borrow(*resp.Body);
    // Plain and unknown encodings pass through unchanged, so their bytes were already counted by
    // the outgoing chain and need no second bound.
    decoded = false;
    if (!encoding.empty()) headers.Set("Content-Encoding", encoding);
  }
  // The limit of the outgoing chain counts bytes on the wire; the decoded
  // stream gets the same bound.
  if (std::int64_t limit = ResponseLimit(ctx); decoded && limit > 0) {
    reader = httpclient::MaxBytesReader(std::move(reader), limit);
  }

  // The server's own Content-Type is kept here; the streaming type is set only after this branch.
  if (resp.StatusCode != 200) {
    auto body = ReadAtMost(*reader, kMaxErrorBody);
    if (!body.ok()) return core::Describe(body.error(), "error reading search error response");
    CallResourceResponse out;
    out.Status = resp.StatusCode;
    out.Headers = std::move(headers.map());
    out.Body = std::move(body.value());
    return sender.Send(out);
  }

  headers.Set("Content-Type", "application/x-ndjson; charset=utf-8");
  CallResourceResponse first;
  first.Status = 200;
  first.Headers = std::move(headers.map());
  if (core::Error err = sender.Send(first)) return err;

  auto buf = std::make_unique<char[]>(kChunkSize);
  core::Error read_err;
  while (!ctx.Done()) {
    httpclient::ReadResult rr = reader->Read(buf.get(), kChunkSize);
    if (rr.n > 0) {
      CallResourceResponse chunk;
      // The buffer is reused by the next read, so the chunk takes its own copy of the rr.n bytes.
      chunk.Body.assign(buf.get(), rr.n);
      if (core::Error err = sender.Send(chunk)) return err;
    }
    if (rr.err) {
      // The bytes that came with the error were sent above. The end of the body is the normal
      // finish; another error is kept until the context has been checked.
      if (rr.err.kind() != core::ErrorKind::kEOF) read_err = rr.err;
      break;
    }
  }
  // Checked before read_err because cancelling can itself make the read fail; the caller then gets
  // the context's error and no warning is logged.
  if (core::Error err = ctx.Err()) return err;
  if (read_err) {
    // The host has the status and part of the body already; only an error
    // tells it that the stream is incomplete.
    logger.Warn("Search stream ended with a transport error", {"err", read_err});
    return core::Wrap(read_err, "search stream ended with a transport error");
  }
  return {};
}

}  // namespace promlib::resource
