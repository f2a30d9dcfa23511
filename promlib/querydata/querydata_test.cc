/*
 * Runs the executor against a local HTTP server and checks the results, log lines and request
 * paths that come out. Most tests follow one path: Query and Batch build the request, Executor
 * makes an instance pointed at a FakeServer, Execute runs, and the response is read by reference
 * ID. The server's handler decides status, body and timing, and runs on the server's own threads,
 * so what it shares with the test is atomic, locked or left unchanged while requests run. Tests
 * that need an exact order of events use Gate, and must open it before the server is destroyed.
 * The last test calls the naming and statistics helpers directly.
 */
#include "promlib/querydata/querydata.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sdk/config/config.h"
#include "sdk/core/format.h"
#include "sdk/core/thread.h"

namespace promlib::querydata {
namespace {

using namespace std::chrono_literals;
namespace httpclient = sdk::backend::httpclient;

// A fake Prometheus: every request is answered by handler.
class FakeServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  explicit FakeServer(Handler h) : handler_(std::move(h)) {
    auto wrap = [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The lock covers only the recording. The handler runs outside it, since some handlers
        // sleep or block and would otherwise hold up every other request.
        std::lock_guard<std::mutex> lock(mu_);
        paths_.push_back(req.path);
      }
      handler_(req, res);
    };
    // Idle keep-alive connections hold a worker each; leave room for a
    // whole pool of client connections.
    server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
    server_.Get(".*", wrap);
    server_.Post(".*", wrap);
    // Binding happens before the thread starts, so port_ is already set when url() is first
    // called. The constructor then returns only once the server is running.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // stop() makes listen_after_bind() return. Joining first would wait forever on a server that is
  // still listening.
  ~FakeServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, as requests may still be appending.
  std::vector<std::string> paths() {
    std::lock_guard<std::mutex> lock(mu_);
    return paths_;
  }

 private:
  Handler handler_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  // Request paths in order of arrival, guarded by mu_.
  std::vector<std::string> paths_;
};

// Builds an executor over a real HTTP client with an empty query timeout and a 15s time interval.
// The default logger drops its lines, and a test that reads the log passes its own.
std::shared_ptr<QueryData> Executor(const std::string& url, std::string method = "POST",
                                    sdk::backend::log::Logger logger = sdk::backend::log::Logger(
                                        [](std::string_view) {}, sdk::backend::log::Level::kError)) {
  sdk::backend::DataSourceInstanceSettings settings;
  settings.URL = url;
  settings.ID = 7;
  auto http = httpclient::New(httpclient::Options{});
  EXPECT_TRUE(http.ok());
  return *New(*http, std::move(method), "", "15s", std::move(logger), settings, {});
}

// Asks for one hour at a 15 s interval, which is 240 steps and far below the 10000 points allowed.
// The step therefore stays at the 15s that the tests look for.
sdk::backend::DataQuery Query(std::string ref, std::string json) {
  sdk::backend::DataQuery q;
  q.RefID = std::move(ref);
  q.JSON = std::move(json);
  q.Interval = 15s;
  q.MaxDataPoints = 10000;
  q.TimeRange.From = sdk::backend::TimePoint(1700000000s);
  q.TimeRange.To = sdk::backend::TimePoint(1700003600s);
  return q;
}

sdk::backend::QueryDataRequest Batch(std::vector<sdk::backend::DataQuery> qs) {
  sdk::backend::QueryDataRequest req;
  req.Queries = std::move(qs);
  return req;
}

const char kMatrix[] = R"({"status":"success","data":{"resultType":"matrix","result":[
  {"metric":{"__name__":"up","job":"node"},"values":[[1700000000,"1"],[1700000060,"0.5"]]}]}})";

