/*
 * Checks sampler decisions, strategy parsing and remote polling through the public functions.
 * Trace IDs are built with chosen low bytes so that ratio decisions are exact, and the rate
 * limiter runs on a clock the test moves by hand. The remote tests talk to a local HTTP server
 * whose answer is set before each poll; one polls by hand, the other waits for the background poll
 * to show its effect.
 */
#include "sdk/backend/tracing/sampler.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "sdk/backend/tracing/remote_sampler.h"

namespace sdk::backend::tracing {
namespace {

// Puts low in the last eight bytes, most significant first, the order in which the ratio sampler
// reads them. The first byte is 1, so the ID is not all zero even when low is 0.
std::array<std::uint8_t, 16> TraceIDWithLow(std::uint64_t low) {
  std::array<std::uint8_t, 16> id{};
  id[0] = 1;
  for (int i = 0; i < 8; i++) id[15 - i] = static_cast<std::uint8_t>(low >> (8 * i));
  return id;
}

// SamplingParameters holds references, so the default parent and name must outlive the call; as
// arguments they last until the caller's full expression ends. The default parent is invalid,
// which makes the span a root.
bool Decide(Sampler& s, const std::array<std::uint8_t, 16>& id, const SpanContext& parent = {},
            const std::string& name = "op") {
  return s.ShouldSample({parent, id, name}).sample;
}

// An empty type behaves as "const", and type names are case-sensitive, so "Const" is refused. For
// "const", 7 and -1 count as on and off, while 0.5 fits neither.
TEST(Sampler, TypesAndParameters) {
  struct Case {
    const char* type;
    double param;
    const char* error;  // empty: a sampler
    const char* description;
  } cases[] = {
      {"", 1, "", "AlwaysOnSampler"},
      {"const", 7, "", "AlwaysOnSampler"},
      {"", 0, "", "AlwaysOffSampler"},
      {"const", -1, "", "AlwaysOffSampler"},
      {"", 0.5, "invalid Param for const SamplerType - must be 0 or 1: 0.500000", ""},
      {"probabilistic", 0.25, "", "TraceIDRatioBased{0.25}"},
      {"rateLimiting", 2, "", "RateLimitingSampler{2}"},
      {"Const", 1, "invalid SamplerType type: Const", ""},
      {"b3", 1, "invalid SamplerType type: b3", ""},
  };
  for (const auto& c : cases) {
    auto s = NewOtelSampler(c.type, c.param, "", "svc");
    if (*c.error != '\0') {
      ASSERT_FALSE(s.ok()) << c.type;
      EXPECT_EQ(s.error().message(), c.error);
      // A failed result holds no sampler, so the description check below must be skipped.
      continue;
    }
    ASSERT_TRUE(s.ok()) << c.type << " " << s.error().message();
    EXPECT_EQ((*s)->Description(), c.description);
  }
}

TEST(Sampler, TraceIDRatioDecidesByTheLow63Bits) {
  auto half = TraceIDRatioBased(0.5);
  // The bound for 0.5 is 2^62 over the low 8 bytes shifted right once.
  EXPECT_TRUE(Decide(*half, TraceIDWithLow((std::uint64_t{1} << 63) - 2)));
  // Halved, 2^63 is exactly 2^62, and the comparison is strict, so this is the first value
  // refused. The one above halves to 2^62 - 1 and passes.
  EXPECT_FALSE(Decide(*half, TraceIDWithLow(std::uint64_t{1} << 63)));
  EXPECT_TRUE(Decide(*half, TraceIDWithLow(0)));
  // With a ratio of 0 even the smallest ID is refused, and with 1 even the largest passes.
  EXPECT_FALSE(Decide(*TraceIDRatioBased(0), TraceIDWithLow(0)));
  EXPECT_TRUE(Decide(*TraceIDRatioBased(1), TraceIDWithLow(~std::uint64_t{0})));
  // Over many IDs the share comes out near the ratio.
  int sampled = 0;
  // The large odd multiplier wraps modulo 2^64 and scatters consecutive values over the range. The
  // IDs are the same on each run, so the count does not vary.
  for (std::uint64_t i = 0; i < 10000; i++)
    sampled += Decide(*half, TraceIDWithLow(i * 0x9E3779B97F4A7C15ull));
  EXPECT_GT(sampled, 4500);
  EXPECT_LT(sampled, 5500);
}

TEST(Sampler, ParentBasedFollowsTheParentAndKeepsItsTraceState) {
  auto s = ParentBased(NeverSample());
  SpanContext parent;
  parent.trace_id = TraceIDWithLow(1);
  // With both IDs nonzero the parent counts as valid, so its flags decide and the root is not
  // asked.
  parent.span_id[7] = 1;
  parent.flags = 1;
  parent.trace_state = "k=v";
  auto r = s->ShouldSample({parent, parent.trace_id, std::string("x")});
  EXPECT_TRUE(r.sample);
  EXPECT_EQ(r.trace_state, "k=v");
  parent.flags = 0;
  // The root would sample, but the parent's cleared flag wins. The first check was the reverse: a
  // sampled parent over a root that refuses.
  EXPECT_FALSE(ParentBased(AlwaysSample())->ShouldSample({parent, parent.trace_id, std::string("x")}).sample);
  // No parent: the root sampler decides.
  EXPECT_FALSE(Decide(*s, TraceIDWithLow(1)));
  EXPECT_TRUE(Decide(*ParentBased(AlwaysSample()), TraceIDWithLow(1)));
}

TEST(Sampler, RateLimiterBurstAndRefill) {
  // The limiter captures now by reference, so moving this variable moves its clock.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  RateLimiter limiter(2, [&] { return now; });
  auto id = TraceIDWithLow(1);
  // A burst: the first two, then nothing until time passes.
  EXPECT_TRUE(Decide(limiter, id));
  EXPECT_TRUE(Decide(limiter, id));
  EXPECT_FALSE(Decide(limiter, id));
  // The balance goes from 0 to 0.5, which is short of a whole span but is kept for the next call.
  now += std::chrono::milliseconds(250);  // half a span's worth
  EXPECT_FALSE(Decide(limiter, id));
  now += std::chrono::milliseconds(250);  // the other half
  EXPECT_TRUE(Decide(limiter, id));
  EXPECT_FALSE(Decide(limiter, id));
  // A long pause refills up to the burst size only.
  now += std::chrono::seconds(60);
  EXPECT_TRUE(Decide(limiter, id));
  EXPECT_TRUE(Decide(limiter, id));
  // Sixty seconds at 2 per second would earn 120 spans; the cap of 2 leaves nothing for a third.
  EXPECT_FALSE(Decide(limiter, id));
  // Over ten seconds, two per second.
  int sampled = 0;
  // The balance starts at 0 and each 100 ms step adds 0.2, so one call in five succeeds: 20 out of
  // 100.
  for (int i = 0; i < 100; i++) {
    now += std::chrono::milliseconds(100);
    sampled += Decide(limiter, id);
  }
  EXPECT_EQ(sampled, 20);
  // Below one per second the burst is still one span.
  RateLimiter slow(0.5, [&] { return now; });
  EXPECT_TRUE(Decide(slow, id));
  EXPECT_FALSE(Decide(slow, id));
  // Two seconds at 0.5 per second earn exactly one span.
  now += std::chrono::seconds(2);
  EXPECT_TRUE(Decide(slow, id));
}

// The strategy type may be a name or a number, and operationSampling wins when a plain strategy
// stands beside it. An upper bound left out is described as 0. One listed operation without its
// own rate refuses the whole document.
TEST(Sampler, StrategyDocuments) {
  struct Case {
    const char* json;
    const char* description;  // empty: refused
  } cases[] = {
      {R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":0.3}})",
       "TraceIDRatioBased{0.3}"},
      {R"({"strategyType":"RATE_LIMITING","rateLimitingSampling":{"maxTracesPerSecond":5}})",
       "RateLimitingSampler{5}"},
      {R"({"strategyType":1,"rateLimitingSampling":{"maxTracesPerSecond":3}})", "RateLimitingSampler{3}"},
      {R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":0.3},
          "operationSampling":{"defaultSamplingProbability":0.2,"defaultLowerBoundTracesPerSecond":1,
          "perOperationStrategies":[{"operation":"sdk.queryData","probabilisticSampling":{"samplingRate":1}}]}})",
       "PerOperationSampler{default:0.2,lowerBound:1,upperBound:0,operations:1}"},
      {R"({"operationSampling":{"defaultSamplingProbability":0.2,"defaultLowerBoundTracesPerSecond":0.5,
          "defaultUpperBoundTracesPerSecond":10,"perOperationStrategies":[]}})",
       "PerOperationSampler{default:0.2,lowerBound:0.5,upperBound:10,operations:0}"},
      {"not json", ""},
      {"[]", ""},
      {R"({"strategyType":"PROBABILISTIC"})", ""},
      {R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":"x"}})", ""},
      {R"({"strategyType":"RATE_LIMITING","rateLimitingSampling":{"maxTracesPerSecond":-1}})", ""},
      {R"({"strategyType":"OTHER"})", ""},
      {R"({"operationSampling":{"defaultSamplingProbability":0.2}})", ""},
      {R"({"operationSampling":{"defaultSamplingProbability":0.2,"defaultLowerBoundTracesPerSecond":1,
          "perOperationStrategies":[{"operation":"x"}]}})",
       ""},
  };
  for (const auto& c : cases) {
    auto s = SamplerFromStrategy(c.json);
    // An empty description marks a document that must be refused.
    if (*c.description == '\0') {
      EXPECT_FALSE(s.ok()) << c.json;
      continue;
    }
    ASSERT_TRUE(s.ok()) << c.json << ": " << s.error().message();
    EXPECT_EQ((*s)->Description(), c.description);
  }
}

