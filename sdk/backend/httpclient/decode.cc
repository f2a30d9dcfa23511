/*
 * Turns a compressed body into a reader of plain bytes. NewDecoder picks the reader by the name of
 * the encoding; the gzip, DEFLATE and Brotli readers pull compressed bytes through an Input, which
 * buffers them and holds a source error back until the bytes before it are used. The readers refer
 * to the source without owning or closing it, so it must outlive them. A decoding error is stored
 * and returned again by later reads.
 */
#include "sdk/backend/httpclient/decode.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#include "sdk/core/format.h"

namespace sdk::backend::httpclient {
namespace {

constexpr std::size_t kInputBuffer = 32 * 1024;

// Feeds a decoder from the source: the compressed bytes not consumed yet,
// whether the source has ended, and a source error to report once the
// bytes that came with it are used up.
class Input {
 public:
  explicit Input(ReadCloser& src) : src_(src) {}

  // Refills when empty. False when nothing more will come (end or error).
  bool Fill() {
    if (pos_ < end_) return true;
    if (eof_ || err_) return false;
    // Reached only when all buffered bytes are consumed, so starting again at the front overwrites
    // nothing unread.
    pos_ = end_ = 0;
    ReadResult r = src_.Read(buf_.data(), buf_.size());
    end_ = r.n;
    if (r.err) {
      if (r.err.kind() == core::ErrorKind::kEOF) {
        eof_ = true;
      } else {
        err_ = r.err;
      }
    }
    // A source may return 0 bytes and no error; that gives true with an empty buffer, and the
    // caller goes round its loop and asks again.
    return end_ > 0 || (!eof_ && !err_);
  }
  // Reads until at least n bytes are buffered or the source stops.
  std::size_t FillAtLeast(std::size_t n) {
    // Unread bytes move to the front so that the whole buffer is available behind them. n must not
    // exceed kInputBuffer, or the loop below would run out of room before reaching it.
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    while (end_ < n && !eof_ && !err_) {
      ReadResult r = src_.Read(buf_.data() + end_, buf_.size() - end_);
      end_ += r.n;
      if (r.err) {
        if (r.err.kind() == core::ErrorKind::kEOF) {
          eof_ = true;
        } else {
          err_ = r.err;
        }
      }
    }
    // Can be more than n, as a read takes what it gets, or less when the source stopped early.
    return end_;
  }

  // The pointer holds until the next Fill or FillAtLeast, which may move or overwrite the bytes.
  const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(buf_.data()) + pos_; }
  std::size_t size() const { return end_ - pos_; }
  void Consume(std::size_t n) { pos_ += n; }
  // The source's own failure, or "unexpected EOF" when it simply ended.
  core::Error Stopped() const { return err_ ? err_ : core::UnexpectedEOF(); }

 private:
  ReadCloser& src_;
  std::array<char, kInputBuffer> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  core::Error err_;
};

// zlib counts in 32-bit uInt, so a larger request is cut to UINT_MAX; the caller simply gets a
// short read.
std::size_t ClampLen(std::size_t len) { return std::min<std::size_t>(len, UINT_MAX); }

// gzip (with header and trailer, members back to back, each checked by
// zlib) or raw DEFLATE.
class InflateReader : public ReadCloser {
 public:
  InflateReader(ReadCloser& src, bool gzip) : in_(src), gzip_(gzip) {
    std::memset(&zs_, 0, sizeof(zs_));
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer; a negative value
    // means raw DEFLATE with neither.
    int rc = inflateInit2(&zs_, gzip ? 16 + MAX_WBITS : -MAX_WBITS);
    if (rc != Z_OK) {
      // A constructor cannot return the error, so it is kept for the first Read.
      err_ = core::NewError(std::string("flate: cannot initialise decoder: ") + zError(rc));
    } else {
      open_ = true;
    }
  }
  ~InflateReader() override { Close(); }

  // Lets NewGzipReader look at the header before any decoding; what it looks at stays buffered for
  // inflate.
  Input& input() { return in_; }

