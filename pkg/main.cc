#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "pkg/datasource.h"
#include "sdk/backend/datasource/datasource.h"
#include "sdk/backend/grpcplugin/grpcplugin.h"
#include "sdk/backend/log/log.h"

namespace {

// Large answers pass through memory that malloc takes from the kernel and
// gives back per query, and a fault per 4 KiB page of it costs as much as
// parsing the answer on virtualised hosts. Backing the heap with transparent
// huge pages makes those faults 512 times rarer. One arena for all threads
// lets a query reuse what the previous one freed on another thread, instead
// of each thread's arena keeping its own high-water mark of a large answer.
// No per-thread caches of freed small blocks: a trim cannot reach what they
// hold, and the few they keep of every size, left from the frames of the
// last answer, sit all over the heap and keep most of it from coming back
// as huge pages; the reader showed no loss of speed without them. glibc reads these
// switches only from the environment at start-up, so the process restarts
// itself once with them set; an operator's own GLIBC_TUNABLES are left
// alone, and a failed restart just carries on without the switches.
void RestartWithTunedHeap(char** argv) {
  constexpr const char* kMarker = "VL_PLUGIN_HEAP_TUNED";
  if (std::getenv("GLIBC_TUNABLES") != nullptr || std::getenv(kMarker) != nullptr) return;
  if (setenv("GLIBC_TUNABLES", "glibc.malloc.hugetlb=1:glibc.malloc.arena_max=1:glibc.malloc.tcache_count=0",
             0) != 0 ||
      setenv(kMarker, "1", 0) != 0)
    return;
  // The resolved path, not /proc/self/exe, so the process keeps its name.
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    execv(self, argv);
  }
  unsetenv("GLIBC_TUNABLES");
}

}  // namespace

int main(int argc, char** argv) {
  // Armed before the restart, which keeps it: a host that dies while the
  // process restarts still ends it, and one already gone is noticed here
  // rather than after the restart has taken a new parent for the host.
  if (std::getenv(sdk::backend::grpcplugin::kMagicCookieKey) != nullptr) {
    if (sdk::core::Error err = sdk::backend::grpcplugin::WatchHost()) {
      sdk::backend::log::DefaultLogger().Error(err.message());
      return 1;
    }
  }
  RestartWithTunedHeap(argv);
  sdk::backend::SetArgs(argc, argv);
  sdk::core::Error err = sdk::backend::datasource::Manage(pkg::kPluginID, pkg::NewDatasource, {});
  if (err) {
    sdk::backend::log::DefaultLogger().Error(err.message());
    return 1;
  }
  return 0;
}
