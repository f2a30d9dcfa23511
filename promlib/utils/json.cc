/*
 * Reads JSON one level at a time without building a tree, giving out views into the caller's text.
 * ReadJSON has the whole document checked and returns its kind and trimmed text; ObjectMembers and
 * ArrayElements split such a value by one level, and StringValue decodes a text. The splitting is
 * done by simdjson on a padded copy, and Locate maps each piece back to the original. The views
 * own nothing, so the document must outlive them, and the kind is taken from the first character
 * alone, which relies on the text having been checked.
 */
#include "promlib/utils/json.h"

#include <simdjson.h>

#include <cstdint>

namespace promlib::utils {
namespace {

using sdk::core::Error;
using sdk::core::NewError;

// Deeper documents are refused rather than walked.
constexpr std::size_t kMaxDepth = 10000;

// Only the four characters JSON allows between tokens. TrimSpace works with the wider Unicode set,
// so the two are not interchangeable.
bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Makes one byte readable in an error message. Printable ASCII is shown as it is, other bytes in
// hex: a newline, 0x0a, becomes '\x0a'. A byte from the middle of a UTF-8 character is shown
// alone, not as the character.
std::string QuoteChar(char ch) {
  unsigned char c = static_cast<unsigned char>(ch);
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + ch + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("'\\x") + kHex[c >> 4] + kHex[c & 0xf] + "'";
}

// Checks one text against the JSON grammar and keeps nothing of its content. The position only
// moves forward, so an object is good for a single Run. Encoding is not looked at here; CheckJSON
// does that first.
class Checker {
 public:
  explicit Checker(std::string_view s) : s_(s) {}

  // Open containers are kept in a vector instead of in recursive calls, so deep nesting cannot
  // exhaust the call stack. For [1,{"a":2}] the bracket pushes 'a', 1 ends a value, the comma asks
  // for the next, the brace pushes 'o' and reads the key, 2 ends a value, and the two closers
  // empty the stack, which ends the run.
  Error Run() {
    std::vector<char> stack;  // 'o' for objects, 'a' for arrays
    for (;;) {
      // A value is expected here.
      SkipSpace();
      if (AtEnd()) return Eof();
      char c = s_[i_];
      // Stays true for scalars and empty containers, which are complete values. It turns false
      // when a container with content was opened and its first value is still to come.
      bool done = true;
      if (c == '{' || c == '[') {
        // Tested before looking inside, so with 10000 containers open even an empty one is
        // refused.
        if (stack.size() >= kMaxDepth) return NewError("exceeded max depth");
        i_++;
        SkipSpace();
        if (AtEnd()) return Eof();
        char close = c == '{' ? '}' : ']';
        // An empty container is finished at once and does not go on the stack.
        if (s_[i_] == close) {
          i_++;
        } else {
          stack.push_back(c == '{' ? 'o' : 'a');
          if (c == '{') {
            // The key and colon are consumed here, so the next round starts at the member's value,
            // just as it does for an array element.
            if (Error e = Key(); e) return e;
          }
          done = false;
        }
      } else if (c == '"') {
        if (Error e = String(); e) return e;
      } else if (c == '-' || IsDigit(c)) {
        if (Error e = Number(); e) return e;
      } else if (c == 't') {
        if (Error e = Literal("true"); e) return e;
      } else if (c == 'f') {
        if (Error e = Literal("false"); e) return e;
      } else if (c == 'n') {
        if (Error e = Literal("null"); e) return e;
      } else {
        return Fail(c, "looking for beginning of value");
      }
      if (!done) continue;
      // A value ended: close containers until the next value is due.
      bool next_value = false;
      while (!next_value) {
        SkipSpace();
        if (stack.empty()) {
          // Only white space may follow the top-level value: {} x fails at the x.
          if (!AtEnd()) return Fail(s_[i_], "after top-level value");
          return Error();
        }
        if (AtEnd()) return Eof();
        char d = s_[i_];
        if (stack.back() == 'o') {
          if (d == ',') {
            i_++;
            SkipSpace();
            // A comma in an object calls for another key, so {"a":1,} fails here at the brace.
            if (Error e = Key(); e) return e;
            next_value = true;
          } else if (d == '}') {
            i_++;
            // The closed container is itself a value of its parent, so the inner loop goes on with
            // the parent now on top.
            stack.pop_back();
          } else {
            return Fail(d, "after object key:value pair");
          }
        } else {
          if (d == ',') {
            i_++;
            // A comma in an array only asks for another value, so [1,] fails at the bracket in the
            // next outer round.
            next_value = true;
          } else if (d == ']') {
            i_++;
            stack.pop_back();
          } else {
            return Fail(d, "after array element");
          }
        }
      }
    }
  }

