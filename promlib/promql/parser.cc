/*
 * Turns PromQL text into a checked expression tree, or into an error that carries line and column.
 * The parser pulls tokens from the lexer on demand and goes down by precedence: binary operators,
 * signs, primaries, then suffixes such as ranges and offsets. Syntax errors end the parse with a
 * null node, while many errors of meaning are only recorded so that parsing can go on. Types are
 * checked in a second walk, and only when no error was recorded. The entry points at the end run
 * one parser per call and turn its error list into a Result.
 */
#include "promlib/promql/parser.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>

#include "promlib/promql/lexer.h"
#include "sdk/core/format.h"

namespace promlib::promql {

// Lines and columns count from 1, and columns count bytes. A position equal to the input's size is
// accepted, so an error just past the last byte can still be located.
std::string FormatParseError(std::string_view input, const ParseError& err) {
  int pos = err.pos.start;
  std::string where;
  if (pos < 0 || static_cast<size_t>(pos) > input.size()) {
    where = "invalid position:";
  } else {
    int line = 1;
    // Starting at -1 gives offset 0 the column 1. For "a\nb(" and offset 3 the break is at 1, so
    // the result is 2:2.
    int last_break = -1;
    for (int i = 0; i < pos; ++i) {
      if (input[i] == '\n') {
        last_break = i;
        ++line;
      }
    }
    where = std::to_string(line) + ":" + std::to_string(pos - last_break) + ":";
  }
  return where + " parse error: " + err.message;
}

namespace internal {

namespace {

using sdk::core::Quote;
using std::chrono::nanoseconds;

constexpr std::int64_t kNanosPerMilli = 1000000;
// Durations are whole milliseconds and must fit a signed 64-bit nanosecond count.
constexpr std::int64_t kMaxMillis = std::numeric_limits<std::int64_t>::max() / kNanosPerMilli;

// Higher numbers bind tighter. 0 means that the token is no binary operator, which ends the loop
// in ParseBinary.
int BinaryPrecedence(Tok t) {
  switch (t) {
    case Tok::kLor:
      return 1;
    case Tok::kLand:
    case Tok::kLunless:
      return 2;
    case Tok::kEqlc:
    case Tok::kNeq:
    case Tok::kLte:
    case Tok::kLss:
    case Tok::kGte:
    case Tok::kGtr:
      return 3;
    case Tok::kAdd:
    case Tok::kSub:
      return 4;
    case Tok::kMul:
    case Tok::kDiv:
    case Tok::kMod:
    case Tok::kAtan2:
      return 5;
    case Tok::kPow:
      return 6;
    default:
      return 0;
  }
}
// Must equal what BinaryPrecedence returns for kPow. ParseBinary uses it to group ^ to the right,
// ParseUnary to let ^ bind before a sign.
constexpr int kPowPrecedence = 6;

// Call it only for tokens with a nonzero precedence: kLunless is the default case, so a new
// operator token needs a case of its own here.
BinaryOp ToBinaryOp(Tok t) {
  switch (t) {
    case Tok::kAdd:
      return BinaryOp::kAdd;
    case Tok::kSub:
      return BinaryOp::kSub;
    case Tok::kMul:
      return BinaryOp::kMul;
    case Tok::kDiv:
      return BinaryOp::kDiv;
    case Tok::kMod:
      return BinaryOp::kMod;
    case Tok::kPow:
      return BinaryOp::kPow;
    case Tok::kAtan2:
      return BinaryOp::kAtan2;
    case Tok::kEqlc:
      return BinaryOp::kEqlc;
    case Tok::kNeq:
      return BinaryOp::kNeq;
    case Tok::kLte:
      return BinaryOp::kLte;
    case Tok::kLss:
      return BinaryOp::kLss;
    case Tok::kGte:
      return BinaryOp::kGte;
    case Tok::kGtr:
      return BinaryOp::kGtr;
    case Tok::kLand:
      return BinaryOp::kLand;
    case Tok::kLor:
      return BinaryOp::kLor;
    default:
      return BinaryOp::kLunless;
  }
}

// Call it only for aggregation tokens. kLimitRatio is the default case, so a new aggregation token
// needs its own case or it would be read as that one.
AggregateOp ToAggregateOp(Tok t) {
  switch (t) {
    case Tok::kSum:
      return AggregateOp::kSum;
    case Tok::kAvg:
      return AggregateOp::kAvg;
    case Tok::kCount:
      return AggregateOp::kCount;
    case Tok::kMin:
      return AggregateOp::kMin;
    case Tok::kMax:
      return AggregateOp::kMax;
    case Tok::kGroup:
      return AggregateOp::kGroup;
    case Tok::kStddev:
      return AggregateOp::kStddev;
    case Tok::kStdvar:
      return AggregateOp::kStdvar;
    case Tok::kTopk:
      return AggregateOp::kTopK;
    case Tok::kBottomk:
      return AggregateOp::kBottomK;
    case Tok::kCountValues:
      return AggregateOp::kCountValues;
    case Tok::kQuantile:
      return AggregateOp::kQuantile;
    case Tok::kLimitk:
      return AggregateOp::kLimitK;
    default:
      return AggregateOp::kLimitRatio;
  }
}

// Words that may stand as a metric name although the lexer reads them as
// keywords ("sum", "by", "offset", "and", ...).
bool IsMetricWord(Tok t) {
  if (IsAggregator(t)) return true;
  switch (t) {
    case Tok::kIdentifier:
    case Tok::kMetricIdentifier:
    case Tok::kBy:
    case Tok::kWithout:
    case Tok::kOffset:
    case Tok::kStart:
    case Tok::kEnd:
    case Tok::kLand:
    case Tok::kLor:
    case Tok::kLunless:
    case Tok::kAnchored:
    case Tok::kSmoothed:
      return true;
    default:
      return false;
  }
}

// Decides whether an unquoted token can be a label in a list such as by (...). The token type is
// only a first filter; the spelling must also be a plain label name, so 5 fails on its first
// character while inf passes.
bool IsLabelWord(const Token& t) {
  switch (t.type) {
    case Tok::kIdentifier:
    case Tok::kNumber:  // inf and nan read as numbers but are good label names
    case Tok::kAtan2:
    case Tok::kLand:
    case Tok::kLor:
    case Tok::kLunless:
      break;
    case Tok::kWithout:
      return false;  // not a label word in Prometheus's grammar either
    default:
      if (!IsKeyword(t.type) && !IsAggregator(t.type)) return false;
  }
  return IsLegacyLabelName(t.val);
}

// Fixed notation with six decimals. The largest double has 309 digits before the point, so with
// sign, point and decimals it takes 317 characters and fits the buffer.
std::string GoFloatF(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[512];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

// Ignores case for ASCII letters only; other bytes must be equal.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Go's ParseInt(s, 0, 64) and then ParseFloat(s, 64), as Prometheus reads
// number literals: 0x1f, 0755 (octal), 1e3, .5, Inf, NaN.
sdk::core::Result<double> ParseNumberText(std::string_view s) {
  if (EqualFold(s, "inf") || EqualFold(s, "infinity")) return std::numeric_limits<double>::infinity();
  if (EqualFold(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Reads all of digits in the given base, or gives nothing when the text is empty, a character is
  // left over or the value does not fit. That is no error yet, as the text may still be a float.
  auto int_value = [&](std::string_view digits, int base) -> std::optional<double> {
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    // Read as unsigned but held to the signed range, so 9223372036854775808 goes on to the float
    // reader.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<double>(v);
  };
  std::optional<double> iv;
  // The prefix picks the base: 0x1f is 31 and 0755 is 493. A leading zero that is not octal, as in
  // 08 or 0.5, leaves iv empty and is read as a decimal float further down, giving 8 and 0.5.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    iv = int_value(s.substr(2), 16);
  } else if (s.size() > 1 && s[0] == '0') {
    iv = int_value(s.substr(1), 8);
  } else {
    iv = int_value(s, 10);
  }
  if (iv) return *iv;
  auto fail = [&](std::string_view why) {
    return sdk::core::NewError("error parsing number: strconv.ParseFloat: parsing " + Quote(s) + ": " +
                               std::string(why));
  };
  // Hexadecimal is for integers only: 0x without digits, or a value past the signed 64-bit range,
  // ends as a syntax error instead of going on to the float reader.
  if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) return fail("invalid syntax");
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The whole text must be used up, so 1.2.3 is refused because reading stops after 1.2.
  if (p != s.data() + s.size() || ec == std::errc::invalid_argument) return fail("invalid syntax");
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero in Go; only overflow is an error.
    size_t e = s.find_first_of("eE");
    // from_chars leaves v unchanged in both cases, so the sign of the exponent has to tell them
    // apart: 1e-400 gives 0, 1e400 fails.
    if (e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-') return 0.0;
    return fail("value out of range");
  }
  return v;
}

// Prometheus's duration syntax: [0-9]+ units in the order y w d h m s ms,
// each at most once.
sdk::core::Result<std::int64_t> ParseDurationMillis(std::string_view s) {
  auto bad = [&]() { return sdk::core::NewError("not a valid duration string: " + Quote(s)); };
  if (s.empty()) return sdk::core::NewError("empty duration string");
  if (s == "0") return std::int64_t{0};
  // The order of the rows matters, since the search below only moves forward. A year is 365 days
  // and a week is 7.
  static const struct {
    std::string_view unit;
    std::int64_t mult;
  } kUnits[] = {{"y", 1000LL * 60 * 60 * 24 * 365},
                {"w", 1000LL * 60 * 60 * 24 * 7},
                {"d", 1000LL * 60 * 60 * 24},
                {"h", 1000LL * 60 * 60},
                {"m", 1000LL * 60},
                {"s", 1000},
                {"ms", 1}};
  size_t i = 0;
  // Index of the first unit still allowed. It moves past each unit used, which refuses both a
  // repeated unit (1h1h) and a wrong order (30m1h).
  size_t next_unit = 0;
  std::int64_t total = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    // Each unit needs digits before it, so a bare "h" fails here.
    if (j == i) return bad();
    // The unit is the whole run up to the next digit, so ms is compared as one word and not as m
    // followed by s.
    size_t k = j;
    while (k < s.size() && !(s[k] >= '0' && s[k] <= '9')) ++k;
    std::string_view unit = s.substr(j, k - j);
    size_t u = next_unit;
    while (u < std::size(kUnits) && kUnits[u].unit != unit) ++u;
    if (u == std::size(kUnits)) return bad();
    next_unit = u + 1;
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + j, n);
    if (ec != std::errc()) return sdk::core::NewError("duration out of range");
    // For 1h30m this adds 1 * 3600000 and 30 * 60000 to get 5400000. Product and sum are both
    // checked, because a long digit run can overflow before the final limit is tested.
    auto part = sdk::core::CheckedMul(n, kUnits[u].mult);
    if (!part) return sdk::core::NewError("duration out of range");
    auto sum = sdk::core::CheckedAdd(total, *part);
    if (!sum) return sdk::core::NewError("duration out of range");
    total = *sum;
    i = k;
  }
  // Ranges and offsets are later multiplied into nanoseconds, which this bound keeps within 64
  // bits. It is 9223372036854 ms, so 292y (9208512000000) passes and 293y (9240048000000) fails.
  if (total > kMaxMillis) return sdk::core::NewError("duration out of range");
  return total;
}

// Other characters count as 0 instead of failing, so the digits must have been checked before.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// The value of a string token the lexer has already checked.
std::string Unquote(std::string_view tok) {
  // Keeps the size() - 2 below from wrapping around when the token is too short to hold two
  // quotes.
  if (tok.size() < 2) return std::string();
  char quote = tok[0];
  std::string_view body = tok.substr(1, tok.size() - 2);
  // Backquoted text is raw: a backslash in it stands for itself.
  if (quote == '`') return std::string(body);
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    // A backslash in the last place is kept as it is, so that reading the character after it stays
    // inside body.
    if (c != '\\' || i + 1 >= body.size()) {
      out += c;
      continue;
    }
    char e = body[++i];
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      // Two hex digits make one raw byte, which need not be valid UTF-8: ff gives the single byte
      // 255.
      case 'x': {
        int v = 0;
        for (int k = 0; k < 2 && i + 1 < body.size(); ++k) v = v * 16 + HexVal(body[++i]);
        out += static_cast<char>(v);
        break;
      }
      // Four digits after u or eight after U name a code point, which is written as UTF-8 and so
      // may add several bytes.
      case 'u':
      case 'U': {
        int n = e == 'u' ? 4 : 8;
        std::uint32_t v = 0;
        for (int k = 0; k < n && i + 1 < body.size(); ++k)
          v = v * 16 + static_cast<std::uint32_t>(HexVal(body[++i]));
        sdk::core::AppendUTF8(out, v);
        break;
      }
      default:
        // An octal escape has three digits, the first of them already in e. For 101 the value runs
        // 1, 8, 65, which is the letter A.
        if (e >= '0' && e <= '7') {
          int v = e - '0';
          for (int k = 0; k < 2 && i + 1 < body.size(); ++k) v = v * 8 + (body[++i] - '0');
          out += static_cast<char>(v);
        } else {
          out += e;  // \\, \" and \'
        }
    }
  }
  return out;
}

}  // namespace

