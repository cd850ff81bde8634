/*
 * Keeps command records and their domain events in a SQLite file, one pair per command, and reads
 * them back as StoredCommand values. open locks the file for one run, creates or migrates the
 * schema, switches to WAL and only then prepares the statements that the other methods share.
 * open_read_only takes a read lock instead and reads the file as it stands, or a private copy when
 * a log lies beside it or its schema is older. After opening, each public operation holds one
 * mutex, and the changes it makes run inside one transaction, so a batch is stored whole or not at
 * all. SQLite result codes become StoreError values on the way out.
 */
#include "dispatch/audit_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "notebook_model/audit.hpp"
#include "varnel_text/json_escape.hpp"

namespace dispatch {
namespace {

using event_log::CommandLogStatus;
using event_log::EventStatus;

// Marks a SQLite file as this program's store ("VRNL").
constexpr int kApplicationId = 0x56524E4C;
// How long an operation waits for a lock that another connection holds.
constexpr int kBusyTimeoutMs = 1000;

// The schema of version 1, the first, which a new store starts from; kMigrations bring it to
// kSchemaVersion.
constexpr const char* kBaseSchema = R"sql(
CREATE TABLE command_log (
  command_log_id TEXT PRIMARY KEY NOT NULL,
  command_name TEXT NOT NULL,
  actor_type TEXT NOT NULL,
  actor_id TEXT NOT NULL,
  source TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  target_objects TEXT NOT NULL,
  payload_summary TEXT NOT NULL,
  refs_json TEXT NOT NULL,
  idempotency_key TEXT,
  status TEXT NOT NULL CHECK (status IN ('Pending', 'Succeeded', 'Failed', 'RolledBack')),
  created_at TEXT NOT NULL,
  finished_at TEXT,
  trace_id TEXT NOT NULL,
  request_id TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error_kind TEXT,
  last_error_message TEXT,
  last_error_data TEXT,
  answer TEXT,
  updated_at TEXT NOT NULL,
  may_have_applied INTEGER NOT NULL DEFAULT 0
) STRICT;
CREATE TABLE domain_event (
  event_id TEXT PRIMARY KEY NOT NULL,
  workspace_id TEXT NOT NULL,
  aggregate_type TEXT NOT NULL,
  aggregate_id TEXT NOT NULL,
  event_type TEXT NOT NULL,
  event_version INTEGER NOT NULL,
  payload_json TEXT NOT NULL,
  command_log_id TEXT NOT NULL UNIQUE REFERENCES command_log (command_log_id),
  actor_type TEXT NOT NULL,
  created_at TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('Pending', 'Committed', 'Rejected', 'Failed')),
  trace_id TEXT NOT NULL,
  request_id TEXT NOT NULL,
  command_id TEXT NOT NULL
) STRICT;
)sql";

// One step of the schema: the SQL that brings a store of version `from` to version `from + 1`.
struct Migration {
  // The version a store must have for this step to apply; check_marks runs the steps whose value
  // is at least the store's version.
  int from;
  // May hold several statements separated by semicolons, since it goes through sqlite3_exec, which
  // runs them one after another.
  const char* sql;
};

// Every step from version 1 on, in order; a new version adds one step here.
constexpr std::array kMigrations = {
    // 2: the body stored for each command before it is sent, and the idempotency key that body carries
    // (NULL in the rows stored before).
    Migration{.from = 1,
              .sql = "ALTER TABLE command_log ADD COLUMN sent_body TEXT; "
                     "ALTER TABLE command_log ADD COLUMN sent_key TEXT;"},
    // 3: the operator's resolution of a command marked may_have_applied, who decided and when (NULL in the
    // rows stored before).
    Migration{.from = 2,
              .sql = "ALTER TABLE command_log ADD COLUMN resolution TEXT "
                     "CHECK (resolution IN ('applied', 'not-applied')); "
                     "ALTER TABLE command_log ADD COLUMN resolved_by TEXT; "
                     "ALTER TABLE command_log ADD COLUMN resolved_at TEXT;"},
};
// Ties the table to the version constant: the two steps above fit a kSchemaVersion of 3, and
// raising the constant without adding a step stops the build. It checks the count only, so the
// order of the steps and their from values remain the editor's care.
static_assert(kMigrations.size() == static_cast<std::size_t>(kSchemaVersion - 1), "one step per version");

// Parameter ?12 is used twice, so a new row starts with updated_at equal to created_at. The
// columns not named here (attempts, the last error, the answer, the resolution) take their
// defaults, 0 or NULL. The numbers must agree with the bind calls in insert_one.
constexpr const char* kInsertCommand = R"sql(
INSERT INTO command_log (command_log_id, command_name, actor_type, actor_id, source, workspace_id,
  target_objects, payload_summary, refs_json, idempotency_key, status, created_at, finished_at, trace_id,
  request_id, updated_at, may_have_applied, sent_body, sent_key)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?12, ?16, ?17, ?18))sql";

// The numbers follow the bind calls in insert_one. ?8 is the link to the command row, which must
// already exist when this runs because foreign keys are enforced.
constexpr const char* kInsertEvent = R"sql(
INSERT INTO domain_event (event_id, workspace_id, aggregate_type, aggregate_id, event_type, event_version,
  payload_json, command_log_id, actor_type, created_at, status, trace_id, request_id, command_id)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14))sql";

// Writes the whole outcome at once: an optional value absent from the change becomes NULL here, so
// a caller that wants to keep the last error or the answer has to pass it again. The stored body,
// its key and the resolution columns are not touched.
constexpr const char* kUpdateCommand = R"sql(
UPDATE command_log SET attempts = ?2, status = ?3, finished_at = ?4, answer = ?5, last_error_kind = ?6,
  last_error_message = ?7, last_error_data = ?8, updated_at = ?9, may_have_applied = ?10
WHERE command_log_id = ?1)sql";

// Finds the event by its command, which the UNIQUE constraint on command_log_id limits to one row.
constexpr const char* kUpdateEvent = "UPDATE domain_event SET status = ?2 WHERE command_log_id = ?1";

// Parameter ?6 serves both resolved_at and updated_at. Attempts and the last error stay as they
// were, so the record still shows why a resolution was needed.
constexpr const char* kResolveCommand = R"sql(
UPDATE command_log SET status = ?2, finished_at = ?3, may_have_applied = 0, resolution = ?4, resolved_by = ?5,
  resolved_at = ?6, updated_at = ?6
WHERE command_log_id = ?1)sql";

