#include "sdk/backend/grpc_context.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <exception>
#include <mutex>

#include "sdk/backend/log/log.h"
#include "sdk/backend/metadata.h"
#include "sdk/backend/throw_hook.h"
#include "sdk/backend/tracing/tracing.h"
#include "sdk/experimental/status/status.h"
#include "status.pb.h"

namespace sdk::backend {
namespace {

constexpr auto kCancelPoll = std::chrono::milliseconds(20);

}  // namespace

// Polls the server context for cancellation; gRPC's synchronous API offers
// no callback for it.
struct CallContext::Watch : std::enable_shared_from_this<CallContext::Watch> {
  std::mutex mu;
  grpc::ServerContext* sc = nullptr;
  core::CancelFunc cancel;
  std::uint64_t timer = 0;

  void Schedule() {
    std::weak_ptr<Watch> weak = shared_from_this();
    timer = core::Timer::Instance().ScheduleAt(core::Clock::now() + kCancelPoll, [weak] {
      auto w = weak.lock();
      if (!w) return;
      std::lock_guard<std::mutex> lock(w->mu);
      if (!w->sc) return;
      if (w->sc->IsCancelled()) {
        w->cancel();
        return;
      }
      w->Schedule();
    });
  }
};

CallContext::CallContext(grpc::ServerContext* sc) {
  IncomingMetadata md;
  for (const auto& [k, v] : sc->client_metadata()) {
    md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  core::Context base;
  if (sc->deadline() != std::chrono::system_clock::time_point::max() &&
      sc->deadline() < core::Clock::now() + std::chrono::hours(24 * 365)) {
    auto [dctx, dcancel] = core::WithDeadline(base, sc->deadline());
    base = dctx;
    cancel_ = dcancel;
  }
  // Not a structured binding: clang before 16 cannot capture those, and the
  // sanitizer builds use clang 14.
  auto cancellable = core::WithCancel(base);
  const core::Context& cctx = cancellable.first;
  auto cancel = cancellable.second;
  auto outer_cancel = cancel_;
  cancel_ = [cancel, outer_cancel] {
    cancel();
    if (outer_cancel) outer_cancel();
  };
  const IncomingMetadata* mdp = nullptr;
  core::Context c = WithIncomingMetadata(cctx, std::move(md));
  mdp = IncomingMetadataFromContext(c);
  c = tracing::GlobalPropagator().Extract(c, [mdp](std::string_view key) -> std::optional<std::string> {
    auto it = mdp->find(std::string(key));
    if (it == mdp->end()) return std::nullopt;
    return it->second;
  });
  ctx_ = c;
  watch_ = std::make_shared<Watch>();
  watch_->sc = sc;
  watch_->cancel = cancel;
  std::lock_guard<std::mutex> lock(watch_->mu);
  watch_->Schedule();
}

CallContext::~CallContext() {
  {
    std::lock_guard<std::mutex> lock(watch_->mu);
    watch_->sc = nullptr;
    core::Timer::Instance().Cancel(watch_->timer);
  }
  cancel_();
}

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

namespace {

std::string StackText() {
  void** frames = nullptr;
  int depth = ThrowStack(&frames);
  std::string out;
  char** syms = backtrace_symbols(frames, depth);
  for (int i = 0; i < depth; i++) {
    Dl_info info{};
    std::string line;
    if (dladdr(frames[i], &info) && info.dli_sname) {
      int status = 0;
      char* dem = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
      line = status == 0 && dem ? dem : info.dli_sname;
      std::free(dem);
    } else if (syms) {
      line = syms[i];
    }
    out += line;
    out += '\n';
  }
  std::free(syms);
  return out;
}

}  // namespace

grpc::Status Recover(const std::function<grpc::Status()>& fn) {
  std::string what;
  try {
    return fn();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  log::DefaultLogger().Error("panic triggered", {"error", what, "stack", StackText()});
  return grpc::Status(grpc::StatusCode::UNKNOWN, "panic triggered: " + what);
}

}  // namespace sdk::backend
