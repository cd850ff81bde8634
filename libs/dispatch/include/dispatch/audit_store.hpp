// The audit store: the command log and domain event records of every command sent, in one SQLite file.
//
//   auto store = dispatch::AuditStore::open("varnel-audit.db");
//   if (!store) { std::cerr << store.error().message; }                 // e.g. "... is in use by another run"
//   store->insert_pending(written.command_log, written.domain_event, dispatch::utc_now());
//   store->update("clog_cmd_1", {.attempts = 1, .command_status = event_log::CommandLogStatus::Succeeded, ...});
//
// Several commands may share one transaction, and so one sync of the file (group commit):
//   store->insert_pending(std::vector<dispatch::PendingCommand>{{&a.command_log, &a.domain_event}, ...}, now);
//   store->update(std::vector<dispatch::CommandUpdate>{{"clog_cmd_1", change_1}, {"clog_cmd_2", change_2}});
// A batch is all or nothing: when one of its changes fails, none of them is stored.
//
// A store opened with open_read_only reads without writing anything (for listing on a read-only mount).
//
// One table per record type (command_log, domain_event) with a column for every field of the record, keyed
// by command_log_id and event_id, plus the store's own columns: attempts, the last error's kind, message
// and data, the backend's answer, the time of the last change, and the body sent for the command with the
// idempotency key it carries (what the command asked the backend for, resent as it is). A record's
// created_at is replaced by the real time it was stored. Statuses and kinds are stored by name, the names
// to_string gives them; a row holding a name (or another value) this program does not write is damaged.
// The file is in WAL mode with synchronous=FULL, so a change that returned is on disk and survives a crash
// of the process or of the machine; every call is one transaction, a batch's changes included. The file is
// held locked while a store is open, so that two runs never share one.
//
// Schema versions. The version is kept in PRAGMA user_version and the file is marked as this program's
// with PRAGMA application_id; a file of another program is refused and left untouched. A store of an
// older version (from 1, the first) is brought to kSchemaVersion in place when it is opened, in one
// transaction, one step per version, keeping every row (version 2 added the sent body and key, version 3
// the resolution of a command marked may_have_applied, NULL in the rows stored before, version 4 the
// deployment the store's commands are sent to, none in a store made before). A store of a newer version than
// this program's is refused and left untouched, with a message saying to use a newer program with it.
//
// An AuditStore may be used from several threads; its operations are serialised.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend_relay/types.hpp"
#include "event_log/command_log.hpp"
#include "event_log/domain_event.hpp"

namespace dispatch {

// The version of the store's schema this program reads and writes.
inline constexpr int kSchemaVersion = 4;

// Why the store could not be opened or changed.
enum class StoreErrorKind {
  // The file is not a SQLite database, belongs to another program, or has a schema version this program
  // cannot read (a newer one).
  NotAStore,
  // The file or its folder cannot be written.
  ReadOnly,
  // Another run holds the file.
  Busy,
  // The file is a store that SQLite finds malformed (cut short, overwritten): it is to be restored from
  // a backup or moved aside.
  Damaged,
  // Any other failure of the file or the database (no such directory or file, cannot read, disk full,
  // I/O error).
  Io,
  // A change asked for does not apply to the command as stored (see AuditStore::resolve); nothing changed.
  Refused,
};

// The variant name, as in "NotAStore".
[[nodiscard]] std::string_view to_string(StoreErrorKind kind) noexcept;

// A store failure: its kind and a message naming the file and what is wrong with it, as in
// "audit store x/audit.db: no such directory: x", "audit store fifo: is a FIFO, not a regular file" or
// "audit store a.db: damaged (database disk image is malformed): restore it from a backup, or move it
// aside to start a new one".
struct StoreError {
  StoreErrorKind kind = StoreErrorKind::Io;
  std::string message;

  friend bool operator==(const StoreError&, const StoreError&) = default;
};

std::ostream& operator<<(std::ostream& out, const StoreError& error);

// What the operator found out about a command marked may_have_applied.
enum class ResolutionKind {
  // The backend applied it: the command is finished as a success.
  Applied,
  // The backend did not apply it: the command is to be sent again.
  NotApplied,
};

// The stored name, as in "applied" or "not-applied".
[[nodiscard]] std::string_view to_string(ResolutionKind kind) noexcept;

// One command as stored: its two records and the store's own columns.
struct StoredCommand {
  // The command log record; created_at is the time it was stored.
  event_log::CommandLogRecord command_log;
  // The domain event record of the same command.
  event_log::DomainEventRecord domain_event;
  // How many times the request was sent.
  std::uint32_t attempts = 0;
  // The kind of the last failure, absent when the last attempt succeeded or none ran.
  std::optional<backend_relay::BridgeErrorKind> last_error_kind = std::nullopt;
  // The message of the last failure.
  std::optional<std::string> last_error_message = std::nullopt;
  // The errorData of the last failure, as JSON text, when the backend gave one.
  std::optional<std::string> last_error_data = std::nullopt;
  // The value the backend returned, as JSON text, once it succeeded.
  std::optional<std::string> answer = std::nullopt;
  // When the row last changed (RFC 3339, UTC).
  std::string updated_at;
  // The request has no idempotency key and the backend may have applied it: the last attempt may have
  // reached it, or an attempt was about to be sent when this was stored (the run may have stopped after
  // sending it). It must not be resent blindly.
  bool may_have_applied = false;
  // The HTTP body stored for the command before it was first sent: what it asked the backend for, and
  // what a resend sends. Absent for a command stored by a store of schema version 1, which kept none.
  std::optional<std::string> sent_body = std::nullopt;
  // The idempotency key that sent_body carries, on which the backend deduplicates; absent when it
  // carries none (or no body is stored).
  std::optional<std::string> sent_key = std::nullopt;
  // How an operator resolved the command once marked may_have_applied, who decided and when (RFC 3339,
  // UTC); all absent for a command never resolved.
  std::optional<ResolutionKind> resolution = std::nullopt;
  std::optional<std::string> resolved_by = std::nullopt;
  std::optional<std::string> resolved_at = std::nullopt;

