/*
 * Runs each sample error in one table through the downstream, HTTP downstream, cancellation and
 * status checks together, then checks tagging and the context holder. The samples are built in
 * memory with core's constructors; nothing is dialled.
 */
#include "sdk/experimental/status/status.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace sdk::experimental::status {
namespace {

using core::Error;
using core::NewError;
using core::Wrap;

TEST(Status, ClassificationTable) {
  Error refused = core::NetOpError("dial", "127.0.0.1:1", ECONNREFUSED, "connect: connection refused");
  Error eof_in_url = core::URLError("Get", "http://x", core::EOFError());
  // Expected results per error. A true downstream requires a true downstream_http, since the HTTP
  // check begins with the plain one; the reverse does not hold, as the refused row shows.
  struct Case {
    const char* name;
    Error err;
    bool downstream;
    bool downstream_http;
    bool cancelled;
    int status;
  } cases[] = {
      {"plain", NewError("x"), false, false, false, 500},
      {"downstreamf", DownstreamErrorf("bad: x"), true, true, false, 500},
      {"wrapped cancel", Wrap(core::Canceled(), "query"), true, true, true, 500},
      {"grpc cancelled", core::GRPCStatusError(1, "canceled"), true, true, true, 500},
      {"deadline", Wrap(core::DeadlineExceeded(), "q"), true, true, false, 504},
      {"net timeout", core::URLError("Get", "http://x", core::TimeoutError("i/o timeout")), true, true, false,
       504},
      {"refused", Wrap(refused, "request failed"), false, true, false, 502},
      {"dns not found", core::DNSError("h", true, "no such host"), false, true, false, 500},
      {"tls", core::TLSCertError("x509: certificate signed by unknown authority"), false, true, false, 500},
      {"eof in url", eof_in_url, false, true, false, 502},
      {"bare eof", core::EOFError(), false, false, false, 500},
      {"permission", Wrap(core::PermissionError("denied"), "open"), false, false, false, 401},
      {"plugin source", PluginError(NewError("p")), false, false, false, 500},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as the expectations below are shared by all rows.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsDownstreamError(c.err), c.downstream);
    EXPECT_EQ(IsDownstreamHTTPError(c.err), c.downstream_http);
    EXPECT_EQ(IsCancelledError(c.err), c.cancelled);
    EXPECT_EQ(StatusFromError(c.err), c.status);
  }
}

TEST(Status, ErrorWithSourceKeepsTextAndCause) {
  Error inner = NewError("inner");
  Error e = DownstreamError(inner);
  EXPECT_EQ(e.message(), "inner");
  EXPECT_TRUE(core::Is(e, inner));
  // Matches although text and cause differ, because both carry the downstream source;
  // IsDownstreamError depends on this.
  EXPECT_TRUE(core::Is(Wrap(e, "outer"), DownstreamError(NewError("other"))));
  EXPECT_EQ(SourceOf(Wrap(e, "x"))->String(), "downstream");
  // An invalid source is stored as given; the fallback happens in String().
  EXPECT_EQ(Source("bogus").String(), "plugin");
}

TEST(Status, HolderInContext) {
  // Without a holder, writing reports an error while reading falls back to plugin.
  EXPECT_EQ(WithSource(core::Context(), Source::Downstream()).message(),
            "the provided context does not have a status source");
  EXPECT_EQ(ErrorSourceFromContext(core::Context()).String(), "plugin");
  core::Context ctx = InitSource(core::Context());
  EXPECT_EQ(ErrorSourceFromContext(ctx).String(), "plugin");
  // ctx is not reassigned: the next read sees the change through the shared holder.
  EXPECT_TRUE(WithSource(ctx, Source::Downstream()).nil());
  EXPECT_EQ(ErrorSourceFromContext(ctx).String(), "downstream");
  EXPECT_EQ(StatusText(504), "Gateway Timeout");
  EXPECT_EQ(StatusText(299), "Internal Server Error");
}

}  // namespace
}  // namespace sdk::experimental::status
