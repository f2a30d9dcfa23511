/*
 * Turns the JSON settings of a data source into PromOptions. ParsePromOptions splits the text into
 * members, routes each to the reader of the first matching key, then clears an unreadable series
 * limit, applies the method default and validates, in that order. Lenient readers reparse the raw
 * value with Classify, report mismatches through logLenient and carry on. Plain texts instead
 * record an error, which is returned once all members have been read.
 */
#include "promlib/models/options.h"

#include <cmath>
#include <functional>
#include <map>

#include "promlib/instrumentation/instrumentation.h"
#include "promlib/models/json_fields.h"
#include "promlib/models/number.h"
#include "promlib/utils/json.h"
#include "sdk/backend/log/log.h"
#include "sdk/core/format.h"

namespace promlib::models {
namespace {

using sdk::core::Error;
using sdk::core::NewError;
using utils::JSONKind;
using utils::RawJSON;

constexpr std::size_t kMaxLoggedValue = 64;

// The raw text of one value; anything unreadable counts as an unknown kind.
RawJSON Classify(std::string_view raw) {
  auto v = utils::ReadJSON(raw);
  // An object serves as the unknown kind because no lenient reader accepts one at its top level,
  // so unreadable text ends in the reader's drop branch.
  if (!v.ok()) return RawJSON{JSONKind::kObject, utils::TrimSpace(raw)};
  return *v;
}

// The number rule shared by LenientFloat64 and clearDroppedPointers: a JSON
// number, or a string holding one.
std::optional<double> ReadNumber(const RawJSON& v) {
  if (v.kind == JSONKind::kNumber) return ParseFloatText(v.text);
  if (v.kind != JSONKind::kString) return std::nullopt;
  auto s = utils::StringValue(v);
  if (!s.ok()) return std::nullopt;
  // Spaces inside the string are ignored, so " 1e3 " reads as 1000.
  return ParseFloatText(utils::TrimSpace(*s));
}

}  // namespace

void logLenient(std::string_view from, std::string_view to, std::string_view outcome, std::string_view raw) {
  std::string value(raw.substr(0, kMaxLoggedValue));
  if (raw.size() > kMaxLoggedValue) value += "\xe2\x80\xa6";  // …
  sdk::backend::log::DefaultLogger().Warn("datasource jsonData value does not match its declared type",
                                          {"from", from, "to", to, "outcome", outcome, "value", value});
  // The metric gets only the kinds and the outcome; the raw value goes to the log alone, which
  // keeps the set of label values small.
  instrumentation::UpdateJsonDataLenientTypeMetrics(from, to, outcome);
}

void LenientBool::ReadJSON(std::string_view raw) {
  RawJSON v = Classify(raw);
  switch (v.kind) {
    case JSONKind::kNull:
      return;
    case JSONKind::kBool:
      value = v.text == "true";
      return;
    case JSONKind::kString: {
      auto s = utils::StringValue(v);
      std::optional<bool> b = s.ok() ? sdk::core::ParseBool(utils::TrimSpace(*s)) : std::nullopt;
      // A dropped string changes nothing, so a value set by an earlier duplicate key survives. The
      // report carries the raw text, quotes included.
      if (b) value = *b;
      logLenient("string", "bool", b ? "coerced" : "dropped", v.text);
      return;
    }
    case JSONKind::kNumber: {
      // Zero is false; any other number, however large or small, is true.
      auto d = ParseFloatText(v.text);
      // No result for a JSON number means it lies outside what ParseFloatText accepts, and it
      // counts as true: 1e400 gives true, 0.0 gives false.
      value = !d || *d != 0;
      logLenient("float64", "bool", "coerced", v.text);
      return;
    }
    default:
      logLenient("unknown", "bool", "dropped", v.text);
  }
}

void LenientString::ReadJSON(std::string_view raw) {
  RawJSON v = Classify(raw);
  switch (v.kind) {
    case JSONKind::kNull:
      return;
    case JSONKind::kString: {
      auto s = utils::StringValue(v);
      if (s.ok()) {
        value = std::move(*s);
      } else {
        // A string that cannot be decoded is reported as "unknown", not as "string", and the old
        // value stays.
        logLenient("unknown", "string", "dropped", v.text);
      }
      return;
    }
    case JSONKind::kNumber:
      // The number as written: 1.50 stays "1.50".
      value = std::string(v.text);
      logLenient("float64", "string", "coerced", v.text);
      return;
    case JSONKind::kBool:
      value = std::string(v.text);
      logLenient("bool", "string", "coerced", v.text);
      return;
    default:
      logLenient("unknown", "string", "dropped", v.text);
  }
}

void LenientFloat64::ReadJSON(std::string_view raw) {
  RawJSON v = Classify(raw);
  if (v.kind == JSONKind::kNull) return;
  std::optional<double> d = ReadNumber(v);
  if (d) value = *d;
  // A string is reported whether or not it converts, while a number that converts is silent: "5"
  // logs a coercion, 5 logs nothing and 1e400 logs a drop from "unknown".
  if (v.kind == JSONKind::kString) {
    logLenient("string", "float64", d ? "coerced" : "dropped", v.text);
  } else if (!d) {
    // Includes a JSON number beyond the double range.
    logLenient("unknown", "float64", "dropped", v.text);
  }
}

void LenientStringSlice::ReadJSON(std::string_view raw) {
  RawJSON v = Classify(raw);
  if (v.kind == JSONKind::kNull) return;
  if (v.kind == JSONKind::kArray) {
    auto elems = utils::ArrayElements(v);
    if (elems.ok()) {
      // Elements are gathered aside so that the list is taken whole or not at all: ["a",1] is
      // dropped and the earlier value stays.
      std::vector<std::string> out;
      bool ok = true;
      for (const RawJSON& e : *elems) {
        // A null element becomes an empty string rather than being skipped, which keeps the count
        // and positions.
        if (e.kind == JSONKind::kNull) {
          out.emplace_back();
          continue;
        }
        // The empty error only marks an element that is not a string; its text is not used.
        auto s = e.kind == JSONKind::kString ? utils::StringValue(e)
                                             : sdk::core::Result<std::string>(NewError(""));
        if (!s.ok()) {
          ok = false;
          break;
        }
        out.push_back(std::move(*s));
      }
      if (ok) {
        value = std::move(out);
        return;
      }
    }
  }
  logLenient("unknown", "[]string", "dropped", v.text);
}

namespace {

// One destination object; null members and unknown keys are skipped.
bool ReadDestination(const RawJSON& v, ExemplarTraceIDDestination& out) {
  // A null entry is accepted and leaves the destination with empty fields, so it still takes a
  // place in the list.
  if (v.kind == JSONKind::kNull) return true;
  if (v.kind != JSONKind::kObject) return false;
  auto members = utils::ObjectMembers(v);
  if (!members.ok()) return false;
  for (const auto& m : *members) {
    std::string* field = nullptr;
    if (utils::KeyMatches(m.key, "name")) {
      field = &out.Name;
    } else if (utils::KeyMatches(m.key, "url")) {
      field = &out.URL;
    } else if (utils::KeyMatches(m.key, "urlDisplayLabel")) {
      field = &out.URLDisplayLabel;
    } else if (utils::KeyMatches(m.key, "datasourceUid")) {
      field = &out.DatasourceUID;
    }
    // This test must come before the kind check: an unknown key may hold a value of any kind, so
    // {"extra":1} passes while {"name":5} fails the entry.
    if (field == nullptr || m.value.kind == JSONKind::kNull) continue;
    if (m.value.kind != JSONKind::kString) return false;
    auto s = utils::StringValue(m.value);
    if (!s.ok()) return false;
    *field = std::move(*s);
  }
  return true;
}

}  // namespace

void LenientExemplarTraceIDDestinations::ReadJSON(std::string_view raw) {
  RawJSON v = Classify(raw);
  if (v.kind == JSONKind::kNull) return;
  if (v.kind == JSONKind::kArray) {
    auto elems = utils::ArrayElements(v);
    if (elems.ok()) {
      std::vector<ExemplarTraceIDDestination> out(elems->size());
      bool ok = true;
      // Stops at the first bad entry, after which the whole list is dropped, including the entries
      // already read.
      for (std::size_t i = 0; i < elems->size() && ok; i++) ok = ReadDestination((*elems)[i], out[i]);
      if (ok) {
        value = std::move(out);
        return;
      }
    }
  }
  logLenient("unknown", "exemplarDestinations", "dropped", v.text);
}

std::string ExemplarTraceIDDestination::MarshalJSON() const {
  std::string out = "{\"name\":";
  sdk::core::AppendJSONString(out, Name);
  // Each optional part brings its own leading comma, which works because the name is written first
  // even when empty. Keys are appended unescaped, so they must be plain literals; values go
  // through AppendJSONString.
  auto optional = [&out](const char* key, const std::string& v) {
    if (v.empty()) return;
    out += ",\"";
    out += key;
    out += "\":";
    sdk::core::AppendJSONString(out, v);
  };
  optional("url", URL);
  optional("urlDisplayLabel", URLDisplayLabel);
  optional("datasourceUid", DatasourceUID);
  out += '}';
  return out;
}

void PromOptions::ApplyDefaults() {
  // Trimming comes before the empty test, so a method of only spaces also becomes POST. Only ASCII
  // letters are raised, whatever the locale.
  std::string m(utils::TrimSpace(HTTPMethod));
  for (char& c : m) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  HTTPMethod = m.empty() ? "POST" : m;
}

// Compares an upper-cased copy and accepts an empty method, but does not trim: " get " fails here
// unless ApplyDefaults ran first. The message quotes the stored text, so after ApplyDefaults "put"
// is reported as "PUT".
Error PromOptions::Validate() const {
  std::string m = HTTPMethod;
  for (char& c : m) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (m.empty() || m == "GET" || m == "POST") return Error();
  return NewError("invalid httpMethod " + sdk::core::Quote(HTTPMethod) + ": must be GET or POST");
}

// Only ever removes SeriesLimit. It is needed because the series limit reader creates the wrapper
// before reading, so a dropped "abc" would otherwise leave a present limit of 0.
void PromOptions::clearDroppedPointers(std::string_view raw_json) {
  auto top = utils::ReadJSON(raw_json);
  if (!top.ok() || top->kind != JSONKind::kObject) return;
  auto members = utils::ObjectMembers(*top);
  if (!members.ok()) return;
  // Exact keys, the last duplicate winning, as a map decode sees them.
  const RawJSON* series_limit = nullptr;
  for (const auto& m : *members) {
    // The exact comparison differs from the reader's KeyMatches. With "seriesLimit":5 followed by
    // "SeriesLimit":"x", only the 5 is seen here and the limit stays.
    if (m.key == "seriesLimit") series_limit = &m.value;
  }
  if (series_limit != nullptr && !ReadNumber(*series_limit)) SeriesLimit.reset();
}

sdk::core::Result<PromOptions> ParsePromOptions(const sdk::backend::DataSourceInstanceSettings& settings) {
  // Only a truly empty text is taken as an empty object; a text of spaces goes to the parser and
  // fails.
  std::string_view json =
      settings.JSONData.empty() ? std::string_view("{}") : std::string_view(settings.JSONData);
  auto fail = [](const Error& cause) { return sdk::core::Wrap(cause, "error unmarshalling JSONData"); };
  auto top = utils::ReadJSON(json);
  if (!top.ok()) return fail(top.error());
  PromOptions opts;
  // A top-level null skips the members but still gets the defaults and validation below.
  if (top->kind != JSONKind::kNull) {
    if (top->kind != JSONKind::kObject) {
      return fail(NewError(std::string("json: cannot unmarshal ") + utils::KindName(top->kind) +
                           " into the data source options"));
    }
    auto members = utils::ObjectMembers(*top);
    if (!members.ok()) return fail(members.error());

    // Plain texts accept only strings (or null, which changes nothing).
    Error type_error;
    // The reader keeps references to the field and to type_error, so it must not be used after
    // this block. Only the first error is kept, and later members are still read.
    auto plain = [&type_error](std::string& field, const char* key) {
      return [&field, &type_error, key](const RawJSON& v) {
        if (Error e = StringField(field)(v, key); e && !type_error) type_error = e;
      };
    };
    auto lenient = [](auto& field) { return [&field](const RawJSON& v) { field.ReadJSON(v.text); }; };
    auto series_limit = [&opts](const RawJSON& v) {
      if (v.kind == JSONKind::kNull) {
        opts.SeriesLimit.reset();
        return;
      }
      // An existing wrapper is reused, so after 5 a duplicate "x" is dropped and leaves 5 in place
      // until clearDroppedPointers removes it.
      if (!opts.SeriesLimit) opts.SeriesLimit.emplace();
      opts.SeriesLimit->ReadJSON(v.text);
    };
    const std::pair<const char*, std::function<void(const RawJSON&)>> fields[] = {
        {"httpMethod", plain(opts.HTTPMethod, "httpMethod")},
        {"timeInterval", plain(opts.TimeInterval, "timeInterval")},
        {"queryTimeout", plain(opts.QueryTimeout, "queryTimeout")},
        {"customQueryParameters", lenient(opts.CustomQueryParameters)},
        {"maxSamplesProcessedWarningThreshold", lenient(opts.MaxSamplesProcessedWarningThreshold)},
        {"maxSamplesProcessedErrorThreshold", lenient(opts.MaxSamplesProcessedErrorThreshold)},
        {"queryStatsEnabled", lenient(opts.QueryStatsEnabled)},
        {"prometheusType", lenient(opts.PrometheusType)},
        {"prometheusVersion", lenient(opts.PrometheusVersion)},
        {"disableMetricsLookup", lenient(opts.DisableMetricsLookup)},
        {"cacheLevel", lenient(opts.CacheLevel)},
        {"defaultEditor", lenient(opts.DefaultEditor)},
        {"incrementalQuerying", lenient(opts.IncrementalQuerying)},
        {"incrementalQueryOverlapWindow", lenient(opts.IncrementalQueryOverlapWindow)},
        {"disableRecordingRules", lenient(opts.DisableRecordingRules)},
        {"oauthPassThru", lenient(opts.OauthPassThru)},
        {"seriesEndpoint", lenient(opts.SeriesEndpoint)},
        {"seriesLimit", series_limit},
        {"exemplarTraceIdDestinations", lenient(opts.ExemplarTraceIDDestinations)},
        {"manageAlerts", lenient(opts.ManageAlerts)},
        {"allowAsRecordingRulesTarget", lenient(opts.AllowAsRecordingRulesTarget)},
        {"timeout", lenient(opts.TimeOut)},
        {"keepCookies", lenient(opts.KeepCookies)},
        {"tlsAuth", lenient(opts.TLSAuth)},
        {"serverName", lenient(opts.ServerName)},
        {"tlsAuthWithCACert", lenient(opts.TLSAuthWithCACert)},
        {"tlsSkipVerify", lenient(opts.TLSSkipVerify)},
        {"enableSecureSocksProxy", lenient(opts.EnableSecureSocksProxy)},
    };
    // Members are taken in document order, which makes the last duplicate win, even across
    // spellings: "httpMethod":"get" then "httpmethod":"post" ends as "post".
    for (const auto& m : *members) {
      for (const auto& [key, read] : fields) {
        if (utils::KeyMatches(m.key, key)) {
          read(m.value);
          break;
        }
      }
    }
    // Checked after the loop, so mismatches in lenient members are logged and counted even when
    // the parse fails.
    if (type_error) return fail(type_error);
  }
  opts.clearDroppedPointers(json);
  // Must precede Validate, which does not trim. A validation error is returned without the "error
  // unmarshalling JSONData" prefix.
  opts.ApplyDefaults();
  if (Error e = opts.Validate(); e) return e;
  return opts;
}

}  // namespace promlib::models