// Recursive descent over one input; make a new instance for each text. A null ExprPtr comes with
// an entry in errors_, but a non-null one may have entries too, so the final result depends on
// both the pointer and the list.
class Parser {
 public:
  Parser(std::string_view input, const ParseOptions& opts) : in_(input), lex_(input), opts_(opts) {}

  ExprPtr ParseTop() {
    if (Peek().type == Tok::kEOF) {
      AddError(0, "no expression found in input");
      return nullptr;
    }
    ExprPtr e = ParseExpr();
    if (!e) return nullptr;
    // Leftover tokens mean that the expression ended early: in "a b" the second word is no
    // operator, so ParseBinary stops before it.
    if (Peek().type != Tok::kEOF) return Unexpected("", "");
    // Check follows pointers that an error can leave null, such as the function of an unknown call
    // or the operand of an aggregation with a wrong argument count. It must not run once an error
    // was recorded.
    if (errors_.empty()) Check(*e);
    return errors_.empty() ? std::move(e) : nullptr;
  }

  // A series selector alone, as the API's match[] parameters take.
  ExprPtr ParseSelectorOnly() {
    // ParsePostfix is not called here, so up[5m] and up offset 1m are refused by the end-of-input
    // test. So is sum(x), where sum is first taken as a metric name.
    const Token& t = Peek();
    ExprPtr e;
    if (t.type == Tok::kLeftBrace) {
      e = ParseSelector(nullptr);
    } else if (IsMetricWord(t.type)) {
      Token name = Take();
      e = ParseSelector(&name);
    } else {
      return Unexpected("", "");
    }
    if (!e) return nullptr;
    if (Peek().type != Tok::kEOF) return Unexpected("", "");
    if (errors_.empty()) Check(*e);
    return errors_.empty() ? std::move(e) : nullptr;
  }

