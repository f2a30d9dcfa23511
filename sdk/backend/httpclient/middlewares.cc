/*
 * Builds the layers an outgoing HTTP request passes through: tracing, metrics, authentication,
 * headers, error marking and response size limits. A factory function here returns a named
 * middleware that, given a client's Options and the next round tripper, returns a new layer, or
 * next itself when the layer does not apply. Requests are moved down the chain, so whatever a
 * layer needs afterwards is copied first. Response bodies may be wrapped, so that counting and
 * limiting happen while the caller reads. Concurrent requests can share a layer, so its caches sit
 * behind a mutex or in thread_local storage. SetBuildInfoFunc has to run before
 * UserAgentMiddleware, which reads the build information when called.
 */
#include <openssl/evp.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sdk/backend/httpclient/httpclient.h"
#include "sdk/backend/httpclient/internal.h"
#include "sdk/backend/log/log.h"
#include "sdk/backend/metrics/metrics.h"
#include "sdk/backend/tracing/tracing.h"
#include "sdk/backend/useragent/useragent.h"
#include "sdk/config/config.h"
#include "sdk/experimental/status/status.h"

#ifndef HTTPCLIENT_PLUGIN_ID
// Fallback for builds that do not define the macro; ReadBuildInfo uses the two macros when no hook
// is installed and reports an error if either is empty.
#define HTTPCLIENT_PLUGIN_ID ""
#endif
#ifndef HTTPCLIENT_PLUGIN_VERSION
#define HTTPCLIENT_PLUGIN_VERSION ""
#endif

namespace sdk::backend::httpclient {
namespace {

// ---------------------------------------------------------------------------
// Body wrappers

class MaxBytesBody : public ReadCloser {
 public:
  // The limit must not be negative, because Read compares remaining_ as an unsigned number;
  // MaxBytesReader raises negative limits to 0.
  MaxBytesBody(Body body, std::int64_t limit) : body_(std::move(body)), remaining_(limit), limit_(limit) {}
  ReadResult Read(char* p, std::size_t len) override {
    // Errors are sticky: once the wrapped body has failed or the limit was passed, later reads
    // repeat that error and do not touch the body again.
    if (err_) return {0, err_};
    if (len == 0) return {};
    // One byte past the limit tells a body of exactly the limit from a
    // longer one.
    std::size_t want = len;
    // With 5 bytes left and a 10-byte buffer, want becomes 6. The extra byte still fits in p,
    // since this branch is taken only when len is larger than remaining_.
    if (static_cast<std::uint64_t>(want) > static_cast<std::uint64_t>(remaining_)) {
      want = static_cast<std::size_t>(remaining_) + 1;
    }
    ReadResult r = body_->Read(p, want);
    // A body of exactly 5 bytes under a limit of 5 ends here with remaining_ at 0 and no limit
    // error. The next read then asks for a single byte, which shows whether the body goes on.
    if (static_cast<std::int64_t>(r.n) <= remaining_) {
      remaining_ -= static_cast<std::int64_t>(r.n);
      if (r.err) err_ = r.err;
      return r;
    }
    // The extra byte was written to p but is not reported: 6 bytes read with 5 left gives n = 5
    // together with the error, so the caller still receives everything up to the limit.
    std::size_t allowed = static_cast<std::size_t>(remaining_);
    remaining_ = 0;
    // The shared error is passed as a cause so that core::Is still finds it behind the longer
    // message; ResponseLimitBody depends on that to recognise this case.
    err_ = core::NewError("error: " + ErrResponseBodyTooLarge().message() +
                              ", response limit is set to: " + std::to_string(limit_),
                          {ErrResponseBodyTooLarge()});
    return {allowed, err_};
  }
  core::Error Close() override { return body_->Close(); }

 private:
  Body body_;
  std::int64_t remaining_;
  std::int64_t limit_;
  core::Error err_;
};

// Adds up the bytes handed to the reader and reports the total once, at the first Close or at
// destruction. body_ doubles as the open flag: it is reset on Close, so a second Close does
// nothing and a later Read gets an error instead of a null dereference.
class CountingBody : public ReadCloser {
 public:
  CountingBody(Body body, std::function<void(std::int64_t)> on_close)
      : body_(std::move(body)), on_close_(std::move(on_close)) {}
  // Reports the count for callers that drop the body without closing it. The virtual call resolves
  // to this class's Close, as always in a destructor, and the error is dropped because there is
  // nobody to return it to.
  ~CountingBody() override { Close(); }
  ReadResult Read(char* p, std::size_t len) override {
    if (!body_) return {0, core::NewError("http: read on closed response body")};
    ReadResult r = body_->Read(p, len);
    count_ += static_cast<std::int64_t>(r.n);
    return r;
  }
  core::Error Close() override {
    if (!body_) return {};
    // Runs before the wrapped body is closed, so the count is reported even when that close
    // returns an error.
    if (on_close_) on_close_(count_);
    core::Error err = body_->Close();
    body_.reset();
    return err;
  }

