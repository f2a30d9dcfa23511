// Outgoing HTTP: the request/response model, round trippers, the middleware
// contract and chain, the client options, and the clients built from them.
// A client and its chain are built once per data-source instance and shared
// by all its requests; per-request state travels in the call's Context.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/backend/header.h"
#include "sdk/config/config.h"
#include "sdk/core/context.h"
#include "sdk/core/error.h"
#include "sdk/core/result.h"

namespace sdk::backend::tracing {
class Tracer;
}

namespace sdk::backend::httpclient {

// ---------------------------------------------------------------------------
// Bodies

struct ReadResult {
  std::size_t n = 0;
  core::Error err;  // core::EOFError() at the end; may come with n > 0
};

// A streaming body: Read fills at most len bytes. One reader at a time.
class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  virtual ReadResult Read(char* p, std::size_t len) = 0;
  virtual core::Error Close() = 0;
};
using Body = std::unique_ptr<ReadCloser>;

// Reads to the end; the EOF itself is not an error. Does not close.
core::Result<std::string> ReadAll(ReadCloser& body);
// A body over bytes already in memory (shared, never copied).
Body NewBytesBody(std::shared_ptr<const std::string> data);

// ---------------------------------------------------------------------------
// Requests and responses

struct Request {
  std::string Method = "GET";
  std::string URL;
  backend::Header Header;
  // Sent as the Host header instead of the URL's host when not empty.
  std::string Host;
  // Shared so that middlewares, retries and recorders never copy it; null
  // means no body.
  std::shared_ptr<const std::string> Body;

  void SetBody(std::string body) { Body = std::make_shared<const std::string>(std::move(body)); }
};

struct Response {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  std::string Proto;   // "HTTP/1.1"
  backend::Header Header;
  std::int64_t ContentLength = -1;  // -1 when unknown
  // True when the transport asked for gzip itself and decoded the body.
  bool Uncompressed = false;
  // Never null for responses of the transport. Close it when done.
  httpclient::Body Body;
};

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends one request. An error means there is no response.
  virtual core::Result<Response> RoundTrip(const core::Context& ctx, Request req) = 0;
};
using RoundTripperPtr = std::shared_ptr<RoundTripper>;

using RoundTripFn = std::function<core::Result<Response>(const core::Context&, Request)>;
RoundTripperPtr RoundTripperFunc(RoundTripFn fn);

// ---------------------------------------------------------------------------
// Options

struct TimeoutOptions {
  std::chrono::nanoseconds Timeout{0};
  std::chrono::nanoseconds DialTimeout{0};
  std::chrono::nanoseconds KeepAlive{0};
  std::chrono::nanoseconds TLSHandshakeTimeout{0};
  std::chrono::nanoseconds ExpectContinueTimeout{0};
  std::int64_t MaxConnsPerHost = 0;
  std::int64_t MaxIdleConns = 0;
  std::int64_t MaxIdleConnsPerHost = 0;
  std::chrono::nanoseconds IdleConnTimeout{0};
  bool operator==(const TimeoutOptions&) const = default;
};
// 30s, 10s, 30s, 10s, 1s, 0, 100, 100, 90s.
TimeoutOptions DefaultTimeoutOptions();

struct BasicAuthOptions {
  std::string User;
  std::string Password;
};

struct TLSOptions {
  std::string CACertificate;
  std::string ClientCertificate;
  std::string ClientKey;
  bool InsecureSkipVerify = false;
  std::string ServerName;
  std::uint16_t MinVersion = 0;  // 0x0301 .. 0x0304; 0 = platform default
  std::uint16_t MaxVersion = 0;
};

// Secure SOCKS proxy options of a data source (the proxy itself plugs in
// through SetSecureSocksProxyConfigurer).
struct ProxyAuthOptions {
  std::string Username;
  std::string Password;
};
struct ProxyTimeoutOptions {
  std::chrono::nanoseconds Timeout{0};
  std::chrono::nanoseconds KeepAlive{0};
};
struct ProxyOptions {
  bool Enabled = false;
  std::string DatasourceName;
  std::string DatasourceType;
  std::optional<ProxyAuthOptions> Auth;
  std::optional<ProxyTimeoutOptions> Timeouts;
  std::optional<config::ClientCfg> ClientCfg;
  bool SecureSocksProxyEnabled() const { return Enabled && ClientCfg.has_value(); }
};

// The TLS configuration a transport uses, after the options' hook ran.
struct TLSConfig {
  bool InsecureSkipVerify = false;
  std::string ServerName;
  // When set, the only trusted roots (PEM); otherwise the system roots.
  std::optional<std::string> RootCAsPEM;
  // Both set, or neither: the client certificate chain and its key (PEM).
  std::string ClientCertificatePEM;
  std::string ClientKeyPEM;
  std::uint16_t MinVersion = 0;
  std::uint16_t MaxVersion = 0;
};

