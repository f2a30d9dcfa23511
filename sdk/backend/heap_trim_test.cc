#include "sdk/backend/heap_trim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace sdk::backend {
namespace {

using namespace std::chrono_literals;

// Waits (generously) for the trim count to reach want.
bool TrimmedTimes(const std::atomic<int>& trims, int want) {
  for (int i = 0; i < 500 && trims.load() < want; i++) std::this_thread::sleep_for(10ms);
  return trims.load() == want;
}

TEST(IdleTrimmerTest, TrimsOnlyAfterALargeAnswerAndOnceNoCallIsInFlight) {
  std::atomic<int> trims{0};
  IdleTrimmer t(20ms, [&] { trims++; });

  // Calls without a large answer never trim.
  { IdleTrimmer::Call c(t); }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(trims.load(), 0);

  {
    IdleTrimmer::Call c(t);
    t.LargeAnswer(1);
    // However long a call is in flight, nothing is trimmed under it.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(trims.load(), 0);
  }
  EXPECT_TRUE(TrimmedTimes(trims, 1));

  // Several large answers before the plugin goes quiet make one trim.
  for (int i = 0; i < 3; i++) {
    IdleTrimmer::Call c(t);
    t.LargeAnswer(1);
  }
  EXPECT_TRUE(TrimmedTimes(trims, 2));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(trims.load(), 2);
}

TEST(IdleTrimmerTest, RefillsForTheFirstQueryAfterATrimAndTrimsAgainOnceQuiet) {
  std::atomic<int> trims{0}, refills{0};
  std::atomic<std::size_t> refill_bytes{0};
  IdleTrimmer t(
      20ms, [&] { trims++; },
      [&](std::size_t bytes) {
        refill_bytes = bytes;
        refills++;
      });

  // Nothing was trimmed yet: a query finds the memory still there.
  {
    IdleTrimmer::Call c(t, true);
    t.LargeAnswer(300);
    IdleTrimmer::Call c2(t, true);
    t.LargeAnswer(500);
  }
  ASSERT_TRUE(TrimmedTimes(trims, 1));
  EXPECT_EQ(refills.load(), 0);

  // Only a call that may build a large answer refills.
  { IdleTrimmer::Call c(t); }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(refills.load(), 0);

  {
    IdleTrimmer::Call c(t, true);
    // The refill happens while the query is still in flight.
    for (int i = 0; i < 500 && refills.load() == 0; i++) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(refills.load(), 1);
    // Twice the largest answer the trim handed back.
    EXPECT_EQ(refill_bytes.load(), 1000u);
    // A second query in the same busy spell does not refill again.
    IdleTrimmer::Call c2(t, true);
  }
  // The answer was small (no LargeAnswer), yet what the refill took goes back.
  EXPECT_TRUE(TrimmedTimes(trims, 2));
  // Queries after that small answer no longer refill...
  { IdleTrimmer::Call c(t, true); }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(refills.load(), 1);
  EXPECT_EQ(trims.load(), 2);

  // ...until a large answer is built again and handed back.
  {
    IdleTrimmer::Call c(t, true);
    t.LargeAnswer(70);
  }
  ASSERT_TRUE(TrimmedTimes(trims, 3));
  { IdleTrimmer::Call c(t, true); }
  for (int i = 0; i < 500 && refills.load() < 2; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(refills.load(), 2);
  EXPECT_EQ(refill_bytes.load(), 140u);
}

TEST(IdleTrimmerTest, StopsWhileWaiting) {
  std::atomic<int> trims{0};
  {
    IdleTrimmer t(std::chrono::hours(1), [&] { trims++; });
    IdleTrimmer::Call c(t);
    t.LargeAnswer(1);
  }
  EXPECT_EQ(trims.load(), 0);
}

long HeapResidentKB() {
  std::FILE* f = std::fopen("/proc/self/smaps", "re");
  if (f == nullptr) return -1;
  char line[512];
  long kb = 0;
  bool in_heap = false;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    long v = 0;
    // A mapping's own line starts with its address in lower-case hex; its
    // fields start with a capitalised name.
    if ((line[0] >= '0' && line[0] <= '9') || (line[0] >= 'a' && line[0] <= 'f')) {
      in_heap = std::strstr(line, "[heap]") != nullptr;
    } else if (in_heap && std::sscanf(line, "Rss: %ld kB", &v) == 1) {
      kb += v;
    }
  }
  std::fclose(f);
  return kb;
}

// A refill brings back in one go what a trim handed back.
TEST(TrimHeapTest, RefillFaultsTheTrimmedHeapBackIn) {
  // 32 MiB in blocks small enough to come from the heap, not from mmap. One
  // in 64 stays, as what outlives a query does, so the trim hands back the
  // pages between them instead of just shrinking the heap.
  std::vector<std::unique_ptr<char[]>> blocks;
  blocks.reserve(8192);
  for (int i = 0; i < 8192; i++) {
    blocks.emplace_back(new char[4000]);
    std::memset(blocks.back().get(), 1, 4000);
  }
  for (int i = 0; i < 8192; i++) {
    if (i % 64 != 63) blocks[i].reset();
  }
  TrimHeap();
  const long trimmed = HeapResidentKB();
  if (trimmed <= 0) GTEST_SKIP() << "no brk heap: malloc is another allocator here (a sanitizer's)";
  // A bounded refill brings back no more than it is allowed (rounded to
  // huge pages), an unbounded one all of it.
  RefillHeap(std::size_t{8} << 20);
  const long part = HeapResidentKB();
  EXPECT_LE(part - trimmed, 12L << 10) << "trimmed " << trimmed << " kB, refilled " << part << " kB";
  RefillHeap(SIZE_MAX);
  const long refilled = HeapResidentKB();
  EXPECT_GE(refilled - trimmed, 30L << 10) << "trimmed " << trimmed << " kB, refilled " << refilled << " kB";
}

// What is handed back must stay handed back: the heap as it stands after a
// trim is no longer open to being folded back into huge pages.
TEST(TrimHeapTest, LeavesTheHeapClosedToHugePages) {
  std::vector<std::unique_ptr<char[]>> blocks;
  for (int i = 0; i < 64; i++) blocks.emplace_back(new char[4096]);
  blocks.resize(32);
  // The map is read into memory set aside beforehand: growing the heap now
  // would add a part that malloc opens again.
  static char text[1 << 20];
  std::size_t n = 0;
  TrimHeap();
  const int fd = open("/proc/self/smaps", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (ssize_t r; n < sizeof text && (r = read(fd, text + n, sizeof text - n)) > 0;)
    n += static_cast<std::size_t>(r);
  close(fd);
  std::istringstream smaps(std::string(text, n));
  std::string line;
  int heaps = 0, closed = 0;
  bool in_heap = false;
  while (std::getline(smaps, line)) {
    if (line.rfind("VmFlags:", 0) == 0) {
      if (in_heap) closed += (line + " ").find(" nh ") != std::string::npos;
    } else if (line.find(" rw") != std::string::npos || line.find(" r-") != std::string::npos ||
               line.find(" --") != std::string::npos) {
      in_heap = line.find("[heap]") != std::string::npos;
      heaps += in_heap;
    }
  }
  if (heaps == 0) GTEST_SKIP() << "no brk heap: malloc is another allocator here (a sanitizer's)";
  EXPECT_EQ(closed, heaps);
}

}  // namespace
}  // namespace sdk::backend
