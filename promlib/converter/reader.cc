#include "promlib/converter/reader.h"

#include <simdjson.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "promlib/converter/generic.h"
#include "promlib/converter/internal.h"
#include "promlib/converter/number.h"
#include "promlib/converter/split.h"
#include "sdk/core/executor.h"
#include "sdk/core/format.h"
#include "sdk/data/frame.h"
#include "sdk/experimental/status/status.h"

namespace promlib::converter {

static_assert(kBodyPadding >= simdjson::SIMDJSON_PADDING, "the body padding must satisfy simdjson");

using internal::FieldKey;
using internal::JSONError;
using internal::NumberToken;
using internal::Outcome;
using internal::StringToken;
using internal::TakeNull;
using sdk::core::Error;
using sdk::core::NewError;
using sdk::data::Field;
using sdk::data::Frame;
using sdk::data::FrameMeta;
using sdk::data::Frames;
using sdk::data::Labels;
using sdk::data::Notice;
using sdk::data::NoticeSeverity;
using sdk::data::RawMessage;
using sdk::data::Time;
namespace ond = simdjson::ondemand;

namespace internal {

Error ShortArrayError() { return NewError("incomplete array: an element is missing"); }

Error ReadLabels(ond::value v, Labels* out, std::size_t size_hint) {
  if (TakeNull(v)) return {};
  out->reserve(size_hint);
  ond::object obj;
  if (auto ec = v.get_object().get(obj)) return JSONError(ec);
  for (auto fr : obj) {
    ond::field f;
    if (auto ec = std::move(fr).get(f)) return JSONError(ec);
    std::string_view key, val;
    if (auto ec = FieldKey(f, &key)) return JSONError(ec);
    // Both views stay valid: the key lies in the body or in the parser's
    // string buffer, which the value's text is appended to, not written over.
    if (auto ec = f.value().get_string().get(val)) return JSONError(ec);
    out->insert_or_assign(key, val);
  }
  return {};
}

}  // namespace internal

namespace {

constexpr std::string_view kNonJSON = "response from prometheus couldn't be parsed. it is non-json";
// Parsers keep their buffers between answers: a fresh parser costs a page
// fault per 4 KiB of its working memory, which rivals the parse of a small
// answer. Beyond this bound they are dropped: a parser's working memory is
// larger than the answer itself, and every query worker thread keeps its own,
// so keeping the large ones would pin the largest answer's worth of memory
// to each thread long after the query.
constexpr std::size_t kKeepParserCapacity = 4u << 20;

// A parser taken from a per-thread slot for one answer and put back after,
// unless it grew beyond kKeepParserCapacity. A fresh one gets max_depth.
class KeptParser {
 public:
  explicit KeptParser(std::unique_ptr<ond::parser>& slot, std::size_t max_depth = simdjson::DEFAULT_MAX_DEPTH)
      : slot_(slot), parser_(std::move(slot)) {
    if (parser_) return;
    parser_ = std::make_unique<ond::parser>();
    if (max_depth != simdjson::DEFAULT_MAX_DEPTH)
      ok_ = parser_->allocate(64 * 1024, max_depth) == simdjson::SUCCESS;
  }
  ~KeptParser() {
    if (ok_ && parser_->capacity() <= kKeepParserCapacity) slot_ = std::move(parser_);
  }
  KeptParser(const KeptParser&) = delete;
  KeptParser& operator=(const KeptParser&) = delete;

  bool ok() const { return ok_; }
  ond::parser& operator*() { return *parser_; }
  ond::parser* operator->() { return parser_.get(); }

 private:
  std::unique_ptr<ond::parser>& slot_;
  std::unique_ptr<ond::parser> parser_;
  bool ok_ = true;
};

// Makes sure the parser's padding after text exists and is initialised;
// this copies text only when its string has no room for it.
void PadForParser(std::string& text) {
  const std::size_t n = text.size();
  text.resize(n + kBodyPadding, ' ');
  text.resize(n);
}

RawMessage ResultTypeCustom(std::string_view type) {
  std::string s = "{\"resultType\":\"";
  s += type;
  s += "\"}";
  return RawMessage{std::move(s)};
}

FrameMeta MetaOf(std::string_view type, sdk::data::FrameTypeVersion version, std::string_view result_type) {
  FrameMeta m;
  m.Type = std::string(type);
  m.TypeVersion = version;
  if (!result_type.empty()) m.Custom = ResultTypeCustom(result_type);
  return m;
}

template <class T>
void ShrinkIfLoose(std::vector<T>& v) {
  if (v.capacity() - v.size() > v.size() / 8 + 16) v.shrink_to_fit();
}

// [seconds, "value"]
Error ReadFloatSample(ond::value v, std::vector<Time>& times, std::vector<double>& values) {
  ond::array a;
  if (auto ec = v.get_array().get(a)) return JSONError(ec);
  int idx = 0;
  std::int64_t ms = 0;
  double val = 0;
  for (auto el : a) {
    ond::value ev;
    if (auto ec = el.get(ev)) return JSONError(ec);
    if (idx == 0) {
      if (auto err = ParseTimestampMillis(NumberToken(ev), &ms)) return err;
    } else if (idx == 1) {
      std::string_view text;
      if (auto err = StringToken(ev, &text)) return err;
      if (auto err = ParseSampleValue(text, &val)) return err;
    } else {
      return NewError("expected close array");
    }
    idx++;
  }
  if (idx < 2) return internal::ShortArrayError();
  times.push_back(Time::FromUnixMilli(ms));
  values.push_back(val);
  return {};
}

// The five parallel columns of a native histogram series, one row per bucket.
struct HistogramInfo {
  std::vector<Time> times;
  std::vector<double> yMins, yMaxes, counts;
  std::vector<std::int8_t> yLayouts;
  std::size_t samples = 0;