// Each case gets its own server and executor. An empty want_source marks the case that must
// succeed, and every other case must fail with that error source.
TEST(Execute, StatusTable) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want_error_prefix;
    std::string want_source;
  };
  // Longer than the 1024 bytes of body that an error message quotes, so the 500 case shows the
  // cut.
  std::string html(3000, 'x');
  std::vector<Case> cases = {
      {"ok", 200, kMatrix, "", ""},
      {"server error with html", 500, "<html>" + html, "unexpected response with status code 500: <html>xxx",
       "downstream"},
      {"method not allowed blames the plugin", 405, "nope", "unexpected response with status code 405: nope",
       "plugin"},
      {"bad data envelope", 400,
       R"({"status":"error","errorType":"bad_data","error":"parse error at char 3"})",
       "bad_data: parse error at char 3", "downstream"},
      {"execution envelope", 422, R"({"status":"error","errorType":"execution","error":"too many samples"})",
       "execution: too many samples", "downstream"},
      {"unavailable envelope", 503, R"({"status":"error","errorType":"unavailable","error":"busy"})",
       "unavailable: busy", "downstream"},
      {"body cut off mid-array", 200,
       R"({"status":"success","data":{"resultType":"matrix","result":[{"metric":{},"values":[[1700000000,"1"],)",
       "", "downstream"},
      {"not json", 200, "hello", "", "downstream"},
  };
  for (const auto& c : cases) {
    FakeServer server([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      // querier_wall_time comes twice, and the checks below expect the first value, 12.5, and two
      // statistics in all: the later 99 must neither replace it nor add a third.
      res.set_header("Server-Timing",
                     "querier_wall_time;dur=12.5, response_time;dur=20, querier_wall_time;dur=99");
      res.set_content(c.body, "application/json");
    });
    auto qd = Executor(server.url());
    auto resp = qd->Execute(
        {}, Batch({Query("A", R"({"expr":"up","range":true,"legendFormat":"{{job}} - {{instance}}"})")}));
    ASSERT_TRUE(resp.ok());
    const auto& r = resp->Responses.at("A");
    // A query that succeeded leaves its status to the host (0 reads as 200).
    EXPECT_EQ(r.Status, c.want_source.empty() ? 0 : c.status) << c.name;
    if (c.want_source.empty()) {
      ASSERT_FALSE(r.Error) << c.name << ": " << r.Error.message();
      ASSERT_EQ(r.Frames.size(), 1u);
      const auto& f = *r.Frames[0];
      EXPECT_EQ(f.Fields[1]->Name, "up");
      ASSERT_TRUE(f.Fields[1]->Config);
      // The legend is "{{job}} - {{instance}}" and the series has no instance label, so that part
      // becomes empty and the separator stays.
      EXPECT_EQ(f.Fields[1]->Config->DisplayNameFromDS, "node - ");
      // The 15 s step in milliseconds.
      EXPECT_EQ(f.Fields[0]->Config->Interval, 15000);
      EXPECT_EQ(f.Fields[1]->Values<double>(), (std::vector<double>{1, 0.5}));
      EXPECT_EQ(f.Meta->ExecutedQueryString, "Expr: up\nStep: 15s");
      EXPECT_NE(f.Meta->Custom->bytes.find("\"calculatedMinStep\":15000"), std::string::npos);
      ASSERT_EQ(f.Meta->Stats.size(), 2u);
      EXPECT_EQ(f.Meta->Stats[0].DisplayName, "Range: Querier wall time");
      EXPECT_EQ(f.Meta->Stats[0].Value, 12.5);
      EXPECT_EQ(f.Meta->Stats[1].DisplayName, "Range: Response time");
      EXPECT_EQ(f.Meta->Stats[1].Unit, "ms");
      continue;
    }
    ASSERT_TRUE(r.Error) << c.name;
    // The two broken 200 bodies have an empty prefix, which matches any message: they must fail,
    // but the wording is left open.
    EXPECT_EQ(r.Error.message().substr(0, c.want_error_prefix.size()), c.want_error_prefix) << c.name;
    EXPECT_EQ(r.ErrorSource.raw(), c.want_source) << c.name;
    // A failed query still carries a frame, which gives the executed query string a place to be
    // shown.
    EXPECT_FALSE(r.Frames.empty()) << c.name;
    if (c.status == 500) {
      // The quoted part is "<html>" and 1018 of the 3000 x's, 1024 bytes together.
      EXPECT_EQ(r.Error.message().size(),
                std::string("unexpected response with status code 500: ").size() + 1024);
      EXPECT_EQ(r.Frames[0]->Meta->ExecutedQueryString, "Expr: up\nStep: 15s");
    }
  }
}

