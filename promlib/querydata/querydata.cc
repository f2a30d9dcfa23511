/*
 * Answers a batch of Prometheus queries. Execute spreads them over a bounded set of workers; a
 * query is parsed, then sent as up to three HTTP requests (instant, range, exemplar) that can run
 * side by side and merge into one result. Request passes an answer to ParseResponse, which turns
 * the body into frames, adds names, step and statistics, and then thins exemplars, which relies on
 * the step set before. A failed query is reported in its own result and does not end the batch.
 * Workers share the list of results and requests the merged result, both behind a mutex.
 */
#include "promlib/querydata/querydata.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "promlib/converter/reader.h"
#include "sdk/backend/tracing/tracing.h"
#include "sdk/config/config.h"
#include "sdk/core/executor.h"
#include "sdk/core/format.h"

namespace promlib::querydata {

namespace httpclient = sdk::backend::httpclient;
namespace status = sdk::experimental::status;
using sdk::backend::DataResponse;
using sdk::backend::log::Logger;
using sdk::core::Context;
using sdk::core::Error;
using sdk::core::NewError;
using sdk::data::Field;
using sdk::data::Frame;

namespace {

// Workers per batch when the context has no config or its count cannot be read.
constexpr int kDefaultConcurrency = 10;
// Bytes of an unexpected answer's body that are quoted in the log and the error.
constexpr std::size_t kErrorBodyLimit = 1024;

struct StatRow {
  const char* metric;
  const char* display;
  const char* unit;
};
// Metrics of the Server-Timing header that become query statistics; a name not listed here is
// ignored. ParseQueryStats fills a row at most once per answer.
constexpr StatRow kStatRows[] = {
    {"querier_wall_time", "Querier wall time", "ms"},
    {"response_time", "Response time", "ms"},
    {"bytes_processed", "Bytes processed", "decbytes"},
    {"samples_processed", "Samples processed", "short"},
    {"equivalent_samples_read", "Equivalent samples read", "short"},
};

std::string PrefixOf(const std::string& kind) {
  if (kind == models::RangeQueryType) return "Range: ";
  if (kind == models::InstantQueryType) return "Instant: ";
  if (kind == models::ExemplarQueryType) return "Exemplar: ";
  return "";
}

// Compiled on first use and shared by the workers; matching on a const RE2 is thread-safe. The
// lazy group stops at the nearest closing braces, so "{{a}} {{b}}" gives two matches.
const RE2& LegendPattern() {
  static const RE2 re("\\{\\{\\s*(.+?)\\s*\\}\\}");
  return re;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string ReplaceFirst(std::string s, std::string_view what) {
  auto pos = s.find(what);
  if (pos != std::string::npos) s.erase(pos, what.size());
  return s;
}

// Renders the metric up with job api as up{job="api"}. With no label besides the name it is the
// bare name, and with none at all "{}", which GetName takes as the sign to fall back on the
// expression.
std::string MetricNameFromLabels(const sdk::data::Labels& labels) {
  // Every k="v" part goes into one buffer, and their places in it are
  // sorted: a matrix answer names thousands of frames this way, and the
  // buffers are kept per thread so that a name costs one allocation.
  thread_local std::string buf;
  thread_local std::vector<std::pair<std::size_t, std::size_t>> parts;
  buf.clear();
  parts.clear();
  std::string_view name;
  bool has_name = false;
  for (const auto& [k, v] : labels) {
    if (k == "__name__") {
      name = v;
      has_name = true;
      continue;
    }
    // Offsets rather than views, since a growing buffer can move.
    const std::size_t at = buf.size();
    buf += k;
    buf += '=';
    sdk::core::AppendQuote(buf, v);
    parts.emplace_back(at, buf.size() - at);
  }
  if (parts.empty()) return has_name ? std::string(name) : "{}";
  auto text = [](const std::pair<std::size_t, std::size_t>& p) {
    return std::string_view(buf).substr(p.first, p.second);
  };
  // Names come sorted, and so do their parts unless a name continues
  // another with a character before '=' (a digit).
  auto before = [&](const auto& a, const auto& b) { return text(a) < text(b); };
  // For job and job2, "job2=" sorts before "job=" because '2' is below '='.
  if (!std::is_sorted(parts.begin(), parts.end(), before)) std::sort(parts.begin(), parts.end(), before);
  std::string out;
  out.reserve(name.size() + buf.size() + 2 * parts.size() + 1);
  out += name;
  out += '{';
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ", ";
    out += text(parts[i]);
  }
  out += '}';
  // A rare huge label set would otherwise stay held by the thread.
  if (buf.capacity() > (64u << 10)) std::string().swap(buf);
  return out;
}

std::string ExecutedQueryString(const models::Query& q) {
  return "Expr: " + q.Expr + "\nStep: " + sdk::core::FormatDuration(q.Step);
}

// Drops fractions of a millisecond: 1.5 ms becomes 1.
std::int64_t StepMillis(const models::Query& q) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(q.Step).count();
}

// from_chars takes no leading plus, so one is removed first. The text must be a number to its end:
// "12ms" gives nullopt, as do an empty text and a value out of range.
std::optional<double> ParseFloat(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::shared_ptr<Frame> EmptyFrame() { return std::make_shared<Frame>(); }

// The span of one step of the work; ends when it goes out of scope.
class ScopedSpan {
 public:
  // Work inside the step must be started with ctx() for its spans to nest under this one.
  ScopedSpan(const Context& ctx, const std::string& name,
             const std::vector<sdk::backend::tracing::Attribute>& attrs = {}) {
    auto [c, s] = sdk::backend::tracing::DefaultTracer().Start(ctx, name, attrs);
    ctx_ = std::move(c);
    span_ = std::move(s);
  }
  ~ScopedSpan() {
    if (span_) span_->End();
  }
  ScopedSpan(const ScopedSpan&) = delete;
  ScopedSpan& operator=(const ScopedSpan&) = delete;
  const Context& ctx() const { return ctx_; }
  sdk::backend::tracing::Span* span() const { return span_.get(); }

 private:
  Context ctx_;
  std::shared_ptr<sdk::backend::tracing::Span> span_;
};

// A failed close is logged and changes nothing in the outcome. Dropping the body afterwards makes
// a second call a no-op, which Request relies on after ParseResponse has closed it.
void CloseBody(httpclient::Response& resp, const Logger& logger, std::string_view message, const char* key,
               bool as_error = false) {
  if (!resp.Body) return;
  if (Error err = resp.Body->Close()) {
    if (as_error) {
      logger.Error(message, {key, err});
    } else {
      logger.Warn(message, {key, err});
    }
  }
  resp.Body.reset();
}

// Closes the body once the answer is read and its span has ended.
class CloseAfterReading {
 public:
  CloseAfterReading(httpclient::Response& resp, const Logger& logger) : resp_(resp), logger_(logger) {}
  CloseAfterReading(const CloseAfterReading&) = delete;
  CloseAfterReading& operator=(const CloseAfterReading&) = delete;
  ~CloseAfterReading() { CloseBody(resp_, logger_, "Failed to close response body", "err", true); }

 private:
  httpclient::Response& resp_;
  const Logger& logger_;
};

// Bytes delivered along with an error still count. A read of nothing without an error also stops
// the loop, which could otherwise spin.
std::string ReadPrefix(httpclient::ReadCloser& body, std::size_t limit) {
  std::string out(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    auto r = body.Read(out.data() + got, limit - got);
    got += r.n;
    if (r.err) break;
    if (r.n == 0) break;
  }
  out.resize(got);
  return out;
}

// Merges a range or instant outcome into the query's result.
void AddDataResponse(DataResponse& into, DataResponse&& from) {
  // Errors of several kinds are joined with a space, while the status follows the failed outcome
  // merged last and the source is worked out anew from that status. Frames are taken over even
  // from a failed outcome.
  if (from.Error) {
    if (into.Error) {
      into.Error = NewError(into.Error.message() + " " + from.Error.message(), {from.Error});
    } else {
      into.Error = from.Error;
    }
    into.Status = from.Status;
    into.ErrorSource = SourceFromHTTPStatus(from.Status);
  }
  for (auto& f : from.Frames) into.Frames.push_back(std::move(f));
}

std::string AttrText(const models::SpanAttributeValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  std::string out;
  for (const auto& s : std::get<std::vector<std::string>>(v)) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// The result of a query that never ran because the host gave up first.
DataResponse CancelledResult(const Context& ctx) {
  DataResponse r;
  r.Error = ctx.Err() ? ctx.Err() : sdk::core::Canceled();
  r.Status = status::StatusFromError(r.Error);
  r.ErrorSource = status::Source::Downstream();
  return r;
}

}  // namespace

// The listed codes complain about the request itself, such as its method (405), its size (413,
// 414) or its headers (431), so they count as plugin errors. Others, 404 and 500 among them, are
// put down to the server.
status::Source SourceFromHTTPStatus(int code) {
  switch (code) {
    case 405:
    case 406:
    case 412:
    case 413:
    case 414:
    case 416:
    case 417:
    case 426:
    case 431:
    case 501:
      return status::Source::Plugin();
    default:
      return status::Source::Downstream();
  }
}

// Without a legend the name is the full metric name; "__auto" yields an empty name for a labelled
// series, so that no display name is set; otherwise the legend is a template. With job api and no
// env label, "{{job}}-{{ env }}" gives "api-".
std::string GetName(const models::Query& q, const Field& field) {
  static const sdk::data::Labels kNoLabels;
  const sdk::data::Labels& labels = field.Labels ? *field.Labels : kNoLabels;
  std::string name = MetricNameFromLabels(labels);
  if (q.LegendFormat == "__auto") {
    if (!labels.empty()) name.clear();
  } else if (!q.LegendFormat.empty()) {
    const std::string& legend = q.LegendFormat;
    std::string out;
    re2::StringPiece input(legend);
    re2::StringPiece match;
    std::size_t pos = 0;
    while (pos <= legend.size() &&
           LegendPattern().Match(input, pos, legend.size(), RE2::UNANCHORED, &match, 1)) {
      // match points into legend, so the distance between the two is its position.
      std::size_t start = static_cast<std::size_t>(match.data() - legend.data());
      out.append(legend, pos, start - pos);
      // "{{ job }}" becomes " job " and, trimmed, the label key job. An unknown label adds
      // nothing.
      std::string label = ReplaceFirst(ReplaceFirst(std::string(match.data(), match.size()), "{{"), "}}");
      auto it = labels.find(std::string(TrimSpace(label)));
      if (it != labels.end()) out += it->second;
      pos = start + match.size();
      if (match.empty()) break;
    }
    if (pos < legend.size()) out.append(legend, pos, std::string::npos);
    name = std::move(out);
  }
  // A series without labels and without a legend template shows its query text.
  if (name == "{}") name = q.Expr;
  return name;
}

namespace {

// The time field's config is the same for every frame of a query; frames
// share one copy of it.
sdk::data::Boxed<sdk::data::FieldConfig> IntervalConfig(const models::Query& q) {
  sdk::data::FieldConfig interval;
  // Milliseconds, the unit in which the exemplar Framer reads the step back.
  interval.Interval = static_cast<double>(StepMillis(q));
  return interval;
}

void AddMetadataToMultiFrame(const models::Query& q, Frame& frame,
                             const sdk::data::Boxed<sdk::data::FieldConfig>& interval) {
  // Comes before the field count check, because ParseResponse dereferences the meta of a frame
  // with fewer fields too.
  if (!frame.Meta) frame.Meta.emplace();
  if (frame.Fields.size() < 2) return;
  frame.Fields[0]->Config = interval;
  Field& value = *frame.Fields[1];
  std::string name = GetName(q, value);
  if (!name.empty()) value.Config.emplace().DisplayNameFromDS = std::move(name);
  // Heatmap cells keep their field name; other value fields take the metric's name, if the series
  // has one.
  if (std::as_const(frame.Meta)->Type != "heatmap-cells" && value.Labels) {
    auto it = value.Labels->find("__name__");
    if (it != value.Labels->end()) value.Name = it->second;
  }
}

}  // namespace

void AddMetadataToMultiFrame(const models::Query& q, Frame& frame) {
  AddMetadataToMultiFrame(q, frame, IntervalConfig(q));
}

// Reads entries such as "response_time;dur=12.5, bytes_processed;val=2048": commas separate
// entries, semicolons their parameters. For a range query the first becomes "Range: Response time"
// with 12.5 ms. Of several values for one metric the first readable one wins, across header lines
// as well, and the result follows the header's order.
std::vector<sdk::data::QueryStat> ParseQueryStats(const sdk::backend::Header& header,
                                                  const std::string& kind) {
  std::vector<sdk::data::QueryStat> stats;
  const auto* values = header.Values("Server-Timing");
  if (values == nullptr) return stats;
  bool taken[std::size(kStatRows)] = {};
  std::string prefix = PrefixOf(kind);
  for (const std::string& value : *values) {
    std::string_view rest = value;
    while (true) {
      std::size_t comma = rest.find(',');
      std::string_view entry = rest.substr(0, comma);
      std::vector<std::string_view> parts;
      while (true) {
        std::size_t semi = entry.find(';');
        // Runs at least once, so parts[0] exists even for an empty entry.
        parts.push_back(entry.substr(0, semi));
        if (semi == std::string_view::npos) break;
        entry = entry.substr(semi + 1);
      }
      std::string_view metric = TrimSpace(parts[0]);
      for (std::size_t row = 0; row < std::size(kStatRows); ++row) {
        if (taken[row] || metric != kStatRows[row].metric) continue;
        for (std::size_t i = 1; i < parts.size(); ++i) {
          std::string_view p = TrimSpace(parts[i]);
          std::size_t eq = p.find('=');
          if (eq == std::string_view::npos) continue;
          std::string_view key = p.substr(0, eq);
          if (key != "dur" && key != "val") continue;
          auto v = ParseFloat(p.substr(eq + 1));
          // An unreadable number leaves the row free for the next parameter or a later entry.
          if (!v) continue;
          sdk::data::QueryStat stat;
          stat.DisplayName = prefix + kStatRows[row].display;
          stat.Unit = kStatRows[row].unit;
          stat.Value = *v;
          stats.push_back(std::move(stat));
          taken[row] = true;
          break;
        }
      }
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  return stats;
}

// exemplar_sampler_ holds a factory, not a sampler: answers can be processed in parallel, and each
// needs buckets and totals of its own.
QueryData::QueryData(client::Client client, Logger logger, std::int64_t id, std::string url,
                     std::string time_interval, sdk::experimental::featuretoggles::FeatureToggles toggles)
    : interval_calculator_(intervalv2::NewCalculator()),
      client_(std::move(client)),
      log_(std::move(logger)),
      id_(id),
      url_(std::move(url)),
      time_interval_(std::move(time_interval)),
      exemplar_sampler_(exemplar::NewStandardDeviationSampler),
      feature_toggles_(std::move(toggles)) {}

sdk::core::Result<std::shared_ptr<QueryData>> New(httpclient::ClientPtr http_client, std::string http_method,
                                                  std::string query_timeout, std::string time_interval,
                                                  Logger logger,
                                                  const sdk::backend::DataSourceInstanceSettings& settings,
                                                  sdk::experimental::featuretoggles::FeatureToggles toggles) {
  client::Client c(std::move(http_client), std::move(http_method), settings.URL, std::move(query_timeout));
  return std::make_shared<QueryData>(std::move(c), std::move(logger), settings.ID, settings.URL,
                                     std::move(time_interval), std::move(toggles));
}

// Blocks until the started queries are done. A problem with the configured count is logged and the
// default kept. Failures stay in the responses per RefID, so the returned Result itself holds no
// error.
sdk::core::Result<sdk::backend::QueryDataResponse> QueryData::Execute(
    const Context& ctx, const sdk::backend::QueryDataRequest& req) const {
  auto alert = req.Headers.find("FromAlert");
  bool from_alert = alert != req.Headers.end() && alert->second == "true";
  Logger logger = log_.FromContext(ctx);
  logger.Debug("Begin query execution", {"fromAlert", from_alert});

  sdk::backend::QueryDataResponse response;
  const std::size_t n = req.Queries.size();

  int concurrency = kDefaultConcurrency;
  auto cfg = sdk::config::VistrelConfigFromContext(ctx);
  Error cfg_err;
  if (cfg) {
    auto count = cfg->ConcurrentQueryCount();
    if (count.ok()) {
      concurrency = *count;
    } else {
      cfg_err = count.error();
    }
  } else {
    cfg_err = NewError("config not found in context");
  }
  if (cfg_err) {
    logger.Debug("Concurrent Query Count read/parse error: " + cfg_err.message(),
                 {"prometheusRunQueriesInParallel"});
  }
  if (n == 0) return response;

  // One slot per query, in request order; a slot left empty marks a query that did not start.
  std::vector<std::optional<DataResponse>> results(n);
  std::mutex results_mu;
  // Named rather than structured bindings: clang before 16 cannot capture
  // those in lambdas, and the sanitizer builds use clang 14.
  auto cancellable = sdk::core::WithCancel(ctx);
  const sdk::core::Context& job_ctx = cancellable.first;
  auto& cancel = cancellable.second;
  // The lock covers storing the result, not the query, or the workers would wait for one another.
  auto run = [&](std::size_t i) {
    std::optional<DataResponse> r = HandleQuery(job_ctx, logger, req.Queries[i], from_alert);
    std::lock_guard<std::mutex> lock(results_mu);
    results[i] = std::move(r);
  };

  if (n == 1) {
    run(0);
  } else {
    // With 25 queries and a count of 10 there are up to 10 workers, with 3 queries up to 3; a
    // count of zero or less allows one worker per query.
    std::size_t workers =
        concurrency <= 0 ? n : std::min<std::size_t>(static_cast<std::size_t>(concurrency), n);
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
      // Checked before an index is taken, so after a cancellation the workers take no further
      // queries. fetch_add hands an index to just one of them.
      while (!job_ctx.Err()) {
        std::size_t i = next.fetch_add(1);
        if (i >= n) return;
        run(i);
      }
    };
    sdk::core::TaskGroup group;
    // Starts at 1 because the calling thread is a worker too; the batch gets done even if no other
    // can be had.
    for (std::size_t w = 1; w < workers; ++w) {
      // Without another worker the ones there are share the queries.
      if (!group.TryRun(worker)) break;
    }
    worker();
    // The workers use locals of this function by reference, so they must be done before it goes
    // on.
    group.Wait();
  }
  cancel();

  // Queries may share a RefID. The later result then replaces the earlier, but a query that did
  // not start does not displace an answer that is already there.
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& ref = req.Queries[i].RefID;
    if (results[i]) {
      response.Responses[ref] = std::move(*results[i]);
    } else if (!response.Responses.count(ref)) {
      // Never leave a query without an answer: one the host cancelled before
      // it could start says so.
      response.Responses[ref] = CancelledResult(ctx);
    }
  }
  return response;
}

std::optional<DataResponse> QueryData::HandleQuery(const Context& ctx, const Logger& logger,
                                                   const sdk::backend::DataQuery& query,
                                                   bool from_alert) const {
  ScopedSpan span(ctx, "datasource.prometheus");
  models::SpanAttributes attrs;
  auto parsed =
      models::Parse(span.ctx(), logger, &attrs, query, time_interval_, *interval_calculator_, from_alert);
  // Done before the parse result is looked at, so a failed parse leaves its attributes on the span
  // too.
  if (span.span() != nullptr && !attrs.empty()) {
    std::vector<sdk::backend::tracing::Attribute> list;
    for (const auto& a : attrs) list.push_back({a.key, AttrText(a.value)});
    span.span()->SetAttributes(list);
  }
  if (!parsed.ok()) {
    DataResponse r;
    r.Error = parsed.error();
    // Keeps the source the error carries; without one, a query that cannot be parsed counts as a
    // plugin error.
    r.ErrorSource = status::SourceOf(r.Error).value_or(status::Source::Plugin());
    return r;
  }
  return Fetch(span.ctx(), logger, *parsed);
}

// Sends the kinds the query asks for and waits for them. Frames are appended as the requests
// finish, so their order across kinds is not fixed.
DataResponse QueryData::Fetch(const Context& ctx, const Logger& logger, const models::Query& q) const {
  auto range = q.TimeRange();
  logger.Debug("Sending query",
               {"start", client::FormatTime(range.Start), "end", client::FormatTime(range.End), "step",
                sdk::core::FormatDuration(q.Step), "query", q.Expr});
  DataResponse result;
  std::mutex mu;
  std::vector<std::string> kinds;
  if (q.InstantQuery) kinds.emplace_back(models::InstantQueryType);
  if (q.RangeQuery) kinds.emplace_back(models::RangeQueryType);
  if (q.ExemplarQuery) kinds.emplace_back(models::ExemplarQueryType);

  auto task = [&](const std::string& kind) {
    DataResponse outcome = Request(ctx, logger, q, kind);
    std::lock_guard<std::mutex> lock(mu);
    // A failed exemplar request is logged but does not spoil the instant or range result.
    if (kind == models::ExemplarQueryType) {
      if (outcome.Error) logger.Error("Exemplar query failed", {"query", q.Expr, "err", outcome.Error});
      for (auto& f : outcome.Frames) result.Frames.push_back(std::move(f));
    } else {
      AddDataResponse(result, std::move(outcome));
    }
  };
  sdk::core::TaskGroup group;
  // kinds is complete by now and must not change, as the tasks hold references to its elements.
  // The last kind is left for this thread. Writing i + 1 keeps the bound from wrapping when kinds
  // is empty.
  for (std::size_t i = 0; i + 1 < kinds.size(); ++i) {
    const std::string& kind = kinds[i];
    // Without another worker this request runs here, before the next.
    if (!group.TryRun([&task, &kind] { task(kind); })) task(kind);
  }
  if (!kinds.empty()) task(kinds.back());
  group.Wait();
  return result;
}

DataResponse QueryData::Request(const Context& ctx, const Logger& logger, const models::Query& q,
                                const std::string& kind) const {
  sdk::core::Result<httpclient::Response> sent = kind == models::RangeQueryType ? client_.QueryRange(ctx, q)
                                                 : kind == models::InstantQueryType
                                                     ? client_.QueryInstant(ctx, q)
                                                     : client_.QueryExemplars(ctx, q);
  DataResponse outcome;
  if (!sent.ok()) {
    // A request that got no answer at all is reported as 502 from downstream.
    outcome.Error = sent.error();
    outcome.Status = 502;
    outcome.ErrorSource = status::Source::Downstream();
    return outcome;
  }
  httpclient::Response& resp = *sent;
  const char* close_message = kind == models::RangeQueryType ? "Failed to close query range response body"
                                                             : "Failed to close response body";
  // A failed health check reports just the status line, such as "503 Service Unavailable", without
  // reading the body.
  if (kind == models::InstantQueryType && q.RefId == kHealthCheckRefID && resp.StatusCode != 200) {
    std::string line = resp.Status;
    if (line.empty()) line = std::to_string(resp.StatusCode) + " " + status::StatusText(resp.StatusCode);
    outcome.Error = NewError(line);
    outcome.Status = resp.StatusCode;
    CloseBody(resp, logger, close_message, "error");
    return outcome;
  }
  outcome = ParseResponse(ctx, logger, q, kind, resp);
  CloseBody(resp, logger, close_message, "error");
  return outcome;
}

DataResponse QueryData::ParseResponse(const Context& ctx, const Logger& logger, const models::Query& q,
                                      const std::string& kind, httpclient::Response& resp) const {
  // Declared before the span, so it is destroyed after it: the span ends first and does not
  // include closing the body.
  const CloseAfterReading close(resp, logger);
  ScopedSpan span(ctx, "datasource.prometheus.parseResponse");
  const int code = resp.StatusCode;
  DataResponse outcome;
  // Prometheus also answers 400, 422 and 503 with a JSON body that describes the error, so these
  // go through the same reader as a success.
  if ((code >= 200 && code <= 299) || code == 400 || code == 422 || code == 503) {
    Error read_err;
    if (resp.Body) {
      httpclient::ReadCloser& body = *resp.Body;
      outcome = converter::ReadPrometheusStyleResult(
          [&body](char* p, std::size_t len) {
            auto r = body.Read(p, len);
            converter::BodyRead out;
            out.n = r.n;
            // End of file is the normal end and is not passed on as an error; another error is.
            // The bytes of that last read count either way.
            if (r.err) {
              out.end = true;
              if (!sdk::core::Is(r.err, sdk::core::EOFError())) out.err = std::move(r.err);
            }
            return out;
          },
          resp.ContentLength > 0 ? static_cast<std::size_t>(resp.ContentLength) : 0, &read_err);
    } else {
      outcome = converter::ReadPrometheusStyleResult(std::string());
    }
    if (read_err) {
      // A body cut short must not pass for a complete answer.
      outcome = DataResponse();
      outcome.Error = read_err;
      outcome.ErrorSource = status::Source::Downstream();
      outcome.Frames.push_back(EmptyFrame());
    }
    outcome.Status = code;
    if (outcome.Frames.empty() && !q.ExemplarQuery) outcome.Frames.push_back(EmptyFrame());
    const auto interval = IntervalConfig(q);
    // Must precede ProcessExemplars, whose step comes from the interval set here. It also gives
    // each frame the meta that is dereferenced next.
    for (auto& f : outcome.Frames) AddMetadataToMultiFrame(q, *f, interval);
    if (!outcome.Frames.empty()) {
      // The first frame speaks for the whole answer; the others get no query text or statistics
      // here.
      sdk::data::FrameMeta& meta = *outcome.Frames.front()->Meta;
      meta.ExecutedQueryString = ExecutedQueryString(q);
      (void)converter::SetCustomValue(meta, "calculatedMinStep", std::to_string(StepMillis(q)));
      auto stats = ParseQueryStats(resp.Header, kind);
      meta.Stats.insert(meta.Stats.end(), stats.begin(), stats.end());
    }
    // Skipped on an error, since a thinned result carries over frames and status alone.
    if (!outcome.Error) outcome = ProcessExemplars(span.ctx(), std::move(outcome));
    return outcome;
  }
  // Other codes are not parsed; the start of the body is quoted, and an empty frame carries the
  // query text.
  std::string prefix = resp.Body ? ReadPrefix(*resp.Body, kErrorBodyLimit) : std::string();
  logger.Error("Unexpected response received", {"status", code, "body", prefix});
  outcome.Error = NewError("unexpected response with status code " + std::to_string(code) + ": " + prefix);
  outcome.Status = code;
  outcome.ErrorSource = SourceFromHTTPStatus(code);
  auto frame = EmptyFrame();
  AddMetadataToMultiFrame(q, *frame, IntervalConfig(q));
  frame->Meta->ExecutedQueryString = ExecutedQueryString(q);
  outcome.Frames.push_back(std::move(frame));
  return outcome;
}

DataResponse QueryData::ProcessExemplars(const Context& ctx, DataResponse dr) const {
  ScopedSpan span(ctx, "datasource.prometheus.processExemplars");
  bool any = false;
  for (const auto& f : dr.Frames) {
    if (f && exemplar::Framer::IsExemplarFrame(*f)) {
      any = true;
      break;
    }
  }
  // Answers without exemplar frames come out unchanged; skip the pass.
  if (!any) return dr;
  exemplar::Framer framer(exemplar_sampler_());
  // Other frames pass through in order; the merged exemplar frame comes last, with the meta of the
  // first exemplar frame.
  for (auto& f : dr.Frames) framer.AddFrame(std::move(f));
  DataResponse out;
  out.Frames = framer.Frames();
  out.Status = dr.Status;
  return out;
}

}  // namespace promlib::querydata
