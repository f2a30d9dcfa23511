#include <simdjson.h>

#include "promlib/service.h"
#include "sdk/core/format.h"

namespace promlib {
namespace {

constexpr char kQueryFailed[] = "There was an error returned querying the Prometheus API.";

// Whether the server's build information lists any features.
core::Result<bool> HasFeatures(const std::string& body) {
  simdjson::ondemand::parser parser;
  simdjson::padded_string padded(body);
  simdjson::ondemand::document doc;
  simdjson::ondemand::object root;
  if (parser.iterate(padded).get(doc) || doc.get_object().get(root)) {
    return core::Wrap(core::NewError("the build information is not a JSON object"), "failed to unmarshal JSON");
  }
  for (auto field : root) {
    std::string_view key;
    if (field.unescaped_key().get(key)) break;
    if (key != "data") continue;
    simdjson::ondemand::object data;
    if (field.value().get_object().get(data)) {
      return core::Wrap(core::NewError("\"data\" is not an object"), "failed to unmarshal JSON");
    }
    for (auto df : data) {
      std::string_view dkey;
      if (df.unescaped_key().get(dkey)) break;
      if (dkey != "features") continue;
      simdjson::ondemand::value v;
      if (df.value().get(v)) break;
      simdjson::ondemand::json_type t;
      if (v.type().get(t)) break;
      if (t == simdjson::ondemand::json_type::null) return false;
      simdjson::ondemand::object features;
      if (v.get_object().get(features)) {
        return core::Wrap(core::NewError("\"features\" is not an object"), "failed to unmarshal JSON");
      }
      for (auto feature : features) {
        simdjson::ondemand::value fv;
        std::string_view text;
        if (feature.value().get(fv) || fv.get_string().get(text)) {
          return core::Wrap(core::NewError("feature values must be strings"), "failed to unmarshal JSON");
        }
        return true;
      }
      return false;
    }
  }
  return false;
}

core::Result<bool> GetBuildInfoFeatures(const core::Context& ctx, const Instance& inst) {
  backend::CallResourceRequest req;
  req.Path = "api/v1/status/buildinfo";
  req.Method = "GET";
  auto resp = inst.resource->Execute(ctx, req);
  if (!resp.ok()) return resp.error();
  if (resp->Status == 404) return core::NewError("no build info");
  if (resp->Status != 200) return core::NewError("unexpected response " + std::to_string(resp->Status));
  return HasFeatures(resp->Body);
}

core::Result<Heuristics> GetHeuristics(const core::Context& ctx, const Instance& inst,
                                       const backend::log::Logger& logger) {
  Heuristics h;
  auto features = GetBuildInfoFeatures(ctx, inst);
  if (!features.ok()) {
    logger.Warn("Failed to get prometheus buildinfo", {"err", features.error().message()});
    return core::Wrap(features.error(), "failed to get buildinfo");
  }
  h.Application = *features ? "Ruvok" : "Prometheus";
  h.RulerApiEnabled = *features;
  return h;
}

backend::CheckHealthResult Healthcheck(const core::Context& ctx, const backend::CheckHealthRequest& req,
                                       const Instance& inst) {
  backend::QueryDataRequest qreq;
  qreq.PluginContext = req.PluginContext;
  backend::DataQuery q;
  q.RefID = querydata::kHealthCheckRefID;
  q.TimeRange.From = backend::TimeFromMillis(1000);
  q.TimeRange.To = backend::TimeFromMillis(4000);
  q.JSON = R"({"expr":"1+1","instant":true,"refId":"__healthcheck__"})";
  qreq.Queries.push_back(std::move(q));
  auto resp = inst.queryData->Execute(ctx, qreq);
  if (!resp.ok()) return getHealthCheckMessage(kQueryFailed, resp.error());
  auto it = resp->Responses.find(querydata::kHealthCheckRefID);
  if (it == resp->Responses.end()) {
    // A check that produced no answer proves nothing about the server.
    return getHealthCheckMessage(kQueryFailed, core::NewError("the health-check query returned no result"));
  }
  if (!it->second.Error) return getHealthCheckMessage("Successfully queried the Prometheus API.", core::Error());
  return getHealthCheckMessage(kQueryFailed, core::NewError(it->second.Error.message()));
}

}  // namespace

std::string Heuristics::JSON() const {
  std::string out = "{\"application\":";
  sdk::core::AppendJSONString(out, Application);
  out += ",\"features\":{\"rulerApiEnabled\":";
  out += RulerApiEnabled ? "true" : "false";
  out += "}}";
  return out;
}

backend::CheckHealthResult getHealthCheckMessage(const std::string& message, const core::Error& err) {
  backend::CheckHealthResult r;
  if (!err) {
    r.Status = backend::HealthStatus::OK;
    r.Message = message;
    return r;
  }
  r.Status = backend::HealthStatus::ERROR;
  r.Message = err.message() + " - " + message;
  return r;
}

backend::CheckHealthOutcome Service::CheckHealth(const core::Context& ctx, const backend::CheckHealthRequest* req) {
  auto inst = getInstance(ctx, req->PluginContext);
  if (!inst.ok()) {
    return {std::make_shared<backend::CheckHealthResult>(
                getHealthCheckMessage("error getting datasource info", inst.error())),
            core::Error()};
  }
  backend::log::Logger logger = logger_.FromContext(ctx);
  auto result = std::make_shared<backend::CheckHealthResult>(Healthcheck(ctx, *req, **inst));
  auto heuristics = GetHeuristics(ctx, **inst, logger);
  if (!heuristics.ok()) {
    logger.Warn("Failed to get prometheus heuristics", {"err", heuristics.error().message()});
  } else {
    result->JSONDetails = heuristics->JSON();
  }
  return {result, core::Error()};
}

}  // namespace promlib
