#include <utility>

#include "sdk/backend/harcapture/harcapture.h"
#include "sdk/backend/log/log.h"
#include "sdk/data/frame.h"

namespace sdk::backend::harcapture {
namespace {

bool CaptureRequested(const QueryDataRequest& req) {
  auto it = req.Headers.find(kCaptureHeader);
  return it != req.Headers.end() && it->second == "true";
}

// {"har": archive, "queryError": call error}, the frame's custom metadata.
std::string CustomJSON(const std::string& har, const core::Error& call_error) {
  std::string out;
  // Sized exactly: a large archive must not be copied on the way.
  out.reserve(static_cast<std::size_t>(jsonEscapedLen(har) + jsonEscapedLen(call_error.message())) + 32);
  out += "{\"har\":";
  AppendJSONString(out, har);
  if (call_error) {
    out += ",\"queryError\":";
    AppendJSONString(out, call_error.message());
  }
  out += '}';
  return out;
}

class harCaptureHandler : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;

  QueryDataResult QueryData(const core::Context& ctx, const QueryDataRequest* req) override {
    if (req == nullptr || !CaptureRequested(*req)) return next_->QueryData(ctx, req);
    auto buffer = std::make_shared<Buffer>(kDefaultMaxBodyBytes, kDefaultMaxTotalBytes);
    QueryDataResult out =
        next_->QueryData(httpclient::WithContextualMiddleware(ctx, RecordingMiddleware(buffer)), req);
    if (buffer->Len() == 0) return out;
    auto har = buffer->ToHARString();
    if (!har.ok()) return out;
    // The archive text holds copies of the bodies: what the buffer kept can
    // go before the frame's metadata makes yet another.
    buffer.reset();
    std::string archive_text = std::move(har).value();

    if (!out.response) out.response = std::make_shared<QueryDataResponse>();
    const std::string ref = ReservedRefID(req->PluginContext);
    if (out.response->Responses.count(ref) > 0) {
      log::DefaultLogger().Warn(
          "HAR capture: reserved refID already used by the plugin response; skipping capture frame to avoid "
          "overwriting real data",
          {"refID", ref});
      return out;
    }
    auto frame = data::NewFrame(ref);
    data::FrameMeta meta;
    meta.Custom = data::RawMessage{CustomJSON(archive_text, out.error)};
    std::string().swap(archive_text);
    frame->SetMeta(std::move(meta));
    DataResponse archive;
    archive.Frames.push_back(std::move(frame));
    archive.Error = out.error;
    out.response->Responses.emplace(ref, std::move(archive));
    out.error = core::Error();
    return out;
  }
};

}  // namespace

httpclient::Middleware RecordingMiddleware(std::shared_ptr<Buffer> buffer) {
  return httpclient::NamedMiddlewareFunc(
      kMiddlewareName, [buffer](const httpclient::Options&, httpclient::RoundTripperPtr next) {
        return httpclient::RoundTripperFunc(
            [buffer, next](const core::Context& ctx,
                           httpclient::Request req) -> core::Result<httpclient::Response> {
              Captured sent = buffer->DrainRequestBody(req);
              // What the archive shows of the request; the body is shared,
              // not copied.
              httpclient::Request seen;
              seen.Method = req.Method;
              seen.URL = req.URL;
              seen.Header = req.Header;
              const core::TimePoint start = core::Clock::now();
              const auto t0 = std::chrono::steady_clock::now();
              core::Result<httpclient::Response> res = next->RoundTrip(ctx, std::move(req));
              const auto took = std::chrono::steady_clock::now() - t0;
              if (res.ok()) {
                buffer->AddEntry(seen, std::move(sent), &res.value(), core::Error(), start, took);
              } else {
                buffer->AddEntry(seen, std::move(sent), nullptr, res.error(), start, took);
              }
              return res;
            });
      });
}

HandlerMiddleware NewHARCaptureMiddleware() {
  return [](HandlerPtr next) -> HandlerPtr { return std::make_shared<harCaptureHandler>(std::move(next)); };
}

}  // namespace sdk::backend::harcapture
