#include "sdk/backend/heap_trim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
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

// Many small answers at once leave as much behind in malloc's arenas as one
// large answer does.
TEST(IdleTrimmerTest, TrimsAfterABurstOfCallsWithoutALargeAnswer) {
  std::atomic<int> trims{0}, refills{0};
  IdleTrimmer t(
      20ms, [&] { trims++; }, [&](std::size_t) { refills++; });
  {
    std::vector<std::unique_ptr<IdleTrimmer::Call>> calls;
    for (int i = 0; i < IdleTrimmer::kBurstCalls; i++)
      calls.push_back(std::make_unique<IdleTrimmer::Call>(t, true));
  }
  EXPECT_TRUE(TrimmedTimes(trims, 1));
  // Nothing large was handed back, so the next query has nothing to refill.
  {
    IdleTrimmer::Call c(t, true);
    t.LargeAnswer(100);
  }
  EXPECT_TRUE(TrimmedTimes(trims, 2));
  EXPECT_EQ(refills.load(), 0);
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

// The brk heap's mappings, as /proc/self/smaps shows them.
struct HeapMaps {
  int heaps = 0;
  int closed = 0;  // of those, marked not to get huge pages ("nh")
  long rss_kb = 0;
};

HeapMaps ReadHeapMaps() {
  // Read into memory set aside beforehand: growing the heap while reading
  // would change what is read (and add a part that malloc opens again).
  static char text[1 << 20];
  std::size_t n = 0;
  const int fd = open("/proc/self/smaps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  for (ssize_t r; n < sizeof text && (r = read(fd, text + n, sizeof text - n)) > 0;)
    n += static_cast<std::size_t>(r);
  close(fd);
  HeapMaps m;
  bool in_heap = false;
  for (std::string_view rest(text, n); !rest.empty();) {
    const std::size_t eol = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(std::min(eol + 1, rest.size()));
    long kb = 0;
    // A mapping's own line starts with its address in lower-case hex; its
    // fields start with a capitalised name.
    if (!line.empty() && ((line[0] >= '0' && line[0] <= '9') || (line[0] >= 'a' && line[0] <= 'f'))) {
      in_heap = line.find("[heap]") != std::string_view::npos;
      m.heaps += in_heap;
    } else if (!in_heap) {
      continue;
    } else if (line.starts_with("VmFlags:")) {
      m.closed += (std::string(line) + " ").find(" nh ") != std::string::npos;
    } else if (line.starts_with("Rss:") && std::sscanf(std::string(line).c_str(), "Rss: %ld kB", &kb) == 1) {
      m.rss_kb += kb;
    }
  }
  return m;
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
  const HeapMaps after_trim = ReadHeapMaps();
  if (after_trim.heaps == 0) GTEST_SKIP() << "no brk heap: malloc is another allocator here (a sanitizer's)";
  const long trimmed = after_trim.rss_kb;
  // A bounded refill brings back no more than it is allowed (rounded to
  // huge pages), an unbounded one all of it.
  RefillHeap(std::size_t{8} << 20);
  const long part = ReadHeapMaps().rss_kb;
  EXPECT_LE(part - trimmed, 12L << 10) << "trimmed " << trimmed << " kB, refilled " << part << " kB";
  RefillHeap(SIZE_MAX);
  const long refilled = ReadHeapMaps().rss_kb;
  EXPECT_GE(refilled - trimmed, 30L << 10) << "trimmed " << trimmed << " kB, refilled " << refilled << " kB";
}

// What is handed back must stay handed back: the heap as it stands after a
// trim is no longer open to being folded back into huge pages.
TEST(TrimHeapTest, LeavesTheHeapClosedToHugePages) {
  std::vector<std::unique_ptr<char[]>> blocks;
  for (int i = 0; i < 64; i++) blocks.emplace_back(new char[4096]);
  blocks.resize(32);
  TrimHeap();
  const HeapMaps m = ReadHeapMaps();
  if (m.heaps == 0) GTEST_SKIP() << "no brk heap: malloc is another allocator here (a sanitizer's)";
  EXPECT_EQ(m.closed, m.heaps);
}

}  // namespace
}  // namespace sdk::backend