  void Reserve(std::size_t rows) {
    times.reserve(rows);
    yMins.reserve(rows);
    yMaxes.reserve(rows);
    counts.reserve(rows);
    yLayouts.reserve(rows);
  }
  // One bucket: its rule, then lower bound, upper bound and count.
  void Add(Time t, std::int8_t rule, const double (&nums)[3]) {
    times.push_back(t);
    yLayouts.push_back(rule);
    yMins.push_back(nums[0]);
    yMaxes.push_back(nums[1]);
    counts.push_back(nums[2]);
  }
  // Drops the buckets after the first rows.
  void Truncate(std::size_t rows) {
    times.resize(rows);
    yLayouts.resize(rows);
    yMins.resize(rows);
    yMaxes.resize(rows);
    counts.resize(rows);
  }
};

// [boundary rule, "lower", "upper", "count"]
Error ReadBucket(ond::value v, Time t, HistogramInfo& h) {
  ond::array a;
  if (auto ec = v.get_array().get(a)) return JSONError(ec);
  int idx = 0;
  std::int64_t rule = 0;
  double nums[3] = {0, 0, 0};
  for (auto el : a) {
    ond::value ev;
    if (auto ec = el.get(ev)) return JSONError(ec);
    if (idx == 0) {
      std::string_view tok = NumberToken(ev);
      if (auto ec = ev.get_int64().get(rule)) return JSONError(ec);
      if (rule < INT8_MIN || rule > INT8_MAX) {
        return NewError("value out of range for an 8-bit integer: " + std::string(tok));
      }
    } else if (idx <= 3) {
      std::string_view text;
      if (auto err = StringToken(ev, &text)) return err;
      if (auto err = ParseSampleValue(text, &nums[idx - 1])) return err;
    } else {
      return NewError("expected close array");
    }
    idx++;
  }
  if (idx < 4) return internal::ShortArrayError();
  h.Add(t, static_cast<std::int8_t>(rule), nums);
  return {};
}

// A bucket list in the plain form Prometheus writes,
// [[rule,"lower","upper","count"],...], read straight from its text: no
// whitespace, no escapes, a rule of at most three digits. False, with h as
// it was, for anything else, which ReadBucket then reads or refuses.
bool ReadPlainBuckets(std::string_view raw, Time t, HistogramInfo& h) {
  const char* p = raw.data();
  const char* const end = p + raw.size();
  if (end - p < 2 || *p++ != '[') return false;
  if (*p == ']') return p + 1 == end;
  const std::size_t kept = h.times.size();
  auto undo = [&] {
    h.Truncate(kept);
    return false;
  };
  internal::PlainStrings strings(end);
  for (;;) {
    if (end - p < 2 || *p++ != '[') return undo();
    const bool neg = *p == '-';
    p += neg;
    const char* const digits = p;
    int rule = 0;
    while (p != end && p - digits < 4 && *p >= '0' && *p <= '9') rule = rule * 10 + (*p++ - '0');
    if (p == digits || p - digits > 3 || (*digits == '0' && p - digits > 1)) return undo();
    if (neg) rule = -rule;
    if (rule < INT8_MIN || rule > INT8_MAX) return undo();
    double nums[3];
    for (double& n : nums) {
      std::string_view text;
      if (p == end || *p++ != ',' || !strings.String(p, &text) || ParseSampleValue(text, &n)) return undo();
    }
    if (p == end || *p++ != ']') return undo();
    h.Add(t, static_cast<std::int8_t>(rule), nums);
    if (p == end) return undo();
    if (*p == ']') return p + 1 == end || undo();
    if (*p++ != ',') return undo();
  }
}

// Consumes a value of any kind, checking it as strictly as reading it would:
// the parser's first pass only counts brackets.
Error SkipValue(ond::value v, int depth = 0) {
  if (depth > 512) return JSONError(simdjson::DEPTH_ERROR);
  ond::json_type type;
  if (auto ec = v.type().get(type)) return JSONError(ec);
  switch (type) {
    case ond::json_type::object: {
      ond::object o;
      if (auto ec = v.get_object().get(o)) return JSONError(ec);
      for (auto fr : o) {
        ond::field f;
        if (auto ec = std::move(fr).get(f)) return JSONError(ec);
        std::string_view key;
        if (auto ec = f.unescaped_key().get(key)) return JSONError(ec);
        if (auto err = SkipValue(f.value(), depth + 1)) return err;
      }
      return {};
    }
    case ond::json_type::array: {
      ond::array a;
      if (auto ec = v.get_array().get(a)) return JSONError(ec);
      for (auto el : a) {
        ond::value ev;
        if (auto ec = el.get(ev)) return JSONError(ec);
        if (auto err = SkipValue(ev, depth + 1)) return err;
      }
      return {};
    }
    case ond::json_type::string: {
      std::string_view s;
      if (auto ec = v.get_string().get(s)) return JSONError(ec);
      return {};
    }
    case ond::json_type::number:
      if (!ValidJSONNumber(NumberToken(v))) return JSONError(simdjson::NUMBER_ERROR);
      return {};
    case ond::json_type::boolean: {
      bool b;
      if (auto ec = v.get_bool().get(b)) return JSONError(ec);
      return {};
    }
    case ond::json_type::null:
      if (!TakeNull(v)) return JSONError(simdjson::N_ATOM_ERROR);
      return {};
  }
  return JSONError(simdjson::INCORRECT_TYPE);
}

// [seconds, {"count": ..., "sum": ..., "buckets": [...]}]. With plain, the
// bucket list must be in its plain form: otherwise doubt is set and this
// fails, and the caller reads the series again the general way.
Error ReadHistogramSample(ond::value v, HistogramInfo& h, bool plain, bool* doubt) {
  ond::array a;
  if (auto ec = v.get_array().get(a)) return JSONError(ec);
  int idx = 0;
  std::int64_t ms = 0;
  for (auto el : a) {
    ond::value ev;
    if (auto ec = el.get(ev)) return JSONError(ec);
    if (idx == 0) {
      if (auto err = ParseTimestampMillis(NumberToken(ev), &ms)) return err;
    } else if (idx == 1) {
      ond::object obj;
      if (auto ec = ev.get_object().get(obj)) return JSONError(ec);
      const Time t = Time::FromUnixMilli(ms);
      for (auto fr : obj) {
        ond::field f;
        if (auto ec = std::move(fr).get(f)) return JSONError(ec);
        std::string_view key;
        if (auto ec = FieldKey(f, &key)) return JSONError(ec);
        if (key != "buckets") {
          if (auto err = SkipValue(f.value())) return err;
          continue;
        }
        ond::value bv = f.value();
        if (TakeNull(bv)) continue;
        ond::array buckets;
        if (auto ec = bv.get_array().get(buckets)) return JSONError(ec);
        if (plain) {
          std::string_view raw;
          if (buckets.raw_json().get(raw) == simdjson::SUCCESS && ReadPlainBuckets(raw, t, h)) continue;
          *doubt = true;
          return NewError("buckets not in their plain form");
        }
        for (auto b : buckets) {
          ond::value bev;
          if (auto ec = b.get(bev)) return JSONError(ec);
          if (auto err = ReadBucket(bev, t, h)) return err;
        }
      }
    } else {
      return NewError("expected to be done");
    }
    idx++;
  }
  if (idx < 2) return internal::ShortArrayError();
  h.samples++;
  return {};
}

// A label object at p in the plain form Prometheus writes,
// {"name":"value",...}: no whitespace and no escapes, and ending at end when
// whole. On success p is just past its closing brace; false, with labels
// untouched, for anything else, and the caller then reads the object the
// general way. non_ascii, when given, tells whether the object may hold
// bytes outside ASCII, which the caller must then check as UTF-8.
bool ReadPlainLabels(const char*& p, const char* end, bool whole, Labels* labels, bool* non_ascii = nullptr) {
  const char* const open = p;
  if (p == end || *p != '{') return false;
  p++;
  if (p != end && *p == '}') {
    p++;
    return !whole || p == end;
  }
  // Prometheus writes a handful of names in order: those are checked and
  // then stored in one go. Longer sets, names out of order and a set that
  // already has entries are stored one entry at a time.
  constexpr std::size_t kInOneGo = 32;
  Labels::Entry entries[kInOneGo];
  std::size_t n = 0;
  internal::PlainStrings strings(end);
  for (;;) {
    std::string_view name, value;
    if (!strings.String(p, &name) || p == end || *p++ != ':' || !strings.String(p, &value) || p == end) {
      return false;
    }
    if (n < kInOneGo) entries[n] = {name, value};
    n++;
    if (*p == '}') break;
    if (*p++ != ',') return false;
  }
  const char* const close = ++p;
  if (whole && close != end) return false;
  if (non_ascii != nullptr) *non_ascii = strings.SawNonASCII();
  // Names and values free of quotes, backslashes and control bytes, and
  // also of bytes outside ASCII and of <, > and &, are written to JSON as
  // they are: the set can say so, and its JSON is then not checked again
  // for each frame it labels.
  const bool plain_json = !strings.SawNonASCII() && !strings.SawHTML();
  if (n <= kInOneGo && labels->empty() && labels->AssignSorted(entries, n, plain_json)) return true;
  std::size_t bytes = 0;
  for (int pass = 0; pass < 2; pass++) {
    if (pass == 1) labels->ReserveBytes(bytes);
    for (p = open + 1;;) {
      std::string_view name, value;
      internal::PlainString(p, close, &name);
      p++;
      internal::PlainString(p, close, &value);
      if (pass == 0) {
        bytes += Labels::EntryBytes(name, value);
      } else {
        labels->insert_or_assign(name, value);
      }
      if (*p++ == '}') break;
    }
  }
  return true;
}

bool ReadPlainLabels(std::string_view raw, Labels* labels) {
  const char* p = raw.data();
  return ReadPlainLabels(p, p + raw.size(), true, labels);
}

// The two fields of a series frame live in one object: an instant vector is
// tens of thousands of one-row frames, and each allocation fewer per frame is
// much of what building and freeing them costs. (The frame cannot join them:
// its own field pointers would keep the object alive for ever.)
struct TimeValueFields {
  Field time, value;
  TimeValueFields(std::vector<Time> times, std::vector<double> values, Labels labels)
      : time("Time", std::nullopt, std::move(times)), value("Value", std::move(labels), std::move(values)) {}
};

std::shared_ptr<Frame> TimeValueFrame(std::vector<Time> times, std::vector<double> values, Labels labels,
                                      const sdk::data::Boxed<FrameMeta>& meta) {
  auto fields = std::make_shared<TimeValueFields>(std::move(times), std::move(values), std::move(labels));
  auto frame = std::make_shared<Frame>();
  frame->Fields.reserve(2);
  Field* value = &fields->value;
  frame->Fields.emplace_back(fields, &fields->time);
  frame->Fields.emplace_back(std::move(fields), value);
  frame->Meta = meta;
  return frame;
}

// The frame of an instant vector's series, its time field shared with the
// other series of the answer (see SeriesHints::vector_time).
std::shared_ptr<Frame> SharedTimeFrame(const std::shared_ptr<Field>& time, std::vector<double> values,
                                       Labels labels, const sdk::data::Boxed<FrameMeta>& meta) {
  auto value = std::make_shared<Field>("Value", std::move(labels), std::move(values));
  auto frame = std::make_shared<Frame>();
  frame->Fields.reserve(2);
  frame->Fields.push_back(time);
  frame->Fields.push_back(std::move(value));
  frame->Meta = meta;
  return frame;
}

std::shared_ptr<Frame> HeatmapFrame(HistogramInfo& h, const Labels& labels) {
  auto frame = std::make_shared<Frame>();
  frame->Fields.reserve(5);
  frame->Fields.push_back(std::make_shared<Field>("xMax", labels, std::move(h.times)));
  frame->Fields.push_back(std::make_shared<Field>("yMin", labels, std::move(h.yMins)));
  frame->Fields.push_back(std::make_shared<Field>("yMax", labels, std::move(h.yMaxes)));
  frame->Fields.push_back(std::make_shared<Field>("count", labels, std::move(h.counts)));
  frame->Fields.push_back(std::make_shared<Field>("yLayout", labels, std::move(h.yLayouts)));
  frame->Meta.emplace();
  frame->Meta->Type = "heatmap-cells";
  return frame;
}

// Capacity guesses carried from one series to the next: the series of one
// answer tend to be alike.
struct SeriesHints {
  std::size_t points = 0, histogram_rows = 0, labels = 0;
  // Sample lists and label objects are first tried as plain text
  // (ReadPlainFloatSamples, ReadPlainLabels), only where the series can be
  // read again: on doubt, ReadSeries sets doubt and fails, and the caller
  // reads the series again the general way.
  bool plain = false, doubt = false;
  // One meta for all series frames of the list; frames share it until one is written.
  sdk::data::Boxed<FrameMeta> meta;
  // The series of an instant vector are all sampled at the evaluation time,
  // and their frames share one "Time" field of that one instant instead of
  // each holding an equal copy: tens of thousands of series, each with a
  // field object and a one-value column, made up about a quarter of what such
  // an answer's frames held. The field is only ever written as a whole
  // answer's time field is (every frame's alike), so the frames cannot tell.
  std::shared_ptr<Field> vector_time;
  // The time column of the last series whose instant was found shared, to
  // read the next series' time into (TakeTimes).
  std::vector<Time> spare_times;
};

// The frame of a series of float samples.
void AddSeriesFrame(std::vector<Time> times, std::vector<double> values, Labels labels, bool matrix,
                    SeriesHints& hints, Frames* frames) {
  hints.points = times.size();
  ShrinkIfLoose(times);
  ShrinkIfLoose(values);
  if (!hints.meta) {
    hints.meta = matrix ? MetaOf(sdk::data::kFrameTypeTimeSeriesMulti, {0, 1}, "matrix")
                        : MetaOf(sdk::data::kFrameTypeNumericMulti, {0, 1}, "vector");
  }
  if (!matrix && times.size() == 1) {
    if (hints.vector_time && hints.vector_time->Values<Time>().front() == times.front()) {
      hints.spare_times = std::move(times);
    } else {
      hints.vector_time = std::make_shared<Field>("Time", std::nullopt, std::move(times));
    }
    frames->push_back(SharedTimeFrame(hints.vector_time, std::move(values), std::move(labels), hints.meta));
    return;
  }
  frames->push_back(TimeValueFrame(std::move(times), std::move(values), std::move(labels), hints.meta));
}

// An empty time column with room for the points the series before had.
std::vector<Time> TakeTimes(SeriesHints& hints) {
  std::vector<Time> times = std::move(hints.spare_times);
  times.clear();
  times.reserve(hints.points);
  return times;
}

// One series object of a "matrix" or "vector".
Error ReadSeries(ond::value sv, bool matrix, SeriesHints& hints, Frames* frames) {
  ond::object obj;
  if (auto ec = sv.get_object().get(obj)) return JSONError(ec);
  Labels labels;
  std::vector<Time> times = TakeTimes(hints);
  std::vector<double> values;
  values.reserve(hints.points);
  HistogramInfo hist;
  for (auto fr : obj) {
    ond::field f;
    if (auto ec = std::move(fr).get(f)) return JSONError(ec);
    std::string_view key;
    if (auto ec = FieldKey(f, &key)) return JSONError(ec);
    if (key == "values") {
      ond::value vv = f.value();
      if (TakeNull(vv)) continue;
      ond::array samples;
      if (auto ec = vv.get_array().get(samples)) return JSONError(ec);
      if (hints.plain) {
        std::string_view raw;
        if (samples.raw_json().get(raw) == simdjson::SUCCESS && ReadPlainFloatSamples(raw, times, values)) {
          continue;
        }
        hints.doubt = true;
        return NewError("samples not in their plain form");
      }
      for (auto s : samples) {
        ond::value pv;
        if (auto ec = s.get(pv)) return JSONError(ec);
        if (auto err = ReadFloatSample(pv, times, values)) return err;
      }
    } else if (key == "metric") {
      if (hints.plain) {
        ond::value mv = f.value();
        ond::object obj;
        std::string_view raw;
        if (mv.get_object().get(obj) == simdjson::SUCCESS && obj.raw_json().get(raw) == simdjson::SUCCESS &&
            ReadPlainLabels(raw, &labels)) {
          continue;
        }
        hints.doubt = true;
        return NewError("labels not in their plain form");
      }
      if (auto err = internal::ReadLabels(f.value(), &labels, hints.labels)) return err;
      hints.labels = labels.size();
    } else if (key == "value") {
      if (auto err = ReadFloatSample(f.value(), times, values)) return err;
    } else if (key == "histogram" || key == "histograms") {
      const bool many = key.size() == 10;
      if (hist.times.capacity() == 0) hist.Reserve(hints.histogram_rows);
      if (!many) {
        if (auto err = ReadHistogramSample(f.value(), hist, hints.plain, &hints.doubt)) return err;
        continue;
      }
      ond::value hv = f.value();
      if (TakeNull(hv)) continue;
      ond::array samples;
      if (auto ec = hv.get_array().get(samples)) return JSONError(ec);
      for (auto s : samples) {
        ond::value pv;
        if (auto ec = s.get(pv)) return JSONError(ec);
        if (auto err = ReadHistogramSample(pv, hist, hints.plain, &hints.doubt)) return err;
      }
    } else if (auto err = SkipValue(f.value())) {
      return err;
    }
  }
  if (hist.samples > 0) {
    hints.histogram_rows = hist.times.size();
    frames->push_back(HeatmapFrame(hist, labels));
    return {};
  }
  AddSeriesFrame(std::move(times), std::move(values), std::move(labels), matrix, hints, frames);
  return {};
}

// A whole series in the form Prometheus writes it, {"metric":{...},"value":
// [...]} or {"metric":{...},"values":[[...],...]}, with its labels and
// samples in their plain forms, read straight from its text at p without a
// parser and without looking past end, where it must end when whole. False,
// with frames untouched, for anything else: the caller then reads it with the
// parser, which finds the error if there is one. On success p is just past
// the series.
bool ReadPlainSeries(const char*& p, const char* end, bool whole, bool matrix, SeriesHints& hints,
                     Frames* frames) {
  constexpr std::string_view kMetric = "{\"metric\":", kValue = ",\"value\":", kValues = ",\"values\":";
  if (!std::string_view(p, static_cast<std::size_t>(end - p)).starts_with(kMetric)) return false;
  const char* q = p + kMetric.size();
  const char* const labels_at = q;
  Labels labels;
  bool non_ascii = true;
  if (!ReadPlainLabels(q, end, false, &labels, &non_ascii)) return false;
  const char* const labels_end = q;
  const std::string_view rest(q, static_cast<std::size_t>(end - q));
  std::vector<Time> times = TakeTimes(hints);
  std::vector<double> values;
  values.reserve(hints.points);
  if (rest.starts_with(kValue)) {
    q += kValue.size();
    if (!ReadPlainFloatSample(q, end, times, values)) return false;
  } else if (rest.starts_with(kValues)) {
    q += kValues.size();
    if (!ReadPlainFloatSamples(q, end, times, values)) return false;
  } else {
    return false;
  }
  if (q == end || *q != '}' || (whole && q + 1 != end)) return false;
  // The parser would refuse text that is not UTF-8; so must this.
  if (non_ascii && !simdjson::validate_utf8(labels_at, static_cast<std::size_t>(labels_end - labels_at))) {
    return false;
  }
  p = q + 1;
  AddSeriesFrame(std::move(times), std::move(values), std::move(labels), matrix, hints, frames);
  return true;
}

bool ReadPlainSeries(std::string_view raw, bool matrix, SeriesHints& hints, Frames* frames) {
  const char* p = raw.data();
  return ReadPlainSeries(p, p + raw.size(), true, matrix, hints, frames);
}

// "matrix" and "vector": a list of series objects.
Error ReadSeriesList(ond::value result, bool matrix, Frames* frames) {
  if (TakeNull(result)) return {};
  ond::array series_list;
  if (auto ec = result.get_array().get(series_list)) return JSONError(ec);
  SeriesHints hints;
  for (auto sr : series_list) {
    ond::value sv;
    if (auto ec = sr.get(sv)) return JSONError(ec);
    if (auto err = ReadSeries(sv, matrix, hints, frames)) return err;
  }
  return {};
}

// "scalar" and "string": one [seconds, "text"] pair.
Error ReadScalarOrString(ond::value result, bool scalar, Frames* frames) {
  ond::array a;
  if (auto ec = result.get_array().get(a)) return JSONError(ec);
  int idx = 0;
  std::int64_t ms = 0;
  double num = 0;
  std::string text;
  for (auto el : a) {
    ond::value ev;
    if (auto ec = el.get(ev)) return JSONError(ec);
    if (idx == 0) {
      if (auto err = ParseTimestampMillis(NumberToken(ev), &ms)) return err;
    } else if (idx == 1) {
      std::string_view s;
      if (scalar) {
        if (auto err = StringToken(ev, &s)) return err;
        if (auto err = ParseSampleValue(s, &num)) return err;
      } else {
        if (auto ec = ev.get_string().get(s)) return JSONError(ec);
        text.assign(s);
      }
    } else {
      return NewError("expected close array");
    }
    idx++;
  }
  if (idx < 2) return internal::ShortArrayError();
  std::vector<Time> times{Time::FromUnixMilli(ms)};
  auto frame = std::make_shared<Frame>();
  frame->Fields.push_back(std::make_shared<Field>("Time", std::nullopt, std::move(times)));
  if (scalar) {
    frame->Fields.push_back(std::make_shared<Field>("Value", Labels{}, std::vector<double>{num}));
    frame->Meta = MetaOf(sdk::data::kFrameTypeNumericMulti, {0, 1}, "scalar");
  } else {
    frame->Fields.push_back(
        std::make_shared<Field>("Value", Labels{}, std::vector<std::string>{std::move(text)}));
    frame->Meta = MetaOf(sdk::data::kFrameTypeTimeSeriesMulti, {0, 0}, "string");
  }
  frames->push_back(std::move(frame));
  return {};
}

// The raw text of a value, kept for a second reader.
Error RawValue(ond::value v, std::string_view* out) {
  ond::json_type type;
  if (auto ec = v.type().get(type)) return JSONError(ec);
  if (type == ond::json_type::object) {
    ond::object o;
    if (auto ec = v.get_object().get(o)) return JSONError(ec);
    if (auto ec = o.raw_json().get(*out)) return JSONError(ec);
  } else if (type == ond::json_type::array) {
    ond::array a;
    if (auto ec = v.get_array().get(a)) return JSONError(ec);
    if (auto ec = a.raw_json().get(*out)) return JSONError(ec);
  } else {
    *out = NumberToken(v);
  }
  return {};
}

class ListData;

struct ReadState {
  std::vector<std::string> encoding_flags;
  // Series already read one at a time; the "result" list itself is blank.
  Frames* presplit = nullptr;
  // The same for the elements of list data.
  ListData* presplit_list = nullptr;
};

Outcome ReadResult(std::string_view type, ond::value result, ReadState& st) {
  Outcome o;
  if (type == "matrix" || type == "vector") {
    if (auto err = ReadSeriesList(result, type == "matrix", &o.frames)) return internal::Failed(err, true);
    // The series read beforehand belong to the first list only; a later
    // one replaces them, as it would have replaced the first list.
    if (st.presplit) o.frames = std::move(*std::exchange(st.presplit, nullptr));
    return o;
  }
  if (type == "scalar" || type == "string") {
    const bool scalar = type == "scalar";
    if (auto err = ReadScalarOrString(result, scalar, &o.frames)) return internal::Failed(err, !scalar);
    return o;
  }
  if (type == "streams") {
    bool categorized = false;
    for (const auto& f : st.encoding_flags) categorized = categorized || f == "categorize-labels";
    return internal::ReadStreams(result, categorized);
  }
  if (auto err = SkipValue(result)) return internal::Failed(err, true);
  return internal::Failed(NewError("unknown result type: " + std::string(type)), false);
}

// text as the one element of a list, padded for the parser: a value to read
// on its own, which the parser takes only as part of a document.
std::string InList(std::string_view text) {
  std::string wrapped;
  wrapped.reserve(text.size() + 2 + kBodyPadding);
  wrapped += '[';
  wrapped += text;
  wrapped += ']';
  PadForParser(wrapped);
  return wrapped;
}

// A "result" met before its "resultType", read by a second parser. The
// saved bytes are wrapped in a list so that the reader gets them as an
// element, as it would in place; this copy happens only for this rare order.
Outcome ReadSavedResult(std::string_view type, std::string_view saved, ReadState& st) {
  const std::string wrapped = InList(saved);
  ond::parser parser;
  ond::document doc;
  if (auto ec = parser.iterate(wrapped.data(), wrapped.size(), wrapped.capacity()).get(doc)) {
    return internal::Failed(JSONError(ec), true);
  }
  ond::array list;
  if (auto ec = doc.get_array().get(list)) return internal::Failed(JSONError(ec), true);
  for (auto el : list) {
    ond::value root;
    if (auto ec = el.get(root)) return internal::Failed(JSONError(ec), type != "scalar");
    // An unknown type's value is only skipped, as in place.
    return ReadResult(type, root, st);
  }
  return internal::Failed(JSONError(simdjson::INCORRECT_TYPE), true);
}

// One frame per exemplar series; label names become text columns.
struct ExemplarColumns {
  std::vector<Time> times;
  std::vector<double> values;
  std::vector<std::pair<std::string, std::vector<std::string>>> labels;
  std::vector<Notice> notices;
};

Error ReadExemplar(ond::value v, std::size_t j, ExemplarColumns& c) {
  ond::object obj;
  if (auto ec = v.get_object().get(obj)) return JSONError(ec);
  std::optional<double> value;
  std::optional<std::int64_t> ms;
  for (auto fr : obj) {
    ond::field f;
    if (auto ec = std::move(fr).get(f)) return JSONError(ec);
    std::string_view key;
    if (auto ec = FieldKey(f, &key)) return JSONError(ec);
    if (key == "labels") {
      ond::value lv = f.value();
      if (TakeNull(lv)) continue;
      ond::object lo;
      if (auto ec = lv.get_object().get(lo)) return JSONError(ec);
      for (auto lfr : lo) {
        ond::field lf;
        if (auto ec = std::move(lfr).get(lf)) return JSONError(ec);
        std::string_view name, text;
        if (auto ec = FieldKey(lf, &name)) return JSONError(ec);
        std::string name_copy(name);
        if (auto ec = lf.value().get_string().get(text)) return JSONError(ec);
        std::vector<std::string>* col = nullptr;
        for (auto& [n, values] : c.labels) {
          if (n == name_copy) {
            col = &values;
            break;
          }
        }
        if (col == nullptr) {
          c.labels.emplace_back(std::move(name_copy), std::vector<std::string>(j));
          col = &c.labels.back().second;
          col->reserve(c.times.capacity());
        }
        // A name repeated within one exemplar keeps its last value, so
        // that every column keeps one value per exemplar.
        if (col->size() > j) {
          col->back().assign(text);
        } else {
          col->emplace_back(text);
        }
      }
    } else if (key == "value") {
      std::string_view text;
      double d;
      if (auto err = StringToken(f.value(), &text)) return err;
      if (auto err = ParseSampleValue(text, &d)) return err;
      value = d;
    } else if (key == "timestamp") {
      std::int64_t t;
      if (auto err = ParseTimestampMillis(NumberToken(f.value()), &t)) return err;
      ms = t;
    } else {
      c.notices.push_back(Notice{NoticeSeverity::kError,
                                 "unable to parse key: " + std::string(key) + " in response body", "",
                                 sdk::data::InspectType::kNone});
      if (auto err = SkipValue(f.value())) return err;
    }
  }
  if (!ms) return NewError("exemplar without timestamp");
  if (!value) return NewError("exemplar without value");
  c.times.push_back(Time::FromUnixMilli(*ms));
  c.values.push_back(*value);
  for (auto& [n, values] : c.labels) values.resize(j + 1);
  return {};
}

// The label table of list data: one text column per key.
struct LabelTable {
  std::shared_ptr<Frame> frame;
  std::vector<std::pair<std::string, std::vector<std::string>>> columns;
  std::size_t rows = 0;
};

// One object of list data: an exemplar series, or a row of the label table.
Error ReadLabelsOrExemplars(ond::value v, Frames* frames, LabelTable& table, std::size_t* hint) {
  ond::object obj;
  if (auto ec = v.get_object().get(obj)) return JSONError(ec);
  Labels series_labels;
  std::optional<ExemplarColumns> ex;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto fr : obj) {
    ond::field f;
    if (auto ec = std::move(fr).get(f)) return JSONError(ec);
    std::string_view key;
    if (auto ec = FieldKey(f, &key)) return JSONError(ec);
    if (key == "seriesLabels") {
      if (auto err = internal::ReadLabels(f.value(), &series_labels)) return err;
    } else if (key == "exemplars") {
      ex.emplace();
      ex->times.reserve(*hint);
      ex->values.reserve(*hint);
      ond::value ev = f.value();
      if (TakeNull(ev)) continue;
      ond::array list;
      if (auto ec = ev.get_array().get(list)) return JSONError(ec);
      std::size_t j = 0;
      for (auto e : list) {
        ond::value xv;
        if (auto ec = e.get(xv)) return JSONError(ec);
        if (auto err = ReadExemplar(xv, j, *ex)) return err;
        j++;
      }
    } else {
      std::string name(key);
      internal::GenericValue g;
      if (auto err = internal::DecodeGeneric(f.value(), &g)) return err;
      std::string text;
      internal::AppendDefaultText(text, g);
      pairs.emplace_back(std::move(name), std::move(text));
    }
  }
  if (ex) {
    *hint = ex->times.size();
    auto frame = std::make_shared<Frame>();
    frame->Fields.push_back(std::make_shared<Field>("Time", std::nullopt, std::move(ex->times)));
    frame->Fields.push_back(
        std::make_shared<Field>("Value", std::move(series_labels), std::move(ex->values)));
    for (auto& [name, values] : ex->labels) {
      frame->Fields.push_back(std::make_shared<Field>(name, std::nullopt, std::move(values)));
    }
    frame->Meta.emplace();
    frame->Meta->Custom = ResultTypeCustom("exemplar");
    frame->Meta->Notices = std::move(ex->notices);
    frames->push_back(std::move(frame));
    return {};
  }
  if (pairs.empty()) return {};
  if (!table.frame) {
    table.frame = std::make_shared<Frame>();
    frames->push_back(table.frame);
  }
  std::size_t longest = table.rows;
  for (auto& [key, text] : pairs) {
    std::vector<std::string>* col = nullptr;
    for (auto& [n, values] : table.columns) {
      if (n == key) {
        col = &values;
        break;
      }
    }
    if (col == nullptr) {
      table.columns.emplace_back(key, std::vector<std::string>(table.rows));
      col = &table.columns.back().second;
    }
    col->push_back(std::move(text));
    longest = std::max(longest, col->size());
  }
  for (auto& [n, values] : table.columns) values.resize(longest);
  table.rows = longest;
  return {};
}

// List data (exemplar answers: "data" is a list), one element at a time.
class ListData {
 public:
  // Reads one element; false with the answer's outcome in *failed when it
  // is broken.
  bool Element(ond::value v, Outcome* failed) {
    ond::json_type type;
    if (auto ec = v.type().get(type)) return Fail(internal::Failed(JSONError(ec), true), failed);
    if (type == ond::json_type::string) {
      std::string_view s;
      if (auto ec = v.get_string().get(s)) return Fail(internal::Failed(JSONError(ec), true), failed);
      values_.emplace_back(s);
    } else if (type == ond::json_type::object) {
      // A broken element is not reported here: the answer as a whole is
      // unreadable, and it is reported as such.
      if (auto err = ReadLabelsOrExemplars(v, &o_.frames, table_, &hint_)) {
        return Fail(internal::Failed(sdk::core::Wrap(err, kNonJSON), true), failed);
      }
    } else {
      internal::GenericValue g;
      if (auto err = internal::DecodeGeneric(v, &g)) return Fail(internal::Failed(err, true), failed);
      std::string text;
      internal::AppendDefaultText(text, g);
      values_.push_back(std::move(text));
    }
    return true;
  }

