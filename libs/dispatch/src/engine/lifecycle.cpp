#include "lifecycle.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "backend_relay/convex_http.hpp"
#include "dispatch/batch.hpp"
#include "dispatch/redact.hpp"
#include "dispatch/request_check.hpp"
#include "dispatch/resend.hpp"

namespace dispatch::detail {
namespace {

using backend_relay::BridgeError;
using backend_relay::BridgeErrorKind;
using event_log::CommandLogStatus;
using event_log::EventStatus;

// The kinds after which a command has failed for good.
bool is_final_failure(BridgeErrorKind kind) noexcept {
  return kind == BridgeErrorKind::Rejected || kind == BridgeErrorKind::Unauthorized ||
         kind == BridgeErrorKind::NotFound || kind == BridgeErrorKind::Conflict;
}

// The outcome of a request refused before anything was stored or sent.
Outcome refused(BridgeError error) { return Outcome{.answer = std::unexpected(Failure{.error = std::move(error)})}; }

// The outcome a finished command left in the store.
Outcome stored_outcome(const StoredCommand& stored) {
  Outcome outcome{.answer = stored.answer.value_or("null"), .attempts = stored.attempts, .from_store = true};
  if (stored.command_log.status != CommandLogStatus::Succeeded) {
    outcome.answer =
        std::unexpected(Failure{.error = BridgeError{.kind = stored.last_error_kind.value_or(BridgeErrorKind::Rejected),
                                                     .message = stored.last_error_message.value_or("")},
                                .error_data = stored.last_error_data});
  }
  return outcome;
}

// The check of a command that is not sent: `failure`, from the store, after `attempts`.
Check not_sent(Failure failure, std::uint32_t attempts) {
  Check given;
  given.outcome.emplace();
  given.outcome->answer = std::unexpected(std::move(failure));
  given.outcome->attempts = attempts;
  given.outcome->from_store = true;
  return given;
}

// Whether the stored records are those of this command (the times and statuses aside).
bool same_command(const event_log::CommandLogRecord& stored, const event_log::CommandLogRecord& built) {
  auto comparable = stored;
  comparable.status = built.status;
  comparable.created_at = built.created_at;
  comparable.finished_at = built.finished_at;
  return comparable == built;
}

Update failed_update(std::uint32_t attempts, const Failure& failure, CommandLogStatus command, EventStatus event,
                     std::optional<std::string> finished_at) {
  return Update{.attempts = attempts,
                .command_status = command,
                .event_status = event,
                .finished_at = std::move(finished_at),
                .error_kind = failure.error.kind,
                .error_message = failure.error.message,
                .error_data = failure.error_data,
                .now = utc_now()};
}

// What is checked before anything is stored or sent: check_sendable, or for a record the bridge built
// and the codec wrote (prepare.hpp), whose request and body it has just checked, the token alone.
template <class Prepared>
std::expected<void, BridgeError> check_before_sending(const backend_relay::BridgeContext& context,
                                                      const Prepared& prepared) {
  return prepared.built ? check_auth_token(context.auth_token) : check_sendable(context, prepared);
}

// The change committed after a failed attempt that a resend follows: still Pending, and a command without
// a key stays marked for the resend.
Update resent_update(std::uint32_t attempts, const Failure& failure, bool keyed) {
  Update change = failed_update(attempts, failure, CommandLogStatus::Pending, EventStatus::Pending, std::nullopt);
  change.may_have_applied = !keyed;
  return change;
}

// The change that records how a command sent with (`keyed`) or without an idempotency key ended at `now`,
// without the outcome's texts (lend_texts).
Update final_update(const Outcome& outcome, bool keyed, std::string now) {
  if (outcome.answer) {
    return Update{.attempts = outcome.attempts,
                  .command_status = CommandLogStatus::Succeeded,
                  .event_status = EventStatus::Committed,
                  .finished_at = now,
                  .now = std::move(now)};
  }
  const Failure& failure = outcome.answer.error();
  const bool final = is_final_failure(failure.error.kind);
  return Update{.attempts = outcome.attempts,
                .command_status = final ? CommandLogStatus::Failed : CommandLogStatus::Pending,
                .event_status = final ? EventStatus::Rejected : EventStatus::Pending,
                .finished_at = final ? std::optional<std::string>(now) : std::nullopt,
                .error_kind = failure.error.kind,
                .now = std::move(now),
                .may_have_applied = !final && !keyed && failure.delivery == Delivery::MaybeApplied};
}

// Whether the deployment refused a batch as a whole without running it, so that its commands are to be
// sent alone: a final refusal that is not about the caller (no batch function, a batch over its bounds,
// an older deployment). An Unauthorized batch, one that may have been applied, or one whose resends were
// used up gives its failure to every command, as each would have got it alone.
bool batch_refused(const Failure& failure) noexcept {
  return !failure.retryable && failure.delivery == Delivery::NotApplied &&
         failure.error.kind != BridgeErrorKind::Unauthorized;
}

// Whether `recorded` went to the store; its failure is kept in `failure` otherwise.
bool kept(std::expected<void, StoreError> recorded, std::optional<StoreError>& failure) {
  if (!recorded) {
    failure = std::move(recorded.error());
  }
  return recorded.has_value();
}

// The body send_stored sends for `command`: the one stored for it, when the store holds one, else the
// prepared one.
std::string_view body_to_send(const PreparedCommand& command, const Check& checked) noexcept {
  return checked.sent_body ? std::string_view(*checked.sent_body) : std::string_view(command.body);
}

// How the reply to one call is read.
Answer read_one(const HttpReply& reply, std::string_view secret) { return read_answer(reply, secret); }

}  // namespace

void drop_lent_texts(Update& change) noexcept {
  change.answer.reset();
  change.error_message.reset();
  change.error_data.reset();
}

void lend_texts(Outcome& outcome, Update& change) noexcept {
  if (outcome.answer) {
    change.answer = std::move(*outcome.answer);
  } else {
    change.error_message = std::move(outcome.answer.error().error.message);
    change.error_data = std::move(outcome.answer.error().error_data);
  }
}

void take_back_texts(Outcome& outcome, Update& change) noexcept {
  if (outcome.answer && change.answer) {
    *outcome.answer = std::move(*change.answer);
  } else if (!outcome.answer && change.error_message) {
    outcome.answer.error().error.message = std::move(*change.error_message);
    outcome.answer.error().error_data = std::move(change.error_data);
  }
  drop_lent_texts(change);
}

bool is_keyed(const PreparedCommand& command, const Check& checked) noexcept {
  return dispatch::is_keyed(checked.sent_body ? checked.sent_key : command.idempotency_key);
}

PendingCommand pending_of(const PreparedCommand& command, bool may_have_applied) noexcept {
  return PendingCommand{
      .command_log = &command.written.command_log,
      .domain_event = &command.written.domain_event,
      .may_have_applied = may_have_applied,
      .sent_body = command.body,
      .sent_key = command.idempotency_key ? std::optional<std::string_view>(*command.idempotency_key) : std::nullopt};
}

std::optional<Outcome> settled_unstored(const backend_relay::BridgeContext& context, const PreparedCommand& command) {
  if (auto valid = check_before_sending(context, command); !valid) {
    return refused(std::move(valid.error()));
  }
  if (command.check_only) {
    return Outcome{.answer = std::string("null"), .checked_only = command.check_only};
  }
  return std::nullopt;
}

Lifecycle::Lifecycle(Transport& transport, AuditStore& store, RetryPolicy policy, Pause pause)
    : transport_(transport),
      store_(store),
      policy_(policy),
      pause_(std::move(pause)),
      random_(std::random_device{}()) {}

template <class Read>
Outcome Lifecycle::send(std::string_view path, std::string_view body, const std::optional<std::string>& token,
                        bool may_resend_applied, std::uint32_t earlier_attempts,
                        const std::function<bool(std::uint32_t, const Failure&)>& on_failure, const Read& read) {
  const auto started = std::chrono::steady_clock::now();
  std::chrono::milliseconds waited{0};
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto reply =
        may_resend_applied ? transport_.post_idempotent(path, body, token) : transport_.post(path, body, token);
    const std::string_view secret = token ? std::string_view(*token) : std::string_view();
    Answer answer = reply ? read(*reply, secret) : Answer(std::unexpected(std::move(reply.error())));
    if (!reply) {
      redact_text(answer.error().error.message, secret);
    }
    const std::uint32_t attempts = earlier_attempts + attempt;
    if (answer || !answer.error().retryable) {
      return Outcome{.answer = std::move(answer), .attempts = attempts, .earlier_attempts = earlier_attempts};
    }
    Failure& failure = answer.error();
    if (failure.delivery == Delivery::MaybeApplied && !may_resend_applied) {
      failure.error.message += " (not resent: the backend may have applied it and the request has no idempotency key)";
      return Outcome{.answer = std::move(answer), .attempts = attempts, .earlier_attempts = earlier_attempts};
    }
    const auto wait = backoff_delay(policy_, attempt, failure.retry_after, random_());
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (attempt >= policy_.max_attempts || std::max(spent, waited) + wait > policy_.max_total) {
      return Outcome{.answer = std::move(answer), .attempts = attempts, .earlier_attempts = earlier_attempts};
    }
    if (!on_failure(attempts, failure) || !pause_(wait)) {
      return Outcome{.answer = std::move(answer), .attempts = attempts, .earlier_attempts = earlier_attempts};
    }
    waited += wait;
  }
}

