/*
 * Names enum values and frame types, and writes field configuration, mappings, thresholds, notices
 * and frame metadata as JSON appended to a caller's string. The frame metadata writer sits at the
 * top: it calls the notice writer and the shared member writer for stats, which in turn calls the
 * mapping, threshold, link and raw map helpers. Optional members that are unset and most members
 * at their zero value are left out, so a reader that starts from defaults gets them back. Errors
 * travel upwards as return values. The helpers may stop with half an object in the output; the
 * field config and frame meta writers cut it off again before they return.
 */
#include "sdk/data/config.h"

#include <cmath>
#include <limits>

#include "sdk/core/format.h"
#include "sdk/data/json_internal.h"

namespace sdk::data {

using internal::ObjectWriter;
using sdk::core::Error;
using sdk::core::NewError;

std::string_view String(NoticeSeverity s) {
  switch (s) {
    case NoticeSeverity::kInfo:
      return "info";
    case NoticeSeverity::kWarning:
      return "warning";
    case NoticeSeverity::kError:
      return "error";
  }
  // Reached only by a number outside the enumerators. With no default label in the switch,
  // compilers can warn when an enumerator is added but not handled here.
  return "";
}

std::string_view String(InspectType t) {
  switch (t) {
    case InspectType::kNone:
      return "";
    case InspectType::kMeta:
      return "meta";
    case InspectType::kError:
      return "error";
    case InspectType::kData:
      return "data";
    case InspectType::kStats:
      return "stats";
  }
  // An InspectType can hold any int, since the JSON reader casts the number it finds; 9, for
  // example, ends up here.
  return "";
}

// Log lines need their own test because Kind has no name for them and returns "" for "log-lines".
bool IsKnownType(std::string_view t) { return !Kind(t).empty() || t == kFrameTypeLogLines; }
bool IsTimeSeries(std::string_view t) { return Kind(t) == "timeseries"; }
bool IsNumeric(std::string_view t) { return Kind(t) == "numeric"; }
bool IsLogs(std::string_view t) { return t == kFrameTypeLogLines; }
std::string_view Kind(std::string_view t) {
  // Whole names are compared, not prefixes: "timeseries" or "timeseries-other" falls through to
  // "".
  if (t == kFrameTypeTimeSeriesWide || t == kFrameTypeTimeSeriesLong || t == kFrameTypeTimeSeriesMany ||
      t == kFrameTypeTimeSeriesMulti) {
    return "timeseries";
  }
  if (t == kFrameTypeNumericWide || t == kFrameTypeNumericMulti || t == kFrameTypeNumericLong)
    return "numeric";
  return "";
}

std::string FrameTypeVersion::String() const { return std::to_string(major) + "." + std::to_string(minor); }

// ---------------------------------------------------------------- writing

namespace {

// Leaves out index 0, which ReadMappingResult restores because ValueMappingResult starts with
// Index 0. A result with nothing set becomes {}.
void AppendResult(std::string& out, const ValueMappingResult& r) {
  ObjectWriter w(out);
  if (!r.Text.empty()) internal::AppendString(w.Key("text"), r.Text);
  if (!r.Color.empty()) internal::AppendString(w.Key("color"), r.Color);
  if (r.Index != 0) internal::AppendInt(w.Key("index"), r.Index);
  w.Close();
}

void AppendStrings(std::string& out, const std::vector<std::string>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); i++) {
    if (i) out += ',';
    internal::AppendString(out, v[i]);
  }
  out += ']';
}

// Keys come out in the map's sorted order, so equal maps give equal text. On invalid JSON in a
// value it returns with the map half written; AppendJSON for FieldConfig or FrameMeta removes the
// rest.
Error AppendRawMap(std::string& out, const std::map<std::string, RawMessage>& m) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    internal::AppendString(out, k);
    out += ':';
    if (auto err = internal::AppendRawJSON(out, v.bytes)) return err;
  }
  out += '}';
  return {};
}

