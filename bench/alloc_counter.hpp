// Heap allocations counted for the benchmarks: the benchmark binary replaces the global operator new, so
// every allocation made through it, by the bridge or by a peer library, is counted.
#pragma once

#include <cstdint>

namespace varnel_bench {

// The number of allocations the calling thread made through operator new since it started.
[[nodiscard]] std::uint64_t allocation_count() noexcept;

}  // namespace varnel_bench
