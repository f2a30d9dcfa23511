// The middleware contract, the chain and each default middleware, against an
// in-memory transport.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "sdk/backend/httpclient/httpclient.h"
#include "sdk/backend/httpclient/transport.h"
#include "sdk/backend/log/log.h"
#include "sdk/backend/metrics/metrics.h"
#include "sdk/backend/tracing/tracing.h"
#include "sdk/backend/useragent/useragent.h"
#include "sdk/config/config.h"
#include "sdk/experimental/status/status.h"

namespace sdk::backend::httpclient {
namespace {

namespace status = experimental::status;

// Answers every request with a fixed status and body and remembers the last
// request it saw.
struct FakeServer {
  int status = 200;
  std::string body = "0123456789012345678901234";  // 25 bytes
  core::Error fail;
  Request last;
  int calls = 0;

  RoundTripperPtr Transport() {
    return RoundTripperFunc([this](const core::Context&, Request req) -> core::Result<Response> {
      calls++;
      last = req;
      if (fail) return fail;
      Response r;
      r.StatusCode = status;
      r.Body = NewBytesBody(std::make_shared<const std::string>(body));
      return r;
    });
  }
};

RoundTripperPtr Chain(const Middlewares& list, FakeServer& server, Options opts = {}) {
  opts.Middlewares = list;
  auto rt = RoundTripperFromMiddlewares(list, server.Transport(), opts);
  EXPECT_TRUE(rt.ok()) << rt.error().message();
  return rt.ok() ? rt.value() : nullptr;
}

core::Result<Response> Send(const RoundTripperPtr& rt, const core::Context& ctx = {}, Request req = {}) {
  if (req.URL.empty()) req.URL = "http://prom.example:9090/api/v1/query";
  return rt->RoundTrip(ctx, std::move(req));
}

Middleware Tag(const std::string& name, bool named = true) {
  MiddlewareFunc fn = [name](const Options&, RoundTripperPtr next) {
    return RoundTripperFunc([name, next](const core::Context& ctx, Request req) {
      req.Header.Add("X-Order", name);
      return next->RoundTrip(ctx, std::move(req));
    });
  };
  return named ? Middleware(name, fn) : Middleware(fn);
}

// Collects log lines of the default logger while alive.
class LogCapture {
 public:
  LogCapture() {
    log::SetDefaultWriter([this](std::string_view line) { lines.emplace_back(line); }, log::Level::kDebug);
  }
  ~LogCapture() {
    log::SetDefaultWriter([](std::string_view line) { fwrite(line.data(), 1, line.size(), stderr); });
  }
  int Count(const std::string& needle) const {
    int n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
  std::vector<std::string> lines;
};

TEST(ChainTest, FirstMiddlewareIsOutermost) {
  FakeServer server;
  auto rt = Chain({Tag("A"), Tag("B"), Tag("u", false), Tag("u", false)}, server);
  ASSERT_TRUE(Send(rt).ok());
  EXPECT_EQ(*server.last.Header.Values("X-Order"), (std::vector<std::string>{"A", "B", "u", "u"}));
}

TEST(ChainTest, DuplicateNamesFailTheChain) {
  FakeServer server;
  Options opts;
  opts.Middlewares = Middlewares{TracingMiddleware(), Tag("x"), TracingMiddleware()};
  auto rt = RoundTripperFromMiddlewares(*opts.Middlewares, server.Transport(), opts);
  ASSERT_FALSE(rt.ok());
  EXPECT_EQ(rt.error().message(), "middleware with name Tracing already exists");

  Options client;
  client.Middlewares = Middlewares{Tag("Same"), Tag("Same")};
  auto c = New(client);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "middleware with name Same already exists");

