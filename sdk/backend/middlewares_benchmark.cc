// The handler chain's cost per call: an empty QueryData through every
// default middleware against the bare handler, in the same run.
#include <benchmark/benchmark.h>

#include "sdk/backend/log/log.h"
#include "sdk/backend/middlewares.h"

namespace sdk::backend {
namespace {

struct Empty : Handlers {
  QueryDataResult QueryData(const core::Context&, const QueryDataRequest*) override {
    return {std::make_shared<QueryDataResponse>(), {}};
  }
};

QueryDataRequest Request() {
  QueryDataRequest req;
  req.PluginContext.PluginID = "vistrel-nimbral-datasource";
  req.PluginContext.DataSourceInstanceSettings = std::make_shared<DataSourceInstanceSettings>();
  req.PluginContext.VistrelConfig = std::make_shared<const config::VistrelCfg>();
  req.Queries.push_back(DataQuery{"A"});
  return req;
}

void BM_BareHandler(benchmark::State& state) {
  auto h = std::make_shared<Empty>();
  QueryDataRequest req = Request();
  for (auto _ : state) benchmark::DoNotOptimize(h->QueryData(core::Context(), &req));
}
BENCHMARK(BM_BareHandler);

void BM_FullChain(benchmark::State& state) {
  // The logger writes its lines (the chain's real work) to a sink.
  log::SetDefaultWriter([](std::string_view l) { benchmark::DoNotOptimize(l.data()); });
  static auto chain = *HandlerFromMiddlewares(std::make_shared<Empty>(), *DefaultHandlerMiddlewares());
  QueryDataRequest req = Request();
  for (auto _ : state) benchmark::DoNotOptimize(chain->QueryData(core::Context(), &req));
}
BENCHMARK(BM_FullChain);

}  // namespace
}  // namespace sdk::backend
