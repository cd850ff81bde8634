// How long to wait before resending: exponential backoff with full jitter, Retry-After honoured.
//
//   dispatch::RetryPolicy policy;                        // 5 attempts, 200 ms doubling to 10 s, 60 s in all
//   auto wait = dispatch::backoff_delay(policy, 2, std::nullopt, random_bits);   // in [0, 400 ms]
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace dispatch {

// The bounds of resending one request.
struct RetryPolicy {
  // How many times a request is sent at most, the first time included (at least 1).
  std::uint32_t max_attempts = 5;
  // The backoff ceiling after the first failure; it doubles after each further one.
  std::chrono::milliseconds first_delay{200};
  // The largest backoff ceiling.
  std::chrono::milliseconds max_delay{10'000};
  // How long all attempts and waits of one request may take together; no wait goes past it.
  std::chrono::milliseconds max_total{60'000};
};

// The wait after the `failures`-th failure (from 1): a uniformly random time in [0, ceiling] where the
// ceiling is min(max_delay, first_delay * 2^(failures-1)), drawn from `random_bits`; at least
// `retry_after` when the backend asked for it.
[[nodiscard]] std::chrono::milliseconds backoff_delay(const RetryPolicy& policy, std::uint32_t failures,
                                                      std::optional<std::chrono::milliseconds> retry_after,
                                                      std::uint64_t random_bits) noexcept;

}  // namespace dispatch
