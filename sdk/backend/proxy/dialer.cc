/*
 * Wraps each SOCKS dial so that its outcome becomes a histogram observation and, on failure, a log
 * line and an error marked as downstream. DialContext turns away a context that has already ended,
 * times the inner dialer, asks DialResultCode for the label and only then wraps the error. The
 * label is found by matching message texts, so it depends on the wording used by the code that
 * dials. All instances share one histogram family in the default registry, told apart by their
 * data source labels.
 */
#include "sdk/backend/proxy/dialer.h"

#include <prometheus/histogram.h>

#include <chrono>
#include <regex>

#include "sdk/backend/log/log.h"
#include "sdk/backend/metrics/metrics.h"
#include "sdk/experimental/status/status.h"

namespace sdk::backend::proxy {
namespace {

// The registry owns the family; the static pointer keeps it so that later calls don't register the
// name a second time.
prometheus::Family<prometheus::Histogram>& DurationFamily() {
  static prometheus::Family<prometheus::Histogram>* family =
      &prometheus::BuildHistogram()
           .Name("vistrel_secure_socks_requests_duration")
           .Help("Duration of requests to the secure socks proxy")
           .Register(metrics::DefaultRegistry());
  return *family;
}

// Prometheus's default buckets.
const prometheus::Histogram::BucketBoundaries& Buckets() {
  static const prometheus::Histogram::BucketBoundaries b{.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10};
  return b;
}

bool Contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

bool EndsWith(const std::string& s, std::string_view suffix) {
  // The lengths are compared first because the unsigned subtraction would wrap for a text shorter
  // than the suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::string DialResultCode(const core::Error& err) {
  if (!err) return "0";
  // The kind is checked before the text: a plain error saying "connection refused" still gives
  // "dial_error", while a network error wrapped in another is found.
  core::Error op = core::Find(err, core::ErrorKind::kNetOp);
  if (!op) return "dial_error";
  const std::string& text = op.message();
  static const struct {
    const char* part;
    const char* code;
  } replies[] = {
      {"general SOCKS server failure", "1"}, {"connection not allowed by ruleset", "2"},
      {"network unreachable", "3"},          {"host unreachable", "4"},
      {"connection refused", "5"},           {"TTL expired", "6"},
      {"command not supported", "7"},        {"address type not supported", "8"},
  };
  // The table comes before the suffixes and the number, and its first match wins: "connection
  // refused: unknown code: 9" gives "5", not "9".
  for (const auto& r : replies) {
    if (Contains(text, r.part)) return r.code;
  }
  if (EndsWith(text, "EOF")) return "eof_error";
  if (EndsWith(text, "i/o timeout")) return "io_timeout_error";
  if (EndsWith(text, "context canceled") || EndsWith(text, "operation was canceled")) {
    return "context_canceled_error";
  }
  static const std::regex unknown("unknown code: (\\d+)");
  std::smatch m;
  if (std::regex_search(text, m, unknown)) return m[1].str();
  return "socks_unknown_error";
}

InstrumentedSocksDialer::InstrumentedSocksDialer(std::string datasource_name, std::string datasource_type,
                                                 std::shared_ptr<const SocksDialer> dialer)
    : datasource_name_(std::move(datasource_name)),
      datasource_type_(std::move(datasource_type)),
      dialer_(std::move(dialer)) {
  DurationFamily();  // registered with the first dialer, not the first dial
}

core::Result<int> InstrumentedSocksDialer::DialContext(const core::Context& ctx, const std::string& network,
                                                       const std::string& address) {
  const log::Logger logger = log::DefaultLogger().FromContext(ctx);
  if (core::Error err = ctx.Err()) {
    logger.Debug("context cancelled or deadline exceeded, returning context error");
    return err;
  }
  auto start = std::chrono::steady_clock::now();
  auto fd = dialer_->DialContext(ctx, network, address);
  core::Error err = fd.error();
  std::string code = DialResultCode(err);
  if (err) {
    if (core::Error op = core::Find(err, core::ErrorKind::kNetOp)) {
      logger.Error("received opErr from dialer",
                   {"network", network, "addr", address, "opErr", op.message(), "code", code});
    } else {
      logger.Error("received err from dialer", {"network", network, "addr", address, "err", err});
    }
    // Wrapped after the code and the log line are made, so both describe the error as the dialer
    // gave it.
    err = experimental::status::DownstreamError(err);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Add returns the existing histogram when these labels have been seen before, so repeated dials
  // add to one series.
  DurationFamily()
      .Add({{"code", code}, {"datasource", datasource_name_}, {"datasource_type", datasource_type_}},
           Buckets())
      .Observe(secs);
  if (err) return err;
  return fd;
}

}  // namespace sdk::backend::proxy