  Outcome Finish() {
    if (table_.frame) {
      for (auto& [name, col] : table_.columns) {
        table_.frame->Fields.push_back(std::make_shared<Field>(name, std::nullopt, std::move(col)));
      }
    }
    if (!values_.empty()) {
      o_.frames.push_back(
          sdk::data::NewFrame("", {std::make_shared<Field>("Value", std::nullopt, std::move(values_))}));
    }
    return std::move(o_);
  }

 private:
  static bool Fail(Outcome o, Outcome* failed) {
    *failed = std::move(o);
    return false;
  }

  Outcome o_;
  std::vector<std::string> values_;
  LabelTable table_;
  std::size_t hint_ = 0;
};

// presplit holds the elements already read one at a time, when the list
// itself has been blanked.
Outcome ReadArrayData(ond::value data, ListData* presplit) {
  ond::array list;
  if (auto ec = data.get_array().get(list)) return internal::Failed(JSONError(ec), true);
  ListData local;
  ListData& d = presplit != nullptr ? *presplit : local;
  for (auto el : list) {
    ond::value v;
    if (auto ec = el.get(v)) return internal::Failed(JSONError(ec), true);
    Outcome failed;
    if (!d.Element(v, &failed)) return failed;
  }
  return d.Finish();
}

void AttachQueryStats(Frames& frames, const internal::GenericValue& stats) {
  if (frames.empty()) frames.push_back(sdk::data::NewFrame("Query statistics"));
  Frame& first = *frames.front();
  if (!first.Meta) first.Meta.emplace();
  std::string json;
  internal::AppendEncodedJSON(json, stats);
  (void)SetCustomValue(*first.Meta, "stats", json);
  using Kind = internal::GenericValue::Kind;
  if (stats.kind != Kind::kObject) return;
  for (const auto& [key, samples] : stats.members) {
    if (key != "samples" || samples.kind != Kind::kObject) continue;
    for (const auto& [k, v] : samples.members) {
      if (k != "totalQueryableSamples" || v.kind != Kind::kNumber) continue;
      sdk::data::QueryStat stat;
      stat.DisplayName = "Total queryable samples";
      stat.Value = v.number;
      first.Meta->Stats.push_back(std::move(stat));
    }
  }
}

// "data" as an object: "resultType", "result", "encodingFlags", "stats".
Outcome ReadObjectData(ond::value data, ReadState& st) {
  ond::object obj;
  if (auto ec = data.get_object().get(obj)) return internal::Failed(JSONError(ec), true);
  std::string result_type;
  bool have_type = false;
  // The raw "result" when it comes before "resultType".
  std::string_view saved;
  bool has_saved = false;
  std::optional<internal::GenericValue> stats;
  Outcome result;
  for (auto fr : obj) {
    ond::field f;
    if (auto ec = std::move(fr).get(f)) return internal::Failed(JSONError(ec), true);
    std::string_view key;
    if (auto ec = FieldKey(f, &key)) return internal::Failed(JSONError(ec), true);
    if (key == "result") {
      if (have_type) {
        result = ReadResult(result_type, f.value(), st);
        if (result.err) return result;
      } else {
        std::string_view raw;
        if (auto err = RawValue(f.value(), &raw)) return internal::Failed(err, true);
        saved = raw;
        has_saved = true;
      }
    } else if (key == "resultType") {
      std::string_view t;
      if (auto ec = f.value().get_string().get(t)) return internal::Failed(JSONError(ec), true);
      result_type.assign(t);
      have_type = true;
      if (has_saved) {
        result = ReadSavedResult(result_type, saved, st);
        has_saved = false;
        if (result.err) return result;
      }
    } else if (key == "encodingFlags") {
      ond::value fv = f.value();
      if (TakeNull(fv)) continue;
      ond::array flags;
      if (auto ec = fv.get_array().get(flags)) return internal::Failed(JSONError(ec), true);
      for (auto el : flags) {
        std::string_view s;
        if (auto ec = el.get_string().get(s)) return internal::Failed(JSONError(ec), true);
        st.encoding_flags.emplace_back(s);
      }
    } else if (key == "stats") {
      stats.emplace();
      if (auto err = internal::DecodeGeneric(f.value(), &*stats)) return internal::Failed(err, true);
    } else if (auto err = SkipValue(f.value())) {
      return internal::Failed(err, true);
    }
  }
  if (!have_type) return internal::Failed(NewError("no resultType found"), true);
  if (stats) AttachQueryStats(result.frames, *stats);
  return result;
}

Outcome ReadData(ond::value data, ReadState& st) {
  ond::json_type type;
  if (auto ec = data.type().get(type)) return internal::Failed(JSONError(ec), true);
  if (type == ond::json_type::array) return ReadArrayData(data, std::exchange(st.presplit_list, nullptr));
  if (type == ond::json_type::object) return ReadObjectData(data, st);
  return internal::Failed(NewError("expected object type"), false);
}

// "warnings" and "infos": the string elements of a list; anything else is
// passed over.
Error ReadNotices(ond::value v, NoticeSeverity severity, std::vector<Notice>* out) {
  ond::json_type type;
  if (auto ec = v.type().get(type)) return JSONError(ec);
  if (type != ond::json_type::array) return SkipValue(v);
  ond::array list;
  if (auto ec = v.get_array().get(list)) return JSONError(ec);
  for (auto el : list) {
    ond::value ev;
    if (auto ec = el.get(ev)) return JSONError(ec);
    if (auto ec = ev.type().get(type)) return JSONError(ec);
    if (type != ond::json_type::string) {
      if (auto err = SkipValue(ev)) return err;
      continue;
    }
    std::string_view s;
    if (auto ec = ev.get_string().get(s)) return JSONError(ec);
    out->push_back(Notice{severity, std::string(s), "", sdk::data::InspectType::kNone});
  }
  return {};
}

sdk::backend::DataResponse Respond(Outcome o) {
  sdk::backend::DataResponse r;
  // Only a failed skip of an unknown top-level key comes with frames.
  r.Frames = std::move(o.frames);
  if (o.err) {
    if (o.downstream) {
      r.Error = sdk::experimental::status::DownstreamError(o.err);
      r.ErrorSource = sdk::experimental::status::Source::Downstream();
    } else {
      r.Error = std::move(o.err);
    }
  }
  return r;
}

Outcome ReadEnvelope(ond::parser& parser, std::string_view body, std::size_t capacity, Frames* presplit,
                     ListData* presplit_list) {
  ReadState st;
  st.presplit = presplit;
  st.presplit_list = presplit_list;
  ond::document doc;
  if (auto ec = parser.iterate(body.data(), body.size(), capacity).get(doc)) {
    return internal::Failed(sdk::core::Wrap(JSONError(ec), kNonJSON), true);
  }
  ond::object obj;
  if (auto ec = doc.get_object().get(obj)) {
    return internal::Failed(sdk::core::Wrap(JSONError(ec), kNonJSON), true);
  }
  std::string status = "unknown", error_type, error_text;
  std::vector<Notice> warnings, infos;
  Outcome data;
  for (auto fr : obj) {
    ond::field f;
    if (auto ec = std::move(fr).get(f))
      return internal::Failed(sdk::core::Wrap(JSONError(ec), kNonJSON), true);
    std::string_view key;
    if (auto ec = FieldKey(f, &key)) {
      return internal::Failed(sdk::core::Wrap(JSONError(ec), kNonJSON), true);
    }
    std::string* text = nullptr;
    if (key == "data") {
      data = ReadData(f.value(), st);
      if (data.err) {
        // A body that breaks off is not JSON, wherever the parser noticed:
        // cut after a closing bracket, it may only see a misplaced one in a
        // value further down, whose own error would then stand alone.
        if (!data.err.message().starts_with(kNonJSON) && internal::CutShort(body)) {
          return internal::Failed(sdk::core::Wrap(data.err, kNonJSON), true);
        }
        return data;
      }
    } else if (key == "status") {
      text = &status;
    } else if (key == "error") {
      text = &error_text;
    } else if (key == "errorType") {
      text = &error_type;
    } else if (key == "warnings") {
      if (auto err = ReadNotices(f.value(), NoticeSeverity::kWarning, &warnings)) {
        return internal::Failed(err, true);
      }
    } else if (key == "infos") {
      if (auto err = ReadNotices(f.value(), NoticeSeverity::kInfo, &infos))
        return internal::Failed(err, true);
    } else if (auto err = SkipValue(f.value())) {
      data.err = err;
      data.downstream = false;
      return data;
    }
    if (text) {
      // A null text is an empty one, as streaming JSON readers read it:
      // servers that speak this API write "error":null on success.
      ond::value v = f.value();
      std::string_view s;
      if (TakeNull(v)) {
        text->clear();
      } else if (auto ec = v.get_string().get(s)) {
        return internal::Failed(JSONError(ec), true);
      } else {
        text->assign(s);
      }
    }
  }
  if (status == "error") return internal::Failed(NewError(error_type + ": " + error_text), false);
  if (!warnings.empty() || !infos.empty()) {
    warnings.insert(warnings.end(), std::make_move_iterator(infos.begin()),
                    std::make_move_iterator(infos.end()));
    if (data.frames.empty()) data.frames.push_back(sdk::data::NewFrame("Warnings"));
    for (auto& frame : data.frames) {
      if (!frame->Meta) frame->Meta.emplace();
      frame->Meta->Notices = warnings;
    }
  }
  return data;
}

// Reads the series of a "matrix" or "vector" answer one at a time, in place,
// as far as the answer has arrived, so that a large answer is mostly read
// by the time its last byte is in. While a large answer arrives, the series
// already read may be dropped from it (Droppable, Dropped), so that the
// answer and its frames are not both held whole at the peak. What is left
// for the envelope reader is the answer with an empty result list. On any
// doubt the answer is left whole and the whole reader reads it, so that it
// reports any error as it always has; only once series have been dropped
// does a broken series report its own error here (the error the whole
// reader gives too, unless the answer is broken twice).
class InPlaceReader {
 public:
  enum class State {
    kMore,      // give it more of the answer
    kRead,      // frames and envelope are ready
    kNotSplit,  // read the whole answer the usual way
    kFailed,    // failed is the answer's outcome
  };