struct Options;
class Client;
class Transport;

using MiddlewareFunc = std::function<RoundTripperPtr(const Options& opts, RoundTripperPtr next)>;

// A wrapper of the next round tripper. Only named middlewares take part in
// the duplicate-name check of a client's list.
class Middleware {
 public:
  Middleware(MiddlewareFunc fn) : fn_(std::move(fn)) {}  // NOLINT: unnamed
  Middleware(std::string name, MiddlewareFunc fn)
      : name_(std::move(name)), named_(true), fn_(std::move(fn)) {}
  RoundTripperPtr CreateMiddleware(const Options& opts, RoundTripperPtr next) const {
    return fn_(opts, std::move(next));
  }
  bool HasName() const { return named_; }
  const std::string& MiddlewareName() const { return name_; }

 private:
  std::string name_;
  bool named_ = false;
  MiddlewareFunc fn_;
};
using Middlewares = std::vector<Middleware>;

inline Middleware NamedMiddlewareFunc(std::string name, MiddlewareFunc fn) {
  return Middleware(std::move(name), std::move(fn));
}

using ConfigureMiddlewareFunc = std::function<Middlewares(const Options& opts, Middlewares existing)>;
using ConfigureClientFunc = std::function<void(const Options& opts, Client& client)>;
using ConfigureTransportFunc = std::function<void(const Options& opts, Transport& transport)>;
using ConfigureTLSConfigFunc = std::function<void(const Options& opts, TLSConfig& config)>;

struct Options {
  std::optional<TimeoutOptions> Timeouts;
  std::optional<BasicAuthOptions> BasicAuth;
  std::optional<TLSOptions> TLS;
  std::optional<httpclient::ProxyOptions> ProxyOptions;
  backend::Header Header;
  // "vistrelData": the jsonData object as JSON text (std::string);
  // "vistrelSecureData": the decrypted secure map (std::map<string,string>).
  std::map<std::string, std::any> CustomOptions;
  std::map<std::string, std::string> Labels;
  // nullopt means DefaultMiddlewares(); an empty list means none.
  std::optional<httpclient::Middlewares> Middlewares;
  ConfigureMiddlewareFunc ConfigureMiddleware;
  ConfigureClientFunc ConfigureClient;
  ConfigureTransportFunc ConfigureTransport;
  ConfigureTLSConfigFunc ConfigureTLSConfig;
  bool ForwardHTTPHeaders = false;
};

struct ProviderOptions {
  std::optional<TimeoutOptions> Timeout;
  std::optional<TLSOptions> TLS;
  std::optional<httpclient::Middlewares> Middlewares;
  ConfigureMiddlewareFunc ConfigureMiddleware;
  ConfigureClientFunc ConfigureClient;
  ConfigureTransportFunc ConfigureTransport;
  ConfigureTLSConfigFunc ConfigureTLSConfig;
};

// ---------------------------------------------------------------------------
// Clients

class Client {
 public:
  Client(RoundTripperPtr transport, std::chrono::nanoseconds timeout)
      : Transport(std::move(transport)), Timeout(timeout) {}
  // Sends through the chain; a positive Timeout bounds the whole exchange,
  // body reading included (the body's Close releases it).
  core::Result<Response> Do(const core::Context& ctx, Request req) const;

  RoundTripperPtr Transport;
  std::chrono::nanoseconds Timeout{0};
};
using ClientPtr = std::shared_ptr<Client>;

class Provider {
 public:
  explicit Provider(ProviderOptions opts) : Opts(std::move(opts)) {}
  core::Result<ClientPtr> New(std::optional<Options> opts = std::nullopt) const;
  core::Result<RoundTripperPtr> GetTransport(std::optional<Options> opts = std::nullopt) const;
  core::Result<TLSConfig> GetTLSConfig(std::optional<Options> opts = std::nullopt) const;

  ProviderOptions Opts;

 private:
  Options Merge(std::optional<Options> opts) const;
};

Provider NewProvider(std::optional<ProviderOptions> opts = std::nullopt);

core::Result<ClientPtr> New(std::optional<Options> opts = std::nullopt);
// Without options: a plain transport with no middlewares.
core::Result<RoundTripperPtr> GetTransport(std::optional<Options> opts = std::nullopt);
core::Result<TLSConfig> GetTLSConfig(const Options& opts);

