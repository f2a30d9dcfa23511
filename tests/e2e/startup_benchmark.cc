// Start-up time of the plugin binary as the host sees it: from exec to the
// handshake line, and to the first answered call over the announced socket.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "backend.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

// Starts the binary afresh for each run, takes two times from the same starting point, and prints
// the median and 90th percentile of both. The time to the first call therefore includes the time
// to the handshake. One failed run ends the program with exit code 1 and no figures.
struct Sample {
  double handshake_ms;
  double first_call_ms;
};

// Fills out and returns true only if the handshake line could be split and the call succeeded; the
// process is stopped and reaped either way.
bool Once(const char* binary, Sample* out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  // Taken before fork, so the cost of creating the process is part of both times.
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    char* argv[] = {const_cast<char*>(binary), nullptr};
    char* envp[] = {const_cast<char*>("vistrel_plugin_type=datasource"),
                    const_cast<char*>("PLUGIN_PROTOCOL_VERSIONS=2"), nullptr};
    execve(binary, argv, envp);
    _exit(127);
  }
  // Lets the read loop end if the plugin exits without a handshake; the line then has too few
  // fields and the run fails.
  close(fds[1]);
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  auto handshake = Clock::now();
  // 1|2|unix|<path>|grpc|
  std::vector<std::string> parts;
  // "1|2|unix|/tmp/s|grpc|" splits into six parts, the last one empty, with the path at index 3.
  std::size_t s = 0;
  for (std::size_t p; (p = line.find('|', s)) != std::string::npos; s = p + 1)
    parts.push_back(line.substr(s, p - s));
  parts.push_back(line.substr(s));
  bool ok = parts.size() >= 5;
  if (ok) {
    // The channel connects when it is first used, so the connection set-up falls into the time of
    // the call.
    auto channel = grpc::CreateChannel("unix:" + parts[3], grpc::InsecureChannelCredentials());
    auto stub = pluginv2::Diagnostics::NewStub(channel);
    grpc::ClientContext ctx;
    pluginv2::CheckHealthRequest req;
    pluginv2::CheckHealthResponse resp;
    ok = stub->CheckHealth(&ctx, req, &resp).ok();
  }
  // Read before the signal is sent, so shutdown is not measured.
  auto first_call = Clock::now();
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  close(fds[0]);
  out->handshake_ms = std::chrono::duration<double, std::milli>(handshake - start).count();
  out->first_call_ms = std::chrono::duration<double, std::milli>(first_call - start).count();
  return ok;
}

// Sorts its own copy, so the caller's samples keep their order; v must not be empty. The index is
// rounded down: for 20 values, 0.5 gives 9.5 and picks index 9, and 0.9 gives 17.1 and picks index
// 17.
double Percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * (v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  // Both arguments are optional: the binary's path, then the number of runs.
  const char* binary = argc > 1 ? argv[1] : PLUGIN_BINARY;
  int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  std::vector<double> hs, fc;
  for (int i = 0; i < runs; i++) {
    Sample s{};
    if (!Once(binary, &s)) {
      std::fprintf(stderr, "run %d failed\n", i);
      return 1;
    }
    hs.push_back(s.handshake_ms);
    fc.push_back(s.first_call_ms);
  }
  std::printf("runs: %d\n", runs);
  std::printf("exec -> handshake line: median %.1f ms, p90 %.1f ms\n", Percentile(hs, 0.5),
              Percentile(hs, 0.9));
  std::printf("exec -> first answered call: median %.1f ms, p90 %.1f ms\n", Percentile(fc, 0.5),
              Percentile(fc, 0.9));
  return 0;
}