 private:
  Body body_;
  std::function<void(std::int64_t)> on_close_;
  std::int64_t count_ = 0;
};

// Logs a warning when the limiting body underneath reports that the limit was passed, and
// otherwise passes reads through unchanged. It has to wrap the result of MaxBytesReader, as that
// is where the error comes from. It keeps its own copies of the context and names because the body
// can outlive the round tripper that made it.
class ResponseLimitBody : public ReadCloser {
 public:
  ResponseLimitBody(Body body, core::Context ctx, std::int64_t limit, std::string uid, std::string name)
      : body_(std::move(body)),
        ctx_(std::move(ctx)),
        limit_(limit),
        uid_(std::move(uid)),
        name_(std::move(name)) {}
  ReadResult Read(char* p, std::size_t len) override {
    ReadResult r = body_->Read(p, len);
    // MaxBytesBody repeats its error on each further read, so without the flag a caller that keeps
    // reading would log the warning again every time.
    if (r.err && !warned_ && core::Is(r.err, ErrResponseBodyTooLarge())) {
      warned_ = true;
      log::DefaultLogger().FromContext(ctx_).Warn(
          "downstream response body exceeded limit",
          {"datasource_uid", uid_, "datasource_name", name_, "limit_bytes", limit_});
    }
    return r;
  }
  core::Error Close() override { return body_->Close(); }

 private:
  Body body_;
  core::Context ctx_;
  std::int64_t limit_;
  std::string uid_;
  std::string name_;
  bool warned_ = false;  // one reader at a time, so a plain flag is a run-once guard
};

// ---------------------------------------------------------------------------
// Metrics

struct DataSourceMetrics {
  prometheus::Family<prometheus::Counter>* total;
  prometheus::Family<prometheus::Histogram>* duration;
  prometheus::Family<prometheus::Histogram>* size_bytes;
  prometheus::Family<prometheus::Gauge>* size;
  prometheus::Family<prometheus::Gauge>* in_flight;
  prometheus::Histogram::BucketBoundaries duration_buckets;
  prometheus::Histogram::BucketBoundaries size_buckets;
};

// Registers the metric families on first use and returns the same set from then on. Initialisation
// of a function-local static is thread-safe, and the object is deliberately never deleted, so
// references to it stay valid while other statics are destroyed at exit.
const DataSourceMetrics& Metrics() {
  static const DataSourceMetrics* m = [] {
    auto& reg = metrics::DefaultRegistry();
    auto* d = new DataSourceMetrics();
    d->total = &prometheus::BuildCounter()
                    .Name("plugins_datasource_request_total")
                    .Help("A counter for outgoing requests for an external data source")
                    .Register(reg);
    d->duration =
        &prometheus::BuildHistogram()
             .Name("plugins_datasource_request_duration_seconds")
             .Help("histogram of durations of outgoing external data source requests sent from Vistrel")
             .Register(reg);
    d->size_bytes = &prometheus::BuildHistogram()
                         .Name("plugins_datasource_response_size_bytes")
                         .Help("histogram of external data source response sizes returned to Vistrel")
                         .Register(reg);
    d->size = &prometheus::BuildGauge()
                   .Name("plugins_datasource_response_size")
                   .Help("gauge of data source response sizes returned to Vistrel in bytes")
                   .Register(reg);
    d->in_flight =
        &prometheus::BuildGauge()
             .Name("plugins_datasource_request_in_flight")
             .Help("A gauge of outgoing external data source requests currently being sent by Vistrel")
             .Register(reg);
    d->duration_buckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 25, 50, 100};
    // Powers of two from 128 bytes (i = 0) over 256 and 512 up to 128 * 2^26 = 8589934592 bytes,
    // or 8 GiB, at i = 26: 27 boundaries in all.
    for (int i = 0; i <= 26; i++) d->size_buckets.push_back(128.0 * static_cast<double>(1ULL << i));
    return d;
  }();
  return *m;
}

// Works on ASCII letters alone and so does not depend on the locale; "GET" becomes "get" and other
// bytes stay as they are.
std::string LowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The metric children of one client, looked up once per label set: the
// registry's own lookup builds a new metric object on every call.
class MetricsRoundTripper : public RoundTripper {
 public:
  MetricsRoundTripper(RoundTripperPtr next, std::string ds_type, std::string proxy)
      : next_(std::move(next)), ds_type_(std::move(ds_type)), proxy_(std::move(proxy)) {}

