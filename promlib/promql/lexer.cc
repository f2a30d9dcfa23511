/*
 * Splits PromQL text into tokens and words the error texts and token names used in messages. Next
 * picks one of three modes from flags left by earlier tokens: inside braces, right after a left
 * bracket, or ordinary text. LexStatement sets those flags and counts parentheses, so what a
 * character means depends on the tokens read before it. Token values are views into the input, or
 * into the lexer's stored message for an error, so both must outlive the tokens. The first error
 * or the end of input is final.
 */
#include "promlib/promql/lexer.h"

#include <cstdio>
#include <unordered_map>

#include "sdk/core/format.h"

namespace promlib::promql::internal {

namespace {

// These tests take an int so that Peek's -1 at the end of input can be passed in. It falls in no
// range, which ends the scanning loops.
bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsAlpha(int c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }
bool IsAlnum(int c) { return IsAlpha(c) || IsDigit(c); }

// The keys are lower case because LexIdentifier folds a word before looking it up. Word operators
// map to operator tokens, so "and" is described as <op:and> and not as a keyword.
const std::unordered_map<std::string, Tok>& Keywords() {
  static const auto* m = new std::unordered_map<std::string, Tok>{
      {"and", Tok::kLand},
      {"or", Tok::kLor},
      {"unless", Tok::kLunless},
      {"atan2", Tok::kAtan2},
      {"sum", Tok::kSum},
      {"avg", Tok::kAvg},
      {"count", Tok::kCount},
      {"min", Tok::kMin},
      {"max", Tok::kMax},
      {"group", Tok::kGroup},
      {"stddev", Tok::kStddev},
      {"stdvar", Tok::kStdvar},
      {"topk", Tok::kTopk},
      {"bottomk", Tok::kBottomk},
      {"count_values", Tok::kCountValues},
      {"quantile", Tok::kQuantile},
      {"limitk", Tok::kLimitk},
      {"limit_ratio", Tok::kLimitRatio},
      {"offset", Tok::kOffset},
      {"by", Tok::kBy},
      {"without", Tok::kWithout},
      {"on", Tok::kOn},
      {"ignoring", Tok::kIgnoring},
      {"group_left", Tok::kGroupLeft},
      {"group_right", Tok::kGroupRight},
      {"bool", Tok::kBool},
      {"start", Tok::kStart},
      {"end", Tok::kEnd},
      {"anchored", Tok::kAnchored},
      {"smoothed", Tok::kSmoothed},
      // Float specials are numbers, whatever their case.
      {"inf", Tok::kNumber},
      {"nan", Tok::kNumber},
  };
  return *m;
}

// Decides whether a message shows a rune as itself or only as an escape or a number.
bool IsGoPrint(std::uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0x2000 && r <= 0x200F) return r < 0x200B;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  // The mask ignores the plane and the lowest bit, so the last two code points of each plane are
  // refused: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;
  return true;
}

int DigitVal(std::uint32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  // 16 is too large for a digit in base 8 or 16, so the caller's d >= base test catches every
  // other character.
  return 16;
}

// Lies above the last code point, 0x10FFFF, so DecodeRune can never return it for real text.
constexpr std::uint32_t kEOFRune = 0xFFFFFFFF;

}  // namespace

// These three tests depend on the order of Tok, so a new token must be placed within the range of
// its group. kEql stands before kAdd and is therefore no operator: Describe prints it quoted.
bool IsOperator(Tok t) { return t >= Tok::kAdd && t <= Tok::kAt; }
bool IsAggregator(Tok t) { return t >= Tok::kSum && t <= Tok::kLimitRatio; }
bool IsKeyword(Tok t) { return t >= Tok::kBool && t <= Tok::kSmoothed; }

