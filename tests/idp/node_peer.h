// Starts the identity peers of this folder (idp.mjs, authproxy.mjs,
// reference.mjs) as node child processes for the C++ tests: on 127.0.0.1,
// each on a free port it reports itself, stopped (and killed if need be)
// when the object goes away, and killed with the test process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "sdk/core/result.h"

namespace testidp {

struct NodeOptions {
  // A script of this folder ("idp.mjs") or an absolute path.
  std::string script;
  std::vector<std::string> args;
  // Added to (or replacing in) the test's own environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Start-up (or, for RunNode, the whole run); generous, for a busy machine.
  std::chrono::seconds timeout{180};
};

// Whether the npm packages of this folder are installed (scripts/install.sh
// runs `npm ci` here); the message says how to install them when not.
sdk::core::Error CheckInstalled();

// A long-running peer that prints "PORT <n>" once it is ready.
class NodePeer {
 public:
  NodePeer() = default;
  ~NodePeer() { Stop(); }
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  sdk::core::Error Start(const NodeOptions& opts);
  void Stop();
  int port() const { return port_; }
  // What the peer wrote to stdout and stderr so far.
  std::string log() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

// Runs a script to its end and returns its standard output.
sdk::core::Result<std::string> RunNode(const NodeOptions& opts);

// A fresh temporary folder for a test's files, removed by the caller.
std::string TempDir(const std::string& prefix);
void WriteFile(const std::string& path, const std::string& data);

}  // namespace testidp