  core::Result<Response> RoundTrip(const core::Context& ctx, Request req) override {
    std::string endpoint = EndpointFromContext(ctx);
    std::string method = LowerASCII(req.Method.empty() ? "GET" : req.Method);
    // The reference remains usable after BaseFor has released the lock: entries are never erased,
    // and an unordered_map keeps its elements in place when it rehashes.
    const Base& base = BaseFor(endpoint);
    base.in_flight->Increment();
    auto start = std::chrono::steady_clock::now();
    auto r = next_->RoundTrip(ctx, std::move(req));
    base.in_flight->Decrement();
    // A failed call has no status code to label, so it shows up in the in-flight gauge while it
    // runs but not in the request counter or the duration histogram.
    if (!r.ok()) return r;
    // Measures until next_ returned the response; time the caller later spends reading the body is
    // not included.
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const Coded& coded = CodedFor(endpoint, std::to_string(r.value().StatusCode), method);
    coded.total->Increment();
    coded.duration->Observe(secs);
    Response& resp = r.value();
    // After 101 Switching Protocols the body stands for the upgraded connection rather than a
    // response of some size, so it is left unwrapped.
    if (resp.StatusCode != 101 && resp.Body) {
      prometheus::Histogram* size_bytes = base.size_bytes;
      prometheus::Gauge* size = base.size;
      // The size is what was actually read by the time of closing, not the announced length, so a
      // body closed early counts with fewer bytes. The lambda captures the metric pointers and not
      // this or base, because the body may be closed after this round tripper is gone.
      resp.Body = CountBytesReader(std::move(resp.Body), [size_bytes, size](std::int64_t n) {
        size_bytes->Observe(static_cast<double>(n));
        size->Set(static_cast<double>(n));
      });
    }
    return r;
  }

 private:
  // Metrics whose labels are known before the request is sent; they are cached by endpoint.
  struct Base {
    prometheus::Gauge* in_flight;
    prometheus::Histogram* size_bytes;
    prometheus::Gauge* size;
  };
  // Metrics that also carry the status code and method, and so can be looked up only once a
  // response has arrived.
  struct Coded {
    prometheus::Counter* total;
    prometheus::Histogram* duration;
  };

  prometheus::Labels BaseLabels(const std::string& endpoint) const {
    return {{"datasource_type", ds_type_}, {"secure_socks_ds_proxy_enabled", proxy_}, {"endpoint", endpoint}};
  }

  // The lock covers both search and insertion, so two threads that meet a new endpoint together
  // create one entry. The metric objects belong to their families, and the map holds plain
  // pointers to them.
  const Base& BaseFor(const std::string& endpoint) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = base_.find(endpoint);
    if (it != base_.end()) return it->second;
    const auto& m = Metrics();
    auto labels = BaseLabels(endpoint);
    Base b{&m.in_flight->Add(labels), &m.size_bytes->Add(labels, m.size_buckets), &m.size->Add(labels)};
    return base_.emplace(endpoint, b).first->second;
  }

  const Coded& CodedFor(const std::string& endpoint, const std::string& code, const std::string& method) {
    // The key is looked up from the stack; it is copied only when new.
    char buf[128];
    // Declared outside the branches because key may point into it, or into buf, until the lookup
    // and insertion below are done.
    std::string long_key;
    std::string_view key;
    // The 2 is for the separators, which keep different triples from running together into one
    // key. Endpoint "query", code "200" and method "get" need 5 + 3 + 3 + 2 = 13 bytes and fit in
    // buf; a key over 128 bytes goes to long_key.
    std::size_t n = endpoint.size() + code.size() + method.size() + 2;
    if (n <= sizeof(buf)) {
      char* p = std::copy(endpoint.begin(), endpoint.end(), buf);
      *p++ = '\x1f';
      p = std::copy(code.begin(), code.end(), p);
      *p++ = '\x1f';
      std::copy(method.begin(), method.end(), p);
      key = std::string_view(buf, n);
    } else {
      long_key = endpoint + '\x1f' + code + '\x1f' + method;
      key = long_key;
    }
    std::lock_guard<std::mutex> lock(mu_);
    auto it = coded_.find(key);
    if (it != coded_.end()) return it->second;
    const auto& m = Metrics();
    auto labels = BaseLabels(endpoint);
    labels["code"] = code;
    labels["method"] = method;
    Coded c{&m.total->Add(labels), &m.duration->Add(labels, m.duration_buckets)};
    return coded_.emplace(std::string(key), c).first->second;
  }

  RoundTripperPtr next_;
  std::string ds_type_;
  std::string proxy_;
  std::mutex mu_;
  // The is_transparent mark here, together with std::equal_to<> in coded_, lets find take a
  // string_view without first building a std::string. Removing either one would bring the
  // allocation back or stop the lookup from compiling.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Base> base_;
  std::unordered_map<std::string, Coded, KeyHash, std::equal_to<>> coded_;
};

