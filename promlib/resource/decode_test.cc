/*
 * Checks Decode on round trips, broken input, failing sources and the size limit. Wire bytes are
 * fed through TrickleBody, which sets how much a single read may return and which error ends the
 * stream, so the tests control both where the input is cut and how it stops. Results are compared
 * as whole texts or as errors, and a LogRecorder supplies the logger that Decode needs.
 */
#include "promlib/resource/decode.h"

#include <gtest/gtest.h>

#include "promlib/resource/testing_test_util.h"

namespace promlib::resource {
namespace {

namespace core = sdk::core;
namespace httpclient = sdk::backend::httpclient;
using testing::LogRecorder;

// Hands out the data a few bytes at a time, as a slow network would, then
// ends with EOF or with the given error.
class TrickleBody : public httpclient::ReadCloser {
 public:
  TrickleBody(std::string data, std::size_t step, core::Error end = core::EOFError())
      : data_(std::move(data)), step_(step), end_(std::move(end)) {}
  httpclient::ReadResult Read(char* p, std::size_t len) override {
    // The end error comes alone, with zero bytes, once the data is used up, and comes again on
    // every later read. Empty data therefore ends at the first read.
    if (pos_ >= data_.size()) return {0, end_};
    // The smallest of buffer, step and remainder wins: with a large buffer, step 7 and 10 bytes of
    // data, the reads return 7 and then 3.
    std::size_t n = std::min({len, step_, data_.size() - pos_});
    std::memcpy(p, data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  core::Error Close() override { return {}; }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t pos_ = 0;
  core::Error end_;
};

TEST(DecodeTest, EveryEncodingRoundTripsWhateverTheReadSizes) {
  const std::string text = testing::SampleText(300000);
  struct Case {
    std::string encoding;
    std::string wire;
  };
  const std::vector<Case> cases = {
      {"", text},
      {"gzip", testing::Gzip(text)},
      // Members back to back read as one stream.
      {"gzip", testing::Gzip(text.substr(0, 1000)) + testing::Gzip(text.substr(1000))},
      {"deflate", testing::RawDeflate(text)},
      {"br", testing::Brotli(text)},
  };
  LogRecorder log;
  for (const auto& c : cases) {
    // One byte per read cuts headers and trailers at every position, and 7 cuts them unevenly. The
    // last step, 1048576, is more than the 300000 bytes of text, so there the reader's buffer sets
    // the size.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      SCOPED_TRACE("encoding=" + c.encoding + " step=" + std::to_string(step));
      TrickleBody body(c.wire, step);
      auto got = Decode(c.encoding, body, 0, log.logger);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got.value(), text);
    }
  }
  EXPECT_EQ(log.Count({"Failed to close reader body"}), 0);
}

TEST(DecodeTest, BrokenBodiesFailWithTheDecodersError) {
  const std::string text = testing::SampleText(50000);
  std::string gz = testing::Gzip(text);
  std::string bad_crc = gz;
  // The last eight bytes of a gzip member are the CRC-32 and then the length, four each, so size -
  // 6 is the third CRC byte. Data and length stay intact, which leaves the checksum as the one
  // thing that can fail.
  bad_crc[bad_crc.size() - 6] ^= 0x55;  // inside the CRC-32 of the trailer
  std::string br = testing::Brotli(text);
  struct Case {
    std::string name, encoding, wire, want;
  };
  // Messages are compared in full. No bytes at all give a plain EOF, but five bytes of the
  // ten-byte gzip header give an unexpected one. Bytes after a finished member are read as the
  // next member's header, so junk there is an invalid header.
  const std::vector<Case> cases = {
      {"empty gzip", "gzip", "", "EOF"},
      {"short gzip header", "gzip", gz.substr(0, 5), "unexpected EOF"},
      {"not gzip", "gzip", "plain text that is long enough", "gzip: invalid header"},
      {"truncated gzip", "gzip", gz.substr(0, gz.size() / 2), "unexpected EOF"},
      {"gzip checksum", "gzip", bad_crc, "gzip: invalid checksum"},
      {"garbage after gzip member", "gzip", gz + "trailing junk", "gzip: invalid header"},
      {"truncated deflate", "deflate", testing::RawDeflate(text).substr(0, 100), "unexpected EOF"},
      {"truncated brotli", "br", br.substr(0, br.size() / 2), "unexpected EOF"},
      {"unknown encoding", "compress", text, "unexpected encoding type \"compress\""},
      {"encoding compared exactly", "GZIP", gz, "unexpected encoding type \"GZIP\""},
  };
  LogRecorder log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrickleBody body(c.wire, 4096);
    auto got = Decode(c.encoding, body, 0, log.logger);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
  }
  // Corrupt brotli and deflate data: the decoder's own error, no output claimed.
  for (const char* enc : {"br", "deflate"}) {
    // In deflate the low three bits of 0xff announce a final block of the reserved type 3, so
    // decoding fails at the first block header.
    TrickleBody body(std::string(64, '\xff'), 4096);
    auto got = Decode(enc, body, 0, log.logger);
    ASSERT_FALSE(got.ok()) << enc;
    // Just the decoder's prefix is looked for, not the full message. The std::string makes the
    // comparison one of text instead of pointers.
    EXPECT_NE(got.error().message().find(enc == std::string("br") ? "brotli: " : "flate: "),
              std::string::npos)
        << got.error().message();
  }
}

TEST(DecodeTest, SourceErrorsPassThroughUnchanged) {
  const core::Error reset = core::NewError("connection reset by peer");
  const std::string text = testing::SampleText(20000);
  LogRecorder log;
  for (const char* enc : {"", "gzip", "deflate", "br"}) {
    SCOPED_TRACE(enc);
    std::string wire = testing::Encode(enc, text);
    // Half of the wire bytes arrive and then the reset error instead of EOF. A decoder stopped in
    // mid-stream must report that cause, not replace it with an unexpected EOF.
    TrickleBody body(wire.substr(0, wire.size() / 2), 512, reset);
    auto got = Decode(enc, body, 0, log.logger);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().same(reset)) << got.error().message();
  }
}

TEST(DecodeTest, TheLimitCountsDecodedBytes) {
  // 64 MiB of zeros: well under a megabyte on the wire in every encoding.
  const std::string zeros(64 << 20, '\0');
  constexpr std::int64_t kLimit = 1 << 20;
  LogRecorder log;
  for (const char* enc : {"gzip", "deflate", "br"}) {
    SCOPED_TRACE(enc);
    std::string wire = testing::Encode(enc, zeros);
    // Holds up the premise of the test: with fewer wire bytes than the limit, a cap on encoded
    // bytes would not trip, so the failure below shows that decoded bytes are counted.
    ASSERT_LT(wire.size(), static_cast<std::size_t>(kLimit));
    TrickleBody body(wire, 1 << 16);
    auto got = Decode(enc, body, kLimit, log.logger);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(core::Is(got.error(), httpclient::ErrResponseBodyTooLarge()));
    EXPECT_EQ(got.error().message(),
              "error: http: response body too large, response limit is set to: " + std::to_string(kLimit));
  }
  // Exactly at the limit is still fine.
  TrickleBody body(testing::Gzip(zeros.substr(0, kLimit)), 1 << 16);
  // 1048576 decoded bytes against a limit of 1048576: the bound is inclusive, and the read has to
  // find EOF here, not the limit error.
  auto got = Decode("gzip", body, kLimit, log.logger);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->size(), static_cast<std::size_t>(kLimit));
}

}  // namespace
}  // namespace promlib::resource
