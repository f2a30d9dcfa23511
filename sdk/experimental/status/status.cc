/*
 * Tags errors with the side at fault, classifies errors by what lies in their cause chain, and
 * turns a chain into an HTTP-like status. The tag is itself an error that wraps the original, so
 * it survives further wrapping and is found again by searching the chain. Apart from errors, a
 * source can be recorded per context: InitSource must run first and its returned context be passed
 * on, after which WithSource writes and ErrorSourceFromContext reads one mutex-guarded holder.
 */
#include "sdk/experimental/status/status.h"

#include <cerrno>
#include <mutex>

namespace sdk::experimental::status {
namespace {

// Held by shared_ptr in the context, so a source set deep in a call is visible to the caller that
// holds the same context. mu guards source.
struct Holder {
  std::mutex mu;
  Source source = Source::Plugin();
};

const core::ContextKey<std::shared_ptr<Holder>> kHolder("status.sourceHolder");

constexpr int kGRPCCancelled = 1;

}  // namespace

// The source goes into detail unchecked, even when invalid. A nil err adds no cause but still
// gives an error of this kind, which IsDownstreamError uses as a pattern to match against.
core::Error NewErrorWithSource(const core::Error& err, const Source& source) {
  core::ErrorData d;
  d.text = err.message();
  d.kind = core::ErrorKind::kWithSource;
  d.detail = source.raw();
  if (err) d.causes.push_back(err);
  return core::MakeError(std::move(d));
}

core::Error DownstreamError(const core::Error& err) { return NewErrorWithSource(err, Source::Downstream()); }
core::Error PluginError(const core::Error& err) { return NewErrorWithSource(err, Source::Plugin()); }

core::Error DownstreamErrorf(std::string text, std::vector<core::Error> causes) {
  return DownstreamError(core::NewError(std::move(text), std::move(causes)));
}

std::optional<Source> SourceOf(const core::Error& err) {
  core::Error e = core::Find(err, core::ErrorKind::kWithSource);
  if (!e) return std::nullopt;
  return Source(e.detail());
}

// Cancellation comes in two forms: the core sentinel in the chain, or a gRPC status with code 1.
// Only the first gRPC status found is looked at.
bool IsCancelledError(const core::Error& err) {
  if (core::Is(err, core::Canceled())) return true;
  core::Error g = core::Find(err, core::ErrorKind::kGRPCStatus);
  return g && g.code() == kGRPCCancelled;
}

// A plugin tag does not overrule the checks that follow the tag test: a cancellation wrapped by
// PluginError still counts as downstream.
bool IsDownstreamError(const core::Error& err) {
  if (!err) return false;
  // The pattern has no text or cause of its own; the match rests on the source.
  if (core::Is(err, NewErrorWithSource(core::Error(), Source::Downstream()))) return true;
  if (core::IsTimeout(err)) return true;
  return IsCancelledError(err);
}

bool IsDownstreamHTTPError(const core::Error& err) {
  if (IsDownstreamError(err)) return true;
  core::Error net = core::Find(err, core::ErrorKind::kNetOp);
  if (net) {
    int c = net.code();
    if (c == ECONNRESET || c == ECONNREFUSED || c == EHOSTUNREACH || c == ENETUNREACH) return true;
  }
  core::Error dns = core::Find(err, core::ErrorKind::kDNS);
  if (dns && dns.code() == 1) return true;
  if (core::HasKind(err, core::ErrorKind::kTLSCert)) return true;
  // An end of input inside a network operation or a URL request.
  for (core::ErrorKind outer : {core::ErrorKind::kNetOp, core::ErrorKind::kURL}) {
    // Searching from o rather than err is what leaves a bare end of input out: it counts only
    // beneath a network or URL error.
    core::Error o = core::Find(err, outer);
    if (o && (core::HasKind(o, core::ErrorKind::kEOF) || core::HasKind(o, core::ErrorKind::kUnexpectedEOF))) {
      return true;
    }
  }
  return false;
}

core::Context InitSource(const core::Context& ctx) {
  return ctx.WithValue(kHolder, std::make_shared<Holder>());
}

// Changes the shared holder in place, so no new context is returned; a later call replaces the
// earlier source.
core::Error WithSource(const core::Context& ctx, const Source& source) {
  const auto* h = ctx.Value(kHolder);
  if (h == nullptr || !*h) return core::NewError("the provided context does not have a status source");
  std::lock_guard<std::mutex> lock((*h)->mu);
  (*h)->source = source;
  return core::Error();
}

Source ErrorSourceFromContext(const core::Context& ctx) {
  const auto* h = ctx.Value(kHolder);
  // Same answer as a fresh holder gives, so reading needs no error path.
  if (h == nullptr || !*h) return Source::Plugin();
  std::lock_guard<std::mutex> lock((*h)->mu);
  return (*h)->source;
}

namespace {
// Timeouts are tested first because they can sit inside URL or network errors: a URL error
// directly around a timeout gives 504, not 502. A result of 500 means undecided, and
// StatusFromError then goes on to the causes.
int GuessStatus(const core::Error& e) {
  if (e.reports_timeout() || e.kind() == core::ErrorKind::kTimeout ||
      e.kind() == core::ErrorKind::kDeadlineExceeded) {
    return 504;
  }
  for (const core::Error& c : e.causes()) {
    if (c.reports_timeout() || c.kind() == core::ErrorKind::kTimeout ||
        c.kind() == core::ErrorKind::kDeadlineExceeded) {
      return 504;
    }
  }
  if (e.kind() == core::ErrorKind::kPermission) return 401;
  if (core::HasKind(e, core::ErrorKind::kURL) || core::HasKind(e, core::ErrorKind::kNetOp)) return 502;
  return 500;
}
}  // namespace

int StatusFromError(const core::Error& err) {
  // Outside in; the first guess other than 500 wins.
  std::vector<core::Error> stack{err};
  while (!stack.empty()) {
    // A copy, since the erase destroys the element and e's causes are still read afterwards.
    core::Error e = stack.front();
    stack.erase(stack.begin());
    if (!e) continue;
    int g = GuessStatus(e);
    if (g != 500) return g;
    // Causes go in front, in order, making the walk depth-first: everything under the first cause
    // is tried before the second cause.
    stack.insert(stack.begin(), e.causes().begin(), e.causes().end());
  }
  return 500;
}

std::string StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    // Also reached by gaps within the accepted range: 299 passes IsValidStatus but has no phrase
    // here.
    default:
      return "Internal Server Error";
  }
}

}  // namespace sdk::experimental::status
