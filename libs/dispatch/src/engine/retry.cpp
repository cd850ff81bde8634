/*
 * Computes a random wait before a resend, between zero and a ceiling that doubles per failure up
 * to the policy's maximum.
 */
#include "dispatch/retry.hpp"

#include <algorithm>

namespace dispatch {

std::chrono::milliseconds backoff_delay(const RetryPolicy& policy, std::uint32_t failures,
                                        std::optional<std::chrono::milliseconds> retry_after,
                                        std::uint64_t random_bits) noexcept {
  const auto max_delay = std::max<std::int64_t>(policy.max_delay.count(), 0);
  std::int64_t ceiling = std::clamp<std::int64_t>(policy.first_delay.count(), 0, max_delay);
  // With first_delay 100, max_delay 1000 and 5 failures the ceiling goes 100, 200, 400, 800, 1000.
  for (std::uint32_t doubling = 1; doubling < failures && ceiling < max_delay; ++doubling) {
    ceiling = std::min(ceiling * 2, max_delay);
  }
  const auto span = static_cast<std::uint64_t>(ceiling) + 1;
  const auto jittered = std::chrono::milliseconds(static_cast<std::int64_t>(random_bits % span));
  // retry_after is a lower bound and may exceed max_delay.
  return retry_after ? std::max(jittered, *retry_after) : jittered;
}

}  // namespace dispatch
