/*
 * Runs calls through the default middleware chain with a scripted handler at its end, then checks
 * what each call leaves behind: the result, the completion log line, the request counter and the
 * context the handler received. The chain and the handler are built once for the suite, while the
 * log sink is replaced around each test. Counters live in a process-wide registry and keep
 * growing, so tests read a value before the call and look for an increase of one. The last test
 * calls the status function directly, without a chain.
 */
#include "sdk/backend/middlewares.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "sdk/backend/log/log.h"
#include "sdk/backend/metadata.h"
#include "sdk/backend/metrics/metrics.h"
#include "sdk/experimental/status/status.h"

namespace sdk::backend {
namespace {

namespace st = experimental::status;

// The final handler answers with whatever the test put in `next`.
struct Scripted : Handlers {
  // Must be set before a QueryData call arrives, because calling an empty std::function throws.
  // The object is shared by the suite, so a test sets its own function instead of relying on one
  // left by an earlier test.
  std::function<QueryDataResult(const core::Context&)> next;
  core::Context seen;
  QueryDataResult QueryData(const core::Context& ctx, const QueryDataRequest*) override {
    seen = ctx;
    return next(ctx);
  }
  core::Error QueryChunkedData(const core::Context& ctx, const QueryChunkedDataRequest*,
                               ChunkedDataWriter*) override {
    seen = ctx;
    return core::Error();
  }
  CheckHealthOutcome CheckHealth(const core::Context& ctx, const CheckHealthRequest*) override {
    seen = ctx;
    // The cancellation is wrapped, so classification has to look through the wrapping to recognise
    // it.
    return {nullptr, core::Wrap(core::Canceled(), "health")};
  }
};

class ChainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    final_ = std::make_shared<Scripted>();
    auto mws = DefaultHandlerMiddlewares();
    // ASSERT_TRUE returns on failure, so the result is dereferenced below only when it holds a
    // value.
    ASSERT_TRUE(mws.ok());
    chain_ = *HandlerFromMiddlewares(final_, *mws);
  }
  void SetUp() override {
    lines_.clear();
    // The sink captures this, so it must not outlive the fixture. Each line is copied into a
    // string, which keeps it valid after the logger's buffer is gone.
    log::SetDefaultWriter([this](std::string_view l) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(l);
    });
  }
  void TearDown() override {
    // Drops the sink that points at this fixture before the fixture is destroyed.
    log::SetDefaultWriter([](std::string_view) {});
  }

  // Searches the registry's text output for one series and returns its value, or 0 when the series
  // is absent. A line ending in status="ok",status_source="plugin"} 3 gives 3. The labels must
  // appear in exactly this order, and the arguments go into the pattern unescaped, so they must be
  // free of regex metacharacters.
  static double Counter(const std::string& endpoint, const std::string& status, const std::string& source) {
    std::string text = *metrics::GatherText();
    std::regex re("vistrel_plugin_request_total\\{endpoint=\"" + endpoint + "\",status=\"" + status +
                  "\",status_source=\"" + source + "\"\\} ([0-9.e+]+)");
    std::smatch m;
    return std::regex_search(text, m, re) ? std::stod(m[1]) : 0;
  }

  QueryDataRequest Request() {
    QueryDataRequest req;
    req.PluginContext.PluginID = "p";
    req.PluginContext.DataSourceInstanceSettings = std::make_shared<DataSourceInstanceSettings>();
    return req;
  }

  // Returns the first matching line, so a test making several calls has to clear lines_ in between
  // or it reads an older one. With no match the empty result makes the callers' find checks fail.
  std::string Completed() {
    for (const auto& l : lines_) {
      if (l.find("Plugin Request Completed") != std::string::npos) return l;
    }
    return "";
  }

  static inline std::shared_ptr<Scripted> final_;
  static inline std::shared_ptr<MiddlewareHandler> chain_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Leaves Status at 0 and ErrorSource unset, so values found there after a call were filled in by
// the chain.
DataResponse Failed(core::Error e) { return DataResponse{{}, std::move(e), 0, {}}; }

