/*
 * Checks what GetSuggestions sends to a Prometheus server for a given JSON body, and what it
 * refuses to send. The fixture's local server gives the same answer to GET and POST requests under
 * /api/v1/ and records each one, so a case sends a body through Suggest and then compares the
 * recorded method, path and parameters. Refused input is recognised by its error text or its 403
 * status, together with a request count that stays at 0. The last test needs no server: it calls
 * the body parser directly.
 */
#include <gtest/gtest.h>

#include "promlib/resource/resource.h"
#include "promlib/resource/testing_test_util.h"

namespace promlib::resource {
namespace {

using testing::Call;
using testing::FakeServer;
using testing::Header;
using testing::LogRecorder;
using testing::Seen;
using Strings = std::vector<std::string>;

// SetUp has to finish before Suggest is called, because the port that goes into the resource's URL
// is known only once the server has started. The request record and the log are per test, since
// gtest builds a new fixture for each one.
class SuggestionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Capturing this lets both routes write into the fixture's record. They are registered before
    // Start, which hands the server over to another thread.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      seen_.Record(req);
      res.set_content("{\"status\":\"success\",\"data\":[\"a\"]}", testing::kOpaqueType);
    };
    server_.server.Get(R"(/api/v1/.*)", handler);
    server_.server.Post(R"(/api/v1/.*)", handler);
    server_.Start();
  }

  // Calls GetSuggestions on a newly built resource, so the routing in Service::CallResource is not
  // part of these tests. The argument method belongs to the incoming call and ds_method to the
  // data source; MethodRule depends on keeping the two apart.
  sdk::core::Result<sdk::backend::CallResourceResponse> Suggest(const std::string& body,
                                                                const std::string& method = "POST",
                                                                const std::string& ds_method = "POST") {
    auto res = testing::MakeResource(server_.URL(), ds_method, log_.logger);
    auto req = Call("suggestions", "/suggestions", method);
    req.Body = body;
    return res->GetSuggestions({}, req);
  }

  FakeServer server_;
  Seen seen_;
  LogRecorder log_;
};

// A case lists the whole request it expects. Fields left out at the end of an entry are empty
// lists, so the test also fails when start, end or limit is sent without being asked for.
TEST_F(SuggestionsTest, RequestsFollowQueriesAndFilters) {
  struct Case {
    std::string name, body, method, path;
    Strings match;
    Strings start, end, limit;
  };
  // Some derivations: "b + a" and "a offset 5m" give a and b once each. The operator one-of with
  // prod and staging becomes the regex matcher env=~"prod|staging". A limit of 25 is passed on,
  // while the case with limit 0 expects no limit parameter.
  const std::vector<Case> cases = {
      {"label values of the queries' metrics under an ad-hoc filter",
       R"js({"labelName":"job","queries":["rate(http_requests_total[$__rate_interval])","up"],)js"
       R"("adhocFilters":[{"key":"env","operator":"equals","value":"prod"}]})",
       "GET", "/api/v1/label/job/values", Strings{R"(http_requests_total{env="prod"})", R"(up{env="prod"})"}},
      {"nothing to narrow by", R"({})", "POST", "/api/v1/labels", {}},
      {"names only, deduplicated and sorted; every match type of __name__ counts",
       R"js({"queries":["b + a", "a offset 5m", "{__name__=~\"c.*\"}", "x[$__range] @ start()"]})js", "POST",
       "/api/v1/labels", Strings{"a", "b", R"({"c.*"})", "x"}},
      {"filters only: one selector of the matchers; time range and limit passed on",
       R"({"Scopes":[{"key":"env","operator":"one-of","values":["prod","staging"]}],"start":"1700000000",)"
       R"("end":"1700003600","limit":25})",
       "POST", "/api/v1/labels", Strings{R"({env=~"prod|staging"})"}, Strings{"1700000000"},
       Strings{"1700003600"}, Strings{"25"}},
      {"a query that does not parse is skipped",
       R"js({"labelName":"job","queries":["sum(","up"],"limit":0})js", "GET", "/api/v1/label/job/values",
       Strings{"up"}},
      {"an empty name selects by the filters alone",
       R"js({"queries":["{__name__!=\"\",job=\"a\"}","up"],"adhocFilters":[{"key":"env","operator":"equals","value":"x"}]})js",
       "POST", "/api/v1/labels", Strings{R"({env="x"})", R"(up{env="x"})"}},
      {"an empty name without filters narrows nothing",
       R"js({"queries":["{__name__!=\"\",job=\"a\"}","up"]})js", "POST", "/api/v1/labels", Strings{"up"}},
      {"extended range selectors parse", R"js({"queries":["rate(m[5m] anchored)"]})js", "POST",
       "/api/v1/labels", Strings{"m"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The call's method is POST by default here, so the GET that some cases expect results from
    // the labelName in the body.
    auto r = Suggest(c.body);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(seen_.method, c.method);
    EXPECT_EQ(seen_.path, c.path);
    // The lists are compared in order, so the selectors must arrive sorted and not merely be
    // present.
    EXPECT_EQ(seen_.Params("match[]"), c.match);
    EXPECT_EQ(seen_.Params("start"), c.start);
    EXPECT_EQ(seen_.Params("end"), c.end);
    EXPECT_EQ(seen_.Params("limit"), c.limit);
    // The suggestion JSON itself never reaches the server.
    EXPECT_EQ(seen_.body, "");
  }
  // The recorder keeps the lines of all cases, so a count of 1 means that the unparsable "sum("
  // was logged once. The match is on one line that holds the level, the message and the query
  // together.
  EXPECT_EQ(log_.Count({"\"@level\":\"warn\"", "error parsing selectors", "\"query\":\"sum(\""}), 1);
}

