// The audit store's inside, shared by its sources: the prepared statement wrapper and AuditStore::Impl,
// the open connection with its statements. audit_store_schema.cpp creates and migrates the schema,
// audit_store_open.cpp opens the file, audit_store_columns.cpp holds the tables' columns and the SQL made
// of them, audit_store.cpp the operations.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dispatch/audit_store.hpp"

namespace dispatch::detail {

// How long an operation waits for a lock that another connection holds.
inline constexpr int kBusyTimeoutMs = 1000;

// The size of the log of changes past which a run writes it into the file (SQLite's own checkpoints are
// off, so that the file only changes under the copy lock).
inline constexpr std::uintmax_t kCheckpointBytes = std::uintmax_t{4} << 20U;

// A prepared statement, finalised when it goes.
class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* statement) noexcept : statement_(statement) {}
  Statement(Statement&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept {
    std::swap(statement_, other.statement_);
    return *this;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(statement_); }

  [[nodiscard]] sqlite3_stmt* get() const noexcept { return statement_; }

  // Binds parameter `index` (from 1) to a text, to NULL, or to a number.
  void bind(int index, std::string_view text) const {
    sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void bind_null(int index) const { sqlite3_bind_null(statement_, index); }
  void bind_number(int index, std::int64_t number) const { sqlite3_bind_int64(statement_, index, number); }

  // Column `column` (from 0) of the current row: whether it is NULL, its text ("" for NULL), its number.
  [[nodiscard]] bool is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
  [[nodiscard]] std::string_view text_view(int column) const {
    const auto* bytes = sqlite3_column_text(statement_, column);
    return bytes == nullptr ? std::string_view()
                            : std::string_view(reinterpret_cast<const char*>(bytes),
                                               static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
  }
  [[nodiscard]] std::string text(int column) const { return std::string(text_view(column)); }
  [[nodiscard]] std::int64_t number(int column) const { return sqlite3_column_int64(statement_, column); }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

// The kind of store failure a SQLite result code means.
[[nodiscard]] StoreErrorKind kind_of_code(int code) noexcept;

}  // namespace dispatch::detail

namespace dispatch {

struct AuditStore::Impl {
  std::string name;  // the path, for messages
  sqlite3* db = nullptr;
  // Opened for reading only: a read lock on the store file, so that no run starts while it is read.
  int read_lock = -1;
  // Opened for a run: the descriptor that holds the copy lock while the file itself is written (a
  // checkpoint, the close), so that a reader's copy of the file and its log is never torn.
  int copy_lock = -1;
  std::filesystem::path log_path;
  // Opened for reading only with a log of changes beside it: the private copy that is read, removed
  // when the store closes.
  std::filesystem::path snapshot;
  std::mutex mutex;
  detail::Statement insert_command, insert_event, update_command, update_event, resolve_command, select_one, select_all,
      exists_one;
  detail::Statement begin, commit, rollback;
  // The row a change binds from, kept so that its texts keep their room from one change to the next.
  StoredCommand scratch;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  Impl(Impl&&) = delete;
  Impl& operator=(Impl&&) = delete;
  ~Impl();

  // The failure `code` gave while the store tried to `doing` ("be read", "store a command"), naming the file.
  [[nodiscard]] StoreError error(int code, std::string_view doing) const;
  // A failure of `kind` whose message is the file's name and `what`.
  [[nodiscard]] StoreError failure(StoreErrorKind kind, std::string_view what) const;

  [[nodiscard]] std::expected<void, StoreError> exec(const char* sql, std::string_view doing) const;
  [[nodiscard]] std::expected<detail::Statement, StoreError> prepare(const char* sql) const;
  // Runs a statement that returns no rows, then resets it for the next use.
  [[nodiscard]] std::expected<void, StoreError> run(const detail::Statement& statement, std::string_view doing) const;
  [[nodiscard]] std::expected<std::int64_t, StoreError> pragma_number(const char* sql) const;
  // The deployment the store is tied to, if any (store_facts).
  [[nodiscard]] std::expected<std::optional<std::string>, StoreError> stored_deployment() const;
  // Whether the store is tied to `wanted` already (true) or to none (false); Refused when it is tied to
  // another deployment.
  [[nodiscard]] std::expected<bool, StoreError> tied_elsewhere(std::string_view wanted) const;

  // Runs `body` inside one transaction, committed when it succeeds and rolled back when it fails.
  template <class Body>
  std::expected<void, StoreError> transaction(std::string_view doing, Body&& body) {
    if (auto begun = run(begin, doing); !begun) {
      return begun;
    }
    std::expected<void, StoreError> done = body();
    if (done) {
      done = run(commit, doing);
      if (done) {
        checkpoint_if_due();
      }
    }
    if (!done && sqlite3_get_autocommit(db) == 0) {
      // The failure above is the one to report; a failed rollback leaves nothing committed either.
      sqlite3_step(rollback.get());
      sqlite3_reset(rollback.get());
    }
    return done;
  }

  // Writes the log of changes into the file once it has grown past kCheckpointBytes, when no reader is
  // copying them (else at a later commit); the caller holds the mutex. A failed checkpoint loses nothing:
  // the log keeps the changes, and the next one tries again.
  void checkpoint_if_due() noexcept;

  // The store file and its log of changes copied beside the run that holds them (open_read_only).
  [[nodiscard]] std::expected<std::string, StoreError> copy_beside_run(const std::filesystem::path& path);

  // The changes, each inside a transaction the caller holds (and with the mutex held).
  [[nodiscard]] std::expected<void, StoreError> insert_one(const PendingCommand& pending, std::string_view stored_at);
  [[nodiscard]] std::expected<void, StoreError> update_one(std::string_view command_log_id, const Update& change);
  // update_one for each change, in order, inside the caller's transaction.
  [[nodiscard]] std::expected<void, StoreError> update_all(std::span<const CommandUpdate> changes);
  [[nodiscard]] std::expected<void, StoreError> resolve_one(const Resolution& resolution);
  // Whether a command log record `command_log_id` is stored; the caller holds the mutex.
  [[nodiscard]] std::expected<bool, StoreError> exists(std::string_view command_log_id) const;
  // The stored command `command_log_id`, or nothing; the caller holds the mutex.
  [[nodiscard]] std::expected<std::optional<StoredCommand>, StoreError> find_one(std::string_view command_log_id) const;
  // The command of the row `statement` stands on; Damaged when a value in it is none this program writes.
  [[nodiscard]] std::expected<StoredCommand, StoreError> read_row(const detail::Statement& statement) const;

  // Schema (audit_store_schema.cpp).
  std::expected<void, StoreError> check_or_create_schema();
  std::expected<std::int64_t, StoreError> check_marks(bool writable);
  // The statements of the operations, made of the tables' columns (audit_store_columns.cpp).
  std::expected<void, StoreError> prepare_statements();
  // Opening (audit_store_open.cpp).
  std::expected<void, StoreError> open_uri(const std::string& uri, int flags);
  std::expected<void, StoreError> hold_for_reading(const std::filesystem::path& path);
  std::expected<std::string, StoreError> copy_with_log(const std::filesystem::path& path);
};

}  // namespace dispatch
