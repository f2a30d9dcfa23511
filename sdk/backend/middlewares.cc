/*
 * Builds the middlewares that wrap a plugin's handler: tenant, logging attributes, tracing,
 * metrics, request log, header and alert forwarding, and error sources. The first five are
 * functions given to Around, which runs them around each wrapped operation and shows them its
 * Outcome. Facts travel inward in the Context; on the way out come the error and the error source
 * that ErrorSourceHandler records through the context, which tracing, metrics and the request log
 * read after the call. That makes the order set in DefaultHandlerMiddlewares part of the
 * behaviour.
 */
#include "sdk/backend/middlewares.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>

#include <chrono>
#include <mutex>

#include "sdk/backend/httpclient/httpclient.h"
#include "sdk/backend/log/log.h"
#include "sdk/backend/metadata.h"
#include "sdk/backend/metrics/metrics.h"
#include "sdk/backend/tracing/tracing.h"
#include "sdk/core/format.h"
#include "sdk/experimental/status/status.h"

namespace sdk::backend {
namespace st = experimental::status;
namespace {

// What a call produced, as the middlewares need it.
struct Outcome {
  core::Error error;
  // Borrowed from the result held by the wrapping method, so it is valid only while the middleware
  // function runs.
  const QueryDataResponse* query_response;
  // Tells a query that returned no response from an operation that has none to return.
  bool is_query_data;
};

using Call = std::function<Outcome(const core::Context&)>;

// Wraps every operation but chunked queries in `around`
// (ctx, plugin context, call).
template <typename Around>
class AroundHandler : public BaseHandler {
 public:
  AroundHandler(HandlerPtr next, Around around) : BaseHandler(std::move(next)), around_(std::move(around)) {}

  QueryDataResult QueryData(const core::Context& ctx, const QueryDataRequest* req) override {
    QueryDataResult out;
    // The result reaches the caller through out, not through the Outcome. The function therefore
    // has to make the call, or the caller gets an empty result, and it can change the context but
    // not the result.
    around_(ctx, req->PluginContext, [&](const core::Context& c) {
      out = next_->QueryData(c, req);
      return Outcome{out.error, out.response.get(), true};
    });
    return out;
  }
  CheckHealthOutcome CheckHealth(const core::Context& ctx, const CheckHealthRequest* req) override {
    CheckHealthOutcome out;
    around_(ctx, req->PluginContext, [&](const core::Context& c) {
      out = next_->CheckHealth(c, req);
      return Outcome{out.error, nullptr, false};
    });
    return out;
  }
  core::Error CallResource(const core::Context& ctx, const CallResourceRequest* req,
                           CallResourceResponseSender* sender) override {
    core::Error err;
    // The response itself goes straight to sender; the middleware sees only the final error.
    around_(ctx, req->PluginContext, [&](const core::Context& c) {
      err = next_->CallResource(c, req, sender);
      return Outcome{err, nullptr, false};
    });
    return err;
  }
  CollectMetricsOutcome CollectMetrics(const core::Context& ctx, const CollectMetricsRequest* req) override {
    CollectMetricsOutcome out;
    around_(ctx, req->PluginContext, [&](const core::Context& c) {
      out = next_->CollectMetrics(c, req);
      return Outcome{out.error, nullptr, false};
    });
    return out;
  }
  SubscribeStreamOutcome SubscribeStream(const core::Context& ctx,
                                         const SubscribeStreamRequest* req) override {
    SubscribeStreamOutcome out;
    around_(ctx, req->PluginContext, [&](const core::Context& c) {
      out = next_->SubscribeStream(c, req);
      return Outcome{out.error, nullptr, false};
    });
    return out;
  }
  PublishStreamOutcome PublishStream(const core::Context& ctx, const PublishStreamRequest* req) override {
    PublishStreamOutcome out;
    around_(ctx, req->PluginContext, [&](const core::Context& c) {
      out = next_->PublishStream(c, req);
      return Outcome{out.error, nullptr, false};
    });
    return out;
  }
  core::Error RunStream(const core::Context& ctx, const RunStreamRequest* req,
                        StreamPacketSender* sender) override {
    core::Error err;
    // Returns when the stream ends, so a duration or span taken around this covers the stream's
    // whole life.
    around_(ctx, req->PluginContext, [&](const core::Context& c) {
      err = next_->RunStream(c, req, sender);
      return Outcome{err, nullptr, false};
    });
    return err;
  }
  OpaqueOutcome ValidateAdmission(const core::Context& ctx, const AdmissionRequest* req) override {
    OpaqueOutcome out;
    around_(ctx, req->PluginContext, [&](const core::Context& c) {
      out = next_->ValidateAdmission(c, req);
      return Outcome{out.error, nullptr, false};
    });
    return out;
  }
  OpaqueOutcome MutateAdmission(const core::Context& ctx, const AdmissionRequest* req) override {
    OpaqueOutcome out;
    around_(ctx, req->PluginContext, [&](const core::Context& c) {
      out = next_->MutateAdmission(c, req);
      return Outcome{out.error, nullptr, false};
    });
    return out;
  }
  OpaqueOutcome ConvertObjects(const core::Context& ctx, const ConversionRequest* req) override {
    OpaqueOutcome out;
    around_(ctx, req->PluginContext, [&](const core::Context& c) {
      out = next_->ConvertObjects(c, req);
      return Outcome{out.error, nullptr, false};
    });
    return out;
  }

