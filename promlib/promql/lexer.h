// Tokens of PromQL text. Internal to the parser; exposed for its tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace promlib::promql::internal {

enum class Tok : std::uint8_t {
  kEOF,
  kError,
  kComment,
  kIdentifier,
  kMetricIdentifier,
  kString,
  kNumber,
  kDuration,
  // Punctuation.
  kLeftParen,
  kRightParen,
  kLeftBrace,
  kRightBrace,
  kLeftBracket,
  kRightBracket,
  kComma,
  kEql,  // = (inside braces)
  kColon,
  // Operators.
  kAdd,
  kSub,
  kMul,
  kDiv,
  kMod,
  kPow,
  kEqlc,
  kNeq,
  kLte,
  kLss,
  kGte,
  kGtr,
  kEqlRegex,
  kNeqRegex,
  kLand,
  kLor,
  kLunless,
  kAtan2,
  kAt,
  // Aggregators.
  kSum,
  kAvg,
  kCount,
  kMin,
  kMax,
  kGroup,
  kStddev,
  kStdvar,
  kTopk,
  kBottomk,
  kCountValues,
  kQuantile,
  kLimitk,
  kLimitRatio,
  // Keywords.
  kBool,
  kBy,
  kGroupLeft,
  kGroupRight,
  kIgnoring,
  kOffset,
  kOn,
  kWithout,
  kStart,
  kEnd,
  kAnchored,
  kSmoothed,
};

bool IsOperator(Tok t);
bool IsAggregator(Tok t);
bool IsKeyword(Tok t);

struct Token {
  Tok type = Tok::kEOF;
  int pos = 0;           // byte offset of the first character
  std::string_view val;  // the source text; the message for kError
  std::string error;     // owns an error message
};

// How Prometheus names a token in "unexpected ..." messages:
// <op:*>, <aggr:sum>, <by>, identifier "foo", "(", end of input.
std::string Describe(const Token& t);

class Lexer {
 public:
  explicit Lexer(std::string_view input) : in_(input) {}

  // The next token, comments included. After an error or the end of input
  // the same token repeats.
  Token Next();

  // Where an error token was raised (for the parser's position).
  int error_pos() const { return error_pos_; }

 private:
  int Peek(size_t ahead = 0) const;  // byte, or -1 at the end
  Token Make(Tok t, size_t start);
  Token Error(size_t pos, std::string msg);
  Token LexStatement();
  Token LexInsideBraces();
  Token LexDuration();
  Token LexString(char quote, size_t start);
  Token LexNumberOrDuration(size_t start);
  Token LexIdentifier(size_t start, bool keywords);
  bool ScanNumber();
  bool AcceptRemainingDuration();
  bool Accept(std::string_view chars);
  void AcceptRun(std::string_view chars);
  void SkipSpaces();

  std::string_view in_;
  size_t pos_ = 0;
  int paren_depth_ = 0;
  bool brace_open_ = false;
  bool bracket_open_ = false;
  bool got_colon_ = false;
  bool after_bracket_ = false;  // the next token starts a duration
  bool done_ = false;
  Token last_;
  int error_pos_ = 0;
};

// Decodes one UTF-8 rune at s[i]; invalid bytes give U+FFFD with length 1.
std::uint32_t DecodeRune(std::string_view s, size_t i, size_t* len);
// Go's %q of a rune: 'a', '\n', '\x00', '�'.
std::string QuoteRune(std::uint32_t r);
// Go's %#U of a rune: U+0071 'q'.
std::string UnicodeRune(std::uint32_t r);

}  // namespace promlib::promql::internal