std::expected<Check, StoreError> Lifecycle::check(const backend_relay::BridgeContext& context,
                                                  const PreparedCommand& command) {
  if (std::optional<Outcome> given = settled_unstored(context, command); given.has_value()) {
    Check settled;
    settled.outcome = std::move(given);
    return settled;
  }
  const backend_relay::WritePipelineResult& written = command.written;
  const std::string& id = written.command_log.command_log_id;
  auto found = store_.find(id);
  if (!found) {
    return std::unexpected(found.error());
  }
  std::optional<StoredCommand>& previous = *found;
  if (!previous.has_value()) {
    return Check{.unstored = true};
  }
  StoredCommand& stored = *previous;
  if (!same_command(stored.command_log, written.command_log)) {
    return not_sent(
        Failure{.error = BridgeError{.kind = BridgeErrorKind::Conflict,
                                     .message = "not sent: the audit store holds other records under " + id}},
        0);
  }
  if (stored.command_log.status != CommandLogStatus::Pending) {
    Check given;
    given.outcome.emplace(stored_outcome(stored));
    return given;
  }
  Check pending{.earlier_attempts = stored.attempts,
                .sent_body = std::move(stored.sent_body),
                .sent_key = std::move(stored.sent_key)};
  if (stored.may_have_applied && !is_keyed(command, pending)) {
    return not_sent(Failure{.error = BridgeError{.kind = BridgeErrorKind::Transport,
                                                 .message = std::string(kNotResentMayHaveApplied)},
                            .delivery = Delivery::MaybeApplied},
                    stored.attempts);
  }
  return pending;
}

