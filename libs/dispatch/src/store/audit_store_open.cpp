// Opening a store: the checks of its path, the connection for a run (locked for as long as it is open)
// and for reading (a read lock, a private copy when a log of changes lies beside it), and the
// connection's helpers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "audit_store_impl.hpp"

namespace dispatch {
namespace {

using detail::kBusyTimeoutMs;
using detail::Statement;

// What a store SQLite finds malformed is, and what to do about it.
constexpr std::string_view kDamaged =
    "damaged (database disk image is malformed): restore it from a backup, or move it aside to start a new one";

// The directory of `path` as messages name it.
std::string directory_of(const std::filesystem::path& path) {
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
      return problem(StoreErrorKind::ReadOnly, "cannot be written: its directory " + directory_of(path) +
                                                   " cannot be written (" + std::strerror(errno) + ")");
    }
    return std::nullopt;
  }
  const int missing = errno;
  if (missing != ENOENT && missing != ENOTDIR) {
    return problem(StoreErrorKind::Io, "cannot be reached (" + std::string(std::strerror(missing)) + ")");
  }
  // The nearest directory on the way that exists tells what is wrong.
  std::filesystem::path existing = path.parent_path();
  struct stat directory{};
  while (!existing.empty() && ::stat(existing.c_str(), &directory) != 0) {
    existing = existing.parent_path();
  }
  if (!existing.empty() && !S_ISDIR(directory.st_mode)) {
    return problem(StoreErrorKind::Io, existing.string() + " is not a directory");
  }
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
constexpr off_t kSharedLockBytes = 510;

// The copy lock: a byte past SQLite's lock bytes, which a reader holds shared while it copies the file and
// its log of changes beside a run, and the run holds exclusive while it writes the file itself (a
// checkpoint of the log, the close). Between those the run only appends to the log, and a copy of an
// appended log is the log as it was at a commit, so each copy is a whole store.
constexpr off_t kCopyLockStart = off_t{0x40000000} + 1024;
constexpr off_t kCopyLockBytes = 1;

// Takes (type F_RDLCK or F_WRLCK) or drops (F_UNLCK) the copy lock on `fd`; with `wait`, waits for it.
bool set_copy_lock(int fd, short type, bool wait) noexcept {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kCopyLockStart;
  lock.l_len = kCopyLockBytes;
  while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) != 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace

namespace detail {

StoreErrorKind kind_of_code(int code) noexcept {
  switch (code & 0xFF) {
    case SQLITE_NOTADB: return StoreErrorKind::NotAStore;
    case SQLITE_CORRUPT: return StoreErrorKind::Damaged;
    case SQLITE_READONLY: return StoreErrorKind::ReadOnly;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return StoreErrorKind::Busy;
    default: return StoreErrorKind::Io;
  }
}

}  // namespace detail

AuditStore::Impl::~Impl() {
  // The statements go first: a connection with live statements does not close.
  for (Statement* statement : {&insert_command, &insert_event, &update_command, &update_event, &resolve_command,
                               &select_one, &select_all, &exists_one, &begin, &commit, &rollback}) {
    *statement = Statement();
  }
  // A run's close writes its log into the file: not while a reader copies them.
  const bool locked = copy_lock >= 0 && set_copy_lock(copy_lock, F_WRLCK, true);
  sqlite3_close(db);
  if (copy_lock >= 0) {
    if (locked) {
      set_copy_lock(copy_lock, F_UNLCK, false);
    }
    ::close(copy_lock);
  }
  if (read_lock >= 0) {
    ::close(read_lock);
  }
  if (!snapshot.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(snapshot, ignored);
  }
}

StoreError AuditStore::Impl::error(int code, std::string_view doing) const {
  const StoreErrorKind kind = detail::kind_of_code(code);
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

StoreError AuditStore::Impl::failure(StoreErrorKind kind, std::string_view what) const {
  return StoreError{.kind = kind, .message = "audit store " + name + ": " + std::string(what)};
}

std::expected<void, StoreError> AuditStore::Impl::exec(const char* sql, std::string_view doing) const {
  const int code = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) {
    return std::unexpected(error(code, doing));
  }
  return {};
}

std::expected<Statement, StoreError> AuditStore::Impl::prepare(const char* sql) const {
  sqlite3_stmt* statement = nullptr;
  const int code = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
  if (code != SQLITE_OK) {
    return std::unexpected(error(code, "prepare a statement"));
  }
  return Statement(statement);
}

std::expected<void, StoreError> AuditStore::Impl::run(const Statement& statement, std::string_view doing) const {
  const int code = sqlite3_step(statement.get());
  sqlite3_reset(statement.get());
  sqlite3_clear_bindings(statement.get());
  if (code != SQLITE_DONE) {
    return std::unexpected(error(code, doing));
  }
  return {};
}

std::expected<std::int64_t, StoreError> AuditStore::Impl::pragma_number(const char* sql) const {
  auto statement = prepare(sql);
  if (!statement) {
    return std::unexpected(statement.error());
  }
  const int code = sqlite3_step(statement->get());
  if (code != SQLITE_ROW) {
    return std::unexpected(error(code, "read its header"));
  }
  return statement->number(0);
}

// Takes a read lock where a run holds its exclusive lock: fails Busy at once while a run holds the store,
// and keeps one from starting while the lock is held. An open file description lock, so that closing
// another descriptor of the file in this process (SQLite's) does not drop it.
std::expected<void, StoreError> AuditStore::Impl::hold_for_reading(const std::filesystem::path& path) {
  read_lock = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (read_lock < 0) {
    return std::unexpected(
        StoreError{.kind = StoreErrorKind::Io,
                   .message = "audit store " + name + ": cannot be read (" + std::strerror(errno) + ")"});
  }
  struct flock lock{};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kSharedLockStart;
  lock.l_len = kSharedLockBytes;
  // A run holds its lock for as long as it runs: no use waiting for it (open_read_only then reads a copy).
  while (::fcntl(read_lock, F_OFD_SETLK, &lock) != 0) {
    if (errno != EINTR) {
      return std::unexpected(error(errno == EAGAIN || errno == EACCES ? SQLITE_BUSY : SQLITE_IOERR, "lock it"));
    }
  }
  return {};
}

// Copies the store and the log of changes a stopped run left beside it into a private directory, where
// SQLite may write what reading the log needs; gives the copy's path.
std::expected<std::string, StoreError> AuditStore::Impl::copy_with_log(const std::filesystem::path& path) {
  std::error_code failed;
  std::string pattern = (std::filesystem::temp_directory_path(failed) / "varnel-audit-XXXXXX").string();
  if (failed || ::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(StoreError{.kind = StoreErrorKind::Io,
                                      .message = "audit store " + name +
                                                 ": cannot read the log of changes beside it: no private "
                                                 "directory to copy it to"});
  }
  snapshot = pattern;
  const std::filesystem::path copy = snapshot / "store";
  std::filesystem::copy_file(path, copy, failed);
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

// Copies the store and its log of changes while a run holds them, under the copy lock, so that the run
// does not write the file itself meanwhile; gives the copy's path.
std::expected<std::string, StoreError> AuditStore::Impl::copy_beside_run(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(
        StoreError{.kind = StoreErrorKind::Io,
                   .message = "audit store " + name + ": cannot be read (" + std::strerror(errno) + ")"});
  }
  if (!set_copy_lock(fd, F_RDLCK, true)) {
    ::close(fd);
    return std::unexpected(error(SQLITE_IOERR, "lock it for a copy"));
  }
  auto copied = copy_with_log(path);
  ::close(fd);  // drops the lock
  return copied;
}

// Opens `uri` (a SQLite URI filename) with `flags` as the store's connection.
std::expected<void, StoreError> AuditStore::Impl::open_uri(const std::string& uri, int flags) {
  const int code = sqlite3_open_v2(uri.c_str(), &db, flags | SQLITE_OPEN_URI, nullptr);
  if (code != SQLITE_OK) {
    return std::unexpected(error(code, "be opened"));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return {};
}

void AuditStore::Impl::checkpoint_if_due() noexcept {
  std::error_code unknown;
  const std::uintmax_t size = copy_lock < 0 ? 0 : std::filesystem::file_size(log_path, unknown);
  if (unknown || size < detail::kCheckpointBytes || !set_copy_lock(copy_lock, F_WRLCK, false)) {
    return;
  }
  sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  set_copy_lock(copy_lock, F_UNLCK, false);
}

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
  if (sqlite3_db_readonly(impl->db, "main") == 1) {
    return std::unexpected(impl->error(SQLITE_READONLY, "be written"));
  }
  // The connection keeps its locks until it closes: no other run can use the file meanwhile.
  if (auto locked = impl->exec("PRAGMA locking_mode = EXCLUSIVE", "lock it"); !locked) {
    return std::unexpected(locked.error());
  }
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
  // The run writes its log into the file itself, under the copy lock (checkpoint_if_due), so that a
  // reader beside it copies a whole store.
  impl->copy_lock = ::open(impl->name.c_str(), O_RDWR | O_CLOEXEC);
  if (impl->copy_lock < 0) {
    return std::unexpected(impl->failure(StoreErrorKind::Io, std::string("cannot be locked: ") + std::strerror(errno)));
  }
  impl->log_path = path.string() + "-wal";
  for (const char* setting :
       {"PRAGMA synchronous = FULL", "PRAGMA foreign_keys = ON", "PRAGMA wal_autocheckpoint = 0"}) {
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
  std::filesystem::path copy;
  if (auto held = impl->hold_for_reading(path); !held) {
    if (held.error().kind != StoreErrorKind::Busy) {
      return std::unexpected(held.error());
    }
    // A run holds the file: what it has committed is read from a copy of the file and its log, made
    // under the copy lock (the run only appends to the log meanwhile).
    ::close(impl->read_lock);
    impl->read_lock = -1;
    auto copied = impl->copy_beside_run(path);
    if (!copied) {
      return std::unexpected(copied.error());
    }
    copy = *copied;
  }
  // No run holds the file, and none can start while it is read: without a log of changes beside it the
  // file is all there is, and is read as it stands (immutable: SQLite makes no files beside it). A log
  // that a stopped run left is read from a copy of both, so that nothing is made beside the store
  // either.
  std::error_code ignored;
  const std::filesystem::path log = path.string() + "-wal";
  if (copy.empty() && std::filesystem::file_size(log, ignored) > 0 && !ignored) {
    auto copied = impl->copy_with_log(path);
    if (!copied) {
      return std::unexpected(copied.error());
    }
    copy = *copied;
  }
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
    if (copy.empty()) {
      auto copied = impl->copy_with_log(path);
      if (!copied) {
        return std::unexpected(copied.error());
      }
      copy = *copied;
    }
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

}  // namespace dispatch