  // Not const, because the entry points may add a fallback entry before they build their Result.
  std::vector<ParseError>& errors() { return errors_; }

 private:
  // ---- tokens ----
  const Token& Peek(size_t ahead = 0) {
    // Comments are dropped here, so the grammar methods need not expect them. Adding to the end of
    // a deque keeps references to its elements valid, so a token from Peek() survives a later
    // Peek(1), but not a Take().
    while (buf_.size() <= ahead) {
      Token t = lex_.Next();
      if (t.type == Tok::kComment) continue;
      buf_.push_back(std::move(t));
    }
    return buf_[ahead];
  }
  Token Take() {
    // Makes sure that the buffer holds a token, as front() needs one.
    Peek();
    Token t = std::move(buf_.front());
    buf_.pop_front();
    if (t.type == Tok::kError) {
      // Keep the error visible to whoever looks next.
      buf_.push_front(t);
    }
    return t;
  }

  // ---- errors ----
  void AddError(int pos, std::string msg) { errors_.push_back({{pos, pos}, std::move(msg)}); }

  // A syntax error at the lookahead token; parsing stops.
  ExprPtr Unexpected(std::string_view context, std::string_view expected) {
    failed_ = true;
    const Token& t = Peek();
    // The val of an error token is the lexer's message, which replaces the "unexpected ..." text.
    if (t.type == Tok::kError) {
      AddError(t.pos, std::string(t.val));
      return nullptr;
    }
    std::string msg = "unexpected " + Describe(t);
    if (!context.empty()) msg += " in " + std::string(context);
    if (!expected.empty()) msg += ", expected " + std::string(expected);
    AddError(t.pos, std::move(msg));
    return nullptr;
  }

  // Counts one level for as long as a ParseBinary call lasts. The destructor takes it back on each
  // of that method's many early returns.
  struct DepthGuard {
    explicit DepthGuard(int& d) : d_(d) { ++d_; }
    ~DepthGuard() { --d_; }
    int& d_;
  };

  // Bounds the recursion of the parser itself, for example on a long run of opening parentheses.
  // Trees that grow in a loop are bounded by Fix.
  bool TooDeep() {
    if (depth_ <= kMaxNestingDepth) return false;
    failed_ = true;
    AddError(Peek().pos,
             "expression nests too deeply (more than " + std::to_string(kMaxNestingDepth) + " levels)");
    return true;
  }

  // Records the height of a freshly built node; false when it is too tall.
  bool Fix(Expr& n) {
    // Recursion depth alone does not bound the tree: a+a+a+... is built by the loop in
    // ParseBinary, yet each step puts the old tree under a new node, and Check later recurses
    // through all of them. Attach the children before calling this, or their heights are not
    // counted.
    int h = 0;
    for (const Expr* c : Children(static_cast<const Expr&>(n))) h = std::max(h, c->height_);
    n.height_ = h + 1;
    if (n.height_ <= kMaxTreeHeight) return true;
    failed_ = true;
    AddError(n.pos.start,
             "expression nests too deeply (tree taller than " + std::to_string(kMaxTreeHeight) + " levels)");
    return false;
  }

  // ---- expressions ----
  ExprPtr ParseExpr() { return ParseBinary(1); }

  // Precedence climbing: takes operators of at least min_prec and leaves weaker ones to the
  // caller. In a+b*c the right side of + is parsed with min_prec 5 and so takes b*c as a whole.
  ExprPtr ParseBinary(int min_prec) {
    DepthGuard guard(depth_);
    if (TooDeep()) return nullptr;
    ExprPtr lhs = ParseUnary();
    if (!lhs) return nullptr;
    for (;;) {
      const Token& t = Peek();
      int prec = BinaryPrecedence(t.type);
      if (prec == 0 || prec < min_prec) break;
      Token op = Take();
      auto bin = std::make_unique<BinaryExpr>();
      bin->op = ToBinaryOp(op.type);
      bin->pos.start = lhs->pos.start;
      VectorMatching vm;
      // The modifiers have a fixed order: bool, then on or ignoring with its labels, then
      // group_left or group_right. Whether they suit the operator and the operand types is judged
      // later in CheckBinary.
      if (Peek().type == Tok::kBool) {
        Take();
        bin->return_bool = true;
      }
      if (Peek().type == Tok::kOn || Peek().type == Tok::kIgnoring) {
        vm.on = Take().type == Tok::kOn;
        if (!ParseLabelList(&vm.matching_labels)) return nullptr;
        Tok g = Peek().type;
        if (g == Tok::kGroupLeft || g == Tok::kGroupRight) {
          Take();
          vm.card =
              g == Tok::kGroupLeft ? VectorMatchCardinality::kManyToOne : VectorMatchCardinality::kOneToMany;
          // The list is optional, but a parenthesis right after group_left is taken as the list
          // and not as the start of the right operand.
          if (Peek().type == Tok::kLeftParen && !ParseLabelList(&vm.include)) return nullptr;
        }
      }
      // The second token of lookahead keeps fill usable as a metric name: only fill followed by a
      // parenthesis is refused.
      if (Peek().type == Tok::kIdentifier && Peek(1).type == Tok::kLeftParen &&
          (Peek().val == "fill" || Peek().val == "fill_left" || Peek().val == "fill_right")) {
        failed_ = true;
        AddError(bin->pos.start, "binop fill modifiers are experimental and not enabled");
        return nullptr;
      }
      // Set even when no modifier was written, because CheckBinary dereferences it. It is dropped
      // there unless both sides are vectors.
      bin->matching = vm;
      bin->op_pos = op.pos;
      // Asking for one level more groups to the left: in a-b-c the right side is only b, and the
      // loop then builds (a-b)-c. With the same level ^ groups to the right, so 2^3^2 is 2^(3^2).
      ExprPtr rhs = ParseBinary(prec == kPowPrecedence ? prec : prec + 1);
      if (!rhs) return nullptr;
      bin->pos.end = rhs->pos.end;
      bin->lhs = std::move(lhs);
      bin->rhs = std::move(rhs);
      if (!Fix(*bin)) return nullptr;
      lhs = std::move(bin);
    }
    return lhs;
  }