// One query sends three requests, each answered with a different failure. The range and instant
// errors must both reach the result, while the exemplar failure must leave no trace in it.
TEST(Execute, MergesRequestsOfOneQuery) {
  FakeServer server([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/api/v1/query_exemplars") {
      res.status = 500;  // only logged
    } else if (req.path == "/api/v1/query") {
      res.status = 404;
    } else {
      res.status = 502;
    }
    res.set_content("down", "text/plain");
  });
  auto qd = Executor(server.url());
  auto resp =
      qd->Execute({}, Batch({Query("A", R"({"expr":"up","range":true,"instant":true,"exemplar":true})")}));
  const auto& r = resp->Responses.at("A");
  ASSERT_TRUE(r.Error);
  // Both failures, joined in completion order; status of the later one.
  std::string a = "unexpected response with status code 404: down",
              b = "unexpected response with status code 502: down";
  // The requests run in parallel, so either one may finish first and both orders are accepted.
  EXPECT_TRUE(r.Error.message() == a + " " + b || r.Error.message() == b + " " + a) << r.Error.message();
  // The last nine characters are the status and ": down", as in "502: down", so the first three of
  // them name the failure that was joined last.
  EXPECT_EQ(r.Status, r.Error.message().substr(r.Error.message().size() - 9, 3) == "502" ? 502 : 404);
  EXPECT_EQ(r.ErrorSource.raw(), "downstream");
  // Shows that the exemplar request did go out, although its error is absent from the result.
  EXPECT_EQ(server.paths().size(), 3u);
}

// What an operator reads when queries go wrong: the fixed messages and
// their keys.
TEST(Execute, LogsFailuresWithTheirKeys) {
  FakeServer server([](const httplib::Request& req, httplib::Response& res) {
    res.status = 500;
    res.set_content(req.path == "/api/v1/query_exemplars" ? "down" : "<html>oops", "text/plain");
  });
  // The sink holds the lines and their mutex by shared pointer, so both last as long as any copy
  // of the logger. It locks because queries log from several threads.
  auto lines = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  sdk::backend::log::Logger logger(
      [lines, mu](std::string_view l) {
        std::lock_guard<std::mutex> lock(*mu);
        lines->emplace_back(l);
      },
      sdk::backend::log::Level::kDebug);
  auto qd = Executor(server.url(), "POST", logger);
  auto resp = qd->Execute({}, Batch({Query("A", R"({"expr":"up","range":true,"exemplar":true})")}));
  EXPECT_EQ(resp->Responses.at("A").Status, 500);

  // Some line whose message starts with msg must hold every one of parts.
  auto expect_line = [&](const std::string& level, const std::string& msg,
                         const std::vector<std::string>& parts) {
    // The head leaves the message's closing quote open, so a message may go on with variable text
    // after the fixed part, as the concurrency one does.
    const std::string head = R"({"@level":")" + level + R"(","@message":")" + msg;
    std::string seen;
    for (const auto& l : *lines) {
      if (l.rfind(head, 0) != 0) continue;
      if (std::all_of(parts.begin(), parts.end(),
                      [&](const std::string& p) { return l.find(p) != std::string::npos; })) {
        return;
      }
      // Lines with the right message but missing keys are kept, so that a failure shows what was
      // logged instead.
      seen += "\n" + l;
    }
    ADD_FAILURE() << "no line " << head << " with all of its keys; lines with its message:" << seen;
  };
  expect_line("debug", "Begin query execution", {R"("fromAlert":false)"});
  // The context carries no host configuration, so the concurrent query count cannot be read. That
  // is logged at debug level and the query still runs.
  expect_line("debug", "Concurrent Query Count read/parse error: ", {R"("prometheusRunQueriesInParallel")"});
  expect_line("debug", "Sending query", {R"("start":")", R"("end":")", R"("step":")", R"("query":"up")"});
  expect_line("error", "Unexpected response received",
              {R"("status":500)", R"("body":"\u003chtml\u003eoops")"});
  expect_line("error", "Exemplar query failed",
              {R"("query":"up")", R"("err":"unexpected response with status code 500: down")"});
}