// Keeps ASCII letters, underscores and digits, turns spaces into underscores and drops everything
// else, as well as a digit in first position: "2nd type-a" becomes "nd_typea". Empty input, or
// input of which nothing is left, gives an error, so a successful result is never empty.
core::Result<std::string> SanitizeLabelName(const std::string& name) {
  if (name.empty()) return core::NewError("label name cannot be empty");
  std::string out;
  for (std::size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') {
      out += c;
    } else if (c >= '0' && c <= '9') {
      if (i > 0) out += c;
    } else if (c == ' ') {
      out += '_';
    }
  }
  if (out.empty()) return core::NewError("label name only contains invalid chars: " + core::Quote(name));
  return out;
}

std::string Base64(std::string_view in) {
  // Four characters for each group of three bytes, rounded up: 7 bytes need 4 * (9 / 3) = 12.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator and
  // needs no extra room.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// Looks at all values, unlike HasNoValue, which judges by the first: a header holding "" and "x"
// counts as present here and as missing there.
bool HasNonEmptyValue(const backend::Header& h, const std::string& name) {
  const auto* v = h.Values(name);
  if (v == nullptr) return false;
  for (const auto& s : *v) {
    if (!s.empty()) return true;
  }
  return false;
}

// Guards the function returned by BuildInfoHook; SetBuildInfoFunc and ReadBuildInfo both take it
// before touching the hook.
std::mutex g_build_info_mu;
BuildInfoFunc& BuildInfoHook() {
  static BuildInfoFunc fn;
  return fn;
}

// An installed hook takes priority over the compiled-in macros, and its result, including an
// error, is returned as it is.
core::Result<PluginBuildInfo> ReadBuildInfo() {
  BuildInfoFunc fn;
  {
    std::lock_guard<std::mutex> lock(g_build_info_mu);
    // The hook is copied under the lock and called after it is released, so a slow hook blocks
    // nobody and one that calls SetBuildInfoFunc does not deadlock.
    fn = BuildInfoHook();
  }
  if (fn) return fn();
  PluginBuildInfo info{HTTPCLIENT_PLUGIN_ID, HTTPCLIENT_PLUGIN_VERSION};
  if (info.PluginID.empty() || info.Version.empty()) {
    return core::Wrap(core::NewError("build info was not set when this was compiled"), "get build info");
  }
  return info;
}

// A missing label gives an empty string, the same as a label that is present but empty.
std::string Label(const Options& opts, const std::string& key) {
  auto it = opts.Labels.find(key);
  return it == opts.Labels.end() ? std::string() : it->second;
}

// The host configuration's response limit. Configuration objects are never
// changed once made, so the limit of the one seen last on this thread is
// kept, together with the object so that its address cannot be reused.
std::int64_t HostResponseLimit(const core::Context& ctx) {
  thread_local config::VistrelCfgPtr last;
  thread_local std::int64_t last_limit = 0;
  config::VistrelCfgPtr cfg = config::VistrelConfigFromContext(ctx);
  if (cfg != last) {
    // The limit has to be read before the next line, which moves cfg away and leaves it null.
    last_limit = cfg->ResponseLimit();
    last = std::move(cfg);
  }
  return last_limit;
}

// Built once per client, and once per request when contextual.
class ResponseLimitRoundTripper : public RoundTripper {
 public:
  ResponseLimitRoundTripper(RoundTripperPtr next, std::int64_t limit, std::int64_t env_limit, std::string uid,
                            std::string name)
      : next_(std::move(next)),
        limit_(limit),
        env_limit_(env_limit),
        uid_(std::move(uid)),
        name_(std::move(name)) {}

  core::Result<Response> RoundTrip(const core::Context& ctx, Request req) override {
    // The first positive value wins, in the order request context, host configuration,
    // environment, constructor argument. With nothing in the context or host configuration, 1000
    // in the environment and 500 as limit_, l becomes 1000. A zero in an earlier source means "not
    // set" and cannot switch off a later one.
    std::int64_t l = 0;
    if (auto o = ResponseLimitFromContext(ctx); o && *o > 0) {
      l = *o;
    } else if (std::int64_t host = HostResponseLimit(ctx); host > 0) {
      l = host;
    } else if (env_limit_ > 0) {
      l = env_limit_;
    } else {
      l = limit_;
    }
    // No source gave a positive limit, so the response is passed on with its body unwrapped.
    if (l < 1) return next_->RoundTrip(ctx, std::move(req));
    auto r = next_->RoundTrip(ctx, std::move(req));
    if (!r.ok()) return r;
    Response& resp = r.value();
    if (resp.StatusCode != 101 && resp.Body) {
      // MaxBytesReader goes inside and enforces the limit; ResponseLimitBody goes around it to see
      // the error and log it. The limit takes effect as the caller reads, so RoundTrip itself
      // still succeeds for a body that is too long.
      resp.Body =
          std::make_unique<ResponseLimitBody>(MaxBytesReader(std::move(resp.Body), l), ctx, l, uid_, name_);
    }
    return r;
  }

 private:
  RoundTripperPtr next_;
  std::int64_t limit_;
  std::int64_t env_limit_;
  std::string uid_;
  std::string name_;
};

}  // namespace