// Builds the chain: the first middleware ends outermost. Fails with
// "middleware with name %s already exists" on a repeated name in
// opts.Middlewares.
core::Result<RoundTripperPtr> RoundTripperFromMiddlewares(const Middlewares& list, RoundTripperPtr transport,
                                                          const Options& opts);

// The secure SOCKS proxy plugs its dialer into new transports through this
// hook. Without one, a transport whose options enable the proxy fails to build
// rather than bypass the proxy.
using SecureSocksConfigurer = std::function<core::Error(const ProxyOptions& opts, Transport& transport)>;
void SetSecureSocksProxyConfigurer(SecureSocksConfigurer fn);

// ---------------------------------------------------------------------------
// Middlewares

inline constexpr char kTracingMiddlewareName[] = "Tracing";
inline constexpr char kDataSourceMetricsMiddlewareName[] = "datasource_metrics";
inline constexpr char kBasicAuthMiddlewareName[] = "BasicAuth";
inline constexpr char kCustomHeadersMiddlewareName[] = "CustomHeaders";
inline constexpr char kUserAgentMiddlewareName[] = "UserAgent";
inline constexpr char kContextualMiddlewareName[] = "contextual-middleware";
inline constexpr char kErrorSourceMiddlewareName[] = "ErrorSource";
inline constexpr char kResponseLimitMiddlewareName[] = "response-limit";
inline constexpr char kForwardHTTPHeadersMiddlewareName[] = "forward-http-headers";
inline constexpr char kFromAlertMiddlewareName[] = "from-alert";

// Tracing, datasource_metrics, BasicAuth, CustomHeaders, UserAgent,
// contextual-middleware, ErrorSource, response-limit (limit 0).
Middlewares DefaultMiddlewares();

// nullptr: the process's default tracer.
Middleware TracingMiddleware(tracing::Tracer* tracer = nullptr);
Middleware DataSourceMetricsMiddleware();
Middleware BasicAuthenticationMiddleware();
Middleware CustomHeadersMiddleware();
Middleware UserAgentMiddleware();
Middleware ContextualMiddleware();
Middleware ErrorSourceMiddleware();
Middleware ResponseLimitMiddleware(std::int64_t limit);
// VL_DATAPROXY_RESPONSE_LIMIT as a positive byte count; 0 when unset or not one.
std::int64_t ResponseLimitFromEnvironment();

// Contextual: adds the headers forwarded from the incoming call to requests
// of clients with ForwardHTTPHeaders, when the request lacks them. Hop-by-hop
// and framing headers are never forwarded.
Middleware ForwardHTTPHeadersMiddleware(backend::Header forwarded);
// Contextual: sets "FromAlert" (sent as Fromalert) on every request.
Middleware FromAlertMiddleware(std::string value);

// The user-agent suffix comes from the plugin's build information; the
// default reads the values compiled into this library.
struct PluginBuildInfo {
  std::string PluginID;
  std::string Version;
};
using BuildInfoFunc = std::function<core::Result<PluginBuildInfo>()>;
void SetBuildInfoFunc(BuildInfoFunc fn);

// ---------------------------------------------------------------------------
// Per-call context values

// The contextual list: what is already there followed by the given ones.
core::Context WithContextualMiddleware(const core::Context& ctx, Middlewares mws);
core::Context WithContextualMiddleware(const core::Context& ctx, Middleware mw);
Middlewares ContextualMiddlewareFromContext(const core::Context& ctx);

// A per-request response limit that wins over all others when above 0.
core::Context WithResponseLimit(const core::Context& ctx, std::int64_t bytes);
std::optional<std::int64_t> ResponseLimitFromContext(const core::Context& ctx);

// The endpoint name of the incoming call ("queryData", ...), stored by the
// handler chain and used as the "endpoint" metric label.
core::Context WithEndpoint(const core::Context& ctx, std::string endpoint);
std::string EndpointFromContext(const core::Context& ctx);

// ---------------------------------------------------------------------------
// Body wrappers

// "http: response body too large"
const core::Error& ErrResponseBodyTooLarge();
Body MaxBytesReader(Body body, std::int64_t limit);
// Counts the bytes read; on Close calls on_close with the count, then closes.
Body CountBytesReader(Body body, std::function<void(std::int64_t)> on_close);

// The URL as it may be shown on spans and in logs: no user information, and
// secret-looking query values replaced by "REDACTED".
std::string RedactURL(std::string_view url);
// Hop-by-hop and framing headers that no client copies from one message to
// another (Connection, Keep-Alive, Transfer-Encoding, Content-Length, Host...).
bool IsHopByHopHeader(std::string_view canonical_name);

}  // namespace sdk::backend::httpclient