  // body holds the answer so far, with kBodyPadding readable bytes after
  // it; eof says it is all of it. Each call gets the answer from its start,
  // though not necessarily at the same address, less what was Dropped.
  State Feed(std::string_view body, bool eof) {
    for (;;) {
      // A series in its plain form is read where it stands, which finds its
      // end too: the splitting pass need not walk it first.
      if (!pending_ && hints_.plain && !splitter_.data_list()) {
        const std::size_t begin = splitter_.ElementAhead(body);
        if (begin != std::string_view::npos) {
          const char* p = body.data() + begin;
          if (ReadPlainSeries(p, body.data() + body.size(), false, splitter_.matrix(), hints_, &frames)) {
            const auto end = static_cast<std::size_t>(p - body.data());
            splitter_.ElementRead(end);
            continue;
          }
        }
      }
      if (!pending_) {
        std::pair<std::size_t, std::size_t> series;
        switch (splitter_.Next(body, eof, &series)) {
          case internal::SeriesSplitter::Step::kMore:
            return eof ? State::kNotSplit : State::kMore;
          case internal::SeriesSplitter::Step::kGiveUp:
            return GiveUp(body, eof);
          case internal::SeriesSplitter::Step::kDone:
            Envelope(body);
            return State::kRead;
          case internal::SeriesSplitter::Step::kSeries:
            pending_ = series;
            break;
        }
      }
      const auto [begin, end] = *pending_;
      // The bytes the parser may look at past the series must be in and
      // must not change any more.
      if (!eof && end + kBodyPadding > body.size()) return State::kMore;
      pending_.reset();
      if (!Series(body, begin, end)) {
        Discard();
        if (!dropped_) return State::kNotSplit;
        failed = std::move(element_failed_);
        return State::kFailed;
      }
    }
  }

