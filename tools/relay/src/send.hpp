// varnel-relay --send: each input line's command or query sent to the backend through
// dispatch::Pipeline, one JSON line out per line, in input order, as soon as its outcome is durable.
//
//   auto store = dispatch::AuditStore::open("varnel-audit.db");
//   varnel_relay::SendSummary summary = varnel_relay::send_inputs({{"-", STDIN_FILENO}}, STDOUT_FILENO, *store,
//                                                                 make_transport, {.parallel = 4});
//
// Lines are read as in the dry run (line_reader.hpp: the line limit, the byte order mark, the file names,
// --strict), and a line the dry run refuses is refused alike, with nothing sent. A command runs the write
// pipeline and then the engine's lifecycle (its audit records stored before it is sent); a query is sent
// and answered, never stored. The key of a line is a command's resolved workspace or a query's context
// workspace: each workspace's lines go one request at a time in input order (a request holds one line, or
// up to `max_batch` keyed commands in a row: dispatch/batch.hpp), up to `parallel` workspaces at once.
// Output lines (encode.hpp), in input order:
//   {"line":N,"ok":true,"function":"pages:create","attempts":1,"from_store":false,"value":<the value>}
//   {"line":N,"ok":false,"function":"pages:create","attempts":K,"from_store":false,
//    "error":{"kind":"Transport","message":"..."}}      ("error" also holds "data" when the backend gave errorData)
//   {"line":N,"ok":false,"error":{"kind":"Input"|"Validation","message":"..."}}   nothing was sent
//   {"line":N,"ok":true,"function":"pages:create","attempts":0,"applied":false,"checked":"dry_run"}
//     a command whose envelope or context sets dry_run (or validate_only: "checked":"validate_only")
//     passed every check and was neither sent nor stored; no failure, and never an applied command's line
// Each body is wire_json::convex_body's in the form SendOptions::args_form chooses, byte for byte the body
// --convex-body prints; it is stored with the command's records before it is first sent, and a resend of
// a stored Pending command sends the body stored. The backend deduplicates a command on the key that body
// carries (the request's resolved key in form 1), and only a command whose body carries one is resent
// after a failure that may have been applied.
// A line is written once its outcome is committed; one never sent (the run stopped) is not written at all,
// and its command is left for the next run. When the store fails to commit outcomes (a full disk), the run
// stops, and each outcome the backend gave but the store could not commit is still written, its line
// marked "recorded":false behind its attempts, so that no answer of the backend is lost; those commands
// stay Pending in the store:
//   {"line":N,"ok":true,"function":"pages:create","attempts":1,"recorded":false,"from_store":false,"value":...}
//
// A first SIGINT or SIGTERM stops the reading and the sending: what is in flight ends (within the
// transport's timeouts, with no resend), its outcomes are committed and every committed line is written.
// A second one ends the process at once; nothing the store promised is lost (lines are written only
// after their commit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/audit_store.hpp"
#include "dispatch/batch.hpp"
#include "dispatch/pipeline.hpp"
#include "dispatch/resend.hpp"
#include "dispatch/retry.hpp"
#include "relay.hpp"
#include "wire_json/convex_body.hpp"

