// The store's operations: storing, changing, resolving and reading commands.
#include "dispatch/audit_store.hpp"

#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audit_store_columns.hpp"
#include "audit_store_impl.hpp"
#include "varnel_text/enum_names.hpp"
#include "varnel_text/json_escape.hpp"

namespace dispatch {
namespace {

using detail::Statement;
using event_log::CommandLogStatus;
using event_log::EventStatus;

constexpr std::array<std::string_view, 6> kStoreErrorKindNames = {"NotAStore", "ReadOnly", "Busy",
                                                                  "Damaged",   "Io",       "Refused"};
constexpr std::array<std::string_view, 2> kResolutionKindNames = {"applied", "not-applied"};

// The longest part of a damaged value a message shows.
constexpr std::size_t kShownValueBytes = 64;

// Sets `target` to `value`, keeping the room its text has.
void assign(std::optional<std::string>& target, std::optional<std::string_view> value) {
  if (!value) {
    target.reset();
  } else if (target) {
    target->assign(*value);
  } else {
    target.emplace(*value);
  }
}

}  // namespace

std::string_view to_string(StoreErrorKind kind) noexcept { return varnel::text::enum_name(kind, kStoreErrorKindNames); }

std::string_view to_string(ResolutionKind kind) noexcept { return varnel::text::enum_name(kind, kResolutionKindNames); }

std::ostream& operator<<(std::ostream& out, const StoreError& error) {
  return out << to_string(error.kind) << ": " << error.message;
}

// Gives the current UTC time cut down to whole milliseconds, as text of fixed width. For years 0
// to 9999 such texts therefore sort in time order.
std::string utc_now() {
  const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{now - day};
  std::string text;
  // sizeof counts the terminating zero, hence the minus one: room for 24 characters.
  text.reserve(sizeof "2026-04-11T08:30:00.250Z" - 1);
  // `count` digits of `value`, zeros first.
  const auto digits = [&text](long long value, std::size_t count) {
    std::array<char, 4> field{};
    // Fills the field from its last digit backwards, so 7 with count 3 becomes "007". The field
    // holds four characters, which bounds `count`; a value with more digits than `count` would
    // lose its leading ones.
    for (std::size_t i = count; i > 0; --i, value /= 10) {
      field.at(i - 1) = static_cast<char>('0' + value % 10);
    }
    text.append(field.data(), count);
  };
  if (const int year = static_cast<int>(date.year()); year >= 0 && year <= 9999) {
    digits(year, 4);
  } else {
    // A year outside four digits is written as it is, and the text no longer has the fixed width.
    text += std::to_string(year);
  }
  text += '-';
  digits(static_cast<unsigned>(date.month()), 2);
  text += '-';
  digits(static_cast<unsigned>(date.day()), 2);
  text += 'T';
  digits(time.hours().count(), 2);
  text += ':';
  digits(time.minutes().count(), 2);
  text += ':';
  digits(time.seconds().count(), 2);
  text += '.';
  digits(time.subseconds().count(), 3);
  text += 'Z';
  return text;
}

AuditStore::AuditStore(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
// The moves and the destructor are defined here, where Impl is a complete type, as unique_ptr
// needs to destroy it. A moved-from store has no Impl, and the operations below dereference it
// without a test, so it may only be assigned to or destroyed.
AuditStore::AuditStore(AuditStore&&) noexcept = default;
AuditStore& AuditStore::operator=(AuditStore&&) noexcept = default;
AuditStore::~AuditStore() = default;

// Prepares the statements that the operations reuse, so that their SQL is parsed once. Stops at
// the first one that fails; those before it are already in place by then. BEGIN IMMEDIATE takes
// SQLite's write lock at the start, so a competing writer shows up there and not halfway through a
// group of changes.
std::expected<void, StoreError> AuditStore::Impl::prepare_statements() {
  const detail::Table& commands = detail::command_log_table();
  const detail::Table& events = detail::domain_event_table();
  const std::string select = detail::select_sql();
  const std::array<std::pair<Statement*, std::string>, 11> statements = {{
      {&insert_command, detail::insert_sql(commands)},
      {&insert_event, detail::insert_sql(events)},
      {&update_command, detail::update_sql(commands, detail::kUpdate)},
      {&update_event, detail::update_sql(events, detail::kUpdate)},
      {&resolve_command, detail::update_sql(commands, detail::kResolve)},
      {&select_one, select + " WHERE c.command_log_id = ?1"},
      {&select_all, select + " ORDER BY c.rowid"},
      {&exists_one, "SELECT 1 FROM command_log WHERE command_log_id = ?1"},
      {&begin, "BEGIN IMMEDIATE"},
      {&commit, "COMMIT"},
      {&rollback, "ROLLBACK"},
  }};
  for (const auto& [target, sql] : statements) {
    auto statement = prepare(sql.c_str());
    if (!statement) {
      return std::unexpected(statement.error());
    }
    *target = std::move(*statement);
  }
  return {};
}

// Writes the command's row and then its event's. The callers run this inside a transaction and
// under the mutex, which the shared `scratch` row and statements need.
std::expected<void, StoreError> AuditStore::Impl::insert_one(const PendingCommand& pending,
                                                             std::string_view stored_at) {
  // `scratch` is reused to keep the room of its texts, and it still holds what an earlier call
  // left in it. A field that is bound for an insert must therefore be set here first, or another
  // command's value would be stored.
  StoredCommand& row = scratch;
  row.command_log = *pending.command_log;
  // Replaces the created_at copied from the record, so the command, its event and updated_at all
  // carry the one `stored_at`.
  row.command_log.created_at.value.assign(stored_at);
  row.updated_at.assign(stored_at);
  row.may_have_applied = pending.may_have_applied;
  // An empty body is stored as no body, which decide_resend later reports as NoBody.
  assign(row.sent_body, pending.sent_body.empty() ? std::nullopt : std::optional(pending.sent_body));
  assign(row.sent_key, pending.sent_key);
  detail::bind_row(insert_command, detail::command_log_table(), detail::kInsert, row);
  if (auto done = run(insert_command, "store a command"); !done) {
    return done;
  }
  row.domain_event = *pending.domain_event;
  row.domain_event.created_at.value.assign(stored_at);
  detail::bind_row(insert_event, detail::domain_event_table(), detail::kInsert, row);
  return run(insert_event, "store an event");
}

// Applies the changes in the order given and stops at the first failure, so of two changes to one
// command the later one stands.
std::expected<void, StoreError> AuditStore::Impl::update_all(std::span<const CommandUpdate> changes) {
  for (const CommandUpdate& each : changes) {
    if (auto done = update_one(each.command_log_id, each.change); !done) {
      return done;
    }
  }
  return {};
}

// Writes a full set of values, not a difference: an optional left empty in the change clears the
// field, such as finished_at, answer or the error texts. Whoever wants to keep an old value must
// pass it again, as reopened does with the last error.
std::expected<void, StoreError> AuditStore::Impl::update_one(std::string_view command_log_id, const Update& change) {
  StoredCommand& row = scratch;
  row.command_log.command_log_id.assign(command_log_id);
  row.attempts = change.attempts;
  row.command_log.status = change.command_status;
  if (change.finished_at) {
    row.command_log.finished_at.emplace(*change.finished_at);
  } else {
    row.command_log.finished_at.reset();
  }
  assign(row.answer, change.answer);
  row.last_error_kind = change.error_kind;
  assign(row.last_error_message, change.error_message);
  assign(row.last_error_data, change.error_data);
  row.updated_at.assign(change.now);
  row.may_have_applied = change.may_have_applied;
  detail::bind_row(update_command, detail::command_log_table(), detail::kUpdate, row);
  if (auto done = run(update_command, "update a command"); !done) {
    return done;
  }
  // An UPDATE that matches no row still succeeds in SQLite, so the count is what reveals an
  // unknown id. It has to be read before the event's update runs, which would replace it.
  if (sqlite3_changes(db) != 1) {
    return std::unexpected(failure(StoreErrorKind::Io, "no command " + std::string(command_log_id) + " to update"));
  }
  row.domain_event.command_log_id.assign(command_log_id);
  row.domain_event.status = change.event_status;
  detail::bind_row(update_event, detail::domain_event_table(), detail::kUpdate, row);
  return run(update_event, "update an event");
}

// Gives an empty optional when no such command is stored, which is not an error; only a failed
// read or a damaged row is.
std::expected<std::optional<StoredCommand>, StoreError> AuditStore::Impl::find_one(
    std::string_view command_log_id) const {
  const Statement& select = select_one;
  select.bind(1, command_log_id);
  const int code = sqlite3_step(select.get());
  std::expected<std::optional<StoredCommand>, StoreError> found = std::nullopt;
  if (code == SQLITE_ROW) {
    // The row is copied out before the reset below, since SQLite's column values do not outlive
    // it.
    auto row = read_row(select);
    found =
        row ? std::expected<std::optional<StoredCommand>, StoreError>(std::move(*row)) : std::unexpected(row.error());
  } else if (code != SQLITE_DONE) {
    found = std::unexpected(error(code, "be read"));
  }
  // Runs on each path out of the step. A select left unreset would keep its read open, and a reset
  // alone keeps the bound id, which is why the bindings are cleared as well.
  sqlite3_reset(select.get());
  sqlite3_clear_bindings(select.get());
  return found;
}

// Asks only whether a row comes back, so a stored command whose values are damaged still counts as
// known.
std::expected<bool, StoreError> AuditStore::Impl::exists(std::string_view command_log_id) const {
  const Statement& select = exists_one;
  select.bind(1, command_log_id);
  const int code = sqlite3_step(select.get());
  sqlite3_reset(select.get());
  sqlite3_clear_bindings(select.get());
  if (code != SQLITE_ROW && code != SQLITE_DONE) {
    return std::unexpected(error(code, "be read"));
  }
  return code == SQLITE_ROW;
}

// Records a person's or caller's answer to whether a marked command took effect. Applied makes it
// Succeeded and its event Committed; the other kind leaves it Pending with the mark cleared, so
// that decide_resend no longer finds it Unresolved and gives Send if it has a body.
std::expected<void, StoreError> AuditStore::Impl::resolve_one(const Resolution& resolution) {
  auto found = find_one(resolution.command_log_id);
  if (!found) {
    return std::unexpected(found.error());
  }
  const auto refused = [&](const std::string& state) -> std::expected<void, StoreError> {
    return std::unexpected(
        failure(StoreErrorKind::Refused, "command " + resolution.command_log_id + " " + state +
                                             ": only a Pending command marked may_have_applied is resolved"));
  };
  std::optional<StoredCommand> stored = std::move(*found);
  if (!stored) {
    return refused("is not stored");
  }
  StoredCommand& row = *stored;
  // Clearing the mark below makes a resolution final: a second one for the same command is refused
  // here, even within one batch, unless a later update has set the mark again.
  if (row.command_log.status != CommandLogStatus::Pending || !row.may_have_applied) {
    std::string state = "is " + std::string(to_string(row.command_log.status));
    state += row.may_have_applied ? " marked may_have_applied" : " not marked may_have_applied";
    // Names the earlier resolution, so the caller can tell a command already resolved from one
    // that was never marked.
    if (row.resolution) {
      state += " (resolved " + std::string(to_string(*row.resolution)) + " by " + row.resolved_by.value_or("?") +
               " at " + row.resolved_at.value_or("?") + ")";
    }
    return refused(state);
  }
  const bool applied = resolution.kind == ResolutionKind::Applied;
  row.command_log.status = applied ? CommandLogStatus::Succeeded : CommandLogStatus::Pending;
  // Only an applied command has finished; its finishing time is that of the resolution, not of the
  // sending.
  row.command_log.finished_at = applied ? std::optional(notebook_model::Timestamp(resolution.at)) : std::nullopt;
  row.may_have_applied = false;
  row.resolution = resolution.kind;
  row.resolved_by = resolution.by;
  row.resolved_at = resolution.at;
  row.updated_at = resolution.at;
  detail::bind_row(resolve_command, detail::command_log_table(), detail::kResolve, row);
  // Ends here on a failure, and also when the command was not applied, because its event then
  // keeps the status it has.
  if (auto done = run(resolve_command, "resolve a command"); !done || !applied) {
    return done;
  }
  row.domain_event.status = EventStatus::Committed;
  detail::bind_row(update_event, detail::domain_event_table(), detail::kUpdate, row);
  return run(update_event, "resolve a command");
}

// Turns a value that cannot be read into a Damaged error naming the command, table and column,
// with the value itself shown as a JSON string so that quotes and control characters in it cannot
// garble the message.
std::expected<StoredCommand, StoreError> AuditStore::Impl::read_row(const Statement& statement) const {
  StoredCommand row;
  auto read = detail::read_row(statement, row);
  if (!read) {
    const detail::DamagedValue& damaged = read.error();
    std::string_view shown(damaged.value);
    std::string cut;
    if (shown.size() > kShownValueBytes) {
      // Cut where a character starts, so that the message stays UTF-8.
      std::size_t end = kShownValueBytes;
      // Bytes of the form 10xxxxxx continue a character. If a three-byte character fills bytes 63
      // to 65, byte 64 is such a one, so `end` steps back to 63 and the whole character is left
      // out.
      while (end > 0 && (static_cast<unsigned char>(shown[end]) & 0xC0U) == 0x80U) {
        --end;
      }
      shown = shown.substr(0, end);
      cut = "...";
    }
    std::string message = "damaged: the row of command " + row.command_log.command_log_id + " holds ";
    varnel::text::append_json_string(message, shown);
    message.append(cut).append(" in ").append(damaged.table).append(".").append(damaged.column);
    message.append(", which is not ").append(damaged.expected);
    return std::unexpected(failure(StoreErrorKind::Damaged, message));
  }
  return row;
}

std::expected<std::optional<StoredCommand>, StoreError> AuditStore::find(std::string_view command_log_id) {
  // The public operations take the mutex and the Impl methods they call here do not, so one thread
  // at a time uses the connection, its statements and `scratch`.
  const std::lock_guard lock(impl_->mutex);
  return impl_->find_one(command_log_id);
}

std::expected<void, StoreError> AuditStore::insert_pending(const event_log::CommandLogRecord& command_log,
                                                           const event_log::DomainEventRecord& domain_event,
                                                           std::string_view stored_at) {
  // The array holds only pointers to the two records, which need to live no longer than this call.
  const std::array one = {PendingCommand{.command_log = &command_log, .domain_event = &domain_event}};
  return insert_pending(one, stored_at);
}

// Stores all the commands in one transaction, ending at the first failure. Unlike commit, it does
// not look for an id that is already stored, so it is for commands known to be absent.
std::expected<void, StoreError> AuditStore::insert_pending(std::span<const PendingCommand> commands,
                                                           std::string_view stored_at) {
  const std::lock_guard lock(impl_->mutex);
  return impl_->transaction("store a command", [&]() -> std::expected<void, StoreError> {
    for (const PendingCommand& pending : commands) {
      if (auto done = impl_->insert_one(pending, stored_at); !done) {
        return done;
      }
    }
    return {};
  });
}

std::expected<std::vector<bool>, StoreError> AuditStore::insert_new(std::span<const PendingCommand> commands,
                                                                    std::string_view stored_at) {
  return commit(commands, {}, stored_at);
}

// Stores the commands not known yet and then applies the changes, in a single transaction. The
// result has one flag per entry of `new_commands`, in the same order, true where this call stored
// it.
std::expected<std::vector<bool>, StoreError> AuditStore::commit(std::span<const PendingCommand> new_commands,
                                                                std::span<const CommandUpdate> changes,
                                                                std::string_view stored_at) {
  std::vector<bool> stored(new_commands.size(), false);
  const std::lock_guard lock(impl_->mutex);
  auto done = impl_->transaction(new_commands.empty() ? "update a command" : "store a command",
                                 [&]() -> std::expected<void, StoreError> {
                                   for (std::size_t i = 0; i < new_commands.size(); ++i) {
                                     auto known = impl_->exists(new_commands[i].command_log->command_log_id);
                                     if (!known) {
                                       return std::unexpected(known.error());
                                     }
                                     // A known command is left as it is, keeping its status and
                                     // attempts. With A new and B stored, the flags are {true,
                                     // false}; if A is listed twice, the second finds the first's
                                     // row and stays false.
                                     if (!*known) {
                                       if (auto inserted = impl_->insert_one(new_commands[i], stored_at); !inserted) {
                                         return inserted;
                                       }
                                       stored[i] = true;
                                     }
                                   }
                                   // Comes after the inserts, so a change may name a command
                                   // stored by this same call.
                                   return impl_->update_all(changes);
                                 });
  if (!done) {
    return std::unexpected(done.error());
  }
  return stored;
}

std::expected<void, StoreError> AuditStore::update(std::string_view command_log_id, const Update& change) {
  const std::lock_guard lock(impl_->mutex);
  // Even a single change needs a transaction, since it writes both the command's row and its
  // event's.
  return impl_->transaction("update a command", [&] { return impl_->update_one(command_log_id, change); });
}

std::expected<void, StoreError> AuditStore::update(std::span<const CommandUpdate> changes) {
  const std::lock_guard lock(impl_->mutex);
  return impl_->transaction("update a command", [&] { return impl_->update_all(changes); });
}

// Treats the resolutions as one unit: the first one refused ends the loop, and its error fails the
// transaction they share.
std::expected<void, StoreError> AuditStore::resolve(std::span<const Resolution> resolutions) {
  const std::lock_guard lock(impl_->mutex);
  return impl_->transaction("resolve a command", [&]() -> std::expected<void, StoreError> {
    for (const Resolution& each : resolutions) {
      if (auto done = impl_->resolve_one(each); !done) {
        return done;
      }
    }
    return {};
  });
}

// Visits the commands one row at a time, without loading them all. `visit` runs with the mutex
// held and the select still open, so it must not call back into this store.
std::expected<void, StoreError> AuditStore::for_each(const std::function<void(const StoredCommand&)>& visit) {
  const std::lock_guard lock(impl_->mutex);
  const Statement& select = impl_->select_all;
  std::expected<void, StoreError> result;
  int code = SQLITE_ROW;
  while ((code = sqlite3_step(select.get())) == SQLITE_ROW) {
    auto row = impl_->read_row(select);
    if (!row) {
      result = std::unexpected(row.error());
      break;
    }
    visit(*row);
  }
  // A damaged row leaves the loop with `code` still SQLITE_ROW, so its own error is kept; only
  // when no error is set does another code than SQLITE_DONE mean that the reading failed.
  if (result && code != SQLITE_DONE) {
    result = std::unexpected(impl_->error(code, "be read"));
  }
  sqlite3_reset(select.get());
  return result;
}

namespace {

// A deployment URL as the store keeps and compares it: without one "/" at the end.
std::string_view deployment_key(std::string_view url) noexcept {
  // "host/" and "host" become equal; of "host//" only the last slash goes, so it stays different.
  // The result is a view into `url` and lives no longer than that text.
  return url.ends_with('/') ? url.substr(0, url.size() - 1) : url;
}

}  // namespace

// An empty optional means that the store is not tied to a deployment yet, as opposed to an error
// in reading it.
std::expected<std::optional<std::string>, StoreError> AuditStore::Impl::stored_deployment() const {
  auto select = prepare("SELECT value FROM store_facts WHERE name = 'deployment'");
  if (!select) {
    return std::unexpected(select.error());
  }
  const int code = sqlite3_step(select->get());
  if (code == SQLITE_DONE) {
    return std::nullopt;
  }
  if (code != SQLITE_ROW) {
    return std::unexpected(error(code, "read its deployment"));
  }
  return select->text(0);
}

// Has three results, and true does not mean another deployment: false says none is recorded, true
// says the recorded one is `wanted`, and a different one comes back as a Refused error. `wanted`
// must already have passed through deployment_key, because the comparison is exact.
std::expected<bool, StoreError> AuditStore::Impl::tied_elsewhere(std::string_view wanted) const {
  auto stored = stored_deployment();
  if (!stored) {
    return std::unexpected(stored.error());
  }
  const std::optional<std::string>& tied = *stored;
  if (!tied.has_value()) {
    return false;
  }
  if (*tied == wanted) {
    return true;
  }
  std::string message = "made for the deployment ";
  varnel::text::append_json_string(message, *tied);
  message += ", not ";
  varnel::text::append_json_string(message, wanted);
  message +=
      ": its commands were sent there and its answers are that deployment's; give this deployment a store of its "
      "own (--audit ANOTHER.db)";
  return std::unexpected(failure(StoreErrorKind::Refused, message));
}

// Accepts a store tied to this deployment and one tied to none, and records nothing;
// bind_deployment does the recording.
std::expected<void, StoreError> AuditStore::check_deployment(std::string_view url) {
  const std::lock_guard lock(impl_->mutex);
  auto tied = impl_->tied_elsewhere(deployment_key(url));
  if (!tied) {
    return std::unexpected(tied.error());
  }
  return {};
}

std::expected<void, StoreError> AuditStore::bind_deployment(std::string_view url) {
  const std::lock_guard lock(impl_->mutex);
  const std::string_view wanted = deployment_key(url);
  // The look and the insert share one transaction, so no other connection can record a deployment
  // between them.
  return impl_->transaction("record its deployment", [&]() -> std::expected<void, StoreError> {
    auto tied = impl_->tied_elsewhere(wanted);
    // Already tied to this deployment: success with nothing written, so binding again is harmless.
    if (!tied || *tied) {
      return tied ? std::expected<void, StoreError>() : std::unexpected(tied.error());
    }
    // Only ever adds the fact and never replaces it, so the first deployment bound stays.
    auto insert = impl_->prepare("INSERT INTO store_facts (name, value) VALUES ('deployment', ?1)");
    if (!insert) {
      return std::unexpected(insert.error());
    }
    insert->bind(1, wanted);
    return impl_->run(*insert, "record its deployment");
  });
}

std::expected<std::optional<std::string>, StoreError> AuditStore::deployment() {
  const std::lock_guard lock(impl_->mutex);
  return impl_->stored_deployment();
}

// Gives back SQLite's report, one finding per line, or "ok" when it finds nothing. Damage it finds
// is part of that text and not an error, so the caller has to read the report; an error means that
// the check could not run to its end.
std::expected<std::string, StoreError> AuditStore::integrity_check() {
  const std::lock_guard lock(impl_->mutex);
  auto statement = impl_->prepare("PRAGMA integrity_check");
  if (!statement) {
    return std::unexpected(statement.error());
  }
  std::string report;
  int code = SQLITE_ROW;
  while ((code = sqlite3_step(statement->get())) == SQLITE_ROW) {
    if (!report.empty()) {
      report += '\n';
    }
    report += statement->text(0);
  }
  if (code != SQLITE_DONE) {
    return std::unexpected(impl_->error(code, "be checked"));
  }
  return report;
}

}  // namespace dispatch
