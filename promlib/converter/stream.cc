// Lodra log streams: every entry of every stream becomes one row of a single
// frame, with the labels in force written as JSON beside the line.
#include <simdjson.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "promlib/converter/internal.h"
#include "promlib/converter/number.h"
#include "sdk/data/frame.h"

namespace promlib::converter::internal {

using sdk::core::Error;
using sdk::core::NewError;
using sdk::data::Field;
using sdk::data::Labels;
using sdk::data::RawMessage;
using sdk::data::Time;

namespace {

// One vector per frame column, so index i means the same row in each. ReadEntry appends to times,
// ts and lines together, while AddLabelColumns fills labels afterwards, once per stream.
// label_types stays empty unless the reply is categorized.
struct StreamColumns {
  std::vector<RawMessage> labels;
  std::vector<Time> times;
  std::vector<std::string> lines;
  std::vector<std::string> ts;
  std::vector<RawMessage> label_types;
};

// {"parsed": {...}, "structuredMetadata": {...}}
Error ReadCategories(ond::value v, Labels* parsed, Labels* metadata) {
  if (TakeNull(v)) return {};
  ond::object obj;
  if (auto ec = v.get_object().get(obj)) return JSONError(ec);
  for (auto fr : obj) {
    ond::field f;
    if (auto ec = std::move(fr).get(f)) return JSONError(ec);
    std::string_view key;
    if (auto ec = FieldKey(f, &key)) return JSONError(ec);
    if (key == "parsed") {
      // Keys other than the two handled here are passed over without an error.
      if (auto err = ReadLabels(f.value(), parsed)) return err;
    } else if (key == "structuredMetadata") {
      if (auto err = ReadLabels(f.value(), metadata)) return err;
    }
  }
  return {};
}

// What one entry adds to its stream's labels. It waits in a list, one per row, because the
// stream's labels may be read only after its entries.
struct Categories {
  Labels parsed, metadata;
};

// [time text, line] or, categorized, [time text, line, categories].
Error ReadEntry(ond::value v, bool categorized, StreamColumns& c, std::vector<Categories>& cats) {
  ond::array a;
  if (auto ec = v.get_array().get(a)) return JSONError(ec);
  int idx = 0;
  std::string ts, line;
  Categories cat;
  for (auto el : a) {
    ond::value ev;
    if (auto ec = el.get(ev)) return JSONError(ec);
    std::string_view s;
    // The first two elements must be strings. A third is accepted only in categorized mode, and a
    // fourth fails in either mode.
    if (idx == 0 || idx == 1) {
      if (auto ec = ev.get_string().get(s)) return JSONError(ec);
      (idx == 0 ? ts : line).assign(s);
    } else if (idx == 2 && categorized) {
      if (auto err = ReadCategories(ev, &cat.parsed, &cat.metadata)) return err;
    } else {
      return NewError("expected close array");
    }
    idx++;
  }
  // The third element is optional even when categorized: [time, line] passes and leaves both
  // category maps empty.
  if (idx < 2) return ShortArrayError();
  Time t;
  if (auto err = ParseLodraTime(ts, &t)) return err;
  // Nothing is appended until the whole entry has parsed, so a bad time or category cannot leave
  // the columns with different lengths.
  c.times.push_back(t);
  c.ts.push_back(std::move(ts));
  c.lines.push_back(std::move(line));
  if (categorized) cats.push_back(std::move(cat));
  return {};
}

// The label columns of one stream's rows, once its labels are known: parsed
// labels win over structured metadata, which wins over stream labels.
void AddLabelColumns(const Labels& stream, bool categorized, std::size_t rows, std::vector<Categories>& cats,
                     StreamColumns& c) {
  if (!categorized) {
    // Without categories all rows of the stream share one label set, so it is serialized once and
    // repeated.
    const std::string json = stream.MarshalJSON();
    for (std::size_t i = 0; i < rows; i++) c.labels.push_back(RawMessage{json});
    return;
  }
  for (auto& cat : cats) {
    // Later writes overwrite earlier ones, in both maps alike. With a=1 on the stream, a=2 in the
    // metadata and a=3 parsed, the row gets a=3 with type "P"; without the parsed value it would
    // be a=2 with type "S".
    Labels all = stream;
    Labels types;
    for (const auto& kv : stream) types[kv.first] = "I";
    for (const auto& [k, val] : cat.metadata) {
      all[k] = val;
      types[k] = "S";
    }
    for (const auto& [k, val] : cat.parsed) {
      all[k] = val;
      types[k] = "P";
    }
    c.labels.push_back(RawMessage{all.MarshalJSON()});
    c.label_types.push_back(RawMessage{types.MarshalJSON()});
  }
  // The list is shared by all streams. Left uncleared, the next stream would add label rows for
  // this one's entries again and the label columns would outgrow the others.
  cats.clear();
}

}  // namespace

// Walks streams, then members, then entries, filling one set of columns. A null result skips the
// walk and still gives one frame, with empty columns.
Outcome ReadStreams(ond::value result, bool categorized) {
  StreamColumns c;
  std::vector<Categories> cats;
  if (!TakeNull(result)) {
    ond::array list;
    if (auto ec = result.get_array().get(list)) return Failed(JSONError(ec), true);
    for (auto sr : list) {
      ond::value sv;
      if (auto ec = sr.get(sv)) return Failed(JSONError(ec), true);
      ond::object obj;
      if (auto ec = sv.get_object().get(obj)) return Failed(JSONError(ec), true);
      // The rows of a stream carry that stream's own labels, wherever its
      // "stream" key stands among its members.
      Labels stream;
      // Rows are counted as a difference because the columns span all streams. If the first stream
      // had 3 entries and the second has 2, the second starts at 3 and gets 5 - 3 = 2 label rows.
      const std::size_t first_row = c.times.size();
      for (auto fr : obj) {
        ond::field f;
        if (auto ec = std::move(fr).get(f)) return Failed(JSONError(ec), true);
        std::string_view key;
        if (auto ec = FieldKey(f, &key)) return Failed(JSONError(ec), true);
        if (key == "stream") {
          // A repeated "stream" key replaces the earlier labels instead of merging with them.
          stream.clear();
          if (auto err = ReadLabels(f.value(), &stream)) return Failed(err, true);
        } else if (key == "values") {
          ond::value vv = f.value();
          // Null values give the stream no rows.
          if (TakeNull(vv)) continue;
          ond::array entries;
          if (auto ec = vv.get_array().get(entries)) return Failed(JSONError(ec), true);
          for (auto e : entries) {
            ond::value ev;
            if (auto ec = e.get(ev)) return Failed(JSONError(ec), true);
            if (auto err = ReadEntry(ev, categorized, c, cats)) return Failed(err, true);
          }
        }
      }
      // This has to follow the member loop, since only then are both the labels and the number of
      // rows final.
      AddLabelColumns(stream, categorized, c.times.size() - first_row, cats, c);
    }
  }
  auto frame = std::make_shared<sdk::data::Frame>();
  // The columns are moved out, so c must not be read for them afterwards. The fifth field exists
  // only in categorized mode.
  frame->Fields.push_back(std::make_shared<Field>("__labels", std::nullopt, std::move(c.labels)));
  frame->Fields.push_back(std::make_shared<Field>("Time", std::nullopt, std::move(c.times)));
  frame->Fields.push_back(std::make_shared<Field>("Line", std::nullopt, std::move(c.lines)));
  frame->Fields.push_back(std::make_shared<Field>("TS", std::nullopt, std::move(c.ts)));
  if (categorized) {
    frame->Fields.push_back(std::make_shared<Field>("__labelTypes", std::nullopt, std::move(c.label_types)));
  }
  Outcome o;
  o.frames.push_back(std::move(frame));
  return o;
}

}  // namespace promlib::converter::internal
