// The capture handler and the recorder against local HTTP servers through a
// real client, each archive checked by the npm package har-validator.
#include "sdk/backend/harcapture/harcapture.h"

#include <gtest/gtest.h>
#include <simdjson.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "sdk/backend/httpclient/encode_test_util.h"
#include "sdk/backend/httpclient/testserver.h"
#include "sdk/backend/log/log.h"
#include "sdk/data/frame.h"

namespace sdk::backend::harcapture {
namespace {

namespace hc = httpclient;
using hc::testing::TestServer;

// What har-validator says of an archive: "valid" or the faults it lists.
std::string Validate(const std::string& har) {
  static int n = 0;
  std::string path =
      ::testing::TempDir() + "archive_" + std::to_string(getpid()) + "_" + std::to_string(n++) + ".har";
  std::ofstream(path, std::ios::binary) << har;
  std::string cmd =
      "node " + std::string(PROJECT_SOURCE_DIR) + "/tests/harvalidator/validate.js " + path + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  std::size_t got;
  while (p && (got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
  if (p) pclose(p);
  std::filesystem::remove(path);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

struct Archive {
  std::string text;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  simdjson::dom::array entries() { return doc["log"]["entries"].get_array().value(); }
  simdjson::dom::element entry(std::size_t i) { return entries().at(i).value(); }
};

std::unique_ptr<Archive> Parse(std::string text) {
  auto a = std::make_unique<Archive>();
  a->text = std::move(text);
  EXPECT_EQ(a->parser.parse(a->text).get(a->doc), simdjson::SUCCESS) << a->text.substr(0, 500);
  return a;
}

std::string Str(simdjson::dom::element e) { return std::string(e.get_string().value()); }

// name -> value of a list of pairs; every value of a repeated name, joined.
std::map<std::string, std::string> Pairs(simdjson::dom::element list) {
  std::map<std::string, std::string> out;
  for (auto p : list.get_array()) {
    std::string& v = out[Str(p["name"])];
    if (!v.empty()) v += "|";
    v += Str(p["value"]);
  }
  return out;
}

hc::ClientPtr MustClient() {
  hc::Options o;
  o.Timeouts = hc::DefaultTimeoutOptions();
  o.Timeouts->Timeout = std::chrono::minutes(5);
  auto c = hc::New(o);
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.value();
}

// Sends req and reads the whole answer, as every consumer does.
std::string Exchange(const hc::Client& c, const core::Context& ctx, hc::Request req) {
  auto r = c.Do(ctx, std::move(req));
  if (!r.ok()) return "error: " + r.error().message();
  auto body = hc::ReadAll(*r.value().Body);
  r.value().Body->Close();
  return body.ok() ? body.value() : "read error: " + body.error().message();
}

hc::Request Get(const std::string& url) {
  hc::Request r;
  r.URL = url;
  return r;
}

// The handler under the capture middleware: runs `work` with the call's
// context and returns `answer`.
class Probe : public BaseHandler {
 public:
  Probe() : BaseHandler(nullptr) {}
  QueryDataResult QueryData(const core::Context& ctx, const QueryDataRequest*) override {
    for (const auto& m : hc::ContextualMiddlewareFromContext(ctx)) contextual.push_back(m.MiddlewareName());
    if (work) work(ctx);
    return answer;
  }
  std::function<void(const core::Context&)> work;
  QueryDataResult answer;
  std::vector<std::string> contextual;
};

QueryDataRequest Call(const std::string& capture_value, const std::string& uid = "uid1") {
  QueryDataRequest req;
  if (!capture_value.empty()) req.Headers[kCaptureHeader] = capture_value;
  if (!uid.empty()) {
    auto ds = std::make_shared<DataSourceInstanceSettings>();
    ds->UID = uid;
    req.PluginContext.DataSourceInstanceSettings = ds;
  }
  return req;
}

QueryDataResult OneAnswer(core::Error err = {}) {
  QueryDataResult r;
  r.response = std::make_shared<QueryDataResponse>();
  r.response->Responses["A"].Frames.push_back(data::NewFrame("a"));
  r.error = std::move(err);
  return r;
}

class HARCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    s.Get("/small", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "session=cookie-s3cr3t-1; Path=/; HttpOnly");
      res.set_content("hello", "text/plain");
    });
    s.Post("/token", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"token_type":"Bearer","access_token":"at-s3cr3t-2","refresh_token":"rt-s3cr3t-3",)"
                      R"("id_token":"eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ4In0.c2lnbmF0dXJl","expires_in":3599})",
                      "application/json");
    });
    s.Post("/v1/mint", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"token":"assertion-s3cr3t-4"})", "application/json");
    });
    s.Get("/binary", [](const httplib::Request&, httplib::Response& res) {
      std::string b;
      for (int i = 0; i < 256; i++) b += static_cast<char>(i);
      res.set_content(b, "application/octet-stream");
    });
    s.Get("/gzip", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(hc::testing::Gzip(R"({"status":"success"})"), "application/json; charset=utf-8");
    });
    s.Get("/x400", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(400, 'x'), "text/plain");
    });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.body.size()), "text/plain");
    });
    server_.Start();
  }

  TestServer server_;
  hc::ClientPtr client_ = MustClient();
};