// An empty answer still shows as one empty frame, unless the query also asked
// for exemplars, whose frames would stand for it.
TEST(Execute, EmptyAnswers) {
  FakeServer server([](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.path == "/api/v1/query_exemplars"
                        ? R"({"status":"success","data":[]})"
                        : R"({"status":"success","data":{"resultType":"matrix","result":[]}})",
                    "application/json");
  });
  auto qd = Executor(server.url());
  // Both queries get the same empty matrix and differ only in asking for exemplars, so the frame
  // counts of 1 and 0 come from that flag alone.
  auto resp = qd->Execute({}, Batch({Query("A", R"({"expr":"up","range":true})"),
                                     Query("E", R"({"expr":"up","range":true,"exemplar":true})")}));
  const auto& a = resp->Responses.at("A");
  ASSERT_FALSE(a.Error) << a.Error.message();
  ASSERT_EQ(a.Frames.size(), 1u);
  EXPECT_TRUE(a.Frames[0]->Fields.empty());
  ASSERT_TRUE(a.Frames[0]->Meta);
  EXPECT_NE(a.Frames[0]->Meta->ExecutedQueryString.find("Expr: up"), std::string::npos);
  const auto& e = resp->Responses.at("E");
  ASSERT_FALSE(e.Error) << e.Error.message();
  EXPECT_TRUE(e.Frames.empty());
}

TEST(Execute, FromAlertSkipsExemplarsAndHealthCheckReportsStatusLine) {
  FakeServer server([](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content("no", "text/plain");
  });
  auto qd = Executor(server.url(), "GET");
  // Uses the health check's reference ID and also asks for an exemplar, so one request covers both
  // rules. The FromAlert header below is what must suppress the exemplar request.
  auto req = Batch({Query("__healthcheck__", R"({"expr":"1+1","instant":true,"exemplar":true})")});
  req.Headers["FromAlert"] = "true";
  auto resp = qd->Execute({}, req);
  const auto& r = resp->Responses.at("__healthcheck__");
  // Under this reference ID the error is the bare status line, not the "unexpected response with
  // status code" text that other queries get.
  EXPECT_EQ(r.Error.message(), "401 Unauthorized");
  EXPECT_EQ(r.Status, 401);
  EXPECT_EQ(r.ErrorSource.raw(), "downstream");
  // The instant path alone proves that no exemplar request was sent.
  EXPECT_EQ(server.paths(), (std::vector<std::string>{"/api/v1/query"}));
}

// Every query of a batch gets its result, with at most the host's
// concurrent query count in flight, also when the system refuses to start
// threads: the batch then runs on the threads it has, instead of ending the
// process.
TEST(Execute, EveryQueryOfABatchGetsItsResult) {
  struct Case {
    std::string name;
    std::optional<std::string> concurrency;  // VL_CONCURRENT_QUERY_COUNT; none: no host config
    // How many thread starts are refused before they work again. 1000 is more than this batch can
    // ask for.
    int refused_threads;
    // Counted in queries, not requests. Each query may have two requests out, so the check doubles
    // it.
    int want_peak_at_most;
  };
  const std::vector<Case> cases = {
      {"default concurrency", std::nullopt, 0, 10},
      {"host's count", "2", 0, 2},
      {"unreadable count falls back to the default", "many", 0, 10},
      {"no thread can be started", "4", 1000, 1},
      {"some threads cannot be started", "10", 3, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> inflight{0}, peak{0};
    FakeServer server([&](const httplib::Request& req, httplib::Response& res) {
      int now = ++inflight;
      int p = peak.load();
      // Raises peak to now without a lock. When another request changes peak first, the failed
      // exchange reloads p, and the loop ends once p is at least now.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      // Holds each request long enough for others to overlap it. With instant answers the peak
      // could stay low whatever the limit.
      std::this_thread::sleep_for(20ms);
      --inflight;
      // Echoes the query's number back as label q: "up+7" without its first three characters gives
      // "7". A result filed under the wrong reference ID would then show.
      res.set_content(R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{"q":")" +
                          req.get_param_value("query").substr(3) + R"("},"value":[1700000000,"2"]}]}})",
                      "application/json");
    });
    auto qd = Executor(server.url(), "GET");
    std::vector<sdk::backend::DataQuery> qs;
    for (int i = 0; i < 25; ++i) {
      // Range and instant: two requests per query, one of them on a thread
      // of its own when one can be had.
      qs.push_back(Query("Q" + std::to_string(i),
                         R"({"expr":"up+)" + std::to_string(i) + R"(","instant":true,"range":true})"));
    }
    // Malformed JSON fails before any request is sent, and must neither stop the other queries nor
    // lose its own entry.
    qs.push_back(Query("BAD", "{not json"));
    sdk::core::Context ctx;
    if (c.concurrency) {
      ctx = sdk::config::WithVistrelConfig(
          ctx, std::make_shared<sdk::config::VistrelCfg>(
                   std::map<std::string, std::string>{{"VL_CONCURRENT_QUERY_COUNT", *c.concurrency}}));
    }
    // Refusals are switched on just around Execute and cleared straight after, as the setting
    // would otherwise carry over into later cases.
    sdk::core::internal::RefuseThreadStartsForTesting(c.refused_threads);
    auto resp = qd->Execute(ctx, Batch(qs));
    sdk::core::internal::RefuseThreadStartsForTesting(0);
    ASSERT_EQ(resp->Responses.size(), 26u);
    for (int i = 0; i < 25; ++i) {
      const auto& r = resp->Responses.at("Q" + std::to_string(i));
      ASSERT_FALSE(r.Error) << r.Error.message();
      // One frame from the range request and one from the instant request.
      ASSERT_EQ(r.Frames.size(), 2u);
      for (const auto& f : r.Frames) EXPECT_EQ(f->Fields[1]->Labels->at("q"), std::to_string(i));
    }
    EXPECT_TRUE(resp->Responses.at("BAD").Error);
    // Each query in flight has up to its two requests out at once.
    EXPECT_LE(peak.load(), 2 * c.want_peak_at_most);
    // With no thread to be had, everything runs on the calling thread one request at a time, so
    // the peak is exactly 1.
    if (c.refused_threads >= 1000) {
      EXPECT_EQ(peak.load(), 1);
    }
    // 25 queries with two requests each. The malformed one adds none.
    EXPECT_EQ(server.paths().size(), 50u);
  }
}