Error AppendLink(std::string& out, const DataLink& l) {
  ObjectWriter w(out);
  if (!l.Title.empty()) internal::AppendString(w.Key("title"), l.Title);
  // Key returns the output string right after the member's name, so a literal can be appended as
  // the value.
  if (l.TargetBlank) w.Key("targetBlank") += "true";
  if (!l.URL.empty()) internal::AppendString(w.Key("url"), l.URL);
  // A link with Internal set but empty still writes the "internal" object, which keeps it distinct
  // from a link without one.
  if (l.Internal) {
    const auto& in = *l.Internal;
    ObjectWriter iw(w.Key("internal"));
    if (in.Query) {
      if (auto err = internal::AppendRawJSON(iw.Key("query"), in.Query->bytes)) return err;
    }
    if (!in.DatasourceUID.empty()) internal::AppendString(iw.Key("datasourceUid"), in.DatasourceUID);
    if (!in.DatasourceName.empty()) internal::AppendString(iw.Key("datasourceName"), in.DatasourceName);
    if (in.ExplorePanelsState) {
      if (auto err = internal::AppendRawJSON(iw.Key("panelsState"), in.ExplorePanelsState->bytes)) return err;
    }
    // An empty list that is present is written as [], an absent one gets no key at all.
    if (in.Transformations) {
      std::string& o = iw.Key("transformations");
      o += '[';
      for (std::size_t i = 0; i < in.Transformations->size(); i++) {
        const auto& t = (*in.Transformations)[i];
        if (i) o += ',';
        ObjectWriter tw(o);
        // The type is written even when empty; the other three members only when they hold text.
        internal::AppendString(tw.Key("type"), t.Type);
        if (!t.Field.empty()) internal::AppendString(tw.Key("field"), t.Field);
        if (!t.Expression.empty()) internal::AppendString(tw.Key("expression"), t.Expression);
        if (!t.MapValue.empty()) internal::AppendString(tw.Key("mapValue"), t.MapValue);
        tw.Close();
      }
      o += ']';
    }
    if (in.Range) {
      ObjectWriter rw(iw.Key("timeRange"));
      internal::AppendTimeRFC3339(rw.Key("from"), in.Range->From);
      internal::AppendTimeRFC3339(rw.Key("to"), in.Range->To);
      rw.Close();
    }
    iw.Close();
  }
  w.Close();
  return {};
}

// Members of FieldConfig, without braces, so QueryStat can inline them.
Error AppendConfigMembers(ObjectWriter& w, const FieldConfig& c) {
  // Writes into an object the caller has opened and must close. That lets FrameMeta add "value"
  // behind these members in the same object.
  if (!c.DisplayName.empty()) internal::AppendString(w.Key("displayName"), c.DisplayName);
  if (!c.DisplayNameFromDS.empty()) internal::AppendString(w.Key("displayNameFromDS"), c.DisplayNameFromDS);
  if (!c.Path.empty()) internal::AppendString(w.Key("path"), c.Path);
  if (!c.Description.empty()) internal::AppendString(w.Key("description"), c.Description);
  // Tests the optional, not the bool inside: an explicit false is written, an unset one is not.
  // Decimals, Min and Max work the same way, so a Decimals of 0 appears in the output.
  if (c.Filterable) w.Key("filterable") += *c.Filterable ? "true" : "false";
  if (c.Writeable) w.Key("writeable") += *c.Writeable ? "true" : "false";
  if (!c.Unit.empty()) internal::AppendString(w.Key("unit"), c.Unit);
  if (c.Decimals) internal::AppendUint(w.Key("decimals"), *c.Decimals);
  if (c.Min) internal::AppendConfFloat(w.Key("min"), *c.Min);
  if (c.Max) internal::AppendConfFloat(w.Key("max"), *c.Max);
  // 0 stands for unset. NaN differs from 0, so it gets into this branch and is refused below along
  // with the infinities, which JSON numbers cannot express.
  if (c.Interval != 0) {
    if (!std::isfinite(c.Interval))
      return NewError("json: unsupported value: " + sdk::core::FormatFloat(c.Interval));
    internal::AppendFloat64(w.Key("interval"), c.Interval);
  }
  if (!c.Mappings.empty()) {
    if (auto err = AppendJSON(w.Key("mappings"), c.Mappings)) return err;
  }
  if (c.Thresholds) {
    if (auto err = AppendJSON(w.Key("thresholds"), *c.Thresholds)) return err;
  }
  // Color and Custom hold raw JSON per key, so their writing can fail on the text of a single
  // entry.
  if (!c.Color.empty()) {
    if (auto err = AppendRawMap(w.Key("color"), c.Color)) return err;
  }
  if (!c.Links.empty()) {
    std::string& o = w.Key("links");
    o += '[';
    for (std::size_t i = 0; i < c.Links.size(); i++) {
      if (i) o += ',';
      if (auto err = AppendLink(o, c.Links[i])) return err;
    }
    o += ']';
  }
  if (!c.NoValue.empty()) internal::AppendString(w.Key("noValue"), c.NoValue);
  if (c.TypeConfig) {
    ObjectWriter tw(w.Key("type"));
    // A TypeConfig without Enum gives "type" an empty object.
    if (c.TypeConfig->Enum) {
      const auto& e = *c.TypeConfig->Enum;
      ObjectWriter ew(tw.Key("enum"));
      // "text" is written even when the list is empty, as []; the other three lists are skipped
      // when empty.
      AppendStrings(ew.Key("text"), e.Text);
      if (!e.Color.empty()) AppendStrings(ew.Key("color"), e.Color);
      if (!e.Icon.empty()) AppendStrings(ew.Key("icon"), e.Icon);
      if (!e.Description.empty()) AppendStrings(ew.Key("description"), e.Description);
      ew.Close();
    }
    tw.Close();
  }
  if (!c.Custom.empty()) {
    if (auto err = AppendRawMap(w.Key("custom"), c.Custom)) return err;
  }
  return {};
}

}  // namespace

