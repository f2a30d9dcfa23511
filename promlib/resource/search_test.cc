/*
 * Runs ExecuteSearch against a local server and records what reaches the sender. The server
 * handler takes encoding, status and an early cut from the query string, so the Search helper
 * needs only that string to set up a case. The tests cover the order of answers, decoding, the
 * size bound, and the ways a stream can end early: a dropped connection, a failing sender and a
 * cancelled context. As the handler encodes body_ at request time, tests replace it before they
 * call Search.
 */
#include <gtest/gtest.h>

#include "promlib/resource/resource.h"
#include "promlib/resource/testing_test_util.h"

namespace promlib::resource {
namespace {

namespace core = sdk::core;
namespace httpclient = sdk::backend::httpclient;
using testing::Call;
using testing::FakeServer;
using testing::Header;
using testing::LogRecorder;
using testing::RecordingSender;

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ?enc= picks the encoding, ?status= the status; with ?cut the bytes
    // out before the server drops the connection halfway.
    server_.server.Get(R"(/api/v1/search/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::string enc = req.get_param_value("enc");
      std::string wire = testing::Encode(enc, body_);
      if (req.has_param("status")) res.status = std::stoi(req.get_param_value("status"));
      if (!enc.empty()) res.set_header("Content-Encoding", enc);
      // The full length is announced in either case; with ?cut the bytes stop at half of it, so
      // the client can tell that the body is incomplete.
      std::size_t cut = req.has_param("cut") ? wire.size() / 2 : wire.size();
      res.set_content_provider(wire.size(), testing::kOpaqueType,
                               [wire, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 // Returning false makes the server drop the connection. Without
                                 // ?cut this is not reached for a body with content, as the server
                                 // stops asking once the announced length is written.
                                 if (offset >= cut) return false;
                                 // Small writes of at most 4096 bytes make the client see the body
                                 // in pieces.
                                 std::size_t n = std::min({length, cut - offset, std::size_t{4096}});
                                 sink.write(wire.data() + offset, n);
                                 return true;
                               });
    });
    server_.Start();
    res_ = testing::MakeResource(server_.URL(), "GET", log_.logger);
  }

  core::Error Search(const std::string& query, RecordingSender& sender, const core::Context& ctx = {}) {
    return res_->ExecuteSearch(
        ctx, Call("/api/v1/search/metric_names", "/api/v1/search/metric_names?" + query), sender);
  }

  FakeServer server_;
  LogRecorder log_;
  ResourcePtr res_;
  std::string body_ = testing::SampleText(40000);
};

TEST_F(SearchTest, StreamsAHeaderAnswerThenChunks) {
  for (const char* enc : {"", "gzip", "deflate", "br"}) {
    SCOPED_TRACE(enc);
    RecordingSender sender;
    ASSERT_TRUE(Search(std::string("enc=") + enc, sender).nil());
    // Two full chunks hold 32768 bytes, so 40000 need a third, and the header answer makes four.
    // There may be more, because a read can return less than a full chunk.
    ASSERT_GE(sender.sent.size(), 4u);  // 40000 bytes need at least three chunks
    const auto& first = sender.sent[0];
    EXPECT_EQ(first.Status, 200);
    EXPECT_EQ(first.Body, "");
    EXPECT_EQ(Header(first, "Content-Type"), "application/x-ndjson; charset=utf-8");
    EXPECT_EQ(first.Headers.count("Content-Encoding"), 0u);
    EXPECT_EQ(first.Headers.count("Content-Length"), 0u);
    for (std::size_t i = 1; i < sender.sent.size(); ++i) {
      EXPECT_GT(sender.sent[i].Body.size(), 0u);
      EXPECT_LE(sender.sent[i].Body.size(), 16384u);
      // Status and headers travel with the first answer; the chunks carry body bytes alone.
      EXPECT_TRUE(sender.sent[i].Headers.empty());
    }
    EXPECT_EQ(sender.Body(), body_);
  }
}

TEST_F(SearchTest, ErrorStatusIsOneAnswer) {
  body_ = "{\"error\":\"bad matcher\"}";
  RecordingSender sender;
  ASSERT_TRUE(Search("status=400&enc=gzip", sender).nil());
  // An error status is not streamed: status, headers and the decoded body arrive together, and the
  // call itself returns no error.
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(sender.sent[0].Status, 400);
  EXPECT_EQ(sender.sent[0].Body, body_);
  // The server's type is relayed here, not the newline-delimited JSON type of a stream.
  EXPECT_EQ(Header(sender.sent[0], "Content-Type"), testing::kOpaqueType);
  EXPECT_EQ(sender.sent[0].Headers.count("Content-Encoding"), 0u);
}

