// Waiting for and ending the processes tests start, woken by pidfds rather
// than polling.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace testsupport {

// Waits for a process, ours or not, to end; false if it is still running at
// the limit.
bool AwaitProcessExit(pid_t pid, std::chrono::milliseconds limit);

// Sends SIGTERM to signal_pid (the child itself unless a daemon names
// another process), gives the child the grace period to end, kills it if
// it has not, and reaps it.
void StopChild(pid_t child, pid_t signal_pid, std::chrono::milliseconds grace = std::chrono::seconds(10));
inline void StopChild(pid_t child) { StopChild(child, child); }

}  // namespace testsupport
