// Errors are values: a nil Error means success. An Error carries its own text,
// optional causes (the chain walked by Is/Find) and a kind with a few
// attributes, so callers can classify failures without parsing text.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sdk::core {

enum class ErrorKind : unsigned char {
  kPlain,
  kCanceled,          // the context was cancelled
  kDeadlineExceeded,  // the context's deadline passed (reports a timeout)
  kTimeout,           // an I/O operation timed out
  kNetOp,             // a network operation failed; code = errno
  kURL,               // a request to a URL failed; op = method, detail = URL
  kDNS,               // a name lookup failed; code = 1 when not found
  kTLSCert,           // certificate verification failed
  kEOF,               // end of input
  kUnexpectedEOF,     // input ended early
  kPermission,        // access refused
  kWithSource,        // carries an error source ("plugin" or "downstream")
  kGRPCStatus,        // a gRPC status; code = status code
  kPanic,             // an exception escaped a handler
};

class Error;

struct ErrorData {
  std::string text;
  std::vector<Error> causes;
  ErrorKind kind = ErrorKind::kPlain;
  int code = 0;
  bool timeout = false;
  std::string op;      // kNetOp: operation; kURL: method
  std::string detail;  // kWithSource: source; kURL: URL; kNetOp: address
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorData> data) : data_(std::move(data)) {}

  explicit operator bool() const { return data_ != nullptr; }
  bool nil() const { return data_ == nullptr; }

  // The full text, like Go's Error(); empty for a nil error.
  const std::string& message() const;
  ErrorKind kind() const { return data_ ? data_->kind : ErrorKind::kPlain; }
  int code() const { return data_ ? data_->code : 0; }
  bool reports_timeout() const { return data_ && data_->timeout; }
  const std::string& op() const;
  const std::string& detail() const;
  const std::vector<Error>& causes() const;

  // Identity: two errors are the same when they share their node.
  bool same(const Error& other) const { return data_ == other.data_; }
  const ErrorData* data() const { return data_.get(); }

 private:
  std::shared_ptr<const ErrorData> data_;
};

// errors.New
Error NewError(std::string text);
// An error with an exact text that wraps every given cause ("%w").
Error NewError(std::string text, std::vector<Error> causes);
// fmt.Errorf(prefix + ": %w", cause). A nil cause gives "prefix: <nil>".
Error Wrap(const Error& cause, std::string_view prefix);
// fmt.Errorf(prefix + ": %v", cause): keeps only the text.
Error Describe(const Error& cause, std::string_view prefix);
// errors.Join: texts joined by line feeds, all causes kept; nil when all nil.
Error Join(std::initializer_list<Error> errs);
Error Join(const std::vector<Error>& errs);

Error MakeError(ErrorData data);

// Sentinels.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"
const Error& EOFError();          // "EOF"
const Error& UnexpectedEOF();     // "unexpected EOF"

// Constructors of classified errors.
Error TimeoutError(std::string text);
Error NetOpError(std::string op, std::string address, int err_no, std::string text);
Error URLError(std::string method, std::string url, const Error& cause);
Error DNSError(std::string name, bool not_found, std::string text);
Error TLSCertError(std::string text);
Error PermissionError(std::string text);
Error GRPCStatusError(int code, std::string text);

// Chain walks, outside in, depth first over every cause.
// Is: identity, or for a with-source target any error of the same source.
bool Is(const Error& err, const Error& target);
// The first error of the given kind in the chain, or nil.
Error Find(const Error& err, ErrorKind kind);
bool HasKind(const Error& err, ErrorKind kind);
// A timeout anywhere in the chain: an I/O timeout, a deadline, or a
// network error that reports one.
bool IsTimeout(const Error& err);

}  // namespace sdk::core