// Answers without a length (chunked, or compressed on the wire) are read in
// blocks past the first reservation; every byte must arrive in order, and a
// connection that breaks off in that phase is an error, never a short answer.
TEST(Execute, LargeAnswersWithoutLengthArriveWhole) {
  constexpr int kSeries = 4000, kPoints = 60;
  std::string body = R"({"status":"success","data":{"resultType":"matrix","result":[)";
  for (int s = 0; s < kSeries; ++s) {
    if (s) body += ',';
    body += R"({"metric":{"s":")" + std::to_string(s) + R"("},"values":[)";
    for (int p = 0; p < kPoints; ++p) {
      if (p) body += ',';
      // The value s * 1000 + p names its series and point, since p stays below 1000, so misplaced
      // bytes show up as a wrong number. Series 1234 must end in 1234059.
      body += "[" + std::to_string(1700000000 + 15 * p) + ",\"" + std::to_string(s * 1000 + p) + "\"]";
    }
    body += "]}";
  }
  body += "]}}";
  ASSERT_GT(body.size(), 4u << 20);  // several blocks
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut);
    FakeServer server([&](const httplib::Request&, httplib::Response& res) {
      // The server calls the provider again with the next offset until done() is called or false
      // is returned. No length is announced, which is what makes the client read in blocks.
      res.set_chunked_content_provider(
          "application/json", [&, cut](std::size_t offset, httplib::DataSink& sink) {
            // Odd-sized pieces, so that reads straddle the block edges.
            const std::size_t n = std::min<std::size_t>(77777, body.size() - offset);
            // Gives up before the first piece that would pass three quarters of the body, so the
            // client has already read a good deal when the connection breaks.
            if (cut && offset + n > body.size() * 3 / 4) return false;
            sink.write(body.data() + offset, n);
            if (offset + n == body.size()) sink.done();
            return true;
          });
    });
    auto qd = Executor(server.url());
    auto resp = qd->Execute({}, Batch({Query("A", R"({"expr":"up","range":true})")}));
    const auto& r = resp->Responses.at("A");
    if (cut) {
      EXPECT_TRUE(r.Error);
      continue;
    }
    ASSERT_FALSE(r.Error) << r.Error.message();
    ASSERT_EQ(r.Frames.size(), static_cast<std::size_t>(kSeries));
    // The first, a middle and the last series, so that a slip at any depth of the body is likely
    // to show.
    for (int s : {0, 1234, kSeries - 1}) {
      const auto& f = *r.Frames[s];
      EXPECT_EQ(f.Fields[1]->Labels->at("s"), std::to_string(s));
      const auto& v = f.Fields[1]->Values<double>();
      ASSERT_EQ(v.size(), static_cast<std::size_t>(kPoints));
      EXPECT_EQ(v.back(), s * 1000 + kPoints - 1);
    }
  }
}

