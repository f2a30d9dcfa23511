#include "promlib/converter/slab.h"

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace promlib::converter::internal {
namespace {

// About the size of a series frame, filled with a pattern of its own so
// that two objects given overlapping room show up.
struct Object {
  explicit Object(std::uint32_t id) : id(id) { bytes.fill(static_cast<std::uint8_t>(id * 7 + 1)); }
  bool Intact() const {
    for (auto b : bytes) {
      if (b != static_cast<std::uint8_t>(id * 7 + 1)) return false;
    }
    return true;
  }
  std::uint32_t id;
  std::array<std::uint8_t, 300> bytes;
};

struct Large {
  std::array<char, Slabs::kBlockBytes * 2> bytes{};
};

TEST(SlabsTest, ObjectsOutliveTheirSlabsAndEveryBlockGoesBack) {
  const std::size_t before = Slabs::LiveBlocks();
  std::vector<std::shared_ptr<Object>> kept;
  std::shared_ptr<Large> large;
  {
    Slabs slabs;
    std::vector<std::shared_ptr<Object>> objects;
    // Several blocks' worth, with a block of its own for the large one in
    // between.
    for (std::uint32_t i = 0; i < 1000; i++) {
      objects.push_back(std::allocate_shared<Object>(SlabAllocator<Object>(slabs), i));
      if (i == 500) large = std::allocate_shared<Large>(SlabAllocator<Large>(slabs));
    }
    ASSERT_GT(Slabs::LiveBlocks(), before + 4);
    // Every third survives the Slabs; the others go while it still fills
    // its last block.
    for (std::uint32_t i = 0; i < objects.size(); i++) {
      if (i % 3 == 0) kept.push_back(objects[i]);
    }
    objects.clear();
  }
  EXPECT_GT(Slabs::LiveBlocks(), before);
  for (const auto& o : kept) EXPECT_TRUE(o->Intact()) << o->id;
  large->bytes.back() = 1;
  large.reset();
  kept.clear();
  EXPECT_EQ(Slabs::LiveBlocks(), before);
}

TEST(SlabsTest, AnotherThreadFreesWhileTheOwnerAllocates) {
  const std::size_t before = Slabs::LiveBlocks();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Object>> handed;
  bool done = false;
  std::thread freer([&] {
    for (;;) {
      std::vector<std::shared_ptr<Object>> batch;
      {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return done || !handed.empty(); });
        if (handed.empty() && done) return;
        batch.swap(handed);
      }
      for (const auto& o : batch) ASSERT_TRUE(o->Intact()) << o->id;
      batch.clear();
    }
  });
  {
    Slabs slabs;
    for (std::uint32_t i = 0; i < 20000; i++) {
      auto o = std::allocate_shared<Object>(SlabAllocator<Object>(slabs), i);
      std::lock_guard<std::mutex> lk(mu);
      handed.push_back(std::move(o));
      cv.notify_one();
    }
  }
  {
    std::lock_guard<std::mutex> lk(mu);
    done = true;
    cv.notify_one();
  }
  freer.join();
  EXPECT_EQ(Slabs::LiveBlocks(), before);
}

}  // namespace
}  // namespace promlib::converter::internal
