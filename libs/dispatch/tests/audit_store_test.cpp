#include "dispatch/audit_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "backend_relay/write_path.hpp"
#include "test_files.hpp"
#include "test_support.hpp"

namespace {

using dispatch::AuditStore;
using dispatch::StoreError;
using dispatch::StoreErrorKind;
using dispatch::testing::read_bytes;
using dispatch::testing::write_bytes;
using event_log::CommandLogStatus;
using event_log::EventStatus;

backend_relay::WritePipelineResult pipeline(const std::string& command_id, const std::string& workspace = "ws_1") {
  backend_relay::BridgeContext context = backend_relay::testing::typical_context();
  context.workspace_id = workspace;
  context.trace_id = "trace \"1\"";
  context.idempotency_key = "idem_" + command_id;
  const wire_contract::CommandEnvelope<wire_contract::CreatePage> command{.name = "create_page",
                                                                          .command_id = command_id};
  return *backend_relay::build_write_pipeline(context, command);
}

// Runs SQL on a file with a connection of its own, as another program would.
void run_sql(const std::filesystem::path& file, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

class AuditStoreTest : public dispatch::testing::TempDir {};

TEST_F(AuditStoreTest, StoresBothRecordsAndTheirLifecycleAcrossReopening) {
  const auto written = pipeline("cmd_1");
  {
    auto store = AuditStore::open(file("audit.db"));
    ASSERT_TRUE(store.has_value()) << store.error();
    ASSERT_TRUE(store->insert_pending(written.command_log, written.domain_event, "2026-12-16T10:00:00.000Z"));
    EXPECT_EQ(*store->find("clog_cmd_2"), std::nullopt);
    const auto pending = store->find("clog_cmd_1");
    ASSERT_TRUE(pending.has_value() && pending->has_value());
    auto expected_log = written.command_log;
    expected_log.created_at = notebook_model::Timestamp("2026-12-16T10:00:00.000Z");
    auto expected_event = written.domain_event;
    expected_event.created_at = notebook_model::Timestamp("2026-12-16T10:00:00.000Z");
    EXPECT_EQ((*pending)->command_log, expected_log);
    EXPECT_EQ((*pending)->domain_event, expected_event);
    EXPECT_EQ((*pending)->attempts, 0U);
    EXPECT_EQ((*pending)->updated_at, "2026-12-16T10:00:00.000Z");

    ASSERT_TRUE(store->update("clog_cmd_1", {.attempts = 2,
                                             .command_status = CommandLogStatus::Succeeded,
                                             .event_status = EventStatus::Committed,
                                             .finished_at = "2026-12-16T10:00:01.000Z",
                                             .answer = R"({"id":"p1"})",
                                             .now = "2026-12-16T10:00:01.000Z"}));
  }
  auto reopened = AuditStore::open(file("audit.db"));
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  const auto done = reopened->find("clog_cmd_1");
  ASSERT_TRUE(done.has_value() && done->has_value());
  EXPECT_EQ((*done)->command_log.status, CommandLogStatus::Succeeded);
  EXPECT_EQ((*done)->command_log.finished_at, notebook_model::Timestamp("2026-12-16T10:00:01.000Z"));
  EXPECT_EQ((*done)->domain_event.status, EventStatus::Committed);
  EXPECT_EQ((*done)->attempts, 2U);
  EXPECT_EQ((*done)->answer, R"({"id":"p1"})");
  EXPECT_EQ((*done)->last_error_kind, std::nullopt);
  EXPECT_EQ((*done)->command_log.target_objects, written.command_log.target_objects);
  EXPECT_EQ(*reopened->integrity_check(), "ok");
}

TEST_F(AuditStoreTest, ListsInTheOrderStored) {
  auto store = AuditStore::open(file("audit.db"));
  ASSERT_TRUE(store.has_value()) << store.error();
  for (const char* id : {"cmd_b", "cmd_a", "cmd_c"}) {
    const auto written = pipeline(id);
    ASSERT_TRUE(store->insert_pending(written.command_log, written.domain_event, dispatch::utc_now()));
  }
  std::vector<std::string> ids;
  ASSERT_TRUE(
      store->for_each([&](const dispatch::StoredCommand& stored) { ids.push_back(stored.domain_event.event_id); }));
  EXPECT_EQ(ids, (std::vector<std::string>{"evt_cmd_b", "evt_cmd_a", "evt_cmd_c"}));
}

TEST_F(AuditStoreTest, AFailedInsertStoresNeitherRecord) {
  auto store = AuditStore::open(file("audit.db"));
  ASSERT_TRUE(store.has_value()) << store.error();
  const auto first = pipeline("cmd_1");
  ASSERT_TRUE(store->insert_pending(first.command_log, first.domain_event, dispatch::utc_now()));
  // A new command log record whose event collides with the stored one: the whole insert is undone.
  auto second = pipeline("cmd_2");
  second.domain_event.event_id = "evt_cmd_1";
  const auto refused = store->insert_pending(second.command_log, second.domain_event, dispatch::utc_now());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, StoreErrorKind::Io);
  EXPECT_EQ(*store->find("clog_cmd_2"), std::nullopt);
  const auto again = store->insert_pending(first.command_log, first.domain_event, dispatch::utc_now());
  EXPECT_FALSE(again.has_value());
  const auto missing = store->update("clog_nope", {.now = dispatch::utc_now()});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            (StoreError{.kind = StoreErrorKind::Io,
                        .message = "audit store " + file("audit.db").string() + ": no command clog_nope to update"}));
}