TEST_F(SuggestionsTest, MethodRule) {
  // Label values always use GET; label names keep the call's method, which
  // the client turns into the data source's unless it is GET.
  struct Case {
    std::string body, call_method, want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"labelName":"job"})", "POST", "GET"}, {R"({})", "GET", "GET"}, {R"({})", "POST", "POST"}}) {
    // The data source's method is held at POST, so a GET that arrives must come from the body or
    // from the call.
    auto r = Suggest(c.body, c.call_method, "POST");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(seen_.method, c.want) << c.body << " " << c.call_method;
  }
}

// A label name becomes one segment of the URL path. Names that could change the path are answered
// with status 403 inside a successful result, not with an error as in BadInput.
TEST_F(SuggestionsTest, LabelNamesThatTryToLeaveTheirSegment) {
  struct Case {
    std::string label;
    int status;
  };
  for (const Case& c :
       std::vector<Case>{{"a/b", 403}, {"..", 403}, {".", 403}, {"a%2F", 403}, {"a\\b", 403}}) {
    // The label is pasted into JSON text, so its backslash has to be doubled there. A single one
    // would make the parser read \b as a backspace, and the case would test another name.
    auto r = Suggest(R"({"labelName":")" + (c.label == "a\\b" ? std::string("a\\\\b") : c.label) + R"("})");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Status, c.status) << c.label;
  }
  // Has to stand before the accepted call below, which does reach the server.
  EXPECT_EQ(seen_.count, 0);
  // Anything else is one segment on the wire.
  auto r = Suggest(R"({"labelName":"a?limit=1#x y","queries":["up"]})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Status, 200);
  // The recorded path is the decoded one, so ? and # appear as plain characters. The empty limit
  // list shows that "?limit=1" was not taken for a query string.
  EXPECT_EQ(seen_.path, "/api/v1/label/a?limit=1#x y/values");
  EXPECT_TRUE(seen_.Params("limit").empty());
  EXPECT_EQ(seen_.Params("match[]"), Strings{"up"});
}

TEST_F(SuggestionsTest, CacheHeaderIsKeptAlone) {
  auto res = testing::MakeResource(server_.URL(), "GET", log_.logger);
  auto req = Call("suggestions", "/suggestions", "POST");
  req.Body = R"({"queries":["up"]})";
  req.Headers["X-Vistrel-Cache"] = {"300"};
  req.Headers["X-Other"] = {"1"};
  auto r = res->GetSuggestions({}, req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The fake server sets neither header, so both values are the work of the resource code: the 300
  // of the request comes back in Cache-Control.
  EXPECT_EQ(Header(*r, "X-Vistrel-Cache"), "y");
  EXPECT_EQ(Header(*r, "Cache-Control"), "300");
}

TEST_F(SuggestionsTest, BadInput) {
  struct Case {
    std::string body, want;
  };
  const std::vector<Case> cases = {
      {"", "error unmarshalling suggestion request: "},
      {"[1]",
       "error unmarshalling suggestion request: json: cannot unmarshal array into value of type "
       "SuggestionRequest"},
      {R"({"labelName":5})",
       "error unmarshalling suggestion request: json: cannot unmarshal number into field \"labelName\" of "
       "type "
       "string"},
      {R"({"limit":1.5})",
       "error unmarshalling suggestion request: json: cannot unmarshal number 1.5 into field \"limit\" of "
       "type "
       "int64"},
      {R"({"queries":"up"})",
       "error unmarshalling suggestion request: json: cannot unmarshal string into field \"queries\" of type "
       "[]string"},
      {R"({"adhocFilters":[{"key":"env","operator":"contains","value":"x"}]})",
       "error converting filters to matchers: unknown operator \"contains\""},
  };
  for (const auto& c : cases) {
    auto r = Suggest(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    // rfind with position 0 is a prefix test. The first case relies on it, as it leaves the
    // parser's own words after the colon open.
    EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << r.error().message();
  }
  // Holds for the unknown operator too: that body is well-formed JSON, yet the call fails before a
  // request goes out.
  EXPECT_EQ(seen_.count, 0);
}

TEST(SuggestionRequestTest, KeysIgnoreCaseAndNullsLeaveFields) {
  auto r = ReadSuggestionRequest(
      R"({"LABELNAME":"job","labelName":null,"queries":["up",null],"adhocfilters":[{"key":"a","operator":"equals","value":"b"}],)"
      R"("extra":{"x":1},"limit":-3})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // LABELNAME fills the field despite its case, and the later null under labelName leaves "job" in
  // place. Within a list, null becomes an empty text instead, so ["up",null] has two entries.
  EXPECT_EQ(r->LabelName, "job");
  EXPECT_EQ(r->Queries, (Strings{"up", ""}));
  ASSERT_EQ(r->AdhocFilters.size(), 1u);
  EXPECT_EQ(r->AdhocFilters[0].Key, "a");
  // Parsing accepts a negative limit as it stands, and the unknown key "extra" does no harm.
  EXPECT_EQ(r->Limit, -3);
  EXPECT_TRUE(ReadSuggestionRequest("null").ok());
}

}  // namespace
}  // namespace promlib::resource
