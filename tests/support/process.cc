/*
 * Turns a pid into a pidfd that poll can sleep on, and uses the answer to decide whether a child
 * needs SIGKILL before it is reaped.
 */
#include "tests/support/process.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

bool AwaitProcessExit(pid_t pid, std::chrono::milliseconds limit) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means the process is already gone, which counts as ended; every other failure gives
  // false.
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == 1;
}

void StopChild(pid_t child, pid_t signal_pid, std::chrono::milliseconds grace) {
  if (child <= 0) return;
  if (signal_pid > 0) ::kill(signal_pid, SIGTERM);
  if (!AwaitProcessExit(child, grace)) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace testsupport
