// The PromQL syntax tree. Nodes own their children; a tree is built by the
// parser (parser.h), may be edited in place (Inspect), and is printed back
// to PromQL with String(), in the canonical form Prometheus prints.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "promlib/promql/functions.h"
#include "promlib/promql/matcher.h"

namespace promlib::promql {

namespace internal {
class Parser;
}

// Byte offsets into the parsed text, end exclusive.
struct PositionRange {
  int start = 0;
  int end = 0;
};

enum class NodeKind {
  kAggregateExpr,
  kBinaryExpr,
  kCall,
  kMatrixSelector,
  kSubqueryExpr,
  kNumberLiteral,
  kParenExpr,
  kStringLiteral,
  kUnaryExpr,
  kVectorSelector,
};

enum class BinaryOp {
  kAdd,
  kSub,
  kMul,
  kDiv,
  kMod,
  kPow,
  kAtan2,
  kEqlc,
  kNeq,
  kLte,
  kLss,
  kGte,
  kGtr,  // ==, !=, <=, <, >=, >
  kLand,
  kLor,
  kLunless,  // and, or, unless
};
std::string_view BinaryOpString(BinaryOp op);
bool IsComparisonOperator(BinaryOp op);
bool IsSetOperator(BinaryOp op);

enum class AggregateOp {
  kSum,
  kAvg,
  kCount,
  kMin,
  kMax,
  kGroup,
  kStddev,
  kStdvar,
  kTopK,
  kBottomK,
  kCountValues,
  kQuantile,
  kLimitK,
  kLimitRatio,  // experimental; the parser refuses them
};
std::string_view AggregateOpString(AggregateOp op);
// topk, bottomk, count_values, quantile, limitk, limit_ratio.
bool AggregateTakesParam(AggregateOp op);

enum class UnaryOp { kSub, kAdd };

// The @ modifier's special values.
enum class AtModifier { kNone, kStart, kEnd };

class Expr {
 public:
  explicit Expr(NodeKind kind) : kind_(kind) {}
  virtual ~Expr() = default;
  Expr(const Expr&) = delete;
  Expr& operator=(const Expr&) = delete;

  NodeKind kind() const { return kind_; }
  virtual ValueType Type() const = 0;

  // Canonical PromQL text of the subtree.
  std::string String() const;

  template <typename T>
  T* As() {
    return kind_ == T::kKind ? static_cast<T*>(this) : nullptr;
  }
  template <typename T>
  const T* As() const {
    return kind_ == T::kKind ? static_cast<const T*>(this) : nullptr;
  }

  PositionRange pos;

 private:
  friend class internal::Parser;
  NodeKind kind_;
  int height_ = 1;  // kept by the parser to bound the depth of what it builds
};

using ExprPtr = std::unique_ptr<Expr>;

// Prometheus's type names: "vector", "scalar", "matrix", "string".
std::string_view ValueTypeName(ValueType t);
// The names its documentation uses: "instant vector", "range vector", ...
std::string_view DocumentedType(ValueType t);

struct VectorSelector final : Expr {
  static constexpr NodeKind kKind = NodeKind::kVectorSelector;
  VectorSelector() : Expr(kKind) {}
  ValueType Type() const override { return ValueType::kVector; }

  std::string name;  // empty when only matchers select the series
  // All conditions, including the metric-name matcher of `name` (__name__=).
  std::vector<Matcher> matchers;
  std::chrono::nanoseconds original_offset{0};  // negative looks ahead
  std::optional<std::int64_t> timestamp_ms;     // @ <timestamp>
  AtModifier start_or_end = AtModifier::kNone;  // @ start() / @ end()
  bool anchored = false;                        // extended range selectors
  bool smoothed = false;
};

struct MatrixSelector final : Expr {
  static constexpr NodeKind kKind = NodeKind::kMatrixSelector;
  MatrixSelector() : Expr(kKind) {}
  ValueType Type() const override { return ValueType::kMatrix; }

  ExprPtr vector_selector;  // always a VectorSelector
  std::chrono::nanoseconds range{0};
};

struct SubqueryExpr final : Expr {
  static constexpr NodeKind kKind = NodeKind::kSubqueryExpr;
  SubqueryExpr() : Expr(kKind) {}
  ValueType Type() const override { return ValueType::kMatrix; }

