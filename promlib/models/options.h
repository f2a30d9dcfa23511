// The typed options of a Prometheus data source, read leniently from the
// JSON its settings page writes: apart from three plain texts, a value of
// the wrong JSON type is coerced or dropped (logged and counted), never
// fatal.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/backend/models.h"
#include "sdk/core/result.h"

namespace promlib::models {

// Each lenient kind wraps its value and reads any JSON value without ever
// failing: a value of another type is coerced where a sensible conversion
// exists and otherwise leaves the wrapper unchanged. Every coercion or drop
// is logged and counted by logLenient.
struct LenientBool {
  bool value = false;
  void ReadJSON(std::string_view raw);
};

struct LenientString {
  std::string value;
  void ReadJSON(std::string_view raw);
};

struct LenientFloat64 {
  double value = 0;
  void ReadJSON(std::string_view raw);
};

struct LenientStringSlice {
  std::vector<std::string> value;
  void ReadJSON(std::string_view raw);
};

struct ExemplarTraceIDDestination {
  std::string Name;
  std::string URL;
  std::string URLDisplayLabel;
  std::string DatasourceUID;
  // {"name":...,"url":...,"urlDisplayLabel":...,"datasourceUid":...}, the
  // last three left out when empty.
  std::string MarshalJSON() const;
};

struct LenientExemplarTraceIDDestinations {
  std::vector<ExemplarTraceIDDestination> value;
  void ReadJSON(std::string_view raw);
};

struct PromOptions {
  std::string HTTPMethod;
  std::string TimeInterval;
  std::string QueryTimeout;
  LenientString CustomQueryParameters;
  LenientFloat64 MaxSamplesProcessedWarningThreshold;
  LenientFloat64 MaxSamplesProcessedErrorThreshold;
  LenientBool QueryStatsEnabled;
  LenientString PrometheusType;
  LenientString PrometheusVersion;
  LenientBool DisableMetricsLookup;
  LenientString CacheLevel;
  LenientString DefaultEditor;
  LenientBool IncrementalQuerying;
  LenientString IncrementalQueryOverlapWindow;
  LenientBool DisableRecordingRules;
  LenientBool OauthPassThru;
  LenientBool SeriesEndpoint;
  std::optional<LenientFloat64> SeriesLimit;
  LenientExemplarTraceIDDestinations ExemplarTraceIDDestinations;
  LenientBool ManageAlerts;
  LenientBool AllowAsRecordingRulesTarget;
  LenientFloat64 TimeOut;
  LenientStringSlice KeepCookies;
  LenientBool TLSAuth;
  LenientString ServerName;
  LenientBool TLSAuthWithCACert;
  LenientBool TLSSkipVerify;
  LenientBool EnableSecureSocksProxy;

  // HTTPMethod trimmed and upper-cased; empty becomes "POST".
  void ApplyDefaults();
  // Fails with "invalid httpMethod %q: must be GET or POST".
  sdk::core::Error Validate() const;
  // A "seriesLimit" that does not read as a number leaves SeriesLimit
  // absent rather than zero.
  void clearDroppedPointers(std::string_view raw_json);
};

// The options of one data-source settings version. Fails on malformed JSON
// or a wrong type in "httpMethod", "timeInterval" or "queryTimeout"
// ("error unmarshalling JSONData: ..."), and on a method other than GET or
// POST.
sdk::core::Result<PromOptions> ParsePromOptions(const sdk::backend::DataSourceInstanceSettings& settings);

// Warns "datasource jsonData value does not match its declared type" on the
// default logger (the value cut to 64 bytes and "…") and counts the event.
void logLenient(std::string_view from, std::string_view to, std::string_view outcome, std::string_view raw);

}  // namespace promlib::models
