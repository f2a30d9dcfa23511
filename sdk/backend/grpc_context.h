// Bridges a gRPC server call to the handler's Context: the host's
// cancellation, the incoming metadata and the caller's trace context.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>

#include "sdk/core/context.h"
#include "sdk/core/error.h"

namespace sdk::backend {

// The call's Context ends when the call does, at the host's deadline, or
// when gRPC reports the host's cancellation through Cancel.
class CallContext {
 public:
  explicit CallContext(const grpc::ServerContextBase& sc);
  ~CallContext();
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;
  const core::Context& ctx() const { return ctx_; }
  // Safe from any thread, at any time during the call.
  void Cancel() const { cancel_(); }

 private:
  core::Context ctx_;
  core::CancelFunc cancel_;
};

// A handler error as a gRPC status: errors with a source become UNKNOWN with
// an error-info detail {"errorSource": source}; gRPC status errors keep
// their code; anything else is UNKNOWN with its text.
grpc::Status ToGRPCStatus(const core::Error& err);

// Runs fn, turning an escaping exception into UNKNOWN "panic triggered: ..."
// after logging it with its stack.
grpc::Status Recover(const std::function<grpc::Status()>& fn);

}  // namespace sdk::backend