  ExprPtr ParseUnary() {
    Tok t = Peek().type;
    // Suffixes attach to the primary before a sign or an operator sees it, so -foo offset 5m
    // negates the shifted selector.
    if (t != Tok::kAdd && t != Tok::kSub) return ParsePostfix(ParsePrimary());
    // The operand's ParseBinary counts this level.
    Token op = Take();
    // Only ^ binds tighter than a sign: -a^b is -(a^b), -a*b is (-a)*b.
    ExprPtr operand = ParseBinary(kPowPrecedence);
    if (!operand) return nullptr;
    // A sign before a plain number is folded into the literal, so -1 is one NumberLiteral. -(1)
    // stays a UnaryExpr, since its operand is a ParenExpr.
    if (auto* num = operand->As<NumberLiteral>()) {
      if (op.type == Tok::kSub) num->val = -num->val;
      num->pos.start = op.pos;
      return operand;
    }
    auto u = std::make_unique<UnaryExpr>();
    u->op = op.type == Tok::kSub ? UnaryOp::kSub : UnaryOp::kAdd;
    u->pos = {op.pos, operand->pos.end};
    u->expr = std::move(operand);
    if (!Fix(*u)) return nullptr;
    return u;
  }

  ExprPtr ParsePrimary() {
    const Token& t = Peek();
    switch (t.type) {
      case Tok::kNumber: {
        Token tok = Take();
        auto n = std::make_unique<NumberLiteral>();
        n->pos = {tok.pos, tok.pos + static_cast<int>(tok.val.size())};
        auto v = ParseNumberText(tok.val);
        // The node is returned even when the number is bad, so that parsing goes on; the recorded
        // error still makes the whole parse fail.
        if (!v.ok()) {
          AddError(tok.pos, v.error().message());
        } else {
          n->val = *v;
        }
        return n;
      }
      case Tok::kDuration: {
        Token tok = Take();
        auto n = std::make_unique<NumberLiteral>();
        n->pos = {tok.pos, tok.pos + static_cast<int>(tok.val.size())};
        n->duration = true;
        auto ms = ParseDurationMillis(tok.val);
        if (!ms.ok()) {
          AddError(tok.pos, ms.error().message());
        } else {
          // Outside brackets a duration is a number in seconds: 1m30s gives 90.
          n->val = static_cast<double>(*ms) / 1000.0;
        }
        return n;
      }
      case Tok::kString: {
        Token tok = Take();
        auto s = std::make_unique<StringLiteral>();
        s->pos = {tok.pos, tok.pos + static_cast<int>(tok.val.size())};
        s->val = Unquote(tok.val);
        return s;
      }
      case Tok::kLeftParen: {
        Token open = Take();
        ExprPtr inner = ParseExpr();
        if (!inner) return nullptr;
        if (Peek().type != Tok::kRightParen) return Unexpected("", "");
        Token close = Take();
        auto p = std::make_unique<ParenExpr>();
        p->pos = {open.pos, close.pos + 1};
        p->expr = std::move(inner);
        if (!Fix(*p)) return nullptr;
        return p;
      }
      case Tok::kLeftBrace:
        return ParseSelector(nullptr);
      case Tok::kIdentifier: {
        Token name = Take();
        // The next token decides: a parenthesis makes the word a function name, anything else
        // leaves it a metric name.
        if (Peek().type == Tok::kLeftParen) return ParseCall(name);
        return ParseSelector(&name);
      }
      default:
        break;
    }
    if (IsAggregator(t.type)) {
      Token op = Take();
      // An aggregation word works as an operator only before a parenthesis, by or without. In sum
      // + 1 it is a metric name.
      Tok next = Peek().type;
      if (next == Tok::kLeftParen || next == Tok::kBy || next == Tok::kWithout) return ParseAggregate(op);
      return ParseSelector(&op);
    }
    // t still refers to the front of the buffer here, because each branch that took the token has
    // returned.
    if (IsMetricWord(t.type)) {
      Token name = Take();
      return ParseSelector(&name);
    }
    return Unexpected("", "");
  }

  // The value of a duration or number token inside [] or after offset;
  // nullopt after recording an error.
  std::optional<std::int64_t> DurationMillis(const Token& tok) {
    std::int64_t ms = 0;
    if (tok.type == Tok::kDuration) {
      auto r = ParseDurationMillis(tok.val);
      if (!r.ok()) {
        AddError(tok.pos, r.error().message());
        return std::nullopt;
      }
      ms = *r;
    } else {
      auto r = ParseNumberText(tok.val);
      if (!r.ok()) {
        AddError(tok.pos, r.error().message());
        return std::nullopt;
      }
      // A plain number counts as seconds: 300 gives 300000 ms and 1.5 gives 1500.
      double v = *r * 1000.0;
      // Written as !(v >= 0) so that NaN is refused as well. Infinity fails the upper bound, and
      // what is left fits llround.
      if (!(v >= 0) || v > static_cast<double>(kMaxMillis)) {
        AddError(tok.pos, "duration out of range");
        return std::nullopt;
      }
      ms = std::llround(v);
    }
    // Tested after rounding, so 0.0004 (0.4 ms) is refused too. ParseOffset and ParseRange rely on
    // this: for them a zero offset means that none was set.
    if (ms == 0) {
      AddError(tok.pos, "duration must be greater than 0");
      return std::nullopt;
    }
    return ms;
  }

  static bool IsDurationToken(Tok t) { return t == Tok::kDuration || t == Tok::kNumber; }

  // Applies suffixes from left to right, each one working on the result of the last: in foo[1h:1m]
  // offset 5m the offset goes to the subquery. Null is passed through, so the result of
  // ParsePrimary can be handed in unchecked.
  ExprPtr ParsePostfix(ExprPtr e) {
    if (!e) return nullptr;
    for (;;) {
      switch (Peek().type) {
        case Tok::kLeftBracket:
          e = ParseRange(std::move(e));
          break;
        case Tok::kOffset:
          e = ParseOffset(std::move(e));
          break;
        case Tok::kAt:
          e = ParseAt(std::move(e));
          break;
        case Tok::kAnchored:
        case Tok::kSmoothed:
          e = ParseExtended(std::move(e));
          break;
        default:
          return e;
      }
      if (!e) return nullptr;
    }
  }

