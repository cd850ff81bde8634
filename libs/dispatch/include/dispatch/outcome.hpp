// How one command or query ended, as the sending calls (sender.hpp, pipeline.hpp) give it back.
//
//   dispatch::Outcome outcome = *sender.send_command(context, prepared);
//   if (outcome.answer) { *outcome.answer; }                 // the backend's value, compact JSON
//   else { outcome.answer.error().error.kind; }              // BridgeErrorKind::Transport, ...
#pragma once

#include <cstdint>
#include <optional>

#include "dispatch/answer.hpp"
#include "dispatch/prepared.hpp"

namespace dispatch {

// How one command or query ended.
struct Outcome {
  // The value, or the last failure.
  Answer answer;
  // The times the request was sent, earlier runs included. A body with an idempotency key goes through
  // Transport::post_idempotent, and a resend the transport makes by itself within one post (libcurl's, on a
  // new connection when a kept-alive one closed before any reply byte) is part of that one attempt.
  std::uint32_t attempts = 0;
  // Of `attempts`, those of earlier runs (the store's count when this one began): attempts -
  // earlier_attempts were made now. Set on the outcomes of requests sent.
  std::uint32_t earlier_attempts = 0;
  // Nothing was sent: the stored outcome of an earlier run (or a refusal before anything was stored).
  bool from_store = false;
  // Set when the command was only checked (PreparedCommand::check_only): it passed every check and was
  // neither sent nor stored; `answer` holds null and `attempts` is 0. Not the outcome of an applied
  // command, and no failure either.
  std::optional<CheckOnly> checked_only = std::nullopt;
};

}  // namespace dispatch
