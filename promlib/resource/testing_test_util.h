// Test helpers: a local HTTP server standing in for Prometheus, encoders
// for the answers, a log recorder and a recording response sender.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "promlib/resource/resource.h"
#include "sdk/backend/httpclient/encode_test_util.h"
#include "sdk/backend/httpclient/httpclient.h"
#include "sdk/backend/log/log.h"
#include "sdk/backend/models.h"

namespace promlib::resource::testing {

// The body encoders (Gzip, RawDeflate, Brotli, Encode, SampleText).
using namespace sdk::backend::httpclient::testing;  // NOLINT

// Content types that the server library would not compress on its own, so
// that every encoding in a test is the test's.
inline constexpr char kOpaqueType[] = "application/x-test";

// Runs an httplib server on a thread of its own. Add the handlers to server first, then call
// Start; URL is useful only afterwards, since port_ is 0 until the bind.
class FakeServer {
 public:
  FakeServer() = default;
  // stop makes listen_after_bind return, which lets the join finish. The joinable test covers an
  // object whose Start was not called or failed to bind.
  ~FakeServer() {
    server.stop();
    if (thread_.joinable()) thread_.join();
  }
  void Start() {
    // Binding on the caller's thread means that the port is known when Start returns. The wait at
    // the end keeps a test from sending its first request before the server is running.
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
  // Record runs on a server thread while the test reads on its own. Only the two methods take the
  // lock, so read the plain fields after the call under test has returned.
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
  // Gives the values of one parameter in the order they were received. A missing parameter gives
  // an empty list, and one sent without a value gives a list with one empty text.
  std::vector<std::string> Params(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    auto range = params.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
    return out;
  }
};

struct LogRecorder {
  std::mutex mu;
  std::vector<std::string> lines;
  // The sink writes into this object through this, so the recorder has to outlive whatever logs
  // through its logger.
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
      // The flag starts as true and each text can only clear it, so an empty list of texts counts
      // all recorded lines.
      for (auto p : parts) all = all && l.find(p) != std::string::npos;
      n += all;
    }
    return n;
  }
};

class RecordingSender : public sdk::backend::CallResourceResponseSender {
 public:
  sdk::core::Error Send(const sdk::backend::CallResourceResponse& resp) override {
    // Recorded before the failure check, so a refused response is in sent as well. With fail_after
    // at 1, the first send succeeds; the second is stored and then reported as failed.
    sent.push_back(resp);
    if (fail_after >= 0 && static_cast<int>(sent.size()) > fail_after)
      return sdk::core::NewError("sender gone");
    return {};
  }
  // Joins the bodies from the second response on. The first one is left out, so the result is
  // empty after zero or one sends.
  std::string Body() const {
    std::string out;
    for (std::size_t i = 1; i < sent.size(); ++i) out += sent[i].Body;
    return out;
  }
  std::vector<sdk::backend::CallResourceResponse> sent;
  int fail_after = -1;  // fail every send after this many
};

// Fills in only the URL of the settings. A failed step throws, which ends the test at its setup
// rather than at a later access to a result that holds no value.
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

// Reads the first value of a header. Absent headers and headers with an empty list both give an
// empty text, so a test cannot tell them apart through this helper.
inline std::string Header(const sdk::backend::CallResourceResponse& resp, const std::string& name) {
  auto it = resp.Headers.find(name);
  return it == resp.Headers.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace promlib::resource::testing