TEST_F(HARCapture, WithoutTheExactHeaderTheCallPassesUntouched) {
  for (std::string value : {"", "True", "yes", "TRUE", "1"}) {
    auto probe = std::make_shared<Probe>();
    probe->answer = OneAnswer(core::NewError("boom"));
    probe->work = [&](const core::Context& ctx) { Exchange(*client_, ctx, Get(server_.URL("/small"))); };
    auto h = NewHARCaptureMiddleware()(probe);
    QueryDataRequest req = Call(value);
    QueryDataResult out = h->QueryData({}, &req);
    EXPECT_EQ(out.response, probe->answer.response) << value;
    EXPECT_EQ(out.response->Responses.size(), 1u) << value;
    EXPECT_TRUE(out.error.same(probe->answer.error)) << value;
    EXPECT_TRUE(probe->contextual.empty()) << value;
  }
}

TEST_F(HARCapture, ACapturedCallGetsItsArchiveUnderTheReservedID) {
  const struct {
    const char* name;
    core::Error call_error;
    std::string uid;
    std::string ref;
  } cases[] = {
      {"ok", {}, "uid1", "__har__uid1"},
      {"call error", core::NewError("query failed: boom"), "uid1", "__har__uid1"},
      {"no data source", {}, "", "__har__"},
  };
  for (const auto& c : cases) {
    auto probe = std::make_shared<Probe>();
    probe->answer = OneAnswer(c.call_error);
    probe->work = [&](const core::Context& ctx) {
      EXPECT_EQ(Exchange(*client_, ctx, Get(server_.URL("/small"))), "hello");
    };
    auto h = NewHARCaptureMiddleware()(probe);
    QueryDataRequest req = Call("true", c.uid);
    QueryDataResult out = h->QueryData({}, &req);
    EXPECT_EQ(probe->contextual, std::vector<std::string>{kMiddlewareName}) << c.name;
    ASSERT_TRUE(out.error.nil()) << c.name << ": the call error travels in the archive result";
    ASSERT_TRUE(out.response);
    ASSERT_EQ(out.response->Responses.size(), 2u) << c.name;
    EXPECT_EQ(out.response->Responses.at("A").Frames.size(), 1u);
    ASSERT_EQ(out.response->Responses.count(c.ref), 1u) << c.name;
    const DataResponse& dr = out.response->Responses.at(c.ref);
    EXPECT_EQ(dr.Error.message(), c.call_error.message()) << c.name;
    ASSERT_EQ(dr.Frames.size(), 1u);
    EXPECT_EQ(dr.Frames[0]->Name, c.ref);
    EXPECT_TRUE(dr.Frames[0]->Fields.empty());
    ASSERT_TRUE(dr.Frames[0]->Meta && dr.Frames[0]->Meta->Custom) << c.name;

    simdjson::dom::parser p;
    simdjson::dom::element custom;
    ASSERT_EQ(p.parse(dr.Frames[0]->Meta->Custom->bytes).get(custom), simdjson::SUCCESS);
    auto query_error = custom["queryError"];
    if (c.call_error) {
      EXPECT_EQ(Str(query_error.value()), c.call_error.message());
    } else {
      EXPECT_EQ(query_error.error(), simdjson::NO_SUCH_FIELD);
    }
    auto har = Parse(Str(custom["har"].value()));
    EXPECT_EQ(Validate(har->text), "valid") << c.name;
    // Keys in the order the format lists them.
    EXPECT_EQ(har->text.rfind(
                  R"({"log":{"version":"1.2","creator":{"name":"plinthkit","version":"1.0"},"entries":[)", 0),
              0u)
        << har->text.substr(0, 200);
    ASSERT_EQ(har->entries().size(), 1u);
    auto e = har->entry(0);
    EXPECT_TRUE(std::regex_match(Str(e["startedDateTime"]),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)")))
        << Str(e["startedDateTime"]);
    EXPECT_EQ(Str(e["request"]["method"]), "GET");
    EXPECT_EQ(Str(e["request"]["url"]), server_.URL("/small"));
    EXPECT_EQ(Str(e["request"]["httpVersion"]), "HTTP/1.1");
    EXPECT_EQ(e["request"]["postData"].error(), simdjson::NO_SUCH_FIELD);
    EXPECT_EQ(e["request"]["bodySize"].get_int64().value(), 0);
    EXPECT_EQ(e["response"]["status"].get_int64().value(), 200);
    EXPECT_EQ(Str(e["response"]["statusText"]), "200 OK");
    EXPECT_EQ(Str(e["response"]["content"]["text"]), "hello");
    EXPECT_EQ(Str(e["response"]["content"]["mimeType"]), "text/plain");
    EXPECT_EQ(e["response"]["content"]["encoding"].error(), simdjson::NO_SUCH_FIELD);
    EXPECT_EQ(e["response"]["bodySize"].get_int64().value(), 5);
    EXPECT_EQ(e["response"]["headersSize"].get_int64().value(), -1);
    EXPECT_EQ(Pairs(e["response"]["cookies"]), (std::map<std::string, std::string>{{"session", "REDACTED"}}));
    EXPECT_EQ(Pairs(e["response"]["headers"])["Set-Cookie"], "REDACTED");
    EXPECT_EQ(e["cache"].get_object().value().size(), 0u);
    EXPECT_EQ(e["timings"]["wait"].get_double().value(), e["time"].get_double().value());
    EXPECT_EQ(e["comment"].error(), simdjson::NO_SUCH_FIELD);
  }
}

TEST_F(HARCapture, AReservedIDTheHandlerUsedItselfIsLeftAlone) {
  std::vector<std::string> lines;
  std::mutex mu;
  log::SetDefaultWriter([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(line);
  });
  auto probe = std::make_shared<Probe>();
  probe->answer = OneAnswer();
  auto own = data::NewFrame("own");
  probe->answer.response->Responses["__har__uid1"].Frames.push_back(own);
  probe->work = [&](const core::Context& ctx) { Exchange(*client_, ctx, Get(server_.URL("/small"))); };
  QueryDataRequest req = Call("true");
  QueryDataResult out = NewHARCaptureMiddleware()(probe)->QueryData({}, &req);
  log::SetDefaultWriter([](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); });
  ASSERT_EQ(out.response->Responses.size(), 2u);
  ASSERT_EQ(out.response->Responses.at("__har__uid1").Frames.size(), 1u);
  EXPECT_EQ(out.response->Responses.at("__har__uid1").Frames[0], own);
  int warnings = 0;
  for (const auto& l : lines) {
    if (l.find("HAR capture: reserved refID already used by the plugin response; skipping capture frame to "
               "avoid "
               "overwriting real data") == std::string::npos)
      continue;
    warnings++;
    EXPECT_NE(l.find(R"("refID":"__har__uid1")"), std::string::npos) << l;
    EXPECT_NE(l.find(R"("@level":"warn")"), std::string::npos) << l;
  }
  EXPECT_EQ(warnings, 1);
}