// Each row scripts either per-query responses or an error for the whole call, with the expected
// status, source and log level. Cancellation counts as downstream and is logged at info. In the
// mixed row one plain error beside a downstream one makes the whole call's source plugin.
TEST_F(ChainTest, QueryDataClassificationTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, DataResponse>> responses;
    core::Error call_error;
    const char* status;
    const char* source;
    const char* level;
  };
  Case cases[] = {
      {"ok", {{"A", DataResponse{}}}, {}, "ok", "plugin", "info"},
      {"cancelled",
       {{"A", Failed(core::Wrap(core::Canceled(), "query"))}},
       {},
       "cancelled",
       "downstream",
       "info"},
      {"downstream only",
       {{"A", Failed(st::DownstreamErrorf("bad gateway"))}, {"B", DataResponse{}}},
       {},
       "error",
       "downstream",
       "error"},
      {"mixed",
       {{"A", Failed(core::NewError("bug"))}, {"B", Failed(st::DownstreamErrorf("remote"))}},
       {},
       "error",
       "plugin",
       "error"},
      {"call error downstream", {}, st::DownstreamErrorf("gone"), "error", "downstream", "error"},
      {"call cancelled", {}, core::Canceled(), "cancelled", "downstream", "info"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    // Rows share series: both cancelled rows count under cancelled/downstream, and two others
    // under error/downstream. An absolute count would depend on the rows run before.
    double before = Counter("queryData", c.status, c.source);
    final_->next = [&](const core::Context&) -> QueryDataResult {
      // A call error takes precedence over the row's responses and comes with a null response.
      if (c.call_error) return {nullptr, c.call_error};
      auto resp = std::make_shared<QueryDataResponse>();
      for (auto& [k, v] : c.responses) resp->Responses[k] = v;
      return {resp, {}};
    };
    QueryDataRequest req = Request();
    QueryDataResult out = chain_->QueryData(core::Context(), &req);
    EXPECT_EQ(Counter("queryData", c.status, c.source), before + 1);
    std::string done = Completed();
    EXPECT_NE(done.find(std::string("\"@level\":\"") + c.level + "\""), std::string::npos) << done;
    EXPECT_NE(done.find(std::string("\"status\":\"") + c.status + "\""), std::string::npos) << done;
    EXPECT_NE(done.find(std::string("\"statusSource\":\"") + c.source + "\""), std::string::npos) << done;
    if (!out.response) continue;
    for (auto& [ref, dr] : out.response->Responses) {
      if (!dr.Error) continue;
      // Checks that the chain completed each failed response by itself: in the mixed row A must
      // become plugin and B downstream, whatever the call's overall source.
      EXPECT_TRUE(dr.ErrorSource.IsValid()) << ref;
      EXPECT_TRUE(st::IsValidStatus(dr.Status)) << ref;
      EXPECT_EQ(dr.ErrorSource.raw(), st::IsDownstreamError(dr.Error) ? "downstream" : "plugin");
    }
  }
}

TEST_F(ChainTest, ContextCarriesTheCallsValues) {
  final_->next = [](const core::Context&) -> QueryDataResult {
    return {std::make_shared<QueryDataResponse>(), {}};
  };
  QueryDataRequest req = Request();
  // Members are filled by position (ID, UID, Type, Name), so reordering the struct's fields would
  // change what this sets.
  req.PluginContext.DataSourceInstanceSettings =
      std::make_shared<DataSourceInstanceSettings>(DataSourceInstanceSettings{1, "uid-9", "", "My DS"});
  req.PluginContext.User = std::make_shared<User>(User{"login", "Display Name"});
  // The same key appears four times and each entry is parsed separately. Only k:::v yields an
  // attribute: bad has no separator, :::v has an empty key, and k2:::v:::w splits into three
  // parts.
  IncomingMetadata md{{"tenantid", "t-1"},
                      {"loggerparamsctxmetadata", "k:::v"},
                      {"loggerparamsctxmetadata", "bad"},
                      {"loggerparamsctxmetadata", ":::v"},
                      {"loggerparamsctxmetadata", "k2:::v:::w"}};
  chain_->QueryData(WithIncomingMetadata(core::Context(), md), &req);
  EXPECT_EQ(TenantIDFromContext(final_->seen), "t-1");
  EXPECT_EQ(EndpointFromContext(final_->seen), "queryData");
  log::Pairs attrs = log::ContextualAttributesFromContext(final_->seen);
  std::vector<std::string> texts;
  for (const auto& a : attrs) texts.push_back(a.Text());
  // Names and values alternate in one flat list, so these 14 texts are seven pairs, compared in
  // order. The empty plugin version is still present, and uname takes the user's Name, not the
  // Login.
  EXPECT_EQ(texts,
            (std::vector<std::string>{"pluginId", "p", "pluginVersion", "", "endpoint", "queryData", "dsName",
                                      "My DS", "dsUid", "uid-9", "uname", "Display Name", "k", "v"}));
}