  friend bool operator==(const StoredCommand&, const StoredCommand&) = default;
};

// The operator's decision about one command, for AuditStore::resolve.
struct Resolution {
  std::string command_log_id;
  ResolutionKind kind = ResolutionKind::NotApplied;
  // Who decided (a user name), and when (RFC 3339, UTC).
  std::string by;
  std::string at;
};

// A change of a stored command after an attempt.
struct Update {
  // The attempts made so far.
  std::uint32_t attempts = 0;
  // The new statuses.
  event_log::CommandLogStatus command_status = event_log::CommandLogStatus::Pending;
  event_log::EventStatus event_status = event_log::EventStatus::Pending;
  // Set when the command finished (RFC 3339, UTC).
  std::optional<std::string> finished_at = std::nullopt;
  // The backend's value on success.
  std::optional<std::string> answer = std::nullopt;
  // The failure's kind, message and data; all absent on success.
  std::optional<backend_relay::BridgeErrorKind> error_kind = std::nullopt;
  std::optional<std::string> error_message = std::nullopt;
  std::optional<std::string> error_data = std::nullopt;
  // The time of the change (RFC 3339, UTC).
  std::string now;
  // See StoredCommand::may_have_applied.
  bool may_have_applied = false;
};

// One command to store Pending with insert_pending, its two records as they are.
struct PendingCommand {
  // Both must be non-null and outlive the call; `domain_event->command_log_id == command_log->command_log_id`.
  const event_log::CommandLogRecord* command_log = nullptr;
  const event_log::DomainEventRecord* domain_event = nullptr;
  // See StoredCommand::may_have_applied: set for a command without an idempotency key whose request is
  // sent next, so that a crash before its outcome is stored never leads to a blind resend.
  bool may_have_applied = false;
  // The body to store with it and the key that body carries (StoredCommand::sent_body, sent_key); an
  // empty body stores none. They must outlive the call.
  std::string_view sent_body{};
  std::optional<std::string_view> sent_key = std::nullopt;
};

// One command's change, for update over several commands.
struct CommandUpdate {
  std::string command_log_id;
  Update change;
};

// The current time as RFC 3339 in UTC with milliseconds, as in "2026-04-11T08:30:00.250Z".
[[nodiscard]] std::string utc_now();

// An open audit store file.
class AuditStore {
 public:
  // Opens the store at `path`, creating the file and its schema when it does not exist or is empty, and
  // bringing a store of an older schema version to kSchemaVersion (see "Schema versions" above). Fails
  // with NotAStore (not SQLite, another program's file, a newer schema version, not a regular file),
  // ReadOnly (the file or its directory cannot be written), Busy (another run has it open), Damaged or
  // Io (no such directory, a path through a file, cannot be read). What is wrong with the path is told
  // before SQLite opens it. Nothing is written to a file that is refused, and a step that fails leaves
  // the file as it was.
  [[nodiscard]] static std::expected<AuditStore, StoreError> open(const std::filesystem::path& path);

  // Opens the store at `path` for reading (find, for_each, integrity_check; a change fails ReadOnly).
  // Nothing is written to the file or its directory, so that a store on a read-only file system or in a
  // directory that cannot be written can be read. While it is open, a read lock keeps any run from
  // starting on the file. The changes a stopped run left in its log beside the file (<path>-wal) are
  // read from a private copy of both files in the temporary directory, removed when the store closes; so
  // is a store of an older schema version, the copy brought up to date (the file is left as it is), and
  // so is a store a run holds: the copy, made while the run writes only its log (it writes the file
  // itself, at a checkpoint or its close, never during a copy), is the store as of the run's last commit.
  // Fails as open does, with Io "no such file" for a missing file and NotAStore for an empty one.
  [[nodiscard]] static std::expected<AuditStore, StoreError> open_read_only(const std::filesystem::path& path);

  AuditStore(AuditStore&&) noexcept;
  AuditStore& operator=(AuditStore&&) noexcept;
  AuditStore(const AuditStore&) = delete;
  AuditStore& operator=(const AuditStore&) = delete;
  ~AuditStore();