  ExprPtr ParseRange(ExprPtr e) {
    Token open = Take();
    if (!IsDurationToken(Peek().type)) {
      if (Peek().type == Tok::kLeftParen || Peek().type == Tok::kSub || Peek().type == Tok::kAdd) {
        failed_ = true;
        AddError(e->pos.start, "experimental duration expression is not enabled");
        return nullptr;
      }
      return Unexpected("subquery or range", "duration");
    }
    Token rtok = Take();
    // Empty when an error was recorded. Parsing goes on all the same, and value_or(0) below only
    // fills in a node of a tree that will be rejected.
    auto range = DurationMillis(rtok);
    // An @ is left out of this test so that it ends in the plain syntax error below.
    if (IsOperator(Peek().type) && Peek().type != Tok::kAt) {
      failed_ = true;
      AddError(e->pos.start, "experimental duration expression is not enabled");
      return nullptr;
    }
    if (Peek().type == Tok::kRightBracket) {
      Token close = Take();
      auto* vs = e->As<VectorSelector>();
      if (!vs) {
        failed_ = true;
        AddError(open.pos, "ranges only allowed for vector selectors");
        return nullptr;
      }
      // The offset belongs after the range, as in foo[5m] offset 1m, where TargetOf reaches the
      // inner selector.
      if (vs->original_offset.count() != 0) {
        failed_ = true;
        AddError(open.pos, "no offset modifiers allowed before range");
        return nullptr;
      }
      if (vs->timestamp_ms || vs->start_or_end != AtModifier::kNone) {
        failed_ = true;
        AddError(open.pos, "no @ modifiers allowed before range");
        return nullptr;
      }
      auto m = std::make_unique<MatrixSelector>();
      m->pos = {e->pos.start, close.pos + 1};
      m->range = nanoseconds(range.value_or(0) * kNanosPerMilli);
      // The test above makes sure that this is a VectorSelector; TargetOf dereferences it without
      // testing again.
      m->vector_selector = std::move(e);
      if (!Fix(*m)) return nullptr;
      return m;
    }
    if (Peek().type != Tok::kColon) return Unexpected("subquery or range", "\":\" or \"]\"");
    Take();
    // Stays empty for foo[1h:], which then gets a step of 0. A written step of 0 is an error, so
    // the two cannot be confused in a finished tree.
    std::optional<std::int64_t> step;
    if (IsDurationToken(Peek().type)) {
      Token stok = Take();
      step = DurationMillis(stok);
      if (IsOperator(Peek().type) && Peek().type != Tok::kAt) {
        failed_ = true;
        AddError(e->pos.start, "experimental duration expression is not enabled");
        return nullptr;
      }
      if (Peek().type != Tok::kRightBracket) return Unexpected("subquery selector", "\"]\"");
    } else if (Peek().type != Tok::kRightBracket) {
      return Unexpected("subquery selector", "duration or \"]\"");
    }
    Token close = Take();
    auto sq = std::make_unique<SubqueryExpr>();
    sq->pos = {e->pos.start, close.pos + 1};
    sq->range = nanoseconds(range.value_or(0) * kNanosPerMilli);
    sq->step = nanoseconds(step.value_or(0) * kNanosPerMilli);
    sq->expr = std::move(e);
    if (!Fix(*sq)) return nullptr;
    return sq;
  }

  // The selector or subquery that offset, @ and the range modifiers apply to.
  struct Target {
    nanoseconds* offset = nullptr;
    std::optional<std::int64_t>* timestamp = nullptr;
    AtModifier* start_or_end = nullptr;
    // Null for a subquery, which takes offset and @ but neither anchored nor smoothed.
    VectorSelector* vs = nullptr;
  };
  // The pointers lead into the node and are valid only while it lives. For a matrix selector they
  // lead to the vector selector inside it. Other nodes give only nulls, so (foo) offset 5m has no
  // target, as the parentheses are a node of their own.
  static Target TargetOf(Expr& e) {
    Target t;
    if (auto* vs = e.As<VectorSelector>()) {
      t = {&vs->original_offset, &vs->timestamp_ms, &vs->start_or_end, vs};
    } else if (auto* m = e.As<MatrixSelector>()) {
      auto* v = m->vector_selector->As<VectorSelector>();
      t = {&v->original_offset, &v->timestamp_ms, &v->start_or_end, v};
    } else if (auto* sq = e.As<SubqueryExpr>()) {
      t = {&sq->original_offset, &sq->timestamp_ms, &sq->start_or_end, nullptr};
    }
    return t;
  }

  ExprPtr ParseOffset(ExprPtr e) {
    Take();
    bool negative = false;
    if (Peek().type == Tok::kSub) {
      Take();
      negative = true;
    }
    if (!IsDurationToken(Peek().type)) return Unexpected("offset", "duration");
    Token dtok = Take();
    auto ms = DurationMillis(dtok);
    // The error is already recorded. Returning e instead of null lets the suffixes that follow be
    // parsed.
    if (!ms) return e;
    Target t = TargetOf(*e);
    if (!t.offset) {
      AddError(e->pos.start,
               "offset modifier must be preceded by an instant vector selector or range vector selector or a "
               "subquery");
    } else if (t.offset->count() != 0) {
      AddError(e->pos.start, "offset may not be set multiple times");
    } else {
      *t.offset = nanoseconds((negative ? -*ms : *ms) * kNanosPerMilli);
    }
    e->pos.end = dtok.pos + static_cast<int>(dtok.val.size());
    return e;
  }

  ExprPtr ParseAt(ExprPtr e) {
    Take();
    AtModifier se = AtModifier::kNone;
    double ts = 0;
    const Token& t = Peek();
    // start() and end() are stored as markers without a time, and their parentheses must be empty.
    if (t.type == Tok::kStart || t.type == Tok::kEnd) {
      se = t.type == Tok::kStart ? AtModifier::kStart : AtModifier::kEnd;
      Take();
      if (Peek().type != Tok::kLeftParen) return Unexpected("@", "timestamp");
      Take();
      if (Peek().type != Tok::kRightParen) return Unexpected("@", "timestamp");
      Take();
    } else {
      bool negative = false;
      if (t.type == Tok::kAdd || t.type == Tok::kSub) {
        negative = Take().type == Tok::kSub;
      }
      if (Peek().type != Tok::kNumber) return Unexpected("@", "timestamp");
      Token num = Take();
      auto v = ParseNumberText(num.val);
      if (!v.ok()) {
        AddError(num.pos, v.error().message());
        return e;
      }
      ts = negative ? -*v : *v;
    }
    Target target = TargetOf(*e);
    if (!target.timestamp) {
      AddError(
          e->pos.start,
          "@ modifier must be preceded by an instant vector selector or range vector selector or a subquery");
      return e;
    }
    // Both forms are tested, so foo @ start() @ 5 is refused just like two timestamps.
    if (target.timestamp->has_value() || *target.start_or_end != AtModifier::kNone) {
      AddError(e->pos.start, "@ <timestamp> may not be set multiple times");
      return e;
    }
    if (se != AtModifier::kNone) {
      *target.start_or_end = se;
      return e;
    }
    // Prometheus lets milliseconds beyond 64 bits wrap around. Bounding them
    // at 2^51 (the year 73000) also keeps the printed seconds exact, so
    // printing and parsing again gives back the same instant.
    double ms = std::round(ts * 1000.0);
    // The finite test cannot be dropped: NaN compares false with the bound and would reach the
    // cast to an integer, which is undefined for it.
    if (!std::isfinite(ts) || std::fabs(ms) >= 2251799813685248.0) {
      AddError(e->pos.start, "timestamp out of bounds for @ modifier: " + GoFloatF(ts));
      return e;
    }
    *target.timestamp = static_cast<std::int64_t>(ms);
    return e;
  }