const core::Error& ErrResponseBodyTooLarge() {
  static const core::Error e = core::NewError("http: response body too large");
  return e;
}

// A negative limit is treated as 0, under which an empty body reads normally and the first byte of
// any other body gives the error.
Body MaxBytesReader(Body body, std::int64_t limit) {
  return std::make_unique<MaxBytesBody>(std::move(body), limit < 0 ? 0 : limit);
}

// on_close may be empty. Otherwise it runs once, on the thread that closes or destroys the body,
// and must not rely on objects that could be gone by then.
Body CountBytesReader(Body body, std::function<void(std::int64_t)> on_close) {
  return std::make_unique<CountingBody>(std::move(body), std::move(on_close));
}

// Affects later ReadBuildInfo calls; a middleware already made by UserAgentMiddleware keeps the
// suffix it was created with.
void SetBuildInfoFunc(BuildInfoFunc fn) {
  std::lock_guard<std::mutex> lock(g_build_info_mu);
  BuildInfoHook() = std::move(fn);
}

// The comparison is exact and case-sensitive, so the name must be canonical: "Te" matches and "TE"
// does not. Besides connection headers the list has names such as Host and Content-Length, which
// describe one particular message and would be wrong on another.
bool IsHopByHopHeader(std::string_view canonical_name) {
  static const char* const kNames[] = {"Connection",
                                       "Keep-Alive",
                                       "Proxy-Connection",
                                       "Proxy-Authenticate",
                                       "Proxy-Authorization",
                                       "Te",
                                       "Trailer",
                                       "Transfer-Encoding",
                                       "Upgrade",
                                       "Host",
                                       "Content-Length",
                                       "Expect",
                                       "Http2-Settings"};
  for (const char* n : kNames) {
    if (canonical_name == n) return true;
  }
  return false;
}

namespace {

// The default middlewares wrap next in plain objects rather than functions:
// every request passes all of them, and one object per layer is less to
// reach than a function wrapper and its captures.

// Sets name (already canonical) to value unless the request has a
// non-empty first value under it, without working out the canonical form
// again on every request.
void SetIfUnset(backend::Header& h, const std::string& name, const std::string& value) {
  auto& m = h.map();
  auto it = m.find(name);
  if (it == m.end()) {
    m.emplace(name, std::vector<std::string>{value});
  } else if (it->second.empty() || it->second.front().empty()) {
    // Replaces the whole list and not just its first entry, so an empty leading value is not sent
    // along with the new one.
    it->second.assign(1, value);
  }
}

// Uses the same test as SetIfUnset, which lets a caller find out whether a value is needed before
// doing the work of building it.
bool HasNoValue(const backend::Header& h, const std::string& name) {
  const auto& m = h.map();
  auto it = m.find(name);
  return it == m.end() || it->second.empty() || it->second.front().empty();
}

// Both names are already canonical, as SetIfUnset and HasNoValue require, and are kept as strings
// so that requests do not build them anew.
const std::string kAuthorization = "Authorization";
const std::string kUserAgent = "User-Agent";

class TracingRoundTripper : public RoundTripper {
 public:
  TracingRoundTripper(RoundTripperPtr next, tracing::Tracer* tracer, std::vector<tracing::Attribute> labels)
      : next_(std::move(next)), tracer_(tracer), labels_(std::move(labels)) {}