// A one-way signal between threads. Waits are bounded only so that a
// missed signal fails the test instead of hanging it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu and never reset: once open, every later Wait returns at once.
  bool open = false;
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu);
      open = true;
    }
    // Notifying after the lock is released lets a woken waiter take the mutex straight away.
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate covers both an Open that came before the Wait and spurious wakeups. After 60 s
    // the wait simply returns, and the test's own checks then fail.
    cv.wait_for(lock, 60s, [this] { return open; });
  }
};

TEST(Execute, HostCancelEndsSlowQueries) {
  // The server answers only once the client has returned: an answer would
  // mean a query missed the cancel.
  Gate arrived, release;
  // Signals that a request has arrived, then blocks. The gates are declared before the server, so
  // they outlive its handlers.
  FakeServer server([&](const httplib::Request&, httplib::Response& res) {
    arrived.Open();
    release.Wait();
    res.set_content(kMatrix, "application/json");
  });
  auto qd = Executor(server.url());
  auto [ctx, cancel] = sdk::core::WithCancel(sdk::core::Context());
  // Cancels only after a request has reached the server, so the cancel hits work in flight rather
  // than a batch not yet begun. The init-capture is there because a structured binding cannot be
  // captured by reference before C++20.
  std::thread canceller([&, cancel = cancel] {
    arrived.Wait();
    cancel();
  });
  std::vector<sdk::backend::DataQuery> qs;
  for (int i = 0; i < 3; ++i) qs.push_back(Query("Q" + std::to_string(i), R"({"expr":"up","range":true})"));
  auto resp = qd->Execute(ctx, Batch(qs));
  // Must come after Execute, or an answer could win against the cancel, and before the server is
  // destroyed, as its handlers are still waiting here.
  release.Open();
  canceller.join();
  ASSERT_EQ(resp->Responses.size(), 3u);
  for (const auto& [ref, r] : resp->Responses) {
    ASSERT_TRUE(r.Error) << ref;
    // The cancellation must stay recognisable through any wrapping, so the error is matched with
    // Is and not by its text.
    EXPECT_TRUE(sdk::core::Is(r.Error, sdk::core::Canceled())) << ref << ": " << r.Error.message();
    EXPECT_EQ(r.ErrorSource.raw(), "downstream");
  }
}

// A large answer is read on a second thread while its series are parsed:
// one that arrives whole gives its frames, one whose connection breaks off
// is an error, and one that stalls ends promptly when the host cancels.
TEST(Execute, LargeAnswersThatArriveBreakOffOrStall) {
  constexpr int kSeries = 3000;  // about 3 MB, well past what is read alone
  auto series = [](int s) {
    std::string b = s ? "," : "";
    b += R"({"metric":{"__name__":"up","s":")" + std::to_string(s) + R"("},"values":[)";
    for (int p = 0; p < 40; ++p) b += (p ? ",[" : "[") + std::to_string(1700000000 + 15 * p) + R"(,"1.5"])";
    return b + "]}";
  };
  // How the answer ends once every series has been sent: completed, dropped, or left open without
  // its closing brackets.
  enum class End { kWhole, kBreakOff, kStall };
  for (End end : {End::kWhole, End::kBreakOff, End::kStall}) {
    SCOPED_TRACE(static_cast<int>(end));
    Gate stalled, release;
    FakeServer server([&](const httplib::Request&, httplib::Response& res) {
      // Writes the whole body in one call and so ignores the offset. A write that fails means the
      // client has gone, and the provider stops.
      res.set_chunked_content_provider("application/json", [&, end](std::size_t, httplib::DataSink& sink) {
        std::string head = R"({"status":"success","data":{"resultType":"matrix","result":[)";
        sink.write(head.data(), head.size());
        for (int s = 0; s < kSeries; ++s) {
          const std::string b = series(s);
          if (!sink.write(b.data(), b.size())) return false;
        }
        // Every series is complete at this point and only "]}}" and the end of the chunked answer
        // are missing. The client must still report an error and not pass off what it has as a
        // full result.
        if (end == End::kBreakOff) return false;
        if (end == End::kStall) {
          // Opened only after all series are written, so the cancel arrives while the client waits
          // for bytes that do not come.
          stalled.Open();
          release.Wait();
        }
        sink.write("]}}", 3);
        sink.done();
        return true;
      });
    });
    auto qd = Executor(server.url());
    auto [ctx, cancel] = sdk::core::WithCancel(sdk::core::Context());
    std::thread canceller([&, cancel = cancel, end] {
      // Only the stalling case opens the gate, so in the others this thread ends at once instead
      // of waiting out the 60 s.
      if (end != End::kStall) return;
      stalled.Wait();
      cancel();
    });
    auto resp = qd->Execute(ctx, Batch({Query("A", R"({"expr":"up","range":true})")}));
    // Frees the stalled handler, without which the server could not shut down. In the other cases
    // nobody waits on it.
    release.Open();
    canceller.join();
    ASSERT_EQ(resp->Responses.size(), 1u);
    const auto& r = resp->Responses.at("A");
    switch (end) {
      case End::kWhole:
        ASSERT_FALSE(r.Error) << r.Error.message();
        ASSERT_EQ(r.Frames.size(), std::size_t{kSeries});
        EXPECT_EQ(r.Frames.back()->Fields[1]->Labels->at("s"), std::to_string(kSeries - 1));
        EXPECT_EQ(r.Frames.back()->Fields[1]->Values<double>().size(), 40u);
        break;
      case End::kBreakOff:
        ASSERT_TRUE(r.Error);
        EXPECT_EQ(r.ErrorSource.raw(), "downstream");
        // The series read before the break are dropped: what remains is a single frame without
        // rows.
        EXPECT_EQ(r.Frames.size(), 1u);
        EXPECT_EQ(r.Frames[0]->Rows(), 0u);
        break;
      case End::kStall:
        ASSERT_TRUE(r.Error);
        EXPECT_TRUE(sdk::core::Is(r.Error, sdk::core::Canceled())) << r.Error.message();
        break;
    }
  }
}

