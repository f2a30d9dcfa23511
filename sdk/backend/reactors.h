// Blocking handlers behind gRPC's callback API. gRPC's callback threads must
// never block, and handlers do (they wait on the servers they ask), so each
// call's work runs on a thread of its own. The call's Context ends as soon
// as gRPC reports the host's cancellation.
#pragma once

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "sdk/backend/grpc_context.h"

namespace sdk::backend {

// Runs fn away from the calling gRPC thread; on that thread when the system
// refuses another, slower but still answered.
void Offload(const std::function<void()>& fn);

// One request, one answer: work fills the answer and gives the status.
class UnaryCall final : public grpc::ServerUnaryReactor {
 public:
  using Work = std::function<grpc::Status(const core::Context&)>;
  static grpc::ServerUnaryReactor* Start(grpc::CallbackServerContext* sc, Work work);

  void OnCancel() override { call_.Cancel(); }
  void OnDone() override { delete this; }

 private:
  explicit UnaryCall(const grpc::ServerContextBase& sc) : call_(sc) {}
  CallContext call_;
};

// One request, a stream of answers written by work through Write.
template <class Msg>
class StreamCall final : public grpc::ServerWriteReactor<Msg> {
 public:
  using Work = std::function<grpc::Status(const core::Context&, StreamCall*)>;
  static grpc::ServerWriteReactor<Msg>* Start(grpc::CallbackServerContext* sc, Work work) {
    auto* call = new StreamCall(*sc);
    Offload([call, work = std::move(work)] {
      call->Finish(Recover([&] { return work(call->call_.ctx(), call); }));
    });
    return call;
  }

  // Blocks until gRPC is done with msg; false once the stream is broken.
  bool Write(const Msg& msg) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      writing_ = true;
    }
    this->StartWrite(&msg);
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return !writing_; });
    return written_;
  }

  void OnWriteDone(bool ok) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      writing_ = false;
      written_ = ok;
    }
    cv_.notify_all();
  }
  void OnCancel() override { call_.Cancel(); }
  void OnDone() override { delete this; }

 private:
  explicit StreamCall(const grpc::ServerContextBase& sc) : call_(sc) {}
  CallContext call_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool writing_ = false;
  bool written_ = false;
};

}  // namespace sdk::backend