  ExprPtr ParseExtended(ExprPtr e) {
    Token tok = Take();
    bool anchored = tok.type == Tok::kAnchored;
    std::string name = anchored ? "anchored" : "smoothed";
    if (!opts_.enable_extended_range_selectors) {
      AddError(e->pos.start, name + " modifier is experimental and not enabled");
      return e;
    }
    // Has to come before the test of t.vs, which is null for a subquery too and would give the
    // more general message.
    if (e->As<SubqueryExpr>()) {
      AddError(e->pos.start, name + " modifier is not supported for subqueries");
      return e;
    }
    Target t = TargetOf(*e);
    if (!t.vs) {
      AddError(e->pos.start,
               name + " modifier must be preceded by an instant vector selector or range vector selector");
      return e;
    }
    // Only the mix is refused. Writing the same modifier twice just sets its flag again.
    if ((anchored && t.vs->smoothed) || (!anchored && t.vs->anchored)) {
      AddError(e->pos.start, "anchored and smoothed modifiers cannot be used together");
      return e;
    }
    (anchored ? t.vs->anchored : t.vs->smoothed) = true;
    return e;
  }

  // ( label, ... ) of by, without, on, ignoring, group_left and group_right.
  bool ParseLabelList(std::vector<std::string>* out) {
    if (Peek().type != Tok::kLeftParen) {
      // Called only to record the error; this method reports failure through its bool.
      Unexpected("grouping opts", "\"(\"");
      return false;
    }
    Take();
    for (;;) {
      // Tested at the start of each round, so an empty list and a trailing comma, as in (a, b,),
      // are both accepted.
      if (Peek().type == Tok::kRightParen) {
        Take();
        return true;
      }
      const Token& t = Peek();
      if (t.type == Tok::kString) {
        out->push_back(Unquote(t.val));
      } else if (IsLabelWord(t)) {
        out->push_back(std::string(t.val));
      } else {
        Unexpected("grouping opts", "label");
        return false;
      }
      // The token may go only now, because t refers to the front of the buffer and the label had
      // to be copied out of it first.
      Take();
      if (Peek().type == Tok::kComma) {
        Take();
        continue;
      }
      if (Peek().type == Tok::kRightParen) {
        Take();
        return true;
      }
      Unexpected("grouping opts", "\",\" or \")\"");
      return false;
    }
  }

  // ( expr, ... ) of calls and aggregations.
  bool ParseArgs(std::vector<ExprPtr>* args, int* close_pos) {
    // The callers have already seen the opening parenthesis.
    Take();  // (
    if (Peek().type == Tok::kRightParen) {
      *close_pos = Take().pos;
      return true;
    }
    for (;;) {
      ExprPtr a = ParseExpr();
      if (!a) return false;
      args->push_back(std::move(a));
      if (Peek().type == Tok::kComma) {
        Token comma = Take();
        // Unlike a label list, an argument list may not end in a comma. The list still counts as
        // closed, so that the rest of the text is parsed.
        if (Peek().type == Tok::kRightParen) {
          AddError(comma.pos, "trailing commas not allowed in function call args");
          *close_pos = Take().pos;
          return true;
        }
        continue;
      }
      if (Peek().type == Tok::kRightParen) {
        *close_pos = Take().pos;
        return true;
      }
      Unexpected("", "");
      return false;
    }
  }

  ExprPtr ParseCall(const Token& name) {
    auto call = std::make_unique<Call>();
    call->pos.start = name.pos;
    call->func = GetFunction(name.val);
    int close = 0;
    // As in Prometheus the call is judged once its arguments parsed, so a
    // syntax error inside them is the one reported.
    if (!ParseArgs(&call->args, &close)) return nullptr;
    if (!call->func) {
      AddError(name.pos, "unknown function with name " + Quote(name.val));
    } else if (call->func->experimental) {
      AddError(name.pos, "function " + Quote(name.val) + " is not enabled");
    }
    call->pos.end = close + 1;
    if (!Fix(*call)) return nullptr;
    return call;
  }

  ExprPtr ParseAggregate(const Token& op) {
    auto agg = std::make_unique<AggregateExpr>();
    agg->op = ToAggregateOp(op.type);
    agg->pos.start = op.pos;
    // The grouping may stand before or after the arguments, but not in both places. With grouped
    // set, a second by stays unread and is refused as a leftover token.
    bool grouped = false;
    if (Peek().type == Tok::kBy || Peek().type == Tok::kWithout) {
      agg->without = Take().type == Tok::kWithout;
      if (!ParseLabelList(&agg->grouping)) return nullptr;
      grouped = true;
    }
    if (Peek().type != Tok::kLeftParen) return Unexpected("aggregation", "");
    std::vector<ExprPtr> args;
    int close = 0;
    if (!ParseArgs(&args, &close)) return nullptr;
    agg->pos.end = close + 1;
    if (!grouped && (Peek().type == Tok::kBy || Peek().type == Tok::kWithout)) {
      agg->without = Take().type == Tok::kWithout;
      if (!ParseLabelList(&agg->grouping)) return nullptr;
    }
    // Comes after the arguments were parsed, so a syntax error inside them is reported first.
    if (agg->op == AggregateOp::kLimitK || agg->op == AggregateOp::kLimitRatio) {
      AddError(op.pos, std::string(AggregateOpString(agg->op)) +
                           "() is experimental and must be enabled with "
                           "--enable-feature=promql-experimental-functions");
      return nullptr;
    }
    // The parameter comes first and the operand last: topk(5, x) has want 2, so param is 5 and
    // expr is x. For sum(x) the operand is args[0].
    size_t want = AggregateTakesParam(agg->op) ? 2 : 1;
    if (args.empty()) {
      AddError(agg->pos.start, "no arguments for aggregate expression provided");
    } else if (args.size() != want) {
      AddError(agg->pos.start, "wrong number of arguments for aggregate expression provided, expected " +
                                   std::to_string(want) + ", got " + std::to_string(args.size()));
    } else {
      if (want == 2) agg->param = std::move(args[0]);
      agg->expr = std::move(args[want - 1]);
    }
    if (!Fix(*agg)) return nullptr;
    return agg;
  }

  ExprPtr ParseSelector(const Token* name) {
    auto vs = std::make_unique<VectorSelector>();
    // Without a name the selector starts at its brace, and ParseMatchers moves the end to just
    // behind the closing one.
    int start = name ? name->pos : Peek().pos;
    vs->pos = {start, name ? start + static_cast<int>(name->val.size()) : start};
    if (name) vs->name = std::string(name->val);
    if (Peek().type == Tok::kLeftBrace) {
      Take();
      if (!ParseMatchers(vs.get())) return nullptr;
    }
    // Must follow the braces, for two reasons: a quoted name inside them may have set vs->name,
    // and CheckSelector takes the last matcher to be the name's own. foo{a="b"} gives a="b" and
    // then __name__="foo".
    if (!vs->name.empty()) {
      // An equality matcher has no pattern to compile, so the result is used without a test.
      auto m = Matcher::New(MatchType::kEqual, std::string(kMetricNameLabel), vs->name);
      vs->matchers.push_back(std::move(*m));
    }
    return vs;
  }