TEST(Decoration, NamesAndStats) {
  struct Case {
    std::string legend;
    sdk::data::Labels labels;
    std::string want;
  };
  // An empty legend prints the metric name and sorted labels, or the expression when there are no
  // labels. "__auto" gives an empty name for a labelled series and the expression for one without
  // labels. In a template, a label the series lacks becomes empty text.
  std::vector<Case> cases = {
      {"", {{"__name__", "up"}}, "up"},
      {"", {{"__name__", "up"}, {"job", "n\"1"}, {"instance", "h"}}, R"(up{instance="h", job="n\"1"})"},
      // Parts sort as whole texts: "a1=" comes before "a=".
      {"", {{"a", "x"}, {"a1", "y"}, {"b", "\x7f"}}, R"({a1="y", a="x", b="\x7f"})"},
      {"", {}, "rate(x[1m])"},
      {"__auto", {{"job", "a"}}, ""},
      {"__auto", {}, "rate(x[1m])"},
      {"{{ job }}/{{nope}}{{job}}", {{"job", "a"}}, "a/a"},
      {"{{nope}}", {{"job", "a"}}, ""},
  };
  for (const auto& c : cases) {
    models::Query q;
    q.Expr = "rate(x[1m])";
    q.LegendFormat = c.legend;
    sdk::data::Field f("Value", c.labels, std::vector<double>{});
    EXPECT_EQ(GetName(q, f), c.want) << c.legend;
  }
  sdk::backend::Header h;
  // Covers a parameter to skip (desc), a value in exponent form (1e3 read as 1000) and a metric
  // that is not reported (other).
  h.Add("Server-Timing", "bytes_processed;desc=x;val=1e3, other;dur=1");
  // A second header of the same name must be read too. Its dur is not a number, so the value comes
  // from val, which is 7.
  h.Add("Server-Timing", "samples_processed;dur=abc;val=7");
  auto stats = ParseQueryStats(h, "exemplar");
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].DisplayName, "Exemplar: Bytes processed");
  EXPECT_EQ(stats[0].Unit, "decbytes");
  EXPECT_EQ(stats[0].Value, 1000);
  EXPECT_EQ(stats[1].Value, 7);
  for (int code : {405, 406, 412, 413, 414, 416, 417, 426, 431, 501})
    EXPECT_EQ(SourceFromHTTPStatus(code).raw(), "plugin");
  // Statuses outside the list above fall to downstream, among them 0, which is no HTTP status at
  // all.
  for (int code : {0, 400, 401, 404, 422, 500, 502, 503})
    EXPECT_EQ(SourceFromHTTPStatus(code).raw(), "downstream");
}

}  // namespace
}  // namespace promlib::querydata
