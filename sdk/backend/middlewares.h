// The default handler middlewares, outermost first.
#pragma once

#include <functional>
#include <vector>

#include "sdk/backend/handler.h"
#include "sdk/core/result.h"

namespace sdk::backend {

enum class RequestStatus { kOK = 0, kCancelled = 1, kError = 2 };
const char* RequestStatusText(RequestStatus s);
RequestStatus RequestStatusFromError(const core::Error& err);
RequestStatus RequestStatusFromQueryDataResponse(const QueryDataResponse* resp, const core::Error& err);

HandlerMiddleware NewTenantIDMiddleware();
HandlerMiddleware NewContextualLoggerMiddleware();
HandlerMiddleware NewTracingMiddleware();
// Counts calls in vistrel_plugin_request_total of the process-wide
// registry; building it again reuses the same family.
core::Result<HandlerMiddleware> NewMetricsMiddleware();
HandlerMiddleware NewLoggerMiddleware();
HandlerMiddleware NewErrorSourceMiddleware();

// The archive capture of outgoing exchanges sits above this package and
// plugs into the chain's place for it.
void SetHARCaptureMiddleware(HandlerMiddleware mw);
HandlerMiddleware NewHeaderForwardingMiddleware();
HandlerMiddleware NewAlertForwarderMiddleware();

// tenant id, contextual logger, tracing, metrics, logger, header
// forwarding, alert forwarder, archive capture, error source.
core::Result<std::vector<HandlerMiddleware>> DefaultHandlerMiddlewares();

}  // namespace sdk::backend
