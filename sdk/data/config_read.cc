// JSON readers of the configuration and metadata types.
#include <cctype>
#include <cmath>
#include <limits>

#include "sdk/core/format.h"
#include "sdk/data/config.h"
#include "sdk/data/json_internal.h"

namespace sdk::data::internal {

using sdk::core::Error;
using sdk::core::NewError;

// Visits the members in document order in one forward pass. The on-demand parser cannot go back,
// so fn has to read the value during the call and not keep it for later; a value fn leaves unread
// is skipped. A repeated key reaches fn each time. The first error ends the walk, and what only
// labels error messages.
Error ForEachMember(value v, std::string_view what, const std::function<Error(std::string_view, value)>& fn) {
  simdjson::ondemand::object obj;
  if (auto e = v.get_object().get(obj)) return JSONError(e, what);
  for (auto member : obj) {
    simdjson::ondemand::field f;
    // The document is parsed as it is walked, so a syntax error may appear at any member, after
    // earlier ones have already been handed to fn.
    if (auto e = std::move(member).get(f)) return JSONError(e, what);
    std::string_view key;
    if (auto e = f.unescaped_key().get(key)) return JSONError(e, what);
    // The key's text lives in the parser's string buffer for the whole
    // document, so it stays valid while the value is read.
    if (auto err = fn(key, f.value())) return err;
  }
  return {};
}

// The array counterpart of ForEachMember, with the same forward-only rule. An empty array succeeds
// without a call to fn; null is not an array and fails, so callers that accept null call TakeNull
// first.
Error ForEachElement(value v, std::string_view what, const std::function<Error(value)>& fn) {
  simdjson::ondemand::array arr;
  if (auto e = v.get_array().get(arr)) return JSONError(e, what);
  for (auto element : arr) {
    value val;
    if (auto e = std::move(element).get(val)) return JSONError(e, what);
    if (auto err = fn(val)) return err;
  }
  return {};
}

// An error while testing counts as not null. The caller then goes on to read the value, and that
// read reports the problem.
bool TakeNull(value& v) {
  bool is_null = false;
  return !v.is_null().get(is_null) && is_null;
}

namespace {

// Reads at 64 bits and then narrows with a range check, so a number too large for T is an error
// and does not wrap. *out is written only after the integer checks pass.
template <class T>
Error ReadNumber(value v, T* out, std::string_view what) {
  // Takes whole numbers too: 5 reads as 5.0.
  if constexpr (std::is_same_v<T, double>) {
    if (auto e = v.get_double().get(*out)) return JSONError(e, what);
  } else if constexpr (std::is_signed_v<T>) {
    std::int64_t x;
    if (auto e = v.get_int64().get(x)) return JSONError(e, what);
    // For a 32-bit int, 3000000000 fits std::int64_t but exceeds 2147483647, so it is refused
    // here.
    if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) {
      return NewError(std::string("error reading ") + std::string(what) + ": number out of range");
    }
    *out = static_cast<T>(x);
  } else {
    std::uint64_t x;
    if (auto e = v.get_uint64().get(x)) return JSONError(e, what);
    // Used for decimals, where 65535 passes and 65536 fails, and for the 32-bit version numbers. A
    // negative number already fails in get_uint64.
    if (x > std::numeric_limits<T>::max()) {
      return NewError(std::string("error reading ") + std::string(what) + ": number out of range");
    }
    *out = static_cast<T>(x);
  }
  return {};
}

// Replaces the old contents, so a repeated key does not append to the earlier list. Null gives an
// empty list.
Error ReadStrings(value v, std::vector<std::string>* out) {
  out->clear();
  if (TakeNull(v)) return {};
  return ForEachElement(v, "string list", [&](value e) { return ReadString(e, &out->emplace_back()); });
}

Error ReadRawMap(value v, std::map<std::string, RawMessage>* out) {
  out->clear();
  if (TakeNull(v)) return {};
  // The key is copied into the map because its view points into the parser's buffer, which does
  // not outlive the parse.
  return ForEachMember(
      v, "object", [&](std::string_view k, value e) { return ReadRaw(e, &(*out)[std::string(k)].bytes); });
}

// Members not in the object keep what *out already holds, so the caller passes a fresh result to
// get the defaults.
Error ReadMappingResult(value v, ValueMappingResult* out) {
  return ForEachMember(v, "mapping result", [&](std::string_view k, value e) -> Error {
    if (k == "text") return ReadString(e, &out->Text);
    if (k == "color") return ReadString(e, &out->Color);
    if (k == "index") return ReadNumber(e, &out->Index, "mapping index");
    return {};
  });
}

Error ReadLink(value v, DataLink* out) {
  return ForEachMember(v, "data link", [&](std::string_view k, value e) -> Error {
    if (k == "title") return ReadString(e, &out->Title);
    if (k == "url") return ReadString(e, &out->URL);
    if (k == "targetBlank") {
      if (auto err = e.get_bool().get(out->TargetBlank)) return JSONError(err, "targetBlank");
      return {};
    }
    // The name is tested first, so TakeNull touches only the value of "internal". Unknown keys and
    // a null "internal" both leave the link without an internal part.
    if (k != "internal" || TakeNull(e)) return {};
    // Starts an empty InternalDataLink, discarding one from an earlier "internal" key. The
    // reference stays valid for the nested walk because nothing in it replaces out->Internal.
    auto& in = out->Internal.emplace();
    return ForEachMember(e, "internal data link", [&](std::string_view ik, value ie) -> Error {
      // emplace marks the member present before its text is read, so a JSON null here is kept as a
      // value, unlike the null checks used for the lists and the time range below.
      if (ik == "query") return ReadRaw(ie, &in.Query.emplace().bytes);
      if (ik == "panelsState") return ReadRaw(ie, &in.ExplorePanelsState.emplace().bytes);
      if (ik == "datasourceUid") return ReadString(ie, &in.DatasourceUID);
      if (ik == "datasourceName") return ReadString(ie, &in.DatasourceName);
      if (ik == "transformations") {
        if (TakeNull(ie)) return {};
        auto& list = in.Transformations.emplace();
        return ForEachElement(ie, "transformations", [&](value te) {
          // This reference lasts until the next emplace_back; the element's walk is finished by
          // then.
          auto& t = list.emplace_back();
          return ForEachMember(te, "transformation", [&](std::string_view tk, value tv) -> Error {
            if (tk == "type") return ReadString(tv, &t.Type);
            if (tk == "field") return ReadString(tv, &t.Field);
            if (tk == "expression") return ReadString(tv, &t.Expression);
            if (tk == "mapValue") return ReadString(tv, &t.MapValue);
            return {};
          });
        });
      }
      if (ik == "timeRange") {
        if (TakeNull(ie)) return {};
        auto& r = in.Range.emplace();
        return ForEachMember(ie, "time range", [&](std::string_view rk, value rv) -> Error {
          // Other keys are skipped. An end that is missing keeps the default Time.
          if (rk != "from" && rk != "to") return {};
          std::string s;
          if (auto err = ReadString(rv, &s)) return err;
          if (!ParseTimeRFC3339(s, rk == "from" ? &r.From : &r.To)) {
            return NewError("parsing time " + sdk::core::Quote(s) + " as RFC 3339");
          }
          return {};
        });
      }
      return {};
    });
  });
}

// Handles one member so that both ReadFieldConfig and the stats of a frame can use it; a stat
// mixes these keys with its own "value". Most members accept null as not given, which leaves them
// as they were or empties them.
Error ReadConfigMember(std::string_view k, value e, FieldConfig* c) {
  if (k == "displayName") return ReadString(e, &c->DisplayName);
  if (k == "displayNameFromDS") return ReadString(e, &c->DisplayNameFromDS);
  if (k == "path") return ReadString(e, &c->Path);
  if (k == "description") return ReadString(e, &c->Description);
  if (k == "unit") return ReadString(e, &c->Unit);
  if (k == "noValue") return ReadString(e, &c->NoValue);
  if (k == "filterable" || k == "writeable") {
    auto& dst = k == "filterable" ? c->Filterable : c->Writeable;
    if (TakeNull(e)) return {};
    // Read into a local first, so that the optional stays unset if the value is not a bool.
    bool b;
    if (auto err = e.get_bool().get(b)) return JSONError(err, k);
    dst = b;
    return {};
  }
  if (k == "decimals") {
    if (TakeNull(e)) return {};
    // The type of Decimals picks the unsigned 16-bit branch of ReadNumber.
    return ReadNumber(e, &c->Decimals.emplace(), "decimals");
  }
  // Null is not skipped for min and max: ReadConfFloat turns it into -Infinity, and the member
  // counts as present. This matches the writer, which puts out null for a bound that is not
  // finite.
  if (k == "min") return ReadConfFloat(e, &c->Min.emplace());
  if (k == "max") return ReadConfFloat(e, &c->Max.emplace());
  // The null test has to come first, since ReadNumber accepts only numbers. The interval then
  // stays at 0, its unset value.
  if (k == "interval") return TakeNull(e) ? Error() : ReadNumber(e, &c->Interval, "interval");
  if (k == "mappings") return TakeNull(e) ? Error() : ReadValueMappings(e, &c->Mappings);
  if (k == "thresholds") return TakeNull(e) ? Error() : ReadThresholds(e, &c->Thresholds.emplace());
  if (k == "color") return ReadRawMap(e, &c->Color);
  if (k == "custom") return ReadRawMap(e, &c->Custom);
  if (k == "links") {
    // Cleared before the null test, so null means no links even when an earlier "links" key filled
    // the list.
    c->Links.clear();
    if (TakeNull(e)) return {};
    return ForEachElement(e, "links", [&](value le) { return ReadLink(le, &c->Links.emplace_back()); });
  }
  if (k == "type") {
    if (TakeNull(e)) return {};
    auto& tc = c->TypeConfig.emplace();
    return ForEachMember(e, "type config", [&](std::string_view tk, value tv) -> Error {
      // "enum" is the one key known here; others are skipped, and a null enum leaves tc.Enum
      // unset.
      if (tk != "enum" || TakeNull(tv)) return {};
      auto& en = tc.Enum.emplace();
      return ForEachMember(tv, "enum config", [&](std::string_view ek, value ev) -> Error {
        if (ek == "text") return ReadStrings(ev, &en.Text);
        if (ek == "color") return ReadStrings(ev, &en.Color);
        if (ek == "icon") return ReadStrings(ev, &en.Icon);
        if (ek == "description") return ReadStrings(ev, &en.Description);
        return {};
      });
    });
  }
  return {};  // unknown keys are ignored, as by the standard decoder
}

}  // namespace