  ExprPtr expr;
  std::chrono::nanoseconds range{0};
  std::chrono::nanoseconds step{0};  // 0: the default resolution ([5m:])
  std::chrono::nanoseconds original_offset{0};
  std::optional<std::int64_t> timestamp_ms;
  AtModifier start_or_end = AtModifier::kNone;
};

struct Call final : Expr {
  static constexpr NodeKind kKind = NodeKind::kCall;
  Call() : Expr(kKind) {}
  ValueType Type() const override { return func ? func->return_type : ValueType::kNone; }

  const Function* func = nullptr;
  std::vector<ExprPtr> args;
};

struct AggregateExpr final : Expr {
  static constexpr NodeKind kKind = NodeKind::kAggregateExpr;
  AggregateExpr() : Expr(kKind) {}
  ValueType Type() const override { return ValueType::kVector; }

  AggregateOp op = AggregateOp::kSum;
  ExprPtr expr;
  ExprPtr param;  // topk's k, quantile's q, count_values' label; null otherwise
  std::vector<std::string> grouping;
  bool without = false;  // grouping lists the labels to drop
};

enum class VectorMatchCardinality { kOneToOne, kManyToOne, kOneToMany, kManyToMany };

struct VectorMatching {
  VectorMatchCardinality card = VectorMatchCardinality::kOneToOne;
  std::vector<std::string> matching_labels;  // on (...) or ignoring (...)
  bool on = false;
  std::vector<std::string> include;  // group_left (...) / group_right (...)
};

struct BinaryExpr final : Expr {
  static constexpr NodeKind kKind = NodeKind::kBinaryExpr;
  BinaryExpr() : Expr(kKind) {}
  ValueType Type() const override;

  BinaryOp op = BinaryOp::kAdd;
  ExprPtr lhs;
  ExprPtr rhs;
  // Set when both sides are instant vectors.
  std::optional<VectorMatching> matching;
  bool return_bool = false;
  int op_pos = 0;  // byte offset of the operator, for error positions
};

struct UnaryExpr final : Expr {
  static constexpr NodeKind kKind = NodeKind::kUnaryExpr;
  UnaryExpr() : Expr(kKind) {}
  ValueType Type() const override { return expr->Type(); }

  UnaryOp op = UnaryOp::kSub;
  ExprPtr expr;
};

struct ParenExpr final : Expr {
  static constexpr NodeKind kKind = NodeKind::kParenExpr;
  ParenExpr() : Expr(kKind) {}
  ValueType Type() const override { return expr->Type(); }

  ExprPtr expr;
};

struct NumberLiteral final : Expr {
  static constexpr NodeKind kKind = NodeKind::kNumberLiteral;
  NumberLiteral() : Expr(kKind) {}
  ValueType Type() const override { return ValueType::kScalar; }

  double val = 0;
  bool duration = false;  // written as a duration (5m), printed as one
};

struct StringLiteral final : Expr {
  static constexpr NodeKind kKind = NodeKind::kStringLiteral;
  StringLiteral() : Expr(kKind) {}
  ValueType Type() const override { return ValueType::kString; }

  std::string val;
};

// The direct children of a node, in source order.
std::vector<Expr*> Children(Expr& node);
std::vector<const Expr*> Children(const Expr& node);

// Visits every node depth first, parents before children. Returning false
// from fn skips the node's children. The selector inside a range selector is
// visited too, so rewriting every VectorSelector reaches all of them.
void Inspect(Expr& root, const std::function<bool(Expr&)>& fn);
void Inspect(const Expr& root, const std::function<bool(const Expr&)>& fn);

// Structural equality; positions and the order of matchers are ignored.
bool Equal(const Expr& a, const Expr& b);

// Appends the canonical text of node to out.
void Print(const Expr& node, std::string& out);

// Prometheus's duration form: 1h30m, 1w, 500ms, 0s (whole milliseconds).
std::string FormatPromDuration(std::chrono::nanoseconds d);

}  // namespace promlib::promql