// Secrets planted wherever a request or an answer carries them; each holds
// "s3cr3t" so that one search finds any that slipped through.
TEST_F(HARCapture, PlantedSecretsNeverReachTheArchive) {
  auto buffer = std::make_shared<Buffer>();
  core::Context ctx = hc::WithContextualMiddleware({}, RecordingMiddleware(buffer));

  std::string base = "http://127.0.0.1:" + std::to_string(server_.port());
  hc::Request q = Get(base + "/small?query=up&token=qp-s3cr3t-5&Token=qp-s3cr3t-6&sig=qp-s3cr3t-7");
  q.Header.Set("Authorization", "Bearer bearer-s3cr3t-8");
  q.Header.Set("X-ID-Token", "idtoken-s3cr3t-9");
  q.Header.Set("X-Vistrel-Id", "vistrel-s3cr3t-10");
  q.Header.Set("Cookie", "vistrel_session=cookie-s3cr3t-11; theme=cookie-s3cr3t-12");
  q.Header.Set("X-Forwarded-Auth", "Bearer fwd-s3cr3t-13");
  q.Header.Set("X-Accept", "kept");
  EXPECT_EQ(Exchange(*client_, ctx, std::move(q)), "hello");

  hc::Request token;
  token.Method = "POST";
  token.URL = base + "/token";
  token.Header.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  token.SetBody(
      "assertion=as-s3cr3t-14&client_assertion=ca-s3cr3t-15&client_id=cid&client_secret=cs-s3cr3t-16&"
      "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&refresh_token=rt-s3cr3t-17&scope=s");
  EXPECT_NE(Exchange(*client_, ctx, std::move(token)).find("at-s3cr3t-2"), std::string::npos)
      << "the consumer reads the token unredacted";

  hc::Request mint;
  mint.Method = "POST";
  mint.URL = base + "/v1/mint";
  mint.Header.Set("Content-Type", "application/json");
  mint.Header.Set("Authorization", "Bearer caller-s3cr3t-18");
  mint.SetBody(R"({"client_id":"c","tenant_id":"t"})");
  EXPECT_EQ(Exchange(*client_, ctx, std::move(mint)), R"({"token":"assertion-s3cr3t-4"})");

  // User information in the URL of a request that cannot be sent.
  hc::Request down = Get("http://user:pw-s3cr3t-19@127.0.0.1:" + std::to_string(hc::testing::ClosedPort()) +
                         "/x?api_key=k-s3cr3t-20");
  EXPECT_EQ(Exchange(*client_, ctx, std::move(down)).rfind("error: ", 0), 0u);

  ASSERT_EQ(buffer->Len(), 4u);
  auto har = Parse(buffer->ToHARString().value());
  EXPECT_EQ(Validate(har->text), "valid");
  EXPECT_EQ(har->text.find("s3cr3t"), std::string::npos) << har->text;
  EXPECT_EQ(har->text.find("eyJhbGci"), std::string::npos) << har->text;

  // Redacted in place: names, shapes and the harmless values stay.
  std::map<std::string, simdjson::dom::element> by_path;
  for (auto e : har->entries()) {
    std::string url = Str(e["request"]["url"]);
    by_path[url.substr(url.find('/', 8), url.find('?') == std::string::npos
                                             ? std::string::npos
                                             : url.find('?') - url.find('/', 8))] = e;
  }
  ASSERT_EQ(by_path.size(), 4u);
  auto get = by_path.at("/small");
  EXPECT_EQ(Str(get["request"]["url"]), base + "/small?query=up&token=REDACTED&Token=REDACTED&sig=REDACTED");
  EXPECT_EQ(Pairs(get["request"]["queryString"]),
            (std::map<std::string, std::string>{
                {"query", "up"}, {"token", "REDACTED"}, {"Token", "REDACTED"}, {"sig", "REDACTED"}}));
  auto headers = Pairs(get["request"]["headers"]);
  for (const char* h : {"Authorization", "X-Id-Token", "X-Vistrel-Id", "Cookie", "X-Forwarded-Auth"}) {
    EXPECT_EQ(headers[h], "REDACTED") << h;
  }
  EXPECT_EQ(headers["X-Accept"], "kept");
  EXPECT_EQ(Pairs(get["request"]["cookies"]),
            (std::map<std::string, std::string>{{"theme", "REDACTED"}, {"vistrel_session", "REDACTED"}}));

  auto tok = by_path.at("/token");
  EXPECT_EQ(
      Str(tok["request"]["postData"]["text"]),
      "assertion=REDACTED&client_assertion=REDACTED&client_id=cid&client_secret=REDACTED&"
      "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&refresh_token=REDACTED&scope=s");
  EXPECT_EQ(Str(tok["request"]["postData"]["mimeType"]), "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(Str(tok["response"]["content"]["text"]),
            R"({"token_type":"Bearer","access_token":"REDACTED","refresh_token":"REDACTED",)"
            R"("id_token":"REDACTED","expires_in":3599})");
  EXPECT_EQ(Str(by_path.at("/v1/mint")["response"]["content"]["text"]), R"({"token":"REDACTED"})");
  EXPECT_EQ(Str(by_path.at("/v1/mint")["request"]["postData"]["text"]),
            R"({"client_id":"c","tenant_id":"t"})");

  auto failed = by_path.at("/x");
  EXPECT_EQ(Str(failed["request"]["url"]).find("http://REDACTED@127.0.0.1:"), 0u)
      << Str(failed["request"]["url"]);
  EXPECT_EQ(failed["response"]["status"].get_int64().value(), 0);
  EXPECT_EQ(failed["response"]["bodySize"].get_int64().value(), -1);
  EXPECT_EQ(Str(failed["comment"]).rfind("transport error: ", 0), 0u) << Str(failed["comment"]);
}

