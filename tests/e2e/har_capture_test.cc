// HTTP archive capture end to end: the plugin binary started through the
// plugin framework client, a query batch against a real Prometheus, the
// archive frame read back with the reference JavaScript Arrow reader and its
// archive checked by the npm package har-validator.
#include <gtest/gtest.h>
#include <simdjson.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "backend.pb.h"
#include "tests/host/host_client.h"
#include "tests/support/loaded_prometheus.h"

namespace {

using testsupport::HostProcess;
using testsupport::LoadedPrometheus;
namespace fs = std::filesystem;

// Wall-clock time rather than a steady clock, because Batch sends the value to Prometheus as the
// epoch bounds of a query's time range.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs a node script of the repository on a file holding text; its output.
std::string RunNode(const std::string& script, const std::string& text, int& status) {
  // The pid keeps test processes running side by side apart. Calls within one process reuse the
  // name, which works because each call removes its file before it returns.
  std::string path = ::testing::TempDir() + "har_e2e_" + std::to_string(getpid()) + ".bin";
  // The temporary stream closes at the end of this statement, so the whole text is on disk before
  // node opens the file.
  std::ofstream(path, std::ios::binary) << text;
  // Stderr is merged in so that a script's failure text reaches the assertion message; it also
  // means that a stray warning from node would show up in the output callers parse or compare.
  std::string cmd = "node " + std::string(PROJECT_SOURCE_DIR) + "/" + script + " " + path + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[65536];
  std::size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The raw wait status from pclose: zero only when the command ran and exited with 0. It is -1
  // when popen itself failed.
  status = p ? pclose(p) : -1;
  fs::remove(path);
  return out;
}

// One Prometheus serves the whole suite, while each test starts a plugin process of its own, so no
// plugin state carries over from one test to the next.
class HARCaptureE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto loaded = LoadedPrometheus::Start(EXPORTER_BINARY);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    // The static pointer takes over ownership here; TearDownTestSuite deletes it, which is
    // harmless when the start failed and it is still null.
    prom_ = std::move(loaded).value().release();
  }
  static void TearDownTestSuite() {
    delete prom_;
    prom_ = nullptr;
  }
  void SetUp() override {
    // Null when the suite's setup failed. A fatal failure in SetUp keeps the test body from
    // running, and Batch would dereference the pointer.
    ASSERT_NE(prom_, nullptr);
    testsupport::HostOptions opts;
    opts.plugin_path = PLUGIN_BINARY;
    opts.log_path = ::testing::TempDir() + "har_plugin_" + std::to_string(getpid()) + ".log";
    auto host = HostProcess::Start(opts);
    ASSERT_TRUE(host.ok()) << host.error().message();
    host_ = std::move(host).value();
  }

  // A range, an instant and an exemplar query, optionally with a capture
  // header value.
  pluginv2::QueryDataRequest Batch(const char* capture, bool with_exemplar = true) {
    pluginv2::QueryDataRequest req;
    auto* pc = req.mutable_plugincontext();
    pc->set_orgid(1);
    pc->set_pluginid("vistrel-nimbral-datasource");
    auto* ds = pc->mutable_datasourceinstancesettings();
    ds->set_id(7);
    ds->set_uid("e2e");
    ds->set_name("Workspace");
    ds->set_url(prom_->url());
    ds->set_jsondata(R"({"httpMethod":"POST","timeInterval":"1s"})");
    ds->set_lastupdatedms(1);
    // A null capture sends no header at all, whereas an empty string sends the header with an
    // empty value; the second test relies on that difference.
    if (capture != nullptr) (*req.mutable_headers())["X-Vistrel-HAR-Capture"] = capture;
    std::int64_t base_ms = prom_->base() * 1000;
    auto add = [&](const char* ref, const char* json, std::int64_t from, std::int64_t to) {
      auto* q = req.add_queries();
      q->set_refid(ref);
      q->set_json(json);
      q->set_intervalms(60000);
      q->set_maxdatapoints(1000);
      q->mutable_timerange()->set_fromepochms(from);
      q->mutable_timerange()->set_toepochms(to);
    };
    add("R", R"({"expr":"e2e_temp","range":true,"interval":"1m"})", base_ms, base_ms + 3600 * 1000);
    // The expression contains a closing parenthesis followed by a quote, which would end a plain
    // raw string early, hence the j delimiter.
    add("I", R"j({"expr":"sum(e2e_temp)","instant":true})j", base_ms, base_ms + 1800 * 1000);
    if (with_exemplar) {
      // Covers the last ten minutes, not the backfilled hour. The bounds move with every call of
      // Batch, so two batches never promise the same answer for this query.
      add("E", R"({"expr":"e2e_requests_total","exemplar":true,"instant":true})", NowMs() - 600000, NowMs());
    }
    return req;
  }

  // Reports a failed call as a test failure but still returns a response, which is empty when
  // nothing came back.
  pluginv2::QueryDataResponse Query(const pluginv2::QueryDataRequest& req) {
    auto r = host_->Call("/pluginv2.Data/QueryData", req.SerializeAsString());
    pluginv2::QueryDataResponse resp;
    EXPECT_TRUE(r.ok() && r->ok) << (r.ok() ? r->message : r.error().message());
    if (r.ok()) {
      EXPECT_TRUE(resp.ParseFromString(r->response));
    }
    return resp;
  }

  static inline LoadedPrometheus* prom_ = nullptr;
  std::unique_ptr<HostProcess> host_;
};

