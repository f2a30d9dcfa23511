/*
 * Builds immutable error nodes and searches the chains they form. The constructors fill an
 * ErrorData and pass it to MakeError, which puts it behind a shared pointer to const, so copies of
 * an Error share one node and compare as the same. Wrapping adds a new node whose causes point at
 * the existing ones. Is, Find, HasKind and IsTimeout all rest on Walk, which visits that tree from
 * the outside in.
 */
#include "sdk/core/error.h"

#include <functional>

namespace sdk::core {
namespace {
const std::string kEmpty;
const std::vector<Error> kNoCauses;

// Tests a node before its causes and stops at the first match, so an outer error wins over the
// ones it wraps. A nil error returns false without reaching fn.
bool Walk(const Error& err, const std::function<bool(const Error&)>& fn) {
  if (!err) return false;
  if (fn(err)) return true;
  for (const Error& c : err.causes()) {
    if (Walk(c, fn)) return true;
  }
  return false;
}
}  // namespace

const std::string& Error::message() const { return data_ ? data_->text : kEmpty; }
const std::string& Error::op() const { return data_ ? data_->op : kEmpty; }
const std::string& Error::detail() const { return data_ ? data_->detail : kEmpty; }
const std::vector<Error>& Error::causes() const { return data_ ? data_->causes : kNoCauses; }

Error MakeError(ErrorData data) { return Error(std::make_shared<const ErrorData>(std::move(data))); }

Error NewError(std::string text) {
  ErrorData d;
  d.text = std::move(text);
  return MakeError(std::move(d));
}

Error NewError(std::string text, std::vector<Error> causes) {
  ErrorData d;
  d.text = std::move(text);
  for (auto& c : causes) {
    // Nil causes are dropped, but the text stays exactly as given.
    if (c) d.causes.push_back(std::move(c));
  }
  return MakeError(std::move(d));
}

Error Wrap(const Error& cause, std::string_view prefix) {
  std::string text(prefix);
  text += ": ";
  text += cause ? cause.message() : std::string("<nil>");
  ErrorData d;
  d.text = std::move(text);
  if (cause) d.causes.push_back(cause);
  return MakeError(std::move(d));
}

// Has the same text as Wrap but no causes, so Is and Find cannot reach the original error through
// the result.
Error Describe(const Error& cause, std::string_view prefix) {
  std::string text(prefix);
  text += ": ";
  text += cause ? cause.message() : std::string("<nil>");
  return NewError(std::move(text));
}

Error Join(const std::vector<Error>& errs) {
  ErrorData d;
  for (const Error& e : errs) {
    if (!e) continue;
    // Tests the causes rather than the text, so a first error with an empty message still gets its
    // separator. For {a, nil, b} the text is "a\nb".
    if (!d.causes.empty()) d.text += '\n';
    d.text += e.message();
    d.causes.push_back(e);
  }
  if (d.causes.empty()) return Error();
  return MakeError(std::move(d));
}

Error Join(std::initializer_list<Error> errs) { return Join(std::vector<Error>(errs)); }

const Error& Canceled() {
  // Is compares nodes, so this must stay one shared instance: a second error with the same text
  // would not match.
  static const Error e = MakeError(ErrorData{"context canceled", {}, ErrorKind::kCanceled});
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e =
      MakeError(ErrorData{"context deadline exceeded", {}, ErrorKind::kDeadlineExceeded, 0, true});
  return e;
}

const Error& EOFError() {
  static const Error e = MakeError(ErrorData{"EOF", {}, ErrorKind::kEOF});
  return e;
}

const Error& UnexpectedEOF() {
  static const Error e = MakeError(ErrorData{"unexpected EOF", {}, ErrorKind::kUnexpectedEOF});
  return e;
}

Error TimeoutError(std::string text) {
  return MakeError(ErrorData{std::move(text), {}, ErrorKind::kTimeout, 0, true});
}

Error NetOpError(std::string op, std::string address, int err_no, std::string text) {
  ErrorData d;
  d.kind = ErrorKind::kNetOp;
  d.code = err_no;
  d.op = std::move(op);
  d.detail = std::move(address);
  d.text = std::move(text);
  return MakeError(std::move(d));
}

Error URLError(std::string method, std::string url, const Error& cause) {
  ErrorData d;
  d.kind = ErrorKind::kURL;
  d.op = std::move(method);
  d.detail = std::move(url);
  // Reads d.op and d.detail because the parameters have already been moved from.
  d.text = d.op + " \"" + d.detail + "\": " + (cause ? cause.message() : std::string("<nil>"));
  if (cause) {
    d.causes.push_back(cause);
    // Copies the cause's timeout to this node, so reports_timeout() answers on the URL error
    // itself.
    d.timeout = IsTimeout(cause);
  }
  return MakeError(std::move(d));
}

Error DNSError(std::string name, bool not_found, std::string text) {
  ErrorData d;
  d.kind = ErrorKind::kDNS;
  d.code = not_found ? 1 : 0;
  d.detail = std::move(name);
  d.text = std::move(text);
  return MakeError(std::move(d));
}

Error TLSCertError(std::string text) {
  return MakeError(ErrorData{std::move(text), {}, ErrorKind::kTLSCert});
}

Error PermissionError(std::string text) {
  return MakeError(ErrorData{std::move(text), {}, ErrorKind::kPermission});
}

Error GRPCStatusError(int code, std::string text) {
  return MakeError(ErrorData{std::move(text), {}, ErrorKind::kGRPCStatus, code});
}

bool Is(const Error& err, const Error& target) {
  // Nil matches nil and nothing else; Walk alone would return false for two nils.
  if (!err || !target) return !err && !target;
  if (target.kind() == ErrorKind::kWithSource) {
    return Walk(err, [&](const Error& e) {
      return e.same(target) || (e.kind() == ErrorKind::kWithSource && e.detail() == target.detail());
    });
  }
  return Walk(err, [&](const Error& e) { return e.same(target); });
}

Error Find(const Error& err, ErrorKind kind) {
  Error found;
  // The copy shares its node with the match, so same() holds between the result and the error in
  // the chain.
  Walk(err, [&](const Error& e) {
    if (e.kind() != kind) return false;
    found = e;
    return true;
  });
  return found;
}

// A nil error has no kind here, not even kPlain, although its kind() returns that value.
bool HasKind(const Error& err, ErrorKind kind) { return static_cast<bool>(Find(err, kind)); }

bool IsTimeout(const Error& err) {
  return Walk(err, [](const Error& e) {
    return e.reports_timeout() || e.kind() == ErrorKind::kTimeout || e.kind() == ErrorKind::kDeadlineExceeded;
  });
}

}  // namespace sdk::core