std::expected<Outcome, StoreError> Lifecycle::send_command(const backend_relay::BridgeContext& context,
                                                           const PreparedCommand& command) {
  auto checked = check(context, command);
  if (!checked) {
    return std::unexpected(checked.error());
  }
  if (std::optional<Outcome>& given = checked->outcome; given.has_value()) {
    return std::move(*given);
  }
  // A new command without a key is stored with the mark its first attempt needs: one commit, not two.
  const bool marked = checked->unstored && !is_keyed(command, *checked);
  if (checked->unstored) {
    const std::array pending = {pending_of(command, marked)};
    if (auto stored = store_.insert_pending(pending, utc_now()); !stored) {
      return std::unexpected(stored.error());
    }
  }
  auto sent = send_stored(context, command, *checked, marked);
  if (!sent) {
    return std::unexpected(sent.error());
  }
  lend_texts(sent->outcome, sent->change.change);
  auto recorded = store_.update(sent->change.command_log_id, sent->change.change);
  take_back_texts(sent->outcome, sent->change.change);
  if (!recorded) {
    return std::unexpected(recorded.error());
  }
  return std::move(sent->outcome);
}

std::expected<Sent, StoreError> Lifecycle::send_stored(const backend_relay::BridgeContext& context,
                                                       const PreparedCommand& command, const Check& checked,
                                                       bool marked) {
  const std::string& id = command.written.command_log.command_log_id;
  const bool keyed = is_keyed(command, checked);
  const std::uint32_t earlier_attempts = checked.earlier_attempts;
  if (!keyed && !marked) {
    // The mark goes to disk before the request can reach the backend (see "Crashes" in the header).
    Update mark{.attempts = earlier_attempts, .now = utc_now(), .may_have_applied = true};
    if (auto recorded = store_.update(id, mark); !recorded) {
      return std::unexpected(recorded.error());
    }
  }
  std::optional<StoreError> store_failure;
  Outcome outcome = send(
      backend_relay::kConvexMutationPath, body_to_send(command, checked), context.auth_token, keyed, earlier_attempts,
      [&](std::uint32_t attempts, const Failure& failure) {
        // A resend follows: a command without a key stays marked for it.
        return kept(store_.update(id, resent_update(attempts, failure, keyed)), store_failure);
      },
      read_one);
  if (store_failure) {
    return std::unexpected(*store_failure);
  }
  Update change = final_update(outcome, keyed, utc_now());
  return Sent{.outcome = std::move(outcome),
              .change = CommandUpdate{.command_log_id = id, .change = std::move(change)}};
}