  // kNeq also serves as a binary operator; the place in the text decides which one is meant.
  static bool IsMatchOp(Tok t) {
    return t == Tok::kEql || t == Tok::kNeq || t == Tok::kEqlRegex || t == Tok::kNeqRegex;
  }

  // Expects the opening brace to be taken already, and takes the closing one itself.
  bool ParseMatchers(VectorSelector* vs) {
    for (;;) {
      const Token& t = Peek();
      // Also reached after a comma, so {a="b",} is accepted, while {,} fails at the next test.
      if (t.type == Tok::kRightBrace) {
        vs->pos.end = Take().pos + 1;
        return true;
      }
      if (t.type != Tok::kIdentifier && t.type != Tok::kString) {
        Unexpected("label matching", "identifier or \"}\"");
        return false;
      }
      Token label = Take();
      std::string name = label.type == Tok::kString ? Unquote(label.val) : std::string(label.val);
      // With an operator behind it the quoted word is a label name, as in {"a.b"="x"}.
      if (label.type == Tok::kString && !IsMatchOp(Peek().type)) {
        // A quoted name alone is the metric name: {"my.metric", a="b"}.
        if (!vs->name.empty()) {
          AddError(vs->pos.start,
                   "metric name must not be set twice: " + Quote(vs->name) + " or " + Quote(name));
        } else {
          vs->name = std::move(name);
        }
      } else {
        if (!IsMatchOp(Peek().type)) {
          Unexpected("label matching", "label matching operator");
          return false;
        }
        Token op = Take();
        if (Peek().type != Tok::kString) {
          Unexpected("label matching", "string");
          return false;
        }
        Token value = Take();
        MatchType mt = op.type == Tok::kEql        ? MatchType::kEqual
                       : op.type == Tok::kNeq      ? MatchType::kNotEqual
                       : op.type == Tok::kEqlRegex ? MatchType::kRegexMatch
                                                   : MatchType::kRegexNoMatch;
        auto m = Matcher::New(mt, std::move(name), Unquote(value.val));
        if (!m.ok()) {
          // The matcher is left out and the loop goes on, so one bad pattern does not hide
          // problems in the matchers after it.
          AddError(label.pos, m.error().message());
        } else {
          vs->matchers.push_back(std::move(*m));
        }
      }
      if (Peek().type == Tok::kComma) {
        Take();
        continue;
      }
      // The brace is left for the top of the loop, which takes it and sets the end position.
      if (Peek().type == Tok::kRightBrace) continue;
      Unexpected("label matching", "\",\" or \"}\"");
      return false;
    }
  }

  // ---- type checks, once the text parsed ----
  // Check recurses as deep as the tree is tall, so its own frame stays
  // small: every message is built in a separate, never inlined function.

  ValueType Check(const Expr& node) {
    // Operands are checked before their parent judges their types, so the innermost problem comes
    // first in the list and gives the error its text.
    switch (node.kind()) {
      case NodeKind::kAggregateExpr: {
        auto* n = node.As<AggregateExpr>();
        if (n->expr) ExpectType(*n->expr, ValueType::kVector, kAggregationExpression);
        if (n->param) {
          ExpectType(*n->param, n->op == AggregateOp::kCountValues ? ValueType::kString : ValueType::kScalar,
                     kAggregationParameter);
        }
        break;
      }
      case NodeKind::kBinaryExpr: {
        // CheckBinary adjusts the matching, so it needs a node it can write to. The parser created
        // the node as non-const, which makes the cast valid.
        auto* n = const_cast<BinaryExpr*>(node.As<BinaryExpr>());
        ValueType lt = Check(*n->lhs);
        ValueType rt = Check(*n->rhs);
        CheckBinary(*n, lt, rt);
        break;
      }
      case NodeKind::kCall: {
        auto* n = node.As<Call>();
        CheckArgCount(*n);
        const Function& f = *n->func;
        int nargs = static_cast<int>(f.arg_types.size());
        for (size_t i = 0; i < n->args.size(); ++i) {
          int t = static_cast<int>(i);
          if (t >= nargs) {
            if (f.variadic != -1) break;
            // In an open-ended list the last declared type repeats: with two declared types, a
            // fourth argument is checked against the second.
            t = nargs - 1;
          }
          ValueType got = Check(*n->args[i]);
          if (got != f.arg_types[t]) ReportArgType(*n, *n->args[i], f.arg_types[t], got);
        }
        break;
      }
      case NodeKind::kParenExpr:
        Check(*node.As<ParenExpr>()->expr);
        break;
      case NodeKind::kUnaryExpr: {
        ValueType t = Check(*node.As<UnaryExpr>()->expr);
        if (t != ValueType::kScalar && t != ValueType::kVector) ReportUnary(node, t);
        break;
      }
      case NodeKind::kSubqueryExpr: {
        ValueType t = Check(*node.As<SubqueryExpr>()->expr);
        if (t != ValueType::kVector) ReportSubquery(node, t);
        break;
      }
      case NodeKind::kMatrixSelector:
        Check(*node.As<MatrixSelector>()->vector_selector);
        break;
      case NodeKind::kVectorSelector:
        CheckSelector(*node.As<VectorSelector>());
        break;
      default:
        break;
    }
    return node.Type();
  }

  // A number is passed down and turned into text only on a mismatch, because ExpectType is part of
  // the recursion too.
  static constexpr int kAggregationExpression = 0;
  static constexpr int kAggregationParameter = 1;

  void ExpectType(const Expr& e, ValueType want, int context) {
    ValueType got = Check(e);
    if (got != want)
      ReportType(e, want, got,
                 context == kAggregationExpression ? "aggregation expression" : "aggregation parameter");
  }

  [[gnu::noinline]] void ReportType(const Expr& e, ValueType want, ValueType got, std::string_view context) {
    AddError(e.pos.start, "expected type " + std::string(DocumentedType(want)) + " in " +
                              std::string(context) + ", got " + std::string(DocumentedType(got)));
  }

  [[gnu::noinline]] void ReportArgType(const Call& call, const Expr& arg, ValueType want, ValueType got) {
    ReportType(arg, want, got, "call to function " + Quote(call.func->name));
  }

  [[gnu::noinline]] void ReportUnary(const Expr& node, ValueType t) {
    AddError(node.pos.start,
             "unary expression only allowed on expressions of type scalar or instant vector, got " +
                 Quote(DocumentedType(t)));
  }

  [[gnu::noinline]] void ReportSubquery(const Expr& node, ValueType t) {
    AddError(node.pos.start,
             "subquery is only allowed on instant vector, got " + std::string(ValueTypeName(t)) + " instead");
  }

