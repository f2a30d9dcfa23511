/*
 * Serves query and resource calls for Prometheus data sources by looking up the instance for the
 * caller's plugin context and handing the request to one of its two parts. NewService wraps the
 * instance factory in an instance manager, and both calls reach that manager through getInstance.
 * The factory turns settings into options, options into one HTTP client, and that client into the
 * query executor and the resource handler. A failure at any step comes back as an error value with
 * a text that names the step where one was added.
 */
#include "promlib/service.h"

#include <cctype>

#include "promlib/client/client.h"
#include "promlib/instrumentation/instrumentation.h"
#include "promlib/models/options.h"
#include "sdk/config/config.h"

namespace promlib {

// The returned function holds its own copies of the three arguments, since it runs long after this
// call has ended. Its steps build on one another, and the first failure ends the build.
backend::instancemgmt::InstanceFactoryFunc newInstanceSettings(backend::httpclient::Provider provider,
                                                               backend::log::Logger logger,
                                                               ExtendOptions extend) {
  return [provider, logger, extend](const core::Context& ctx,
                                    const backend::DataSourceInstanceSettings& settings)
             -> core::Result<backend::instancemgmt::InstancePtr> {
    auto opts = models::ParsePromOptions(settings);
    if (!opts.ok()) return core::Describe(opts.error(), "error reading settings");
    auto client_opts = client::CreateTransportOptions(ctx, settings, *opts, logger);
    if (!client_opts.ok()) return core::Describe(client_opts.error(), "error creating transport options");
    // The extension is optional; calling an empty std::function would throw. It has to run before
    // provider.New, as it edits the options the client is built from.
    if (extend) {
      if (core::Error e = extend(ctx, settings, *client_opts, logger)) {
        return core::Describe(e, "error extending transport options");
      }
    }
    auto http = provider.New(*client_opts);
    if (!http.ok()) return core::Describe(http.error(), "error creating http client");
    // Read from the context that triggers the build, so the toggles are those of that moment and
    // not of each later query.
    auto toggles = sdk::config::VistrelConfigFromContext(ctx)->FeatureToggles();
    auto qd = querydata::New(*http, opts->HTTPMethod, opts->QueryTimeout, opts->TimeInterval, logger,
                             settings, toggles);
    if (!qd.ok()) return qd.error();
    auto res = resource::New(*http, opts->HTTPMethod, logger, settings);
    if (!res.ok()) return res.error();
    // Created only after both parts exist, so a half-filled instance is not handed to the manager.
    auto inst = std::make_shared<Instance>();
    inst->queryData = std::move(qd).value();
    inst->resource = std::move(res).value();
    return backend::instancemgmt::InstancePtr(std::move(inst));
  };
}

std::shared_ptr<Service> NewService(std::optional<backend::httpclient::Provider> provider,
                                    backend::log::Logger logger, ExtendOptions extend) {
  backend::httpclient::Provider p = provider ? *provider : backend::httpclient::NewProvider();
  // The logger is copied here because the service still needs it; it is moved only in the last
  // statement.
  auto factory = newInstanceSettings(std::move(p), logger, std::move(extend));
  auto im =
      backend::instancemgmt::New(backend::instancemgmt::NewDataSourceInstanceProvider(std::move(factory)));
  return std::make_shared<Service>(std::move(im), std::move(logger));
}

core::Result<std::shared_ptr<Instance>> Service::getInstance(const core::Context& ctx,
                                                             const backend::PluginContext& pc) {
  auto inst = im_->Get(ctx, pc);
  if (!inst.ok()) return inst.error();
  // The manager deals in the base type. The cast gives null for an instance of another type, which
  // becomes an error here instead of a crash in the callers.
  auto typed = std::dynamic_pointer_cast<Instance>(*inst);
  if (!typed) return core::NewError("failed to cast datasource info");
  return typed;
}

// Each way out updates the metrics once: failures with the error and no response, success with an
// empty error and the response that is returned.
backend::QueryDataResult Service::QueryData(const core::Context& ctx, const backend::QueryDataRequest* req) {
  // Tested before the instance lookup, so an empty batch gets this error even when the settings
  // are unusable. It also returns an empty response beside the error, where the other failures
  // return null.
  if (req->Queries.empty()) {
    core::Error err = core::NewError("query contains no queries");
    instrumentation::UpdateQueryDataMetrics(err, nullptr);
    return {std::make_shared<backend::QueryDataResponse>(), err};
  }
  auto inst = getInstance(ctx, req->PluginContext);
  if (!inst.ok()) {
    instrumentation::UpdateQueryDataMetrics(inst.error(), nullptr);
    return {nullptr, inst.error()};
  }
  auto resp = (*inst)->queryData->Execute(ctx, *req);
  if (!resp.ok()) {
    instrumentation::UpdateQueryDataMetrics(resp.error(), nullptr);
    return {nullptr, resp.error()};
  }
  auto out = std::make_shared<backend::QueryDataResponse>(std::move(resp).value());
  instrumentation::UpdateQueryDataMetrics(core::Error(), out.get());
  return {out, core::Error()};
}

core::Error Service::CallResource(const core::Context& ctx, const backend::CallResourceRequest* req,
                                  backend::CallResourceResponseSender* sender) {
  auto inst = getInstance(ctx, req->PluginContext);
  if (!inst.ok()) return inst.error();
  std::string_view path = req->Path;
  // Dropping one leading slash makes "api/v1/search/x" and "/api/v1/search/x" take the same route.
  // Only this local view changes; the request is passed on as it came.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.rfind(resource::kSearchPathPrefix, 0) == 0) {
    // The response limit travels in a derived context and so applies to this search alone.
    // ExecuteSearch is given the sender itself, while the routes below return one response that is
    // sent at the end.
    core::Context limited = backend::httpclient::WithResponseLimit(ctx, resource::kSearchResponseLimit);
    return (*inst)->resource->ExecuteSearch(limited, *req, *sender);
  }
  auto equal_fold = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); i++) {
      // The casts are needed because tolower is undefined for negative values, which a plain char
      // above 0x7f can be. The size check above keeps b[i] in range.
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  };
  // The whole path has to match, in any letter case: "Suggestions" goes to GetSuggestions,
  // "suggestions/x" to Execute.
  core::Result<backend::CallResourceResponse> resp = equal_fold(req->Path, "suggestions")
                                                         ? (*inst)->resource->GetSuggestions(ctx, *req)
                                                         : (*inst)->resource->Execute(ctx, *req);
  if (!resp.ok()) return resp.error();
  return sender->Send(*resp);
}

}  // namespace promlib
