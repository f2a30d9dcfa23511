/*
 * Samples traces by a strategy fetched over HTTP from a Jaeger-style sampling server. A background
 * thread, or a caller of PollNow, fetches the JSON, turns it into a sampler and swaps that in
 * under a mutex, while ShouldSample works on whichever sampler is current. A failed fetch or a bad
 * strategy leaves the current sampler in place. Shutdown stops the thread and waits for it.
 */
#include "sdk/backend/tracing/remote_sampler.h"

#include <httplib.h>
#include <simdjson.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "sdk/backend/log/log.h"
#include "sdk/core/thread.h"

namespace sdk::backend::tracing {
namespace {

constexpr const char* kDefaultSamplingURL = "http://localhost:5778/sampling";
// Operations beyond this many share the default strategy, so span names
// made from input cannot grow the table without end.
constexpr std::size_t kMaxOperations = 2000;

// fmt must hold exactly one conversion for a double. Output beyond 63 characters is cut off.
std::string FormatG(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// Jaeger's guaranteed-throughput sampler: the operation's probability, and
// at least the lower bound per second whatever that says.
class GuaranteedThroughput {
 public:
  GuaranteedThroughput(double probability, double lower_bound)
      : ratio_(TraceIDRatioBased(probability)), lower_(lower_bound) {}
  // Both samplers are asked every time, with no short circuit, so a trace picked by ratio also
  // draws on the lower bound. The bound therefore adds traces only when the ratio alone gives too
  // few.
  bool ShouldSample(const SamplingParameters& p) {
    bool by_ratio = ratio_->ShouldSample(p).sample;
    bool by_bound = lower_.Take();
    return by_ratio || by_bound;
  }

 private:
  std::shared_ptr<Sampler> ratio_;
  RateLimiter lower_;
};

// Keeps one guaranteed-throughput sampler per span name, adding a default one when a new name
// appears, and can cap the total with a limiter shared by all names.
class PerOperation : public Sampler {
 public:
  PerOperation(double default_probability, double lower_bound, double upper_bound,
               std::map<std::string, double> operations)
      : default_probability_(default_probability), lower_bound_(lower_bound) {
    // Zero, which the parser uses for a missing upper bound, leaves upper_ null and the total
    // uncapped.
    if (upper_bound > 0) upper_ = std::make_unique<RateLimiter>(upper_bound);
    // Operations named by the strategy are all entered, even past kMaxOperations; the limit stops
    // only the names added while sampling.
    for (const auto& [op, p] : operations)
      ops_.emplace(op, std::make_unique<GuaranteedThroughput>(p, lower_bound));
    description_ = FormatG("PerOperationSampler{default:%g", default_probability) +
                   FormatG(",lowerBound:%g", lower_bound) + FormatG(",upperBound:%g", upper_bound) +
                   ",operations:" + std::to_string(operations.size()) + "}";
  }
  SamplingResult ShouldSample(const SamplingParameters& p) override {
    // Used after mu_ is released. That works because entries are never erased and each sampler is
    // held by its own unique_ptr, so its address stays put as the map grows.
    GuaranteedThroughput* s = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = ops_.find(p.name);
      if (it == ops_.end() && ops_.size() < kMaxOperations) {
        it = ops_.emplace(p.name, std::make_unique<GuaranteedThroughput>(default_probability_, lower_bound_))
                 .first;
      }
      if (it != ops_.end()) s = it->second.get();
    }
    // With the table full, a new name is judged by the default probability alone, without a lower
    // bound of its own.
    bool sample = s ? s->ShouldSample(p) : TraceIDRatioBased(default_probability_)->ShouldSample(p).sample;
    // Asked only for traces already chosen, so rejected ones use up none of the upper bound.
    if (sample && upper_) sample = upper_->Take();
    return {sample, p.parent.trace_state};
  }
  std::string Description() const override { return description_; }

 private:
  double default_probability_;
  double lower_bound_;
  std::unique_ptr<RateLimiter> upper_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<GuaranteedThroughput>> ops_;
  std::string description_;
};

// simdjson keeps the number types apart: 1 is read as an int64 and 1.0 as a double, so each is
// tried in turn.
core::Result<double> Number(simdjson::dom::element e, const char* what) {
  double d = 0;
  if (e.is_double()) {
    d = e.get_double().value();
  } else if (e.is_int64()) {
    d = static_cast<double>(e.get_int64().value());
  } else if (e.is_uint64()) {
    d = static_cast<double>(e.get_uint64().value());
  } else {
    return core::NewError(std::string(what) + " is not a number");
  }
  // Written as a negated >= so that a NaN would be refused too.
  if (!(d >= 0)) return core::NewError(std::string(what) + " is negative");
  return d;
}

core::Result<double> Member(simdjson::dom::object o, const char* obj, const char* key) {
  auto v = o[key];
  if (v.error()) return core::NewError(std::string(obj) + " has no " + key);
  return Number(v.value(), key);
}

class Remote : public RemoteSampler {
 public:
  explicit Remote(RemoteSamplerOptions opts) : opts_(std::move(opts)) {
    if (opts_.url.empty()) opts_.url = kDefaultSamplingURL;
    // Serves until the first successful poll. Without an initial sampler, about one trace in a
    // thousand is sampled.
    current_ = opts_.initial ? opts_.initial : TraceIDRatioBased(0.001);
    // Started last, once url and current_ are set, since the thread uses both at once. If no
    // thread can be had, the initial sampler stays in use and PollNow still works.
    if (opts_.poll_in_background && !core::TryStartThread(poller_, [this] { Poll(); })) {
      log::DefaultLogger().Warn("Remote sampler not polling: no thread", {"url", opts_.url});
    }
  }
  ~Remote() override { Shutdown(); }