// Reads the form that ConfFloat64 is written in: a number, or null for -Infinity. Strings such as
// "5" are refused.
Error ReadConfFloat(value v, double* out) {
  if (TakeNull(v)) {
    *out = -std::numeric_limits<double>::infinity();
    return {};
  }
  simdjson::ondemand::json_type type;
  // Looking at the type does not consume the value, so it can still be read as a number or as raw
  // text afterwards. The check keeps syntax errors inside a number apart from values of another
  // kind, which get the message with their text below.
  if (auto e = v.type().get(type)) return JSONError(e, "number");
  if (type == simdjson::ondemand::json_type::number) {
    if (auto e = v.get_double().get(*out)) return JSONError(e, "number");
    return {};
  }
  std::string raw;
  if (auto err = ReadRaw(v, &raw)) return err;
  return NewError("strconv.ParseFloat: parsing " + sdk::core::Quote(raw) + ": invalid syntax");
}

// Each mapping takes two passes: the first collects "type" and the raw text of "options" in
// whichever order they come, the second parses that text by kind. An error in one mapping ends the
// whole list.
Error ReadValueMappings(value v, ValueMappings* out) {
  out->clear();
  return ForEachElement(v, "mappings", [&](value e) -> Error {
    std::string type, options;
    bool have_options = false;
    if (auto err = ForEachMember(e, "mapping", [&](std::string_view k, value mv) -> Error {
          if (k == "type") {
            // Taken as raw text so that a type that is not a string can still be named in the
            // error: 5 gives "unknown mapping type: 5". Only the quotes are stripped; escapes are
            // not resolved.
            if (auto err = ReadRaw(mv, &type)) return err;
            if (type.size() >= 2 && type.front() == '"' && type.back() == '"')
              type = type.substr(1, type.size() - 2);
            return {};
          }
          if (k == "options") {
            have_options = true;
            return ReadRaw(mv, &options);
          }
          return {};
        })) {
      return err;
    }
    // The options are decoded once the kind is known, whatever the key order.
    // A root value cannot be asked whether it is null, so look at the text.
    const bool null_options = !have_options || options == "null";
    // The options need a parser of their own, because the outer one is still in the middle of its
    // document and a parser serves one document at a time.
    simdjson::ondemand::parser parser;
    // Missing or null options are replaced by an empty object so that the steps below have
    // something valid to parse; each kind then returns before walking it.
    simdjson::padded_string padded(null_options ? std::string("{}") : options);
    simdjson::ondemand::document doc;
    if (auto e2 = parser.iterate(padded).get(doc)) return JSONError(e2, "mapping options");
    value ov;
    // Only an object or array root can be taken as a value, so options such as 5 fail here, before
    // the type is looked at.
    if (auto e2 = doc.get_value().get(ov)) return JSONError(e2, "mapping options");
    if (type == "value") {
      // The entry is added before the options are checked, so a "value" mapping without options is
      // kept with no matches. The reference into the vector is valid until the next mapping is
      // added.
      auto& m = std::get<ValueMapper>(out->emplace_back(ValueMapper{}));
      if (null_options) return {};
      return ForEachMember(ov, "value mapping", [&](std::string_view k, value rv) {
        // A text listed twice reuses its entry: the second result overwrites the members it names
        // and leaves the others from the first.
        return ReadMappingResult(rv, &m.Values[std::string(k)]);
      });
    }
    if (type == "range") {
      auto& m = std::get<RangeValueMapper>(out->emplace_back(RangeValueMapper{}));
      if (null_options) return {};
      return ForEachMember(ov, "range mapping", [&](std::string_view k, value rv) -> Error {
        // Null leaves the bound absent. Without this test ReadConfFloat would store -Infinity,
        // which as an upper bound is something quite different from no bound.
        if (k == "from") return TakeNull(rv) ? Error() : ReadConfFloat(rv, &m.From.emplace());
        if (k == "to") return TakeNull(rv) ? Error() : ReadConfFloat(rv, &m.To.emplace());
        if (k == "result") return ReadMappingResult(rv, &m.Result);
        return {};
      });
    }
    if (type == "special") {
      auto& m = std::get<SpecialValueMapper>(out->emplace_back(SpecialValueMapper{}));
      if (null_options) return {};
      return ForEachMember(ov, "special mapping", [&](std::string_view k, value rv) -> Error {
        if (k == "match") return ReadString(rv, &m.Match);
        if (k == "result") return ReadMappingResult(rv, &m.Result);
        return {};
      });
    }
    // A mapping without a "type" also ends here, with an empty name in the message.
    return NewError("unknown mapping type: " + type);
  });
}