  // What has been read: the series of a matrix or vector, or the elements
  // of list data.
  Frames frames;
  ListData list;
  std::string envelope;
  Outcome failed;

  // Where the bytes that may be dropped begin: past the list's '[', as the
  // envelope needs what comes before.
  std::size_t Keep() const { return splitter_.open() + 1; }
  // How many bytes from Keep() on have been read and are not needed again.
  std::size_t Droppable() const {
    std::size_t needed = splitter_.Needed();
    if (pending_) needed = std::min(needed, pending_->first);
    return needed > Keep() ? needed - Keep() : 0;
  }
  // n bytes (at most Droppable()) from Keep() on are gone from the answer.
  void Dropped(std::size_t n) {
    if (n == 0) return;
    splitter_.Dropped(n);
    if (pending_) {
      pending_->first -= n;
      pending_->second -= n;
    }
    dropped_ = true;
  }

 private:
  // Reads one series or list element; false with element_failed_ set when
  // it is broken.
  bool Series(std::string_view body, std::size_t begin, std::size_t end) {
    if (!started_) {
      started_ = true;
      hints_.plain = true;
      // A series sits three levels down in the answer and an element of list
      // data two, so each may nest that much less than the answer may.
      const bool in_list = splitter_.data_list();
      parser_.emplace(in_list ? CachedListParser() : CachedSeriesParser(),
                      simdjson::DEFAULT_MAX_DEPTH - (in_list ? 2 : 3));
    }
    if (!parser_->ok()) {
      element_failed_ = internal::Failed(NewError("out of memory"), false);
      return false;
    }
    ond::document doc;
    ond::value v;
    if (body[begin] != '{' && body[begin] != '[') return Scalar(body.substr(begin, end - begin));
    if (splitter_.data_list()) return Open(body, begin, end, doc, v) && list.Element(v, &element_failed_);
    if (hints_.plain &&
        ReadPlainSeries(body.substr(begin, end - begin), splitter_.matrix(), hints_, &frames)) {
      return true;
    }
    // At most twice: a series whose samples or labels are not in their plain
    // form is read again the general way, which never doubts, and so are
    // all after it.
    for (;;) {
      if (!Open(body, begin, end, doc, v)) return false;
      Error err = ReadSeries(v, splitter_.matrix(), hints_, &frames);
      if (!err) return true;
      if (!hints_.doubt) {
        element_failed_ = internal::Failed(err, true);
        return false;
      }
      hints_.doubt = hints_.plain = false;
    }
  }