namespace varnel_relay {

using dispatch::TransportFactory;

// The environment variable that gives the token of lines whose context has none.
inline constexpr const char* kTokenVariable = "VARNEL_AUTH_TOKEN";

// How to send.
struct SendOptions {
  // How many workspaces may be in flight at once (at least 1).
  unsigned parallel = 1;
  // The most keyed commands of one workspace in one request (dispatch::PipelineOptions::max_batch).
  std::size_t max_batch = dispatch::kMaxBatchCommands;
  // The bounds of resending.
  dispatch::RetryPolicy retry = {};
  // Refuse names outside the routing tables and payloads of another record (as the dry run's --strict),
  // as Input errors: nothing is sent.
  bool strict = false;
  // The arguments the backend's functions receive (wire_json/convex_body.hpp), as --args-form.
  wire_json::ArgsForm args_form = wire_json::kDefaultArgsForm;
  // The longest input line, in bytes.
  std::size_t max_line_bytes = kDefaultMaxLineBytes;
  // The token sent for lines whose context has none.
  std::optional<std::string> auth_token = std::nullopt;
  // Show a progress line on standard error (the caller decides: a terminal, no --quiet).
  bool progress = false;
  // Bytes held at once by the engine's window (dispatch::PipelineOptions::max_bytes).
  std::size_t max_bytes = std::size_t{64} << 20U;
};

// One input: the name shown in messages and in output lines (when there are several), and its file
// descriptor.
struct SendInput {
  std::string name;
  int fd = -1;
};

// Counts of one run, and why it stopped early, if it did.
struct SendSummary {
  // Lines sent to the backend now (from_store false), and of those how many succeeded, failed for good
  // (a query's failure included), and stay Pending in the store (a command without an answer: the next
  // run sends it again, or, when it may have been applied without a key, leaves it for --resolve), and
  // how many were sent more than once in this run.
  std::uint64_t sent = 0;
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
  std::uint64_t pending = 0;
  std::uint64_t retried = 0;
  // Of `failed`, those refused as Unauthorized (a token or an access right: --resend-failed sends them).
  std::uint64_t unauthorized = 0;
  // Lines answered from the store (an outcome of an earlier run), and of those how many had failed, and
  // how many failed as Unauthorized.
  std::uint64_t from_store = 0;
  std::uint64_t from_store_failed = 0;
  std::uint64_t from_store_unauthorized = 0;
  // Lines of commands only checked (their envelope or context sets dry_run or validate_only): neither
  // sent nor stored.
  std::uint64_t checked = 0;
  // Lines refused before sending (Input, Validation).
  std::uint64_t refused = 0;
  // Lines not sent because the run stopped (or sent without an outcome known, when the store failed
  // before it).
  std::uint64_t not_sent = 0;
  // Lines written with "recorded":false: answered by the backend, their outcomes not committed.
  std::uint64_t unrecorded = 0;
  // Blank input lines, which give no output line.
  std::uint64_t skipped = 0;
  // Commands left for --resolve: Pending, marked may_have_applied, without a key (sent now, answered
  // from the store, or not resent by a resend).
  std::uint64_t unresolved = 0;
  // When the run stopped before the end of its input: the lines not read (those of the input it stopped
  // in, after the last one read, and of the inputs after it), counted in the inputs that are regular
  // files; `rest_unread` when some other input (a pipe, a terminal) was not read to its end.
  std::uint64_t not_read = 0;
  bool rest_unread = false;
  // Reading an input failed: its name and errno.
  std::optional<std::string> read_error = std::nullopt;
  int read_errno = 0;
  // Writing the output failed (errno).
  std::optional<int> write_errno = std::nullopt;
  // Memory ran out while reading a line.
  bool out_of_memory = false;
  // The signal that interrupted the run.
  std::optional<int> signal = std::nullopt;
  // The store could not be read or written, or no transport could be made: the run stopped. Holds the
  // message.
  std::optional<std::string> fatal = std::nullopt;
};

// Reads every input in turn to its end, sends each line and writes its output line to `out`.
SendSummary send_inputs(const std::vector<SendInput>& inputs, int out, dispatch::AuditStore& store,
                        const TransportFactory& make_transport, const SendOptions& options);

// Which stored commands resend_stored takes up (dispatch/resend.hpp).
using dispatch::ResendScope;

// Sends the stored commands that `scope` takes up again through dispatch::Pipeline, from the store alone
// (no input): each with the body stored for it before it was first sent (StoredCommand::sent_body) and
// the key that body carries, the token options.auth_token (a stored body never holds one), keyed by its
// workspace, in the order stored (so each workspace's commands go in their order), and writes one line per
// command taken up to `out`, in that order, as send_inputs does. Each line's "line" is the command's line
// in --list's output without filters, and "command_log_id" names it (encode.hpp's LinePlace);
// "from_store" keeps its meaning (true: nothing was sent now, the line gives what the store holds):
//   - Pending with a body: resent, its attempts counted on; its outcome is recorded as any send's.
//   - Pending, marked may_have_applied, without a key: not resent (the backend may have applied it and
//     could not tell a second copy); its line says to check the deployment and --resolve it; counted in
//     SendSummary::unresolved. A keyed one is resent with its key, and the backend deduplicates it.
//   - Stored without a body (by a store of schema version 1): not resent (nothing says what it sent);
//     a Validation line says so; counted as refused.
//   - Failed (PendingAndFailed only): one that failed as Unauthorized (the token or an access right,
//     fixed outside the command) is put back to Pending, its attempts and last failure kept, all of them
//     in one transaction before anything is sent, and then resent like a Pending one (a run stopped before
//     sending it leaves it Pending for the next resend). One the backend refused for the command itself
//     (Rejected, Conflict, NotFound), which the same body would only get again, is not resent: its line is
//     its stored outcome, "from_store":true.
//   - Succeeded, RolledBack, and Failed under Pending: not taken up, no line.
// Stopping, signals, store failures and the lines not recorded are as in send_inputs; the commands not
// submitted when the run stopped count as not sent.
// REQUIRES: nothing else writes `store` during the call.
SendSummary resend_stored(dispatch::AuditStore& store, int out, const TransportFactory& make_transport,
                          const SendOptions& options, ResendScope scope);

// Which stored commands --list prints (all when nothing is set).
struct ListFilter {
  // Only this command log status ("Pending", "Succeeded", "Failed", "RolledBack").
  std::optional<std::string> status = std::nullopt;
  // Only commands marked may_have_applied.
  bool may_have_applied = false;
  // Only this command name ("create_page").
  std::optional<std::string> command = std::nullopt;
};

// How --list writes each command.
enum class ListFormat {
  // One JSON line with every record and column (below).
  Json,
  // A row of a table for people: its line, id, name, status, attempts, last failure's kind, when it last
  // changed, and a note (may have applied, resolved); below a heading row.
  Table,
};

// The variant name in lower case, as --format takes it ("json", "table").
[[nodiscard]] std::string_view to_string(ListFormat format) noexcept;

// What a listing wrote: the commands `filter` let through, of those stored.
struct ListCount {
  std::uint64_t listed = 0;
  std::uint64_t stored = 0;
};

// Writes one JSON line per stored command that `filter` lets through, in the order stored:
//   {"command_log":{...},"domain_event":{...},"attempts":K,"last_error":null|{"kind","message","data"},
//    "answer":<value>|null,"updated_at":"...","may_have_applied":false|true,
//    "sent_body":{"path":...,"args":{...},"format":"json"}|null,"sent_key":"..."|null,
//    "resolution":"applied"|"not-applied"|null,"resolved_by":"..."|null,"resolved_at":"..."|null}
// with every record field by its name and statuses by name. sent_body is the body stored for the command
// (what it asked the backend for, and what a resend sends), as JSON; null for a command stored before the
// store kept bodies; resolution, resolved_by and resolved_at tell how an operator resolved a command
// marked may_have_applied (--resolve). In the Table format the same commands go one row each under a
// heading (none when nothing matched), texts escaped as inside JSON strings, so that no control
// character of a stored name reaches the terminal; a row's "line" is the command's line in the
// unfiltered JSON listing, the N of a resend's lines. Gives the count; fails with the store's error; a
// failed write of `out` stops the listing and sets `write_errno`.
[[nodiscard]] std::expected<ListCount, dispatch::StoreError> list_store(dispatch::AuditStore& store, int out,
                                                                        const ListFilter& filter, ListFormat format,
                                                                        int& write_errno);

}  // namespace varnel_relay