  ReadResult Read(char* p, std::size_t len) override {
    if (err_) return {0, err_};
    if (len == 0) return {};
    len = ClampLen(len);
    for (;;) {
      if (done_) return {0, core::EOFError()};
      // inflate runs even without new input: it may still owe output of a
      // match that the previous call's buffer cut short.
      zs_.next_in = const_cast<Bytef*>(in_.data());
      zs_.avail_in = static_cast<uInt>(std::min<std::size_t>(in_.size(), UINT_MAX));
      zs_.next_out = reinterpret_cast<Bytef*>(p);
      zs_.avail_out = static_cast<uInt>(len);
      int rc = inflate(&zs_, Z_NO_FLUSH);
      std::size_t had = in_.size();
      // With 1000 bytes buffered and 200 left in avail_in, 800 were taken.
      const std::size_t consumed = std::min<std::size_t>(had, UINT_MAX) - zs_.avail_in;
      in_.Consume(consumed);
      std::size_t n = len - zs_.avail_out;
      if (rc == Z_STREAM_END) {
        // Raw DEFLATE is over at its first stream end. For gzip, more input means another member,
        // which is decoded as a continuation of the same output.
        if (!gzip_ || !in_.Fill()) {
          done_ = true;
          // A source failing right after a complete gzip member is still a
          // failure: whether another member was coming is unknown.
          if (gzip_ && !in_.Stopped().same(core::UnexpectedEOF())) err_ = in_.Stopped();
        } else {
          inflateReset(&zs_);
        }
      } else if (rc == Z_BUF_ERROR || (rc == Z_OK && n == 0)) {
        // There was input and room for output, yet inflate produced nothing, so another round
        // would loop for ever.
        if (n == 0 && in_.size() > 0 && rc == Z_BUF_ERROR) {
          err_ = core::NewError("flate: corrupt input: no progress");
          return {0, err_};
        }
        // Input ran out in the middle of a stream. If the source has ended, this is an unexpected
        // EOF and not a clean end.
        if (n == 0 && in_.size() == 0 && !in_.Fill()) {
          err_ = in_.Stopped();
          return {0, err_};
        }
      } else if (rc != Z_OK) {
        err_ = ZlibError(rc);
        // Bytes decoded before the damage are handed over together with the error.
        return {n, err_};
      }
      if (err_) return {n, err_};
      // With nothing decoded yet, go round again, so that 0 bytes without an error is returned
      // only for len 0.
      if (n > 0) return {n, {}};
    }
  }

  core::Error Close() override {
    // Makes Close repeatable, which the destructor needs, and keeps inflateEnd away from a stream
    // that was never initialised.
    if (!open_) return {};
    open_ = false;
    int rc = inflateEnd(&zs_);
    if (rc != Z_OK) return core::NewError(std::string("flate: closing decoder: ") + zError(rc));
    return {};
  }

 private:
  core::Error ZlibError(int rc) const {
    std::string msg = zs_.msg != nullptr ? zs_.msg : zError(rc);
    // Recognised by zlib's exact message texts; any other wording falls through to the general
    // error below.
    if (gzip_ && (msg == "incorrect header check" || msg == "unknown compression method")) {
      return core::NewError("gzip: invalid header");
    }
    if (gzip_ && (msg == "incorrect data check" || msg == "incorrect length check")) {
      return core::NewError("gzip: invalid checksum");
    }
    return core::NewError("flate: corrupt input: " + msg);
  }

  Input in_;
  bool gzip_;
  // zlib's state points back to this struct, so the reader must stay at one address once
  // initialised.
  z_stream zs_;
  bool open_ = false;
  bool done_ = false;
  core::Error err_;
};

class BrotliReader : public ReadCloser {
 public:
  explicit BrotliReader(ReadCloser& src)
      : in_(src), st_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {
    if (st_ == nullptr) err_ = core::NewError("brotli: cannot initialise decoder");
  }
  ~BrotliReader() override { Close(); }