TEST_F(ChainTest, NilResponseAndChunkedCalls) {
  // Neither a response nor an error: the chain has to report this itself in the completion line.
  final_->next = [](const core::Context&) -> QueryDataResult { return {}; };
  QueryDataRequest req = Request();
  chain_->QueryData(core::Context(), &req);
  std::string done = Completed();
  EXPECT_NE(done.find("both response and error are nil, but one must be provided"), std::string::npos)
      << done;

  // Clears the lines of the call above, so the emptiness check covers the chunked call alone.
  lines_.clear();
  double before = Counter("queryChunkedData", "ok", "plugin");
  QueryChunkedDataRequest chunked;
  EXPECT_TRUE(chain_->QueryChunkedData(core::Context(), &chunked, nullptr).nil());
  EXPECT_TRUE(lines_.empty()) << "chunked queries pass the chain untouched";
  EXPECT_EQ(Counter("queryChunkedData", "ok", "plugin"), before);
  // The endpoint is still put in the context, although nothing is logged or counted.
  EXPECT_EQ(EndpointFromContext(final_->seen), "queryChunkedData");

  // Null arguments come back as errors instead of being dereferenced. The final handler is checked
  // even when the middleware list is empty.
  EXPECT_EQ(chain_->QueryData(core::Context(), nullptr).error.message(), "req cannot be nil");
  CallResourceRequest rr;
  EXPECT_EQ(chain_->CallResource(core::Context(), &rr, nullptr).message(), "sender cannot be nil");
  EXPECT_EQ(HandlerFromMiddlewares(nullptr, {}).error().message(), "finalHandler cannot be nil");
}

TEST_F(ChainTest, HealthCancellationIsDownstream) {
  CheckHealthRequest req;
  double before = Counter("checkHealth", "cancelled", "downstream");
  auto out = chain_->CheckHealth(core::Context(), &req);
  // The error that reaches the caller must still be recognisable as a cancellation after passing
  // back through the chain.
  EXPECT_TRUE(st::IsCancelledError(out.error));
  EXPECT_EQ(Counter("checkHealth", "cancelled", "downstream"), before + 1);
}

// Responses accumulate in one object, so each step shows the more severe status winning: error
// over cancelled, cancelled over ok. A null response without an error counts as ok.
TEST(RequestStatus, WorstOfTheResponses) {
  QueryDataResponse resp;
  resp.Responses["A"] = DataResponse{};
  EXPECT_EQ(RequestStatusFromQueryDataResponse(&resp, {}), RequestStatus::kOK);
  resp.Responses["B"] = Failed(core::Canceled());
  EXPECT_EQ(RequestStatusFromQueryDataResponse(&resp, {}), RequestStatus::kCancelled);
  resp.Responses["C"] = Failed(core::NewError("x"));
  EXPECT_EQ(RequestStatusFromQueryDataResponse(&resp, {}), RequestStatus::kError);
  EXPECT_EQ(RequestStatusFromQueryDataResponse(nullptr, {}), RequestStatus::kOK);
}

}  // namespace
}  // namespace sdk::backend
