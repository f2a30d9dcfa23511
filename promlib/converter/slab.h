// Small objects of one answer carved out of shared blocks: an instant vector
// is tens of thousands of series, each a frame and its fields, and taking
// each from malloc on its own meant two heap-lock round trips per object
// (one to allocate, one to free). Two queries building such answers side by
// side then spent most of their time handing the heap's lock back and forth.
//
// One thread allocates (the reader of the answer); any thread may free, at
// any time, also after the Slabs is gone. A block goes back to malloc once
// every object in it is freed and its Slabs has moved on to another block or
// ended, so a frame kept long after its answer keeps at most one block.
#pragma once

#include <cstddef>

namespace promlib::converter::internal {

class Slabs {
 public:
  // Bytes per block, header included: the first block is small, for the
  // many answers of a few series, and each next one twice the last, up to
  // kBlockBytes.
  static constexpr std::size_t kFirstBlockBytes = 4u << 10, kBlockBytes = 64u << 10;

  Slabs() = default;
  ~Slabs() { Retire(); }
  Slabs(const Slabs&) = delete;
  Slabs& operator=(const Slabs&) = delete;

  // Room for bytes, aligned to 8; throws std::bad_alloc when malloc fails.
  void* Allocate(std::size_t bytes);
  // Gives back room from Allocate; any thread, also once the Slabs is gone.
  static void Deallocate(void* p) noexcept;
  // Blocks taken from malloc and not yet given back, by all Slabs.
  static std::size_t LiveBlocks() noexcept;

 private:
  struct Block;
  static Block* NewBlock(std::size_t bytes, std::size_t refs);
  static void FreeBlock(Block* b) noexcept;
  // Lets go of the current block: it is freed here if nothing in it lives on.
  void Retire() noexcept;

  Block* block_ = nullptr;
  char* next_ = nullptr;
  char* end_ = nullptr;
  std::size_t taken_ = 0;  // allocations from block_
  std::size_t next_block_bytes_ = kFirstBlockBytes;
};

// An allocator over Slabs for std::allocate_shared. Freeing needs no Slabs,
// so the copy a shared_ptr keeps may outlive the Slabs it came from.
template <class T>
class SlabAllocator {
  static_assert(alignof(T) <= 8, "slab room is aligned to 8");

 public:
  using value_type = T;

  explicit SlabAllocator(Slabs& slabs) : slabs_(&slabs) {}
  template <class U>
  SlabAllocator(const SlabAllocator<U>& other) : slabs_(other.slabs_) {}

  T* allocate(std::size_t n) { return static_cast<T*>(slabs_->Allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { Slabs::Deallocate(p); }

  template <class U>
  friend bool operator==(const SlabAllocator& a, const SlabAllocator<U>& b) {
    return a.slabs_ == b.slabs_;
  }

 private:
  template <class U>
  friend class SlabAllocator;
  Slabs* slabs_;
};

}  // namespace promlib::converter::internal