// Each mapping becomes an object with "type" and "options". For exact matches the options are
// keyed by the matched text, such as {"type":"value","options":{"1":{"text":"up"}}}; the other two
// kinds put their single result under "result".
Error AppendJSON(std::string& out, const ValueMappings& m) {
  out += '[';
  for (std::size_t i = 0; i < m.size(); i++) {
    if (i) out += ',';
    ObjectWriter w(out);
    if (const auto* vm = std::get_if<ValueMapper>(&m[i])) {
      internal::AppendString(w.Key("type"), "value");
      std::string& o = w.Key("options");
      o += '{';
      bool first = true;
      for (const auto& [k, r] : vm->Values) {
        if (!first) o += ',';
        first = false;
        internal::AppendString(o, k);
        o += ':';
        AppendResult(o, r);
      }
      o += '}';
    } else if (const auto* rm = std::get_if<RangeValueMapper>(&m[i])) {
      internal::AppendString(w.Key("type"), "range");
      ObjectWriter ow(w.Key("options"));
      // An absent bound gets no key, which leaves that side of the range unset when read back.
      if (rm->From) internal::AppendConfFloat(ow.Key("from"), *rm->From);
      if (rm->To) internal::AppendConfFloat(ow.Key("to"), *rm->To);
      AppendResult(ow.Key("result"), rm->Result);
      ow.Close();
    } else {
      // The last alternative is taken without a test, so std::get would throw for a kind added to
      // ValueMapping without a branch of its own above.
      const auto& sm = std::get<SpecialValueMapper>(m[i]);
      internal::AppendString(w.Key("type"), "special");
      ObjectWriter ow(w.Key("options"));
      internal::AppendString(ow.Key("match"), sm.Match);
      AppendResult(ow.Key("result"), sm.Result);
      ow.Close();
    }
    w.Close();
  }
  out += ']';
  return {};
}

// "mode" and "steps" are written even when empty. A first step at -Infinity comes out with a null
// value, and ReadThresholds turns that into -Infinity again.
Error AppendJSON(std::string& out, const ThresholdsConfig& t) {
  ObjectWriter w(out);
  internal::AppendString(w.Key("mode"), t.Mode);
  std::string& o = w.Key("steps");
  o += '[';
  for (std::size_t i = 0; i < t.Steps.size(); i++) {
    if (i) o += ',';
    ObjectWriter sw(o);
    internal::AppendConfFloat(sw.Key("value"), t.Steps[i].Value);
    if (!t.Steps[i].Color.empty()) internal::AppendString(sw.Key("color"), t.Steps[i].Color);
    if (!t.Steps[i].State.empty()) internal::AppendString(sw.Key("state"), t.Steps[i].State);
    sw.Close();
  }
  o += ']';
  w.Close();
  return {};
}