std::uint32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  // The caller must make sure that i is inside s. The length is set to 1 first, so that every
  // early return below makes the caller step over a single byte.
  unsigned char c = static_cast<unsigned char>(s[i]);
  *len = 1;
  if (c < 0x80) return c;
  int need;
  std::uint32_t cp, min;
  if ((c & 0xE0) == 0xC0) {
    need = 1, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    need = 2, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    need = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  // The last continuation byte, s[i + need], must exist before the loop reads it.
  if (i + static_cast<size_t>(need) >= s.size()) return 0xFFFD;
  for (int k = 1; k <= need; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0xFFFD;
    // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82 and then 0x20AC.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms, values past Unicode's end and surrogates. C0 80, for example, decodes
  // to 0, which is below the two-byte minimum of 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  *len = need + 1;
  return cp;
}

std::string QuoteRune(std::uint32_t r) {
  std::string out = "'";
  if (r == '\\' || r == '\'') {
    out += '\\';
    out += static_cast<char>(r);
  } else {
    // The end of input has no character of its own, so it is shown as U+FFFD.
    if (r == kEOFRune || r > 0x10FFFF) r = 0xFFFD;
    if (IsGoPrint(r)) {
      sdk::core::AppendUTF8(out, r);
    } else {
      sdk::core::AppendRuneEscape(out, r);
    }
  }
  out += '\'';
  return out;
}

std::string UnicodeRune(std::uint32_t r) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "U+%04X", r);
  std::string out = buf;
  // An unprintable rune gets its number alone: a newline gives U+000A with nothing after it.
  if (IsGoPrint(r)) {
    out += " '";
    sdk::core::AppendUTF8(out, r);
    out += '\'';
  }
  return out;
}

std::string Describe(const Token& t) {
  auto quoted = [&]() {
    // Ten bytes hold at most ten runes, so such a text needs no cut. The value still has its own
    // quotes for a string token, and they count.
    if (t.val.size() <= 10) return sdk::core::Quote(t.val);
    // Go's %.10q: at most ten runes, then an ellipsis.
    size_t i = 0;
    for (int n = 0; n < 10 && i < t.val.size(); ++n) {
      size_t len;
      DecodeRune(t.val, i, &len);
      i += len;
    }
    return sdk::core::Quote(t.val.substr(0, i)) + "...";
  };
  switch (t.type) {
    case Tok::kEOF:
      return "end of input";
    case Tok::kError:
      return std::string(t.val);
    case Tok::kComment:
      return "comment";
    case Tok::kIdentifier:
      return "identifier " + sdk::core::Quote(t.val);
    case Tok::kMetricIdentifier:
      return "metric identifier " + sdk::core::Quote(t.val);
    case Tok::kString:
      return "string " + quoted();
    case Tok::kNumber:
      return "number " + quoted();
    case Tok::kDuration:
      return "duration " + quoted();
    default:
      break;
  }
  // The source spelling is kept, so SUM gives <aggr:SUM>.
  if (IsOperator(t.type)) return "<op:" + std::string(t.val) + ">";
  if (IsAggregator(t.type)) return "<aggr:" + std::string(t.val) + ">";
  if (IsKeyword(t.type)) return "<" + std::string(t.val) + ">";
  return sdk::core::Quote(t.val);
}

int Lexer::Peek(size_t ahead) const {
  // The cast keeps bytes from 0x80 up positive, so none of them can be taken for the -1 that marks
  // the end.
  return pos_ + ahead < in_.size() ? static_cast<unsigned char>(in_[pos_ + ahead]) : -1;
}

bool Lexer::Accept(std::string_view chars) {
  int c = Peek();
  // Without the test for -1, the end of input would be cast to the byte 0xFF and searched for like
  // a real character.
  if (c >= 0 && chars.find(static_cast<char>(c)) != std::string_view::npos) {
    ++pos_;
    return true;
  }
  return false;
}

void Lexer::AcceptRun(std::string_view chars) {
  while (Accept(chars)) {
  }
}

void Lexer::SkipSpaces() {
  while (IsSpace(Peek())) ++pos_;
}

Token Lexer::Make(Tok t, size_t start) {
  Token tok;
  tok.type = t;
  tok.pos = static_cast<int>(start);
  // The value is everything consumed since start, so pos_ must already be past the token's last
  // byte.
  tok.val = in_.substr(start, pos_ - start);
  return tok;
}