  SamplingResult ShouldSample(const SamplingParameters& p) override {
    // Holding a shared_ptr of its own keeps the sampler alive if a poll replaces it meanwhile, and
    // lets the decision run outside the lock.
    std::shared_ptr<Sampler> s;
    {
      std::lock_guard<std::mutex> lock(mu_);
      s = current_;
    }
    return s->ShouldSample(p);
  }
  std::string Description() const override { return "JaegerRemoteSampler{" + Current() + "}"; }
  std::string Current() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return current_->Description();
  }

  // May be called again, as the destructor does: after the first join the thread is no longer
  // joinable. The join waits for any fetch under way.
  void Shutdown() override {
    {
      // stop_ is set under the mutex so that the poller cannot miss the change between testing it
      // and going to sleep.
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (poller_.joinable() && poller_.get_id() != std::this_thread::get_id()) poller_.join();
  }

  // Fetching and parsing run without the lock, so slow network traffic does not hold up
  // ShouldSample; only the comparison and the swap are locked.
  core::Error PollNow() override {
    auto body = Fetch();
    if (!body.ok()) return body.error();
    auto s = SamplerFromStrategy(*body);
    if (!s.ok()) return core::Wrap(s.error(), "bad sampling strategy");
    std::lock_guard<std::mutex> lock(mu_);
    // The same strategy again keeps its sampler, with a rate limiter's
    // balance intact.
    if ((*s)->Description() != current_->Description()) current_ = *s;
    return core::Error();
  }

 private:
  // Polls once straight away, then after every interval. The lock is given up around PollNow,
  // which takes mu_ itself.
  void Poll() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      lock.unlock();
      if (core::Error e = PollNow()) {
        log::DefaultLogger().Debug("Failed to update sampling strategy", {"error", e});
      }
      lock.lock();
      // Sleeps for the interval but wakes early when Shutdown sets stop_.
      cv_.wait_for(lock, opts_.poll_interval, [this] { return stop_; });
    }
  }

  core::Result<std::string> Fetch() {
    const std::string& url = opts_.url;
    if (url.rfind("http://", 0) != 0) return core::NewError("sampling server URL must be http: " + url);
    std::size_t path_at = url.find('/', 7);
    std::string origin = url.substr(0, path_at);
    std::string path = path_at == std::string::npos ? "/" : url.substr(path_at);
    path += (path.find('?') == std::string::npos ? "?service=" : "&service=") +
            httplib::detail::encode_query_param(opts_.service_name);
    httplib::Client client(origin);
    // The timeouts keep a silent server from blocking the poller, and with it the join in
    // Shutdown, without end.
    client.set_connection_timeout(std::chrono::seconds(5));
    client.set_read_timeout(std::chrono::seconds(5));
    client.set_write_timeout(std::chrono::seconds(5));
    auto res = client.Get(path);
    if (!res) return core::NewError("sampling server: " + httplib::to_string(res.error()));
    if (res->status != 200) return core::NewError("sampling server: status " + std::to_string(res->status));
    return res->body;
  }

