/*
 * Tests the error source rules and both counters against the real default registry. Since that
 * registry lasts for the whole process and other code may count into it, the counter tests read a
 * value before and after and compare the difference. Small builders make responses with a given
 * status or an error, which keeps the batch cases to one line each.
 */
#include "promlib/instrumentation/instrumentation.h"

#include <gtest/gtest.h>
#include <prometheus/metric_family.h>

#include <map>

#include "sdk/backend/metrics/metrics.h"

namespace promlib::instrumentation {
namespace {

using Labels = std::map<std::string, std::string>;

// The current value of one labelled counter in the default registry (0 when absent).
double CounterValue(const std::string& name, const Labels& labels) {
  // Collect returns a snapshot, so each call sees the current counts. Labels are gathered into a
  // map, which makes the comparison independent of their order but requires the full set to match.
  // A counter that has not been touched yet reads as 0, so it can serve as a starting value.
  for (const auto& family : sdk::backend::metrics::DefaultRegistry().Collect()) {
    if (family.name != name) continue;
    for (const auto& m : family.metric) {
      Labels got;
      for (const auto& l : m.label) got[l.name] = l.value;
      if (got == labels) return m.counter.value;
    }
  }
  return 0;
}

sdk::backend::QueryDataResponse Responses(std::initializer_list<sdk::backend::DataResponse> list) {
  sdk::backend::QueryDataResponse resp;
  int i = 0;
  // Keys are numbered R0, R1 and so on in list order, so responses with equal contents do not
  // replace each other.
  for (const auto& r : list) resp.Responses["R" + std::to_string(i++)] = r;
  return resp;
}

sdk::backend::DataResponse WithStatus(int status) {
  sdk::backend::DataResponse r;
  r.Status = status;
  return r;
}

// The status is left at its default, so the error alone must decide the class.
sdk::backend::DataResponse WithError() {
  sdk::backend::DataResponse r;
  r.Error = sdk::core::NewError("boom");
  return r;
}

TEST(GetErrorSource, WorstOfTheBatch) {
  struct Case {
    sdk::backend::QueryDataResponse resp;
    const char* want;
  };
  // The batches cover the edges of the ranges, such as 399 and 500, and mixed batches appear in
  // both orders to show that position does not matter. 401 with 502 gives "database" because 502
  // ranks higher; 500 with an error gives "plugin".
  const Case cases[] = {
      {Responses({}), "none"},
      {Responses({WithStatus(0), WithStatus(200), WithStatus(399)}), "none"},
      {Responses({WithStatus(401), WithStatus(502)}), "database"},
      {Responses({WithStatus(502), WithStatus(401)}), "database"},
      {Responses({WithStatus(200), WithStatus(403)}), "external"},
      {Responses({WithStatus(402), WithStatus(407)}), "external"},
      {Responses({WithStatus(404)}), "plugin"},
      {Responses({WithStatus(500), WithError()}), "plugin"},
      {Responses({WithError(), WithStatus(500)}), "plugin"},
  };
  for (const auto& c : cases) EXPECT_EQ(getErrorSource(sdk::core::Error(), &c.resp), c.want);
  // A batch error decides before the response is looked at, so a null response is allowed here.
  // With neither error nor response the source is "none".
  EXPECT_EQ(getErrorSource(sdk::core::NewError("x"), nullptr), "plugin");
  EXPECT_EQ(getErrorSource(sdk::core::Error(), nullptr), "none");
}

TEST(UpdateQueryDataMetrics, CountsStatusAndSource) {
  const std::string name = "vistrel_prometheus_plugin_backend_request_count";
  const Labels ok_db = {{"endpoint", "queryData"}, {"status", "ok"}, {"errorSource", "database"}};
  const Labels err_plugin = {{"endpoint", "queryData"}, {"status", "error"}, {"errorSource", "plugin"}};
  double ok_before = CounterValue(name, ok_db);
  double err_before = CounterValue(name, err_plugin);
  // The batch as a whole succeeded, so its status label is "ok" even though its source is
  // "database": the two labels are independent.
  auto resp = Responses({WithStatus(401), WithStatus(502)});
  UpdateQueryDataMetrics(sdk::core::Error(), &resp);
  UpdateQueryDataMetrics(sdk::core::NewError("down"), nullptr);
  EXPECT_EQ(CounterValue(name, ok_db), ok_before + 1);
  EXPECT_EQ(CounterValue(name, err_plugin), err_before + 1);
}

TEST(UpdateJsonDataLenientTypeMetrics, CountsByLabels) {
  const std::string name = "vistrel_prometheus_plugin_backend_jsondata_lenient_type_count";
  const Labels labels = {{"from", "string"}, {"to", "bool"}, {"outcome", "dropped"}};
  double before = CounterValue(name, labels);
  UpdateJsonDataLenientTypeMetrics("string", "bool", "dropped");
  // The second identical call must raise the same counter, hence the expected difference of 2.
  UpdateJsonDataLenientTypeMetrics("string", "bool", "dropped");
  EXPECT_EQ(CounterValue(name, labels), before + 2);
  auto text = sdk::backend::metrics::GatherText();
  // An assertion rather than an expectation, because the text is dereferenced next.
  ASSERT_TRUE(text.ok());
  EXPECT_NE(
      text->find("# HELP vistrel_prometheus_plugin_backend_jsondata_lenient_type_count The total amount of "
                 "datasource jsonData values that did not match their declared type"),
      std::string::npos);
}

}  // namespace
}  // namespace promlib::instrumentation