// Unknown keys next to "mode" and "steps" are ignored, but inside a step they are an error.
Error ReadThresholds(value v, ThresholdsConfig* out) {
  return ForEachMember(v, "thresholds", [&](std::string_view k, value e) -> Error {
    if (k == "mode") return ReadString(e, &out->Mode);
    if (k != "steps") return {};
    out->Steps.clear();
    if (TakeNull(e)) return {};
    return ForEachElement(e, "threshold steps", [&](value se) {
      auto& t = out->Steps.emplace_back();
      // Set before the walk, so a step with no "value" key gets -Infinity and not the 0 that
      // Threshold starts with.
      t.Value = -std::numeric_limits<double>::infinity();
      return ForEachMember(se, "threshold", [&](std::string_view sk, value sv) -> Error {
        if (sk == "value") {
          simdjson::ondemand::json_type type;
          if (auto e2 = sv.type().get(type)) return JSONError(e2, "threshold value");
          // Null, strings and other kinds leave -Infinity in place without an error. For steps
          // [{"value":null},{"value":80}] the values become -Infinity and 80.
          if (type == simdjson::ondemand::json_type::number)
            return ReadNumber(sv, &t.Value, "threshold value");
          return {};
        }
        if (sk == "color") return ReadString(sv, &t.Color);
        if (sk == "state") return ReadString(sv, &t.State);
        return NewError("unexpected field: " + std::string(sk));
      });
    });
  });
}