  RemoteSamplerOptions opts_;
  // Guards stop_ and current_.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::shared_ptr<Sampler> current_;
  std::thread poller_;
};

}  // namespace

std::shared_ptr<RemoteSampler> NewRemoteSampler(RemoteSamplerOptions opts) {
  return std::make_shared<Remote>(std::move(opts));
}

// Per-operation settings win: if operationSampling is an object, strategyType is not read at all.
// A required number that is missing, negative or not a number fails the whole strategy.
core::Result<std::shared_ptr<Sampler>> SamplerFromStrategy(std::string_view json) {
  // The parser owns the parsed document, so it must outlive every element, object and string_view
  // taken from it below.
  simdjson::dom::parser parser;
  simdjson::padded_string padded(json);
  simdjson::dom::element doc;
  if (parser.parse(padded).get(doc)) return core::NewError("not JSON");
  simdjson::dom::object root;
  if (doc.get_object().get(root)) return core::NewError("not a JSON object");

  simdjson::dom::object ops;
  // get returns an error code, where zero is success, so the negation means the object was found.
  if (!root["operationSampling"].get_object().get(ops)) {
    auto prob = Member(ops, "operationSampling", "defaultSamplingProbability");
    if (!prob.ok()) return prob.error();
    auto lower = Member(ops, "operationSampling", "defaultLowerBoundTracesPerSecond");
    if (!lower.ok()) return lower.error();
    double upper = 0;
    if (auto u = ops["defaultUpperBoundTracesPerSecond"]; !u.error()) {
      auto n = Number(u.value(), "defaultUpperBoundTracesPerSecond");
      if (!n.ok()) return n.error();
      upper = *n;
    }
    std::map<std::string, double> per_op;
    simdjson::dom::array list;
    // The list is optional; without it all operations start from the default probability.
    if (!ops["perOperationStrategies"].get_array().get(list)) {
      for (simdjson::dom::element item : list) {
        simdjson::dom::object o;
        std::string_view name;
        simdjson::dom::object ps;
        // The order matters: o must be filled before its members are read, and the short circuit
        // stops at the first failure.
        if (item.get_object().get(o) || o["operation"].get_string().get(name) ||
            o["probabilisticSampling"].get_object().get(ps)) {
          return core::NewError("perOperationStrategies entry needs operation and probabilisticSampling");
        }
        auto rate = Member(ps, "probabilisticSampling", "samplingRate");
        if (!rate.ok()) return rate.error();
        // Copies the name, which points into the parser's memory. If an operation is listed twice,
        // the later rate wins.
        per_op[std::string(name)] = *rate;
      }
    }
    return std::shared_ptr<Sampler>(std::make_shared<PerOperation>(*prob, *lower, upper, std::move(per_op)));
  }

  std::string type;
  // Accepts the type as a name or as a number, where 0 stands for PROBABILISTIC and 1 for
  // RATE_LIMITING.
  if (std::string_view t; !root["strategyType"].get_string().get(t)) {
    type = t;
  } else if (std::int64_t n; !root["strategyType"].get_int64().get(n)) {
    type = n == 0 ? "PROBABILISTIC" : n == 1 ? "RATE_LIMITING" : "";
  }
  if (type == "PROBABILISTIC") {
    simdjson::dom::object ps;
    if (root["probabilisticSampling"].get_object().get(ps)) return core::NewError("no probabilisticSampling");
    auto rate = Member(ps, "probabilisticSampling", "samplingRate");
    if (!rate.ok()) return rate.error();
    return TraceIDRatioBased(*rate);
  }
  if (type == "RATE_LIMITING") {
    simdjson::dom::object rl;
    if (root["rateLimitingSampling"].get_object().get(rl)) return core::NewError("no rateLimitingSampling");
    auto n = Member(rl, "rateLimitingSampling", "maxTracesPerSecond");
    if (!n.ok()) return n.error();
    return std::shared_ptr<Sampler>(std::make_shared<RateLimiter>(*n));
  }
  return core::NewError("unknown strategyType");
}

}  // namespace sdk::backend::tracing