Token Lexer::Error(size_t pos, std::string msg) {
  Token tok;
  tok.type = Tok::kError;
  tok.pos = static_cast<int>(pos);
  tok.error = std::move(msg);
  error_pos_ = static_cast<int>(pos);
  done_ = true;
  last_ = tok;
  // The view has to point at the message in last_, which lives as long as the lexer; tok goes away
  // on return.
  last_.val = last_.error;
  return last_;
}

Token Lexer::Next() {
  if (done_) {
    Token t = last_;
    t.val = t.type == Tok::kError ? std::string_view(last_.error) : t.val;
    return t;
  }
  Token t;
  if (brace_open_) {
    t = LexInsideBraces();
  } else if (after_bracket_) {
    // Cleared before lexing, because only the first token after '[' must be a duration. The part
    // after a colon, as in [1h:5m], goes through LexStatement.
    after_bracket_ = false;
    t = LexDuration();
  } else {
    t = LexStatement();
  }
  if (t.type == Tok::kError) {
    // Error() stored the token; point val at the stored message.
    Token e = last_;
    e.val = last_.error;
    return e;
  }
  if (t.type == Tok::kEOF) {
    done_ = true;
    last_ = t;
  }
  return t;
}

// Consumes as much as looks like a number and returns whether it ends there. On false, pos_ stays
// where the scan stopped, so that the duration scan can go on from the unit: for 5m that is at the
// m.
bool Lexer::ScanNumber() {
  std::string_view digits = "0123456789";
  // A lone 0 is consumed by the first test and the digits stay decimal; only 0x or 0X switches to
  // hexadecimal.
  if (Accept("0") && Accept("xX")) digits = "0123456789abcdefABCDEF";
  AcceptRun(digits);
  if (Accept(".")) AcceptRun(digits);
  if (Accept("eE")) {
    Accept("+-");
    AcceptRun("0123456789");
  }
  // Also true when nothing was consumed, as at ']'. LexDuration has to tell that case apart
  // itself.
  return !IsAlnum(Peek());
}

bool Lexer::AcceptRemainingDuration() {
  if (!Accept("smhdwy")) return false;
  Accept("s");  // ms; bad units such as "hs" fail when the duration is parsed
  // Each round takes a number and its unit: in 1h30m the h is accepted above, then 30 and m here.
  // Digits with no unit after them, as in 5m3, fail.
  while (Accept("0123456789")) {
    AcceptRun("0123456789");
    // Years always come first, so no y here.
    if (!Accept("smhdw")) return false;
    Accept("s");
  }
  if (IsAlnum(Peek())) {
    ++pos_;  // the offending character belongs to the reported text
    return false;
  }
  return true;
}

Token Lexer::LexNumberOrDuration(size_t start) {
  // The order matters: the number scan consumes the leading digits that the duration scan expects
  // to be behind it.
  if (ScanNumber()) return Make(Tok::kNumber, start);
  if (AcceptRemainingDuration()) return Make(Tok::kDuration, start);
  return Error(start, "bad number or duration syntax: " + sdk::core::Quote(in_.substr(start, pos_ - start)));
}

Token Lexer::LexDuration() {
  SkipSpaces();
  size_t start = pos_;
  if (ScanNumber()) {
    // Nothing was consumed, so there is no number at all, as in [].
    if (pos_ == start) return Error(start, "missing unit character in duration");
    // A plain number inside brackets counts seconds.
    return Make(Tok::kNumber, start);
  }
  if (!AcceptRemainingDuration()) {
    return Error(start, "bad duration syntax: " + sdk::core::Quote(in_.substr(start, pos_ - start)));
  }
  return Make(Tok::kDuration, start);
}

Token Lexer::LexIdentifier(size_t start, bool keywords) {
  while (IsAlnum(Peek()) || (keywords && Peek() == ':')) ++pos_;
  std::string_view word = in_.substr(start, pos_ - start);
  // Inside braces no word is special, so labels may be called "by" or "sum", and a colon ends the
  // name.
  if (!keywords) return Make(Tok::kIdentifier, start);
  std::string lower(word);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto it = Keywords().find(lower);
  if (it != Keywords().end()) return Make(it->second, start);
  // A word with a colon, such as job:rate, can only be a metric name, so it gets a type of its
  // own.
  return Make(word.find(':') != std::string_view::npos ? Tok::kMetricIdentifier : Tok::kIdentifier, start);
}