  // Starts reading the element at [begin, end) as v; false with
  // element_failed_ set when it cannot.
  bool Open(std::string_view body, std::size_t begin, std::size_t end, ond::document& doc, ond::value& v) {
    const std::size_t capacity = body.size() + kBodyPadding - begin;
    if (auto ec = (*parser_)->iterate(body.data() + begin, end - begin, capacity).get(doc)) {
      element_failed_ = internal::Failed(sdk::core::Wrap(JSONError(ec), kNonJSON), true);
      return false;
    }
    if (auto ec = doc.get_value().get(v)) {
      element_failed_ = internal::Failed(JSONError(ec), true);
      return false;
    }
    return true;
  }

  // A string, number or literal in the list. The parser takes no such
  // document as a value, so it is read as the one element of a list; this
  // copy happens only for lists that hold more than objects.
  bool Scalar(std::string_view element) {
    const std::string wrapped = InList(element);
    ond::document doc;
    ond::array a;
    ond::value v;
    if (auto ec = (*parser_)->iterate(wrapped.data(), wrapped.size(), wrapped.capacity()).get(doc)) {
      element_failed_ = internal::Failed(sdk::core::Wrap(JSONError(ec), kNonJSON), true);
      return false;
    }
    simdjson::error_code ec = doc.get_array().get(a);
    if (!ec) {
      for (auto el : a) {
        if ((ec = el.get(v))) break;
        if (splitter_.data_list()) return list.Element(v, &element_failed_);
        // Never a series: the error is the series reader's own.
        Error err = ReadSeries(v, splitter_.matrix(), hints_, &frames);
        element_failed_ = internal::Failed(err ? err : JSONError(simdjson::INCORRECT_TYPE), true);
        return false;
      }
    }
    element_failed_ = internal::Failed(JSONError(ec ? ec : simdjson::INCORRECT_TYPE), true);
    return false;
  }