  // The stored command whose command log record has `command_log_id`, or nothing. Fails Damaged, the
  // message naming the command, the column and the value, for a row holding a value this program does not
  // write (a status or kind of no known name, target objects that are not their JSON array, an answer or
  // last_error_data that is not JSON text), or one it would not write beside the rest of the row: a
  // sent_body that is not the body sent for the row's command (one JSON object calling the function its
  // command_name maps to, with arguments that name its command, request, trace, actor and keys), or a
  // sent_key that is not the key that body carries (none for a command sent without one, or with no body).
  // Such a row is never sent again.
  [[nodiscard]] std::expected<std::optional<StoredCommand>, StoreError> find(std::string_view command_log_id);

  // Stores both records of one command as they are (Pending, no attempts) in one transaction, with
  // created_at replaced by `stored_at` in both. Fails when a record with either key is already stored.
  // REQUIRES: `domain_event.command_log_id == command_log.command_log_id`.
  [[nodiscard]] std::expected<void, StoreError> insert_pending(const event_log::CommandLogRecord& command_log,
                                                               const event_log::DomainEventRecord& domain_event,
                                                               std::string_view stored_at);

  // Stores the records of every command in `commands` as insert_pending above, all in one transaction,
  // with the same `stored_at`. All or nothing: when one fails (a key stored already, twice in the batch,
  // a failure of the file), none is stored. An empty batch stores nothing and succeeds.
  [[nodiscard]] std::expected<void, StoreError> insert_pending(std::span<const PendingCommand> commands,
                                                               std::string_view stored_at);

  // Stores, as the insert_pending above, those commands of `commands` whose command log record is not stored
  // yet (one met earlier in the batch counts as stored), all in one transaction, and gives for each command
  // whether this call stored it. All or nothing: when one fails (an event stored already under its key, a
  // failure of the file), none is stored. An empty batch stores nothing and succeeds.
  [[nodiscard]] std::expected<std::vector<bool>, StoreError> insert_new(std::span<const PendingCommand> commands,
                                                                        std::string_view stored_at);

  // insert_new(new_commands, stored_at), then update(changes), in one transaction: what a sending engine
  // commits at once, the records of the commands it is about to send and how those it sent ended. All or
  // nothing, as both are.
  [[nodiscard]] std::expected<std::vector<bool>, StoreError> commit(std::span<const PendingCommand> new_commands,
                                                                    std::span<const CommandUpdate> changes,
                                                                    std::string_view stored_at);

  // Applies `change` to both records of the command `command_log_id` in one transaction. Fails when no
  // such command is stored.
  [[nodiscard]] std::expected<void, StoreError> update(std::string_view command_log_id, const Update& change);

  // Applies every change in `changes`, in order, in one transaction. All or nothing: when one fails (no
  // such command, a failure of the file), none is applied. An empty batch changes nothing and succeeds.
  [[nodiscard]] std::expected<void, StoreError> update(std::span<const CommandUpdate> changes);

  // Records the operator's decision about each command in `resolutions`, in one transaction. Applied: the
  // command becomes Succeeded and its event Committed, finished_at is `at`, no answer is stored. NotApplied:
  // the command stays Pending, so that the next run sends it again with its stored body (once more, for a
  // command without an idempotency key). Both clear may_have_applied and store the resolution, `by` and
  // `at` (StoredCommand::resolution, resolved_by, resolved_at). Refused (StoreErrorKind::Refused, the
  // message naming the command and its state) for a command that is not stored, or that is not Pending
  // with may_have_applied set (a command resolved already, or twice in the batch, included). All or
  // nothing: when one is refused or the file fails, nothing is changed. An empty batch succeeds.
  [[nodiscard]] std::expected<void, StoreError> resolve(std::span<const Resolution> resolutions);

  // Calls `visit` for each stored command in the order they were stored. Fails as find does at the first
  // damaged row, after visiting those before it.
  [[nodiscard]] std::expected<void, StoreError> for_each(const std::function<void(const StoredCommand&)>& visit);

  // Ties the store to the deployment `url` its commands are sent to: the first call records it (a store
  // made before version 4, or that no deployment has answered yet, has none), later calls check it.
  // Refused (StoreErrorKind::Refused) when the store was made for another deployment: its commands were
  // sent there, so its outcomes say nothing of `url` and its Pending commands belong there; the message
  // names both and says to use another store. URLs compare as given, less one "/" at the end.
  [[nodiscard]] std::expected<void, StoreError> bind_deployment(std::string_view url);

  // The check of bind_deployment alone, recording nothing: Refused when the store is tied to another
  // deployment than `url`.
  [[nodiscard]] std::expected<void, StoreError> check_deployment(std::string_view url);

  // The deployment the store is tied to (bind_deployment), if any.
  [[nodiscard]] std::expected<std::optional<std::string>, StoreError> deployment();

  // "ok" or SQLite's list of problems (PRAGMA integrity_check).
  [[nodiscard]] std::expected<std::string, StoreError> integrity_check();

 private:
  struct Impl;
  explicit AuditStore(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dispatch