// read_row reads these columns by position, from 0 for c.command_log_id to 39 for c.resolved_at,
// so a column put in the middle would shift the ones after it. The columns added by migrations
// therefore stand at the end, 35 to 39, although they belong to the command.
constexpr const char* kSelect = R"sql(
SELECT c.command_log_id, c.command_name, c.actor_type, c.actor_id, c.source, c.workspace_id, c.target_objects,
  c.payload_summary, c.refs_json, c.idempotency_key, c.status, c.created_at, c.finished_at, c.trace_id,
  c.request_id, c.attempts, c.last_error_kind, c.last_error_message, c.last_error_data, c.answer, c.updated_at,
  c.may_have_applied,
  e.event_id, e.workspace_id, e.aggregate_type, e.aggregate_id, e.event_type, e.event_version, e.payload_json,
  e.actor_type, e.created_at, e.status, e.trace_id, e.request_id, e.command_id, c.sent_body, c.sent_key,
  c.resolution, c.resolved_by, c.resolved_at
FROM command_log AS c JOIN domain_event AS e ON e.command_log_id = c.command_log_id)sql";

// A prepared statement, finalised when it goes.
class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* statement) noexcept : statement_(statement) {}
  Statement(Statement&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}
  // Swapping hands the old statement to other, which finalises it when it goes. With a temporary
  // on the right, as in the destructor of Impl, that happens at the end of the same line.
  Statement& operator=(Statement&& other) noexcept {
    std::swap(statement_, other.statement_);
    return *this;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // Finalising a null statement does nothing, so default-made and moved-from objects need no
  // check.
  ~Statement() { sqlite3_finalize(statement_); }

  [[nodiscard]] sqlite3_stmt* get() const noexcept { return statement_; }

  // Binds parameter `index` (from 1) to a text, or to NULL when absent.
  void bind(int index, std::string_view text) const {
    // SQLITE_TRANSIENT makes SQLite take its own copy during the call. Without it, a temporary
    // such as the result of targets_json would be gone before the statement is stepped.
    sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void bind_optional(int index, const std::optional<std::string>& text) const {
    if (text) {
      bind(index, std::string_view(*text));
    } else {
      sqlite3_bind_null(statement_, index);
    }
  }
  void bind_number(int index, std::int64_t number) const { sqlite3_bind_int64(statement_, index, number); }

  // Gives an empty string for NULL, so use optional_text where the two must be told apart. The
  // length is asked for after the text, since sqlite3_column_bytes then counts the UTF-8 form just
  // fetched, and a text with an embedded NUL keeps its full length.
  [[nodiscard]] std::string text(int column) const {
    const auto* bytes = sqlite3_column_text(statement_, column);
    return bytes == nullptr ? std::string()
                            : std::string(reinterpret_cast<const char*>(bytes),
                                          static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
  }
  [[nodiscard]] std::optional<std::string> optional_text(int column) const {
    // The type is asked for before the text is fetched, because fetching may convert the value and
    // leave its reported type undefined.
    if (sqlite3_column_type(statement_, column) == SQLITE_NULL) {
      return std::nullopt;
    }
    return text(column);
  }
  [[nodiscard]] std::int64_t number(int column) const { return sqlite3_column_int64(statement_, column); }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

StoreErrorKind kind_of_code(int code) noexcept {
  // The connections report extended codes, whose low byte is the primary code.
  // SQLITE_BUSY_SNAPSHOT, for example, is 517 = 2 * 256 + 5, and 517 & 0xFF gives 5, SQLITE_BUSY.
  // Without the mask such codes would fall through to Io.
  switch (code & 0xFF) {
    case SQLITE_NOTADB: return StoreErrorKind::NotAStore;
    case SQLITE_CORRUPT: return StoreErrorKind::Damaged;
    case SQLITE_READONLY: return StoreErrorKind::ReadOnly;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return StoreErrorKind::Busy;
    default: return StoreErrorKind::Io;
  }
}

// The JSON array of a record's target objects: [{"<kind>":"<text>"},...].
std::string targets_json(const std::vector<notebook_model::RefLink>& links) {
  // The opening bracket is the first byte, so a size above 1 means an item has been written and a
  // comma is due. A page p1 and a task t2 give [{"Page":"p1"},{"Task":"t2"}], and no links give
  // []. parse_targets reads this form back.
  std::string out = "[";
  for (const notebook_model::RefLink& link : links) {
    if (out.size() > 1) {
      out += ',';
    }
    out += '{';
    varnel::text::append_json_string(out, notebook_model::kind_of(link));
    out += ':';
    varnel::text::append_json_string(out, notebook_model::text_of(link));
    out += '}';
  }
  out += ']';
  return out;
}

// The inverse of the kind names written by targets_json. A kind missing from this list makes
// parse_targets fail and with it the whole row, so a new kind of link needs its line here before
// records that use it can be read.
std::optional<notebook_model::RefLink> link_of(std::string_view kind, std::string text) {
  using namespace notebook_model;
  if (kind == "Page") return PageId(std::move(text));
  if (kind == "Block") return BlockId(std::move(text));
  if (kind == "Asset") return AssetId(std::move(text));
  if (kind == "AssetVersion") return AssetVersionId(std::move(text));
  if (kind == "Task") return TaskId(std::move(text));
  if (kind == "External") return External{std::move(text)};
  return std::nullopt;
}

std::optional<std::vector<notebook_model::RefLink>> parse_targets(const std::string& text) {
  // The last argument turns exceptions off: text that is not JSON gives a discarded value, which
  // is no array and so is refused by the next check.
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_array()) {
    return std::nullopt;
  }
  std::vector<notebook_model::RefLink> links;
  for (const nlohmann::json& item : parsed) {
    // Each item must hold exactly one member with a string value. The size is tested before
    // begin() is read, so an empty object is refused without looking at a member it does not have.
    if (!item.is_object() || item.size() != 1 || !item.begin().value().is_string()) {
      return std::nullopt;
    }
    auto link = link_of(item.begin().key(), item.begin().value().get<std::string>());
    if (!link) {
      return std::nullopt;
    }
    links.push_back(std::move(*link));
  }
  return links;
}

// Goes back from a stored name to its status by comparing with to_string of each candidate, so
// writing and reading share one spelling. A status left out of the array is not found, and
// read_row then refuses the row.
template <class Status, std::size_t N>
std::optional<Status> status_named(std::string_view name, const std::array<Status, N>& all) {
  for (Status status : all) {
    if (to_string(status) == name) {
      return status;
    }
  }
  return std::nullopt;
}

// What a store SQLite finds malformed is, and what to do about it.
constexpr std::string_view kDamaged =
    "damaged (database disk image is malformed): restore it from a backup, or move it aside to start a new one";

// The directory of `path` as messages name it.
std::string directory_of(const std::filesystem::path& path) {
  // A bare file name has an empty parent path, which access() cannot test, so it becomes "." for
  // the working directory.
  const std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// What a file of this type is, for the message that refuses it.
std::string_view file_type_name(mode_t mode) noexcept {
  if (S_ISDIR(mode)) {
    return "a directory";
  }
  if (S_ISFIFO(mode)) {
    return "a FIFO";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  if (S_ISCHR(mode) || S_ISBLK(mode)) {
    return "a device";
  }
  return "not a regular file";
}

// What is wrong with `path` as the place of a store, told before SQLite opens it: SQLite would say
// "unable to open database file" or "disk I/O error" for each of these, or wait on a FIFO. Nothing
// when the path may be opened. `create`: a missing file is to be made (so its directory must be
// writable); otherwise it must exist.
std::optional<StoreError> path_problem(const std::filesystem::path& path, bool create) {
  const std::string name = "audit store " + path.string() + ": ";
  const auto problem = [&](StoreErrorKind kind, const std::string& what) {
    return std::optional(StoreError{.kind = kind, .message = name + what});
  };
  struct stat file{};
  // stat follows symbolic links, so a link to a regular file is accepted and a link to a directory
  // is refused as one.
  if (::stat(path.c_str(), &file) == 0) {
    if (!S_ISREG(file.st_mode)) {
      return problem(StoreErrorKind::NotAStore,
                     "is " + std::string(file_type_name(file.st_mode)) + ", not a regular file");
    }
    if (::access(path.c_str(), R_OK) != 0) {
      return problem(StoreErrorKind::Io, "cannot be read (" + std::string(std::strerror(errno)) + ")");
    }
    // The store keeps its log of changes (<path>-wal) beside it.
    if (create && ::access(path.c_str(), W_OK) == 0 && ::access(directory_of(path).c_str(), W_OK) != 0) {
      // An existing store that is writable in a directory that is not gets its own message here.
      // When the file itself is not writable this test is passed over, and open finds it later
      // through sqlite3_db_readonly.
      return problem(StoreErrorKind::ReadOnly, "cannot be written: its directory " + directory_of(path) +
                                                   " cannot be written (" + std::strerror(errno) + ")");
    }
    return std::nullopt;
  }
  // errno is saved before another call can change it. ENOENT and ENOTDIR mean that something on
  // the way is missing or is no directory, which the walk below narrows down; other errors, such
  // as a denied search permission, are reported as they are.
  const int missing = errno;
  if (missing != ENOENT && missing != ENOTDIR) {
    return problem(StoreErrorKind::Io, "cannot be reached (" + std::string(std::strerror(missing)) + ")");
  }
  // The nearest directory on the way that exists tells what is wrong.
  std::filesystem::path existing = path.parent_path();
  struct stat directory{};
  // Climbs until a path exists. For /srv/x/y/s.db with only /srv present it goes from /srv/x/y
  // through /srv/x to /srv. The climb ends at the root, which exists, or at an empty path when a
  // relative name has no existing part.
  while (!existing.empty() && ::stat(existing.c_str(), &directory) != 0) {
    existing = existing.parent_path();
  }
  // With /srv/x a regular file, the climb stops there and this names it as the obstacle. An empty
  // path is excluded first, since no successful stat has then filled directory.
  if (!existing.empty() && !S_ISDIR(directory.st_mode)) {
    return problem(StoreErrorKind::Io, existing.string() + " is not a directory");
  }
  // Having climbed at all means that the parent directory is missing. For a bare file name both
  // sides are empty and equal, so the check passes.
  if (existing != path.parent_path()) {
    return problem(StoreErrorKind::Io, "no such directory: " + directory_of(path));
  }
  if (!create) {
    return problem(StoreErrorKind::Io, "no such file");
  }
  if (::access(directory_of(path).c_str(), W_OK) != 0) {
    return problem(StoreErrorKind::ReadOnly, "cannot be created: its directory " + directory_of(path) +
                                                 " cannot be written (" + std::strerror(errno) + ")");
  }
  return std::nullopt;
}

// `path` as a SQLite URI filename ("file:///..."), with the bytes a URI gives a meaning escaped, and
// `query` ("mode=ro...") after it.
std::string uri_of(const std::filesystem::path& path, std::string_view query) {
  std::error_code failed;
  std::filesystem::path absolute = std::filesystem::absolute(path, failed);
  if (failed) {
    absolute = path;  // no working directory: SQLite gets the same failure the path would give
  }
  std::string uri = absolute.is_absolute() ? "file://" : "file:";
  for (const char c : absolute.string()) {
    switch (c) {
      case '%': uri += "%25"; break;
      case '?': uri += "%3f"; break;
      case '#': uri += "%23"; break;
      default: uri += c;
    }
  }
  uri.append("?").append(query);
  return uri;
}

// The bytes a run's connection locks exclusively for as long as it holds the store, and a reader's
// connection for reading (SQLite's lock bytes on POSIX: its shared range, after the pending and reserved
// bytes at 1 GiB).
constexpr off_t kSharedLockStart = off_t{0x40000000} + 2;
// The size of SQLite's shared range. Starting two bytes past 1 GiB, it ends with the 512-byte
// block whose first two bytes are the pending and reserved locks.
constexpr off_t kSharedLockBytes = 510;

// Together with kEventStatuses, the statuses that read_row can recognise. They cover the same
// names as the CHECK constraints of the two tables, and have to change along with them.
constexpr std::array kCommandStatuses = {CommandLogStatus::Pending, CommandLogStatus::Succeeded,
                                         CommandLogStatus::Failed, CommandLogStatus::RolledBack};
constexpr std::array kEventStatuses = {EventStatus::Pending, EventStatus::Committed, EventStatus::Rejected,
                                       EventStatus::Failed};

}  // namespace

// Owns the connection, the statements prepared on it, the read lock and the private copy. An
// opening that fails halfway drops its Impl, so the destructor has to cope with each partly opened
// state: a null db, no lock, no copy.
struct AuditStore::Impl {
  std::string name;  // the path, for messages
  sqlite3* db = nullptr;
  // Opened for reading only: a read lock on the store file, so that no run starts while it is read.
  int read_lock = -1;
  // Opened for reading only with a log of changes beside it: the private copy that is read, removed
  // when the store closes.
  std::filesystem::path snapshot;
  // Guards the connection and the shared statements, whose bindings and cursor position would mix
  // if two threads used them. The public methods take it and the helpers here expect it held. It
  // is not recursive, so a helper must not call back into a public method.
  std::mutex mutex;
  // Prepared once in prepare_statements and used again for each operation, so whoever steps one
  // must also reset it.
  Statement insert_command, insert_event, update_command, update_event, resolve_command, select_one, select_all;
  Statement begin, commit, rollback;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  Impl(Impl&&) = delete;
  Impl& operator=(Impl&&) = delete;
  ~Impl() {
    // The statements go first: a connection with live statements does not close.
    insert_command = Statement();
    insert_event = Statement();
    update_command = Statement();
    update_event = Statement();
    resolve_command = Statement();
    select_one = Statement();
    select_all = Statement();
    begin = Statement();
    commit = Statement();
    rollback = Statement();
    // The connection is closed before the lock is released and the copy removed, so no run can
    // start on the file and no directory vanishes while SQLite still has it open. Closing a null
    // connection does nothing.
    sqlite3_close(db);
    if (read_lock >= 0) {
      ::close(read_lock);
    }
    if (!snapshot.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(snapshot, ignored);
    }
  }

  // Only the Io kind uses doing, as in "cannot lock it: ..."; the other kinds have fixed texts.
  // Refused does not come out of kind_of_code and is listed to complete the switch. db may still
  // be null, for instance when hold_for_reading fails, and then the text comes from the code
  // alone.
  [[nodiscard]] StoreError error(int code, std::string_view doing) const {
    const StoreErrorKind kind = kind_of_code(code);
    std::string message = "audit store " + name + ": ";
    switch (kind) {
      case StoreErrorKind::NotAStore: message += "not an audit store (not a SQLite database)"; break;
      case StoreErrorKind::ReadOnly: message += "cannot be written (read-only)"; break;
      case StoreErrorKind::Busy: message += "is in use by another run"; break;
      case StoreErrorKind::Damaged: message += kDamaged; break;
      case StoreErrorKind::Io:
      case StoreErrorKind::Refused:
        message.append("cannot ").append(doing).append(": ").append(db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
        break;
    }
    return StoreError{.kind = kind, .message = std::move(message)};
  }

  [[nodiscard]] std::expected<void, StoreError> exec(const char* sql, std::string_view doing) const {
    const int code = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (code != SQLITE_OK) {
      return std::unexpected(error(code, doing));
    }
    return {};
  }

  [[nodiscard]] std::expected<Statement, StoreError> prepare(const char* sql) const {
    sqlite3_stmt* statement = nullptr;
    // SQLITE_PREPARE_PERSISTENT tells SQLite that the statement will be kept and used many times.
    // The length of -1 makes it read the SQL up to its terminating NUL.
    const int code = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (code != SQLITE_OK) {
      return std::unexpected(error(code, "prepare a statement"));
    }
    return Statement(statement);
  }

  // Runs a statement that returns no rows, then resets it for the next use.
  [[nodiscard]] std::expected<void, StoreError> run(const Statement& statement, std::string_view doing) const {
    // The result is kept before the reset. The reset must happen on failure too: SQLite refuses to
    // bind to a statement that has been stepped and not reset, so one failed insert would spoil
    // the next. Clearing the bindings keeps values of one command from reaching the next.
    const int code = sqlite3_step(statement.get());
    sqlite3_reset(statement.get());
    sqlite3_clear_bindings(statement.get());
    if (code != SQLITE_DONE) {
      return std::unexpected(error(code, doing));
    }
    return {};
  }

  [[nodiscard]] std::expected<std::int64_t, StoreError> pragma_number(const char* sql) const {
    auto statement = prepare(sql);
    if (!statement) {
      return std::unexpected(statement.error());
    }
    const int code = sqlite3_step(statement->get());
    // Having no row is an error here as well, since each query passed in yields one number. The
    // statement is local and is finalised on return, so it does not keep the connection from
    // closing.
    if (code != SQLITE_ROW) {
      return std::unexpected(error(code, "read its header"));
    }
    return statement->number(0);
  }

  // Runs `body` inside one transaction, committed when it succeeds and rolled back when it fails.
  template <class Body>
  std::expected<void, StoreError> transaction(std::string_view doing, Body&& body) {
    // begin is BEGIN IMMEDIATE, which takes the write lock at the start, so a lock conflict shows
    // up before body has done any work.
    if (auto begun = run(begin, doing); !begun) {
      return begun;
    }
    std::expected<void, StoreError> done = body();
    if (done) {
      done = run(commit, doing);
    }
    // A body or a commit that failed can leave the transaction open, which would make the next
    // BEGIN fail. SQLite ends the transaction by itself after some errors, and then autocommit is
    // on again and there is nothing to roll back.
    if (!done && sqlite3_get_autocommit(db) == 0) {
      // The failure above is the one to report; a failed rollback leaves nothing committed either.
      sqlite3_step(rollback.get());
      sqlite3_reset(rollback.get());
    }
    return done;
  }

  // Inserts both records of one command, inside a transaction the caller holds.
  [[nodiscard]] std::expected<void, StoreError> insert_one(const PendingCommand& pending,
                                                           std::string_view stored_at) const {
    // Both pointers must be set and their records must outlive the call; nothing is kept of them
    // after it, since the bound texts are copied.
    const event_log::CommandLogRecord& command_log = *pending.command_log;
    const event_log::DomainEventRecord& domain_event = *pending.domain_event;
    const Statement& command = insert_command;
    command.bind(1, command_log.command_log_id);
    command.bind(2, command_log.command_name);
    command.bind(3, command_log.actor_type);
    command.bind(4, command_log.actor_id);
    command.bind(5, command_log.source);
    command.bind(6, command_log.workspace_id.value);
    command.bind(7, targets_json(command_log.target_objects));
    command.bind(8, command_log.payload_summary);
    command.bind(9, command_log.refs_json);
    command.bind_optional(10, command_log.idempotency_key);
    command.bind(11, to_string(command_log.status));
    // The caller's stored_at is written as created_at here and in the event row below, so both
    // records carry the same time. The created_at fields of the records passed in are not used.
    command.bind(12, stored_at);
    if (command_log.finished_at) {
      command.bind(13, command_log.finished_at->value);
    } else {
      command.bind_optional(13, std::nullopt);
    }
    command.bind(14, command_log.trace_id);
    command.bind(15, command_log.request_id);
    command.bind_number(16, pending.may_have_applied ? 1 : 0);
    // An empty body is stored as NULL, so read_row gives it back as an absent sent_body, the same
    // as in a row written before the column existed.
    if (pending.sent_body.empty()) {
      command.bind_optional(17, std::nullopt);
    } else {
      command.bind(17, pending.sent_body);
    }
    if (pending.sent_key) {
      command.bind(18, *pending.sent_key);
    } else {
      command.bind_optional(18, std::nullopt);
    }
    // The command goes in before its event, because the event's foreign key is checked as soon as
    // its own insert ends. In the other order each insert would fail.
    if (auto done = run(command, "store a command"); !done) {
      return done;
    }
    const Statement& event = insert_event;
    event.bind(1, domain_event.event_id);
    event.bind(2, domain_event.workspace_id);
    event.bind(3, domain_event.aggregate_type);
    event.bind(4, domain_event.aggregate_id);
    event.bind(5, domain_event.event_type);
    event.bind_number(6, std::int64_t{domain_event.event_version});
    event.bind(7, domain_event.payload_json);
    event.bind(8, domain_event.command_log_id);
    event.bind(9, domain_event.actor_type);
    event.bind(10, stored_at);
    event.bind(11, to_string(domain_event.status));
    event.bind(12, domain_event.trace_id);
    event.bind(13, domain_event.request_id);
    event.bind(14, domain_event.command_id);
    return run(event, "store an event");
  }

  // Applies `change` to both records of one command, inside a transaction the caller holds.
  [[nodiscard]] std::expected<void, StoreError> update_one(std::string_view command_log_id,
                                                           const Update& change) const {
    // Binds in the order of kUpdateCommand. The caller supplies the new state in full, including
    // the attempts count, which is set and not added to.
    const Statement& command = update_command;
    command.bind(1, command_log_id);
    command.bind_number(2, std::int64_t{change.attempts});
    command.bind(3, to_string(change.command_status));
    command.bind_optional(4, change.finished_at);
    command.bind_optional(5, change.answer);
    command.bind_optional(6, change.error_kind);
    command.bind_optional(7, change.error_message);
    command.bind_optional(8, change.error_data);
    command.bind(9, change.now);
    command.bind_number(10, change.may_have_applied ? 1 : 0);
    if (auto done = run(command, "update a command"); !done) {
      return done;
    }
    // An UPDATE that matches no row is no error to SQLite, so the count is what reveals an unknown
    // id. It has to be read before the event's UPDATE, which replaces it. The error makes
    // transaction roll back, which also undoes the other changes of the batch.
    if (sqlite3_changes(db) != 1) {
      return std::unexpected(
          StoreError{.kind = StoreErrorKind::Io,
                     .message = "audit store " + name + ": no command " + std::string(command_log_id) + " to update"});
    }
    const Statement& event = update_event;
    event.bind(1, command_log_id);
    event.bind(2, to_string(change.event_status));
    return run(event, "update an event");
  }

  // The stored command `command_log_id`, or nothing; the caller holds the mutex.
  [[nodiscard]] std::expected<std::optional<StoredCommand>, StoreError> find_one(
      std::string_view command_log_id) const {
    const Statement& select = select_one;
    select.bind(1, command_log_id);
    const int code = sqlite3_step(select.get());
    // Starts out as a successful search without a result, which is what SQLITE_DONE leaves in
    // place. Only a row or an error replaces it.
    std::expected<std::optional<StoredCommand>, StoreError> found = std::nullopt;
    if (code == SQLITE_ROW) {
      // The row is copied into strings before the reset below, since the column pointers SQLite
      // gives are valid only until then.
      auto row = read_row(select);
      found =
          row ? std::expected<std::optional<StoredCommand>, StoreError>(std::move(*row)) : std::unexpected(row.error());
    } else if (code != SQLITE_DONE) {
      found = std::unexpected(error(code, "be read"));
    }
    sqlite3_reset(select.get());
    sqlite3_clear_bindings(select.get());
    return found;
  }

  // Records one resolution, inside a transaction the caller holds; refuses a command it does not apply to.
  [[nodiscard]] std::expected<void, StoreError> resolve_one(const Resolution& resolution) const {
    // The state is read inside the same transaction as the change, so nothing can alter the
    // command between the check and the update.
    auto found = find_one(resolution.command_log_id);
    if (!found) {
      return std::unexpected(found.error());
    }
    const auto refused = [&](const std::string& state) -> std::expected<void, StoreError> {
      return std::unexpected(StoreError{.kind = StoreErrorKind::Refused,
                                        .message = "audit store " + name + ": command " + resolution.command_log_id +
                                                   " " + state +
                                                   ": only a Pending command marked may_have_applied is resolved"});
    };
    const std::optional<StoredCommand> row = std::move(*found);
    if (!row) {
      return refused("is not stored");
    }
    const StoredCommand& stored = *row;
    // Both conditions are needed. After a resolution the mark is gone, so naming the same command
    // twice in one batch makes the second refused, and the whole batch is rolled back.
    if (stored.command_log.status != CommandLogStatus::Pending || !stored.may_have_applied) {
      std::string state = "is " + std::string(to_string(stored.command_log.status));
      state += stored.may_have_applied ? " marked may_have_applied" : " not marked may_have_applied";
      if (stored.resolution) {
        state += " (resolved " + *stored.resolution + " by " + stored.resolved_by.value_or("?") + " at " +
                 stored.resolved_at.value_or("?") + ")";
      }
      return refused(state);
    }
    // Applied turns the command to Succeeded, finished at the time of the resolution. NotApplied
    // leaves it Pending with no finish time and without the mark, so the mark no longer keeps it
    // from being resent.
    const bool applied = resolution.kind == ResolutionKind::Applied;
    const Statement& command = resolve_command;
    command.bind(1, resolution.command_log_id);
    command.bind(2, to_string(applied ? CommandLogStatus::Succeeded : CommandLogStatus::Pending));
    command.bind_optional(3, applied ? std::optional(resolution.at) : std::nullopt);
    command.bind(4, to_string(resolution.kind));
    command.bind(5, resolution.by);
    command.bind(6, resolution.at);
    // For NotApplied the work ends here: the event keeps its status, as the command is still to be
    // sent. Only Applied goes on to make the event Committed.
    if (auto done = run(command, "resolve a command"); !done || !applied) {
      return done;
    }
    const Statement& event = update_event;
    event.bind(1, resolution.command_log_id);
    event.bind(2, to_string(EventStatus::Committed));
    return run(event, "resolve a command");
  }

  std::expected<void, StoreError> check_or_create_schema();
  std::expected<std::int64_t, StoreError> check_marks(bool writable);
  std::expected<void, StoreError> open_uri(const std::string& uri, int flags);
  std::expected<void, StoreError> prepare_statements();
  std::expected<void, StoreError> hold_for_reading(const std::filesystem::path& path);
  std::expected<std::string, StoreError> copy_with_log(const std::filesystem::path& path);
  [[nodiscard]] std::expected<StoredCommand, StoreError> read_row(const Statement& statement) const;
};

std::expected<void, StoreError> AuditStore::Impl::check_or_create_schema() {
  // The whole check and the creation run under an exclusive lock, so that a second run waits or fails.
  if (auto begun = exec("BEGIN EXCLUSIVE", "lock it"); !begun) {
    return begun;
  }
  if (auto checked = check_marks(true); !checked) {
    // Uses plain SQL because the prepared rollback does not exist yet; statements are prepared
    // only after the schema is in place. The result is ignored so that the failure of the check is
    // the one reported.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return std::unexpected(checked.error());
  }
  return exec("COMMIT", "create its tables");
}

// Checks the program's mark and the schema version, and gives the version the store then has. When
// `writable` (under the caller's exclusive transaction), creates the schema in an empty database and
// brings an older schema to kSchemaVersion; otherwise refuses an empty database and leaves an older
// schema as it is.
std::expected<std::int64_t, StoreError> AuditStore::Impl::check_marks(bool writable) {
  // Three numbers tell the cases apart: the program's mark, the schema version, and how many
  // tables and indexes there are. A database without a mark that has tables belongs to something
  // else and must not be written to.
  const auto application = pragma_number("PRAGMA application_id");
  const auto version = pragma_number("PRAGMA user_version");
  const auto objects = pragma_number("SELECT count(*) FROM sqlite_schema");
  if (!application || !version || !objects) {
    return std::unexpected(!application ? application.error() : !version ? version.error() : objects.error());
  }
  const auto refused = [&](std::string what) -> std::expected<std::int64_t, StoreError> {
    return std::unexpected(
        StoreError{.kind = StoreErrorKind::NotAStore, .message = "audit store " + name + ": " + std::move(what)});
  };
  std::int64_t at = *version;
  if (*application == 0 && *version == 0 && *objects == 0) {
    if (!writable) {
      return refused("empty, no store yet");
    }
    if (auto created = exec(kBaseSchema, "create its tables"); !created) {
      return std::unexpected(created.error());
    }
    const std::string mark = "PRAGMA application_id = " + std::to_string(kApplicationId);
    if (auto marked = exec(mark.c_str(), "create its tables"); !marked) {
      return std::unexpected(marked.error());
    }
    // The new tables are those of version 1, while the user_version in the file is still 0. The
    // migrations below then run as for an old store and set it, all before the caller commits.
    at = 1;
  } else if (*application != kApplicationId) {
    // Comes before the version checks, so that a foreign database is named as such and its
    // user_version, which means something else there, is not compared.
    return refused("not an audit store (a database of another program)");
  } else if (*version > kSchemaVersion) {
    return refused("schema version " + std::to_string(*version) + " is newer than this program's (" +
                   std::to_string(kSchemaVersion) +
                   "); open it with a newer version of the program (the file is left as it is)");
  } else if (*version < 1) {
    return refused("schema version " + std::to_string(*version) +
                   " is none this program knows (the file is left as it is)");
  }
  if (at != kSchemaVersion && writable) {
    // Every step from the store's version on, then the new version: all or nothing with the rest.
    for (const Migration& step : kMigrations) {
      // Skips the steps the store already has. A store of version 1 gets both steps; one of
      // version 2 skips the step with from 1 and runs the one with from 2.
      if (step.from >= at) {
        if (auto migrated = exec(step.sql, "bring its schema up to date"); !migrated) {
          return std::unexpected(migrated.error());
        }
      }
    }
    const std::string mark = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
    if (auto marked = exec(mark.c_str(), "bring its schema up to date"); !marked) {
      return std::unexpected(marked.error());
    }
    at = kSchemaVersion;
  }
  // Without writable this can be lower than kSchemaVersion, and open_read_only uses that to decide
  // whether it needs a migrated copy.
  return at;
}

std::expected<void, StoreError> AuditStore::Impl::prepare_statements() {
  // Preparing a statement resolves its tables and columns, so this may run only on a schema of the
  // current version: on an older one, sent_body or resolution would be unknown. It works on a
  // read-only connection too, where a change fails only when it is run.
  for (auto [target, sql] : {std::pair{&insert_command, kInsertCommand}, std::pair{&insert_event, kInsertEvent},
                             std::pair{&update_command, kUpdateCommand}, std::pair{&update_event, kUpdateEvent},
                             std::pair{&resolve_command, kResolveCommand}, std::pair{&begin, "BEGIN IMMEDIATE"},
                             std::pair{&commit, "COMMIT"}, std::pair{&rollback, "ROLLBACK"}}) {
    auto statement = prepare(sql);
    if (!statement) {
      return std::unexpected(statement.error());
    }
    *target = std::move(*statement);
  }
  const std::string one_sql = std::string(kSelect) + " WHERE c.command_log_id = ?1";
  // Rows come in the order of their rowid, which is the order of insertion here, as no statement
  // of the store deletes a command.
  const std::string all_sql = std::string(kSelect) + " ORDER BY c.rowid";
  auto one = prepare(one_sql.c_str());
  auto all = prepare(all_sql.c_str());
  if (!one || !all) {
    return std::unexpected(!one ? one.error() : all.error());
  }
  select_one = std::move(*one);
  select_all = std::move(*all);
  return {};
}

// Takes a read lock where a run holds its exclusive lock: fails Busy while a run holds the store, and
// keeps one from starting while the lock is held. An open file description lock, so that closing
// another descriptor of the file in this process (SQLite's) does not drop it.
std::expected<void, StoreError> AuditStore::Impl::hold_for_reading(const std::filesystem::path& path) {
  // The descriptor is kept in read_lock because the lock lives as long as it does; the destructor
  // closes it. O_NONBLOCK keeps the call from waiting on a FIFO.
  read_lock = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (read_lock < 0) {
    return std::unexpected(
        StoreError{.kind = StoreErrorKind::Io,
                   .message = "audit store " + name + ": cannot be read (" + std::strerror(errno) + ")"});
  }
  // Zeroing matters beyond tidiness: F_OFD_SETLK requires l_pid to be 0 and fails otherwise.
  struct flock lock{};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kSharedLockStart;
  lock.l_len = kSharedLockBytes;
  for (int waited = 0; ::fcntl(read_lock, F_OFD_SETLK, &lock) != 0; waited += 10) {
    // EAGAIN and EACCES both mean that another holder has the range, and are tried again every 10
    // ms until waited reaches 1000, about a second in all. Any other error ends the wait at once
    // and is reported as Io, not Busy.
    if ((errno != EAGAIN && errno != EACCES) || waited >= kBusyTimeoutMs) {
      return std::unexpected(error(errno == EAGAIN || errno == EACCES ? SQLITE_BUSY : SQLITE_IOERR, "lock it"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

// Copies the store and the log of changes a stopped run left beside it into a private directory, where
// SQLite may write what reading the log needs; gives the copy's path.
std::expected<std::string, StoreError> AuditStore::Impl::copy_with_log(const std::filesystem::path& path) {
  std::error_code failed;
  // mkdtemp replaces the six X characters in this string in place and makes the directory
  // accessible to its owner only, so afterwards pattern holds the real path.
  std::string pattern = (std::filesystem::temp_directory_path(failed) / "varnel-audit-XXXXXX").string();
  if (failed || ::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(StoreError{.kind = StoreErrorKind::Io,
                                      .message = "audit store " + name +
                                                 ": cannot read the log of changes beside it: no private "
                                                 "directory to copy it to"});
  }
  // Recorded as soon as the directory exists, so that the destructor removes it even when one of
  // the copies below fails.
  snapshot = pattern;
  const std::filesystem::path copy = snapshot / "store";
  std::filesystem::copy_file(path, copy, failed);
  // SQLite looks for the log under the store's name plus "-wal", hence the pair store and
  // store-wal. A missing log is no failure. The caller must already hold the read lock, or a run
  // could change one file between the two copies.
  if (const std::filesystem::path log = path.string() + "-wal"; !failed && std::filesystem::exists(log, failed)) {
    std::filesystem::copy_file(log, snapshot / "store-wal", failed);
  }
  if (failed) {
    return std::unexpected(StoreError{
        .kind = StoreErrorKind::Io,
        .message = "audit store " + name + ": cannot copy it with its log of changes (" + failed.message() + ")"});
  }
  return copy.string();
}

// Opens `uri` (a SQLite URI filename) with `flags` as the store's connection.
std::expected<void, StoreError> AuditStore::Impl::open_uri(const std::string& uri, int flags) {
  // db must be null or closed before this call, since the handle is overwritten. SQLite usually
  // sets a handle even when opening fails; it is left in db for the message and for the destructor
  // to close.
  const int code = sqlite3_open_v2(uri.c_str(), &db, flags | SQLITE_OPEN_URI, nullptr);
  if (code != SQLITE_OK) {
    return std::unexpected(error(code, "be opened"));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return {};
}

std::expected<StoredCommand, StoreError> AuditStore::Impl::read_row(const Statement& row) const {
  // The column numbers are positions in kSelect. The three values that can be unreadable are
  // checked before the record is built, so a row is given back whole or refused.
  auto targets = parse_targets(row.text(6));
  auto command_status = status_named(row.text(10), kCommandStatuses);
  auto event_status = status_named(row.text(31), kEventStatuses);
  if (!targets || !command_status || !event_status) {
    return std::unexpected(StoreError{.kind = StoreErrorKind::NotAStore,
                                      .message = "audit store " + name + ": a stored row cannot be read"});
  }
  std::optional<notebook_model::Timestamp> finished_at;
  if (auto text = row.optional_text(12)) {
    finished_at = notebook_model::Timestamp(std::move(*text));
  }
  // Column 0 fills command_log_id in both records: the join makes the two equal, so the event's
  // own copy is not selected.
  StoredCommand stored{
      .command_log = {.command_log_id = row.text(0),
                      .command_name = row.text(1),
                      .actor_type = row.text(2),
                      .actor_id = row.text(3),
                      .source = row.text(4),
                      .workspace_id = notebook_model::WorkspaceId(row.text(5)),
                      .target_objects = std::move(*targets),
                      .payload_summary = row.text(7),
                      .refs_json = row.text(8),
                      .idempotency_key = row.optional_text(9),
                      .status = *command_status,
                      .created_at = notebook_model::Timestamp(row.text(11)),
                      .finished_at = std::move(finished_at),
                      .trace_id = row.text(13),
                      .request_id = row.text(14)},
      .domain_event = {.event_id = row.text(22),
                       .workspace_id = row.text(23),
                       .aggregate_type = row.text(24),
                       .aggregate_id = row.text(25),
                       .event_type = row.text(26),
                       .event_version = static_cast<std::uint32_t>(row.number(27)),
                       .payload_json = row.text(28),
                       .command_log_id = row.text(0),
                       .actor_type = row.text(29),
                       .created_at = notebook_model::Timestamp(row.text(30)),
                       .status = *event_status,
                       .trace_id = row.text(32),
                       .request_id = row.text(33),
                       .command_id = row.text(34)},
      .attempts = static_cast<std::uint32_t>(row.number(15)),
      .last_error_kind = row.optional_text(16),
      .last_error_message = row.optional_text(17),
      .last_error_data = row.optional_text(18),
      .answer = row.optional_text(19),
      .updated_at = row.text(20),
      .may_have_applied = row.number(21) != 0,
      .sent_body = row.optional_text(35),
      .sent_key = row.optional_text(36),
      .resolution = row.optional_text(37),
      .resolved_by = row.optional_text(38),
      .resolved_at = row.optional_text(39),
  };
  return stored;
}

std::string_view to_string(StoreErrorKind kind) noexcept {
  switch (kind) {
    case StoreErrorKind::NotAStore: return "NotAStore";
    case StoreErrorKind::ReadOnly: return "ReadOnly";
    case StoreErrorKind::Busy: return "Busy";
    case StoreErrorKind::Damaged: return "Damaged";
    case StoreErrorKind::Io: return "Io";
    case StoreErrorKind::Refused: return "Refused";
  }
  return "?";
}

// These texts are also what resolve_one stores, and the CHECK on the resolution column accepts
// only these two. A changed spelling would make resolving fail unless a migration changes the
// constraint too.
std::string_view to_string(ResolutionKind kind) noexcept {
  switch (kind) {
    case ResolutionKind::Applied: return "applied";
    case ResolutionKind::NotApplied: return "not-applied";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& out, const StoreError& error) {
  return out << to_string(error.kind) << ": " << error.message;
}

std::string utc_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Seconds and milliseconds come from one reading of the clock, so they cannot disagree around
  // the turn of a second. The remainder is padded to three digits: 7 ms is written as .007.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  std::array<char, 32> text{};
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. The result has 24 characters
  // for a four-digit year, within the 32 bytes of text.
  const int length = std::snprintf(text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                                   parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
                                   parts.tm_sec, static_cast<int>(millis));
  return {text.data(), static_cast<std::size_t>(length)};
}

AuditStore::AuditStore(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
// The move operations and the destructor are defined here because deleting an Impl needs its full
// type. A moved-from store has no Impl, so only destroying it or assigning to it is allowed.
AuditStore::AuditStore(AuditStore&&) noexcept = default;
AuditStore& AuditStore::operator=(AuditStore&&) noexcept = default;
AuditStore::~AuditStore() = default;

std::expected<AuditStore, StoreError> AuditStore::open(const std::filesystem::path& path) {
  auto impl = std::make_unique<Impl>();
  impl->name = path.string();
  if (auto problem = path_problem(path, true)) {
    return std::unexpected(*problem);
  }
  const int code = sqlite3_open_v2(impl->name.c_str(), &impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (code != SQLITE_OK) {
    return std::unexpected(impl->error(code, "be opened"));
  }
  sqlite3_extended_result_codes(impl->db, 1);
  sqlite3_busy_timeout(impl->db, kBusyTimeoutMs);
  // When SQLite cannot open a file for writing it may open it for reading only and still report
  // success, so the result has to be asked for.
  if (sqlite3_db_readonly(impl->db, "main") == 1) {
    return std::unexpected(impl->error(SQLITE_READONLY, "be written"));
  }
  // The connection keeps its locks until it closes: no other run can use the file meanwhile.
  if (auto locked = impl->exec("PRAGMA locking_mode = EXCLUSIVE", "lock it"); !locked) {
    return std::unexpected(locked.error());
  }
  // The locking mode is set before this call, so the lock that its BEGIN EXCLUSIVE takes outlasts
  // the commit and goes on keeping other runs out.
  if (auto schema = impl->check_or_create_schema(); !schema) {
    return std::unexpected(schema.error());
  }
  // WAL with FULL: each commit is synced to disk before it returns.
  auto wal = impl->prepare("PRAGMA journal_mode = WAL");
  if (!wal) {
    return std::unexpected(wal.error());
  }
  if (sqlite3_step(wal->get()) != SQLITE_ROW || wal->text(0) != "wal") {
    return std::unexpected(impl->error(sqlite3_errcode(impl->db), "switch to WAL mode"));
  }
  // Both settings belong to the connection and not to the file, so they are made at each opening.
  // They must come outside a transaction, where SQLite would ignore or refuse them.
  for (const char* setting : {"PRAGMA synchronous = FULL", "PRAGMA foreign_keys = ON"}) {
    if (auto set = impl->exec(setting, "set it up"); !set) {
      return std::unexpected(set.error());
    }
  }
  if (auto prepared = impl->prepare_statements(); !prepared) {
    return std::unexpected(prepared.error());
  }
  return AuditStore(std::move(impl));
}

std::expected<AuditStore, StoreError> AuditStore::open_read_only(const std::filesystem::path& path) {
  auto impl = std::make_unique<Impl>();
  impl->name = path.string();
  if (auto problem = path_problem(path, false)) {
    return std::unexpected(*problem);
  }
  // Taken before anything is looked at, so that neither the store nor its log can be changed by a
  // starting run between the checks and the reading.
  if (auto held = impl->hold_for_reading(path); !held) {
    return std::unexpected(held.error());
  }
  // No run holds the file, and none can start while it is read: without a log of changes beside it the
  // file is all there is, and is read as it stands (immutable: SQLite makes no files beside it). A log
  // that a stopped run left is read from a copy of both, so that nothing is made beside the store
  // either.
  std::error_code ignored;
  const std::filesystem::path log = path.string() + "-wal";
  std::filesystem::path copy;
  // For a missing log file_size gives the largest possible number and sets the error, so the size
  // test alone would pass; the second test rules that out. An empty log counts as none.
  if (std::filesystem::file_size(log, ignored) > 0 && !ignored) {
    auto copied = impl->copy_with_log(path);
    if (!copied) {
      return std::unexpected(copied.error());
    }
    copy = *copied;
  }
  // Only the original is opened as immutable. The copy is opened without it so that SQLite reads
  // the log beside it, for which it may create files in the private directory.
  if (auto opened = impl->open_uri(copy.empty() ? uri_of(path, "mode=ro&immutable=1") : uri_of(copy, "mode=ro"),
                                   SQLITE_OPEN_READONLY);
      !opened) {
    return std::unexpected(opened.error());
  }
  auto version = impl->check_marks(false);
  if (!version) {
    return std::unexpected(version.error());
  }
  if (*version != kSchemaVersion) {
    // A store of an older schema version is read from a private copy brought up to date, the file left
    // as it is for the next run to bring up to date in place.
    sqlite3_close(impl->db);
    impl->db = nullptr;
    // A copy made above for the log is used again. Making a second one would overwrite snapshot,
    // and the first directory would never be removed.
    if (copy.empty()) {
      auto copied = impl->copy_with_log(path);
      if (!copied) {
        return std::unexpected(copied.error());
      }
      copy = *copied;
    }
    // The copy is opened for writing just long enough for check_or_create_schema to migrate it,
    // then closed and opened again for reading, so that later changes through this store fail as
    // ReadOnly and are not lost in a temporary file.
    if (auto opened = impl->open_uri(uri_of(copy, "mode=rw"), SQLITE_OPEN_READWRITE); !opened) {
      return std::unexpected(opened.error());
    }
    if (auto migrated = impl->check_or_create_schema(); !migrated) {
      return std::unexpected(migrated.error());
    }
    sqlite3_close(impl->db);
    impl->db = nullptr;
    if (auto opened = impl->open_uri(uri_of(copy, "mode=ro"), SQLITE_OPEN_READONLY); !opened) {
      return std::unexpected(opened.error());
    }
  }
  if (auto prepared = impl->prepare_statements(); !prepared) {
    return std::unexpected(prepared.error());
  }
  return AuditStore(std::move(impl));
}

std::expected<std::optional<StoredCommand>, StoreError> AuditStore::find(std::string_view command_log_id) {
  const std::lock_guard lock(impl_->mutex);
  return impl_->find_one(command_log_id);
}

std::expected<void, StoreError> AuditStore::insert_pending(const event_log::CommandLogRecord& command_log,
                                                           const event_log::DomainEventRecord& domain_event,
                                                           std::string_view stored_at) {
  // Points at the caller's records, which live through the call. The body, its key and the mark
  // keep the defaults of PendingCommand. The mutex is left to the overload called next, as taking
  // it here too would deadlock.
  const std::array one = {PendingCommand{.command_log = &command_log, .domain_event = &domain_event}};
  return insert_pending(one, stored_at);
}

std::expected<void, StoreError> AuditStore::insert_pending(std::span<const PendingCommand> commands,
                                                           std::string_view stored_at) {
  const std::lock_guard lock(impl_->mutex);
  // An id that is already stored breaks the primary key, and the error rolls back the other
  // commands of the batch with it.
  return impl_->transaction("store a command", [&]() -> std::expected<void, StoreError> {
    for (const PendingCommand& pending : commands) {
      if (auto done = impl_->insert_one(pending, stored_at); !done) {
        return done;
      }
    }
    return {};
  });
}

std::expected<void, StoreError> AuditStore::update(std::string_view command_log_id, const Update& change) {
  const std::lock_guard lock(impl_->mutex);
  return impl_->transaction("update a command", [&] { return impl_->update_one(command_log_id, change); });
}

std::expected<void, StoreError> AuditStore::update(std::span<const CommandUpdate> changes) {
  const std::lock_guard lock(impl_->mutex);
  // The changes are applied in the order given, so for an id that appears twice the later change
  // is the one that remains.
  return impl_->transaction("update a command", [&]() -> std::expected<void, StoreError> {
    for (const CommandUpdate& each : changes) {
      if (auto done = impl_->update_one(each.command_log_id, each.change); !done) {
        return done;
      }
    }
    return {};
  });
}

std::expected<void, StoreError> AuditStore::resolve(std::span<const Resolution> resolutions) {
  const std::lock_guard lock(impl_->mutex);
  // Each resolution sees the effect of those before it in the batch, and one refusal undoes them
  // all.
  return impl_->transaction("resolve a command", [&]() -> std::expected<void, StoreError> {
    for (const Resolution& each : resolutions) {
      if (auto done = impl_->resolve_one(each); !done) {
        return done;
      }
    }
    return {};
  });
}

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
    // Runs with the mutex held and the cursor open, so visit must not call this store: it would
    // wait on itself. The reference is valid only during the call. When a later row fails, the
    // earlier ones have already been visited.
    visit(*row);
  }
  // result is tested first because a row that could not be read leaves the loop with code still at
  // SQLITE_ROW, and its own error must not be replaced by this one.
  if (result && code != SQLITE_DONE) {
    result = std::unexpected(impl_->error(code, "be read"));
  }
  sqlite3_reset(select.get());
  return result;
}

std::expected<std::string, StoreError> AuditStore::integrity_check() {
  const std::lock_guard lock(impl_->mutex);
  auto statement = impl_->prepare("PRAGMA integrity_check");
  if (!statement) {
    return std::unexpected(statement.error());
  }
  // SQLite answers with the single row "ok" for a sound database, or with one row per problem,
  // joined here by newlines. Problems found are thus part of a successful result; an error is
  // given only when the check itself could not run to its end.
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