// The consumer of a 70 MiB answer reads every byte, the first of them
// before the server has sent the rest; the archive keeps the first 64 MiB.
TEST_F(HARCapture, ALargeAnswerStreamsToItsReaderAndIsKeptUpToTheBound) {
  constexpr std::size_t kChunk = 1 << 20;
  constexpr std::size_t kTotal = 70 * kChunk;
  auto pattern = [](std::size_t i) { return static_cast<char>('a' + (i * 7 + i / 4096) % 26); };
  std::string chunk_src(kTotal, 0);
  for (std::size_t i = 0; i < kTotal; i++) chunk_src[i] = pattern(i);

  std::mutex mu;
  std::condition_variable cv;
  bool reader_started = false;
  TestServer big;
  big.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(
        kTotal, "text/plain", [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset == kChunk) {
            // The rest waits until the reader has had the first part.
            std::unique_lock<std::mutex> lock(mu);
            if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return reader_started; })) return false;
          }
          return sink.write(chunk_src.data() + offset, std::min(kChunk, kTotal - offset));
        });
  });
  big.Start();

  auto buffer = std::make_shared<Buffer>();
  core::Context ctx = hc::WithContextualMiddleware({}, RecordingMiddleware(buffer));
  auto r = client_->Do(ctx, Get(big.URL("/big")));
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::vector<char> buf(256 * 1024);
  std::size_t got = 0;
  bool same = true;
  for (;;) {
    hc::ReadResult rr = r.value().Body->Read(buf.data(), buf.size());
    for (std::size_t i = 0; i < rr.n; i++) same = same && buf[i] == pattern(got + i);
    got += rr.n;
    if (got >= kChunk && !reader_started) {
      std::lock_guard<std::mutex> lock(mu);
      reader_started = true;
      cv.notify_all();
    }
    if (rr.err) {
      EXPECT_TRUE(core::Is(rr.err, core::EOFError())) << rr.err.message();
      break;
    }
  }
  r.value().Body->Close();
  EXPECT_EQ(got, kTotal);
  EXPECT_TRUE(same) << "the reader got other bytes than the server sent";

  ASSERT_EQ(buffer->Len(), 1u);
  auto har = Parse(buffer->ToHARString().value());
  auto e = har->entry(0);
  EXPECT_EQ(e["response"]["bodySize"].get_int64().value(), -1);
  EXPECT_EQ(e["response"]["content"]["size"].get_int64().value(), 64 << 20);
  std::string_view text = e["response"]["content"]["text"].get_string().value();
  ASSERT_EQ(text.size(), std::size_t{64} << 20);
  EXPECT_TRUE(text == std::string_view(chunk_src).substr(0, text.size()));
  EXPECT_EQ(Validate(har->text), "valid");
}