TEST(Sampler, PerOperationStrategySamplesByOperationWithALowerBound) {
  auto s = SamplerFromStrategy(
      R"({"operationSampling":{"defaultSamplingProbability":0,"defaultLowerBoundTracesPerSecond":1,
          "perOperationStrategies":[{"operation":"always","probabilisticSampling":{"samplingRate":1}}]}})");
  ASSERT_TRUE(s.ok());
  auto id = TraceIDWithLow(1);
  // A rate of 1 passes each time, so five calls in a row are not held to the lower bound of one
  // per second.
  for (int i = 0; i < 5; i++) EXPECT_TRUE(Decide(**s, id, {}, "always"));
  // Probability 0, but the lower bound lets one through per second.
  EXPECT_TRUE(Decide(**s, id, {}, "other"));
  // The one-span allowance went to the call just before, and the zero probability offers no other
  // way through.
  EXPECT_FALSE(Decide(**s, id, {}, "other"));
}

// The sampling server: answers what the test sets.
class StrategyServer {
 public:
  StrategyServer() {
    srv_.Get("/sampling", [this](const httplib::Request& req, httplib::Response& res) {
      // Handlers run on the server's threads while the test sets answers and reads the service
      // name, so these fields are shared under mu_.
      std::lock_guard<std::mutex> lock(mu_);
      last_service_ = req.get_param_value("service");
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    // Binding before the thread starts fixes the port, so url() is right as soon as the
    // constructor returns.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~StrategyServer() { Stop(); }
  void Stop() {
    srv_.stop();
    // The thread must be joined before it is destroyed, or the process terminates. The check lets
    // a test call Stop early and the destructor call it again.
    if (thread_.joinable()) thread_.join();
  }
  void Answer(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string LastService() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_service_;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/sampling"; }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::string last_service_;
};

TEST(Sampler, RemoteSamplerSwitchesAndKeepsItsLastGoodStrategy) {
  StrategyServer server;
  RemoteSamplerOptions opts;
  opts.url = server.url();
  opts.service_name = "vistrel-nimbral-datasource";
  opts.initial = TraceIDRatioBased(0.5);
  // Without background polling the strategy can change only at the PollNow calls below, so each
  // check sees a known state.
  opts.poll_in_background = false;
  auto remote = NewRemoteSampler(opts);
  EXPECT_EQ(remote->Current(), "TraceIDRatioBased{0.5}");

  server.Answer(200, R"({"strategyType":"RATE_LIMITING","rateLimitingSampling":{"maxTracesPerSecond":4}})");
  // An error converts to true when something failed, so false here means the poll succeeded.
  EXPECT_FALSE(remote->PollNow());
  EXPECT_EQ(server.LastService(), "vistrel-nimbral-datasource");
  EXPECT_EQ(remote->Current(), "RateLimitingSampler{4}");
  // The rate limiter now decides: a burst of four.
  int sampled = 0;
  for (int i = 0; i < 10; i++) sampled += Decide(*remote, TraceIDWithLow(0));
  // The burst is four. The fifth leaves room for one refilled span if the loop takes a quarter of
  // a second of real time.
  EXPECT_LE(sampled, 5);
  EXPECT_GE(sampled, 4);

  server.Answer(200, R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":1}})");
  EXPECT_FALSE(remote->PollNow());
  EXPECT_EQ(remote->Current(), "TraceIDRatioBased{1}");

  // Garbage, an error status and a dead server keep the last strategy.
  server.Answer(200, "{\"strategyType\":");
  EXPECT_TRUE(remote->PollNow());
  server.Answer(500, "oops");
  EXPECT_TRUE(remote->PollNow());
  server.Stop();
  EXPECT_TRUE(remote->PollNow());
  // Three failed polls of different kinds have passed, and the strategy from the last success
  // still stands.
  EXPECT_EQ(remote->Current(), "TraceIDRatioBased{1}");
  EXPECT_TRUE(Decide(*remote, TraceIDWithLow(~std::uint64_t{0})));
}

TEST(Sampler, RemoteSamplerPollsInTheBackgroundUntilShutdown) {
  StrategyServer server;
  // Set before the sampler exists, since its first poll may come at once. The rate differs from
  // the initial 0.5, so the switch can be seen.
  server.Answer(200, R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":0.125}})");
  auto s = NewOtelSampler("remote", 0.5, server.url(), "svc");
  ASSERT_TRUE(s.ok());
  // The factory returns the base type, and Current exists only on RemoteSampler.
  auto* remote = dynamic_cast<RemoteSampler*>(s->get());
  ASSERT_NE(remote, nullptr);
  // The first poll happens at start; wait for it by its effect.
  for (int i = 0; i < 6000 && remote->Current() != "TraceIDRatioBased{0.125}"; i++) {
    // Up to 6000 waits of 10 ms give a slow machine about a minute, while a fast one leaves the
    // loop early.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(remote->Current(), "TraceIDRatioBased{0.125}");
  EXPECT_EQ(server.LastService(), "svc");
  (*s)->Shutdown();
}

}  // namespace
}  // namespace sdk::backend::tracing