 private:
  Around around_;
};

// Adapts a function (ctx, plugin context, call) into a middleware.
template <typename Fn>
HandlerMiddleware Around(Fn fn) {
  return [fn](HandlerPtr next) -> HandlerPtr {
    // Each wrapped handler gets its own copy of fn, so state meant to be common to them has to sit
    // behind a pointer, as the counter cache of the metrics middleware does.
    return std::make_shared<AroundHandler<Fn>>(std::move(next), fn);
  };
}

RequestStatus StatusOf(const Outcome& o) {
  // For queries the errors of single responses count too, not just the error of the call.
  if (o.is_query_data) return RequestStatusFromQueryDataResponse(o.query_response, o.error);
  return RequestStatusFromError(o.error);
}

std::mutex g_har_mu;
HandlerMiddleware g_har;

HandlerMiddleware HARCapture() {
  // Hands out a copy, so the lock is not held while the middleware is used. The copy is empty when
  // none was set.
  std::lock_guard<std::mutex> lock(g_har_mu);
  return g_har;
}

// Header forwarding and alert forwarding act on three operations only.
class ForwardingHandler : public BaseHandler {
 public:
  using Attach =
      std::function<core::Context(const core::Context&, const Header& headers, const std::string& alert)>;
  ForwardingHandler(HandlerPtr next, Attach attach)
      : BaseHandler(std::move(next)), attach_(std::move(attach)) {}
  QueryDataResult QueryData(const core::Context& ctx, const QueryDataRequest* req) override {
    return next_->QueryData(attach_(ctx, req->GetHTTPHeaders(), AlertOf(req->Headers)), req);
  }
  CheckHealthOutcome CheckHealth(const core::Context& ctx, const CheckHealthRequest* req) override {
    return next_->CheckHealth(attach_(ctx, req->GetHTTPHeaders(), AlertOf(req->Headers)), req);
  }
  core::Error CallResource(const core::Context& ctx, const CallResourceRequest* req,
                           CallResourceResponseSender* sender) override {
    std::string alert;
    auto it = req->Headers.find("FromAlert");
    // Resource headers hold a list per name, unlike the plain strings of the other two requests;
    // the first value is used, and an empty list means no alert.
    if (it != req->Headers.end() && !it->second.empty()) alert = it->second.front();
    return next_->CallResource(attach_(ctx, req->GetHTTPHeaders(), alert), req, sender);
  }

