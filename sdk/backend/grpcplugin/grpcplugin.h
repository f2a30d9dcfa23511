// The plugin framework's side of the host handshake: cookie check, protocol
// version negotiation, a private Unix socket, optional automatic mutual TLS,
// the framework's own services and the handshake line on standard output.
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sdk/core/error.h"
#include "sdk/core/result.h"

namespace sdk::backend::grpcplugin {

inline constexpr int kCoreProtocolVersion = 1;
inline constexpr int kProtocolVersion = 2;
inline constexpr const char* kMagicCookieKey = "vistrel_plugin_type";
inline constexpr const char* kMagicCookieValue = "datasource";

struct ServeOpts {
  std::shared_ptr<grpc::Service> diagnostics;
  std::shared_ptr<grpc::Service> resource;
  std::shared_ptr<grpc::Service> data;
  std::shared_ptr<grpc::Service> stream;
  std::shared_ptr<grpc::Service> admission;
  std::shared_ptr<grpc::Service> conversion;
  std::vector<std::pair<std::string, std::shared_ptr<grpc::Service>>> extra_plugins;
  // Applies the plugin's server options before the framework's own.
  std::function<void(grpc::ServerBuilder&)> server_factory;
};

// Blocks SIGTERM and SIGINT in the calling thread and so in every thread it
// starts from then on. Call it before the process starts any thread: the one
// thread of Serve that waits for them must be the only one to receive them,
// or a stray delivery ends the process without removing its socket.
void BlockTerminationSignals();

// Arms the death signal (SIGTERM when the host exits). Fails when the host is
// already gone: the parent is no longer the one the process started under.
// Any process ID counts as a host, 1 included (a container's main process).
core::Error WatchHost();

// Blocks until the host shuts the plugin down. Exits the process with status
// 1 (after a notice on standard error) when the magic cookie is missing.
core::Error Serve(ServeOpts opts);

// The application protocol version to serve for the host's
// PLUGIN_PROTOCOL_VERSIONS list (comma separated); the lowest supported
// version when the lists share none.
int NegotiateProtocolVersion(const std::string& client_versions, const std::vector<int>& supported);

// A fresh self-signed P-256 certificate for "localhost" and its key, PEM.
struct GeneratedCert {
  std::string cert_pem;
  std::string key_pem;
  std::string cert_der;
};
core::Result<GeneratedCert> GenerateCert();
// Checks that text holds at least one PEM certificate.
core::Error ValidateClientCert(const std::string& pem);
// Unpadded standard base64.
std::string RawStdBase64(const std::string& bytes);

// Counts and times every gRPC call in the process-wide registry.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewServerMetricsInterceptorFactory();

}  // namespace sdk::backend::grpcplugin
