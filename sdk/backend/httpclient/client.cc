/*
 * Builds HTTP clients from options and sends requests through them. GetTransport fills in default
 * options, makes the TLS configuration and the transport, runs the option hooks on them and wraps
 * the transport in the middleware chain; New puts that chain and a time-out into a Client, whose
 * Do sends a request and ties the time-out to the response body. Provider merges its own settings
 * into the options of a call, and runs its own hooks on the transport and client that result. The
 * last part keeps per-request values in a context: extra middlewares, a response limit and an
 * endpoint.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <tuple>

#include "sdk/backend/httpclient/httpclient.h"
#include "sdk/backend/httpclient/internal.h"
#include "sdk/backend/httpclient/transport.h"

namespace sdk::backend::httpclient {
namespace {

using std::chrono::seconds;

class FuncRoundTripper : public RoundTripper {
 public:
  explicit FuncRoundTripper(RoundTripFn fn) : fn_(std::move(fn)) {}
  core::Result<Response> RoundTrip(const core::Context& ctx, Request req) override {
    return fn_(ctx, std::move(req));
  }

 private:
  RoundTripFn fn_;
};

class BytesBody : public ReadCloser {
 public:
  explicit BytesBody(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  ReadResult Read(char* p, std::size_t len) override {
    // Null data reads as an empty body, which Client::Do relies on when a response comes without
    // one.
    if (!data_ || pos_ >= data_->size()) return {0, core::EOFError()};
    // With 10 bytes held and len 4, successive reads give 4, 4 and 2 bytes, and the one after that
    // gives 0 with EOF.
    std::size_t k = std::min(len, data_->size() - pos_);
    std::memcpy(p, data_->data() + pos_, k);
    pos_ += k;
    return {k, {}};
  }
  core::Error Close() override { return {}; }

 private:
  std::shared_ptr<const std::string> data_;
  std::size_t pos_ = 0;
};

// Releases the client's time-out once the body is done with.
class CancelOnCloseBody : public ReadCloser {
 public:
  // parent: the caller's context, whose own end is reported unchanged.
  CancelOnCloseBody(Body body, core::CancelFunc cancel, core::Context parent)
      : body_(std::move(body)), cancel_(std::move(cancel)), parent_(std::move(parent)) {}
  // A response dropped without Close still releases its time-out; after an explicit Close this
  // second one finds no body and does nothing.
  ~CancelOnCloseBody() override { Close(); }
  ReadResult Read(char* p, std::size_t len) override {
    if (!body_) return {0, core::NewError("http: read on closed response body")};
    ReadResult r = body_->Read(p, len);
    // Only the client's own time-out is reworded. When the caller's context has ended too, the
    // error goes through as it came.
    if (r.err && core::Is(r.err, core::DeadlineExceeded()) && !parent_.Done()) {
      r.err = core::NewError(
          "context deadline exceeded (Client.Timeout or context cancellation while reading body)", {r.err});
    }
    return r;
  }
  core::Error Close() override {
    if (!body_) return {};
    core::Error err = body_->Close();
    // Dropping the body marks the reader as closed: a later Read gets an error, and a later Close
    // returns early, so cancel_ runs at most once.
    body_.reset();
    if (cancel_) cancel_();
    cancel_ = nullptr;
    return err;
  }

 private:
  Body body_;
  core::CancelFunc cancel_;
  core::Context parent_;
};

const core::ContextKey<std::shared_ptr<const Middlewares>> kContextualMiddlewares(
    "httpclient.contextualMiddlewares");
const core::ContextKey<std::int64_t> kResponseLimit("httpclient.responseLimit");
const core::ContextKey<std::string> kEndpoint("httpclient.endpoint");

// Guards the function that SocksConfigurer() refers to; hold it for any read or write through that
// reference.
std::mutex g_socks_mu;
SecureSocksConfigurer& SocksConfigurer() {
  static SecureSocksConfigurer fn;
  return fn;
}

// Afterwards Timeouts and Middlewares are both set, so callers dereference them unchecked. A list
// that is present but empty stays empty and does not get the defaults.
Options Normalise(Options o) {
  if (!o.Timeouts) o.Timeouts = DefaultTimeoutOptions();
  if (!o.Middlewares) o.Middlewares = DefaultMiddlewares();
  return o;
}

}  // namespace

RoundTripperPtr RoundTripperFunc(RoundTripFn fn) { return std::make_shared<FuncRoundTripper>(std::move(fn)); }

Body NewBytesBody(std::shared_ptr<const std::string> data) {
  return std::make_unique<BytesBody>(std::move(data));
}

core::Result<std::string> ReadAll(ReadCloser& body) {
  // Reads straight into the result's spare room; the window grows with the
  // body so that small bodies do not pay for clearing a large buffer, and a
  // body that fits the first window needs no second allocation to see EOF.
  std::string out;
  std::size_t window = 512;
  for (;;) {
    std::size_t old = out.size();
    // Memory is reserved only when the spare room falls below a quarter of the window. Otherwise
    // the next read makes do with what is left, so room can be smaller than window.
    if (out.capacity() - old < window / 4) out.reserve(old + window);
    std::size_t room = std::min(out.capacity() - old, window);
    out.resize(old + room);
    ReadResult r = body.Read(out.data() + old, room);
    // Cut back to what was really read before looking at the error, since a read may return bytes
    // together with EOF and those belong to the result.
    out.resize(old + r.n);
    // Only a read that filled its room doubles the window: 512, 1024 and so on, stopping at 256
    // KiB.
    if (r.n == room && window < 256 * 1024) window *= 2;
    if (r.err) {
      if (r.err.kind() == core::ErrorKind::kEOF) return out;
      return r.err;
    }
  }
}

TimeoutOptions DefaultTimeoutOptions() {
  // The values are matched by position, so they must follow the order of the fields in
  // TimeoutOptions.
  return TimeoutOptions{seconds(30), seconds(10), seconds(30), seconds(10), seconds(1),
                        0,           100,         100,         seconds(90)};
}

// ---------------------------------------------------------------------------
// Chains

namespace internal {
// Wraps from the last entry to the first, so the first entry ends up outermost: [A, B] gives A
// around B around the transport, and A sees the request first. An entry that returns null is left
// out of the chain.
RoundTripperPtr BuildChain(const Middlewares& list, RoundTripperPtr transport, const Options& opts) {
  RoundTripperPtr current = std::move(transport);
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    RoundTripperPtr next = it->CreateMiddleware(opts, current);
    if (next) current = std::move(next);
  }
  return current;
}
}  // namespace internal

core::Result<RoundTripperPtr> RoundTripperFromMiddlewares(const Middlewares& list, RoundTripperPtr transport,
                                                          const Options& opts) {
  RoundTripperPtr current = internal::BuildChain(list, std::move(transport), opts);
  // Names are checked in opts.Middlewares, not in list; GetTransport passes the same list as both.
  // Entries without a name may repeat. The chain has been built by now, so CreateMiddleware has
  // already run when a duplicate is reported.
  if (opts.Middlewares) {
    std::set<std::string> seen;
    for (const Middleware& m : *opts.Middlewares) {
      if (!m.HasName()) continue;
      if (!seen.insert(m.MiddlewareName()).second) {
        return core::NewError("middleware with name " + m.MiddlewareName() + " already exists");
      }
    }
  }
  return current;
}

void SetSecureSocksProxyConfigurer(SecureSocksConfigurer fn) {
  std::lock_guard<std::mutex> lock(g_socks_mu);
  SocksConfigurer() = std::move(fn);
}

// Passing no options is not the same as passing empty ones: without options the result is a bare
// transport with the environment's proxy and no middlewares or hooks, while empty options get the
// default middlewares.
core::Result<RoundTripperPtr> GetTransport(std::optional<Options> opts) {
  if (!opts) {
    TransportConfig c;
    c.Proxy = ProxyFromEnvironment();
    c.DialTimeout = seconds(30);
    c.KeepAlive = seconds(30);
    c.ForceAttemptHTTP2 = true;
    c.MaxIdleConns = 100;
    c.IdleConnTimeout = seconds(90);
    c.TLSHandshakeTimeout = seconds(10);
    c.ExpectContinueTimeout = seconds(1);
    return RoundTripperPtr(std::make_shared<Transport>(std::move(c)));
  }
  Options o = Normalise(std::move(*opts));
  auto tls = GetTLSConfig(o);
  if (!tls.ok()) return tls.error();
  // This hook must run before the configuration is moved into the transport on the next step.
  if (o.ConfigureTLSConfig) o.ConfigureTLSConfig(o, tls.value());
  auto transport =
      std::make_shared<Transport>(TransportConfigFromOptions(*o.Timeouts, std::move(tls.value())));
  if (o.ConfigureTransport) o.ConfigureTransport(o, *transport);
  // The hook's result replaces the list in o, so the chain and the check for duplicate names both
  // see the final list.
  if (o.ConfigureMiddleware) o.Middlewares = o.ConfigureMiddleware(o, *o.Middlewares);
  if (o.ProxyOptions && o.ProxyOptions->SecureSocksProxyEnabled()) {
    // The function is copied under the lock and called after its release, so a slow configurer
    // does not block others, and one that calls SetSecureSocksProxyConfigurer does not deadlock.
    SecureSocksConfigurer configure;
    {
      std::lock_guard<std::mutex> lock(g_socks_mu);
      configure = SocksConfigurer();
    }
    if (!configure) return core::NewError("secure socks proxy is enabled but not available in this build");
    if (core::Error err = configure(*o.ProxyOptions, *transport)) return err;
  }
  return RoundTripperFromMiddlewares(*o.Middlewares, transport, o);
}

core::Result<ClientPtr> New(std::optional<Options> opts) {
  // Normalised here as well because Timeouts is read below. GetTransport works on a copy, so a
  // list changed by ConfigureMiddleware does not show in the options that ConfigureClient gets.
  Options o = Normalise(opts ? std::move(*opts) : Options());
  auto rt = GetTransport(o);
  if (!rt.ok()) return rt.error();
  auto client = std::make_shared<Client>(std::move(rt.value()), o.Timeouts->Timeout);
  if (o.ConfigureClient) o.ConfigureClient(o, *client);
  return client;
}

core::Result<Response> Client::Do(const core::Context& ctx, Request req) const {
  // Method and URL are copied first, because req is moved into the round trip and an error still
  // needs both.
  std::string method = req.Method.empty() ? "GET" : req.Method;
  std::string url = req.URL;
  core::Context call_ctx = ctx;
  core::CancelFunc cancel;
  // A zero or negative Timeout means no limit: cancel stays empty, and the later steps use that as
  // the sign that no time-out was set.
  if (Timeout.count() > 0) std::tie(call_ctx, cancel) = core::WithTimeout(ctx, Timeout);
  auto r = Transport ? Transport->RoundTrip(call_ctx, std::move(req))
                     : core::Result<Response>(core::NewError("http: no transport"));
  if (!r.ok()) {
    if (cancel) cancel();
    core::Error err = r.error();
    // The error is put down to the client's time-out only if one was set and the caller's own
    // context has not ended.
    if (core::Is(err, core::DeadlineExceeded()) && cancel && !ctx.Err()) {
      err =
          core::NewError("context deadline exceeded (Client.Timeout exceeded while awaiting headers)", {err});
    }
    // An error of this kind is returned as it is, so it does not get a second method and URL
    // wrapped around it.
    if (err.kind() == core::ErrorKind::kURL) return err;
    return core::URLError(internal::MethodTitle(method), RedactURL(url), err);
  }
  Response& resp = r.value();
  if (!resp.Body) resp.Body = NewBytesBody(nullptr);
  // The time-out also covers reading the body, so cancel cannot run yet and passes to the body's
  // wrapper. The wrapper gets ctx, not call_ctx, to tell the caller's end from the client's
  // time-out.
  if (cancel) {
    resp.Body = std::make_unique<CancelOnCloseBody>(std::move(resp.Body), std::move(cancel), ctx);
  }
  return r;
}

// ---------------------------------------------------------------------------
// Provider

Provider NewProvider(std::optional<ProviderOptions> opts) {
  ProviderOptions p;
  if (opts) {
    p = std::move(*opts);
  } else {
    p.Timeout = DefaultTimeoutOptions();
  }
  // Missing middlewares get the defaults in both cases, whereas default time-outs are set only
  // when no options were given at all.
  if (!p.Middlewares) p.Middlewares = DefaultMiddlewares();
  return Provider(std::move(p));
}

// Options given for a call keep their own time-outs and TLS settings, and only the middleware
// lists are joined: [A] from the call and [B, C] from the provider give [A, B, C], with A
// outermost. Without options the provider's settings are used.
Options Provider::Merge(std::optional<Options> opts) const {
  Options o;
  if (opts) {
    o = std::move(*opts);
    Middlewares list = o.Middlewares ? std::move(*o.Middlewares) : Middlewares();
    if (Opts.Middlewares) list.insert(list.end(), Opts.Middlewares->begin(), Opts.Middlewares->end());
    o.Middlewares = std::move(list);
  } else {
    o.Timeouts = Opts.Timeout;
    o.TLS = Opts.TLS;
    o.Middlewares = Opts.Middlewares;
  }
  if (o.ConfigureMiddleware && Opts.ConfigureMiddleware) {
    // The call's hook runs first and the provider's gets its result, so the provider has the last
    // word on the list.
    auto first = o.ConfigureMiddleware;
    auto second = Opts.ConfigureMiddleware;
    o.ConfigureMiddleware = [first, second](const Options& oo, Middlewares existing) {
      return second(oo, first(oo, std::move(existing)));
    };
  } else if (!o.ConfigureMiddleware) {
    o.ConfigureMiddleware = Opts.ConfigureMiddleware;
  }
  return o;
}

core::Result<ClientPtr> Provider::New(std::optional<Options> opts) const {
  Options o = Merge(std::move(opts));
  // Catches the raw transport, which the finished client hides behind its middlewares. The slot is
  // shared because the hook holding it is copied along with the options.
  auto recorded = std::make_shared<Transport*>(nullptr);
  auto user_hook = o.ConfigureTransport;
  o.ConfigureTransport = [user_hook, recorded](const Options& oo, Transport& t) {
    if (user_hook) user_hook(oo, t);
    *recorded = &t;
  };
  auto client = httpclient::New(o);
  if (!client.ok()) return client.error();
  // The provider's hooks run here, after those of the call's options, and so can override them. By
  // now the TLS configuration lives inside the transport and is edited there.
  if (*recorded != nullptr) {
    if (Opts.ConfigureTLSConfig) Opts.ConfigureTLSConfig(o, (*recorded)->Config().TLS);
    if (Opts.ConfigureTransport) Opts.ConfigureTransport(o, **recorded);
  }
  if (Opts.ConfigureClient) Opts.ConfigureClient(o, *client.value());
  return client;
}

// Records the transport and orders the hooks as Provider::New does, but makes no client, so
// ConfigureClient is not run.
core::Result<RoundTripperPtr> Provider::GetTransport(std::optional<Options> opts) const {
  Options o = Merge(std::move(opts));
  auto recorded = std::make_shared<Transport*>(nullptr);
  auto user_hook = o.ConfigureTransport;
  o.ConfigureTransport = [user_hook, recorded](const Options& oo, Transport& t) {
    if (user_hook) user_hook(oo, t);
    *recorded = &t;
  };
  auto rt = httpclient::GetTransport(o);
  if (!rt.ok()) return rt.error();
  if (*recorded != nullptr) {
    if (Opts.ConfigureTLSConfig) Opts.ConfigureTLSConfig(o, (*recorded)->Config().TLS);
    if (Opts.ConfigureTransport) Opts.ConfigureTransport(o, **recorded);
  }
  return rt;
}

core::Result<TLSConfig> Provider::GetTLSConfig(std::optional<Options> opts) const {
  Options o = Merge(std::move(opts));
  auto c = httpclient::GetTLSConfig(o);
  if (!c.ok()) return c;
  // Both hooks edit the same value, the call's first and the provider's second; no transport is
  // made.
  if (o.ConfigureTLSConfig) o.ConfigureTLSConfig(o, c.value());
  if (Opts.ConfigureTLSConfig) Opts.ConfigureTLSConfig(o, c.value());
  return c;
}

// ---------------------------------------------------------------------------
// Context values

core::Context WithContextualMiddleware(const core::Context& ctx, Middlewares mws) {
  // Appends to a copy, so ctx and other contexts derived from it keep their list: adding [B] to a
  // context with [A] gives a new one with [A, B].
  auto list = std::make_shared<Middlewares>(ContextualMiddlewareFromContext(ctx));
  list->insert(list->end(), std::make_move_iterator(mws.begin()), std::make_move_iterator(mws.end()));
  return ctx.WithValue(kContextualMiddlewares, std::shared_ptr<const Middlewares>(std::move(list)));
}

core::Context WithContextualMiddleware(const core::Context& ctx, Middleware mw) {
  Middlewares one;
  one.push_back(std::move(mw));
  return WithContextualMiddleware(ctx, std::move(one));
}

Middlewares ContextualMiddlewareFromContext(const core::Context& ctx) {
  const auto* p = ctx.Value(kContextualMiddlewares);
  if (p == nullptr || !*p) return {};
  return **p;
}

namespace internal {
// Lends the stored list without copying it. The pointer is good only while a context holding that
// list lives; a missing list and an empty one both give null.
const Middlewares* ContextualMiddlewarePtr(const core::Context& ctx) {
  const auto* p = ctx.Value(kContextualMiddlewares);
  if (p == nullptr || !*p || (*p)->empty()) return nullptr;
  return p->get();
}
}  // namespace internal

core::Context WithResponseLimit(const core::Context& ctx, std::int64_t bytes) {
  return ctx.WithValue(kResponseLimit, bytes);
}

// An empty result means that no limit was set, which callers can tell from a stored limit of 0.
std::optional<std::int64_t> ResponseLimitFromContext(const core::Context& ctx) {
  const auto* p = ctx.Value(kResponseLimit);
  if (p == nullptr) return std::nullopt;
  return *p;
}

core::Context WithEndpoint(const core::Context& ctx, std::string endpoint) {
  return ctx.WithValue(kEndpoint, std::move(endpoint));
}

std::string EndpointFromContext(const core::Context& ctx) {
  const auto* p = ctx.Value(kEndpoint);
  return p == nullptr ? std::string() : *p;
}

}  // namespace sdk::backend::httpclient
