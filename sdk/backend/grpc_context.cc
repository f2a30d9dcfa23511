#include "sdk/backend/grpc_context.h"

#include <chrono>
#include <exception>

#include "sdk/backend/log/log.h"
#include "sdk/backend/metadata.h"
#include "sdk/backend/tracing/tracing.h"
#include "sdk/data/field_type.h"
#include "sdk/experimental/status/status.h"
#include "status.pb.h"

namespace sdk::backend {

CallContext::CallContext(const grpc::ServerContextBase& sc) {
  IncomingMetadata md;
  for (const auto& [k, v] : sc.client_metadata()) {
    md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  core::Context base;
  core::CancelFunc deadline_cancel;
  // gRPC gives the host's deadline on the wall clock; it becomes a steady
  // one here, once, so that a clock step cannot move it.
  const auto wall_deadline = sc.deadline();
  const auto wall_now = std::chrono::system_clock::now();
  if (wall_deadline != std::chrono::system_clock::time_point::max() &&
      wall_deadline < wall_now + std::chrono::hours(24 * 365)) {
    auto [dctx, dcancel] = core::WithTimeout(base, wall_deadline - wall_now);
    base = dctx;
    deadline_cancel = dcancel;
  }
  // Not a structured binding: clang before 16 cannot capture those, and the
  // sanitizer builds use clang 14.
  auto cancellable = core::WithCancel(base);
  const core::Context& cctx = cancellable.first;
  auto cancel = cancellable.second;
  cancel_ = [cancel, deadline_cancel] {
    cancel();
    if (deadline_cancel) deadline_cancel();
  };
  core::Context c = WithIncomingMetadata(cctx, std::move(md));
  const IncomingMetadata* mdp = IncomingMetadataFromContext(c);
  c = tracing::GlobalPropagator().Extract(c, [mdp](std::string_view key) -> std::optional<std::string> {
    auto it = mdp->find(std::string(key));
    if (it == mdp->end()) return std::nullopt;
    return it->second;
  });
  ctx_ = c;
}

CallContext::~CallContext() { cancel_(); }

grpc::Status ToGRPCStatus(const core::Error& err) {
  if (!err) return grpc::Status::OK;
  namespace st = experimental::status;
  std::optional<st::Source> source;
  if (st::IsDownstreamError(err)) {
    source = st::Source::Downstream();
  } else if (auto s = st::SourceOf(err); s && s->raw() == "plugin") {
    source = st::Source::Plugin();
  }
  if (source) {
    google::rpc::Status s;
    s.set_code(grpc::StatusCode::UNKNOWN);
    s.set_message(err.message());
    google::rpc::ErrorInfo info;
    (*info.mutable_metadata())["errorSource"] = source->raw();
    auto* any = s.add_details();
    any->set_type_url("type.googleapis.com/google.rpc.ErrorInfo");
    if (info.SerializeToString(any->mutable_value())) {
      std::string details;
      if (s.SerializeToString(&details))
        return grpc::Status(grpc::StatusCode::UNKNOWN, err.message(), details);
    }
  }
  if (err.kind() == core::ErrorKind::kGRPCStatus) {
    return grpc::Status(static_cast<grpc::StatusCode>(err.code()), err.message());
  }
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.message());
}

grpc::Status Recover(const std::function<grpc::Status()>& fn) {
  std::string what;
  core::Stack stack;
  try {
    return fn();
  } catch (const data::ContractViolation& e) {
    // The plugin's own failures carry the stack they were raised on.
    what = e.what();
    stack = e.stack();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  // An exception from elsewhere has unwound to here: the call's own stack
  // is what is left of it.
  if (stack.empty()) stack = core::Stack::Here();
  log::DefaultLogger().Error("panic triggered", {"error", what, "stack", stack.Format()});
  return grpc::Status(grpc::StatusCode::UNKNOWN, "panic triggered: " + what);
}

}  // namespace sdk::backend
