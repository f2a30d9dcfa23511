/*
 * Counts query batches and leniently read options in two labelled Prometheus counter families.
 * Both update functions fetch the families through one lazily built static object and return
 * quietly if theirs could not be registered. For a batch, each response is classified by its error
 * and status, and the worst class becomes the error source label.
 */
#include "promlib/instrumentation/instrumentation.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>

#include "sdk/backend/metrics/metrics.h"

namespace promlib::instrumentation {
namespace {

// The registry owns the families; these are borrowed pointers. Null means registration failed and
// that counter is off.
struct Families {
  prometheus::Family<prometheus::Counter>* requests = nullptr;
  prometheus::Family<prometheus::Counter>* lenient = nullptr;
};

// Registration happens once; a registry that refuses a family (a clash of
// names with another component) leaves that counter off instead of
// failing the requests that would count into it.
const Families& Get() {
  // A function-local static is initialized once even when several threads arrive together.
  static const Families families = [] {
    Families f;
    auto& registry = sdk::backend::metrics::DefaultRegistry();
    try {
      f.requests = &prometheus::BuildCounter()
                        .Name("vistrel_prometheus_plugin_backend_request_count")
                        .Help("The total amount of prometheus backend plugin requests")
                        .Register(registry);
    } catch (...) {
    }
    // A separate try block, so that losing one family does not cost the other.
    try {
      f.lenient =
          &prometheus::BuildCounter()
               .Name("vistrel_prometheus_plugin_backend_jsondata_lenient_type_count")
               .Help("The total amount of datasource jsonData values that did not match their declared type")
               .Register(registry);
    } catch (...) {
    }
    return f;
  }();
  return families;
}

// Higher is worse.
int Rank(std::string_view source) {
  // "none" and unknown names share the lowest rank, 0.
  if (source == "plugin") return 3;
  if (source == "database") return 2;
  if (source == "external") return 1;
  return 0;
}

std::string ClassifyResponse(const sdk::backend::DataResponse& r) {
  // An error outranks the status. Without one, 502 is "database", 403 is "external", 404 is
  // "plugin", and an unset status of 0 falls below 400 and is "none".
  if (r.Error) return "plugin";
  if (r.Status >= 500) return "database";
  if (r.Status < 400) return "none";
  if (r.Status == 401 || r.Status == 402 || r.Status == 403 || r.Status == 407) return "external";
  return "plugin";
}

}  // namespace

void RegisterMetrics() { (void)Get(); }

std::string getErrorSource(const sdk::core::Error& err, const sdk::backend::QueryDataResponse* resp) {
  if (err) return "plugin";
  std::string worst = "none";
  if (resp == nullptr) return worst;
  for (const auto& [ref_id, r] : resp->Responses) {
    std::string source = ClassifyResponse(r);
    // Nothing ranks above "plugin", so the search can stop here. Otherwise 401 then 502 moves from
    // "external" to "database", and the reverse order ends the same.
    if (source == "plugin") return source;
    if (Rank(source) > Rank(worst)) worst = source;
  }
  return worst;
}

void UpdateQueryDataMetrics(const sdk::core::Error& err, const sdk::backend::QueryDataResponse* resp) {
  const Families& f = Get();
  if (f.requests == nullptr) return;
  // Adding a label set that already exists returns its existing counter, so repeated calls count
  // up in one place.
  f.requests
      ->Add({{"endpoint", "queryData"},
             {"status", err ? "error" : "ok"},
             {"errorSource", getErrorSource(err, resp)}})
      .Increment();
}

void UpdateJsonDataLenientTypeMetrics(std::string_view from, std::string_view to, std::string_view outcome) {
  const Families& f = Get();
  if (f.lenient == nullptr) return;
  f.lenient->Add({{"from", std::string(from)}, {"to", std::string(to)}, {"outcome", std::string(outcome)}})
      .Increment();
}

}  // namespace promlib::instrumentation