 private:
  static std::string AlertOf(const StringMap& m) {
    auto it = m.find("FromAlert");
    return it == m.end() ? std::string() : it->second;
  }
  Attach attach_;
};

}  // namespace

const char* RequestStatusText(RequestStatus s) {
  switch (s) {
    case RequestStatus::kOK:
      return "ok";
    case RequestStatus::kCancelled:
      return "cancelled";
    case RequestStatus::kError:
      return "error";
  }
  return "error";
}

RequestStatus RequestStatusFromError(const core::Error& err) {
  if (!err) return RequestStatus::kOK;
  // Kept apart from errors so that a cancelled call is not reported as a failure; the request log
  // writes it at info level.
  if (st::IsCancelledError(err)) return RequestStatus::kCancelled;
  return RequestStatus::kError;
}

RequestStatus RequestStatusFromQueryDataResponse(const QueryDataResponse* resp, const core::Error& err) {
  // An error of the whole call decides alone; the single responses are not looked at.
  if (err) return RequestStatusFromError(err);
  RequestStatus worst = RequestStatus::kOK;
  // No response and no error counts as ok here; the request log tests for that case itself.
  if (!resp) return worst;
  for (const auto& [ref, dr] : resp->Responses) {
    RequestStatus s = RequestStatusFromError(dr.Error);
    // Compares the numbers of the enumerators, so these must run from mildest to worst: with one
    // cancelled and one failed query the result is then error.
    if (static_cast<int>(s) > static_cast<int>(worst)) worst = s;
  }
  return worst;
}

HandlerMiddleware NewTenantIDMiddleware() {
  return Around([](const core::Context& ctx, const PluginContext&, const Call& call) {
    auto id = TenantIDFromIncomingContext(ctx);
    // Without an id the context goes on unchanged. The tracing middleware reads the stored id, so
    // this one has to wrap it.
    call(id ? WithTenantID(ctx, *id) : ctx);
  });
}

HandlerMiddleware NewContextualLoggerMiddleware() {
  return Around([](const core::Context& ctx, const PluginContext& pc, const Call& call) {
    // Only collects pairs into the context; they appear in a record once a logger is made with
    // FromContext, so the request log must run inside this middleware.
    log::Pairs pairs{"pluginId", pc.PluginID, "pluginVersion", pc.PluginVersion};
    std::string endpoint = EndpointFromContext(ctx);
    if (!endpoint.empty()) pairs.insert(pairs.end(), {"endpoint", endpoint});
    // The tracing middleware runs further in, so this is the trace that came with the call, not
    // the span started for it.
    tracing::SpanContext sc = tracing::SpanContextFromContext(ctx);
    if (sc.IsValid()) pairs.insert(pairs.end(), {"traceId", sc.TraceIDHex()});
    if (pc.DataSourceInstanceSettings) {
      pairs.insert(pairs.end(), {"dsName", pc.DataSourceInstanceSettings->Name, "dsUid",
                                 pc.DataSourceInstanceSettings->UID});
      if (pc.User) pairs.insert(pairs.end(), {"uname", pc.User->Name});
    }
    if (const IncomingMetadata* md = IncomingMetadataFromContext(ctx)) {
      // The key may occur several times, each value carrying one attribute as name:::value.
      auto range = md->equal_range("loggerparamsctxmetadata");
      for (auto it = range.first; it != range.second; ++it) {
        const std::string& v = it->second;
        std::size_t sep = v.find(":::");
        // Exactly one separator is accepted: "a:::b" adds a with value b, while "a:::b:::c" is
        // skipped because it could be split in two ways.
        if (sep == std::string::npos || v.find(":::", sep + 3) != std::string::npos) continue;
        std::string k = v.substr(0, sep);
        std::string val = v.substr(sep + 3);
        if (k.empty() || val.empty()) continue;
        pairs.insert(pairs.end(), {k, val});
      }
    }
    call(log::WithContextualAttributes(ctx, pairs));
  });
}

HandlerMiddleware NewTracingMiddleware() {
  return Around([](const core::Context& ctx, const PluginContext& pc, const Call& call) {
    if (tracing::GlobalTracerProvider()->IsNoop()) {
      // Nothing records spans: keep the caller's trace context and skip
      // building attributes nobody reads.
      call(ctx);
      return;
    }
    std::vector<tracing::Attribute> attrs{{"plugin_id", pc.PluginID}, {"org_id", pc.OrgID}};
    std::string tenant = TenantIDFromContext(ctx);
    if (!tenant.empty()) attrs.push_back({"tenant_id", tenant});
    if (pc.DataSourceInstanceSettings) {
      attrs.push_back({"datasource_name", pc.DataSourceInstanceSettings->Name});
      attrs.push_back({"datasource_uid", pc.DataSourceInstanceSettings->UID});
    }
    if (pc.User) attrs.push_back({"user", pc.User->Name});
    // For the endpoint queryData the span is named sdk.queryData. The call gets span_ctx, so spans
    // started further in become children of this one.
    auto [span_ctx, span] = tracing::DefaultTracer().Start(ctx, "sdk." + EndpointFromContext(ctx), attrs);
    Outcome o = call(span_ctx);
    // Set after the call, because status and error source are known only then.
    span->SetAttributes({{"request_status", std::string(RequestStatusText(StatusOf(o)))},
                         {"status_source", st::ErrorSourceFromContext(span_ctx).String()}});
    // Only an error of the whole call is recorded on the span; a failed single query shows in
    // request_status alone.
    if (o.error) tracing::Error(*span, o.error);
    span->End();
  });
}

core::Result<HandlerMiddleware> NewMetricsMiddleware() {
  prometheus::Family<prometheus::Counter>* family = nullptr;
  try {
    // The registry owns the family and is never deleted, so the plain pointer kept by the
    // middleware stays valid.
    family = &prometheus::BuildCounter()
                  .Name("vistrel_plugin_request_total")
                  .Help("The total amount of plugin requests")
                  .Register(metrics::DefaultRegistry());
  } catch (const std::exception& e) {
    return core::NewError(std::string("register request counter: ") + e.what());
  }
  // Label sets are few (endpoint x status x source): look each counter up
  // once instead of building a label map on every call.
  struct Cache {
    std::mutex mu;
    std::map<std::string, prometheus::Counter*> counters;
  };
  // Shared, because the function is copied into each handler it wraps and all copies should find
  // the same counters.
  auto cache = std::make_shared<Cache>();
  return Around([family, cache](const core::Context& ctx, const PluginContext&, const Call& call) {
    Outcome o = call(ctx);
    std::string endpoint = EndpointFromContext(ctx);
    const char* status = RequestStatusText(StatusOf(o));
    std::string source = st::ErrorSourceFromContext(ctx).String();
    // The separator keeps different label sets apart: without it "ab" + "c" and "a" + "bc" would
    // give the same key.
    std::string key = endpoint + '\x1f' + status + '\x1f' + source;
    prometheus::Counter* counter;
    {
      // Covers both lookup and insertion, so two first calls with the same labels do not both add
      // a counter. The increment needs no lock, as Prometheus counters are atomic.
      std::lock_guard<std::mutex> lock(cache->mu);
      auto it = cache->counters.find(key);
      if (it == cache->counters.end()) {
        counter = &family->Add({{"endpoint", endpoint}, {"status", status}, {"status_source", source}});
        cache->counters.emplace(key, counter);
      } else {
        counter = it->second;
      }
    }
    counter->Increment();
  });
}

HandlerMiddleware NewLoggerMiddleware() {
  return Around([](const core::Context& ctx, const PluginContext&, const Call& call) {
    // Picks up the attributes that the contextual logger middleware put into ctx.
    log::Logger logger = log::DefaultLogger().FromContext(ctx);
    logger.Debug("Plugin Request Started");
    // A steady clock, so a change of the system time cannot distort the duration.
    auto start = std::chrono::steady_clock::now();
    auto o = call(ctx);
    auto elapsed = std::chrono::steady_clock::now() - start;
    core::Error err = o.error;
    RequestStatus status;
    if (o.is_query_data) {
      if (!err && !o.query_response) {
        // err is a local copy: the message goes to the log, while the caller still receives the
        // result as it was.
        err = core::NewError("both response and error are nil, but one must be provided");
        status = RequestStatus::kError;
      } else {
        status = RequestStatusFromQueryDataResponse(o.query_response, err);
        if (!err && o.query_response) {
          // The closing record carries only the error of the whole call, so each failed query gets
          // a record of its own.
          for (const auto& [ref, dr] : o.query_response->Responses) {
            if (!dr.Error) continue;
            logger.Error("Partial data response error",
                         {"refID", ref, "status", dr.Status, "error", dr.Error, "statusSource",
                          dr.ErrorSource.IsValid() ? dr.ErrorSource.raw() : std::string("plugin")});
          }
        }
      }
    } else {
      status = RequestStatusFromError(err);
    }
    log::Pairs pairs{"status", RequestStatusText(status), "duration", core::FormatDuration(elapsed)};
    if (err) pairs.insert(pairs.end(), {"error", err});
    pairs.insert(pairs.end(), {"statusSource", st::ErrorSourceFromContext(ctx).String()});
    // Cancelled calls take the other branch and are logged at info level.
    if (status == RequestStatus::kError) {
      logger.Error("Plugin Request Completed", pairs);
    } else {
      logger.Info("Plugin Request Completed", pairs);
    }
  });
}

HandlerMiddleware NewErrorSourceMiddleware() {
  class ErrorSourceHandler : public BaseHandler {
   public:
    using BaseHandler::BaseHandler;
    QueryDataResult QueryData(const core::Context& ctx, const QueryDataRequest* req) override {
      QueryDataResult out = next_->QueryData(ctx, req);
      // With an error for the whole call only that error is classified; any responses are passed
      // on untouched.
      if (out.error) {
        out.error = Classify(ctx, out.error);
        return out;
      }
      if (!out.response) return out;
      bool any_downstream = false;
      bool any_plugin = false;
      for (auto& [ref, dr] : out.response->Responses) {
        if (!dr.Error) continue;
        bool downstream = st::IsDownstreamError(dr.Error);
        // A source the plugin has set itself is kept; only a missing one is derived from the
        // error.
        if (!dr.ErrorSource.IsValid())
          dr.ErrorSource = downstream ? st::Source::Downstream() : st::Source::Plugin();
        // Likewise a valid status stays, and any other is replaced by the one that fits the error.
        if (!st::IsValidStatus(dr.Status)) dr.Status = st::StatusFromError(dr.Error);
        // Goes by the source now stored, so a plugin's own choice outweighs what the error looks
        // like; anything but "downstream" counts against the plugin.
        if (dr.ErrorSource.raw() == "downstream") {
          any_downstream = true;
        } else {
          any_plugin = true;
        }
      }
      // The request counts as downstream only if all its failed queries do: two downstream
      // failures mark it, one downstream and one plugin failure do not.
      if (any_downstream && !any_plugin) {
        // WithSource returns just an error and no new context, so the mark goes into something ctx
        // already holds, which is how the outer middlewares can see it. If it fails, the whole
        // call gets an error although the responses are there.
        if (core::Error e = st::WithSource(ctx, st::Source::Downstream())) {
          out.error = core::Wrap(e, "failed to set downstream status source");
        }
      }
      return out;
    }
    CheckHealthOutcome CheckHealth(const core::Context& ctx, const CheckHealthRequest* req) override {
      CheckHealthOutcome out = next_->CheckHealth(ctx, req);
      out.error = Classify(ctx, out.error);
      return out;
    }
    core::Error CallResource(const core::Context& ctx, const CallResourceRequest* req,
                             CallResourceResponseSender* sender) override {
      return Classify(ctx, next_->CallResource(ctx, req, sender));
    }
    CollectMetricsOutcome CollectMetrics(const core::Context& ctx,
                                         const CollectMetricsRequest* req) override {
      CollectMetricsOutcome out = next_->CollectMetrics(ctx, req);
      out.error = Classify(ctx, out.error);
      return out;
    }
    SubscribeStreamOutcome SubscribeStream(const core::Context& ctx,
                                           const SubscribeStreamRequest* req) override {
      SubscribeStreamOutcome out = next_->SubscribeStream(ctx, req);
      out.error = Classify(ctx, out.error);
      return out;
    }
    PublishStreamOutcome PublishStream(const core::Context& ctx, const PublishStreamRequest* req) override {
      PublishStreamOutcome out = next_->PublishStream(ctx, req);
      out.error = Classify(ctx, out.error);
      return out;
    }
    core::Error RunStream(const core::Context& ctx, const RunStreamRequest* req,
                          StreamPacketSender* s) override {
      return Classify(ctx, next_->RunStream(ctx, req, s));
    }
    OpaqueOutcome ValidateAdmission(const core::Context& ctx, const AdmissionRequest* req) override {
      OpaqueOutcome out = next_->ValidateAdmission(ctx, req);
      out.error = Classify(ctx, out.error);
      return out;
    }
    OpaqueOutcome MutateAdmission(const core::Context& ctx, const AdmissionRequest* req) override {
      OpaqueOutcome out = next_->MutateAdmission(ctx, req);
      out.error = Classify(ctx, out.error);
      return out;
    }
    OpaqueOutcome ConvertObjects(const core::Context& ctx, const ConversionRequest* req) override {
      OpaqueOutcome out = next_->ConvertObjects(ctx, req);
      out.error = Classify(ctx, out.error);
      return out;
    }

   private:
    // Marks the request as downstream when the error is, and returns the error itself unchanged;
    // no error or another kind passes straight through.
    static core::Error Classify(const core::Context& ctx, const core::Error& err) {
      if (!err || !st::IsDownstreamError(err)) return err;
      if (core::Error e = st::WithSource(ctx, st::Source::Downstream())) {
        // Keeps both errors as causes, so the original one can still be found by code that
        // inspects the chain.
        return core::NewError("failed to set downstream error source: " + e.message() + ": " + err.message(),
                              {e, err});
      }
      return err;
    }
  };
  return [](HandlerPtr next) -> HandlerPtr { return std::make_shared<ErrorSourceHandler>(std::move(next)); };
}

void SetHARCaptureMiddleware(HandlerMiddleware mw) {
  // Affects only lists that DefaultHandlerMiddlewares builds afterwards, since each takes a copy
  // of the current value.
  std::lock_guard<std::mutex> lock(g_har_mu);
  g_har = std::move(mw);
}

HandlerMiddleware NewHeaderForwardingMiddleware() {
  return [](HandlerPtr next) -> HandlerPtr {
    return std::make_shared<ForwardingHandler>(
        std::move(next), [](const core::Context& ctx, const Header& headers, const std::string&) {
          // Without headers the context is returned as it is, so HTTP clients get no needless
          // extra middleware.
          if (headers.empty()) return ctx;
          return httpclient::WithContextualMiddleware(ctx, httpclient::ForwardHTTPHeadersMiddleware(headers));
        });
  };
}

HandlerMiddleware NewAlertForwarderMiddleware() {
  return [](HandlerPtr next) -> HandlerPtr {
    // The request is left alone: the alert mark goes into the context as a middleware for the HTTP
    // client, to act on requests made with that context.
    return std::make_shared<ForwardingHandler>(
        std::move(next), [](const core::Context& ctx, const Header&, const std::string& alert) {
          if (alert.empty()) return ctx;
          return httpclient::WithContextualMiddleware(ctx, httpclient::FromAlertMiddleware(alert));
        });
  };
}

core::Result<std::vector<HandlerMiddleware>> DefaultHandlerMiddlewares() {
  auto metrics_mw = NewMetricsMiddleware();
  // Without its request counter the whole list is refused, not just the metrics entry.
  if (!metrics_mw.ok()) return metrics_mw.error();
  // The order assumes that the first entry is outermost. The tenant comes before tracing, which
  // reads it, and the logging attributes before the request log, which prints them.
  std::vector<HandlerMiddleware> mws{
      NewTenantIDMiddleware(), NewContextualLoggerMiddleware(), NewTracingMiddleware(),        *metrics_mw,
      NewLoggerMiddleware(),   NewHeaderForwardingMiddleware(), NewAlertForwarderMiddleware(),
  };
  // An unset capture middleware is an empty function; calling it while wrapping a handler would
  // throw, so it is left out.
  if (auto har = HARCapture()) mws.push_back(har);
  // Last and so closest to the plugin: the error source is recorded before tracing, metrics and
  // the request log read it on the way out.
  mws.push_back(NewErrorSourceMiddleware());
  return mws;
}

}  // namespace sdk::backend