TEST_F(HARCapture, BinaryAndCompressedBodiesAreBase64) {
  std::string all_bytes;
  for (int i = 0; i < 256; i++) all_bytes += static_cast<char>(i);
  const struct {
    const char* path;
    bool ask_gzip;  // the caller asks for gzip itself and gets it undecoded
    std::string want;
  } cases[] = {
      {"/binary", false, all_bytes},
      {"/gzip", true, hc::testing::Gzip(R"({"status":"success"})")},
  };
  for (const auto& c : cases) {
    auto buffer = std::make_shared<Buffer>();
    core::Context ctx = hc::WithContextualMiddleware({}, RecordingMiddleware(buffer));
    hc::Request req = Get(server_.URL(c.path));
    if (c.ask_gzip) req.Header.Set("Accept-Encoding", "gzip");
    EXPECT_EQ(Exchange(*client_, ctx, std::move(req)), c.want) << c.path;
    auto har = Parse(buffer->ToHARString().value());
    EXPECT_EQ(Validate(har->text), "valid") << c.path;
    auto content = har->entry(0)["response"]["content"];
    EXPECT_EQ(Str(content["encoding"]), "base64") << c.path;
    EXPECT_EQ(Str(content["text"]), Base64Encode(c.want)) << c.path;
    EXPECT_EQ(content["size"].get_int64().value(), static_cast<std::int64_t>(c.want.size()));
  }
}

