// Test helpers: a local HTTP server standing in for Prometheus, encoders
// for the answers, a log recorder and a recording response sender.
#pragma once

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "promlib/resource/resource.h"
#include "sdk/backend/httpclient/httpclient.h"
#include "sdk/backend/log/log.h"
#include "sdk/backend/models.h"

namespace promlib::resource::testing {

// Content types that the server library would not compress on its own, so
// that every encoding in a test is the test's.
inline constexpr char kOpaqueType[] = "application/x-test";

class FakeServer {
 public:
  FakeServer() = default;
  ~FakeServer() {
    server.stop();
    if (thread_.joinable()) thread_.join();
  }
  void Start() {
    port_ = server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("bind failed");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string URL(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  httplib::Server server;

 private:
  int port_ = 0;
  std::thread thread_;
};

// The request the server saw last.
struct Seen {
  std::mutex mu;
  int count = 0;
  std::string method, path, target, body;
  httplib::Params params;
  httplib::Headers headers;
  void Record(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mu);
    ++count;
    method = req.method;
    path = req.path;
    target = req.target;
    body = req.body;
    params = req.params;
    headers = req.headers;
  }
  std::vector<std::string> Params(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    auto range = params.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
    return out;
  }
};

inline std::string Zlib(const std::string& in, int window_bits) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}
inline std::string Gzip(const std::string& in) { return Zlib(in, 16 + MAX_WBITS); }
inline std::string RawDeflate(const std::string& in) { return Zlib(in, -MAX_WBITS); }
inline std::string Brotli(const std::string& in) {
  std::size_t n = BrotliEncoderMaxCompressedSize(in.size());
  std::string out(n, '\0');
  if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const std::uint8_t*>(in.data()), &n,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli");
  }
  out.resize(n);
  return out;
}
inline std::string Encode(const std::string& encoding, const std::string& in) {
  if (encoding == "gzip") return Gzip(in);
  if (encoding == "deflate") return RawDeflate(in);
  if (encoding == "br") return Brotli(in);
  return in;
}

// Varied text that compresses, but not to nothing.
inline std::string SampleText(std::size_t n) {
  std::string out;
  out.reserve(n);
  std::uint32_t x = 12345;
  while (out.size() < n) {
    x = x * 1103515245u + 12345u;
    out += "{\"__name__\":\"metric_" + std::to_string((x >> 16) % 1000) + "\"}\n";
  }
  out.resize(n);
  return out;
}

struct LogRecorder {
  std::mutex mu;
  std::vector<std::string> lines;
  sdk::backend::log::Logger logger{[this](std::string_view line) {
                                     std::lock_guard<std::mutex> lock(mu);
                                     lines.emplace_back(line);
                                   },
                                   sdk::backend::log::Level::kDebug};
  // Lines that contain every given text.
  int Count(std::initializer_list<std::string_view> parts) {
    std::lock_guard<std::mutex> lock(mu);
    int n = 0;
    for (const auto& l : lines) {
      bool all = true;
      for (auto p : parts) all = all && l.find(p) != std::string::npos;
      n += all;
    }
    return n;
  }
};

class RecordingSender : public sdk::backend::CallResourceResponseSender {
 public:
  sdk::core::Error Send(const sdk::backend::CallResourceResponse& resp) override {
    sent.push_back(resp);
    if (fail_after >= 0 && static_cast<int>(sent.size()) > fail_after)
      return sdk::core::NewError("sender gone");
    return {};
  }
  std::string Body() const {
    std::string out;
    for (std::size_t i = 1; i < sent.size(); ++i) out += sent[i].Body;
    return out;
  }
  std::vector<sdk::backend::CallResourceResponse> sent;
  int fail_after = -1;  // fail every send after this many
};

inline ResourcePtr MakeResource(const std::string& url, const std::string& method,
                                const sdk::backend::log::Logger& logger) {
  auto http = sdk::backend::httpclient::New();
  if (!http.ok()) throw std::runtime_error(http.error().message());
  sdk::backend::DataSourceInstanceSettings settings;
  settings.URL = url;
  auto r = New(*http, method, logger, settings);
  if (!r.ok()) throw std::runtime_error(r.error().message());
  return *r;
}

inline sdk::backend::CallResourceRequest Call(const std::string& path, const std::string& url,
                                              const std::string& method = "GET") {
  sdk::backend::CallResourceRequest req;
  req.Path = path;
  req.URL = url;
  req.Method = method;
  return req;
}

inline std::string Header(const sdk::backend::CallResourceResponse& resp, const std::string& name) {
  auto it = resp.Headers.find(name);
  return it == resp.Headers.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace promlib::resource::testing
