// One entry of the sending engine (pipeline.hpp), from its submit to its completion: what it holds, the
// bytes it counts against the window, and whether it may go in a batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <variant>

#include "backend_relay/context.hpp"
#include "dispatch/audit_store.hpp"
#include "dispatch/outcome.hpp"
#include "dispatch/pipeline.hpp"
#include "dispatch/prepared.hpp"

namespace dispatch::detail {

struct CommandWork {
  backend_relay::BridgeContext context;
  PreparedCommand command;
};

struct QueryWork {
  backend_relay::BridgeContext context;
  PreparedQuery query;
};

// What the engine knows of an entry; every member but the work itself changes under the engine's lock.
struct Entry {
  std::uint64_t seq = 0;
  std::string key;
  std::variant<std::monostate, CommandWork, QueryWork> work;
  // A command's command_log_id; empty otherwise.
  std::string command_log_id;
  // A command refused before the store (check_sendable) or only to be checked (check_only): its outcome,
  // given in its place in the order; nothing is stored or sent.
  std::optional<Outcome> settled;
  CompletionFn done;
  // For an entry answered already: its completion.
  std::function<void()> answered;
  // The outcome once it is known (for a command, committed when `finished`).
  std::optional<std::expected<Outcome, Unfinished>> result;
  // With Unfinished::NotRecorded in `result`: the outcome that could not be committed.
  std::optional<Outcome> unrecorded;
  // What the entry holds, counted against max_bytes.
  std::size_t bytes = 0;
  // Nothing is to be stored before sending: the command's records are committed, or it stores nothing.
  bool staged = false;
  // The commit that staged it stored its records just now: Pending, no attempts, no mark.
  bool fresh = false;
  // Its result is final (and durable): its completion runs once those before it have run.
  bool finished = false;
  std::list<Entry>::iterator self;
};

// The bytes an entry holds for its request (the request as submitted, its body included).
[[nodiscard]] std::size_t request_bytes(const CommandWork& work);
[[nodiscard]] std::size_t request_bytes(const QueryWork& work);

// The bytes an outcome holds (its answer, or its failure's message and data).
[[nodiscard]] std::size_t outcome_bytes(const std::expected<Outcome, Unfinished>& result);

// Whether a command may go in a batch: sent with an idempotency key (the prepared one; a resend of a
// stored command carries the key stored with its body), neither refused nor only to be checked.
[[nodiscard]] bool batchable(const Entry& entry) noexcept;

// The outcome an entry holds, when it holds one (a command sent and settled does).
[[nodiscard]] Outcome* sent_outcome(Entry& entry) noexcept;

}  // namespace dispatch::detail
