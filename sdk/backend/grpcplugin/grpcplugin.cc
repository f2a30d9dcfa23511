#include "sdk/backend/grpcplugin/grpcplugin.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "framework.grpc.pb.h"
#include "sdk/backend/log/log.h"

namespace sdk::backend::grpcplugin {
namespace {

// The parent at load time, before main: a host that dies before the death
// signal is armed leaves us with another parent (init or a subreaper), and
// only the parent we started under tells that apart from a host that simply
// is process 1.
const pid_t g_start_parent = getppid();

sigset_t TerminationSignals() {
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  return sigs;
}

// One-shot shutdown request, from the controller or a signal.
class ShutdownSignal {
 public:
  void Request() {
    std::lock_guard<std::mutex> lock(mu_);
    requested_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return requested_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool requested_ = false;
};

class ControllerService final : public plugin::GRPCController::Service {
 public:
  explicit ControllerService(ShutdownSignal* s) : s_(s) {}
  grpc::Status Shutdown(grpc::ServerContext*, const plugin::Empty*, plugin::Empty*) override {
    log::DefaultLogger().Debug("Plugin shutdown requested by host");
    s_->Request();
    return grpc::Status::OK;
  }

 private:
  ShutdownSignal* s_;
};

// The host opens the broker stream for sub-connections; this plugin offers
// none, so the stream is kept open and drained until the host closes it.
class BrokerService final : public plugin::GRPCBroker::Service {
 public:
  grpc::Status StartStream(grpc::ServerContext* ctx,
                           grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>* stream) override {
    plugin::ConnInfo info;
    while (stream->Read(&info)) {
    }
    return grpc::Status::OK;
  }
};

// Everything written to standard output after the handshake line goes
// through a pipe and is streamed to the host on request.
class StdioService final : public plugin::GRPCStdio::Service {
 public:
  void Start(int read_fd) {
    std::thread([this, read_fd] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(read_fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mu_);
        if (!listening_) continue;
        queue_.emplace_back(buf, static_cast<std::size_t>(n));
        if (queue_.size() > 1024) queue_.pop_front();
        cv_.notify_all();
      }
    }).detach();
  }

  grpc::Status StreamStdio(grpc::ServerContext* ctx, const google::protobuf::Empty*,
                           grpc::ServerWriter<plugin::StdioData>* writer) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      listening_ = true;
    }
    while (!ctx->IsCancelled()) {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return !queue_.empty(); });
      while (!queue_.empty()) {
        plugin::StdioData d;
        d.set_channel(plugin::StdioData::STDOUT);
        d.set_data(std::move(queue_.front()));
        queue_.pop_front();
        lock.unlock();
        if (!writer->Write(d)) return grpc::Status::OK;
        lock.lock();
      }
    }
    return grpc::Status::OK;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool listening_ = false;
};

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int NegotiateProtocolVersion(const std::string& client_versions, const std::vector<int>& supported) {
  std::vector<int> client;
  std::stringstream ss(client_versions);
  std::string item;
  while (std::getline(ss, item, ',')) {
    try {
      client.push_back(std::stoi(item));
    } catch (...) {
    }
  }
  std::vector<int> ours = supported;
  std::sort(ours.rbegin(), ours.rend());
  for (int v : ours) {
    for (int c : client) {
      if (c == v) return v;
    }
  }
  return ours.empty() ? kProtocolVersion : ours.back();
}

void BlockTerminationSignals() {
  sigset_t sigs = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
}

core::Error WatchHost() {
  // Standard error is a pipe to the host: once the host is gone, a log line
  // written during the shutdown its death starts must fail as a write, not
  // end the process by SIGPIPE before it has removed its socket.
  signal(SIGPIPE, SIG_IGN);
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
    return core::NewError(std::string("arm the host death signal: ") + std::strerror(errno));
  }
  if (getppid() != g_start_parent) return core::NewError("plugin host exited before the handshake");
  return core::Error();
}

