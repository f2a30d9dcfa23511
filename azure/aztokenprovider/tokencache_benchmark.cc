// The token cache's hit path: a usable token shared by many request threads.
#include <benchmark/benchmark.h>

#include "azure/aztokenprovider/tokencache.h"

namespace azure::aztokenprovider {
namespace {

// Its token has 1200 characters and lives an hour, so it stays usable for the first 58 minutes of
// a run. The long credential key makes the cost of building, hashing and comparing keys part of
// the measurement.
class StaticRetriever : public TokenRetriever {
 public:
  core::Result<AccessToken> GetAccessToken(const core::Context&, const std::vector<std::string>&) override {
    return AccessToken{std::string(1200, 't'), core::Clock::now() + std::chrono::hours(1)};
  }
  std::string GetCacheKey(const std::string& id) const override {
    return "azure|clientsecret|https://login.microsoftonline.com/|00000000-0000-0000-0000-000000000000|"
           "11111111-1111-1111-1111-111111111111|"
           "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08|" +
           id;
  }
  std::optional<core::TimePoint> GetExpiry() const override { return std::nullopt; }
  core::Error Init() override { return {}; }
};

void BM_CacheHit(benchmark::State& state) {
  // Function-local statics are shared by the benchmark threads and by both thread counts. The
  // first call fetches; while that token lasts, later calls measure two map lookups and a copy of
  // the token text.
  static const ConcurrentTokenCachePtr cache = NewConcurrentTokenCache();
  static const TokenRetrieverPtr retriever = std::make_shared<StaticRetriever>();
  const std::vector<std::string> scopes = {"https://prometheus.monitor.azure.com/.default"};
  const core::Context ctx;
  for (auto _ : state) {
    auto token = cache->GetAccessToken(ctx, retriever, scopes);
    benchmark::DoNotOptimize(token);
  }
}
BENCHMARK(BM_CacheHit)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
}  // namespace azure::aztokenprovider
