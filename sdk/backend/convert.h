// Conversion between the host protocol messages and the request model.
#pragma once

#include "backend.pb.h"
#include "sdk/backend/handler.h"
#include "sdk/backend/models.h"
#include "sdk/core/error.h"

namespace sdk::backend {

PluginContext PluginContextFromProto(const pluginv2::PluginContext& pc);
QueryDataRequest QueryDataRequestFromProto(const pluginv2::QueryDataRequest& req);
QueryChunkedDataRequest QueryChunkedDataRequestFromProto(const pluginv2::QueryChunkedDataRequest& req);
CallResourceRequest CallResourceRequestFromProto(const pluginv2::CallResourceRequest& req);
CheckHealthRequest CheckHealthRequestFromProto(const pluginv2::CheckHealthRequest& req);
CollectMetricsRequest CollectMetricsRequestFromProto(const pluginv2::CollectMetricsRequest& req);
StreamRequest SubscribeStreamRequestFromProto(const pluginv2::SubscribeStreamRequest& req);
StreamRequest PublishStreamRequestFromProto(const pluginv2::PublishStreamRequest& req);
StreamRequest RunStreamRequestFromProto(const pluginv2::RunStreamRequest& req);

// Encodes every frame in the wanted format. Frames without a reference id
// take their response's (the frame objects are changed).
core::Error QueryDataResponseToProto(QueryDataResponse& resp, DataFrameFormat format,
                                     pluginv2::QueryDataResponse* out);
// The same for a response nobody reads afterwards: each frame is let go as
// soon as it is encoded, so a large answer is not held twice (as frames and
// as encoded bytes) for the whole of the encoding.
core::Error QueryDataResponseToProto(QueryDataResponse&& resp, DataFrameFormat format,
                                     pluginv2::QueryDataResponse* out);
// A status outside UNKNOWN, OK and ERROR is a programming error and fails.
core::Error CheckHealthResultToProto(const CheckHealthResult& res, pluginv2::CheckHealthResponse* out);
void CallResourceResponseToProto(const CallResourceResponse& res, pluginv2::CallResourceResponse* out);

}  // namespace sdk::backend
