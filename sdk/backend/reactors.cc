#include "sdk/backend/reactors.h"

#include "sdk/core/thread.h"

namespace sdk::backend {

void Offload(const std::function<void()>& fn) {
  if (!core::TryStartDetached(fn)) fn();
}

grpc::ServerUnaryReactor* UnaryCall::Start(grpc::CallbackServerContext* sc, Work work) {
  auto* call = new UnaryCall(*sc);
  // Nothing touches call after Finish: gRPC may end it (OnDone) at once.
  Offload([call, work = std::move(work)] { call->Finish(Recover([&] { return work(call->call_.ctx()); })); });
  return call;
}

}  // namespace sdk::backend
