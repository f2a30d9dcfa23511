// Display configuration of fields and metadata of frames, with the JSON forms
// the host reads. Values the host treats as arbitrary JSON are kept as JSON
// text (RawMessage); writers check that such text is valid JSON.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/error.h"
#include "sdk/core/result.h"
#include "sdk/data/field_type.h"

namespace sdk::data {

// A double written as null when not finite; null reads back as -Infinity.
using ConfFloat64 = double;

// What a matching value is shown as. The zero Index doubles as unset in the JSON form.
struct ValueMappingResult {
  std::string Text;
  std::string Color;
  int Index = 0;
  friend bool operator==(const ValueMappingResult&, const ValueMappingResult&) = default;
};

// "value": exact matches of the text form of a value.
struct ValueMapper {
  // Keyed by the text to match. The map rules out two results for one text and fixes the order in
  // which they are written.
  std::map<std::string, ValueMappingResult> Values;
  friend bool operator==(const ValueMapper&, const ValueMapper&) = default;
};
// "range"
struct RangeValueMapper {
  // An absent bound differs from an infinite one in memory. In JSON a null bound reads back as
  // absent.
  std::optional<ConfFloat64> From;
  std::optional<ConfFloat64> To;
  ValueMappingResult Result;
  friend bool operator==(const RangeValueMapper&, const RangeValueMapper&) = default;
};
// "special"
struct SpecialValueMapper {
  std::string Match;
  ValueMappingResult Result;
  friend bool operator==(const SpecialValueMapper&, const SpecialValueMapper&) = default;
};
using ValueMapping = std::variant<ValueMapper, RangeValueMapper, SpecialValueMapper>;
using ValueMappings = std::vector<ValueMapping>;

// In JSON a step's null or non-numeric value reads as -Infinity, while a Threshold built in code
// starts at 0.
struct Threshold {
  ConfFloat64 Value = 0;
  std::string Color;
  std::string State;
  friend bool operator==(const Threshold&, const Threshold&) = default;
};
struct ThresholdsConfig {
  std::string Mode;
  // Kept and written in the given order; neither the writer nor the reader sorts them.
  std::vector<Threshold> Steps;
  friend bool operator==(const ThresholdsConfig&, const ThresholdsConfig&) = default;
};

struct LinkTransformationConfig {
  std::string Type, Field, Expression, MapValue;
  friend bool operator==(const LinkTransformationConfig&, const LinkTransformationConfig&) = default;
};
// Both ends are written as RFC 3339 text and must be in that form when read.
struct LinkTimeRange {
  Time From, To;
  friend bool operator==(const LinkTimeRange&, const LinkTimeRange&) = default;
};
// The optional members tell absent from empty, and the writer keeps that difference. The two plain
// strings are left out when empty.
struct InternalDataLink {
  std::optional<RawMessage> Query;
  std::string DatasourceUID;
  std::string DatasourceName;
  std::optional<RawMessage> ExplorePanelsState;
  std::optional<std::vector<LinkTransformationConfig>> Transformations;
  std::optional<LinkTimeRange> Range;
  friend bool operator==(const InternalDataLink&, const InternalDataLink&) = default;
};
struct DataLink {
  std::string Title;
  bool TargetBlank = false;
  std::string URL;
  std::optional<InternalDataLink> Internal;
  friend bool operator==(const DataLink&, const DataLink&) = default;
};

// Parallel lists by their JSON form, each read and written on its own; nothing here checks that
// their lengths agree.
struct EnumFieldConfig {
  std::vector<std::string> Text, Color, Icon, Description;
  friend bool operator==(const EnumFieldConfig&, const EnumFieldConfig&) = default;
};
struct FieldTypeConfig {
  std::optional<EnumFieldConfig> Enum;
  friend bool operator==(const FieldTypeConfig&, const FieldTypeConfig&) = default;
};

// The optionals separate unset from a real zero or false; strings, maps and vectors count as unset
// when empty. QueryStat inherits from this, so a new member also shows up in the JSON of stats.
struct FieldConfig {
  std::string DisplayName;
  std::string DisplayNameFromDS;
  std::string Path;
  std::string Description;
  std::optional<bool> Filterable;
  std::optional<bool> Writeable;
  std::string Unit;
  std::optional<std::uint16_t> Decimals;
  std::optional<ConfFloat64> Min;
  std::optional<ConfFloat64> Max;
  double Interval = 0;  // milliseconds
  ValueMappings Mappings;
  std::optional<ThresholdsConfig> Thresholds;
  std::map<std::string, RawMessage> Color;
  std::vector<DataLink> Links;
  std::string NoValue;
  std::optional<FieldTypeConfig> TypeConfig;
  std::map<std::string, RawMessage> Custom;