  [[gnu::noinline]] void CheckArgCount(const Call& n) {
    const Function& f = *n.func;
    int nargs = static_cast<int>(f.arg_types.size());
    int got = static_cast<int>(n.args.size());
    const std::string name = Quote(f.name);
    if (f.variadic == 0) {
      if (nargs != got) {
        AddError(n.pos.start, "expected " + std::to_string(nargs) + " argument(s) in call to " + name +
                                  ", got " + std::to_string(got));
      }
      return;
    }
    // In a variadic function the last declared parameter is optional. With two declared types and
    // variadic 1 it takes one or two arguments; a negative variadic sets no upper limit.
    int na = nargs - 1;
    if (na > got) {
      AddError(n.pos.start, "expected at least " + std::to_string(na) + " argument(s) in call to " + name +
                                ", got " + std::to_string(got));
    } else if (f.variadic > 0 && na + f.variadic < got) {
      AddError(n.pos.start, "expected at most " + std::to_string(na + f.variadic) +
                                " argument(s) in call to " + name + ", got " + std::to_string(got));
    }
  }

  [[gnu::noinline]] void CheckSelector(const VectorSelector& n) {
    if (!n.name.empty()) {
      // The last matcher is the name's own.
      for (size_t i = 0; i + 1 < n.matchers.size(); ++i) {
        // Catches foo{__name__="bar"}, whatever operator the matcher uses.
        if (n.matchers[i].name() == kMetricNameLabel) {
          AddError(n.pos.start, "metric name must not be set twice: " + Quote(n.name) + " or " +
                                    Quote(n.matchers[i].value()));
        }
      }
      return;
    }
    // One matcher that refuses the empty value is enough. {a=~".*"} fails, since it would also
    // select series without the label, while {a=~".+"} passes.
    for (const Matcher& m : n.matchers) {
      if (!m.Matches("")) return;
    }
    AddError(n.pos.start, "vector selector must contain at least one non-empty matcher");
  }

  [[gnu::noinline]] void CheckBinary(BinaryExpr& n, ValueType lt, ValueType rt) {
    int op_pos = n.op_pos;
    if (n.return_bool && !IsComparisonOperator(n.op)) {
      AddError(op_pos, "bool modifier can only be used on comparison operators");
    }
    // 1 == 2 is refused and 1 == bool 2 is not. With a vector on either side the modifier is
    // optional.
    if (IsComparisonOperator(n.op) && !n.return_bool && lt == ValueType::kScalar &&
        rt == ValueType::kScalar) {
      AddError(op_pos, "comparisons between scalars must use BOOL modifier");
    }
    // ParseBinary has set matching for each binary node. vm refers into it and must not be used
    // after the reset() below.
    auto& vm = *n.matching;
    // Any other cardinality here comes from group_left or group_right, and is kept so that it can
    // be refused further down.
    if (IsSetOperator(n.op) && vm.card == VectorMatchCardinality::kOneToOne) {
      vm.card = VectorMatchCardinality::kManyToMany;
    }
    if (vm.on) {
      // a / on(x) group_left(x) b fails here because of x. With ignoring, a label may stand in
      // both lists.
      for (const auto& l1 : vm.matching_labels) {
        for (const auto& l2 : vm.include) {
          if (l1 == l2)
            AddError(op_pos, "label " + Quote(l1) + " must not occur in ON and GROUP clause at once");
        }
      }
    }
    if (lt != ValueType::kScalar && lt != ValueType::kVector) {
      AddError(n.lhs->pos.start, "binary expression must contain only scalar and instant vector types");
    }
    if (rt != ValueType::kScalar && rt != ValueType::kVector) {
      AddError(n.rhs->pos.start, "binary expression must contain only scalar and instant vector types");
    }
    // Matching has a meaning only between two vectors, so the finished tree carries none when
    // either side is something else.
    if (lt != ValueType::kVector || rt != ValueType::kVector) {
      if (!vm.matching_labels.empty()) {
        AddError(n.pos.start, "vector matching only allowed between instant vectors");
      }
      n.matching.reset();
    } else if (IsSetOperator(n.op)) {
      if (vm.card == VectorMatchCardinality::kOneToMany || vm.card == VectorMatchCardinality::kManyToOne) {
        AddError(n.pos.start, "no grouping allowed for " + Quote(BinaryOpString(n.op)) + " operation");
      }
    }
    // Refuses foo and 1. It tests only the operand types, since the matching is already gone by
    // now.
    if ((lt == ValueType::kScalar || rt == ValueType::kScalar) && IsSetOperator(n.op)) {
      AddError(n.pos.start,
               "set operator " + Quote(BinaryOpString(n.op)) + " not allowed in binary scalar expression");
    }
  }

  std::string_view in_;
  Lexer lex_;
  ParseOptions opts_;
  // Tokens read ahead, the oldest first.
  std::deque<Token> buf_;
  // Kept in the order in which problems were found, since ToError takes its text from the first.
  std::vector<ParseError> errors_;
  bool failed_ = false;
  int depth_ = 0;
};

}  // namespace internal

namespace {

// Like Prometheus, the text is the first problem's; every problem stays
// attached as a cause.
sdk::core::Error ToError(std::string_view input, const std::vector<ParseError>& errs) {
  // Needs at least one entry in errs. A single problem is returned as it is, not wrapped as its
  // own cause.
  std::vector<sdk::core::Error> causes;
  for (const ParseError& e : errs) causes.push_back(sdk::core::NewError(FormatParseError(input, e)));
  // Copied out first, because causes is moved into the new error.
  std::string text = causes.front().message();
  if (causes.size() == 1) return causes.front();
  return sdk::core::NewError(std::move(text), std::move(causes));
}

}  // namespace

sdk::core::Result<ExprPtr> ParseExpr(std::string_view input, const ParseOptions& opts,
                                     std::vector<ParseError>* errors) {
  internal::Parser p(input, opts);
  ExprPtr e = p.ParseTop();
  // Copied on success as well, when the list is empty, so entries left in the caller's vector from
  // an earlier parse are replaced.
  if (errors) *errors = p.errors();
  if (!e || !p.errors().empty()) {
    // Keeps ToError's rule that the list holds at least one problem.
    if (p.errors().empty()) p.errors().push_back({{0, 0}, "no expression found in input"});
    return ToError(input, p.errors());
  }
  return e;
}

sdk::core::Result<ExprPtr> ParseExpr(std::string_view input, const ParseOptions& opts) {
  return ParseExpr(input, opts, nullptr);
}

sdk::core::Result<std::vector<Matcher>> ParseMetricSelector(std::string_view input) {
  // Default options are enough: they matter only for anchored and smoothed, which
  // ParseSelectorOnly does not read.
  internal::Parser p(input, ParseOptions{});
  ExprPtr e = p.ParseSelectorOnly();
  if (!e || !p.errors().empty()) {
    if (p.errors().empty()) p.errors().push_back({{0, 0}, "no expression found in input"});
    return ToError(input, p.errors());
  }
  // ParseSelectorOnly builds only VectorSelector nodes, so the cast holds. The matchers are moved
  // out because the tree ends with this call. When the selector has a name, its matcher is the
  // last one.
  return std::move(e->As<VectorSelector>()->matchers);
}

}  // namespace promlib::promql