  core::Result<Response> RoundTrip(const core::Context& ctx, Request req) override {
    static const std::string kSpanName = "HTTP Outgoing Request";
    auto [span_ctx, span] = tracer_->StartWithKind(ctx, kSpanName, tracing::SpanKind::kClient, labels_);
    // Writes the trace headers into the request, and does so whether or not the span records. It
    // must happen before req is moved into next_.
    tracing::GlobalPropagator().Inject(
        span_ctx, [&req](std::string_view k, std::string v) { req.Header.Set(k, std::move(v)); });
    bool recording = span->IsRecording();
    // Copied now because req is gone after the call below. The URL goes through RedactURL before
    // it is put on the span.
    std::string url = recording ? RedactURL(req.URL) : std::string();
    std::string method = recording ? req.Method : std::string();
    auto r = next_->RoundTrip(span_ctx, std::move(req));
    // A span that records nothing would drop all of this: skip building it.
    if (recording) {
      span->SetAttributes({{"http.url", url}, {"http.method", method}});
      if (!r.ok()) {
        span->SetErrorStatus("request failed");
        span->RecordError(r.error());
      } else {
        const Response& resp = r.value();
        if (resp.ContentLength > 0) span->SetAttributes({{"http.content_length", resp.ContentLength}});
        span->SetAttributes({{"http.status_code", static_cast<std::int64_t>(resp.StatusCode)}});
        // A response such as 404 marks the span as failed, but the caller still receives it as a
        // normal result.
        if (resp.StatusCode >= 400) {
          span->SetErrorStatus("error with HTTP status code " + std::to_string(resp.StatusCode));
        }
      }
    }
    // Ends the span when the response is returned, so reading the body falls outside it;
    // attributes have to be set before this point.
    span->End();
    return r;
  }

 private:
  RoundTripperPtr next_;
  tracing::Tracer* tracer_;
  std::vector<tracing::Attribute> labels_;
};

// Holds the finished header value, encoded once for the client, and adds it where the request has
// no Authorization value of its own.
class BasicAuthRoundTripper : public RoundTripper {
 public:
  BasicAuthRoundTripper(RoundTripperPtr next, std::string value)
      : next_(std::move(next)), value_(std::move(value)) {}
  core::Result<Response> RoundTrip(const core::Context& ctx, Request req) override {
    SetIfUnset(req.Header, kAuthorization, value_);
    return next_->RoundTrip(ctx, std::move(req));
  }

 private:
  RoundTripperPtr next_;
  std::string value_;
};

class CustomHeadersRoundTripper : public RoundTripper {
 public:
  // headers: names in canonical form, worked out once for the client.
  CustomHeadersRoundTripper(RoundTripperPtr next,
                            std::vector<std::pair<std::string, std::vector<std::string>>> headers)
      : next_(std::move(next)), headers_(std::move(headers)) {}
  core::Result<Response> RoundTrip(const core::Context& ctx, Request req) override {
    auto& m = req.Header.map();
    for (const auto& [canonical, values] : headers_) {
      if (canonical == "Host") {
        // The host is a field of the request and not an entry in its header map, so a configured
        // Host header is put there. With no values the request keeps the host it has.
        if (!values.empty()) req.Host = values.front();
        continue;
      }
      // Replaces whatever the request has under that name.
      if (values.empty()) {
        // A configured name with an empty list removes the header from the request.
        m.erase(canonical);
      } else {
        m[canonical] = values;
      }
    }
    return next_->RoundTrip(ctx, std::move(req));
  }

 private:
  RoundTripperPtr next_;
  std::vector<std::pair<std::string, std::vector<std::string>>> headers_;
};

// "Vistrel/<version> (<os>; <arch>)" of the host agent seen last on this
// thread: every call of one host carries the same agent.
const std::string& HostAgentText(const useragent::UserAgent& ua) {
  thread_local std::string version, os, arch, text;
  // The test for empty text makes the first call on a thread build the string even if all three
  // fields are empty and so equal the initial values. The returned reference is overwritten when
  // the same thread next sees a different agent, so callers should copy from it at once.
  if (text.empty() || ua.VistrelVersion() != version || ua.Os() != os || ua.Arch() != arch) {
    version = ua.VistrelVersion();
    os = ua.Os();
    arch = ua.Arch();
    text = ua.String();
  }
  return text;
}

// Fills in a missing User-Agent from the host agent and the plugin suffix. With suffix "
// my-plugin/1.2.0", a known host gives "Vistrel/10.0.0 (linux; amd64) my-plugin/1.2.0" and an
// unknown one gives "Vistrel my-plugin/1.2.0".
class UserAgentRoundTripper : public RoundTripper {
 public:
  UserAgentRoundTripper(RoundTripperPtr next, std::string suffix)
      : next_(std::move(next)), suffix_(std::move(suffix)), unknown_("Vistrel" + suffix_) {}
  core::Result<Response> RoundTrip(const core::Context& ctx, Request req) override {
    if (HasNoValue(req.Header, kUserAgent)) {
      useragent::UserAgent ua = useragent::FromContext(ctx);
      if (ua.IsUnknown()) {
        SetIfUnset(req.Header, kUserAgent, unknown_);
      } else {
        const std::string& host = HostAgentText(ua);
        std::string value;
        value.reserve(host.size() + suffix_.size());
        value.append(host).append(suffix_);
        auto& values = req.Header.map()[kUserAgent];
        values.clear();
        values.push_back(std::move(value));
      }
    }
    return next_->RoundTrip(ctx, std::move(req));
  }

