// The store's schema: the tables of the first version, the steps that bring a store to the current one,
// and the check of the marks that say a file is this program's store and of which version.
#include <array>
#include <string>

#include "audit_store_impl.hpp"

namespace dispatch {
namespace {

// Marks a SQLite file as this program's store ("VRNL").
constexpr int kApplicationId = 0x56524E4C;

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
  int from;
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
    // 4: facts about the store as a whole, by name: "deployment", the URL its commands are sent to.
    Migration{.from = 3,
              .sql = "CREATE TABLE store_facts (name TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) STRICT;"},
};
static_assert(kMigrations.size() == static_cast<std::size_t>(kSchemaVersion - 1), "one step per version");

}  // namespace

std::expected<void, StoreError> AuditStore::Impl::check_or_create_schema() {
  // The whole check and the creation run under an exclusive lock, so that a second run waits or fails.
  if (auto begun = exec("BEGIN EXCLUSIVE", "lock it"); !begun) {
    return begun;
  }
  if (auto checked = check_marks(true); !checked) {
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
    at = 1;
  } else if (*application != kApplicationId) {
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
  return at;
}

}  // namespace dispatch