 private:
  bool AtEnd() const { return i_ >= s_.size(); }
  void SkipSpace() {
    while (!AtEnd() && IsJSONSpace(s_[i_])) i_++;
  }
  static Error Eof() { return NewError("unexpected end of JSON input"); }
  static Error Fail(char c, const char* context) {
    return NewError("invalid character " + QuoteChar(c) + " " + context);
  }

  // An object key and its colon; positioned at the key.
  Error Key() {
    if (AtEnd()) return Eof();
    if (s_[i_] != '"') return Fail(s_[i_], "looking for beginning of object key string");
    if (Error e = String(); e) return e;
    SkipSpace();
    if (AtEnd()) return Eof();
    if (s_[i_] != ':') return Fail(s_[i_], "after object key");
    i_++;
    return Error();
  }

  Error String() {
    i_++;  // opening quote
    for (;;) {
      if (AtEnd()) return Eof();
      char c = s_[i_];
      if (c == '"') {
        i_++;
        return Error();
      }
      // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
      // taken for control characters.
      if (static_cast<unsigned char>(c) < 0x20) return Fail(c, "in string literal");
      if (c != '\\') {
        i_++;
        continue;
      }
      i_++;
      if (AtEnd()) return Eof();
      char e = s_[i_];
      if (e == 'u') {
        i_++;
        // The position advances together with k, so after the loop it stands behind the fourth
        // digit.
        for (int k = 0; k < 4; k++, i_++) {
          if (AtEnd()) return Eof();
          if (!IsHex(s_[i_])) return Fail(s_[i_], "in \\u hexadecimal character escape");
        }
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
        return Fail(e, "in string escape code");
      }
      i_++;
    }
  }

  // Demands at least one digit and then takes all that follow. This is what refuses "1." and "1e".
  Error Digits(const char* context) {
    if (AtEnd()) return Eof();
    if (!IsDigit(s_[i_])) return Fail(s_[i_], context);
    while (!AtEnd() && IsDigit(s_[i_])) i_++;
    return Error();
  }

  Error Number() {
    if (s_[i_] == '-') i_++;
    if (AtEnd()) return Eof();
    // A leading zero is the whole integer part. For 01 this reads the 0 and leaves the 1, which
    // Run then rejects as text after a value.
    if (s_[i_] == '0') {
      i_++;
    } else if (Error e = Digits("in numeric literal"); e) {
      return e;
    }
    if (!AtEnd() && s_[i_] == '.') {
      i_++;
      if (Error e = Digits("after decimal point in numeric literal"); e) return e;
    }
    if (!AtEnd() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      i_++;
      if (!AtEnd() && (s_[i_] == '+' || s_[i_] == '-')) i_++;
      if (Error e = Digits("in exponent of numeric literal"); e) return e;
    }
    return Error();
  }