 private:
  RoundTripperPtr next_;
  std::string suffix_;
  // Must stay declared after suffix_: members are initialised in declaration order, and this one
  // is built from suffix_.
  std::string unknown_;
};

// Inserts the middlewares carried by the request's context, if there are any. It keeps its own
// copy of the options because the middlewares need them each time a chain is built. next_ is
// shared with that chain and not moved, since later requests use it too. The temporary chain is
// released once RoundTrip returns, so a body wrapper made in it must own whatever it uses later.
class ContextualRoundTripper : public RoundTripper {
 public:
  ContextualRoundTripper(RoundTripperPtr next, const Options& opts) : next_(std::move(next)), opts_(opts) {}
  core::Result<Response> RoundTrip(const core::Context& ctx, Request req) override {
    const Middlewares* list = internal::ContextualMiddlewarePtr(ctx);
    if (list == nullptr) return next_->RoundTrip(ctx, std::move(req));
    // Built per request: the list belongs to this call only.
    return internal::BuildChain(*list, next_, opts_)->RoundTrip(ctx, std::move(req));
  }

 private:
  RoundTripperPtr next_;
  Options opts_;
};

class ErrorSourceRoundTripper : public RoundTripper {
 public:
  explicit ErrorSourceRoundTripper(RoundTripperPtr next) : next_(std::move(next)) {}
  core::Result<Response> RoundTrip(const core::Context& ctx, Request req) override {
    auto r = next_->RoundTrip(ctx, std::move(req));
    // Looks at failed calls alone; a response with an error status such as 500 counts as a success
    // here and passes through unmarked.
    if (!r.ok() && experimental::status::IsDownstreamHTTPError(r.error())) {
      return experimental::status::DownstreamError(r.error());
    }
    return r;
  }

 private:
  RoundTripperPtr next_;
};

}  // namespace

// A null tracer means the default one, which is looked up when a client's chain is built and not
// when this function is called. The client's labels become attributes of its spans.
Middleware TracingMiddleware(tracing::Tracer* tracer) {
  return NamedMiddlewareFunc(
      kTracingMiddlewareName, [tracer](const Options& opts, RoundTripperPtr next) -> RoundTripperPtr {
        tracing::Tracer* tr = tracer != nullptr ? tracer : &tracing::DefaultTracer();
        std::vector<tracing::Attribute> labels;
        for (const auto& [k, v] : opts.Labels) labels.push_back({k, v});
        return std::make_shared<TracingRoundTripper>(std::move(next), tr, std::move(labels));
      });
}

Middleware DataSourceMetricsMiddleware() {
  return NamedMiddlewareFunc(
      kDataSourceMetricsMiddlewareName, [](const Options& opts, RoundTripperPtr next) -> RoundTripperPtr {
        auto it = opts.Labels.find("datasource_type");
        // Without a datasource type there is nothing to label the metrics with, so the layer is
        // left out; a type that cannot be sanitised is logged and handled the same way.
        if (it == opts.Labels.end()) return next;
        auto type = SanitizeLabelName(it->second);
        if (!type.ok()) {
          log::DefaultLogger().Error("failed to sanitize datasource type", {"error", type.error()});
          return next;
        }
        bool proxy = opts.ProxyOptions && opts.ProxyOptions->Enabled;
        return std::make_shared<MetricsRoundTripper>(std::move(next), type.value(), proxy ? "true" : "false");
      });
}

Middleware BasicAuthenticationMiddleware() {
  return NamedMiddlewareFunc(
      kBasicAuthMiddlewareName, [](const Options& opts, RoundTripperPtr next) -> RoundTripperPtr {
        if (!opts.BasicAuth) return next;
        // User "a" with password "b" is encoded from "a:b" and gives "Basic YTpi".
        return std::make_shared<BasicAuthRoundTripper>(
            std::move(next), "Basic " + Base64(opts.BasicAuth->User + ":" + opts.BasicAuth->Password));
      });
}

Middleware CustomHeadersMiddleware() {
  return NamedMiddlewareFunc(
      kCustomHeadersMiddlewareName, [](const Options& opts, RoundTripperPtr next) -> RoundTripperPtr {
        if (opts.Header.empty()) return next;
        std::vector<std::pair<std::string, std::vector<std::string>>> headers;
        for (const auto& [name, values] : opts.Header.map())
          headers.emplace_back(CanonicalHeaderKey(name), values);
        return std::make_shared<CustomHeadersRoundTripper>(std::move(next), std::move(headers));
      });
}

