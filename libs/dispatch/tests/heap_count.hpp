// The bytes the test binary holds on the heap through operator new, counted by the binary's own
// operator new and delete (heap_count.cpp), for tests that bound what a component holds.
#pragma once

#include <cstddef>

namespace dispatch::testing {

// The bytes allocated by operator new and not deleted yet (as malloc_usable_size counts them).
[[nodiscard]] std::size_t live_heap_bytes() noexcept;

// The most live_heap_bytes() reached since the last reset_heap_peak() (or the start).
[[nodiscard]] std::size_t peak_heap_bytes() noexcept;
void reset_heap_peak() noexcept;

}  // namespace dispatch::testing
