/*
 * Builds samplers from a type name and a number, and makes the per-span decisions. NewOtelSampler
 * picks the sampler, and the parent-based wrapper is left to the caller. Whatever the decision,
 * samplers defined here return the parent's trace state with it. Of these samplers only the rate
 * limiter changes after construction, so it alone takes a lock.
 */
#include "sdk/backend/tracing/sampler.h"

#include <algorithm>
#include <cstdio>

#include "sdk/backend/tracing/remote_sampler.h"

namespace sdk::backend::tracing {
namespace {

// fmt must hold one floating-point conversion to match v; output past 63 characters is cut.
std::string FormatG(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

class Constant : public Sampler {
 public:
  explicit Constant(bool sample) : sample_(sample) {}
  SamplingResult ShouldSample(const SamplingParameters& p) override {
    return {sample_, p.parent.trace_state};
  }
  std::string Description() const override { return sample_ ? "AlwaysOnSampler" : "AlwaysOffSampler"; }

 private:
  bool sample_;
};

class Ratio : public Sampler {
 public:
  explicit Ratio(double fraction) : description_(FormatG("TraceIDRatioBased{%g}", fraction)) {
    if (fraction >= 1) {
      // Kept apart from the cast below, which is undefined once the product no longer fits in 64
      // bits.
      always_ = true;
    } else if (fraction > 0) {
      // A fraction of 0.25 gives 2^61. Zero, negative and NaN fractions never get here and leave
      // the bound at 0, which no ID falls below.
      bound_ = static_cast<std::uint64_t>(fraction * 9223372036854775808.0);  // 2^63
    }
  }
  SamplingResult ShouldSample(const SamplingParameters& p) override {
    if (always_) return {true, p.parent.trace_state};
    std::uint64_t x = 0;
    // Reads the last eight bytes as a big-endian number; the shift below then drops its lowest bit
    // to match the 63-bit bound.
    for (int i = 8; i < 16; i++) x = (x << 8) | p.trace_id[i];
    return {(x >> 1) < bound_, p.parent.trace_state};
  }
  std::string Description() const override { return description_; }

 private:
  std::string description_;
  bool always_ = false;
  std::uint64_t bound_ = 0;
};

class Parent : public Sampler {
 public:
  explicit Parent(std::shared_ptr<Sampler> root) : root_(std::move(root)) {}
  SamplingResult ShouldSample(const SamplingParameters& p) override {
    if (!p.parent.IsValid()) return root_->ShouldSample(p);
    return {p.parent.IsSampled(), p.parent.trace_state};
  }
  std::string Description() const override {
    return "ParentBased{root:" + root_->Description() +
           ",remoteParentSampled:AlwaysOnSampler,remoteParentNotSampled:AlwaysOffSampler,"
           "localParentSampled:AlwaysOnSampler,localParentNotSampled:AlwaysOffSampler}";
  }
  // Passed on so that a root with background polling stops too.
  void Shutdown() override { root_->Shutdown(); }

 private:
  std::shared_ptr<Sampler> root_;
};

}  // namespace

std::shared_ptr<Sampler> AlwaysSample() { return std::make_shared<Constant>(true); }
std::shared_ptr<Sampler> NeverSample() { return std::make_shared<Constant>(false); }
std::shared_ptr<Sampler> TraceIDRatioBased(double fraction) { return std::make_shared<Ratio>(fraction); }
std::shared_ptr<Sampler> ParentBased(std::shared_ptr<Sampler> root) {
  return std::make_shared<Parent>(std::move(root));
}

RateLimiter::RateLimiter(double rps, NowFunc now)
    : description_(FormatG("RateLimitingSampler{%g}", rps)),
      rps_(rps),
      balance_(std::max(rps, 1.0)),
      max_balance_(std::max(rps, 1.0)),
      now_(now ? std::move(now) : NowFunc([] { return std::chrono::steady_clock::now(); })) {
  // Set here because now_ is declared after last_tick_ and so is not yet built when last_tick_ is
  // initialised.
  last_tick_ = now_();
}

bool RateLimiter::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  // With credit left the clock is not read; last_tick_ stays put, so that time is credited at the
  // next refill.
  if (balance_ >= 1) {
    balance_ -= 1;
    return true;
  }
  auto now = now_();
  double elapsed = std::chrono::duration<double>(now - last_tick_).count();
  // At 2 per second, 250 ms adds 0.5. The cap keeps a long idle time from building a larger burst.
  balance_ = std::min(max_balance_, balance_ + elapsed * rps_);
  // Moved even when the span is refused: the partial credit is already in balance_ and must not be
  // counted twice.
  last_tick_ = now;
  if (balance_ >= 1) {
    balance_ -= 1;
    return true;
  }
  return false;
}

SamplingResult RateLimiter::ShouldSample(const SamplingParameters& p) {
  return {Take(), p.parent.trace_state};
}

core::Result<std::shared_ptr<Sampler>> NewOtelSampler(const std::string& type, double param,
                                                      const std::string& remote_url,
                                                      const std::string& remote_service_name) {
  if (type.empty() || type == "const") {
    // Values beyond 0 and 1 count as the nearer end; those between, and NaN, reach the error.
    if (param >= 1) return AlwaysSample();
    if (param <= 0) return NeverSample();
    return core::NewError(FormatG("invalid Param for const SamplerType - must be 0 or 1: %f", param));
  }
  if (type == "probabilistic") return TraceIDRatioBased(param);
  if (type == "rateLimiting") return std::shared_ptr<Sampler>(std::make_shared<RateLimiter>(param));
  if (type == "remote") {
    RemoteSamplerOptions opts;
    opts.url = remote_url;
    opts.service_name = remote_service_name;
    // The parameter is only a starting ratio here, used until a fetched strategy replaces it.
    opts.initial = TraceIDRatioBased(param);
    return std::shared_ptr<Sampler>(NewRemoteSampler(std::move(opts)));
  }
  return core::NewError("invalid SamplerType type: " + type);
}

}  // namespace sdk::backend::tracing