// The build information is read once, when this function is called, and the resulting suffix is
// shared by all clients built from the middleware. If it is missing, the reason is logged at debug
// level and the layer is left out.
Middleware UserAgentMiddleware() {
  auto info = ReadBuildInfo();
  std::optional<std::string> suffix;
  if (info.ok()) {
    suffix = " " + info.value().PluginID + "/" + info.value().Version;
  } else {
    log::DefaultLogger().Debug(
        "failed to get plugin build info, HTTP requests will not have a user agent set",
        {"error", info.error()});
  }
  return NamedMiddlewareFunc(kUserAgentMiddlewareName,
                             [suffix](const Options&, RoundTripperPtr next) -> RoundTripperPtr {
                               // Without build information requests pass unchanged.
                               if (!suffix) return next;
                               return std::make_shared<UserAgentRoundTripper>(std::move(next), *suffix);
                             });
}

Middleware ContextualMiddleware() {
  return NamedMiddlewareFunc(kContextualMiddlewareName,
                             [](const Options& opts, RoundTripperPtr next) -> RoundTripperPtr {
                               return std::make_shared<ContextualRoundTripper>(std::move(next), opts);
                             });
}

Middleware ErrorSourceMiddleware() {
  return NamedMiddlewareFunc(kErrorSourceMiddlewareName,
                             [](const Options&, RoundTripperPtr next) -> RoundTripperPtr {
                               return std::make_shared<ErrorSourceRoundTripper>(std::move(next));
                             });
}

// Returns 0, meaning no limit, unless the whole variable is a positive decimal number. "1048576"
// is accepted; "10MB" leaves ptr at the M, " 5" fails on the space, "-3" is below 1, and a number
// too large for 64 bits sets ec.
std::int64_t ResponseLimitFromEnvironment() {
  const char* v = std::getenv("VL_DATAPROXY_RESPONSE_LIMIT");
  if (v == nullptr) return 0;
  std::string_view s(v);
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || ptr != s.data() + s.size() || n < 1) return 0;
  return n;
}

// limit is the last resort, used when the context, the host configuration and the environment give
// none. The environment is read when a chain is built, so a client keeps the value found at that
// time.
Middleware ResponseLimitMiddleware(std::int64_t limit) {
  return NamedMiddlewareFunc(kResponseLimitMiddlewareName,
                             [limit](const Options& opts, RoundTripperPtr next) -> RoundTripperPtr {
                               return std::make_shared<ResponseLimitRoundTripper>(
                                   std::move(next), limit, ResponseLimitFromEnvironment(),
                                   Label(opts, "datasource_uid"), Label(opts, "datasource_name"));
                             });
}

Middleware ForwardHTTPHeadersMiddleware(backend::Header forwarded) {
  // Filtered once here, not per request. Names are made canonical first because IsHopByHopHeader
  // needs that form, and Add collects values that arrive under different spellings of one name.
  backend::Header safe;
  for (const auto& [name, values] : forwarded.map()) {
    std::string canonical = CanonicalHeaderKey(name);
    if (IsHopByHopHeader(canonical)) continue;
    for (const auto& v : values) safe.Add(canonical, v);
  }
  return NamedMiddlewareFunc(kForwardHTTPHeadersMiddlewareName,
                             [safe](const Options& opts, RoundTripperPtr next) -> RoundTripperPtr {
                               if (!opts.ForwardHTTPHeaders || safe.empty()) return next;
                               return RoundTripperFunc([safe, next](const core::Context& ctx, Request req) {
                                 for (const auto& [name, values] : safe.map()) {
                                   // The request's own header wins, and then none of the forwarded
                                   // values are added for that name; otherwise all of them are, in
                                   // order.
                                   if (HasNonEmptyValue(req.Header, name)) continue;
                                   for (const auto& v : values) req.Header.Add(name, v);
                                 }
                                 return next->RoundTrip(ctx, std::move(req));
                               });
                             });
}

// Puts the given value on each request that passes, without consulting the options or what the
// request already has under that name.
Middleware FromAlertMiddleware(std::string value) {
  return NamedMiddlewareFunc(kFromAlertMiddlewareName, [value](const Options&, RoundTripperPtr next) {
    return RoundTripperFunc([value, next](const core::Context& ctx, Request req) {
      req.Header.Set("FromAlert", value);
      return next->RoundTrip(ctx, std::move(req));
    });
  });
}

// Makes new middlewares on each call, so the build information is read again as well. The 0 gives
// no fallback limit, which leaves responses unlimited unless the context, host configuration or
// environment sets one.
Middlewares DefaultMiddlewares() {
  return {TracingMiddleware(),       DataSourceMetricsMiddleware(), BasicAuthenticationMiddleware(),
          CustomHeadersMiddleware(), UserAgentMiddleware(),         ContextualMiddleware(),
          ErrorSourceMiddleware(),   ResponseLimitMiddleware(0)};
}

}  // namespace sdk::backend::httpclient