core::Error Serve(ServeOpts opts) {
  if (Getenv(kMagicCookieKey) != kMagicCookieValue) {
    std::fprintf(stderr,
                 "This binary is a plugin. These are not meant to be executed directly.\n"
                 "Please execute the program that consumes these plugins, which will\n"
                 "load any plugins automatically\n");
    std::exit(1);
  }
  const auto& logger = log::DefaultLogger();

  // Never outlive the host: a parent that is already gone ends us at once.
  if (core::Error e = WatchHost()) return e;

  // Signals go to one waiting thread; the host handles interrupts itself.
  // Normally blocked long before, ahead of the first thread; again here for
  // callers that serve directly.
  BlockTerminationSignals();
  sigset_t sigs = TerminationSignals();

  int version = NegotiateProtocolVersion(Getenv("PLUGIN_PROTOCOL_VERSIONS"), {kProtocolVersion});

  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  std::string server_cert;
  std::string client_cert = Getenv("PLUGIN_CLIENT_CERT");
  if (!client_cert.empty()) {
    if (core::Error e = ValidateClientCert(client_cert)) return core::Wrap(e, "configure automatic mTLS");
    auto gen = GenerateCert();
    if (!gen.ok()) return core::Wrap(gen.error(), "configure automatic mTLS");
    grpc::SslServerCredentialsOptions ssl(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_root_certs = client_cert;
    ssl.pem_key_cert_pairs.push_back({gen->key_pem, gen->cert_pem});
    creds = grpc::SslServerCredentials(ssl);
    server_cert = RawStdBase64(gen->cert_der);
  }

  std::string tmpl = (std::filesystem::temp_directory_path() / "plugin-XXXXXX").string();
  if (!mkdtemp(tmpl.data()))
    return core::NewError(std::string("create socket directory: ") + std::strerror(errno));
  std::filesystem::path dir(tmpl);
  std::string socket_path = (dir / "plugin.sock").string();
  auto cleanup = [&] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };

  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  if (opts.server_factory) opts.server_factory(builder);
  builder.AddListeningPort("unix:" + socket_path, creds);

  std::vector<std::string> names;
  for (auto& [name, svc] : opts.extra_plugins) {
    builder.RegisterService(svc.get());
    names.push_back(name);
  }
  std::pair<const char*, std::shared_ptr<grpc::Service>> sets[] = {
      {"diagnostics", opts.diagnostics}, {"resource", opts.resource},   {"data", opts.data},
      {"stream", opts.stream},           {"admission", opts.admission}, {"conversion", opts.conversion},
  };
  for (auto& [name, svc] : sets) {
    if (!svc) continue;
    builder.RegisterService(svc.get());
    names.emplace_back(name);
  }
  // Shared with the signal thread, which outlives this call.
  auto shutdown = std::make_shared<ShutdownSignal>();
  ControllerService controller(shutdown.get());
  BrokerService broker;
  StdioService stdio;
  builder.RegisterService(&controller);
  builder.RegisterService(&broker);
  builder.RegisterService(&stdio);

  logger.Debug("Serving plugin", {"plugins", names});
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    cleanup();
    return core::NewError("failed to start gRPC server on " + socket_path);
  }
  server->GetHealthCheckService()->SetServingStatus("plugin", true);

  // A host that died before this process could learn its ID (it was gone
  // before we started) leaves nobody reading standard output: the pipe
  // reports an error to a poll instead of taking the handshake.
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  if (::poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) != 0) {
    server->Shutdown();
    server->Wait();
    cleanup();
    return core::NewError("plugin host exited before the handshake");
  }

  std::thread signals([shutdown, sigs] {
    for (;;) {
      int sig = 0;
      if (sigwait(&sigs, &sig) != 0) continue;
      if (sig == SIGTERM) {
        shutdown->Request();
        return;
      }
    }
  });
  signals.detach();

  // The handshake line is the first and only thing this process writes to
  // standard output itself; later writes are streamed through the stdio service.
  std::string line = std::to_string(kCoreProtocolVersion) + "|" + std::to_string(version) + "|unix|" +
                     socket_path + "|grpc|" + server_cert + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  int fds[2];
  if (pipe(fds) == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    stdio.Start(fds[0]);
  }

  shutdown->Wait();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server->Wait();
  cleanup();
  logger.Debug("Plugin server exited");
  return core::Error();
}

}  // namespace sdk::backend::grpcplugin