  void Envelope(std::string_view body) {
    envelope.reserve(splitter_.open() + 1 + (body.size() - splitter_.close()) + kBodyPadding);
    envelope.append(body.substr(0, splitter_.open() + 1));
    envelope.append(body.substr(splitter_.close()));
    PadForParser(envelope);
  }

  // Once series are dropped there is no whole answer to fall back on, but
  // the text after the last series read is still there. When the list
  // itself closed, the envelope reader has the last word on the rest, once
  // all of it is in; a list that breaks off is an error either way.
  State GiveUp(std::string_view body, bool eof) {
    if (!dropped_) {
      Discard();
      return State::kNotSplit;
    }
    if (splitter_.closed()) {
      if (!eof) return State::kMore;
      Envelope(body);
      return State::kRead;
    }
    Discard();
    failed = internal::Failed(sdk::core::Wrap(JSONError(simdjson::TAPE_ERROR), kNonJSON), true);
    return State::kFailed;
  }

  // Drops what has been read, when the answer is read whole or fails.
  void Discard() {
    frames.clear();
    list = ListData();
  }

  static std::unique_ptr<ond::parser>& CachedSeriesParser() {
    thread_local std::unique_ptr<ond::parser> cached;
    return cached;
  }
  static std::unique_ptr<ond::parser>& CachedListParser() {
    thread_local std::unique_ptr<ond::parser> cached;
    return cached;
  }

  internal::SeriesSplitter splitter_;
  std::optional<KeptParser> parser_;
  SeriesHints hints_;
  std::optional<std::pair<std::size_t, std::size_t>> pending_;
  Outcome element_failed_;
  bool started_ = false;
  bool dropped_ = false;
};

}  // namespace

void ReserveBody(std::string& body, std::size_t expected_size) {
  body.reserve(std::max(expected_size, body.size()) + kBodyPadding);
}

sdk::backend::DataResponse ReadPrometheusStyleResult(std::string body) {
  PadForParser(body);
  Outcome o;
  {
    thread_local std::unique_ptr<ond::parser> cached;
    KeptParser parser(cached);
    InPlaceReader in_place;
    switch (in_place.Feed(body, true)) {
      case InPlaceReader::State::kMore:
      case InPlaceReader::State::kNotSplit:
        o = ReadEnvelope(*parser, body, body.capacity(), nullptr, nullptr);
        break;
      case InPlaceReader::State::kRead:
        std::string().swap(body);
        o = ReadEnvelope(*parser, in_place.envelope, in_place.envelope.capacity(), &in_place.frames,
                         &in_place.list);
        break;
      case InPlaceReader::State::kFailed:
        o = std::move(in_place.failed);
        break;
    }
  }
  std::string().swap(body);
  return Respond(std::move(o));
}

namespace {

// Up to here an answer is read on the calling thread alone; most answers
// end before it.
constexpr std::size_t kReadAloneUpTo = 1u << 20;
constexpr std::size_t kReadWindow = 64u << 10;
constexpr std::size_t kWakeEvery = 256u << 10;
// The most one read from the source may bring in. A source may fill all the
// room it is given before it returns (an inflating one easily brings several
// megabytes), and the parser sees none of it until then: the last such read
// is parsed only after the body has ended.
constexpr std::size_t kFillWindow = 1u << 20;
// Room for a body to begin with: its length where known, up to this much.
// A large answer is read in it while it arrives, the series already read
// making room for the next ones, so that only a lagging parser (or an answer
// that is not read a series at a time) makes it grow.
constexpr std::size_t kFirstRoom = 4u << 20;

Error OutOfMemory() { return NewError("reading the response body: out of memory"); }

// One contiguous body, as the parser wants it, filled by one thread while
// another reads it. The filling thread writes only past what has arrived and
// the parser reads only what has; the body changes only when it is full, and
// then the parser makes room (RoomFor), between two of its reads, while the
// filling thread waits for it.
struct Arrival {
  std::mutex mu;
  std::condition_variable cv;
  char* data = nullptr;
  std::size_t capacity = 0;
  std::size_t size = 0;
  // The parser is woken once size reaches this: waking it for every few
  // kilobytes would cost more than it gains.
  std::size_t wake_at = 0;
  // The filling thread waits for the body to grow.
  bool wants_room = false;
  bool done = false, stop = false;
  Error err;

  ~Arrival() { std::free(data); }