std::expected<BatchSent, StoreError> Lifecycle::send_batch(const backend_relay::BridgeContext& context,
                                                           std::span<const Batched> commands) {
  std::vector<std::string_view> bodies;
  bodies.reserve(commands.size());
  for (const Batched& each : commands) {
    bodies.push_back(body_to_send(*each.command, *each.checked));
  }
  std::string body;
  append_batch_body(body, bodies);
  std::vector<Answer> answers;
  const auto read_batch = [&](const HttpReply& reply, std::string_view secret) -> Answer {
    auto read = read_batch_answer(reply, commands.size(), secret);
    if (!read) {
      return std::unexpected(std::move(read.error()));
    }
    answers = std::move(*read);
    return std::string();
  };
  std::optional<StoreError> store_failure;
  std::vector<CommandUpdate> resent;
  Outcome whole = send(
      backend_relay::kConvexMutationPath, body, context.auth_token, true, 0,
      [&](std::uint32_t attempts, const Failure& failure) {
        // The whole batch is sent again: each command's failure is committed before, in one transaction.
        resent.clear();
        for (const Batched& each : commands) {
          resent.push_back({.command_log_id = each.command->written.command_log.command_log_id,
                            .change = resent_update(each.checked->earlier_attempts + attempts, failure, true)});
        }
        return kept(store_.update(resent), store_failure);
      },
      read_batch);
  if (store_failure) {
    return std::unexpected(*store_failure);
  }
  BatchSent done{.sent = {}, .alone_from = commands.size(), .attempts = whole.attempts};
  if (!whole.answer && batch_refused(whole.answer.error())) {
    done.alone_from = 0;
    done.refused = true;
    return done;
  }
  if (whole.answer) {
    const auto plain = std::ranges::find_if(
        answers, [](const Answer& answer) { return !answer && !answer.error().error_data.has_value(); });
    done.alone_from = static_cast<std::size_t>(plain - answers.begin());
  }
  done.sent.reserve(done.alone_from);
  const std::string now = utc_now();
  for (std::size_t i = 0; i < done.alone_from; ++i) {
    const std::uint32_t earlier = commands[i].checked->earlier_attempts;
    Outcome outcome{.answer = whole.answer ? std::move(answers[i]) : Answer(std::unexpected(whole.answer.error())),
                    .attempts = earlier + whole.attempts,
                    .earlier_attempts = earlier};
    Update change = final_update(outcome, true, now);
    done.sent.push_back(
        Sent{.outcome = std::move(outcome),
             .change = CommandUpdate{.command_log_id = commands[i].command->written.command_log.command_log_id,
                                     .change = std::move(change)}});
  }
  return done;
}

Outcome Lifecycle::send_query(const backend_relay::BridgeContext& context, const PreparedQuery& query) {
  if (auto checked = check_before_sending(context, query); !checked) {
    return refused(std::move(checked.error()));
  }
  return send(
      backend_relay::kConvexQueryPath, query.body, context.auth_token, true, 0,
      [](std::uint32_t /*attempts*/, const Failure& /*failure*/) { return true; }, read_one);
}

}  // namespace dispatch::detail