TEST_F(SearchTest, AStreamThatBreaksOffIsAnError) {
  for (const char* enc : {"", "gzip"}) {
    SCOPED_TRACE(enc);
    RecordingSender sender;
    core::Error err = Search(std::string("cut=1&enc=") + enc, sender);
    ASSERT_FALSE(err.nil());
    EXPECT_EQ(err.message().rfind("search stream ended with a transport error: ", 0), 0u) << err.message();
    // What was sent before the break must be a true prefix of the body, shorter than the whole.
    // For gzip this also shows that a truncated compressed stream does not pass as a normal end.
    EXPECT_LT(sender.Body().size(), body_.size());
    EXPECT_EQ(body_.compare(0, sender.Body().size(), sender.Body()), 0);
  }
  EXPECT_EQ(log_.Count({"\"@level\":\"warn\"", "Search stream ended with a transport error"}), 2);
}

TEST_F(SearchTest, DecodedBytesCountAgainstTheLimit) {
  // 16 MiB of one character compresses to a small fraction of the 1 MiB limit, so the wire bytes
  // alone would pass. The header answer and some chunks may go out before the limit stops the
  // stream.
  body_ = std::string(16 << 20, '{');
  RecordingSender sender;
  core::Error err = Search("enc=gzip", sender, httpclient::WithResponseLimit({}, 1 << 20));
  ASSERT_FALSE(err.nil());
  EXPECT_TRUE(core::Is(err, httpclient::ErrResponseBodyTooLarge())) << err.message();
  EXPECT_LE(sender.Body().size(), std::size_t{1} << 20);
}

TEST_F(SearchTest, SenderAndSetupFailures) {
  {
    RecordingSender sender;
    sender.fail_after = 2;  // the header answer and one chunk go through
    core::Error err = Search("", sender);
    EXPECT_EQ(err.message(), "sender gone");
    // The failing third send is recorded as well, hence 3 and not 2. It also shows that the
    // handler stops at the first refused send.
    EXPECT_EQ(sender.sent.size(), 3u);
  }
  {
    // A gzip label (in capitals) on a body that is not gzip.
    RecordingSender sender;
    core::Error err = Search("enc=GZIP", sender);
    EXPECT_EQ(err.message(), "error creating gzip reader for search response: gzip: invalid header");
    // The decoder is created before the header answer, so a broken gzip header leaves the sender
    // untouched.
    EXPECT_TRUE(sender.sent.empty());
  }
  {
    RecordingSender sender;
    core::Error err =
        res_->ExecuteSearch({}, Call("api/v1/search/../admin", "/api/v1/search/../admin"), sender);
    // The refusal is delivered as an answer, so the call counts as successful.
    EXPECT_TRUE(err.nil());
    ASSERT_EQ(sender.sent.size(), 1u);
    EXPECT_EQ(sender.sent[0].Status, 403);
  }
}

TEST_F(SearchTest, CancelledCallEndsWithTheContextsError) {
  // 1 MiB is 64 full chunks, so a stream that ignored the cancellation would be clearly longer
  // than one that stopped.
  body_ = testing::SampleText(1 << 20);
  auto [ctx, cancel] = core::WithCancel({});
  class CancellingSender : public RecordingSender {
   public:
    explicit CancellingSender(core::CancelFunc c) : cancel_(std::move(c)) {}
    core::Error Send(const sdk::backend::CallResourceResponse& resp) override {
      // One recorded answer means that the header is out and this is the first chunk. The chunk is
      // still recorded; the loop then finds the context done before its next read, so at most
      // 16384 bytes arrive.
      if (sent.size() == 1) cancel_();
      return RecordingSender::Send(resp);
    }
    core::CancelFunc cancel_;
  } sender(cancel);
  core::Error err = Search("", sender, ctx);
  EXPECT_TRUE(err.same(core::Canceled())) << err.message();
  EXPECT_LT(sender.Body().size(), body_.size());
}

}  // namespace
}  // namespace promlib::resource
