// Test-side driver of the vistrel-host tool: the tool starts a plugin
// executable exactly as Vistrel does (go-plugin handshake, optional
// AutoMTLS) and relays gRPC calls with raw protobuf bytes, so end-to-end
// tests exercise the real process boundary without a Go host of their own.
//
// Every wait is bounded: a plugin that hangs makes a call fail with a
// timeout error, never a test that hangs. Destroying a HostProcess ends the
// tool and the plugin it started. Commands run one at a time: use a
// HostProcess from one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/core/error.h"
#include "sdk/core/result.h"
#include "tests/support/process.h"

namespace testsupport {

struct HostOptions {
  std::string plugin_path;
  // Negotiate mutual TLS between host and plugin (go-plugin AutoMTLS).
  bool automtls = false;
  // Added to the environment the plugin inherits (on top of this process's).
  std::vector<std::pair<std::string, std::string>> env;
  // File that receives the plugin's stderr and the tool's own log lines;
  // empty means this process's stderr.
  std::string log_path;
  // A command the tool runs under, e.g. {"unshare", "--pid", "--fork"}; the
  // first word is looked up in PATH. With one, plugin_pid() is the plugin's
  // ID as the tool sees it, which may belong to another PID namespace.
  std::vector<std::string> launcher;
  // Limit for the plugin's handshake.
  std::chrono::milliseconds start_timeout{30000};
  // Limit for any one command's answer (a call's own timeout_ms comes on top).
  std::chrono::milliseconds command_timeout{60000};
};

struct CallOptions {
  // Server-streaming method: collect every message until the stream ends.
  bool stream = false;
  // Outgoing gRPC metadata.
  std::map<std::string, std::string> metadata;
  // > 0: cancel the call's context after this many milliseconds.
  int cancel_after_ms = 0;
  // > 0: the call's deadline in milliseconds.
  int timeout_ms = 0;
};

// The outcome of one gRPC call as the plugin answered it. A gRPC error is
// an answer too (ok = false); failures to reach the tool are Errors instead.
struct CallResult {
  bool ok = false;
  int code = 0;  // gRPC status code, 0 when ok
  std::string message;
  std::string details;                 // serialized google.rpc.Status, when !ok
  std::string response;                // unary calls
  std::vector<std::string> responses;  // streaming calls (also the part received before a failure)
};

class HostProcess {
 public:
  // Starts the tool and waits for the plugin's handshake. Fails with the
  // tool's own error text when the plugin cannot be started.
  static sdk::core::Result<std::unique_ptr<HostProcess>> Start(const HostOptions& options);

  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  pid_t plugin_pid() const { return plugin_pid_; }
  pid_t tool_pid() const { return tool_pid_; }
  const std::string& network() const { return network_; }  // "unix" or "tcp"
  const std::string& address() const { return address_; }  // socket path or host:port
  int protocol() const { return protocol_; }               // negotiated version

  // go-plugin's health ping (grpc.health.v1 Check of service "plugin").
  sdk::core::Error Ping();
  // The serving status name of a service ("SERVING", "NOT_SERVING", ...).
  sdk::core::Result<std::string> Health(std::string_view service = "plugin");
  // The services the plugin's server reflection lists, sorted.
  sdk::core::Result<std::vector<std::string>> ListServices();
  // Calls a method ("/pluginv2.Data/QueryData") with a serialized request.
  sdk::core::Result<CallResult> Call(std::string_view method, std::string_view request,
                                     const CallOptions& options = {});
  // Ends the plugin the way the host does (controller Shutdown, then a
  // forced kill after a grace period); true when the process is gone.
  sdk::core::Result<bool> Kill();

 private:
  HostProcess() = default;
  // Sends one command line and returns the answer line.
  sdk::core::Result<std::string> Roundtrip(const std::string& line, std::chrono::milliseconds limit);
  sdk::core::Result<std::string> ReadLine(std::chrono::steady_clock::time_point deadline);
  sdk::core::Error WriteAll(std::string_view data, std::chrono::steady_clock::time_point deadline);
  // Marks the tool unusable (its answers can no longer be matched to
  // commands) and returns err.
  sdk::core::Error Broken(sdk::core::Error err);
  void Terminate();

  pid_t tool_pid_ = -1;  // also the id of its process group
  bool tool_reaped_ = false;
  pid_t plugin_pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string network_;
  std::string address_;
  int protocol_ = 0;
  std::chrono::milliseconds command_timeout_{60000};
  std::string pending_;  // bytes read past the last answer line
  sdk::core::Error broken_;
  bool plugin_gone_ = false;
};

// Base64 (standard alphabet, padded) as the tool's JSON uses it.
std::string Base64Encode(std::string_view data);
sdk::core::Result<std::string> Base64Decode(std::string_view text);

}  // namespace testsupport