  // The setters return the object itself so that calls chain, as in c.SetMin(0).SetMax(100).
  // Called on a temporary, the returned reference dies with it at the end of the full expression,
  // so copy the result. On a QueryStat the chain continues as a plain FieldConfig.
  FieldConfig& SetDecimals(std::uint16_t n) {
    Decimals = n;
    return *this;
  }
  FieldConfig& SetMin(double x) {
    Min = x;
    return *this;
  }
  FieldConfig& SetMax(double x) {
    Max = x;
    return *this;
  }
  FieldConfig& SetFilterable(bool b) {
    Filterable = b;
    return *this;
  }
  // Compares doubles with ==, so a config whose Min is NaN does not equal its own copy.
  friend bool operator==(const FieldConfig&, const FieldConfig&) = default;
};

// A FieldConfig whose members sit at the top level of its JSON, then "value".
struct QueryStat : FieldConfig {
  double Value = 0;
  friend bool operator==(const QueryStat&, const QueryStat&) = default;
};

enum class NoticeSeverity : int { kInfo = 0, kWarning = 1, kError = 2 };
// These numbers are the JSON form of a notice's "inspect", so changing one changes what readers of
// the output see. NoticeSeverity travels by name instead.
enum class InspectType : int { kNone = 0, kMeta = 1, kError = 2, kData = 3, kStats = 4 };
std::string_view String(NoticeSeverity s);  // "info", "warning", "error", else ""
std::string_view String(InspectType t);     // "", "meta", "error", "data", "stats", else ""

struct Notice {
  NoticeSeverity Severity = NoticeSeverity::kInfo;
  std::string Text;
  std::string Link;
  // kNone is left out of the JSON, and a missing "inspect" reads back as kNone.
  InspectType Inspect = InspectType::kNone;
  friend bool operator==(const Notice&, const Notice&) = default;
};

// Frame types. Known ones are the constants below; any other text is allowed.
using FrameType = std::string;
inline constexpr std::string_view kFrameTypeTimeSeriesWide = "timeseries-wide";
inline constexpr std::string_view kFrameTypeTimeSeriesLong = "timeseries-long";
inline constexpr std::string_view kFrameTypeTimeSeriesMany = "timeseries-many";
inline constexpr std::string_view kFrameTypeTimeSeriesMulti = "timeseries-multi";
inline constexpr std::string_view kFrameTypeNumericWide = "numeric-wide";
inline constexpr std::string_view kFrameTypeNumericMulti = "numeric-multi";
inline constexpr std::string_view kFrameTypeNumericLong = "numeric-long";
inline constexpr std::string_view kFrameTypeLogLines = "log-lines";
// The tests below compare whole names. A text outside the constants is still a legal FrameType; it
// just makes all of them false.
bool IsKnownType(std::string_view t);
bool IsTimeSeries(std::string_view t);
bool IsNumeric(std::string_view t);
bool IsLogs(std::string_view t);
std::string_view Kind(std::string_view t);  // "timeseries", "numeric" or ""

struct FrameTypeVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  // Compares numbers, not text: 0.9 is less than 0.10 because the majors tie and 9 < 10. The minor
  // counts only when the majors are equal, so 1.0 is greater than 0.10.
  bool Less(const FrameTypeVersion& o) const { return major != o.major ? major < o.major : minor < o.minor; }
  bool Greater(const FrameTypeVersion& o) const { return o.Less(*this); }
  bool IsZero() const { return major == 0 && minor == 0; }
  std::string String() const;  // "0.1"
  friend bool operator==(const FrameTypeVersion&, const FrameTypeVersion&) = default;
};

// Members at their default stay out of the JSON, except the version, which is written even when
// zero.
struct FrameMeta {
  FrameType Type;
  FrameTypeVersion TypeVersion;
  std::string Path;
  std::string PathSeparator;
  std::optional<RawMessage> Custom;  // any JSON value
  // Each needs a finite Value, or writing the whole FrameMeta fails.
  std::vector<QueryStat> Stats;
  std::vector<Notice> Notices;
  std::string Channel;
  // Its JSON key is spelled differently: "preferredVisualisationType"; the plugin ID below follows
  // the same spelling.
  std::string PreferredVisualization;
  std::string PreferredVisualizationPluginID;
  std::string ExecutedQueryString;
  std::string DataTopic;
  std::vector<int> UniqueRowIDFields;
  friend bool operator==(const FrameMeta&, const FrameMeta&) = default;
};

// JSON writers append to out; they fail only on invalid embedded JSON text.
sdk::core::Error AppendJSON(std::string& out, const FieldConfig& c);
sdk::core::Error AppendJSON(std::string& out, const FrameMeta& m);
sdk::core::Error AppendJSON(std::string& out, const Notice& n);
sdk::core::Error AppendJSON(std::string& out, const ValueMappings& m);
sdk::core::Error AppendJSON(std::string& out, const ThresholdsConfig& t);

// These readers start from a default object, so missing keys keep the defaults above. On failure
// the caller gets only the error, not the members read so far. Content after the first JSON value
// is an error for these four object and array readers.
sdk::core::Result<FieldConfig> FieldConfigFromJSON(std::string_view json);
sdk::core::Result<FrameMeta> FrameMetaFromJSON(std::string_view json);
sdk::core::Result<ValueMappings> ValueMappingsFromJSON(std::string_view json);
sdk::core::Result<ThresholdsConfig> ThresholdsConfigFromJSON(std::string_view json);
// For a bare number or null; null gives -Infinity.
sdk::core::Result<ConfFloat64> ConfFloat64FromJSON(std::string_view json);

}  // namespace sdk::data