Token Lexer::LexString(char quote, size_t start) {
  // pos_ is just after the opening quote.
  auto next = [&]() -> std::uint32_t {
    if (pos_ >= in_.size()) return kEOFRune;
    size_t len;
    std::uint32_t r = DecodeRune(in_, pos_, &len);
    pos_ += len;
    return r;
  };
  // Raw strings have no escapes and may span lines; only a second backquote ends them.
  if (quote == '`') {
    for (;;) {
      std::uint32_t r = next();
      if (r == kEOFRune) return Error(start, "unterminated raw string");
      if (r == 0xFFFD) return Error(start, "invalid UTF-8 rune");
      if (r == '`') return Make(Tok::kString, start);
    }
  }
  for (;;) {
    std::uint32_t r = next();
    if (r == static_cast<std::uint32_t>(quote)) return Make(Tok::kString, start);
    if (r == kEOFRune || r == '\n') return Error(start, "unterminated quoted string");
    if (r == 0xFFFD) return Error(start, "invalid UTF-8 rune");
    if (r != '\\') continue;
    // Escapes are only checked here, not replaced: the token keeps the source text with its quotes
    // and backslashes.
    std::uint32_t ch = next();
    int n = 0;
    std::uint32_t base = 0, max = 0;
    switch (ch) {
      case 'a':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
      case 'v':
      case '\\':
        continue;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
        // The first octal digit is already in ch, while the x, u and U forms must read on to reach
        // theirs. For \101 x becomes 1, 8 and 65; \400 gives 256 and is over the limit.
        n = 3, base = 8, max = 255;
        break;
      case 'x':
        ch = next(), n = 2, base = 16, max = 255;
        break;
      case 'u':
        ch = next(), n = 4, base = 16, max = 0x10FFFF;
        break;
      case 'U':
        ch = next(), n = 8, base = 16, max = 0x10FFFF;
        break;
      default:
        // Only the string's own quote may be escaped: \' is an error between double quotes.
        if (ch == static_cast<std::uint32_t>(quote)) continue;
        if (ch == kEOFRune) return Error(start, "escape sequence not terminated");
        return Error(start, "unknown escape sequence " + UnicodeRune(ch));
    }
    std::uint32_t x = 0;
    while (n > 0) {
      std::uint32_t d = ch == kEOFRune ? 16 : static_cast<std::uint32_t>(DigitVal(ch));
      if (d >= base) {
        if (ch == kEOFRune) return Error(start, "escape sequence not terminated");
        return Error(start, "illegal character " + UnicodeRune(ch) + " in escape sequence");
      }
      x = x * base + d;
      // Reads on only while digits are due, so the rune after the escape, perhaps the closing
      // quote, is left to the outer loop.
      if (--n > 0) ch = next();
    }
    if (x > max || (x >= 0xD800 && x < 0xE000)) {
      return Error(start, "escape sequence is an invalid Unicode code point");
    }
  }
}

Token Lexer::LexInsideBraces() {
  for (;;) {
    SkipSpaces();
    size_t start = pos_;
    int c = Peek();
    if (c < 0) return Error(start, "unexpected end of input inside braces");
    if (c == '#') {
      while (Peek() >= 0 && Peek() != '\n') ++pos_;
      return Make(Tok::kComment, start);
    }
    if (IsAlpha(c)) return LexIdentifier(start, false);
    ++pos_;
    switch (c) {
      case ',':
        return Make(Tok::kComma, start);
      case '"':
      case '\'':
      case '`':
        return LexString(static_cast<char>(c), start);
      case '=':
        if (Accept("~")) return Make(Tok::kEqlRegex, start);
        return Make(Tok::kEql, start);
      case '!': {
        if (Accept("~")) return Make(Tok::kNeqRegex, start);
        if (Accept("=")) return Make(Tok::kNeq, start);
        std::uint32_t r = kEOFRune;
        // Decodes the whole rune after the '!' so that the message does not show a single byte of
        // it.
        if (pos_ < in_.size()) {
          size_t len;
          r = DecodeRune(in_, pos_, &len);
        }
        return Error(start, "unexpected character after '!' inside braces: " + QuoteRune(r));
      }
      case '{':
        return Error(start, "unexpected left brace '{'");
      case '}':
        // Returns Next to ordinary text for the following token.
        brace_open_ = false;
        return Make(Tok::kRightBrace, start);
      default: {
        size_t len;
        std::uint32_t r = DecodeRune(in_, start, &len);
        return Error(start, "unexpected character inside braces: " + QuoteRune(r));
      }
    }
  }
}