TEST_F(AuditStoreTest, TheFileIsInWalMode) {
  {
    ASSERT_TRUE(AuditStore::open(file("audit.db")).has_value());
  }
  // Bytes 18 and 19 of a SQLite header are 2 in WAL mode.
  const std::string bytes = read_bytes(file("audit.db"));
  ASSERT_GE(bytes.size(), 20U);
  EXPECT_EQ(bytes[18], 2);
  EXPECT_EQ(bytes[19], 2);
}

TEST_F(AuditStoreTest, RefusesFilesThatAreNotOursAndLeavesThemUntouched) {
  write_bytes(file("notes.txt"), "these are my notes, not a database\n");
  run_sql(file("other.db"), "CREATE TABLE mine (x); INSERT INTO mine VALUES (1);");
  run_sql(file("newer.db"), "PRAGMA application_id = 1448234572; PRAGMA user_version = 7;");
  struct Row {
    const char* reason;
    std::string name;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"a text file", "notes.txt", "not an audit store (not a SQLite database)"},
      {"another program's database", "other.db", "not an audit store (a database of another program)"},
      {"another schema version", "newer.db", "schema version 7, this program reads version 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    const std::string before = read_bytes(file(row.name));
    const auto store = AuditStore::open(file(row.name));
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error(), (StoreError{.kind = StoreErrorKind::NotAStore,
                                         .message = "audit store " + file(row.name).string() + ": " + row.message}));
    EXPECT_EQ(read_bytes(file(row.name)), before);
  }
}

TEST_F(AuditStoreTest, RefusesAStoreThatAnotherRunHolds) {
  auto first = AuditStore::open(file("audit.db"));
  ASSERT_TRUE(first.has_value()) << first.error();
  const auto second = AuditStore::open(file("audit.db"));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(),
            (StoreError{.kind = StoreErrorKind::Busy,
                        .message = "audit store " + file("audit.db").string() + ": is in use by another run"}));
}

TEST_F(AuditStoreTest, RefusesAFileItCannotWrite) {
  {
    ASSERT_TRUE(AuditStore::open(file("audit.db")).has_value());
  }
  using std::filesystem::perms;
  std::filesystem::permissions(file("audit.db"), perms::owner_read | perms::group_read | perms::others_read);
  const StoreError expected{.kind = StoreErrorKind::ReadOnly,
                            .message = "audit store " + file("audit.db").string() + ": cannot be written (read-only)"};
  if (::geteuid() != 0) {
    const auto store = AuditStore::open(file("audit.db"));
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error(), expected);
    return;
  }
  // Root may write any file, so the store is opened by a child that runs as the unprivileged user
  // "nobody", in a folder it owns beside a file it may only read.
  constexpr ::uid_t kNobody = 65534;
  ASSERT_EQ(::chown(file("audit.db").parent_path().c_str(), kNobody, kNobody), 0);
  const ::pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(2);
    }
    const auto store = AuditStore::open(file("audit.db"));
    if (store.has_value() || store.error() != expected) {
      std::cerr << (store ? std::string("opened") : store.error().message) << '\n';
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

TEST_F(AuditStoreTest, RefusesAPathWhereNoFileCanBeMade) {
  const auto store = AuditStore::open(file("no-such-folder/audit.db"));
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error(), (StoreError{.kind = StoreErrorKind::Io,
                                       .message = "audit store " + file("no-such-folder/audit.db").string() +
                                                  ": cannot be opened: unable to open database file"}));
}

TEST(UtcNow, IsRfc3339InUtcWithMilliseconds) {
  const std::string now = dispatch::utc_now();
  ASSERT_EQ(now.size(), 24U) << now;
  EXPECT_EQ(now.substr(0, 2), "20");
  EXPECT_EQ(now[4], '-');
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now[19], '.');
  EXPECT_EQ(now.back(), 'Z');
}

}  // namespace