TEST_F(HARCaptureE2E, ACapturedBatchReturnsAValidArchiveOfItsRequests) {
  pluginv2::QueryDataResponse plain = Query(Batch(nullptr));
  pluginv2::QueryDataResponse resp = Query(Batch("true"));
  ASSERT_EQ(resp.responses().size(), 4u);
  // The queries' own results are those of the same batch without capture.
  for (const char* ref : {"R", "I"}) {
    const auto& got = resp.responses().at(ref);
    const auto& want = plain.responses().at(ref);
    EXPECT_TRUE(got.error().empty()) << got.error();
    ASSERT_EQ(got.frames_size(), want.frames_size()) << ref;
    for (int i = 0; i < got.frames_size(); i++) EXPECT_EQ(got.frames(i), want.frames(i)) << ref;
  }
  // Checked only for success: its time window follows the clock, so its frames may differ from
  // those of the plain batch.
  EXPECT_TRUE(resp.responses().at("E").error().empty()) << resp.responses().at("E").error();

  ASSERT_EQ(resp.responses().count("__har__e2e"), 1u);
  const auto& archive = resp.responses().at("__har__e2e");
  EXPECT_TRUE(archive.error().empty()) << archive.error();
  ASSERT_EQ(archive.frames_size(), 1);

  // The archive frame as the reference Arrow reader sees it.
  int status = 0;
  std::string view_json = RunNode("tests/arrowjs/read.mjs", archive.frames(0), status);
  ASSERT_EQ(status, 0) << view_json;
  simdjson::dom::parser view_parser;
  simdjson::dom::element view;
  ASSERT_EQ(view_parser.parse(view_json).get(view), simdjson::SUCCESS);
  EXPECT_EQ(std::string(view["metadata"]["name"].get_string().value()), "__har__e2e");
  // The frame has no columns; the archive travels in its metadata alone.
  EXPECT_EQ(view["fields"].get_array().value().size(), 0u);
  // The metadata is JSON held as a string inside the outer JSON, so it needs a second parse. A
  // parser of its own keeps the outer document valid, since reusing one would invalidate what it
  // parsed before.
  std::string meta(view["metadata"]["meta"].get_string().value());
  simdjson::dom::parser meta_parser;
  simdjson::dom::element meta_doc;
  ASSERT_EQ(meta_parser.parse(meta).get(meta_doc), simdjson::SUCCESS) << meta;
  std::string har(meta_doc["custom"]["har"].get_string().value());
  // The key must be missing altogether; a null or empty value would fail here.
  EXPECT_EQ(meta_doc["custom"]["queryError"].error(), simdjson::NO_SUCH_FIELD);

  std::string verdict = RunNode("tests/harvalidator/validate.js", har, status);
  EXPECT_EQ(status, 0) << verdict;
  EXPECT_EQ(verdict, "valid\n");

  simdjson::dom::parser har_parser;
  simdjson::dom::element doc;
  ASSERT_EQ(har_parser.parse(har).get(doc), simdjson::SUCCESS);
  // A multiset, because the instant endpoint must appear twice, while the order of the entries is
  // left open.
  std::multiset<std::string> paths;
  for (auto e : doc["log"]["entries"].get_array()) {
    std::string url(e["request"]["url"].get_string().value());
    // Finding the base URL at position 0 is a prefix test; cutting it off leaves the API path. The
    // parameters are looked for in the form body, so the path must carry no query string.
    ASSERT_EQ(url.rfind(prom_->url(), 0), 0u) << url;
    paths.insert(url.substr(prom_->url().size()));
    EXPECT_EQ(std::string(e["request"]["method"].get_string().value()), "POST");
    std::string form(e["request"]["postData"]["text"].get_string().value());
    EXPECT_NE(form.find("query="), std::string::npos) << form;
    EXPECT_EQ(e["response"]["status"].get_int64().value(), 200);
    std::string body(e["response"]["content"]["text"].get_string().value());
    EXPECT_EQ(body.rfind(R"({"status":"success")", 0), 0u) << body.substr(0, 200);
    // Both sides count bytes of the decoded text, so a body cut short in the archive would show up
    // here.
    EXPECT_EQ(e["response"]["bodySize"].get_int64().value(), static_cast<std::int64_t>(body.size()));
  }
  // R: range; I: instant; E: instant and exemplars.
  EXPECT_EQ(paths, (std::multiset<std::string>{"/api/v1/query", "/api/v1/query", "/api/v1/query_exemplars",
                                               "/api/v1/query_range"}));
}

TEST_F(HARCaptureE2E, WithoutTheExactHeaderTheAnswerIsUnchanged) {
  // Backfilled data only, so that the answers can be compared byte for byte.
  pluginv2::QueryDataResponse today = Query(Batch(nullptr, false));
  ASSERT_EQ(today.responses().size(), 2u);
  // Near misses of the accepted "true": another case, other affirmative words, and a header that
  // is present but empty.
  for (const char* value : {"True", "yes", "", "1"}) {
    pluginv2::QueryDataResponse resp = Query(Batch(value, false));
    // Equal sizes together with the lookups below also rule out an additional archive entry.
    EXPECT_EQ(resp.responses().size(), today.responses().size()) << value;
    for (const auto& [ref, want] : today.responses()) {
      ASSERT_EQ(resp.responses().count(ref), 1u) << value << " " << ref;
      const auto& got = resp.responses().at(ref);
      // Comparing the serialized form covers error, status and frames in one go.
      EXPECT_EQ(got.SerializeAsString(), want.SerializeAsString()) << value << " " << ref;
    }
  }
}

}  // namespace
