/*
 * Tests what the handlers add to a call's context, without starting a service. One test sends
 * response bodies through the contextual middlewares to see the size limit at work; the other
 * builds the context for each kind of call and reads the limit middleware and the user back out of
 * it.
 */
#include "pkg/datasource.h"

#include <gtest/gtest.h>

#include "azure/azusercontext/azusercontext.h"
#include "sdk/backend/httpclient/httpclient.h"
#include "sdk/config/config.h"

namespace pkg {
namespace {

namespace httpclient = sdk::backend::httpclient;

// Sends one request through the call's contextual middlewares to a server
// stand-in that answers with `size` bytes, and reads the whole body.
sdk::core::Error FetchThrough(const core::Context& ctx, std::size_t size) {
  // The lambda holds its own shared reference to the body, so the bytes stay alive for as long as
  // the round tripper or a response needs them.
  auto body = std::make_shared<const std::string>(size, 'x');
  httpclient::RoundTripperPtr rt = httpclient::RoundTripperFunc(
      [body](const core::Context&, httpclient::Request) -> core::Result<httpclient::Response> {
        httpclient::Response r;
        r.StatusCode = 200;
        r.Body = httpclient::NewBytesBody(body);
        return r;
      });
  httpclient::Options opts;
  // Each middleware wraps the tripper built so far, so the last one in the list ends up outermost.
  for (auto& mw : httpclient::ContextualMiddlewareFromContext(ctx)) rt = mw.CreateMiddleware(opts, rt);
  httpclient::Request req;
  req.URL = "http://127.0.0.1/";
  auto resp = rt->RoundTrip(ctx, std::move(req));
  // A failure can surface in the round trip or only while the body is read; both reach the caller
  // as the same kind of result.
  if (!resp.ok()) return resp.error();
  auto all = httpclient::ReadAll(*resp->Body);
  resp->Body->Close();
  return all.error();
}

TEST(Datasource, ResponseLimitFromTheHostConfiguration) {
  auto limited = sdk::config::WithVistrelConfig(
      core::Context(), std::make_shared<const sdk::config::VistrelCfg>(
                           std::map<std::string, std::string>{{"VL_RESPONSE_LIMIT", "1000"}}));
  core::Context ctx = ContextualMiddlewares(limited);
  auto mws = httpclient::ContextualMiddlewareFromContext(ctx);
  ASSERT_EQ(mws.size(), 1u);
  EXPECT_EQ(mws[0].MiddlewareName(), "response-limit");
  // The limit is inclusive: with 1000 configured, 1000 bytes pass and 1001 bytes give
  // ErrResponseBodyTooLarge.
  EXPECT_TRUE(FetchThrough(ctx, 1000).nil());
  EXPECT_TRUE(sdk::core::Is(FetchThrough(ctx, 1001), httpclient::ErrResponseBodyTooLarge()));
  // Without the key the middleware is there with no limit.
  EXPECT_TRUE(FetchThrough(ContextualMiddlewares(core::Context()), 1 << 20).nil());
}

// Every call reaches the service with the response limit and the caller.
TEST(Datasource, EachCallCarriesTheLimitAndTheCallingUser) {
  auto user = std::make_shared<const backend::User>(backend::User{"ada", "Ada", "", "Viewer"});
  backend::QueryDataRequest q;
  q.PluginContext.User = user;
  q.Headers = {{"Authorization", "Bearer from-query"}};
  backend::CallResourceRequest r;
  r.PluginContext.User = user;
  // Resource requests keep a list of values per header, whereas the query and health requests hold
  // a single string.
  r.Headers = {{"Authorization", {"Bearer from-resource"}}};
  backend::CheckHealthRequest h;
  h.PluginContext.User = user;
  h.Headers = {{"Authorization", "Bearer from-health"}};
  const struct {
    const char* name;
    core::Context ctx;
    const char* token;
  } cases[] = {
      {"query", QueryDataContext(core::Context(), &q), "from-query"},
      {"resource", CallResourceContext(core::Context(), &r), "from-resource"},
      {"health", CheckHealthContext(core::Context(), &h), "from-health"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mws = httpclient::ContextualMiddlewareFromContext(c.ctx);
    // Exactly one entry, whichever of limit and user was attached first.
    ASSERT_EQ(mws.size(), 1u);
    EXPECT_EQ(mws[0].MiddlewareName(), "response-limit");
    auto [caller, present] = azure::azusercontext::GetCurrentUser(c.ctx);
    ASSERT_TRUE(present);
    EXPECT_EQ(caller.User, user);
    // The token is expected without its "Bearer " prefix, and it differs per row so that a mix-up
    // between the request kinds would show.
    EXPECT_EQ(caller.AccessToken, c.token);
  }
}

}  // namespace
}  // namespace pkg
