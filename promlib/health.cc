/*
 * Answers a data source health check in two steps. First it runs a constant query through the
 * instance's normal query path, and that result alone decides between OK and ERROR. Then it
 * fetches the server's build information and derives a small JSON detail from whether any features
 * are listed there. A failure in the second step is logged and leaves the details unset, without
 * changing the status. The build information is parsed with simdjson's on-demand reader, which
 * moves forward through the text, so values are checked in document order.
 */
#include <simdjson.h>

#include "promlib/service.h"
#include "sdk/core/format.h"

namespace promlib {
namespace {

constexpr char kQueryFailed[] = "There was an error returned querying the Prometheus API.";

namespace od = simdjson::ondemand;

// Looking at the type does not consume the value, so the caller can still read it. A value whose
// type cannot be determined counts as not null, which lets the typed read that follows report the
// error.
bool IsNull(od::value& v) {
  od::json_type t;
  return !v.type().get(t) && t == od::json_type::null;
}

core::Error Malformed(const char* why) { return core::Wrap(core::NewError(why), "failed to unmarshal JSON"); }

// Whether anything but white space follows the document's value.
bool TrailingContent(od::document& doc) {
  // The location can be read only while tokens remain; at the end of the document the call gives
  // an error. The answer is meaningful only once the root value has been consumed.
  const char* rest = nullptr;
  return !doc.current_location().get(rest);
}

// Whether the server's build information lists any features. It is read as
// a record would be decoded: null stands for an absent object or text, every
// feature must be text, and nothing may follow the object.
core::Result<bool> HasFeatures(const std::string& body) {
  od::parser parser;
  // simdjson reads a little past the end of its input, so the body is copied into a padded buffer.
  // Both parser and buffer must outlive the document and the string views taken from it.
  simdjson::padded_string padded(body);
  od::document doc;
  od::json_type root_type;
  if (parser.iterate(padded).get(doc) || doc.type().get(root_type)) {
    return Malformed("the build information is not JSON");
  }
  // A bare null root is valid and means no features, provided nothing follows it.
  if (root_type == od::json_type::null) {
    bool null = false;
    if (doc.is_null().get(null) || !null || TrailingContent(doc))
      return Malformed("the build information is not JSON");
    return false;
  }
  od::object root;
  if (doc.get_object().get(root)) return Malformed("the build information is not a JSON object");
  bool any = false;
  for (auto field : root) {
    std::string_view key;
    od::value v;
    if (field.unescaped_key().get(key) || field.value().get(v))
      return Malformed("the build information is not JSON");
    // Other keys and a null "data" are skipped, so {"status":"success","data":null} yields false.
    if (key != "data" || IsNull(v)) continue;
    od::object data;
    if (v.get_object().get(data)) return Malformed("\"data\" is not an object");
    for (auto df : data) {
      std::string_view dkey;
      od::value dv;
      if (df.unescaped_key().get(dkey) || df.value().get(dv))
        return Malformed("the build information is not JSON");
      if (dkey != "features" || IsNull(dv)) continue;
      od::object features;
      if (dv.get_object().get(features)) return Malformed("\"features\" is not an object");
      any = false;  // a repeated key counts as decoding keeps it: the last one
      for (auto feature : features) {
        od::value fv;
        std::string_view text;
        // A null feature is accepted like text; numbers, booleans, objects and arrays are refused.
        if (feature.value().get(fv) || (!IsNull(fv) && fv.get_string().get(text))) {
          return Malformed("feature values must be strings");
        }
        // The presence of an entry is what counts, not its text: {"features":{"x":"false"}} yields
        // true, and {"features":{}} yields false.
        any = true;
      }
    }
  }
  // Checked after the loop because only a fully iterated object puts the reader at the end of the
  // root value.
  if (TrailingContent(doc)) return Malformed("the build information is not a JSON object");
  return any;
}

core::Result<bool> GetBuildInfoFeatures(const core::Context& ctx, const Instance& inst) {
  backend::CallResourceRequest req;
  req.Path = "api/v1/status/buildinfo";
  req.Method = "GET";
  auto resp = inst.resource->Execute(ctx, req);
  if (!resp.ok()) return resp.error();
  // Only a 200 body is parsed. A 404 gets its own message, to tell a server without this endpoint
  // from other failures.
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
  // Both values come from the same flag, so they cannot disagree: listed features give "Ruvok"
  // with the ruler API on, none give "Prometheus" with it off.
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
  // The range is fixed, from 1 to 4 seconds after the epoch. The expression is plain arithmetic,
  // so the answer does not depend on any stored series.
  q.TimeRange.From = backend::TimeFromMillis(1000);
  q.TimeRange.To = backend::TimeFromMillis(4000);
  q.JSON = R"({"expr":"1+1","instant":true,"refId":"__healthcheck__"})";
  qreq.Queries.push_back(std::move(q));
  auto resp = inst.queryData->Execute(ctx, qreq);
  if (!resp.ok()) return getHealthCheckMessage(kQueryFailed, resp.error());
  // The answer is looked up under the same constant the query was given as its RefID; the two must
  // stay in step.
  auto it = resp->Responses.find(querydata::kHealthCheckRefID);
  if (it == resp->Responses.end()) {
    // A check that produced no answer proves nothing about the server.
    return getHealthCheckMessage(kQueryFailed, core::NewError("the health-check query returned no result"));
  }
  if (!it->second.Error)
    return getHealthCheckMessage("Successfully queried the Prometheus API.", core::Error());
  return getHealthCheckMessage(kQueryFailed, core::NewError(it->second.Error.message()));
}

}  // namespace

// Gives, for example, {"application":"Prometheus","features":{"rulerApiEnabled":false}}. The name
// goes through the string escaper, so it may hold quotes.
std::string Heuristics::JSON() const {
  std::string out = "{\"application\":";
  sdk::core::AppendJSONString(out, Application);
  out += ",\"features\":{\"rulerApiEnabled\":";
  out += RulerApiEnabled ? "true" : "false";
  out += "}}";
  return out;
}

// An empty error means OK with the message alone. Otherwise the error text comes first: "timeout"
// and "query failed" become "timeout - query failed".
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

// The request must not be null. Failures, even a missing instance, are reported inside the result
// with ERROR status, so the outcome's own error is empty on both return paths.
backend::CheckHealthOutcome Service::CheckHealth(const core::Context& ctx,
                                                 const backend::CheckHealthRequest* req) {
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