  // Names compare exactly.
  opts.Middlewares = Middlewares{Tag("a"), Tag("A")};
  EXPECT_TRUE(RoundTripperFromMiddlewares(*opts.Middlewares, server.Transport(), opts).ok());
}

TEST(ChainTest, DefaultListInOrder) {
  std::vector<std::string> names;
  for (const auto& m : DefaultMiddlewares()) names.push_back(m.MiddlewareName());
  EXPECT_EQ(names, (std::vector<std::string>{"Tracing", "datasource_metrics", "BasicAuth", "CustomHeaders",
                                             "UserAgent", "contextual-middleware", "ErrorSource",
                                             "response-limit"}));
}

TEST(ChainTest, AbsentListMeansDefaultsAndEmptyMeansNone) {
  Options bare{};
  bare.Middlewares = Middlewares{};
  auto c = New(bare);
  ASSERT_TRUE(c.ok());
  EXPECT_NE(std::dynamic_pointer_cast<Transport>(c.value()->Transport), nullptr);

  auto d = New(Options{});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(std::dynamic_pointer_cast<Transport>(d.value()->Transport), nullptr);
  EXPECT_EQ(d.value()->Timeout, std::chrono::seconds(30));
}

TEST(ChainTest, ProviderHooksRunInOrder) {
  std::vector<std::string> calls;
  ProviderOptions po;
  po.Middlewares = Middlewares{};
  po.ConfigureMiddleware = [&](const Options&, Middlewares m) {
    calls.push_back("provider-middleware:" + std::to_string(m.size()));
    return m;
  };
  po.ConfigureTransport = [&](const Options&, Transport&) { calls.push_back("provider-transport"); };
  po.ConfigureTLSConfig = [&](const Options&, TLSConfig& c) {
    calls.push_back("provider-tls");
    c.ServerName = "from-provider";
  };
  po.ConfigureClient = [&](const Options&, Client&) { calls.push_back("provider-client"); };
  Provider p = NewProvider(po);

  Options o;
  o.Middlewares = Middlewares{Tag("A")};
  o.ConfigureMiddleware = [&](const Options&, Middlewares m) {
    calls.push_back("options-middleware:" + std::to_string(m.size()));
    m.push_back(Tag("B"));
    return m;
  };
  o.ConfigureTransport = [&](const Options&, Transport&) { calls.push_back("options-transport"); };
  o.ConfigureTLSConfig = [&](const Options&, TLSConfig&) { calls.push_back("options-tls"); };
  o.ConfigureClient = [&](const Options&, Client&) { calls.push_back("options-client"); };
  Transport* transport = nullptr;
  auto user_hook = o.ConfigureTransport;
  o.ConfigureTransport = [&, user_hook](const Options& oo, Transport& t) {
    user_hook(oo, t);
    transport = &t;
  };
  auto c = p.New(o);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(calls, (std::vector<std::string>{"options-tls", "options-transport", "options-middleware:1",
                                             "provider-middleware:2", "options-client", "provider-tls",
                                             "provider-transport", "provider-client"}));
  ASSERT_NE(transport, nullptr);
  EXPECT_EQ(transport->Config().TLS.ServerName, "from-provider");
}

TEST(MiddlewareTest, BasicAuthKeepsAnExistingAuthorization) {
  FakeServer server;
  Options o;
  o.BasicAuth = BasicAuthOptions{"user", "pass"};
  auto rt = Chain({BasicAuthenticationMiddleware()}, server, o);
  ASSERT_TRUE(Send(rt).ok());
  EXPECT_EQ(server.last.Header.Get("Authorization"), "Basic dXNlcjpwYXNz");
  Request own;
  own.Header.Set("Authorization", "Bearer t");
  ASSERT_TRUE(Send(rt, {}, own).ok());
  EXPECT_EQ(server.last.Header.Get("Authorization"), "Bearer t");
}

TEST(MiddlewareTest, CustomHeadersReplaceAndSetHost) {
  FakeServer server;
  Options o;
  o.Header.Add("X-A", "1");
  o.Header.Add("X-A", "2");
  o.Header.Add("host", "h.example");
  auto rt = Chain({CustomHeadersMiddleware()}, server, o);
  Request req;
  req.Header.Add("X-A", "old");
  req.Header.Add("X-B", "keep");
  ASSERT_TRUE(Send(rt, {}, req).ok());
  EXPECT_EQ(*server.last.Header.Values("X-A"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(server.last.Header.Get("X-B"), "keep");
  EXPECT_EQ(server.last.Host, "h.example");
  EXPECT_FALSE(server.last.Header.Has("Host"));
}

TEST(MiddlewareTest, UserAgent) {
  FakeServer server;
  auto rt = Chain({UserAgentMiddleware()}, server);
  const std::string suffix = " vistrel-nimbral-datasource/1.0.11";

  ASSERT_TRUE(Send(rt).ok());
  EXPECT_EQ(server.last.Header.Get("User-Agent"), "Vistrel" + suffix);

  auto ua = useragent::UserAgent::Parse("Vistrel/10.4.1-pre (darwin; arm64)");
  ASSERT_TRUE(ua.ok());
  core::Context ctx =
      useragent::WithUserAgent(core::Context(), std::make_shared<useragent::UserAgent>(ua.value()));
  ASSERT_TRUE(Send(rt, ctx).ok());
  EXPECT_EQ(server.last.Header.Get("User-Agent"), "Vistrel/10.4.1-pre (darwin; arm64)" + suffix);

  Request own;
  own.Header.Set("User-Agent", "mine");
  ASSERT_TRUE(Send(rt, ctx, own).ok());
  EXPECT_EQ(server.last.Header.Get("User-Agent"), "mine");
}

TEST(MiddlewareTest, UserAgentWithoutBuildInfo) {
  LogCapture logs;
  SetBuildInfoFunc([]() -> core::Result<PluginBuildInfo> { return core::NewError("no build info"); });
  Middleware m = UserAgentMiddleware();
  SetBuildInfoFunc(nullptr);
  FakeServer server;
  ASSERT_TRUE(Send(Chain({m}, server)).ok());
  EXPECT_FALSE(server.last.Header.Has("User-Agent"));
  EXPECT_EQ(logs.Count("failed to get plugin build info, HTTP requests will not have a user agent set"), 1);
}

TEST(MiddlewareTest, ErrorSourceMarksDownstreamFailures) {
  struct Case {
    const char* name;
    core::Error err;
    bool downstream;
  };
  const Case cases[] = {
      {"reset", core::NetOpError("read", "1.2.3.4:80", ECONNRESET, "read: connection reset by peer"), true},
      {"refused", core::NetOpError("dial", "1.2.3.4:80", ECONNREFUSED, "connection refused"), true},
      {"dns", core::DNSError("x", true, "no such host"), true},
      {"certificate", core::TLSCertError("x509: certificate signed by unknown authority"), true},
      {"timeout", core::TimeoutError("i/o timeout"), true},
      {"plain", core::NewError("token acquisition failed"), false},
      {"permission", core::NetOpError("dial", "1.2.3.4:80", EACCES, "permission denied"), false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeServer server;
    server.fail = tc.err;
    auto r = Send(Chain({ErrorSourceMiddleware()}, server));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(status::IsDownstreamError(r.error()), tc.downstream);
    EXPECT_TRUE(core::Is(r.error(), tc.err));  // the cause stays attached
    EXPECT_EQ(r.error().message(), tc.err.message());
  }
}

struct LimitCase {
  const char* name;
  std::optional<std::int64_t> override_limit;
  const char* host_limit;
  const char* env_limit;
  std::int64_t own;
  std::int64_t want;  // 0: not limited
};

class ResponseLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ResponseLimitTest, Precedence) {
  const LimitCase& tc = GetParam();
  if (tc.env_limit != nullptr) {
    setenv("VL_DATAPROXY_RESPONSE_LIMIT", tc.env_limit, 1);
  } else {
    unsetenv("VL_DATAPROXY_RESPONSE_LIMIT");
  }
  FakeServer server;
  server.body = std::string(100, 'b');
  auto rt = Chain({ResponseLimitMiddleware(tc.own)}, server);
  unsetenv("VL_DATAPROXY_RESPONSE_LIMIT");
  core::Context ctx;
  if (tc.host_limit != nullptr) {
    ctx = config::WithVistrelConfig(
        ctx, std::make_shared<config::VistrelCfg>(
                 std::map<std::string, std::string>{{"VL_RESPONSE_LIMIT", tc.host_limit}}));
  }
  if (tc.override_limit) ctx = WithResponseLimit(ctx, *tc.override_limit);
  auto r = Send(rt, ctx);
  ASSERT_TRUE(r.ok());
  auto body = ReadAll(*r.value().Body);
  if (tc.want == 0) {
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body.value().size(), 100u);
  } else {
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().message(),
              "error: http: response body too large, response limit is set to: " + std::to_string(tc.want));
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, ResponseLimitTest,
                         ::testing::Values(LimitCase{"nothing set", std::nullopt, nullptr, nullptr, 0, 0},
                                           LimitCase{"own limit", std::nullopt, nullptr, nullptr, 10, 10},
                                           LimitCase{"env beats own", std::nullopt, nullptr, "20", 10, 20},
                                           LimitCase{"bad env ignored", std::nullopt, nullptr, "abc", 10, 10},
                                           LimitCase{"negative env ignored", std::nullopt, nullptr, "-5", 0,
                                                     0},
                                           LimitCase{"host beats env", std::nullopt, "30", "20", 10, 30},
                                           LimitCase{"override beats host", 40, "30", "20", 10, 40},
                                           LimitCase{"zero override falls through", 0, "30", nullptr, 10, 30},
                                           LimitCase{"limit above the body", 1000, nullptr, nullptr, 0, 0}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& c : n) {
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });

TEST(BodyTest, MaxBytesReaderStopsAtTheLimitAndWarnsOnce) {
  LogCapture logs;
  FakeServer server;
  Options o;
  o.Labels = {{"datasource_uid", "u1"}, {"datasource_name", "n1"}};
  auto rt = Chain({ResponseLimitMiddleware(10)}, server, o);
  auto r = Send(rt);
  ASSERT_TRUE(r.ok());
  std::string got;
  char buf[4];
  core::Error first_err;
  for (int i = 0; i < 10; i++) {  // keeps reading after the error
    ReadResult rr = r.value().Body->Read(buf, sizeof(buf));
    got.append(buf, rr.n);
    if (rr.err && !first_err) first_err = rr.err;
  }
  EXPECT_EQ(got, "0123456789");
  EXPECT_TRUE(core::Is(first_err, ErrResponseBodyTooLarge()));
  EXPECT_EQ(logs.Count("downstream response body exceeded limit"), 1);
  EXPECT_EQ(logs.Count("\"limit_bytes\":10"), 1);
  EXPECT_EQ(logs.Count("\"datasource_uid\":\"u1\""), 1);
}

TEST(BodyTest, ExactLimitAndZeroLengthReads) {
  Body b = MaxBytesReader(NewBytesBody(std::make_shared<const std::string>("abcde")), 5);
  char buf[16];
  EXPECT_EQ(b->Read(buf, 0).n, 0u);
  auto all = ReadAll(*b);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.value(), "abcde");
}

TEST(BodyTest, SwitchingProtocolsIsNeverWrapped) {
  FakeServer server;
  server.status = 101;
  Options o;
  o.Labels = {{"datasource_type", "prometheus"}};
  auto rt = Chain({DataSourceMetricsMiddleware(), ResponseLimitMiddleware(10)}, server, o);
  auto r = Send(rt);
  ASSERT_TRUE(r.ok());
  auto body = ReadAll(*r.value().Body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body.value().size(), 25u);
}

TEST(MetricsTest, CountsRequestsAndSizes) {
  FakeServer server;
  Options o;
  o.Labels = {{"datasource_type", "1prom etheus"}};
  auto rt = Chain({DataSourceMetricsMiddleware()}, server, o);
  core::Context ctx = WithEndpoint(core::Context(), "queryData");
  for (int i = 0; i < 3; i++) {
    auto r = Send(rt, ctx);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(ReadAll(*r.value().Body).ok());
    r.value().Body->Close();
  }
  auto text = metrics::GatherText();
  ASSERT_TRUE(text.ok());
  const std::string& t = text.value();
  EXPECT_NE(t.find("plugins_datasource_request_total{code=\"200\",datasource_type=\"prom_etheus\",endpoint="
                   "\"queryData\",method=\"get\",secure_socks_ds_proxy_enabled=\"false\"} 3"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("plugins_datasource_response_size{datasource_type=\"prom_etheus\",endpoint=\"queryData\","
                   "secure_socks_ds_proxy_enabled=\"false\"} 25"),
            std::string::npos);
  EXPECT_NE(t.find("plugins_datasource_response_size_bytes_count{datasource_type=\"prom_etheus\""),
            std::string::npos);
  EXPECT_NE(
      t.find("plugins_datasource_request_in_flight{datasource_type=\"prom_etheus\",endpoint=\"queryData\","
             "secure_socks_ds_proxy_enabled=\"false\"} 0"),
      std::string::npos);
  EXPECT_NE(t.find("le=\"8589934592\""), std::string::npos);  // 128 B * 2^26
}

TEST(MetricsTest, UnsanitizableTypeSkipsMetrics) {
  LogCapture logs;
  FakeServer server;
  Options o;
  o.Labels = {{"datasource_type", "$$$"}};
  auto rt = Chain({DataSourceMetricsMiddleware()}, server, o);
  ASSERT_TRUE(Send(rt).ok());
  EXPECT_EQ(server.calls, 1);
  EXPECT_EQ(logs.Count("failed to sanitize datasource type"), 1);
  EXPECT_EQ(logs.Count("label name only contains invalid chars: \\\"$$$\\\""), 1);
  auto text = metrics::GatherText();
  EXPECT_EQ(text.value().find("$$$"), std::string::npos);
}

TEST(TracingTest, InjectsTheCallersTraceContext) {
  FakeServer server;
  auto rt = Chain({TracingMiddleware()}, server);
  auto sc = tracing::ParseTraceparent("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  ASSERT_TRUE(sc);
  core::Context ctx = tracing::ContextWithSpanContext(core::Context(), *sc);
  ASSERT_TRUE(Send(rt, ctx).ok());
  EXPECT_NE(server.last.Header.Get("Traceparent").find("0af7651916cd43dd8448eb211c80319c"), std::string::npos)
      << server.last.Header.Get("Traceparent");
}

class RecordingSpan : public tracing::Span {
 public:
  void SetAttributes(const std::vector<tracing::Attribute>& attrs) override {
    for (const auto& a : attrs) this->attrs[a.key] = a.value;
  }
  void SetErrorStatus(const std::string& d) override { error = d; }
  void RecordError(const core::Error& e) override { recorded = e; }
  void End() override { ended = true; }
  tracing::SpanContext Context() const override { return {}; }
  bool IsRecording() const override { return true; }
  std::map<std::string, tracing::AttrValue> attrs;
  std::string error;
  core::Error recorded;
  bool ended = false;
};

class RecordingTracer : public tracing::Tracer {
 public:
  std::pair<core::Context, std::shared_ptr<tracing::Span>> Start(
      const core::Context& ctx, const std::string& n, const std::vector<tracing::Attribute>& attrs) override {
    name = n;
    span = std::make_shared<RecordingSpan>();
    span->SetAttributes(attrs);
    return {ctx, span};
  }
  std::string name;
  std::shared_ptr<RecordingSpan> span;
};

TEST(TracingTest, SpanAttributesAndStatus) {
  RecordingTracer tracer;
  FakeServer server;
  server.status = 503;
  Options o;
  o.Labels = {{"datasource_uid", "u1"}};
  auto rt = Chain({TracingMiddleware(&tracer)}, server, o);
  Request req;
  req.URL = "https://user:secret@prom.example/api/v1/query?query=up&access_token=abc";
  ASSERT_TRUE(Send(rt, {}, req).ok());
  EXPECT_EQ(tracer.name, "HTTP Outgoing Request");
  auto& s = *tracer.span;
  EXPECT_TRUE(s.ended);
  EXPECT_EQ(std::get<std::string>(s.attrs["datasource_uid"]), "u1");
  EXPECT_EQ(std::get<std::string>(s.attrs["http.url"]),
            "https://prom.example/api/v1/query?query=up&access_token=REDACTED");
  EXPECT_EQ(std::get<std::string>(s.attrs["http.method"]), "GET");
  EXPECT_EQ(std::get<std::int64_t>(s.attrs["http.status_code"]), 503);
  EXPECT_EQ(s.error, "error with HTTP status code 503");

  server.fail = core::NewError("boom");
  ASSERT_FALSE(Send(rt).ok());
  EXPECT_EQ(tracer.span->error, "request failed");
  EXPECT_EQ(tracer.span->recorded.message(), "boom");
}

TEST(URLTest, Redaction) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"http://prom:9090/api/v1/query?query=up", "http://prom:9090/api/v1/query?query=up"},
      {"https://u:p@host/path", "https://host/path"},
      {"https://host/p?api_key=1&x=2&client_secret=3&sig=4",
       "https://host/p?api_key=REDACTED&x=2&client_secret=REDACTED&sig=REDACTED"},
      {"https://host/p#frag", "https://host/p"},
      {"not a url with user:pw@host?token=1", "host"},
  };
  for (const Case& tc : cases) EXPECT_EQ(RedactURL(tc.in), tc.want) << tc.in;
}

TEST(ContextualTest, ListsAppendAndApplyPerRequest) {
  FakeServer server;
  auto rt = Chain({Tag("fixed"), ContextualMiddleware()}, server);
  core::Context ctx = WithContextualMiddleware(core::Context(), Tag("c"));
  ctx = WithContextualMiddleware(ctx, Middlewares{Tag("c"), Tag("d")});
  EXPECT_EQ(ContextualMiddlewareFromContext(ctx).size(), 3u);
  EXPECT_TRUE(ContextualMiddlewareFromContext(core::Context()).empty());
  ASSERT_TRUE(Send(rt, ctx).ok());
  EXPECT_EQ(*server.last.Header.Values("X-Order"), (std::vector<std::string>{"fixed", "c", "c", "d"}));
  ASSERT_TRUE(Send(rt).ok());
  EXPECT_EQ(*server.last.Header.Values("X-Order"), (std::vector<std::string>{"fixed"}));
}

TEST(ContextualTest, ResponseLimitAsContextualMiddleware) {
  // The default response-limit does nothing without any limit, while the
  // contextual one uses its own.
  FakeServer server;
  auto rt = Chain({ContextualMiddleware(), ResponseLimitMiddleware(0)}, server);
  ASSERT_TRUE(ReadAll(*Send(rt).value().Body).ok());
  core::Context ctx = WithContextualMiddleware(core::Context(), ResponseLimitMiddleware(5));
  auto body = ReadAll(*Send(rt, ctx).value().Body);
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(core::Is(body.error(), ErrResponseBodyTooLarge()));
}

TEST(ContextualTest, HopByHopHeadersAreNeverForwarded) {
  for (const char* h : {"Connection", "Keep-Alive", "Proxy-Connection", "Te", "Trailer", "Transfer-Encoding",
                        "Upgrade", "Host", "Content-Length"}) {
    EXPECT_TRUE(IsHopByHopHeader(h)) << h;
  }
  EXPECT_FALSE(IsHopByHopHeader("Authorization"));
  EXPECT_FALSE(IsHopByHopHeader("X-Id-Token"));
}

}  // namespace
}  // namespace sdk::backend::httpclient
