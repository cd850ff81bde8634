// The --send, --list and --resolve modes of varnel-relay: their options, messages and exit statuses.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/audit_store.hpp"
#include "dispatch/retry.hpp"
#include "relay.hpp"
#include "send.hpp"

namespace varnel_relay {

// The audit store used when --audit is not given, in the working directory.
inline constexpr std::string_view kDefaultAuditFile = "varnel-audit.db";

// Exit statuses of these modes.
// Some line failed; with --resolve, a resolution was refused (nothing changed).
inline constexpr int kExitFailedLine = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitUnreadable = 3;
inline constexpr int kExitWriteFailed = 4;
inline constexpr int kExitOutOfMemory = 5;
// The audit store cannot be opened, read or written (or the backend cannot be addressed): the run
// stopped, and nothing was sent that could not be recorded.
inline constexpr int kExitStore = 6;

// One --resolve ID=applied|not-applied.
struct ResolveArg {
  // As given: a command_log_id ("clog_cmd_1"), or the command_id of a stored command ("cmd_1").
  std::string id;
  dispatch::ResolutionKind kind = dispatch::ResolutionKind::NotApplied;
};

// Which stored commands a run resends instead of reading input.
enum class Resend {
  // None: the input is read (--send).
  None,
  // --resend-pending.
  Pending,
  // --resend-failed: the Pending ones and the Failed ones (resend_stored, send.hpp, says which are sent).
  Failed,
};

// The options of --send, --list, --resolve and the resends.
struct SendArgs {
  std::string url;
  std::string audit = std::string(kDefaultAuditFile);
  std::optional<std::string> cacert;
  std::optional<std::string> auth_token_file;
  bool allow_http = false;
  bool quiet = false;
  unsigned parallel = 1;
  std::size_t max_batch = dispatch::kMaxBatchCommands;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{30'000};
  dispatch::RetryPolicy retry;
  ListFilter filter;
  // --format json|table for --list; else a table when standard output is a terminal, JSON lines otherwise.
  std::optional<ListFormat> format;
  std::vector<ResolveArg> resolve;
  // --by NAME: who resolves; else the user the process runs as.
  std::optional<std::string> by;
  Resend resend = Resend::None;
};

// Reads option `name` (one of the send options that take a value) with its `value` into `args`.
// Gives the usage error's message when the value is not acceptable or the name is not a send option
// (then nothing is changed and the caller decides).
[[nodiscard]] std::optional<std::string> read_send_option(std::string_view name, std::string_view value,
                                                          SendArgs& args);

// Whether `name` is a send option that takes a value.
[[nodiscard]] bool is_send_option(std::string_view name) noexcept;

// Sends every line of the files `names` ("-": standard input) in turn to args.url, reading them as the
// dry run does (`relay`: --strict, --max-line-bytes) and building each body as --convex-body does
// (`relay`: --args-form); writes a summary line on standard error. The exit
// status: 0 all succeeded, 1 any failed, 3 a file could not be read, 4 the output could not be written,
// 5 memory ran out, kExitStore when the store or the backend address failed, 128 + the signal when
// interrupted.
int run_send(const SendArgs& args, const RelayOptions& relay, const std::vector<std::string>& names);

// Sends the stored commands that args.resend takes up again to args.url (resend_stored, send.hpp), with the
// token of --auth-token-file or the environment; writes a summary line on standard error. The exit statuses
// of run_send, and kExitStore when args.audit does not exist (a resend makes no new store).
int run_resend(const SendArgs& args);

// Writes the store's commands that args.filter lets through to standard output, in args.format,
// reading the store without writing anything (it may be on a read-only mount); then says on standard
// error how many were listed of how many stored, or that nothing matched. 0, kExitWriteFailed, or
// kExitStore when the store cannot be read.
int run_list(const SendArgs& args);

// Records every args.resolve in the store in one transaction, by args.by or else the user name of the
// process (its uid when it has none), at the current time; says what it did on standard error. 0,
// kExitFailedLine when one is refused (the message names the command and its state; nothing changed),
// or kExitStore when the store does not exist or cannot be opened or written.
int run_resolve(const SendArgs& args);

}  // namespace varnel_relay