// Adds to *out without resetting it; FromJSON passes a default FieldConfig.
Error ReadFieldConfig(value v, FieldConfig* out) {
  return ForEachMember(v, "field config",
                       [&](std::string_view k, value e) { return ReadConfigMember(k, e, out); });
}

Error ReadFrameMeta(value v, FrameMeta* m) {
  return ForEachMember(v, "frame meta", [&](std::string_view k, value e) -> Error {
    if (k == "type") return ReadString(e, &m->Type);
    if (k == "typeVersion") {
      // Counts the numbers across calls of the lambda, which captures it by reference; the walk
      // ends before i goes out of scope.
      int i = 0;
      return ForEachElement(e, "typeVersion", [&](value ve) -> Error {
        if (i >= 2) return NewError("error reading typeVersion: more than two numbers");
        // i++ sends the first number to major and the next to minor: [0,1] gives 0.1, and [1]
        // leaves minor at its default 0. A third number meets the check above with i at 2.
        return ReadNumber(ve, i++ == 0 ? &m->TypeVersion.major : &m->TypeVersion.minor, "typeVersion");
      });
    }
    if (k == "path") return ReadString(e, &m->Path);
    if (k == "pathSeparator") return ReadString(e, &m->PathSeparator);
    if (k == "custom") {
      // Null leaves Custom unset, so no "custom" key is written back for it.
      if (TakeNull(e)) return {};
      return ReadRaw(e, &m->Custom.emplace().bytes);
    }
    if (k == "stats") {
      m->Stats.clear();
      if (TakeNull(e)) return {};
      return ForEachElement(e, "stats", [&](value se) {
        auto& st = m->Stats.emplace_back();
        return ForEachMember(se, "query stat", [&](std::string_view sk, value sv) -> Error {
          // "value" must be picked out before ReadConfigMember, which does not know the key and
          // would silently drop it. Everything else is read into the FieldConfig part of the stat.
          if (sk == "value") return ReadNumber(sv, &st.Value, "stat value");
          return ReadConfigMember(sk, sv, &st);
        });
      });
    }
    if (k == "notices") {
      m->Notices.clear();
      if (TakeNull(e)) return {};
      return ForEachElement(e, "notices", [&](value ne) {
        auto& n = m->Notices.emplace_back();
        return ForEachMember(ne, "notice", [&](std::string_view nk, value nv) -> Error {
          if (nk == "severity") {
            std::string s;
            if (auto err = ReadString(nv, &s)) return err;
            // Names must match exactly, in lower case. An unknown or empty severity fails the
            // whole frame meta, while a notice without the key stays at info.
            if (s == "info")
              n.Severity = NoticeSeverity::kInfo;
            else if (s == "warning")
              n.Severity = NoticeSeverity::kWarning;
            else if (s == "error")
              n.Severity = NoticeSeverity::kError;
            else
              return NewError("unrecognized notice severity " + s);
            return {};
          }
          if (nk == "text") return ReadString(nv, &n.Text);
          if (nk == "link") return ReadString(nv, &n.Link);
          if (nk == "inspect") {
            int x = 0;
            if (auto err = ReadNumber(nv, &x, "inspect")) return err;
            // Any number that fits an int is kept, also one without an enumerator, and is written
            // back as the same number; String gives "" for it.
            n.Inspect = static_cast<InspectType>(x);
          }
          return {};
        });
      });
    }
    if (k == "channel") return ReadString(e, &m->Channel);
    if (k == "preferredVisualisationType") return ReadString(e, &m->PreferredVisualization);
    if (k == "preferredVisualisationPluginId") return ReadString(e, &m->PreferredVisualizationPluginID);
    if (k == "executedQueryString") return ReadString(e, &m->ExecutedQueryString);
    if (k == "dataTopic") return ReadString(e, &m->DataTopic);
    if (k == "uniqueRowIdFields") {
      m->UniqueRowIDFields.clear();
      if (TakeNull(e)) return {};
      return ForEachElement(e, "uniqueRowIdFields", [&](value ue) {
        // Each number is read straight into its new element and must fit an int.
        return ReadNumber(ue, &m->UniqueRowIDFields.emplace_back(), "field index");
      });
    }
    return {};
  });
}

}  // namespace sdk::data::internal

