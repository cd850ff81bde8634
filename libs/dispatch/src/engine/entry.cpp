/*
 * Sizes an entry as a fixed overhead plus the lengths of its texts, and tells from its state
 * whether it may join a batch and which outcome it holds.
 */
#include "entry.hpp"

#include <utility>

#include "dispatch/resend.hpp"

namespace dispatch::detail {
namespace {

// What an entry holds besides its texts (the records' small members, the bookkeeping).
constexpr std::size_t kEntryOverhead = 512;

// Counts lengths, not capacities; an absent optional adds nothing.
std::size_t text_bytes(const backend_relay::BridgeContext& context) {
  std::size_t bytes = context.request_id.size() + context.trace_id.size() + context.actor_id.size();
  for (const auto* text : {&context.auth_token, &context.idempotency_key, &context.workspace_id}) {
    bytes += text->has_value() ? (*text)->size() : 0;
  }
  return bytes;
}

std::size_t outcome_bytes(const Outcome& outcome) {
  const Answer& answer = outcome.answer;
  if (answer) {
    return answer->size();
  }
  return answer.error().error.message.size() + answer.error().error_data.value_or("").size();
}

}  // namespace

std::size_t request_bytes(const CommandWork& work) {
  const auto& written = work.command.written;
  return kEntryOverhead + text_bytes(work.context) + work.command.body.size() +
         work.command.idempotency_key.value_or("").size() + written.mutation.payload_json.size() +
         written.command_log.payload_summary.size() + written.command_log.refs_json.size() +
         written.domain_event.payload_json.size();
}

std::size_t request_bytes(const QueryWork& work) {
  // With 20 bytes of context texts, a 100-byte body and an 80-byte payload: 512 + 20 + 100 + 80 =
  // 712.
  return kEntryOverhead + text_bytes(work.context) + work.query.body.size() + work.query.request.payload_json.size();
}

std::size_t outcome_bytes(const std::expected<Outcome, Unfinished>& result) {
  // An Outcome picks the file-local overload; without that one it would convert back to an
  // expected and recurse endlessly.
  return result ? outcome_bytes(*result) : 0;
}

bool batchable(const Entry& entry) noexcept {
  const auto* work = std::get_if<CommandWork>(&entry.work);
  return work != nullptr && !entry.settled && is_keyed(work->command.idempotency_key);
}

// Points into the entry, so it holds only until `result` is replaced; null while `result` is unset
// or Unfinished.
Outcome* sent_outcome(Entry& entry) noexcept {
  return entry.result && entry.result->has_value() ? &**entry.result : nullptr;
}

}  // namespace dispatch::detail
