// varnel-relay --send: each input line's command or query sent to the backend, one JSON line out per line.
//
//   auto store = dispatch::AuditStore::open("varnel-audit.db");
//   varnel_relay::SendSummary summary = varnel_relay::send_stream(in, std::cout, *store, make_transport,
//                                                                 {.parallel = 4});
//
// A command runs the write pipeline and then dispatch::Sender's lifecycle (its audit records stored
// before it is sent); a query is sent and answered, never stored. The store's commits are shared (group
// commit): before the first command of the window not yet stored is sent, the Pending records of all such
// commands in the window are committed in one transaction; outcomes are committed together, once enough
// wait, the oldest has waited a few milliseconds, or no job is ready, and a command's line is written only
// after its outcome is committed. A crash can therefore lose only outcomes whose lines were not written;
// those commands stay Pending (see "Crashes" in dispatch/sender.hpp). Output lines, in input order:
//   {"line":N,"ok":true,"function":"pages:create","attempts":1,"value":<the backend's value>}
//   {"line":N,"ok":false,"function":"pages:create","attempts":K,"error":{"kind":"Transport","message":"..."}}
//     ("error" also holds "data" when the backend gave errorData)
//   {"line":N,"ok":false,"error":{"kind":"Input"|"Validation","message":"..."}}   nothing was sent
//   {"line":N,"ok":true,"function":"pages:create","attempts":0,"applied":false,"checked":"dry_run"}
//     a command whose envelope or context sets dry_run (or validate_only: "checked":"validate_only")
//     passed every check and was neither sent nor stored; no failure, and never an applied command's line
// Each body is wire_json::convex_body's in the form SendOptions::args_form chooses; the backend
// deduplicates a command on the key that body carries (the request's resolved key in form 1).
// Commands and queries of one workspace (a command's resolved workspace, a query's context workspace)
// are sent one at a time in input order; those of different workspaces run on up to `parallel` threads
// at once. At most a fixed window of lines is held at a time, so memory stays flat on any input.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "dispatch/audit_store.hpp"
#include "dispatch/retry.hpp"
#include "dispatch/transport.hpp"
#include "wire_json/convex_body.hpp"

namespace varnel_relay {

// Makes one transport for one sending thread, or says why it cannot.
using TransportFactory = std::function<std::expected<std::unique_ptr<dispatch::Transport>, std::string>()>;

// How to send.
struct SendOptions {
  // How many workspaces may be in flight at once (at least 1).
  unsigned parallel = 1;
  // The bounds of resending.
  dispatch::RetryPolicy retry;
  // Refuse names outside the routing tables and payloads of another record (wire_json/routing.hpp), as
  // Input errors: nothing is sent.
  bool strict = false;
  // The arguments the backend's functions receive (wire_json/convex_body.hpp).
  wire_json::ArgsForm args_form = wire_json::kDefaultArgsForm;
};

// Counts of the lines of one stream.
struct SendSummary {
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
  std::uint64_t skipped = 0;
  // Reading the input failed before its end.
  bool read_error = false;
  // Writing the output failed.
  bool write_error = false;
  // The store could not be read or written, or no transport could be made: the run stopped and no
  // further line was sent (nor written when its outcome could not be committed). Holds the message.
  std::optional<std::string> fatal;
};

// Reads `in` to its end (or to a fatal error), sends each line and writes its output line to `out`.
SendSummary send_stream(std::istream& in, std::ostream& out, dispatch::AuditStore& store,
                        const TransportFactory& make_transport, const SendOptions& options);

// Writes one JSON line per stored command, in the order stored:
//   {"command_log":{...},"domain_event":{...},"attempts":K,"last_error":null|{"kind","message","data"},
//    "answer":<value>|null,"updated_at":"...",
//    "may_have_applied":false|true,"sent_body":{"path":...,"args":{...},"format":"json"}|null,
//    "sent_key":"..."|null}
// sent_body is the body stored for the command (what it asked the backend for), as JSON; null for a
// command stored before the store kept bodies.
// with every record field by its name and statuses by name. Fails with the store's error.
[[nodiscard]] std::expected<void, dispatch::StoreError> list_store(dispatch::AuditStore& store, std::ostream& out);

}  // namespace varnel_relay
