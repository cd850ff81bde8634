// The test binary's operator new and delete: malloc and free, with the live bytes counted.
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "heap_count.hpp"

namespace {

// Constant-initialised, so it is ready even for allocations made by static constructors in other
// files.
std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};

void* allocate(std::size_t size) {
  // malloc(0) may return null, which would be taken for exhaustion below, so an empty request asks
  // for one byte.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  // fetch_add returns the total before the addition, so the block's size is added again: 100 live
  // and a block of 24 give 124.
  const std::size_t size_now =
      live.fetch_add(malloc_usable_size(block), std::memory_order_relaxed) + malloc_usable_size(block);
  std::size_t seen = peak.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop ends once another thread has raised the peak to
  // `size_now` or beyond.
  while (seen < size_now && !peak.compare_exchange_weak(seen, size_now, std::memory_order_relaxed)) {
  }
  return block;
}

void release(void* block) noexcept {
  if (block != nullptr) {
    // The size must be read before the free, and by the measure `allocate` added, or `live` would
    // drift.
    live.fetch_sub(malloc_usable_size(block), std::memory_order_relaxed);
    std::free(block);
  }
}

}  // namespace

namespace dispatch::testing {

std::size_t live_heap_bytes() noexcept { return live.load(std::memory_order_relaxed); }

std::size_t peak_heap_bytes() noexcept { return peak.load(std::memory_order_relaxed); }

// Restarts from the bytes still live, not zero, since those count towards the next peak too.
void reset_heap_peak() noexcept { peak.store(live.load(std::memory_order_relaxed), std::memory_order_relaxed); }

}  // namespace dispatch::testing

// NOLINTBEGIN(misc-new-delete-overloads): each form counts through the same two functions.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
  // An exception leaving this noexcept form would terminate the program, so failure becomes null.
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
// The size passed is ignored because it can be less than the usable size that was counted.
void operator delete(void* block, std::size_t /*size*/) noexcept { release(block); }
void operator delete[](void* block, std::size_t /*size*/) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t& /*tag*/) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t& /*tag*/) noexcept { release(block); }
// NOLINTEND(misc-new-delete-overloads)
