/*
 * Sends commands and queries one at a time by passing them to a Lifecycle it owns; its own part is
 * to supply the wait between attempts.
 */
#include "dispatch/sender.hpp"

#include <thread>
#include <utility>

#include "lifecycle.hpp"

namespace dispatch {

// The Lifecycle keeps references to transport and store, so both must outlive the Sender, also
// after a move.
Sender::Sender(Transport& transport, AuditStore& store, RetryPolicy policy, Sleep sleep)
    : lifecycle_(std::make_unique<detail::Lifecycle>(transport, store, policy,
                                                     [sleep = std::move(sleep)](std::chrono::milliseconds wait) {
                                                       if (sleep) {
                                                         sleep(wait);
                                                       } else {
                                                         std::this_thread::sleep_for(wait);
                                                       }
                                                       // True lets the resend follow: nothing cuts this
                                                       // wait short.
                                                       return true;
                                                     })) {}

// Defaulted here because destroying the unique_ptr needs the complete Lifecycle type.
Sender::Sender(Sender&&) noexcept = default;
Sender& Sender::operator=(Sender&&) noexcept = default;
Sender::~Sender() = default;

std::expected<Outcome, StoreError> Sender::send_command(const backend_relay::BridgeContext& context,
                                                        const PreparedCommand& command) {
  return lifecycle_->send_command(context, command);
}

Outcome Sender::send_query(const backend_relay::BridgeContext& context, const PreparedQuery& query) {
  return lifecycle_->send_query(context, query);
}

}  // namespace dispatch