// Small bounds stand in for 64 and 256 MiB.
TEST_F(HARCapture, PastTheTotalBoundEntriesKeepTheirMetadataOnly) {
  auto buffer = std::make_shared<Buffer>(/*max_body_bytes=*/300, /*max_total_bytes=*/700);
  core::Context ctx = hc::WithContextualMiddleware({}, RecordingMiddleware(buffer));
  // Each answer of 400 bytes is kept as 300 ("x" needs no escape): 302
  // quoted, so two fit and the third does not.
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(Exchange(*client_, ctx, Get(server_.URL("/x400"))), std::string(400, 'x'));
  hc::Request post;
  post.Method = "POST";
  post.URL = server_.URL("/echo");
  post.Header.Set("Content-Type", "text/plain");
  post.SetBody(std::string(350, 'y'));
  EXPECT_EQ(Exchange(*client_, ctx, std::move(post)), "350") << "the server got the whole request body";

  auto har = Parse(buffer->ToHARString().value());
  EXPECT_EQ(Validate(har->text), "valid");
  ASSERT_EQ(har->entries().size(), 4u);
  for (int i = 0; i < 3; i++) {
    auto e = har->entry(i);
    EXPECT_EQ(e["response"]["status"].get_int64().value(), 200);
    EXPECT_EQ(e["response"]["bodySize"].get_int64().value(), -1) << "400 bytes, 300 kept";
    EXPECT_EQ(e["response"]["content"]["size"].get_int64().value(), 300);
    EXPECT_EQ(Str(e["response"]["content"]["text"]), i < 2 ? std::string(300, 'x') : "") << i;
  }
  auto post_entry = har->entry(3);
  EXPECT_EQ(post_entry["request"]["bodySize"].get_int64().value(), -1);
  EXPECT_EQ(Str(post_entry["request"]["postData"]["text"]), "");
  EXPECT_EQ(Str(post_entry["request"]["postData"]["mimeType"]), "text/plain");
  EXPECT_EQ(Str(post_entry["response"]["content"]["text"]), "");
}

TEST_F(HARCapture, ParallelRequestsOfOneCallAreAllRecorded) {
  auto buffer = std::make_shared<Buffer>();
  core::Context ctx = hc::WithContextualMiddleware({}, RecordingMiddleware(buffer));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] { EXPECT_EQ(Exchange(*client_, ctx, Get(server_.URL("/small"))), "hello"); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(buffer->Len(), 8u);
  auto har = Parse(buffer->ToHARString().value());
  EXPECT_EQ(har->entries().size(), 8u);
  EXPECT_EQ(Validate(har->text), "valid");
}

// A reader that gives up early or meets an error: the entry still joins,
// marked as not holding the whole body.
TEST_F(HARCapture, ABodyClosedEarlyIsRecordedAsCut) {
  auto buffer = std::make_shared<Buffer>();
  core::Context ctx = hc::WithContextualMiddleware({}, RecordingMiddleware(buffer));
  auto r = client_->Do(ctx, Get(server_.URL("/x400")));
  ASSERT_TRUE(r.ok());
  char buf[10];
  hc::ReadResult rr = r.value().Body->Read(buf, sizeof buf);
  EXPECT_GT(rr.n, 0u);
  EXPECT_EQ(buffer->Len(), 0u) << "the exchange is not over while its body is read";
  r.value().Body->Close();
  ASSERT_EQ(buffer->Len(), 1u);
  auto har = Parse(buffer->ToHARString().value());
  auto e = har->entry(0);
  EXPECT_EQ(e["response"]["bodySize"].get_int64().value(), -1);
  EXPECT_EQ(Str(e["response"]["content"]["text"]), std::string(rr.n, 'x'));
}

}  // namespace
}  // namespace sdk::backend::harcapture
