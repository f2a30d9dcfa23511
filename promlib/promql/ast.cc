/*
 * Names, walks, compares and prints PromQL syntax trees. Printing recurses through Print, which
 * appends to one string with the help of the Append functions, and Expr::String wraps it. Children
 * and Inspect share one template that knows the child slots of each node kind, for const and
 * mutable trees alike. Equal descends two trees in step and ignores positions and matcher order. A
 * new node kind has to be handled in CollectChildren, Equal and Print.
 */
#include "promlib/promql/ast.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "sdk/core/format.h"

namespace promlib::promql {

std::string_view ValueTypeName(ValueType t) {
  switch (t) {
    case ValueType::kNone:
      return "none";
    case ValueType::kVector:
      return "vector";
    case ValueType::kScalar:
      return "scalar";
    case ValueType::kMatrix:
      return "matrix";
    case ValueType::kString:
      return "string";
  }
  // The switch has no default case, so a compiler can warn when an enumerator is left out. This
  // line is reached only by a value that matches none of the cases.
  return "none";
}

std::string_view DocumentedType(ValueType t) {
  switch (t) {
    case ValueType::kVector:
      return "instant vector";
    case ValueType::kMatrix:
      return "range vector";
    // Scalar and string have the same name in both forms, so they fall through to ValueTypeName.
    default:
      return ValueTypeName(t);
  }
}

std::string_view BinaryOpString(BinaryOp op) {
  switch (op) {
    case BinaryOp::kAdd:
      return "+";
    case BinaryOp::kSub:
      return "-";
    case BinaryOp::kMul:
      return "*";
    case BinaryOp::kDiv:
      return "/";
    case BinaryOp::kMod:
      return "%";
    case BinaryOp::kPow:
      return "^";
    case BinaryOp::kAtan2:
      return "atan2";
    case BinaryOp::kEqlc:
      return "==";
    case BinaryOp::kNeq:
      return "!=";
    case BinaryOp::kLte:
      return "<=";
    case BinaryOp::kLss:
      return "<";
    case BinaryOp::kGte:
      return ">=";
    case BinaryOp::kGtr:
      return ">";
    case BinaryOp::kLand:
      return "and";
    case BinaryOp::kLor:
      return "or";
    case BinaryOp::kLunless:
      return "unless";
  }
  return "+";
}

bool IsComparisonOperator(BinaryOp op) {
  switch (op) {
    case BinaryOp::kEqlc:
    case BinaryOp::kNeq:
    case BinaryOp::kLte:
    case BinaryOp::kLss:
    case BinaryOp::kGte:
    case BinaryOp::kGtr:
      return true;
    default:
      return false;
  }
}

bool IsSetOperator(BinaryOp op) {
  return op == BinaryOp::kLand || op == BinaryOp::kLor || op == BinaryOp::kLunless;
}

std::string_view AggregateOpString(AggregateOp op) {
  switch (op) {
    case AggregateOp::kSum:
      return "sum";
    case AggregateOp::kAvg:
      return "avg";
    case AggregateOp::kCount:
      return "count";
    case AggregateOp::kMin:
      return "min";
    case AggregateOp::kMax:
      return "max";
    case AggregateOp::kGroup:
      return "group";
    case AggregateOp::kStddev:
      return "stddev";
    case AggregateOp::kStdvar:
      return "stdvar";
    case AggregateOp::kTopK:
      return "topk";
    case AggregateOp::kBottomK:
      return "bottomk";
    case AggregateOp::kCountValues:
      return "count_values";
    case AggregateOp::kQuantile:
      return "quantile";
    case AggregateOp::kLimitK:
      return "limitk";
    case AggregateOp::kLimitRatio:
      return "limit_ratio";
  }
  return "sum";
}

bool AggregateTakesParam(AggregateOp op) {
  switch (op) {
    case AggregateOp::kTopK:
    case AggregateOp::kBottomK:
    case AggregateOp::kCountValues:
    case AggregateOp::kQuantile:
    case AggregateOp::kLimitK:
    case AggregateOp::kLimitRatio:
      return true;
    default:
      return false;
  }
}

// The result is a scalar only when both operands are: 1 + 2 is a scalar, foo > 1 a vector. Operand
// types are not validated here, and both sides must be set.
ValueType BinaryExpr::Type() const {
  if (lhs->Type() == ValueType::kScalar && rhs->Type() == ValueType::kScalar) return ValueType::kScalar;
  return ValueType::kVector;
}

std::string Expr::String() const {
  std::string out;
  Print(*this, out);
  return out;
}

namespace {

// E is Expr or const Expr, and P is deduced from the output vector, so one body serves both
// overloads of Children.
template <typename E, typename P>
void CollectChildren(E& node, std::vector<P*>& out) {
  auto add = [&](auto& ptr) {
    // Empty slots are skipped, so a partly built tree can be walked, and a child's index in the
    // result is not a fixed slot. For sum(foo) index 0 is expr, for topk(5, foo) it is param.
    if (ptr) out.push_back(ptr.get());
  };
  switch (node.kind()) {
    case NodeKind::kAggregateExpr: {
      auto* n = node.template As<AggregateExpr>();
      add(n->param);
      add(n->expr);
      break;
    }
    case NodeKind::kBinaryExpr: {
      auto* n = node.template As<BinaryExpr>();
      add(n->lhs);
      add(n->rhs);
      break;
    }
    case NodeKind::kCall:
      for (auto& a : node.template As<Call>()->args) add(a);
      break;
    case NodeKind::kMatrixSelector:
      add(node.template As<MatrixSelector>()->vector_selector);
      break;
    case NodeKind::kSubqueryExpr:
      add(node.template As<SubqueryExpr>()->expr);
      break;
    case NodeKind::kParenExpr:
      add(node.template As<ParenExpr>()->expr);
      break;
    case NodeKind::kUnaryExpr:
      add(node.template As<UnaryExpr>()->expr);
      break;
    default:
      break;
  }
}

}  // namespace

std::vector<Expr*> Children(Expr& node) {
  std::vector<Expr*> out;
  CollectChildren(node, out);
  return out;
}

std::vector<const Expr*> Children(const Expr& node) {
  std::vector<const Expr*> out;
  CollectChildren(node, out);
  return out;
}

// Children are read only after fn returns, so fn may replace the children of the node it is given,
// and the new ones are visited. It must not destroy that node itself or nodes still waiting on the
// stack, such as its later siblings.
void Inspect(Expr& root, const std::function<bool(Expr&)>& fn) {
  // An explicit stack: trees built by hand are not bound by the parser's
  // depth limit.
  std::vector<Expr*> stack{&root};
  while (!stack.empty()) {
    Expr* n = stack.back();
    stack.pop_back();
    if (!fn(*n)) continue;
    std::vector<Expr*> kids = Children(*n);
    // Pushed in reverse so that the first child is popped first. For a + b the stack holds b below
    // a, and the whole subtree of a is visited before b.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
}

void Inspect(const Expr& root, const std::function<bool(const Expr&)>& fn) {
  std::vector<const Expr*> stack{&root};
  while (!stack.empty()) {
    const Expr* n = stack.back();
    stack.pop_back();
    if (!fn(*n)) continue;
    std::vector<const Expr*> kids = Children(*n);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
}

namespace {

// Unlike ==, this treats two NaNs as equal, so a tree holding NaN equals its own copy, and it
// tells 0 from -0, which give infinities of opposite sign as divisors.
bool SameNumber(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

bool EqualPtr(const ExprPtr& a, const ExprPtr& b) {
  // Two empty slots are equal, one empty slot is not, and past this line both pointers can be
  // dereferenced.
  if (!a || !b) return !a && !b;
  return Equal(*a, *b);
}

// Matcher order carries no meaning (the printer sorts them).
bool SameMatchers(const std::vector<Matcher>& a, const std::vector<Matcher>& b) {
  // Both lists are compared as sorted printed text, so order is ignored but repeats count: a
  // matcher listed twice differs from the same matcher listed once.
  if (a.size() != b.size()) return false;
  std::vector<std::string> x, y;
  for (const auto& m : a) x.push_back(m.String());
  for (const auto& m : b) y.push_back(m.String());
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

bool SameMatching(const std::optional<VectorMatching>& a, const std::optional<VectorMatching>& b) {
  if (!a || !b) return !a && !b;
  // Label lists are compared in order here, so on (a, b) and on (b, a) are different.
  return a->card == b->card && a->matching_labels == b->matching_labels && a->on == b->on &&
         a->include == b->include;
}

}  // namespace

bool Equal(const Expr& a, const Expr& b) {
  // The casts below rely on this check: once the kinds agree, As gives a non-null pointer for both
  // nodes.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case NodeKind::kAggregateExpr: {
      auto *x = a.As<AggregateExpr>(), *y = b.As<AggregateExpr>();
      return x->op == y->op && x->grouping == y->grouping && x->without == y->without &&
             EqualPtr(x->param, y->param) && EqualPtr(x->expr, y->expr);
    }
    case NodeKind::kBinaryExpr: {
      auto *x = a.As<BinaryExpr>(), *y = b.As<BinaryExpr>();
      return x->op == y->op && x->return_bool == y->return_bool && SameMatching(x->matching, y->matching) &&
             EqualPtr(x->lhs, y->lhs) && EqualPtr(x->rhs, y->rhs);
    }
    case NodeKind::kCall: {
      auto *x = a.As<Call>(), *y = b.As<Call>();
      // Functions are compared by address, not by name, so equal calls must point to the same
      // Function object.
      if (x->func != y->func || x->args.size() != y->args.size()) return false;
      for (size_t i = 0; i < x->args.size(); ++i) {
        if (!EqualPtr(x->args[i], y->args[i])) return false;
      }
      return true;
    }
    case NodeKind::kMatrixSelector: {
      auto *x = a.As<MatrixSelector>(), *y = b.As<MatrixSelector>();
      return x->range == y->range && EqualPtr(x->vector_selector, y->vector_selector);
    }
    case NodeKind::kSubqueryExpr: {
      auto *x = a.As<SubqueryExpr>(), *y = b.As<SubqueryExpr>();
      return x->range == y->range && x->step == y->step && x->original_offset == y->original_offset &&
             x->timestamp_ms == y->timestamp_ms && x->start_or_end == y->start_or_end &&
             EqualPtr(x->expr, y->expr);
    }
    case NodeKind::kNumberLiteral: {
      auto *x = a.As<NumberLiteral>(), *y = b.As<NumberLiteral>();
      // The duration flag counts as well: 5m and 300 hold the same value but are not equal, as
      // they print differently.
      return SameNumber(x->val, y->val) && x->duration == y->duration;
    }
    case NodeKind::kParenExpr:
      return EqualPtr(a.As<ParenExpr>()->expr, b.As<ParenExpr>()->expr);
    case NodeKind::kStringLiteral:
      return a.As<StringLiteral>()->val == b.As<StringLiteral>()->val;
    case NodeKind::kUnaryExpr: {
      auto *x = a.As<UnaryExpr>(), *y = b.As<UnaryExpr>();
      return x->op == y->op && EqualPtr(x->expr, y->expr);
    }
    case NodeKind::kVectorSelector: {
      auto *x = a.As<VectorSelector>(), *y = b.As<VectorSelector>();
      return x->name == y->name && SameMatchers(x->matchers, y->matchers) &&
             x->original_offset == y->original_offset && x->timestamp_ms == y->timestamp_ms &&
             x->start_or_end == y->start_or_end && x->anchored == y->anchored && x->smoothed == y->smoothed;
    }
  }
  return false;
}

namespace {

// Takes units from largest to smallest, each working on what the larger ones left in ms. For
// 5400000, years and weeks do not divide evenly and days give 0, hours take 1 and leave 1800000,
// and minutes take 30, giving 1h30m.
std::string FormatMillis(std::int64_t ms) {
  // Zero would add nothing for any unit and leave an empty string, so it is handled first.
  if (ms == 0) return "0s";
  std::string out;
  if (ms < 0) {
    out += '-';
    ms = -ms;
  }
  auto unit = [&](const char* name, std::int64_t mult, bool exact) {
    // An exact unit is used only if it consumes the whole value: 14 days print as 2w, but 366 days
    // match neither years nor weeks and print as 366d.
    if (exact && ms % mult != 0) return;
    std::int64_t v = ms / mult;
    if (v > 0) {
      out += std::to_string(v);
      out += name;
      ms -= v * mult;
    }
  };
  // Years and weeks only when they divide evenly: 90d reads better than 12w6d.
  unit("y", 1000LL * 60 * 60 * 24 * 365, true);
  unit("w", 1000LL * 60 * 60 * 24 * 7, true);
  unit("d", 1000LL * 60 * 60 * 24, false);
  unit("h", 1000LL * 60 * 60, false);
  unit("m", 1000LL * 60, false);
  unit("s", 1000LL, false);
  unit("ms", 1, false);
  return out;
}

}  // namespace

std::string FormatPromDuration(std::chrono::nanoseconds d) {
  // The cast truncates toward zero, so 1.5ms prints as 1ms and anything shorter than a millisecond
  // as 0s.
  return FormatMillis(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

namespace {

// Names the lexer would not read back as a metric identifier.
bool NeedsQuotedMetricName(std::string_view name) {
  if (!IsLegacyMetricName(name)) return true;
  std::string lower;
  // Folds ASCII letters only, independent of the locale, so NaN, ON and Bool are caught as well as
  // their lowercase forms.
  for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "bool" || lower == "on" || lower == "ignoring" || lower == "group_left" ||
         lower == "group_right" || lower == "atan2" || lower == "inf" || lower == "nan";
}

void AppendLabelList(const std::vector<std::string>& labels, std::string& out) {
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ", ";
    // "without" is no label word in the grammar, so it needs quotes to read back.
    bool plain = IsLegacyLabelName(labels[i]) && labels[i] != "without";
    out += plain ? labels[i] : QuoteString(labels[i]);
  }
}

void AppendAt(std::optional<std::int64_t> ts, AtModifier se, std::string& out) {
  // A timestamp takes precedence over start() and end(). With neither set, nothing is appended.
  if (ts) {
    // Exact decimal milliseconds; the same as Prometheus's %.3f of the
    // seconds wherever a double holds them exactly enough.
    std::int64_t ms = *ts;
    // Negating in unsigned arithmetic gives the right magnitude even for the lowest int64, where
    // -ms would overflow. The sign is printed separately because the whole seconds may be 0: -500
    // becomes -0.500.
    std::uint64_t mag = ms < 0 ? 0 - static_cast<std::uint64_t>(ms) : static_cast<std::uint64_t>(ms);
    char buf[64];
    std::snprintf(buf, sizeof buf, " @ %s%llu.%03llu", ms < 0 ? "-" : "",
                  static_cast<unsigned long long>(mag / 1000), static_cast<unsigned long long>(mag % 1000));
    out += buf;
  } else if (se == AtModifier::kStart) {
    out += " @ start()";
  } else if (se == AtModifier::kEnd) {
    out += " @ end()";
  }
}

// The sign is written here and the magnitude formatted apart, so minus five minutes gives " offset
// -5m". A zero offset is the default and prints nothing.
void AppendOffset(std::chrono::nanoseconds off, std::string& out) {
  if (off.count() > 0) {
    out += " offset ";
    out += FormatPromDuration(off);
  } else if (off.count() < 0) {
    out += " offset -";
    out += FormatPromDuration(-off);
  }
}

void AppendSelectorBody(const VectorSelector& vs, std::string& out) {
  std::vector<std::string> parts;
  parts.reserve(vs.matchers.size());
  for (const Matcher& m : vs.matchers) {
    // The equality matcher that repeats vs.name is dropped because the name is printed by itself.
    // Code that renames a selector must change both: name bar with a matcher still on foo prints
    // the two of them. Other conditions on the metric name are kept.
    if (!vs.name.empty() && m.name() == kMetricNameLabel && m.type() == MatchType::kEqual &&
        m.value() == vs.name) {
      continue;
    }
    parts.push_back(m.String());
  }
  // Sorting makes the text independent of the order in which matchers were added.
  std::sort(parts.begin(), parts.end());
  // A name that needs quotes moves inside the braces as the first entry, so that form has braces
  // even without matchers. A plain name stands before them, and with no matchers left it is
  // printed alone.
  bool quoted_name = !vs.name.empty() && NeedsQuotedMetricName(vs.name);
  if (quoted_name) {
    out += '{';
    out += QuoteString(vs.name);
    if (!parts.empty()) out += ", ";
  } else {
    out += vs.name;
    if (parts.empty()) return;
    out += '{';
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ',';
    out += parts[i];
  }
  out += '}';
}

void AppendExtended(const VectorSelector& vs, std::string& out) {
  if (vs.anchored) out += " anchored";
  if (vs.smoothed) out += " smoothed";
}

}  // namespace

// Adds no parentheses for precedence; grouping comes only from ParenExpr nodes. A tree edited by
// hand needs them where it matters: a product whose left side is a bare a + b prints as a + b * c,
// which reads back differently.
void Print(const Expr& node, std::string& out) {
  switch (node.kind()) {
    case NodeKind::kAggregateExpr: {
      auto* n = node.As<AggregateExpr>();
      out += AggregateOpString(n->op);
      // An empty without list is still printed, since it keeps the series' labels apart, while an
      // empty by list means the same as no grouping and is left out.
      if (n->without) {
        out += " without (";
        AppendLabelList(n->grouping, out);
        out += ") ";
      } else if (!n->grouping.empty()) {
        out += " by (";
        AppendLabelList(n->grouping, out);
        out += ") ";
      }
      out += '(';
      if (n->param) {
        Print(*n->param, out);
        out += ", ";
      }
      if (n->expr) Print(*n->expr, out);
      out += ')';
      return;
    }
    case NodeKind::kBinaryExpr: {
      auto* n = node.As<BinaryExpr>();
      // Null unless the left side is a number literal. The left side itself must be set.
      auto* num = n->lhs->As<NumberLiteral>();
      if (n->op == BinaryOp::kPow && num && !num->duration && std::isinf(num->val) && num->val > 0) {
        // "+Inf ^ x" would read back as +(Inf ^ x), a sign over the power.
        out += "Inf";
      } else {
        Print(*n->lhs, out);
      }
      out += ' ';
      out += BinaryOpString(n->op);
      if (n->return_bool) out += " bool";
      const auto& vm = n->matching;
      // An empty on () is kept because it matches series on no labels at all, whereas an empty
      // ignoring () is the default and is omitted. The group modifiers are printed only inside
      // this branch, as they follow on or ignoring.
      if (vm && (!vm->matching_labels.empty() || vm->on)) {
        out += vm->on ? " on (" : " ignoring (";
        AppendLabelList(vm->matching_labels, out);
        out += ')';
        if (vm->card == VectorMatchCardinality::kManyToOne ||
            vm->card == VectorMatchCardinality::kOneToMany) {
          out += vm->card == VectorMatchCardinality::kManyToOne ? " group_left (" : " group_right (";
          AppendLabelList(vm->include, out);
          out += ')';
        }
      }
      out += ' ';
      Print(*n->rhs, out);
      return;
    }
    case NodeKind::kCall: {
      auto* n = node.As<Call>();
      // func must be set by now. Type() tolerates a null func, but printing does not.
      out += n->func->name;
      out += '(';
      for (size_t i = 0; i < n->args.size(); ++i) {
        if (i > 0) out += ", ";
        Print(*n->args[i], out);
      }
      out += ')';
      return;
    }
    case NodeKind::kMatrixSelector: {
      auto* n = node.As<MatrixSelector>();
      const auto* vs = n->vector_selector ? n->vector_selector->As<VectorSelector>() : nullptr;
      if (!vs) return;
      // The modifiers are stored on the inner selector but belong after the range, as in foo[5m]
      // offset 1h. Calling Print on the selector would put them before the bracket, so the pieces
      // are appended one by one.
      AppendSelectorBody(*vs, out);
      out += '[';
      out += FormatPromDuration(n->range);
      out += ']';
      AppendExtended(*vs, out);
      AppendAt(vs->timestamp_ms, vs->start_or_end, out);
      AppendOffset(vs->original_offset, out);
      return;
    }
    case NodeKind::kSubqueryExpr: {
      auto* n = node.As<SubqueryExpr>();
      Print(*n->expr, out);
      out += '[';
      out += FormatPromDuration(n->range);
      out += ':';
      // A zero step means the default resolution and leaves the colon bare, as in [1h:].
      if (n->step.count() != 0) out += FormatPromDuration(n->step);
      out += ']';
      // These are the subquery's own modifiers; those of the inner expression were already printed
      // before the bracket.
      AppendAt(n->timestamp_ms, n->start_or_end, out);
      AppendOffset(n->original_offset, out);
      return;
    }
    case NodeKind::kNumberLiteral: {
      auto* n = node.As<NumberLiteral>();
      // val is in seconds, so 300 becomes 300000 ms and prints as 5m. The bound keeps val * 1000
      // under 9e15, within the range where a double holds whole numbers exactly and llround cannot
      // overflow. NaN and infinities fail the comparison and print as plain numbers.
      if (n->duration && std::fabs(n->val) < 9e12) {
        out += FormatMillis(std::llround(n->val * 1000.0));
      } else {
        out += sdk::core::FormatFloat(n->val, 6);
      }
      return;
    }
    case NodeKind::kParenExpr:
      out += '(';
      Print(*node.As<ParenExpr>()->expr, out);
      out += ')';
      return;
    case NodeKind::kStringLiteral:
      out += QuoteString(node.As<StringLiteral>()->val);
      return;
    case NodeKind::kUnaryExpr: {
      auto* n = node.As<UnaryExpr>();
      out += n->op == UnaryOp::kSub ? '-' : '+';
      Print(*n->expr, out);
      return;
    }
    case NodeKind::kVectorSelector: {
      auto* n = node.As<VectorSelector>();
      AppendSelectorBody(*n, out);
      AppendAt(n->timestamp_ms, n->start_or_end, out);
      AppendExtended(*n, out);
      AppendOffset(n->original_offset, out);
      return;
    }
  }
}

}  // namespace promlib::promql
