/*
 * Copies the start of a body while its reader consumes it, and turns captured bytes into archive
 * text. CapturingBody forwards each read, keeps at most limit_ bytes and counts what passed.
 * Whichever comes first, a read error or end of stream, Close or destruction, runs Finish, which
 * hands the copy to the callback once.
 */
#include "sdk/backend/harcapture/body.h"

#include <simdjson.h>

#include <algorithm>
#include <utility>

namespace sdk::backend::harcapture {
namespace {

// A first allocation sized by what the server declared, but never so large
// that a lying Content-Length reserves memory the body never fills.
constexpr std::int64_t kMaxInitialReserve = 4 * 1024 * 1024 + 1;

class CapturingBody : public httpclient::ReadCloser {
 public:
  CapturingBody(httpclient::Body body, std::int64_t declared, std::int64_t limit,
                std::function<void(Captured)> done)
      : body_(std::move(body)), declared_(declared), limit_(limit), done_(std::move(done)) {
    if (declared > 0) {
      // A declared length of 100 with a limit of 1000 reserves 101 bytes. An unknown or zero
      // length reserves nothing.
      kept_.bytes.reserve(
          static_cast<std::size_t>(std::min(std::min(declared, limit) + 1, kMaxInitialReserve)));
    }
  }
  ~CapturingBody() override { Finish(!ended_cleanly()); }

  httpclient::ReadResult Read(char* p, std::size_t len) override {
    httpclient::ReadResult r = body_->Read(p, len);
    // After Finish the kept bytes have been moved away, so later reads are passed on without being
    // recorded.
    if (r.n > 0 && !finished_) {
      std::int64_t room = limit_ - static_cast<std::int64_t>(kept_.bytes.size());
      if (room > 0) kept_.bytes.append(p, std::min<std::size_t>(r.n, static_cast<std::size_t>(room)));
      seen_ += static_cast<std::int64_t>(r.n);
    }
    // Handled after the bytes, because one read can deliver data together with its error. End of
    // stream counts as clean only while no more than limit_ bytes went by.
    if (r.err) {
      eof_ = core::Is(r.err, core::EOFError());
      Finish(!eof_ || seen_ > limit_);
    }
    return r;
  }

  core::Error Close() override {
    Finish(!ended_cleanly());
    return body_->Close();
  }

 private:
  // A reader that stops right after the declared length without asking for
  // the end of stream still read the whole body.
  bool ended_cleanly() const { return (eof_ || (declared_ >= 0 && seen_ == declared_)) && seen_ <= limit_; }

  void Finish(bool truncated) {
    if (finished_) return;
    // Set before the callback runs, so that a nested call or the later destructor cannot report a
    // second time.
    finished_ = true;
    kept_.truncated = truncated;
    auto done = std::move(done_);
    if (done) done(std::move(kept_));
  }

  httpclient::Body body_;
  std::int64_t declared_;
  std::int64_t limit_;
  std::function<void(Captured)> done_;
  Captured kept_;
  std::int64_t seen_ = 0;
  bool eof_ = false;
  bool finished_ = false;
};

}  // namespace

httpclient::Body readAndRestoreBody(httpclient::Body body, std::int64_t declared_length, std::int64_t limit,
                                    std::function<void(Captured)> done) {
  return std::make_unique<CapturingBody>(std::move(body), declared_length, limit, std::move(done));
}

EncodedBody encodeBody(std::string bytes, std::int64_t limit) {
  // A negative limit means no cut. Cutting comes first, so the UTF-8 check judges exactly the
  // bytes that are kept.
  if (limit >= 0 && bytes.size() > static_cast<std::size_t>(limit))
    bytes.resize(static_cast<std::size_t>(limit));
  EncodedBody out;
  if (simdjson::validate_utf8(bytes.data(), bytes.size())) {
    out.text = std::move(bytes);
    return out;
  }
  out.text = Base64Encode(bytes);
  out.encoding = "base64";
  return out;
}

std::string Base64Encode(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.resize((in.size() + 2) / 3 * 4);
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t i = 0, o = 0;
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = (unsigned{s[i]} << 16) | (unsigned{s[i + 1]} << 8) | s[i + 2];
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  if (std::size_t rest = in.size() - i; rest > 0) {
    // Missing bytes count as zero bits and show as padding: the single byte M gives TQ==.
    unsigned v = unsigned{s[i]} << 16;
    if (rest == 2) v |= unsigned{s[i + 1]} << 8;
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  return out;
}

}  // namespace sdk::backend::harcapture
