// A command or query ready for the Sender: what the bridge built, the HTTP body that carries it to the
// backend, and what the Sender must know of the envelope that the bridge's records do not hold.
//
// A decoded request line becomes one in one step (dispatch/prepare.hpp), which runs the bridge's checks
// and writes the body:
//
//   auto command = dispatch::prepare_command(request, wire_json::ArgsForm::Form1);  // Validation: nothing to send
//   sender.send_command(request.context, *command);
//
// A caller may also fill the record in by hand, from records of its own or read back from a store:
//
//   dispatch::PreparedCommand command{.written = std::move(written),
//                                     .body = std::move(body),
//                                     .idempotency_key = std::move(key),
//                                     .check_only = dispatch::check_only_of(context, envelope)};
//
// The Sender checks such a record (check_request) before it stores or sends anything: the bridge did
// not build it. One that prepare_command or prepare_query made carries their mark (BridgeBuilt), and
// the Sender does not check again what the bridge has just checked and written.
//
// The flags. A command whose envelope or context sets validate_only or dry_run is never applied: the
// Sender runs every check it has (check_sendable), sends nothing and stores nothing, and its Outcome
// says which flag stopped it (Outcome::checked_only). validate_only names the outcome when both are set.
// Queries have no flags of their own and change nothing: they are sent whatever their context sets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend_relay/context.hpp"
#include "backend_relay/mapping.hpp"
#include "backend_relay/write_path.hpp"
#include "wire_contract/command.hpp"

namespace dispatch {

namespace detail {
class Preparer;
}  // namespace detail

// The mark of a record that prepare_command or prepare_query made (dispatch/prepare.hpp), which alone
// can make one: its request was built by the bridge from a decoded request and its body written from
// the same request, so both are what check_request accepts. A caller that changes such a record's
// request or body resets its mark (`built = std::nullopt`), and the Sender then checks it in full.
class BridgeBuilt {
 public:
  friend bool operator==(const BridgeBuilt&, const BridgeBuilt&) = default;

 private:
  BridgeBuilt() = default;
  friend class detail::Preparer;
};

// Why a command is only checked, not applied.
enum class CheckOnly {
  // validate_only is set on the envelope or the context: the sender asks for its checks alone.
  ValidateOnly,
  // dry_run is set on the envelope or the context: the sender asks for a trial run.
  DryRun,
};

// The variant name, as in "DryRun".
[[nodiscard]] std::string_view to_string(CheckOnly check) noexcept;

// The name of the flag that asked for it, as the envelope and the context spell it: "validate_only" or
// "dry_run".
[[nodiscard]] std::string_view flag_name(CheckOnly check) noexcept;

// Which flag asks that `command` under `context` only be checked: ValidateOnly when the envelope or the
// context sets validate_only, else DryRun when either sets dry_run, else nothing.
template <class Payload>
[[nodiscard]] std::optional<CheckOnly> check_only_of(const backend_relay::BridgeContext& context,
                                                     const wire_contract::CommandEnvelope<Payload>& command) noexcept {
  if (command.validate_only || context.validate_only) {
    return CheckOnly::ValidateOnly;
  }
  if (command.dry_run || context.dry_run) {
    return CheckOnly::DryRun;
  }
  return std::nullopt;
}

// A command ready to send.
struct PreparedCommand {
  // The records the bridge built for the command (build_write_pipeline).
  backend_relay::WritePipelineResult written;
  // The HTTP body to POST to /api/mutation, built from `written.mutation` and the envelope
  // (wire_json::convex_body). It is stored with the records before it is first sent, and a resend of a
  // stored command sends the body stored, not this one.
  std::string body;
  // The idempotency key that `body` carries, on which the backend deduplicates
  // (wire_json::carried_idempotency_key): for arguments form 1 the request's resolved key. Present and
  // not empty counts as a key; only then is a request that may have been applied resent.
  std::optional<std::string> idempotency_key = std::nullopt;
  // Set when the command is only to be checked (check_only_of): then it is never sent or stored.
  std::optional<CheckOnly> check_only = std::nullopt;
  // Present when prepare_command made the record: then the Sender checks only the context's token.
  std::optional<BridgeBuilt> built = std::nullopt;
};

// A query ready to send.
struct PreparedQuery {
  // The request the bridge built (build_query_request).
  backend_relay::ConvexQueryRequest request;
  // The HTTP body to POST to /api/query, built from `request` and the envelope (wire_json::convex_body).
  std::string body;
  // Present when prepare_query made the record: then the Sender checks only the context's token.
  std::optional<BridgeBuilt> built = std::nullopt;
};

}  // namespace dispatch