  // Compares one character at a time so that the error can name the one that differs: nulx fails
  // at x, expecting 'l'. What follows the word is left to Run, which refuses truex at the x.
  Error Literal(std::string_view word) {
    for (std::size_t k = 0; k < word.size(); k++, i_++) {
      if (AtEnd()) return Eof();
      if (s_[i_] != word[k]) {
        // The message is a temporary that lives until the end of this statement, so the pointer
        // from c_str stays valid while Fail copies the text.
        return Fail(s_[i_],
                    ("in literal " + std::string(word) + " (expecting " + QuoteChar(word[k]) + ")").c_str());
      }
    }
    return Error();
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

std::string_view TrimJSONSpace(std::string_view s) {
  while (!s.empty() && IsJSONSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsJSONSpace(s.back())) s.remove_suffix(1);
  return s;
}

JSONKind KindOfText(std::string_view text) {
  // In checked and trimmed text the first character settles the kind. An empty text counts as
  // null, and what reaches the default is a minus sign or a digit.
  switch (text.empty() ? 'n' : text.front()) {
    case '{':
      return JSONKind::kObject;
    case '[':
      return JSONKind::kArray;
    case '"':
      return JSONKind::kString;
    case 't':
    case 'f':
      return JSONKind::kBool;
    case 'n':
      return JSONKind::kNull;
    default:
      return JSONKind::kNumber;
  }
}

Error Malformed(simdjson::error_code code) {
  return NewError(std::string("malformed JSON: ") + simdjson::error_message(code));
}

// Maps a view into the padded copy back onto the caller's text.
RawJSON Locate(std::string_view original, const simdjson::padded_string& copy, std::string_view raw) {
  // The copy holds the same bytes in the same order, so an offset in one is valid in the other.
  // The piece has to point into the copy itself, not into simdjson's buffer of decoded strings.
  // Trimming is needed because a raw token can include the white space after it: in [1 , 2] the
  // first token is "1 ".
  std::size_t offset = static_cast<std::size_t>(raw.data() - copy.data());
  std::string_view text = TrimJSONSpace(original.substr(offset, raw.size()));
  return RawJSON{KindOfText(text), text};
}

// Containers have to be opened before their raw text can be had, because simdjson finds the end by
// walking over them. That uses up the value, so it cannot be read again afterwards.
simdjson::error_code RawOf(simdjson::ondemand::value& v, std::string_view& out) {
  simdjson::ondemand::json_type type;
  if (auto err = v.type().get(type); err) return err;
  if (type == simdjson::ondemand::json_type::object) {
    simdjson::ondemand::object o;
    if (auto err = v.get_object().get(o); err) return err;
    return o.raw_json().get(out);
  }
  if (type == simdjson::ondemand::json_type::array) {
    simdjson::ondemand::array a;
    if (auto err = v.get_array().get(a); err) return err;
    return a.raw_json().get(out);
  }
  out = v.raw_json_token();
  return simdjson::SUCCESS;
}

// Rune decoding for white space at the ends of a text.
bool SpaceRuneAt(std::string_view s, std::size_t pos, std::size_t& len) {
  // Tells whether the character at pos is Unicode white space and how many bytes it takes. For the
  // bytes c2 a0 the result is (2 << 6) | 0x20 = 0xa0, the no-break space. The length is set only
  // when a character was decoded, so callers may use it only after a true result.
  unsigned char c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) {
    len = 1;
    return c == ' ' || (c >= '\t' && c <= '\r');
  }
  std::uint32_t r = 0;
  if ((c & 0xe0) == 0xc0 && pos + 1 < s.size()) {
    r = ((c & 0x1fu) << 6) | (static_cast<unsigned char>(s[pos + 1]) & 0x3fu);
    len = 2;
  } else if ((c & 0xf0) == 0xe0 && pos + 2 < s.size()) {
    r = ((c & 0x0fu) << 12) | ((static_cast<unsigned char>(s[pos + 1]) & 0x3fu) << 6) |
        (static_cast<unsigned char>(s[pos + 2]) & 0x3fu);
    len = 3;
  } else {
    // Four-byte characters end here as well as truncated ones. None is missed by that, as the
    // highest code point in the list below is 0x3000.
    return false;
  }
  return r == 0x85 || r == 0xa0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200a) || r == 0x2028 ||
         r == 0x2029 || r == 0x202f || r == 0x205f || r == 0x3000;
}

}  // namespace

const char* KindName(JSONKind kind) {
  switch (kind) {
    case JSONKind::kNull:
      return "null";
    case JSONKind::kBool:
      return "bool";
    case JSONKind::kNumber:
      return "number";
    case JSONKind::kString:
      return "string";
    case JSONKind::kArray:
      return "array";
    case JSONKind::kObject:
      return "object";
  }
  return "unknown";
}

// The encoding is checked first because Checker lets bytes from 0x80 up pass inside strings.
Error CheckJSON(std::string_view doc) {
  if (!simdjson::validate_utf8(doc)) return NewError("invalid UTF-8 in JSON input");
  return Checker(doc).Run();
}

sdk::core::Result<RawJSON> ReadJSON(std::string_view doc) {
  if (Error e = CheckJSON(doc); e) return e;
  std::string_view text = TrimJSONSpace(doc);
  return RawJSON{KindOfText(text), text};
}

// Members come out in document order and repeated keys are kept, so the caller decides which one
// counts. Keys are decoded and owned; values are views into the text of the object.
sdk::core::Result<std::vector<RawMember>> ObjectMembers(const RawJSON& object) {
  if (object.kind != JSONKind::kObject)
    return NewError(std::string("not an object but ") + KindName(object.kind));
  // simdjson reads a little past the end of its input, which a plain view does not allow for,
  // hence the padded copy. It is made anew for each level that is opened.
  simdjson::padded_string copy(object.text);
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  if (auto err = parser.iterate(copy).get(doc); err) return Malformed(err);
  simdjson::ondemand::object obj;
  if (auto err = doc.get_object().get(obj); err) return Malformed(err);
  std::vector<RawMember> out;
  for (auto item : obj) {
    simdjson::ondemand::field field;
    if (auto err = std::move(item).get(field); err) return Malformed(err);
    std::string_view key;
    if (auto err = field.unescaped_key().get(key); err) return Malformed(err);
    // The decoded key lies in the parser's buffer, which ends with this function, so it is copied.
    std::string owned_key(key);
    std::string_view raw;
    // The value is read to its end before the loop moves on, as simdjson walks the text in one
    // forward pass.
    if (auto err = RawOf(field.value(), raw); err) return Malformed(err);
    out.push_back(RawMember{std::move(owned_key), Locate(object.text, copy, raw)});
  }
  return out;
}

sdk::core::Result<std::vector<RawJSON>> ArrayElements(const RawJSON& array) {
  if (array.kind != JSONKind::kArray)
    return NewError(std::string("not an array but ") + KindName(array.kind));
  simdjson::padded_string copy(array.text);
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  if (auto err = parser.iterate(copy).get(doc); err) return Malformed(err);
  simdjson::ondemand::array arr;
  if (auto err = doc.get_array().get(arr); err) return Malformed(err);
  std::vector<RawJSON> out;
  for (auto item : arr) {
    simdjson::ondemand::value v;
    if (auto err = std::move(item).get(v); err) return Malformed(err);
    std::string_view raw;
    if (auto err = RawOf(v, raw); err) return Malformed(err);
    // Mapped back right away: the raw view points into the copy, which is gone once this function
    // returns.
    out.push_back(Locate(array.text, copy, raw));
  }
  return out;
}

// Null is not taken for an empty text but gives the error "not a string but null", so a caller
// that allows null has to look at the kind first.
sdk::core::Result<std::string> StringValue(const RawJSON& value) {
  if (value.kind != JSONKind::kString)
    return NewError(std::string("not a string but ") + KindName(value.kind));
  // Most strings have no escapes; their text between the quotes is the value.
  if (value.text.size() >= 2 && value.text.find('\\') == std::string_view::npos) {
    // With its quotes "up" has four characters, and substr(1, 2) leaves the two between them.
    return std::string(value.text.substr(1, value.text.size() - 2));
  }
  // Text with a backslash needs real decoding, and simdjson does it. The result lies in the
  // parser's buffer and is copied out before the parser goes away.
  simdjson::padded_string copy(value.text);
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  if (auto err = parser.iterate(copy).get(doc); err) return Malformed(err);
  std::string_view s;
  if (auto err = doc.get_string().get(s); err) return Malformed(err);
  return std::string(s);
}

// Compares without regard to ASCII case, so LABELNAME matches labelName. Two characters outside
// ASCII also count, as Unicode folds them to k and s. They take three and two bytes for one
// letter, so the key has a position of its own and the lengths cannot be compared up front.
bool KeyMatches(std::string_view key, std::string_view name) {
  std::size_t k = 0;
  for (char want : name) {
    if (k >= key.size()) return false;
    char lower = (want >= 'A' && want <= 'Z') ? static_cast<char>(want - 'A' + 'a') : want;
    char c = key[k];
    char c_lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (c_lower == lower) {
      k++;
      continue;
    }
    // Near the end of the key, substr returns fewer bytes, which simply compare as unequal.
    if (lower == 'k' && key.substr(k, 3) == "\xe2\x84\xaa") {  // KELVIN SIGN
      k += 3;
      continue;
    }
    if (lower == 's' && key.substr(k, 2) == "\xc5\xbf") {  // LATIN SMALL LETTER LONG S
      k += 2;
      continue;
    }
    return false;
  }
  // The name is used up here; a key with bytes left over, such as "limits" for "limit", does not
  // match.
  return k == key.size();
}

// Strips Unicode white space from both ends and returns a view into the same text, which is empty
// if there was nothing else.
std::string_view TrimSpace(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && SpaceRuneAt(s, 0, len)) s.remove_prefix(len);
  while (!s.empty()) {
    // Step back to the start of the last rune.
    std::size_t start = s.size() - 1;
    // Continuation bytes have the form 10xxxxxx, and a character has at most four bytes, so the
    // search goes back three steps at most.
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80 && s.size() - start < 4)
      start--;
    // The character found has to reach exactly to the end. For a space followed by a stray 0x80,
    // the search lands on the space with length 1, one byte short of the end, so trimming stops
    // and the stray byte stays.
    if (!SpaceRuneAt(s, start, len) || start + len != s.size()) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace promlib::utils