Error AppendJSON(std::string& out, const FieldConfig& c) {
  // Taken before the writer opens its object, so that cutting back to it on failure removes the
  // opening brace too and leaves the caller's earlier text as it was.
  std::size_t mark = out.size();
  ObjectWriter w(out);
  if (auto err = AppendConfigMembers(w, c)) {
    out.resize(mark);
    return err;
  }
  w.Close();
  return {};
}

// Has no failing path; it returns an Error to match the other overloads, which is why the
// FrameMeta writer can drop the result.
Error AppendJSON(std::string& out, const Notice& n) {
  ObjectWriter w(out);
  internal::AppendString(w.Key("severity"), String(n.Severity));
  internal::AppendString(w.Key("text"), n.Text);
  if (!n.Link.empty()) internal::AppendString(w.Key("link"), n.Link);
  // The severity goes out by name but this one as its number: kData is written as 3.
  if (n.Inspect != InspectType::kNone) internal::AppendInt(w.Key("inspect"), static_cast<int>(n.Inspect));
  w.Close();
  return {};
}

Error AppendJSON(std::string& out, const FrameMeta& m) {
  std::size_t mark = out.size();
  // Every failure below must return through this, since stats and custom data may have left open
  // objects and arrays in out.
  auto fail = [&](Error err) {
    out.resize(mark);
    return err;
  };
  ObjectWriter w(out);
  if (!m.Type.empty()) internal::AppendString(w.Key("type"), m.Type);
  {
    // Written even for version zero, as [0,0]; version 0.1 becomes [0,1].
    std::string& o = w.Key("typeVersion");
    o += '[';
    internal::AppendUint(o, m.TypeVersion.major);
    o += ',';
    internal::AppendUint(o, m.TypeVersion.minor);
    o += ']';
  }
  if (!m.Path.empty()) internal::AppendString(w.Key("path"), m.Path);
  if (!m.PathSeparator.empty()) internal::AppendString(w.Key("pathSeparator"), m.PathSeparator);
  if (m.Custom) {
    if (auto err = internal::AppendRawJSON(w.Key("custom"), m.Custom->bytes)) return fail(err);
  }
  if (!m.Stats.empty()) {
    std::string& o = w.Key("stats");
    o += '[';
    for (std::size_t i = 0; i < m.Stats.size(); i++) {
      if (i) o += ',';
      ObjectWriter sw(o);
      // The stat's configuration members and its "value" share one object, so the writer is passed
      // on and closed only after both are in.
      if (auto err = AppendConfigMembers(sw, m.Stats[i])) return fail(err);
      // A stat's value has no null form, unlike Min and Max: NaN or an infinity fails the whole
      // frame meta.
      if (!std::isfinite(m.Stats[i].Value)) {
        return fail(NewError("json: unsupported value: " + sdk::core::FormatFloat(m.Stats[i].Value)));
      }
      internal::AppendFloat64(sw.Key("value"), m.Stats[i].Value);
      sw.Close();
    }
    o += ']';
  }
  if (!m.Notices.empty()) {
    std::string& o = w.Key("notices");
    o += '[';
    for (std::size_t i = 0; i < m.Notices.size(); i++) {
      if (i) o += ',';
      (void)AppendJSON(o, m.Notices[i]);
    }
    o += ']';
  }
  if (!m.Channel.empty()) internal::AppendString(w.Key("channel"), m.Channel);
  if (!m.PreferredVisualization.empty()) {
    internal::AppendString(w.Key("preferredVisualisationType"), m.PreferredVisualization);
  }
  if (!m.PreferredVisualizationPluginID.empty()) {
    internal::AppendString(w.Key("preferredVisualisationPluginId"), m.PreferredVisualizationPluginID);
  }
  if (!m.ExecutedQueryString.empty())
    internal::AppendString(w.Key("executedQueryString"), m.ExecutedQueryString);
  if (!m.DataTopic.empty()) internal::AppendString(w.Key("dataTopic"), m.DataTopic);
  if (!m.UniqueRowIDFields.empty()) {
    std::string& o = w.Key("uniqueRowIdFields");
    o += '[';
    for (std::size_t i = 0; i < m.UniqueRowIDFields.size(); i++) {
      if (i) o += ',';
      internal::AppendInt(o, m.UniqueRowIDFields[i]);
    }
    o += ']';
  }
  w.Close();
  return {};
}

}  // namespace sdk::data