Token Lexer::LexStatement() {
  SkipSpaces();
  size_t start = pos_;
  int c = Peek();
  if (c < 0) {
    // Open braces need no test here, since LexInsideBraces reports the end of input itself.
    if (paren_depth_ != 0) return Error(start, "unclosed left parenthesis");
    if (bracket_open_) return Error(start, "unclosed left bracket");
    return Make(Tok::kEOF, start);
  }
  if (c == '#') {
    while (Peek() >= 0 && Peek() != '\n') ++pos_;
    return Make(Tok::kComment, start);
  }
  // A dot starts a number only with a digit after it, so .5 is one and a lone dot is an unexpected
  // character.
  if (IsDigit(c) || (c == '.' && IsDigit(Peek(1)))) return LexNumberOrDuration(start);
  if (IsAlpha(c)) return LexIdentifier(start, true);
  ++pos_;
  switch (c) {
    case ',':
      return Make(Tok::kComma, start);
    case '=':
      if (Accept("=")) return Make(Tok::kEqlc, start);
      if (Peek() == '~') return Error(start, "unexpected character after '=': '~'");
      return Make(Tok::kEql, start);
    case '!': {
      if (Accept("=")) return Make(Tok::kNeq, start);
      std::uint32_t r = kEOFRune;
      if (pos_ < in_.size()) {
        size_t len;
        r = DecodeRune(in_, pos_, &len);
      }
      return Error(start, "unexpected character after '!': " + QuoteRune(r));
    }
    case '<':
      return Make(Accept("=") ? Tok::kLte : Tok::kLss, start);
    case '>':
      return Make(Accept("=") ? Tok::kGte : Tok::kGtr, start);
    case '+':
      return Make(Tok::kAdd, start);
    case '-':
      return Make(Tok::kSub, start);
    case '*':
      return Make(Tok::kMul, start);
    case '/':
      return Make(Tok::kDiv, start);
    case '%':
      return Make(Tok::kMod, start);
    case '^':
      return Make(Tok::kPow, start);
    case '@':
      return Make(Tok::kAt, start);
    case '"':
    case '\'':
    case '`':
      return LexString(static_cast<char>(c), start);
    case '(':
      ++paren_depth_;
      return Make(Tok::kLeftParen, start);
    case ')':
      if (--paren_depth_ < 0) return Error(pos_, "unexpected right parenthesis ')'");
      return Make(Tok::kRightParen, start);
    case '{':
      brace_open_ = true;
      return Make(Tok::kLeftBrace, start);
    case '[':
      if (bracket_open_) return Error(start, "unexpected left bracket '['");
      bracket_open_ = true;
      // Each pair of brackets may hold one colon, so the flag starts afresh here.
      got_colon_ = false;
      after_bracket_ = true;
      return Make(Tok::kLeftBracket, start);
    case ']':
      if (!bracket_open_) return Error(start, "unexpected right bracket ']'");
      bracket_open_ = false;
      return Make(Tok::kRightBracket, start);
    case ':':
      if (!bracket_open_) {
        // Outside brackets a colon can begin a metric name. Stepping back lets LexIdentifier take
        // it as the first character.
        --pos_;
        return LexIdentifier(start, true);
      }
      if (got_colon_) return Error(start, "unexpected colon ':'");
      got_colon_ = true;
      return Make(Tok::kColon, start);
    default: {
      size_t len;
      // Only one byte was skipped above, so the rune is decoded again from start.
      std::uint32_t r = DecodeRune(in_, start, &len);
      return Error(start, "unexpected character: " + QuoteRune(r));
    }
  }
}

}  // namespace promlib::promql::internal