  // Room for at least n bytes; false when there is no memory for it.
  // Under mu, with the filling thread not writing.
  bool Grow(std::size_t n) {
    if (n <= capacity) return true;
    const std::size_t to = std::max(n, capacity * 2);
    char* const grown = static_cast<char*>(std::realloc(data, to));
    if (grown == nullptr) return false;
    data = grown;
    capacity = to;
    return true;
  }
};

std::size_t RoomFor(Arrival& a, std::size_t keep, std::size_t droppable);

// Fills the body from source until it ends, the read fails or the reader is
// told to stop. There are always kBodyPadding spare bytes after what has
// arrived. alone: no parser reads it meanwhile, and the body grows here.
void Fill(const BodySource& source, Arrival& a, bool alone) {
  Error err;
  std::unique_lock<std::mutex> lk(a.mu);
  std::size_t have = a.size;
  for (;;) {
    if (a.capacity < have + kBodyPadding + 1) {
      a.wants_room = true;
      if (alone) {
        (void)RoomFor(a, 0, 0);
      } else {
        a.cv.notify_all();
        a.cv.wait(lk, [&] { return !a.wants_room || a.stop; });
      }
    }
    if (a.stop) break;
    have = a.size;  // less what room was made by dropping
    if (a.capacity < have + kBodyPadding + 1) {
      err = OutOfMemory();
      break;
    }
    char* const at = a.data + have;
    const std::size_t room = std::min(kFillWindow, a.capacity - have - kBodyPadding);
    lk.unlock();
    BodyRead r = source(at, room);
    lk.lock();
    have += r.n;
    bool end = r.end || r.err;
    if (!end && r.n == 0) {
      r.err = NewError("reading the response body: no progress");
      end = true;
    }
    a.size = have;
    if (end) {
      err = std::move(r.err);
      break;
    }
    if (have >= a.wake_at) a.cv.notify_all();
  }
  a.done = true;
  a.err = std::move(err);
  a.cv.notify_all();
}

// Makes room when the filling thread asks for it, under a.mu: drops the
// droppable bytes from keep on once they are at least half the body, and
// grows the body otherwise. Returns the bytes dropped.
std::size_t RoomFor(Arrival& a, std::size_t keep, std::size_t droppable) {
  if (!a.wants_room) return 0;
  a.wants_room = false;
  a.cv.notify_all();
  // Each byte is moved at most once for each byte dropped.
  if (droppable > 0 && droppable >= a.capacity / 2) {
    std::memmove(a.data + keep, a.data + keep + droppable, a.size - keep - droppable);
    a.size -= droppable;
    return droppable;
  }
  // Twice the body each time: what growing copies stays below the body's
  // size. Where that much is refused, just the room for the next read.
  if (!a.Grow(a.capacity * 2)) (void)a.Grow(a.size + kBodyPadding + 1 + kFillWindow);
  return 0;
}

}  // namespace

sdk::backend::DataResponse ReadPrometheusStyleResult(const BodySource& source, std::size_t expected_size,
                                                     Error* read_err) {
  return internal::ReadArriving(source, expected_size, kReadAloneUpTo, read_err);
}

sdk::backend::DataResponse internal::ReadArriving(const BodySource& source, std::size_t expected_size,
                                                  std::size_t read_alone, Error* read_err) {
  // The start of every answer, and all of a small one, is read here alone.
  // With a known length there is room for one byte more, so that the read
  // after the last byte meets the end here. An answer known to be larger
  // goes straight to the shared body, without being copied there.
  std::string start;
  if (expected_size <= read_alone) {
    ReserveBody(start, std::min(expected_size > 0 ? expected_size + 1 : read_alone, read_alone));
    for (;;) {
      std::size_t room = start.capacity() - std::min(start.capacity(), start.size() + kBodyPadding);
      if (room == 0) break;
      // resize() zero-fills, so the source gets a bounded window rather than
      // all the free room: zeroing the rest for every small read would make
      // reading the start quadratic.
      room = std::min(room, kReadWindow);
      const std::size_t old = start.size();
      start.resize(old + room);
      BodyRead r = source(start.data() + old, room);
      start.resize(old + r.n);
      if (r.err) {
        *read_err = std::move(r.err);
        return {};
      }
      if (r.end) return ReadPrometheusStyleResult(std::move(start));
      if (r.n == 0) {
        *read_err = NewError("reading the response body: no progress");
        return {};
      }
    }
  }

  // A known length is only a hint here: a compressed answer's length is not
  // that of its text, which then outgrows it.
  Arrival arrival;
  const std::size_t known = expected_size > start.size() ? expected_size + kBodyPadding + 1 : 0;
  if (!arrival.Grow(
          std::max(known > 0 ? std::min(known, kFirstRoom) : kFirstRoom, start.size() + kBodyPadding + 1))) {
    *read_err = OutOfMemory();
    return {};
  }
  if (!start.empty()) std::memcpy(arrival.data, start.data(), start.size());
  arrival.size = start.size();
  std::string().swap(start);

  // However the parse ends, the filling task is done with the body and the
  // source before they go.
  struct Filler {
    Arrival& a;
    sdk::core::TaskGroup group;
    explicit Filler(Arrival& arrival) : a(arrival) {}
    ~Filler() {
      {
        std::lock_guard<std::mutex> lk(a.mu);
        a.stop = true;
      }
      a.cv.notify_all();
      group.Wait();
    }
  } filler(arrival);
  // No worker free: read it all first, then parse.
  if (!filler.group.TryRun([&] { Fill(source, arrival, false); })) Fill(source, arrival, true);

  Outcome o;
  {
    thread_local std::unique_ptr<ond::parser> cached;
    KeptParser parser(cached);
    InPlaceReader in_place;
    bool whole = false;
    std::size_t seen = 0;
    for (;;) {
      std::size_t size;
      bool eof;
      char* data;
      {
        std::unique_lock<std::mutex> lk(arrival.mu);
        arrival.wake_at = seen + kWakeEvery;
        for (;;) {
          arrival.cv.wait(
              lk, [&] { return arrival.done || arrival.size >= arrival.wake_at || arrival.wants_room; });
          if (!arrival.wants_room || arrival.done) break;
          const std::size_t dropped = RoomFor(arrival, in_place.Keep(), whole ? 0 : in_place.Droppable());
          in_place.Dropped(dropped);
          seen -= std::min(seen, dropped);
          arrival.wake_at = seen + kWakeEvery;
        }
        size = arrival.size;
        eof = arrival.done;
        data = arrival.data;
        if (eof && arrival.err) {
          *read_err = arrival.err;
          return {};
        }
      }
      seen = size;
      const std::string_view body(data, size);
      if (eof) std::memset(data + size, ' ', kBodyPadding);
      if (!whole) {
        const auto state = in_place.Feed(body, eof);
        if (state == InPlaceReader::State::kRead) {
          o = ReadEnvelope(*parser, in_place.envelope, in_place.envelope.capacity(), &in_place.frames,
                           &in_place.list);
          break;
        }
        if (state == InPlaceReader::State::kFailed) {
          o = std::move(in_place.failed);
          break;
        }
        // Not one that splits: the whole reader reads it once it is all in.
        whole = state == InPlaceReader::State::kNotSplit;
      }
      if (whole && eof) {
        o = ReadEnvelope(*parser, body, size + kBodyPadding, nullptr, nullptr);
        break;
      }
    }
  }
  return Respond(std::move(o));
}

Error SetCustomValue(FrameMeta& meta, std::string_view key, std::string_view json_value) {
  std::map<std::string, std::string> members;
  if (meta.Custom) {
    simdjson::padded_string padded(meta.Custom->bytes);
    ond::parser parser;
    ond::document doc;
    if (auto ec = parser.iterate(padded).get(doc)) return JSONError(ec);
    ond::json_type type;
    if (auto ec = doc.type().get(type)) return JSONError(ec);
    if (type == ond::json_type::object) {
      ond::object obj;
      if (auto ec = doc.get_object().get(obj)) return JSONError(ec);
      for (auto fr : obj) {
        ond::field f;
        if (auto ec = std::move(fr).get(f)) return JSONError(ec);
        std::string_view k, raw;
        if (auto ec = f.unescaped_key().get(k)) return JSONError(ec);
        std::string name(k);
        if (auto err = RawValue(f.value(), &raw)) return err;
        members[std::move(name)] = std::string(raw);
      }
    }
  }
  {
    simdjson::padded_string padded(json_value);
    ond::parser parser;
    ond::document doc;
    std::string_view raw;
    if (auto ec = parser.iterate(padded).get(doc)) return JSONError(ec);
    if (auto ec = doc.raw_json().get(raw)) return JSONError(ec);
  }
  members[std::string(key)] = std::string(json_value);
  std::string out = "{";
  for (const auto& [k, v] : members) {
    if (out.size() > 1) out += ',';
    sdk::core::AppendJSONString(out, k);
    out += ':';
    out += v;
  }
  out += '}';
  meta.Custom = RawMessage{std::move(out)};
  return {};
}

}  // namespace promlib::converter
