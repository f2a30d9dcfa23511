/*
 * Turns one on-demand JSON value into a tree that owns its data, and writes such a tree back as
 * JSON or as plain text. All three functions recurse along the tree's shape. Decoding puts object
 * members in key order with duplicates removed, and both writers simply follow the stored order,
 * so their output is deterministic only because of that step. The writers append to the caller's
 * string and cannot fail, while decoding stops at the first error and returns it through every
 * level.
 */
#include "promlib/converter/generic.h"

#include <algorithm>
#include <utility>

#include "sdk/core/format.h"

namespace promlib::converter::internal {

using sdk::core::Error;

namespace {
// Nesting beyond this is not a Prometheus answer; stop before the stack does.
constexpr int kMaxDepth = 512;
}  // namespace

Error JSONError(simdjson::error_code code) { return sdk::core::NewError(simdjson::error_message(code)); }

// The parser moves forward only, so each child is decoded completely before the loop asks for the
// next sibling. The target must be fresh: elements and members are appended, never cleared first.
// After an error it holds whatever had been read so far. With the default start of 0, depth 512 is
// still accepted and 513 is refused.
Error DecodeGeneric(simdjson::ondemand::value v, GenericValue* out, int depth) {
  if (depth > kMaxDepth) return JSONError(simdjson::DEPTH_ERROR);
  simdjson::ondemand::json_type type;
  if (auto ec = v.type().get(type)) return JSONError(ec);
  switch (type) {
    case simdjson::ondemand::json_type::null:
      // The type is judged from the token's first character, so a malformed word beginning with
      // 'n' also lands here; the full check rejects it.
      if (!TakeNull(v)) return JSONError(simdjson::N_ATOM_ERROR);
      out->kind = GenericValue::Kind::kNull;
      return {};
    case simdjson::ondemand::json_type::boolean:
      out->kind = GenericValue::Kind::kBool;
      if (auto ec = v.get_bool().get(out->boolean)) return JSONError(ec);
      return {};
    case simdjson::ondemand::json_type::number:
      out->kind = GenericValue::Kind::kNumber;
      // Integers go through double too, so those beyond 2^53 may be rounded: 9007199254740993
      // becomes 9007199254740992.
      if (auto ec = v.get_double().get(out->number)) return JSONError(ec);
      return {};
    case simdjson::ondemand::json_type::string: {
      out->kind = GenericValue::Kind::kString;
      std::string_view s;
      if (auto ec = v.get_string().get(s)) return JSONError(ec);
      // The view points into memory belonging to the parser, so the text is copied to outlive it.
      out->text.assign(s);
      return {};
    }
    case simdjson::ondemand::json_type::array: {
      out->kind = GenericValue::Kind::kArray;
      simdjson::ondemand::array arr;
      if (auto ec = v.get_array().get(arr)) return JSONError(ec);
      for (auto el : arr) {
        simdjson::ondemand::value ev;
        if (auto ec = el.get(ev)) return JSONError(ec);
        out->elements.emplace_back();
        // The pointer to the new last element stays valid during the recursion, because deeper
        // calls grow only that element's own vectors, not this one.
        if (auto err = DecodeGeneric(ev, &out->elements.back(), depth + 1)) return err;
      }
      return {};
    }
    case simdjson::ondemand::json_type::object: {
      out->kind = GenericValue::Kind::kObject;
      simdjson::ondemand::object obj;
      if (auto ec = v.get_object().get(obj)) return JSONError(ec);
      for (auto fr : obj) {
        simdjson::ondemand::field f;
        if (auto ec = std::move(fr).get(f)) return JSONError(ec);
        std::string_view key;
        // The key has to be read before the value, since reading the value moves the parser past
        // it.
        if (auto ec = f.unescaped_key().get(key)) return JSONError(ec);
        out->members.push_back(GenericMember{std::string(key), GenericValue{}});
        if (auto err = DecodeGeneric(f.value(), &out->members.back().second, depth + 1)) return err;
      }
      // A map keeps one value per key, the last one written.
      auto& m = out->members;
      // The sort must be stable: equal keys keep their document order, which is what makes the
      // last of a run the last one written.
      std::stable_sort(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::size_t w = 0;
      // Compacts in place, keeping the final entry of each run of equal keys. For
      // {"b":1,"a":2,"b":3} the sorted list is a:2, b:1, b:3; the first is kept, b:1 is skipped
      // because another b follows, and b:3 moves to index 1, so the list shrinks to 2.
      for (std::size_t r = 0; r < m.size(); r++) {
        if (r + 1 < m.size() && m[r + 1].first == m[r].first) continue;
        // When nothing has been skipped yet the entry is already in place, and the test avoids
        // moving it onto itself.
        if (w != r) m[w] = std::move(m[r]);
        w++;
      }
      m.resize(w);
      return {};
    }
  }
  // Reached only if the parser reports a type that none of the cases names.
  return JSONError(simdjson::INCORRECT_TYPE);
}

void AppendEncodedJSON(std::string& out, const GenericValue& v) {
  switch (v.kind) {
    case GenericValue::Kind::kNull:
      out += "null";
      return;
    case GenericValue::Kind::kBool:
      out += v.boolean ? "true" : "false";
      return;
    case GenericValue::Kind::kNumber:
      sdk::core::AppendJSONFloat(out, v.number);
      return;
    case GenericValue::Kind::kString:
      sdk::core::AppendJSONString(out, v.text);
      return;
    case GenericValue::Kind::kArray: {
      out += '[';
      for (std::size_t i = 0; i < v.elements.size(); i++) {
        if (i) out += ',';
        AppendEncodedJSON(out, v.elements[i]);
      }
      out += ']';
      return;
    }
    case GenericValue::Kind::kObject: {
      out += '{';
      for (std::size_t i = 0; i < v.members.size(); i++) {
        if (i) out += ',';
        // Keys get the same escaping as string values. An object without members comes out as {}.
        sdk::core::AppendJSONString(out, v.members[i].first);
        out += ':';
        AppendEncodedJSON(out, v.members[i].second);
      }
      out += '}';
      return;
    }
  }
}

void AppendDefaultText(std::string& out, const GenericValue& v) {
  switch (v.kind) {
    case GenericValue::Kind::kNull:
      out += "<nil>";
      return;
    case GenericValue::Kind::kBool:
      out += v.boolean ? "true" : "false";
      return;
    case GenericValue::Kind::kNumber:
      out += sdk::core::FormatFloat(v.number, 6);
      return;
    case GenericValue::Kind::kString:
      out += v.text;
      return;
    case GenericValue::Kind::kArray: {
      out += '[';
      for (std::size_t i = 0; i < v.elements.size(); i++) {
        if (i) out += ' ';
        AppendDefaultText(out, v.elements[i]);
      }
      out += ']';
      return;
    }
    case GenericValue::Kind::kObject: {
      out += "map[";
      for (std::size_t i = 0; i < v.members.size(); i++) {
        if (i) out += ' ';
        out += v.members[i].first;
        out += ':';
        AppendDefaultText(out, v.members[i].second);
      }
      out += ']';
      return;
    }
  }
}

}  // namespace promlib::converter::internal
