/*
 * Tests Manager against a fake instance manager that either fails with a chosen error or hands out
 * an instance supporting queries alone. The first test changes the error between calls to see how
 * a lookup failure is reported with and without an error source. The second lets the lookup
 * succeed and checks that the operations the instance lacks are refused.
 */
#include "sdk/internal/automanagement/automanagement.h"

#include <gtest/gtest.h>

#include "sdk/experimental/status/status.h"

namespace sdk::internal::automanagement {
namespace {

using namespace sdk::backend;  // NOLINT

// Inherits both Instance and QueryDataHandler, which is what lets Manager's cross-cast succeed for
// queries and fail for the other interfaces.
struct OnlyQueries : instancemgmt::Instance, QueryDataHandler {
  QueryDataResult QueryData(const core::Context&, const QueryDataRequest*) override {
    return {std::make_shared<QueryDataResponse>(), {}};
  }
};

// err is read on each Get, so a test can change the outcome after Manager has been built. While it
// is nil, each Get creates a new instance.
struct Lookup : instancemgmt::InstanceManager {
  core::Error err;
  core::Result<instancemgmt::InstancePtr> Get(const core::Context&, const PluginContext&) override {
    if (err) return err;
    return instancemgmt::InstancePtr(std::make_shared<OnlyQueries>());
  }
};

TEST(Manager, LookupFailures) {
  auto lookup = std::make_shared<Lookup>();
  Manager m(lookup);
  QueryDataRequest req;
  req.Queries = {DataQuery{"A"}, DataQuery{"B"}, DataQuery{"C"}};

  // This error has a source, so the failure is spread over A, B and C and the call itself
  // succeeds.
  lookup->err = experimental::status::DownstreamErrorf("settings unreadable");
  auto out = m.QueryData(core::Context(), &req);
  ASSERT_TRUE(out.response);
  EXPECT_TRUE(out.error.nil());
  ASSERT_EQ(out.response->Responses.size(), 3u) << "no query of the batch is left without a result";
  for (const auto& [ref, dr] : out.response->Responses) {
    EXPECT_EQ(dr.Error.message(), "settings unreadable");
    EXPECT_EQ(dr.ErrorSource.raw(), "downstream");
  }

  // A plain error has no source: the same three queries now give a null response and a call error.
  lookup->err = core::NewError("data source instance settings cannot be nil");
  out = m.QueryData(core::Context(), &req);
  EXPECT_FALSE(out.response);
  EXPECT_EQ(out.error.message(), "data source instance settings cannot be nil");

  CheckHealthRequest hreq;
  auto health = m.CheckHealth(core::Context(), &hreq);
  ASSERT_TRUE(health.response);
  EXPECT_EQ(health.response->Status, HealthStatus::ERROR);
  EXPECT_EQ(health.response->Message, "data source instance settings cannot be nil");
}

TEST(Manager, MissingOperationsAreUnimplemented) {
  Manager m(std::make_shared<Lookup>());
  QueryChunkedDataRequest chunked;
  // The null writer is never touched, because Manager returns before it would forward it.
  core::Error e = m.QueryChunkedData(core::Context(), &chunked, nullptr);
  EXPECT_EQ(e.kind(), core::ErrorKind::kGRPCStatus);
  // 12 is the gRPC status code UNIMPLEMENTED.
  EXPECT_EQ(e.code(), 12);
  EXPECT_EQ(e.message(), "unimplemented");
  CheckHealthRequest hreq;
  EXPECT_EQ(m.CheckHealth(core::Context(), &hreq).error.message(), "unimplemented");
  QueryDataRequest req;
  EXPECT_TRUE(m.QueryData(core::Context(), &req).response);
}

}  // namespace
}  // namespace sdk::internal::automanagement