  ReadResult Read(char* p, std::size_t len) override {
    if (err_) return {0, err_};
    if (len == 0) return {};
    for (;;) {
      if (done_) return {0, core::EOFError()};
      std::size_t avail_in = in_.size();
      const std::uint8_t* next_in = in_.data();
      std::size_t avail_out = len;
      auto* next_out = reinterpret_cast<std::uint8_t*>(p);
      BrotliDecoderResult rc =
          BrotliDecoderDecompressStream(st_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      // in_.size() is still the count from before the call, so the difference is what the decoder
      // took.
      in_.Consume(in_.size() - avail_in);
      std::size_t n = len - avail_out;
      switch (rc) {
        case BROTLI_DECODER_RESULT_SUCCESS:
          // Any output of this call is returned first and EOF comes with the next Read. Input
          // after the end of the stream is ignored.
          done_ = true;
          break;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
          // Output already produced is delivered before the source is asked for more, so a read
          // does not wait while it has data to give.
          if (n == 0 && !in_.Fill()) {
            err_ = in_.Stopped();
            return {0, err_};
          }
          break;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
          // The caller's buffer is full; the decoder keeps the rest and gives it on the next Read,
          // even without new input.
          break;
        case BROTLI_DECODER_RESULT_ERROR:
        default:
          err_ = core::NewError(std::string("brotli: ") +
                                BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st_)));
          return {n, err_};
      }
      if (n > 0) return {n, {}};
    }
  }

  core::Error Close() override {
    if (st_ != nullptr) {
      BrotliDecoderDestroyInstance(st_);
      st_ = nullptr;
    }
    return {};
  }

 private:
  Input in_;
  BrotliDecoderState* st_;
  bool done_ = false;
  core::Error err_;
};

// Passes reads through but leaves the source open on Close, so whoever owns the source must still
// close it.
class Borrowed : public ReadCloser {
 public:
  explicit Borrowed(ReadCloser& src) : src_(src) {}
  ReadResult Read(char* p, std::size_t len) override { return src_.Read(p, len); }
  core::Error Close() override { return {}; }

 private:
  ReadCloser& src_;
};

}  // namespace

core::Result<Body> NewGzipReader(ReadCloser& src) {
  auto r = std::make_unique<InflateReader>(src, true);
  // The fixed part of a member header: magic 1f 8b and method 8 (deflate).
  constexpr std::size_t kHeader = 10;
  Input& in = r->input();
  // Checking the header now reports a body that is not gzip on creation instead of on the first
  // Read.
  std::size_t got = in.FillAtLeast(kHeader);
  if (got < kHeader) {
    if (core::Error e = in.Stopped(); !e.same(core::UnexpectedEOF())) return e;
    // An empty source gives plain EOF, while one that ends after, say, 4 bytes gives unexpected
    // EOF. A failure of the source itself was returned above.
    return got == 0 ? core::EOFError() : core::UnexpectedEOF();
  }
  const unsigned char* h = in.data();
  if (h[0] != 0x1f || h[1] != 0x8b || h[2] != 8) return core::NewError("gzip: invalid header");
  return Body(std::move(r));
}

Body NewDeflateReader(ReadCloser& src) { return std::make_unique<InflateReader>(src, false); }

Body NewBrotliReader(ReadCloser& src) { return std::make_unique<BrotliReader>(src); }

Body Borrow(ReadCloser& src) { return std::make_unique<Borrowed>(src); }

// Names must match exactly, so "GZIP" is an error, while an empty name passes the bytes through
// undecoded. Only the gzip case reads from src before returning.
core::Result<Body> NewDecoder(std::string_view encoding, ReadCloser& src) {
  if (encoding.empty()) return Borrow(src);
  if (encoding == "gzip") return NewGzipReader(src);
  if (encoding == "deflate") return NewDeflateReader(src);
  if (encoding == "br") return NewBrotliReader(src);
  return core::NewError("unexpected encoding type " + core::Quote(encoding));
}

}  // namespace sdk::backend::httpclient
