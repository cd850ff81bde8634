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
// those commands stay Pending (see "Crashes" in dispatch/sender.hpp). When the store fails to commit
// outcomes (a full disk), the run stops, and the outcomes it got but could not commit are still written,
// each line with "recorded":false behind its attempts, so that no answer of the backend is lost; those
// commands stay as the store last held them. Output lines, in input order (after such a stop, the lines
// that were never sent are missing):
//   {"line":N,"ok":true,"function":"pages:create","attempts":1,"value":<the backend's value>}
//   {"line":N,"ok":false,"function":"pages:create","attempts":K,"error":{"kind":"Transport","message":"..."}}
//     ("error" also holds "data" when the backend gave errorData)
//   {"line":N,"ok":true,"function":"pages:create","attempts":1,"recorded":false,"value":...}   after a stop
//   {"line":N,"ok":false,"error":{"kind":"Input"|"Validation","message":"..."}}   nothing was sent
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

namespace varnel_relay {

// Makes one transport for one sending thread, or says why it cannot.
using TransportFactory = std::function<std::expected<std::unique_ptr<dispatch::Transport>, std::string>()>;

// How to send.
struct SendOptions {
  // How many workspaces may be in flight at once (at least 1).
  unsigned parallel = 1;
  // The bounds of resending.
  dispatch::RetryPolicy retry;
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
  // further line was sent. Holds the message.
  std::optional<std::string> fatal;
  // Lines written after the stop whose outcomes could not be committed (their lines say
  // "recorded":false); their commands stay as the store last held them.
  std::uint64_t unrecorded = 0;
};

// Reads `in` to its end (or to a fatal error), sends each line and writes its output line to `out`.
SendSummary send_stream(std::istream& in, std::ostream& out, dispatch::AuditStore& store,
                        const TransportFactory& make_transport, const SendOptions& options);

// Writes one JSON line per stored command, in the order stored:
//   {"command_log":{...},"domain_event":{...},"attempts":K,"last_error":null|{"kind","message","data"},
//    "answer":<value>|null,"updated_at":"...",
//    "may_have_applied":false|true}
// with every record field by its name and statuses by name. Fails with the store's error.
[[nodiscard]] std::expected<void, dispatch::StoreError> list_store(dispatch::AuditStore& store, std::ostream& out);

}  // namespace varnel_relay