namespace sdk::data {

namespace {
// Parses a whole document and hands its root value to read.
template <class T, class F>
sdk::core::Result<T> FromJSON(std::string_view json, std::string_view what, F read) {
  // The document refers to both the parser and the padded text, so these come first and outlive
  // it. padded_string copies json and adds the spare bytes simdjson needs behind its input, so
  // callers may pass any view.
  simdjson::ondemand::parser parser;
  simdjson::padded_string padded(json);
  simdjson::ondemand::document doc;
  if (auto e = parser.iterate(padded).get(doc)) return internal::JSONError(e, what);
  internal::value v;
  // Works only for an object or array at the root; a bare number or null fails here, which is why
  // ConfFloat64FromJSON does not use this template.
  if (auto e = doc.get_value().get(v)) return internal::JSONError(e, what);
  T out{};
  // A failed read discards the half-filled out, so callers see either a complete value or an
  // error.
  if (auto err = read(v, &out)) return err;
  // After the root value the document should have no position left, and current_location then
  // returns an error. If it succeeds, something follows the value, as in {} {}.
  if (const char* rest = nullptr; !doc.current_location().get(rest))
    return sdk::core::NewError("error reading " + std::string(what) + ": trailing content");
  return out;
}
}  // namespace

sdk::core::Result<FieldConfig> FieldConfigFromJSON(std::string_view json) {
  return FromJSON<FieldConfig>(json, "field config", internal::ReadFieldConfig);
}
sdk::core::Result<FrameMeta> FrameMetaFromJSON(std::string_view json) {
  return FromJSON<FrameMeta>(json, "frame meta", internal::ReadFrameMeta);
}
// The one reader here whose root is an array; null at the root is an error, not an empty list.
sdk::core::Result<ValueMappings> ValueMappingsFromJSON(std::string_view json) {
  return FromJSON<ValueMappings>(json, "mappings", internal::ReadValueMappings);
}
sdk::core::Result<ThresholdsConfig> ThresholdsConfigFromJSON(std::string_view json) {
  return FromJSON<ThresholdsConfig>(json, "thresholds", internal::ReadThresholds);
}
sdk::core::Result<ConfFloat64> ConfFloat64FromJSON(std::string_view json) {
  // A scalar document cannot be taken as an on-demand value, so the number
  // is checked on the document itself.
  simdjson::ondemand::parser parser;
  simdjson::padded_string padded(json);
  simdjson::ondemand::document doc;
  if (auto e = parser.iterate(padded).get(doc)) return internal::JSONError(e, "number");
  bool is_null = false;
  // If the null test itself fails, control goes on to get_double, whose failure produces the error
  // message.
  if (!doc.is_null().get(is_null) && is_null) return -std::numeric_limits<double>::infinity();
  double d = 0;
  // get returns an error code, so this branch is the failure path.
  if (doc.get_double().get(d)) {
    // The message quotes the caller's text without the white space around it: for " abc " it shows
    // abc in quotes. Only the view shrinks; the caller's text is not changed.
    std::string_view raw(json);
    while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.back()))) raw.remove_suffix(1);
    while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.front()))) raw.remove_prefix(1);
    return sdk::core::NewError("strconv.ParseFloat: parsing " + sdk::core::Quote(raw) + ": invalid syntax");
  }
  return d;
}

}  // namespace sdk::data
