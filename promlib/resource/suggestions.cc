/*
 * Turns the editor's queries and filters into a label names or label values call to Prometheus.
 * The JSON body is read field by field into a SuggestionRequest. Each query is then expanded and
 * parsed to collect its metric names, and every name is joined with the matchers made from the
 * filters into one match[] selector. The finished call goes through Execute, which supplies the
 * allow-list check, the relaying and the decoding.
 */
#include <algorithm>
#include <charconv>
#include <chrono>

#include "promlib/middleware/middleware.h"
#include "promlib/models/query.h"
#include "promlib/promql/ast.h"
#include "promlib/promql/parser.h"
#include "promlib/resource/resource.h"
#include "promlib/utils/json.h"

namespace promlib::resource {

namespace core = sdk::core;
using sdk::backend::CallResourceRequest;
using sdk::backend::CallResourceResponse;

namespace {

// Names the JSON kind found, the field and the type it needs, so the message points at the wrong
// value.
core::Error WrongType(const utils::RawJSON& v, std::string_view key, std::string_view type) {
  return core::NewError(std::string("json: cannot unmarshal ") + utils::KindName(v.kind) + " into field \"" +
                        std::string(key) + "\" of type " + std::string(type));
}

core::Error ReadString(const utils::RawJSON& v, std::string_view key, std::string& out) {
  if (v.kind == utils::JSONKind::kNull) return {};
  if (v.kind != utils::JSONKind::kString) return WrongType(v, key, "string");
  auto s = utils::StringValue(v);
  if (!s.ok()) return s.error();
  out = std::move(s.value());
  return {};
}

// Reads into a local list first, so out stays as it was when an element fails. A null element
// leaves its fresh string empty: ["up", null] gives "up" and "".
core::Error ReadStrings(const utils::RawJSON& v, std::string_view key, std::vector<std::string>& out) {
  if (v.kind == utils::JSONKind::kNull) return {};
  if (v.kind != utils::JSONKind::kArray) return WrongType(v, key, "[]string");
  auto elems = utils::ArrayElements(v);
  if (!elems.ok()) return elems.error();
  std::vector<std::string> list;
  list.reserve(elems->size());
  for (const auto& e : *elems) {
    std::string s;
    if (core::Error err = ReadString(e, key, s)) return err;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return {};
}

core::Error ReadInt64(const utils::RawJSON& v, std::string_view key, std::int64_t& out) {
  if (v.kind == utils::JSONKind::kNull) return {};
  if (v.kind != utils::JSONKind::kNumber) return WrongType(v, key, "int64");
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
  // The whole text must be consumed. For "10.5" or "1e3" the parse stops at the "." or the "e" and
  // the value is refused instead of being cut to 10 or 1; a number too large for 64 bits is
  // refused through ec.
  if (ec != std::errc() || ptr != v.text.data() + v.text.size()) {
    return core::NewError("json: cannot unmarshal number " + std::string(v.text) + " into field \"" +
                          std::string(key) + "\" of type int64");
  }
  out = n;
  return {};
}

core::Error ReadFilters(const utils::RawJSON& v, std::vector<models::ScopeFilter>& out) {
  if (v.kind == utils::JSONKind::kNull) return {};
  auto filters = models::ReadScopeFilters(v);
  if (!filters.ok()) return filters.error();
  out = std::move(filters.value());
  return {};
}

// The metric names the selectors of one query ask for: the value of every
// "__name__" matcher, whatever its match type.
void CollectMetricNames(const promql::Expr& expr, std::vector<std::string>& names) {
  promql::Inspect(expr, [&](const promql::Expr& node) {
    if (const auto* vs = node.As<promql::VectorSelector>()) {
      for (const auto& m : vs->matchers) {
        if (m.name() == promql::kMetricNameLabel) names.push_back(m.value());
      }
    }
    // Keeps the walk going, so in a query such as rate(a[5m]) / b both selectors are visited.
    return true;
  });
}

}  // namespace

core::Result<SuggestionRequest> ReadSuggestionRequest(std::string_view body) {
  auto doc = utils::ReadJSON(body);
  if (!doc.ok()) return doc.error();
  SuggestionRequest req;
  // A body of null gives the default request: label names, with no queries, filters, times or
  // limit.
  if (doc->kind == utils::JSONKind::kNull) return req;
  if (doc->kind != utils::JSONKind::kObject) {
    return core::NewError(std::string("json: cannot unmarshal ") + utils::KindName(doc->kind) +
                          " into value of type SuggestionRequest");
  }
  auto members = utils::ObjectMembers(*doc);
  if (!members.ok()) return members.error();
  // Members are applied in the order they appear, so of two keys that match the same field the
  // later one wins, unless its value is null. An unknown key leaves err empty and is passed over.
  for (const auto& m : *members) {
    core::Error err;
    if (utils::KeyMatches(m.key, "labelName")) {
      err = ReadString(m.value, "labelName", req.LabelName);
    } else if (utils::KeyMatches(m.key, "queries")) {
      err = ReadStrings(m.value, "queries", req.Queries);
    } else if (utils::KeyMatches(m.key, "scopes")) {
      err = ReadFilters(m.value, req.Scopes);
    } else if (utils::KeyMatches(m.key, "adhocFilters")) {
      err = ReadFilters(m.value, req.AdhocFilters);
    } else if (utils::KeyMatches(m.key, "start")) {
      err = ReadString(m.value, "start", req.Start);
    } else if (utils::KeyMatches(m.key, "end")) {
      err = ReadString(m.value, "end", req.End);
    } else if (utils::KeyMatches(m.key, "limit")) {
      err = ReadInt64(m.value, "limit", req.Limit);
    }
    if (err) return err;
  }
  return req;
}

core::Result<CallResourceResponse> Resource::GetSuggestions(const core::Context& ctx,
                                                            const CallResourceRequest& req) const {
  auto sr = ReadSuggestionRequest(req.Body);
  // A malformed body ends the call with an error before anything is sent to the server.
  if (!sr.ok()) return core::Describe(sr.error(), "error unmarshalling suggestion request");
  auto logger = log_.FromContext(ctx);

  // The editor's queries hold the host's variables; fixed one-minute values
  // are enough to find the metric names.
  using std::chrono::minutes;
  std::vector<std::string> names;
  for (const std::string& query : sr->Queries) {
    auto expanded = models::InterpolateVariables(query, minutes(1), minutes(1), "1m", "15s", minutes(1));
    if (!expanded.ok()) {
      logger.Warn("error parsing selectors", {"error", expanded.error(), "query", query});
      // A query that cannot be expanded or parsed, perhaps because it is still being typed, is
      // logged and skipped; the other queries still count.
      continue;
    }
    promql::ParseOptions opts;
    opts.enable_extended_range_selectors = true;
    auto expr = promql::ParseExpr(*expanded, opts);
    if (!expr.ok()) {
      logger.Warn("error parsing selectors", {"error", expr.error(), "query", *expanded});
      continue;
    }
    CollectMetricNames(**expr, names);
  }
  // Sorting puts equal names side by side, which unique needs in order to drop them. A query like
  // sum(up) / count(up) thus adds one selector, and the parameters come in a stable order.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  auto matchers = models::FiltersToMatchers(sr->Scopes, sr->AdhocFilters);
  if (!matchers.ok()) return core::Describe(matchers.error(), "error converting filters to matchers");

  middleware::Values params;
  // Builds one selector from a name and the shared matchers: "up" with a filter job="a" gives
  // up{job="a"}. Several match[] values widen the result, since the server returns labels of
  // series that match at least one of them.
  auto add_selector = [&](std::string name) {
    // An empty name without matchers would print as "{}", which the server
    // refuses: it narrows nothing, so it is left out.
    if (name.empty() && matchers->empty()) return;
    promql::VectorSelector vs;
    vs.name = std::move(name);
    vs.matchers = *matchers;
    params["match[]"].push_back(vs.String());
  };
  for (std::string& name : names) add_selector(std::move(name));
  // Moving the strings out above leaves the vector's size unchanged, so this still tells whether a
  // name was found. Without names the filters alone form the selector; without names and filters
  // no match[] is sent and the server answers for all its series.
  if (names.empty() && !matchers->empty()) add_selector("");
  if (!sr->Start.empty()) params["start"] = {sr->Start};
  if (!sr->End.empty()) params["end"] = {sr->End};
  // A limit of 0 or less means no limit, so the parameter is left out.
  if (sr->Limit > 0) params["limit"] = {std::to_string(sr->Limit)};

  CallResourceRequest out = req;
  // The suggestion JSON means nothing to Prometheus; relayed, it would be
  // read as a form and its text could add parameters of its own.
  out.Body.clear();
  if (std::string cache = req.GetHTTPHeader("X-Vistrel-Cache"); !cache.empty()) {
    out.Headers = {{"X-Vistrel-Cache", {std::move(cache)}}};
  }
  std::string query = middleware::EncodeForm(params);
  if (!sr->LabelName.empty()) {
    // Prometheus serves label values by GET only, while the labels endpoint also accepts POST, so
    // the names branch keeps the request's method.
    out.Method = "GET";
    // The path holds the label name as it was given, because Execute tests it against the
    // allow-list: a name such as "a/b" or ".." gets the 403 answer. The URL holds the escaped form
    // and carries the query.
    out.Path = "/api/v1/label/" + sr->LabelName + "/values";
    out.URL = "/api/v1/label/" + EscapePath(sr->LabelName) + "/values?" + query;
  } else {
    out.Path = "/api/v1/labels";
    out.URL = "/api/v1/labels?" + query;
  }
  return Execute(ctx, out);
}

}  // namespace promlib::resource
