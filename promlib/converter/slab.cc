#include "promlib/converter/slab.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace promlib::converter::internal {

// A block starts with its count; each object in it is preceded by a pointer
// back to it. While its Slabs allocates from it, the count holds a bias
// beyond any number of objects, so that objects freed meanwhile never bring
// it to zero; the Slabs takes the bias back less what it handed out when it
// moves on, which leaves the number of objects still alive.
struct Slabs::Block {
  std::atomic<std::size_t> refs;
};

namespace {

constexpr std::size_t kBias = std::size_t{1} << 62;
// The count, then objects each after their pointer back, all 8-aligned as
// malloc's blocks are.
constexpr std::size_t kHeader = 8;
constexpr std::size_t kBack = 8;

std::atomic<std::size_t> live_blocks{0};

}  // namespace

Slabs::Block* Slabs::NewBlock(std::size_t bytes, std::size_t refs) {
  static_assert(sizeof(Block) <= kHeader && alignof(Block) <= kHeader);
  void* m = std::malloc(bytes);
  if (m == nullptr) throw std::bad_alloc();
  live_blocks.fetch_add(1, std::memory_order_relaxed);
  return new (m) Block{refs};
}

void Slabs::FreeBlock(Block* b) noexcept {
  live_blocks.fetch_sub(1, std::memory_order_relaxed);
  std::free(b);
}

std::size_t Slabs::LiveBlocks() noexcept { return live_blocks.load(std::memory_order_relaxed); }

void* Slabs::Allocate(std::size_t bytes) {
  const std::size_t need = kBack + ((bytes + 7) & ~std::size_t{7});
  if (need > static_cast<std::size_t>(end_ - next_)) {
    if (need > kBlockBytes - kHeader) {
      // Too large to share a block: one of its own, freed with the object.
      Block* own = NewBlock(kHeader + need, 1);
      char* p = reinterpret_cast<char*>(own) + kHeader;
      std::memcpy(p, &own, sizeof own);
      return p + kBack;
    }
    const std::size_t block_bytes = std::max(next_block_bytes_, kHeader + need);
    Block* fresh = NewBlock(block_bytes, kBias);
    next_block_bytes_ = std::min(block_bytes * 2, kBlockBytes);
    Retire();
    block_ = fresh;
    next_ = reinterpret_cast<char*>(fresh) + kHeader;
    end_ = reinterpret_cast<char*>(fresh) + block_bytes;
  }
  char* p = next_;
  next_ += need;
  taken_++;
  std::memcpy(p, &block_, sizeof block_);
  return p + kBack;
}

void Slabs::Deallocate(void* p) noexcept {
  Block* b;
  std::memcpy(&b, static_cast<char*>(p) - kBack, sizeof b);
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) FreeBlock(b);
}

void Slabs::Retire() noexcept {
  if (block_ == nullptr) return;
  const std::size_t drop = kBias - taken_;
  if (block_->refs.fetch_sub(drop, std::memory_order_acq_rel) == drop) FreeBlock(block_);
  block_ = nullptr;
  next_ = end_ = nullptr;
  taken_ = 0;
}

}  // namespace promlib::converter::internal
