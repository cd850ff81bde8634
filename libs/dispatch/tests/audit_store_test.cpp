/*
 * Exercises AuditStore on real files in a temporary folder: storing a command record together with
 * its event, changing, listing and resolving them, bringing older files up to date, and turning
 * away files it cannot use. Helpers derive the records from a command id, so cmd_1 yields
 * clog_cmd_1 and evt_cmd_1, and run_sql changes a file without going through the store. An open
 * store keeps its file from being opened again for writing, so tests end it by a scope, a reset or
 * by assigning an error before they reopen. Where another user or process is needed, a forked
 * child does the work and reports by exit status or through a file.
 */
#include "dispatch/audit_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend_relay/write_path.hpp"
#include "test_files.hpp"
#include "varnel_test_support/context.hpp"
#include "wire_json/convex_body.hpp"

namespace {

using dispatch::AuditStore;
using dispatch::StoreError;
using dispatch::StoreErrorKind;
using dispatch::testing::read_bytes;
using dispatch::testing::write_bytes;
using event_log::CommandLogStatus;
using event_log::EventStatus;

// The context and command of `command_id`, keyed unless `keyed` is false.
backend_relay::BridgeContext context_of(const std::string& command_id, const std::string& workspace, bool keyed) {
  // Everything not set below comes from the shared typical context, so records of different
  // commands differ by the command id, the workspace and the key.
  backend_relay::BridgeContext context = varnel_test_support::typical_context();
  context.workspace_id = workspace;
  // The quotes in the trace id have to be escaped wherever it is written into JSON, so a round
  // trip through the store also covers escaping.
  context.trace_id = "trace \"1\"";
  // cmd_3 gets the key idem_cmd_3, which the migration test expects to find as the sent key.
  // Without `keyed` there is no key at all, which is not the same as an empty one.
  context.idempotency_key = keyed ? std::optional<std::string>("idem_" + command_id) : std::nullopt;
  return context;
}
// Sets just the name and the id and leaves the other members at their defaults. The name decides
// the function in the sent body, pages:create.
wire_contract::CommandEnvelope<wire_contract::CreatePage> envelope_of(const std::string& command_id) {
  return {.name = "create_page", .command_id = command_id};
}

// Runs the real pipeline, so the records are made as a caller would make them. Tests rely on the
// ids it gives: cmd_1 leads to the command record clog_cmd_1 and the event evt_cmd_1.
backend_relay::WritePipelineResult pipeline(const std::string& command_id, const std::string& workspace = "ws_1",
                                            bool keyed = true) {
  return *backend_relay::build_write_pipeline(context_of(command_id, workspace, keyed), envelope_of(command_id));
}

// The records of `command_id` with the body varnel-relay sends for them (arguments form 1) and its key.
struct Sendable {
  // The object owns the records, the body and the key, while pending() hands out pointers and
  // views to them.
  backend_relay::WritePipelineResult written;
  std::string body;
  std::optional<std::string> key;

  // The entry points into this object, so the Sendable must outlive the call that uses it. An
  // absent key stays an absent option and does not become an empty view.
  [[nodiscard]] std::array<dispatch::PendingCommand, 1> pending() const {
    return {dispatch::PendingCommand{.command_log = &written.command_log,
                                     .domain_event = &written.domain_event,
                                     .sent_body = body,
                                     .sent_key = key ? std::optional<std::string_view>(*key) : std::nullopt}};
  }
};
// The records come first, because both the body and the key are made from the mutation in them.
// Id, workspace and `keyed` are the same in all three steps: when the store reads the row back it
// compares the body with the command, and a mismatch counts as damage.
Sendable sendable(const std::string& command_id, bool keyed = true) {
  Sendable made{.written = pipeline(command_id, "ws_1", keyed), .body = {}, .key = std::nullopt};
  made.body = wire_json::convex_body(context_of(command_id, "ws_1", keyed), made.written.mutation,
                                     wire_json::AnyCommand(envelope_of(command_id)));
  made.key = wire_json::carried_idempotency_key(context_of(command_id, "ws_1", keyed), made.written.mutation,
                                                wire_json::ArgsForm::Form1);
  return made;
}

// Runs SQL on a file with a connection of its own, as another program would.
void run_sql(const std::filesystem::path& file, const char* sql) {
  // sqlite3_open creates a file that is not there, which is how tests make the older stores and
  // the databases of other programs. A failed ASSERT in here leaves this helper, and the calling
  // test carries on with the failure recorded.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  // Closing the last connection to a database in WAL mode moves the log into the file and removes
  // the log, so what was changed is in the main file when a test next opens or copies it.
  sqlite3_close(db);
}

// TempDir supplies file(name), a path in the test's own folder. The fixture keeps no store itself:
// each test opens one and decides how long it lives, which matters because a second opening is
// refused while the first store lives.
class AuditStoreTest : public dispatch::testing::TempDir {
 protected:
  // The test's store, holding command cmd_1 (stored at 2026-12-16T10:00:00.000Z); nothing when it fails.
  std::optional<AuditStore> store_holding_first() {
    auto store = AuditStore::open(file("audit.db"));
    EXPECT_TRUE(store.has_value()) << store.error();
    const auto first = pipeline("cmd_1");
    // The store is checked before it is used, so a failed opening ends in an empty option and not
    // in a call on nothing. Callers must assert that they got a store.
    if (!store || !store->insert_pending(first.command_log, first.domain_event, "2026-12-16T10:00:00.000Z")) {
      ADD_FAILURE() << "cmd_1 could not be stored";
      return std::nullopt;
    }
    // Moves the open store out of the expected, so the caller gets the store that wrote cmd_1 and
    // need not open the file again.
    return std::move(*store);
  }
};

// The time is written as "YYYY-MM-DDTHH:MM:SS.mmmZ" and reads back as a moment between two readings of
// the clock taken around it.
TEST(UtcNow, WritesTheMomentItIsCalledInRfc3339WithMilliseconds) {
  namespace chrono = std::chrono;
  // The text carries whole milliseconds, so the first reading is rounded down as well. Otherwise a
  // start at 10.0007 s and a text of 10.000 s would look as if the text came first.
  const auto before = chrono::floor<chrono::milliseconds>(chrono::system_clock::now());
  const std::string text = dispatch::utc_now();
  const auto after = chrono::system_clock::now();
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  std::array<int, 4> clock{};  // hours, minutes, seconds, milliseconds
  char zone = 0;
  ASSERT_EQ(text.size(), 24U) << text;
  // Eight conversions are expected: three for the date, four for the clock and one for the zone.
  // The length was checked above, so nothing can follow the zone unnoticed.
  ASSERT_EQ(std::sscanf(text.c_str(), "%4d-%2u-%2uT%2d:%2d:%2d.%3d%c", &year, &month, &day, &clock[0], &clock[1],
                        &clock[2], &clock[3], &zone),
            8)
      << text;
  EXPECT_EQ(zone, 'Z');
  // Puts the fields together as UTC, the scale system_clock counts in. A local time written with a
  // Z would miss the two readings by the offset of the time zone.
  const auto written = chrono::sys_days{chrono::year{year} / chrono::month{month} / chrono::day{day}} +
                       chrono::hours{clock[0]} + chrono::minutes{clock[1]} + chrono::seconds{clock[2]} +
                       chrono::milliseconds{clock[3]};
  EXPECT_LE(before, written) << text;
  EXPECT_LE(written, after) << text;
}

// Follows one command from Pending to Succeeded and then through a new opening, so the second half
// reads what reached the file and not what the first store may still hold in memory.
TEST_F(AuditStoreTest, StoresBothRecordsAndTheirLifecycleAcrossReopening) {
  const auto written = pipeline("cmd_1");
  {
    // The block ends the store before the file is opened again; while it lives, a second open
    // reports that the store is in use.
    auto store = AuditStore::open(file("audit.db"));
    ASSERT_TRUE(store.has_value()) << store.error();
    ASSERT_TRUE(store->insert_pending(written.command_log, written.domain_event, "2026-12-16T10:00:00.000Z"));
    // find has two layers: the outer one says whether the store could be read, the inner one
    // whether the command is there. An unknown id is a successful answer with nothing in it.
    EXPECT_EQ(*store->find("clog_cmd_2"), std::nullopt);
    const auto pending = store->find("clog_cmd_1");
    ASSERT_TRUE(pending.has_value() && pending->has_value());
    // The store stamps both records with the time given to insert_pending, so the expected copies
    // get that created_at and the rest must equal what the pipeline made.
    auto expected_log = written.command_log;
    expected_log.created_at = notebook_model::Timestamp("2026-12-16T10:00:00.000Z");
    auto expected_event = written.domain_event;
    expected_event.created_at = notebook_model::Timestamp("2026-12-16T10:00:00.000Z");
    EXPECT_EQ((*pending)->command_log, expected_log);
    EXPECT_EQ((*pending)->domain_event, expected_event);
    EXPECT_EQ((*pending)->attempts, 0U);
    EXPECT_EQ((*pending)->updated_at, "2026-12-16T10:00:00.000Z");

    // One update changes the command record and its event together: status and finishing time on
    // one side, the event's status on the other.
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
  // The update did not mention the target objects, so they must be what was inserted. This also
  // covers their way through JSON text and back.
  EXPECT_EQ((*done)->command_log.target_objects, written.command_log.target_objects);
  EXPECT_EQ(*reopened->integrity_check(), "ok");
}

// The ids go in as b, a, c, an order that neither sorting nor reversed sorting gives, so the
// expected list can come only from the order of storing.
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

// The two records of a command are stored in one step or not at all, and a record that is there is
// not overwritten.
TEST_F(AuditStoreTest, AFailedInsertStoresNeitherRecord) {
  auto store = AuditStore::open(file("audit.db"));
  ASSERT_TRUE(store.has_value()) << store.error();
  const auto first = pipeline("cmd_1");
  ASSERT_TRUE(store->insert_pending(first.command_log, first.domain_event, dispatch::utc_now()));
  // A new command log record whose event collides with the stored one: the whole insert is undone.
  auto second = pipeline("cmd_2");
  // The command id is new and the event id is taken, so it is the event that cannot be stored, and
  // clog_cmd_2 must be absent afterwards although nothing was wrong with it.
  second.domain_event.event_id = "evt_cmd_1";
  const auto refused = store->insert_pending(second.command_log, second.domain_event, dispatch::utc_now());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, StoreErrorKind::Io);
  EXPECT_EQ(*store->find("clog_cmd_2"), std::nullopt);
  // The same command a second time is an error here. insert_new, tested further down, passes over
  // such a command instead.
  const auto again = store->insert_pending(first.command_log, first.domain_event, dispatch::utc_now());
  EXPECT_FALSE(again.has_value());
  // An update that finds no row is a failure that names the id, so a mistyped id does not pass for
  // a stored change.
  const auto missing = store->update("clog_nope", {.now = dispatch::utc_now()});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            (StoreError{.kind = StoreErrorKind::Io,
                        .message = "audit store " + file("audit.db").string() + ": no command clog_nope to update"}));
}

// Statuses and error kinds are stored as text, so each name that is written has to be understood
// again when the row is read.
TEST_F(AuditStoreTest, EveryStatusAndKindReadsBackAsTheValueStored) {
  using backend_relay::BridgeErrorKind;
  auto store = AuditStore::open(file("audit.db"));
  ASSERT_TRUE(store.has_value()) << store.error();
  const auto written = pipeline("cmd_1");
  ASSERT_TRUE(store->insert_pending(written.command_log, written.domain_event, dispatch::utc_now()));
  struct Row {
    CommandLogStatus command;
    EventStatus event;
    std::optional<BridgeErrorKind> kind;
  };
  const std::vector<Row> rows = {
      {CommandLogStatus::Pending, EventStatus::Pending, BridgeErrorKind::Transport},
      {CommandLogStatus::Succeeded, EventStatus::Committed, std::nullopt},
      {CommandLogStatus::Failed, EventStatus::Rejected, BridgeErrorKind::Rejected},
      {CommandLogStatus::Failed, EventStatus::Failed, BridgeErrorKind::Validation},
      {CommandLogStatus::RolledBack, EventStatus::Failed, BridgeErrorKind::Unauthorized},
      {CommandLogStatus::Failed, EventStatus::Rejected, BridgeErrorKind::Conflict},
      {CommandLogStatus::Failed, EventStatus::Rejected, BridgeErrorKind::NotFound},
  };
  // All rows change the same command, one after another. No order of statuses is demanded by
  // update itself: here it goes from Succeeded to Failed and on to RolledBack.
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(to_string(row.command)) + "/" + std::string(to_string(row.event)));
    // The message is given exactly when there is a kind, so the two columns are filled or empty
    // together.
    ASSERT_TRUE(
        store->update("clog_cmd_1", {.attempts = 1,
                                     .command_status = row.command,
                                     .event_status = row.event,
                                     .error_kind = row.kind,
                                     .error_message = row.kind ? std::optional<std::string>("no") : std::nullopt,
                                     .now = dispatch::utc_now()}));
    const auto stored = store->find("clog_cmd_1");
    ASSERT_TRUE(stored.has_value() && stored->has_value()) << stored.error();
    EXPECT_EQ((*stored)->command_log.status, row.command);
    EXPECT_EQ((*stored)->domain_event.status, row.event);
    // The second row has no kind while the first had Transport: the kind must then be gone, so an
    // update replaces the stored error and does not keep the old one when none is given.
    EXPECT_EQ((*stored)->last_error_kind, row.kind);
  }
}

TEST_F(AuditStoreTest, ARowHoldingAValueItDoesNotWriteIsDamaged) {
  // A command without a key, stored with the body it is sent with.
  const Sendable sent = sendable("cmd_1", false);
  // Two rows below write a key into this command, which is damage only because it was sent without
  // one, so the starting point is checked first.
  ASSERT_EQ(sent.key, std::nullopt);
  const std::string& body = sent.body;
  const std::string request_id = sent.written.command_log.request_id;
  // A body as the message shows it: its first 64 bytes (ASCII here), quoted and escaped, then "...".
  const auto shown_body = [](std::string text, std::string_view from, std::string_view to) {
    // Replaces the first place where `from` occurs, on the full body, before the cut. The order
    // matters, as a changed part may lie inside the 64 bytes that are shown.
    text.replace(text.find(from), from.size(), to);
    // dump adds the quotes and the escapes, so the 64 counts bytes of the stored text and not of
    // what is printed. The dots follow the closing quote, as they are not part of the value.
    return nlohmann::json(text.substr(0, 64)).dump() + "...";
  };
  // The same ending serves the rows that store a body of another function, request or command: a
  // stored body must be JSON and also fit the row it stands in.
  const std::string not_its_body =
      " in command_log.sent_body, which is not the body sent for this command (its function, request and key)";
  // One x and fifty two-byte characters make 101 bytes. A cut at 64 would fall inside the 32nd
  // character, so the message shows the x and 31 characters, 63 bytes, which is what substr(1, 62)
  // gives below.
  const std::string long_value = "x" + [] {
    std::string accents;
    for (int i = 0; i < 50; ++i) {
      accents += "\u00e9";
    }
    return accents;
  }();
  // Each row spoils one value of a good store and states how the message must describe it, by
  // value, column and rule.
  struct Row {
    const char* reason;
    std::string sql;      // run on the stored row, the table's checks off
    std::string message;  // after "audit store <path>: damaged: the row of command clog_cmd_1 holds "
  };
  // The columns are typed, but the types alone do not catch these values: 4294967296 is a valid
  // SQLite integer and one more than 32 bits can hold, and '{"id":' is valid text. The NUL is
  // added with char(0), since the SQL text itself is passed as a C string and would end there. The
  // body rows swap one part with SQL's replace and leave the rest as it was sent.
  const std::vector<Row> rows = {
      {"a command status of no known name", "UPDATE command_log SET status = 'Done'",
       R"("Done" in command_log.status, which is not a command status)"},
      {"an event status spelled otherwise", "UPDATE domain_event SET status = 'committed'",
       R"("committed" in domain_event.status, which is not an event status)"},
      {"an error kind of no known name", "UPDATE command_log SET last_error_kind = 'Timeout'",
       R"("Timeout" in command_log.last_error_kind, which is not an error kind)"},
      {"an empty error kind", "UPDATE command_log SET last_error_kind = ''",
       R"("" in command_log.last_error_kind, which is not an error kind)"},
      {"a resolution of no known name", "UPDATE command_log SET resolution = 'maybe'",
       R"("maybe" in command_log.resolution, which is not a resolution)"},
      {"target objects that are not their array", R"(UPDATE command_log SET target_objects = '[{"Page":1}]')",
       R"("[{\"Page\":1}]" in command_log.target_objects, which is not a JSON array of target objects)"},
      {"a long value, shown cut where a character starts", "UPDATE command_log SET status = '" + long_value + "'",
       "\"x" + long_value.substr(1, 62) + "\"... in command_log.status, which is not a command status"},
      {"a negative count of attempts", "UPDATE command_log SET attempts = -1",
       R"("-1" in command_log.attempts, which is not a whole number from 0 to 4294967295)"},
      {"a flag that is neither set nor clear", "UPDATE command_log SET may_have_applied = 2",
       R"("2" in command_log.may_have_applied, which is not 0 or 1)"},
      {"an event version past 32 bits", "UPDATE domain_event SET event_version = 4294967296",
       R"("4294967296" in domain_event.event_version, which is not a whole number from 0 to 4294967295)"},
      {"an answer that is not JSON", R"(UPDATE command_log SET answer = '{"id":')",
       R"("{\"id\":" in command_log.answer, which is not JSON text)"},
      {"an answer followed by a NUL byte and a page",
       R"(UPDATE command_log SET answer = '{"id":1}' || char(0) || '<p>')",
       R"("{\"id\":1}\u0000<p>" in command_log.answer, which is not JSON text)"},
      {"error data that is not JSON", "UPDATE command_log SET last_error_data = 'oops'",
       R"("oops" in command_log.last_error_data, which is not JSON text)"},
      {"a key written into a command sent without one", "UPDATE command_log SET sent_key = 'idem_x'",
       R"("idem_x" in command_log.sent_key, which is not NULL, as its sent_body carries no key)"},
      {"a key without a body", "UPDATE command_log SET sent_body = NULL, sent_key = 'idem_x'",
       R"("idem_x" in command_log.sent_key, which is not NULL, as no body is stored)"},
      {"the body of another function",
       R"(UPDATE command_log SET sent_body = replace(sent_body, '"pages:create"', '"pages:delete"'))",
       shown_body(body, R"("pages:create")", R"("pages:delete")") + not_its_body},
      {"the body of another request",
       "UPDATE command_log SET sent_body = replace(sent_body, '\"" + request_id + "\"', '\"req_other\"')",
       shown_body(body, '"' + request_id + '"', R"("req_other")") + not_its_body},
      {"the body of another command",
       R"(UPDATE command_log SET sent_body = replace(sent_body, '"command_id":"cmd_1"', '"command_id":"cmd_2"'))",
       shown_body(body, R"("command_id":"cmd_1")", R"("command_id":"cmd_2")") + not_its_body},
      {"a body that is not JSON", R"(UPDATE command_log SET sent_body = '{"path":"pages:create"')",
       R"("{\"path\":\"pages:create\"" in command_log.sent_body, which is not the body sent for this command )"
       R"((its function, request and key))"},
  };
  // Each row gets a file of its own, named after its reason, so the damage of one does not reach
  // the next.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    const std::filesystem::path path = file(std::string(row.reason) + ".db");
    {
      // The store must be closed before run_sql changes the file, hence the inner block.
      auto store = AuditStore::open(path);
      ASSERT_TRUE(store.has_value()) << store.error();
      ASSERT_TRUE(store->insert_pending(sent.pending(), dispatch::utc_now()));
      // Shows that the row reads back before it is changed, so the error found later is due to the
      // one statement of the row.
      ASSERT_TRUE(store->find("clog_cmd_1").has_value()) << "as stored, the row is whole";
    }
    run_sql(path, ("PRAGMA ignore_check_constraints = ON; " + row.sql).c_str());
    const StoreError damaged{
        .kind = StoreErrorKind::Damaged,
        .message = "audit store " + path.string() + ": damaged: the row of command clog_cmd_1 holds " + row.message};
    // Opening succeeds in spite of the bad row: the values of a row are judged when the row is
    // read.
    auto store = AuditStore::open(path);
    ASSERT_TRUE(store.has_value()) << store.error();
    const auto found = store->find("clog_cmd_1");
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error(), damaged);
    // A listing must end with the error before it hands out the bad row. The table holds one
    // command, so the callback is not called at all.
    int visited = 0;
    const auto listed = store->for_each([&](const dispatch::StoredCommand&) { ++visited; });
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error(), damaged);
    EXPECT_EQ(visited, 0);
    // A resolution reads the row first: it refuses to change it.
    const std::vector<dispatch::Resolution> resolution = {
        {.command_log_id = "clog_cmd_1", .kind = dispatch::ResolutionKind::Applied, .by = "ops", .at = "t"}};
    // The error must be the same Damaged as for reading. A Refused would mean that the command had
    // been judged by its state, which a row in this condition cannot tell.
    const auto resolved = store->resolve(resolution);
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error(), damaged);
  }
}

// The Pending records of `written`, as a batch for insert_pending (pointing into `written`).
std::vector<dispatch::PendingCommand> batch_of(const std::vector<backend_relay::WritePipelineResult>& written) {
  std::vector<dispatch::PendingCommand> batch;
  for (const auto& each : written) {
    // Key, body and mark are left out, so these commands are stored without a sent body and not
    // marked as maybe applied.
    batch.push_back({.command_log = &each.command_log, .domain_event = &each.domain_event});
  }
  return batch;
}

// The records of each command in `ids`, in order.
std::vector<backend_relay::WritePipelineResult> pipelines(const std::vector<std::string>& ids) {
  std::vector<backend_relay::WritePipelineResult> written;
  for (const std::string& id : ids) {
    written.push_back(pipeline(id));
  }
  return written;
}

// Lists the command ids in the order of the store. A failed listing is recorded as a test failure,
// and the ids seen until then are returned.
std::vector<std::string> stored_ids(AuditStore& store) {
  std::vector<std::string> ids;
  EXPECT_TRUE(
      store.for_each([&](const dispatch::StoredCommand& stored) { ids.push_back(stored.command_log.command_log_id); }));
  return ids;
}

// The rows share one store and run in order, so the expected list also proves that a refused batch
// leaves no trace for the batches after it.
TEST_F(AuditStoreTest, ABatchOfInsertsIsStoredWholeOrNotAtAll) {
  auto store = store_holding_first();
  ASSERT_TRUE(store.has_value());
  struct Row {
    const char* reason;
    std::vector<std::string> ids;
    bool stored;
  };
  // In both refused batches the clash comes last, after two good inserts, so those have to be
  // undone. A clash in first place would pass even if each insert stood by itself.
  const std::vector<Row> rows = {
      {"a key stored already, last in the batch", {"cmd_2", "cmd_3", "cmd_1"}, false},
      {"the same command twice in the batch", {"cmd_4", "cmd_5", "cmd_4"}, false},
      {"an empty batch", {}, true},
      {"new commands only", {"cmd_6", "cmd_7", "cmd_8"}, true},
  };
  // Starts with the command the fixture stored, and grows just by the rows that are expected to
  // succeed.
  std::vector<std::string> expected = {"clog_cmd_1"};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    const std::vector<backend_relay::WritePipelineResult> written = pipelines(row.ids);
    const auto done = store->insert_pending(batch_of(written), "2026-12-16T10:00:01.000Z");
    EXPECT_EQ(done.has_value(), row.stored);
    if (row.stored) {
      for (const auto& each : written) {
        expected.push_back(each.command_log.command_log_id);
      }
    }
    EXPECT_EQ(stored_ids(*store), expected);
  }
  // The one time given to the batch is the created_at of each command in it; the last command of
  // the last batch stands for the rest.
  const auto eighth = store->find("clog_cmd_8");
  ASSERT_TRUE(eighth.has_value() && eighth->has_value());
  EXPECT_EQ((*eighth)->command_log.created_at, notebook_model::Timestamp("2026-12-16T10:00:01.000Z"));
  EXPECT_EQ((*eighth)->domain_event.event_id, "evt_cmd_8");
  EXPECT_FALSE((*eighth)->may_have_applied);

  // The mark a command without a key carries into its first attempt is stored with its records.
  const auto unkeyed = pipeline("cmd_9");
  // The entry points to `unkeyed`, which therefore has to be a named variable that lives until the
  // insert is done.
  const std::array marked = {dispatch::PendingCommand{
      .command_log = &unkeyed.command_log, .domain_event = &unkeyed.domain_event, .may_have_applied = true}};
  ASSERT_TRUE(store->insert_pending(marked, dispatch::utc_now()));
  EXPECT_TRUE((*store->find("clog_cmd_9"))->may_have_applied);
}

// Unlike insert_pending, insert_new treats a command that is there already as nothing to do. It
// returns one flag for each entry, in the order of the batch, true where the entry was stored.
TEST_F(AuditStoreTest, InsertNewStoresOnlyWhatIsNotStoredAndSaysWhich) {
  auto store = store_holding_first();
  ASSERT_TRUE(store.has_value());
  struct Row {
    const char* reason;
    std::vector<std::string> ids;
    std::vector<bool> stored;
  };
  // The second row shows that an entry is also compared with those before it in the batch: cmd_4
  // twice gives true, then false. The third row relies on the first, which stored cmd_2.
  const std::vector<Row> rows = {
      {"a key stored already, between new ones", {"cmd_2", "cmd_1", "cmd_3"}, {true, false, true}},
      {"the same command twice in the batch", {"cmd_4", "cmd_4"}, {true, false}},
      {"only commands stored already", {"cmd_2", "cmd_1"}, {false, false}},
      {"an empty batch", {}, {}},
  };
  std::vector<std::string> expected = {"clog_cmd_1"};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    const std::vector<backend_relay::WritePipelineResult> written = pipelines(row.ids);
    const auto done = store->insert_new(batch_of(written), "2026-12-16T10:00:01.000Z");
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(*done, row.stored);
    // The flags run parallel to the batch, so the same index names the command and tells whether
    // to expect it in the store.
    for (std::size_t i = 0; i < written.size(); ++i) {
      if (row.stored[i]) {
        expected.push_back(written[i].command_log.command_log_id);
      }
    }
    EXPECT_EQ(stored_ids(*store), expected);
  }
  // What was stored already is left as it was.
  EXPECT_EQ((*store->find("clog_cmd_1"))->command_log.created_at,
            notebook_model::Timestamp("2026-12-16T10:00:00.000Z"));
}

TEST_F(AuditStoreTest, InsertNewStoresNothingWhenOneOfTheBatchFails) {
  // The store refuses the event of the second command: the first one is not stored either.
  {
    // The first opening creates the tables, as the trigger added next needs domain_event to exist.
    auto store = AuditStore::open(file("audit.db"));
    ASSERT_TRUE(store.has_value()) << store.error();
  }
  run_sql(file("audit.db"),
          "CREATE TRIGGER refuse BEFORE INSERT ON domain_event WHEN NEW.command_log_id = 'clog_cmd_2' "
          "BEGIN SELECT RAISE(ABORT, 'refused here'); END;");
  // The trigger is part of the file and acts on this store as well. It fires on the event of
  // cmd_2, so by then cmd_1 and the command record of cmd_2 have been accepted.
  auto store = AuditStore::open(file("audit.db"));
  ASSERT_TRUE(store.has_value()) << store.error();
  const std::vector spoiled = {pipeline("cmd_1"), pipeline("cmd_2")};
  const auto done = store->insert_new(batch_of(spoiled), "2026-12-16T10:00:02.000Z");
  ASSERT_FALSE(done.has_value());
  // The text given to RAISE has to appear in the error, which proves that the trigger stopped the
  // batch and not some other fault.
  EXPECT_NE(done.error().message.find("refused here"), std::string::npos) << done.error().message;
  // Passing over stored commands does not soften other failures: cmd_1 was new and good, and it is
  // undone with the batch.
  EXPECT_EQ(stored_ids(*store), std::vector<std::string>{});
}

// Shows that a batch of updates succeeds or fails as one, that its changes apply in order, and
// that both hold in the file after reopening.
TEST_F(AuditStoreTest, ABatchOfUpdatesIsAppliedWholeOrNotAtAll) {
  auto store = AuditStore::open(file("audit.db"));
  ASSERT_TRUE(store.has_value()) << store.error();
  const std::vector written = {pipeline("cmd_1"), pipeline("cmd_2"), pipeline("cmd_3")};
  ASSERT_TRUE(store->insert_pending(batch_of(written), dispatch::utc_now()));
  // Makes a change that finishes a command with the given answer. The tests tell the changes apart
  // by the answer, "1", "2" or "3".
  const auto succeeded = [](const char* id, const char* answer) {
    return dispatch::CommandUpdate{.command_log_id = id,
                                   .change = {.attempts = 1,
                                              .command_status = CommandLogStatus::Succeeded,
                                              .event_status = EventStatus::Committed,
                                              .finished_at = "2026-12-16T10:00:02.000Z",
                                              .answer = answer,
                                              .now = "2026-12-16T10:00:02.000Z"}};
  };
  // The second change names no stored command: the first is undone with it.
  const std::vector refused = {succeeded("clog_cmd_1", "1"), succeeded("clog_nope", "2"), succeeded("clog_cmd_3", "3")};
  // The unknown id stands between two good changes, so both what came before it and what would
  // come after it are checked.
  const auto failed = store->update(refused);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "audit store " + file("audit.db").string() + ": no command clog_nope to update");
  for (const char* id : {"clog_cmd_1", "clog_cmd_2", "clog_cmd_3"}) {
    const auto found = store->find(id);
    ASSERT_TRUE(found.has_value() && found->has_value());
    EXPECT_EQ((*found)->command_log.status, CommandLogStatus::Pending) << id;
    EXPECT_EQ((*found)->domain_event.status, EventStatus::Pending) << id;
    EXPECT_EQ((*found)->answer, std::nullopt) << id;
  }

  // Changes apply in order: a later change of the same command wins.
  auto failure = succeeded("clog_cmd_2", "x");
  // Replaces the whole change made by the helper and keeps its id. No answer is set, which matters
  // for the check on the second command below.
  failure.change = {.attempts = 2,
                    .command_status = CommandLogStatus::Failed,
                    .event_status = EventStatus::Rejected,
                    .finished_at = "2026-12-16T10:00:03.000Z",
                    .error_kind = backend_relay::BridgeErrorKind::Rejected,
                    .error_message = "no",
                    .now = "2026-12-16T10:00:03.000Z"};
  // clog_cmd_2 is changed twice. It ends as Failed with two attempts and without the answer "2",
  // so the later change replaces the earlier one and is not merged with it.
  const std::vector accepted = {succeeded("clog_cmd_1", "1"), succeeded("clog_cmd_2", "2"), failure};
  ASSERT_TRUE(store->update(accepted));
  // An empty batch is a success and changes nothing, so a caller with nothing to report needs no
  // special case.
  ASSERT_TRUE(store->update(std::span<const dispatch::CommandUpdate>{}));
  store = std::unexpected(StoreError{});  // closes the file
  auto reopened = AuditStore::open(file("audit.db"));
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  // The inner option is taken out at once, and the assertion below makes sure that all three
  // commands were found before their fields are read.
  const auto first = *reopened->find("clog_cmd_1");
  const auto second = *reopened->find("clog_cmd_2");
  const auto third = *reopened->find("clog_cmd_3");
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->command_log.status, CommandLogStatus::Succeeded);
  EXPECT_EQ(first->domain_event.status, EventStatus::Committed);
  EXPECT_EQ(first->answer, "1");
  EXPECT_EQ(second->command_log.status, CommandLogStatus::Failed);
  EXPECT_EQ(second->domain_event.status, EventStatus::Rejected);
  EXPECT_EQ(second->attempts, 2U);
  EXPECT_EQ(second->last_error_message, "no");
  EXPECT_EQ(second->answer, std::nullopt);
  // The third command appeared only in the refused batch, so it must still be Pending.
  EXPECT_EQ(third->command_log.status, CommandLogStatus::Pending);
  EXPECT_EQ(*reopened->integrity_check(), "ok");
}

// The schema of version 1, as stores of that version hold it: a fixture of the old layout, kept here as
// the files in use have it.
constexpr const char* kVersion1Schema = R"sql(
PRAGMA application_id = 1448234572;
PRAGMA user_version = 1;
CREATE TABLE command_log (
  command_log_id TEXT PRIMARY KEY NOT NULL, command_name TEXT NOT NULL, actor_type TEXT NOT NULL,
  actor_id TEXT NOT NULL, source TEXT NOT NULL, workspace_id TEXT NOT NULL, target_objects TEXT NOT NULL,
  payload_summary TEXT NOT NULL, refs_json TEXT NOT NULL, idempotency_key TEXT,
  status TEXT NOT NULL CHECK (status IN ('Pending', 'Succeeded', 'Failed', 'RolledBack')),
  created_at TEXT NOT NULL, finished_at TEXT, trace_id TEXT NOT NULL, request_id TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0, last_error_kind TEXT, last_error_message TEXT, last_error_data TEXT,
  answer TEXT, updated_at TEXT NOT NULL, may_have_applied INTEGER NOT NULL DEFAULT 0
) STRICT;
CREATE TABLE domain_event (
  event_id TEXT PRIMARY KEY NOT NULL, workspace_id TEXT NOT NULL, aggregate_type TEXT NOT NULL,
  aggregate_id TEXT NOT NULL, event_type TEXT NOT NULL, event_version INTEGER NOT NULL, payload_json TEXT NOT NULL,
  command_log_id TEXT NOT NULL UNIQUE REFERENCES command_log (command_log_id), actor_type TEXT NOT NULL,
  created_at TEXT NOT NULL, status TEXT NOT NULL CHECK (status IN ('Pending', 'Committed', 'Rejected', 'Failed')),
  trace_id TEXT NOT NULL, request_id TEXT NOT NULL, command_id TEXT NOT NULL
) STRICT;
PRAGMA journal_mode = WAL;
INSERT INTO command_log VALUES ('clog_cmd_1', 'create_page', 'human', 'user_1', 'cli', 'ws_1',
  '[{"External":"workspace:ws_1"}]', 'command=create_page;request_id=req_1;trace_id=trace_1',
  '["request:req_1","trace:trace_1"]', 'idem_ctx', 'Succeeded', '2026-12-01T10:00:00.000Z',
  '2026-12-01T10:00:01.000Z', 'trace_1', 'req_1', 1, NULL, NULL, NULL, '{"seq":1}', '2026-12-01T10:00:01.000Z', 0);
INSERT INTO domain_event VALUES ('evt_cmd_1', 'ws_1', 'workspace', 'ws_1', 'create_page_requested', 1,
  '{"request_id":"req_1"}', 'clog_cmd_1', 'human', '2026-12-01T10:00:00.000Z', 'Committed', 'trace_1', 'req_1',
  'cmd_1');
INSERT INTO command_log VALUES ('clog_cmd_2', 'create_page', 'human', 'user_1', 'cli', 'ws_1',
  '[{"External":"workspace:ws_1"}]', 'command=create_page;request_id=req_2;trace_id=trace_2',
  '["request:req_2","trace:trace_2"]', NULL, 'Pending', '2026-12-01T10:00:02.000Z', NULL, 'trace_2', 'req_2', 2,
  'Transport', 'HTTP 503', NULL, NULL, '2026-12-01T10:00:03.000Z', 1);
INSERT INTO domain_event VALUES ('evt_cmd_2', 'ws_1', 'workspace', 'ws_1', 'create_page_requested', 1,
  '{"request_id":"req_2"}', 'clog_cmd_2', 'human', '2026-12-01T10:00:02.000Z', 'Pending', 'trace_2', 'req_2',
  'cmd_2');
)sql";

// PRAGMA user_version of a closed store file.
std::int64_t schema_version_of(const std::filesystem::path& file) {
  // Reads the number with SQLite directly, because opening the file as an AuditStore would bring
  // an old schema up to date and so change what is being asked. The result is -1 when the file
  // cannot be opened or read.
  sqlite3* db = nullptr;
  std::int64_t version = -1;
  if (sqlite3_open(file.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      version = sqlite3_column_int64(statement, 0);
    }
    // The statement must be finalized before the connection is closed, since sqlite3_close refuses
    // while one is left. Finalizing a null statement, as after a failed prepare, does nothing.
    sqlite3_finalize(statement);
  }
  // SQLite wants the handle closed even when opening failed, so this stands outside the condition.
  sqlite3_close(db);
  return version;
}

// Copies each row out of the callback, so that tests can compare whole stores before and after a
// step with one comparison.
std::vector<dispatch::StoredCommand> all_of(AuditStore& store) {
  std::vector<dispatch::StoredCommand> rows;
  EXPECT_TRUE(store.for_each([&](const dispatch::StoredCommand& stored) { rows.push_back(stored); }));
  return rows;
}

// The body a version-2 store kept for cmd_2 of the version-1 fixture (no key), as the program sent it.
constexpr const char* kBodyOfCmd2 =
    R"({"path":"pages:create","args":{"kind":"command","name":"create_page","request_id":"req_2",)"
    R"("trace_id":"trace_2","deployment_id":null,"project_id":null,"workspace_id":"ws_1","tenant_id":null,)"
    R"("idempotency_key":null,"actor":{"type":"human","id":"user_1","session_id":null},)"
    R"("source":{"channel":"cli","client":"varnel-relay"},"command":{"command_id":"cmd_2",)"
    R"("idempotency_key":null,"workspace_id":"ws_1","target":null,"payload":null,"reason":null,"refs":[]}},)"
    R"("format":"json"})";

// A store of version 2: the version-1 fixture with the columns that version added, one row with a body.
const std::string kVersion2Step = std::string(R"sql(
ALTER TABLE command_log ADD COLUMN sent_body TEXT;
ALTER TABLE command_log ADD COLUMN sent_key TEXT;
UPDATE command_log SET sent_body = ')sql") +
                                  kBodyOfCmd2 + R"sql(' WHERE command_log_id = 'clog_cmd_2';
PRAGMA user_version = 2;
)sql";

// The deployment a store is tied to; a failure to read it fails the test.
std::optional<std::string> deployment_of(AuditStore& store) {
  // There are two layers here as well: a store that cannot be read, and a store that is tied to no
  // deployment, which is an empty option.
  auto deployment = store.deployment();
  EXPECT_TRUE(deployment.has_value()) << deployment.error();
  // On failure a text comes back that equals no deployment used in the tests, so it cannot pass
  // for "tied to none".
  return deployment ? *deployment : std::optional<std::string>("(the store failed)");
}

// Opens stores of versions 1 and 2 and checks the upgrade in three steps: the old rows read back
// whole, a new command can be added beside them, and a second opening finds nothing left to do.
TEST_F(AuditStoreTest, AnOlderStoreIsBroughtUpToDateInPlaceAndLosesNothing) {
  for (const int version : {1, 2}) {
    SCOPED_TRACE(version);
    const std::filesystem::path old = file("old" + std::to_string(version) + ".db");
    run_sql(old, kVersion1Schema);
    // Version 2 is made from version 1 by the step above, so both start with the same two
    // commands. The body it gives cmd_2 has to match that command, since the store compares the
    // two when it reads the row.
    if (version == 2) {
      run_sql(old, kVersion2Step.c_str());
    }
    // These live outside the block, because the rows read before closing are compared with those
    // read after reopening.
    std::vector<dispatch::StoredCommand> migrated;
    std::string third_body;
    {
      auto store = AuditStore::open(old);
      ASSERT_TRUE(store.has_value()) << store.error();
      migrated = all_of(*store);
      ASSERT_EQ(migrated.size(), 2U);
      const dispatch::StoredCommand& done = migrated[0];
      EXPECT_EQ(done.command_log.command_log_id, "clog_cmd_1");
      EXPECT_EQ(done.command_log.status, CommandLogStatus::Succeeded);
      EXPECT_EQ(done.command_log.idempotency_key, "idem_ctx");
      EXPECT_EQ(done.command_log.finished_at, notebook_model::Timestamp("2026-12-01T10:00:01.000Z"));
      EXPECT_EQ(done.command_log.target_objects,
                (std::vector<notebook_model::RefLink>{notebook_model::External{"workspace:ws_1"}}));
      EXPECT_EQ(done.domain_event.status, EventStatus::Committed);
      EXPECT_EQ(done.domain_event.payload_json, R"({"request_id":"req_1"})");
      EXPECT_EQ(done.answer, R"({"seq":1})");
      const dispatch::StoredCommand& pending = migrated[1];
      EXPECT_EQ(pending.command_log.status, CommandLogStatus::Pending);
      EXPECT_EQ(pending.attempts, 2U);
      EXPECT_EQ(pending.last_error_kind, backend_relay::BridgeErrorKind::Transport);
      EXPECT_EQ(pending.last_error_message, "HTTP 503");
      EXPECT_TRUE(pending.may_have_applied);
      EXPECT_EQ(pending.updated_at, "2026-12-01T10:00:03.000Z");
      // The finished command has no body in either version, as the version 2 step filled in cmd_2
      // alone.
      EXPECT_EQ(done.sent_body, std::nullopt);
      // What an old store did not keep stays absent. From version 1 the body is missing, which is
      // not counted as damage, and from version 2 it is carried over byte for byte.
      EXPECT_EQ(pending.sent_body, version == 1 ? std::nullopt : std::optional<std::string>(kBodyOfCmd2));
      for (const auto& row : migrated) {
        EXPECT_EQ(row.sent_key, std::nullopt);
        EXPECT_EQ(row.resolution, std::nullopt);
        EXPECT_EQ(row.resolved_by, std::nullopt);
        EXPECT_EQ(row.resolved_at, std::nullopt);
      }
      // New commands keep their body beside the old ones.
      const Sendable third = sendable("cmd_3");
      // A row of the new kind goes into the upgraded table, with a body and a key, so the added
      // columns are proven writable and not just present.
      ASSERT_TRUE(store->insert_pending(third.pending(), dispatch::utc_now()));
      third_body = third.body;
    }
    // Read from the file after the store was closed, so the new version number has been stored and
    // did not just live in the open connection.
    EXPECT_EQ(schema_version_of(old), dispatch::kSchemaVersion);

    // Opening it again changes nothing.
    auto reopened = AuditStore::open(old);
    ASSERT_TRUE(reopened.has_value()) << reopened.error();
    // The two old rows must equal what was read right after the upgrade. The third is the new
    // command, in last place as it was stored last.
    const std::vector<dispatch::StoredCommand> again = all_of(*reopened);
    ASSERT_EQ(again.size(), 3U);
    EXPECT_EQ(again[0], migrated[0]);
    EXPECT_EQ(again[1], migrated[1]);
    EXPECT_EQ(again[2].sent_body, third_body);
    EXPECT_EQ(again[2].sent_key, "idem_cmd_3");
    EXPECT_EQ(*reopened->integrity_check(), "ok");
    EXPECT_EQ(deployment_of(*reopened), std::optional<std::string>()) << "a store made before knows no deployment";
    // Closes the store so that the version is again read from a file no store has open.
    reopened = std::unexpected(StoreError{});
    EXPECT_EQ(schema_version_of(old), dispatch::kSchemaVersion);
  }
}

TEST_F(AuditStoreTest, AStepThatFailsLeavesTheOldStoreAsItWas) {
  // The version is still 1 when the next statement adds the column, so the store has to attempt
  // the step from version 1.
  run_sql(file("old.db"), kVersion1Schema);
  // A column of the new version's name is there already: the step fails, and nothing of it stays.
  run_sql(file("old.db"), "ALTER TABLE command_log ADD COLUMN sent_key TEXT;");
  const auto store = AuditStore::open(file("old.db"));
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().kind, StoreErrorKind::Io);
  EXPECT_NE(store.error().message.find("cannot bring its schema up to date"), std::string::npos)
      << store.error().message;
  // The number is raised together with the columns. Had it moved although the step failed, the
  // next opening would take the file for an upgraded one.
  EXPECT_EQ(schema_version_of(file("old.db")), 1);
  // The column that was there before must have stayed; run_sql fails the test if the query does.
  run_sql(file("old.db"), "SELECT command_log_id, sent_key FROM command_log;");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file("old.db").c_str(), &db), SQLITE_OK);
  // sent_body is a column the upgrade brings, so a query for it has to fail once the step has been
  // undone.
  EXPECT_NE(sqlite3_exec(db, "SELECT sent_body FROM command_log", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST_F(AuditStoreTest, TheFileIsInWalMode) {
  {
    // The store is a temporary and is closed at the end of the statement, before the bytes are
    // read.
    ASSERT_TRUE(AuditStore::open(file("audit.db")).has_value());
  }
  // Bytes 18 and 19 of a SQLite header are 2 in WAL mode.
  const std::string bytes = read_bytes(file("audit.db"));
  // Fatal, so that the two bytes below are not looked up in a text that is too short.
  ASSERT_GE(bytes.size(), 20U);
  EXPECT_EQ(bytes[18], 2);
  EXPECT_EQ(bytes[19], 2);
}

// A wrong path on the command line must not cost anyone a file: each of these is refused, and its
// bytes are compared before and after.
TEST_F(AuditStoreTest, RefusesFilesThatAreNotOursAndLeavesThemUntouched) {
  write_bytes(file("notes.txt"), "these are my notes, not a database\n");
  // A well-formed SQLite database without the application id, so the refusal has to rest on the
  // missing mark and not on the file format.
  run_sql(file("other.db"), "CREATE TABLE mine (x); INSERT INTO mine VALUES (1);");
  // The application id is the one in the version 1 schema above, which marks the file as an audit
  // store. Version 7 then stands for a file that a later program made.
  run_sql(file("newer.db"), "PRAGMA application_id = 1448234572; PRAGMA user_version = 7;");
  // Here the mark is present but no version was set, and SQLite reports 0 for that. With a table
  // in it the file is not simply new, so it is refused and not filled with a schema.
  run_sql(file("unversioned.db"), "PRAGMA application_id = 1448234572; CREATE TABLE command_log (x);");
  struct Row {
    const char* reason;
    std::string name;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"a text file", "notes.txt", "not an audit store (not a SQLite database)"},
      {"another program's database", "other.db", "not an audit store (a database of another program)"},
      {"a newer schema version", "newer.db",
       "schema version 7 is newer than this program's (" + std::to_string(dispatch::kSchemaVersion) +
           "); open it with a newer version of the program (the file "
           "is left as it is)"},
      {"our mark without a version", "unversioned.db",
       "schema version 0 is none this program knows (the file is left as it is)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    // Taken before the attempt to open, since setting a journal mode or creating tables would
    // already change the header.
    const std::string before = read_bytes(file(row.name));
    const auto store = AuditStore::open(file(row.name));
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error(), (StoreError{.kind = StoreErrorKind::NotAStore,
                                         .message = "audit store " + file(row.name).string() + ": " + row.message}));
    EXPECT_EQ(read_bytes(file(row.name)), before);
  }
}

// A store is tied to the first deployment it is bound to, for good: the same one passes (a "/" at the
// end aside), another is refused, naming both, after reopening and read-only too.
TEST_F(AuditStoreTest, IsTiedToTheDeploymentItWasFirstBoundTo) {
  // Written without a slash at the end, which is the form the store is expected to give back
  // whichever way it was bound.
  const std::string first = "http://127.0.0.1:46411";
  {
    auto store = AuditStore::open(file("audit.db"));
    ASSERT_TRUE(store.has_value()) << store.error();
    EXPECT_EQ(deployment_of(*store), std::optional<std::string>());
    // The first binding is made with the slash, and the next line expects the URL without it, so
    // the text is brought to one form when it is stored and not just when it is compared.
    ASSERT_TRUE(store->bind_deployment(first + "/"));
    EXPECT_EQ(deployment_of(*store), std::optional<std::string>(first));
  }
  auto store = AuditStore::open(file("audit.db"));
  ASSERT_TRUE(store.has_value()) << store.error();
  // The message gives both URLs and a way out, because the user has to decide which store belongs
  // to which deployment.
  const std::string refused =
      "audit store " + file("audit.db").string() + ": made for the deployment \"" + first +
      "\", not \"http://127.0.0.1:51007\": its commands were sent there and its answers are that deployment's; "
      "give this deployment a store of its own (--audit ANOTHER.db)";
  struct Row {
    const char* reason;
    std::string url;
    std::optional<std::string> error;
  };
  const std::vector<Row> rows = {
      {"the same deployment", first, std::nullopt},
      {"the same with a slash at the end", first + "/", std::nullopt},
      {"another port", "http://127.0.0.1:51007", refused},
  };
  // The two accepted rows run on a store that was bound before and reopened, so binding again to
  // the same deployment is a success and can be done at each start.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    const auto bound = store->bind_deployment(row.url);
    EXPECT_EQ(bound.has_value(), !row.error.has_value());
    if (row.error) {
      ASSERT_FALSE(bound.has_value());
      EXPECT_EQ(bound.error(), (StoreError{.kind = StoreErrorKind::Refused, .message = *row.error}));
    }
  }
  EXPECT_EQ(deployment_of(*store), std::optional<std::string>(first)) << "a refusal changes nothing";
  // Ends the writing store first, so that the read-only opening below finds a store that no run
  // holds.
  store = std::unexpected(StoreError{});
  auto reader = AuditStore::open_read_only(file("audit.db"));
  ASSERT_TRUE(reader.has_value()) << reader.error();
  EXPECT_EQ(deployment_of(*reader), std::optional<std::string>(first));
}

// The first store must stay alive while the second is tried: its lifetime is what holds the file.
// The refusal is Busy and comes back as an error within the same process as well.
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
    // Creates a good store and closes it, so the missing permission to write is the one thing
    // wrong with the file.
    ASSERT_TRUE(AuditStore::open(file("audit.db")).has_value());
  }
  using std::filesystem::perms;
  // Takes the right to write from everyone, the owner included, and leaves the folder as it is.
  std::filesystem::permissions(file("audit.db"), perms::owner_read | perms::group_read | perms::others_read);
  const StoreError expected{.kind = StoreErrorKind::ReadOnly,
                            .message = "audit store " + file("audit.db").string() + ": cannot be written (read-only)"};
  // An ordinary user is bound by the permissions, so the check can be made right here and the rest
  // of the test is skipped.
  if (::geteuid() != 0) {
    const auto store = AuditStore::open(file("audit.db"));
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error(), expected);
    return;
  }
  // Root may write any file, so the store is opened by a child that runs as the unprivileged user
  // "nobody", in a folder it owns beside a file it may only read.
  constexpr ::uid_t kNobody = 65534;
  // The folder goes to the unprivileged user, so the child could create files beside the store,
  // and the refusal must come from the store's own permissions.
  ASSERT_EQ(::chown(file("audit.db").parent_path().c_str(), kNobody, kNobody), 0);
  const ::pid_t child = ::fork();
  ASSERT_NE(child, -1);
  // The child leaves by _exit, which skips the cleanup and the exit handlers it shares with the
  // parent. Status 2 means that it could not change its user, and 1 that the store behaved
  // otherwise than expected.
  if (child == 0) {
    // The group is changed first: once the process has given up root it may no longer change its
    // group.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(2);
    }
    const auto store = AuditStore::open(file("audit.db"));
    // A gtest failure in the child would not reach the parent, so the comparison is made by hand
    // and reported by the exit status.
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

// Looks at the path before the database does, so the user reads what is wrong with it and not a
// general message from SQLite. Each path is tried for reading and for writing.
TEST_F(AuditStoreTest, TellsWhatIsWrongWithAPathBeforeSqliteSeesIt) {
  write_bytes(file("notes.txt"), "my notes");
  std::filesystem::create_directory(file("folder"));
  // Opening a FIFO for reading blocks until somebody writes to it. The store must look at the kind
  // of file first, or this test would hang.
  ASSERT_EQ(::mkfifo(file("pipe").c_str(), 0600), 0);
  write_bytes(file("empty.db"), "");
  {
    auto store = AuditStore::open(file("cut.db"));
    ASSERT_TRUE(store.has_value()) << store.error();
    // Forty commands make the file longer than the 8192 bytes it is cut to below. The block closes
    // the store, so its content is in the main file by then.
    for (int n = 0; n < 40; ++n) {
      const auto written = pipeline("cmd_" + std::to_string(n));
      ASSERT_TRUE(store->insert_pending(written.command_log, written.domain_event, dispatch::utc_now()));
    }
  }
  // Cutting the end off leaves a header that is still that of an audit store, so the file is
  // recognised as ours and reported as Damaged, not as NotAStore.
  std::filesystem::resize_file(file("cut.db"), 8192);
  const std::string damaged =
      "damaged (database disk image is malformed): restore it from a backup, or move it aside to start a new one";
  // Reading and writing have an expected result each, because they part ways in the last two rows:
  // writing makes a new store where reading has nothing to read.
  struct Row {
    const char* reason;
    std::string path;
    std::optional<StoreError> writing;  // open; none: it opens
    StoreError reading;                 // open_read_only
  };
  // Builds an expected error with the path spelled as it was given, since each message starts with
  // that path.
  const auto error = [&](StoreErrorKind kind, const std::string& path, const std::string& what) {
    return StoreError{.kind = kind, .message = "audit store " + path + ": " + what};
  };
  const std::string missing_dir = file("no-such-dir/audit.db").string();
  const std::string through_file = file("notes.txt/audit.db").string();
  const std::string deep = file("a/b/audit.db").string();
  // The message names the part of the path that is at fault: for notes.txt/audit.db it is
  // notes.txt, which is no directory, and for a/b/audit.db it is the folder a/b and not the file.
  const std::vector<Row> rows = {
      {"no such directory", missing_dir,
       error(StoreErrorKind::Io, missing_dir, "no such directory: " + file("no-such-dir").string()),
       error(StoreErrorKind::Io, missing_dir, "no such directory: " + file("no-such-dir").string())},
      {"no such directory, two levels down", deep,
       error(StoreErrorKind::Io, deep, "no such directory: " + file("a/b").string()),
       error(StoreErrorKind::Io, deep, "no such directory: " + file("a/b").string())},
      {"a file on the way", through_file,
       error(StoreErrorKind::Io, through_file, file("notes.txt").string() + " is not a directory"),
       error(StoreErrorKind::Io, through_file, file("notes.txt").string() + " is not a directory")},
      {"a directory", file("folder").string(),
       error(StoreErrorKind::NotAStore, file("folder").string(), "is a directory, not a regular file"),
       error(StoreErrorKind::NotAStore, file("folder").string(), "is a directory, not a regular file")},
      {"a FIFO, never waited on", file("pipe").string(),
       error(StoreErrorKind::NotAStore, file("pipe").string(), "is a FIFO, not a regular file"),
       error(StoreErrorKind::NotAStore, file("pipe").string(), "is a FIFO, not a regular file")},
      {"a device", "/dev/null", error(StoreErrorKind::NotAStore, "/dev/null", "is a device, not a regular file"),
       error(StoreErrorKind::NotAStore, "/dev/null", "is a device, not a regular file")},
      {"a store cut short", file("cut.db").string(), error(StoreErrorKind::Damaged, file("cut.db").string(), damaged),
       error(StoreErrorKind::Damaged, file("cut.db").string(), damaged)},
      {"no such file: made when writing", file("new.db").string(), std::nullopt,
       error(StoreErrorKind::Io, file("new.db").string(), "no such file")},
      {"an empty file: a new store when writing", file("empty.db").string(), std::nullopt,
       error(StoreErrorKind::NotAStore, file("empty.db").string(), "empty, no store yet")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    // Reading first: it must leave a missing or empty file as it is.
    const auto read = AuditStore::open_read_only(row.path);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), row.reading);
    // For the last two rows this has to succeed after the attempt to read. A reader that had left
    // a file of its own making behind would change what is found here.
    const auto written = AuditStore::open(row.path);
    EXPECT_EQ(written.has_value(), !row.writing.has_value());
    if (row.writing) {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error(), *row.writing);
    }
  }
  // Opening for writing creates the file but not the folders above it, so a mistyped folder is
  // reported and does not come into being.
  EXPECT_FALSE(std::filesystem::exists(file("no-such-dir")));
  EXPECT_EQ(to_string(StoreErrorKind::Damaged), "Damaged");
}

// Runs `check` as a user who may not write the folders made by this test: in a child as "nobody" when
// the test runs as root (root may write anything), else here. `check` gives what went wrong, or "".
void as_reader(const std::function<std::string()>& check) {
  // Ordinary users are held back by the permissions, so no child is needed and the text that the
  // check returns is compared directly.
  if (::geteuid() != 0) {
    const std::string wrong = check();
    EXPECT_EQ(wrong, "");
    return;
  }
  constexpr ::uid_t kNobody = 65534;
  const ::pid_t child = ::fork();
  ASSERT_NE(child, -1);
  // The check returns a text instead of using EXPECT, because failures recorded in the child are
  // lost with it. An empty text becomes status 0, anything else status 1.
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(2);
    }
    const std::string wrong = check();
    if (!wrong.empty()) {
      // std::cerr writes out after each output, so the text is not lost when _exit ends the child
      // without flushing.
      std::cerr << wrong << '\n';
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory is listed in no particular order, so the names are sorted to make two listings
  // comparable.
  std::ranges::sort(names);
  return names;
}

// A store of an older version is read as a run would see it once brought up to date, from a private copy:
// the file itself stays as it was, for the next run to bring up to date in place.
TEST_F(AuditStoreTest, AnOlderStoreIsReadOnlyWithoutBeingChanged) {
  namespace fs = std::filesystem;
  // The store gets a folder of its own, so that the listing at the end shows all that reading may
  // have left beside it.
  fs::create_directory(file("old"));
  const fs::path old = file("old") / "audit.db";
  run_sql(old, kVersion1Schema);
  const auto bytes_of = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Taken after run_sql has closed the file. From here on nothing but the read-only store touches
  // it, so a difference can come from nowhere else.
  const std::string before = bytes_of(old);
  {
    auto read = AuditStore::open_read_only(old);
    ASSERT_TRUE(read.has_value()) << read.error();
    // The columns of the newer schema are read as well, sent_body among them, so the rows must
    // come from the private copy that was brought up to date.
    const std::vector<dispatch::StoredCommand> rows = all_of(*read);
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0].answer, R"({"seq":1})");
    EXPECT_TRUE(rows[1].may_have_applied);
    EXPECT_EQ(rows[1].sent_body, std::nullopt);
    // What is read is not to be written, the copy included.
    const auto changed = read->update("clog_cmd_2", {.now = dispatch::utc_now()});
    // The copy could be written without harm to the file, but the change would be lost with it, so
    // it has to be an error.
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().kind, dispatch::StoreErrorKind::ReadOnly);
  }
  EXPECT_EQ(bytes_of(old), before);
  // Asks SQLite for the version too: the store remains one of version 1 for the next run to
  // upgrade.
  EXPECT_EQ(schema_version_of(old), 1);
  // No log, index or copy may be left in the folder, as a reader may have no right to remove it
  // later.
  EXPECT_EQ(names_in(file("old")), std::vector<std::string>{"audit.db"});
}

TEST_F(AuditStoreTest, ReadsAStoreInADirectoryThatCannotBeWrittenWithoutWritingAnything) {
  namespace fs = std::filesystem;
  using fs::perms;
  // Two cases with separate folders: a store that was closed in good order, and one whose latest
  // changes are still in the log beside it. The second is the harder one, as its main file alone
  // does not hold all the commands.
  const fs::path clean = file("clean");
  const fs::path crashed = file("crashed");
  fs::create_directory(clean);
  fs::create_directory(crashed);
  {
    auto store = AuditStore::open(clean / "audit.db");
    ASSERT_TRUE(store.has_value()) << store.error();
    for (const char* id : {"cmd_1", "cmd_2"}) {
      const auto written = pipeline(id);
      ASSERT_TRUE(store->insert_pending(written.command_log, written.domain_event, dispatch::utc_now()));
    }
  }
  {
    // The files of a run that stopped while its changes were in the log beside the store.
    auto store = AuditStore::open(file("running.db"));
    ASSERT_TRUE(store.has_value()) << store.error();
    for (const char* id : {"cmd_a", "cmd_b", "cmd_c"}) {
      const auto written = pipeline(id);
      ASSERT_TRUE(store->insert_pending(written.command_log, written.domain_event, dispatch::utc_now()));
    }
    // Makes sure that the log holds something. If it were empty, the copy would be just another
    // cleanly closed store.
    ASSERT_GT(fs::file_size(file("running.db-wal")), 0U);
    // Copied while the store is open, as closing it would move the log into the file. The shared
    // memory index is not copied, so the reader has to manage with the store and its log.
    fs::copy_file(file("running.db"), crashed / "audit.db");
    fs::copy_file(file("running.db-wal"), crashed / "audit.db-wal");
  }
  // Listed before the folders are locked and compared at the end, to show that reading created
  // nothing and removed nothing.
  const std::vector<std::string> clean_files = names_in(clean);
  const std::vector<std::string> crashed_files = names_in(crashed);
  const auto read_only = perms::owner_read | perms::owner_exec | perms::group_read | perms::group_exec |
                         perms::others_read | perms::others_exec;
  // The child may run as another user and has to pass through the test's folder to reach the two
  // inside it, so the right to read and enter is given to all.
  fs::permissions(file(""), read_only | perms::owner_write);
  fs::permissions(clean, read_only);
  fs::permissions(crashed, read_only);
  // Each return gives the folder and what went wrong, or the store's own error text, and the empty
  // text at the end stands for success.
  as_reader([&]() -> std::string {
    for (const auto& [dir, expected] :
         {std::pair{clean, std::vector<std::string>{"clog_cmd_1", "clog_cmd_2"}},
          std::pair{crashed, std::vector<std::string>{"clog_cmd_a", "clog_cmd_b", "clog_cmd_c"}}}) {
      // A store opened for writing cannot be, and says so.
      const auto writable = AuditStore::open(dir / "audit.db");
      // Root would be able to open the store here, which is why the check runs as somebody else.
      // The refusal has to be ReadOnly, the same kind as for a file without the right to write.
      if (writable || writable.error().kind != StoreErrorKind::ReadOnly) {
        return dir.string() + ": opened for writing: " + (writable ? "opened" : writable.error().message);
      }
      auto store = AuditStore::open_read_only(dir / "audit.db");
      if (!store) {
        return store.error().message;
      }
      // For the crashed store the three commands include those that are in the log and not yet in
      // the file, so a reader that ignored the log would fail here.
      if (stored_ids(*store) != expected) {
        return dir.string() + ": other commands";
      }
      const auto found = store->find(expected.back());
      if (!found || !found->has_value() || (*found)->command_log.status != CommandLogStatus::Pending) {
        return dir.string() + ": find";
      }
      // Tried on a command that exists, so the refusal is about writing and not about an unknown
      // id.
      const auto changed = store->update(expected.front(), {.attempts = 1, .now = dispatch::utc_now()});
      if (changed || changed.error().kind != StoreErrorKind::ReadOnly) {
        return dir.string() + ": a change was not refused as ReadOnly";
      }
    }
    return "";
  });
  EXPECT_EQ(names_in(clean), clean_files);
  EXPECT_EQ(names_in(crashed), crashed_files);
  // Gives the owner the right to write back; without it the files inside could not be deleted when
  // the temporary folder is cleaned up.
  fs::permissions(clean, read_only | perms::owner_write);
  fs::permissions(crashed, read_only | perms::owner_write);
}

TEST_F(AuditStoreTest, ReadsAStoreWhoseNameHoldsWhatAUriGivesAMeaning) {
  // In a URI, "?" starts the parameters, "#" starts the fragment and %41 stands for A. If the path
  // were put into one as it is, SQLite would look for a file called "odd " instead.
  const auto name = file("odd ?x=1#y%41.db");
  {
    auto store = AuditStore::open(name);
    ASSERT_TRUE(store.has_value()) << store.error();
    const auto written = pipeline("cmd_1");
    ASSERT_TRUE(store->insert_pending(written.command_log, written.domain_event, dispatch::utc_now()));
  }
  auto store = AuditStore::open_read_only(name);
  ASSERT_TRUE(store.has_value()) << store.error();
  EXPECT_EQ(stored_ids(*store), std::vector<std::string>{"clog_cmd_1"});
  // One file in the folder means that neither opening made or used a file under a shortened or
  // decoded name.
  EXPECT_EQ(names_in(file("")), std::vector<std::string>{name.filename().string()});
}

// The commands another process reads from the store (as --list beside a send does): how many, or -1 when
// it could not read them whole. Another process, since closing any descriptor of a file drops the POSIX
// locks this process holds on it, the run's included.
int rows_read_elsewhere(const std::filesystem::path& store, const std::filesystem::path& answer) {
  // The result travels through a file because an exit status carries eight bits, while the test
  // that uses this goes up to 480 rows.
  const pid_t child = ::fork();
  if (child == 0) {
    int rows = -1;
    if (auto reader = AuditStore::open_read_only(store)) {
      int seen = 0;
      const auto listed = reader->for_each([&](const dispatch::StoredCommand&) { ++seen; });
      const auto checked = reader->integrity_check();
      // The count is valid only if the listing ran to its end and the integrity check gave "ok";
      // otherwise -1 reaches the parent and matches no expected number.
      rows = listed && checked && *checked == "ok" ? seen : -1;
    }
    // The stream is a temporary, so it is flushed and closed at the end of this statement. That
    // has to happen before _exit, which would not write out a buffer.
    std::ofstream(answer) << rows;
    ::_exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  std::ifstream in(answer);
  // -2 stays when the answer file cannot be opened, which tells a child that wrote nothing from
  // one that wrote -1.
  int rows = -2;
  in >> rows;
  return rows;
}

// A run's store is read beside it, as it stood at its last commit, also across the run's checkpoints of
// its log into the file; a reader of a store no run holds keeps any run from starting meanwhile.
TEST_F(AuditStoreTest, AStoreIsReadBesideTheRunThatHoldsItAndNoRunStartsWhileItIsRead) {
  {
    auto run = AuditStore::open(file("audit.db"));
    ASSERT_TRUE(run.has_value()) << run.error();
    // A store that has just been created can be read beside its run too, and has no commands yet.
    EXPECT_EQ(rows_read_elsewhere(file("audit.db"), file("rows.txt")), 0);
    int stored = 0;
    std::uintmax_t largest_log = 0;
    // Enough commits for the log to pass the size at which the run writes it into the file.
    for (int round = 0; round < 8; ++round) {
      // Eight rounds of sixty inserts make 480 commits, each with records of its own, so the log
      // grows between the readings.
      for (int n = 0; n < 60; ++n, ++stored) {
        const auto written = pipeline("cmd_" + std::to_string(stored));
        ASSERT_TRUE(run->insert_pending(written.command_log, written.domain_event, dispatch::utc_now()));
        std::error_code none;
        // Remembers the greatest size the log reached, for the comparison after the loop.
        largest_log = std::max(largest_log, std::filesystem::file_size(file("audit.db-wal"), none));
      }
      SCOPED_TRACE(round);
      // The child has to see exactly what was committed so far: 60 after the first round, 120
      // after the second and 480 after the last.
      EXPECT_EQ(rows_read_elsewhere(file("audit.db"), file("rows.txt")), stored);
    }
    std::error_code none;
    // The log is smaller now than it was at its peak, so the run must have written it into the
    // file at some point and the readings went on across that.
    EXPECT_LT(std::filesystem::file_size(file("audit.db-wal"), none), largest_log) << "the run checkpointed its log";
    // Reading beside a run is allowed, a second run is not: the readers that came and went did not
    // loosen the hold of the first.
    const auto second = AuditStore::open(file("audit.db"));
    ASSERT_FALSE(second.has_value()) << "a second run is still refused";
    EXPECT_EQ(second.error().kind, StoreErrorKind::Busy);
  }
  // The run has ended with its block. Two readers may hold the store at the same time, and the run
  // tried after them may not.
  auto reader = AuditStore::open_read_only(file("audit.db"));
  ASSERT_TRUE(reader.has_value()) << reader.error();
  auto second_reader = AuditStore::open_read_only(file("audit.db"));
  EXPECT_TRUE(second_reader.has_value()) << second_reader.error();
  const auto run = AuditStore::open(file("audit.db"));
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().kind, StoreErrorKind::Busy);
  // Both readers have to go before a run can start; the last line shows that nothing of their hold
  // is left behind.
  reader = std::unexpected(StoreError{});
  second_reader = std::unexpected(StoreError{});
  EXPECT_TRUE(AuditStore::open(file("audit.db")).has_value());
}

// A store with four commands: clog_cmd_open and clog_cmd_open_2 Pending and marked may_have_applied,
// clog_cmd_plain Pending without the mark, clog_cmd_done Succeeded.
class ResolveTest : public AuditStoreTest {
 protected:
  // The base comes first, since the folder that file() points into belongs to it. A fatal failure
  // in SetUp keeps the test body from running, so the tests can count on a filled store.
  void SetUp() override {
    AuditStoreTest::SetUp();
    auto opened = AuditStore::open(file("audit.db"));
    ASSERT_TRUE(opened.has_value()) << opened.error();
    // The store is moved into the member, and what stays in the local holds nothing that could
    // block a later opening.
    store_.emplace(std::move(*opened));
    for (const std::string id : {"cmd_open", "cmd_open_2", "cmd_plain", "cmd_done"}) {
      const auto written = pipeline(id);
      // The prefix marks cmd_open and cmd_open_2 alike. Each command is inserted by itself, in the
      // order that all_of later returns.
      const std::array one = {dispatch::PendingCommand{.command_log = &written.command_log,
                                                       .domain_event = &written.domain_event,
                                                       .may_have_applied = id.starts_with("cmd_open")}};
      ASSERT_TRUE(store_->insert_pending(one, "2026-12-01T10:00:00.000Z"));
    }
    // Finishes the fourth command, so the fixture also has one for which there is nothing left to
    // decide.
    ASSERT_TRUE(store_->update("clog_cmd_done", {.attempts = 1,
                                                 .command_status = CommandLogStatus::Succeeded,
                                                 .event_status = EventStatus::Committed,
                                                 .finished_at = "2026-12-01T10:00:01.000Z",
                                                 .answer = "{}",
                                                 .now = "2026-12-01T10:00:01.000Z"}));
  }

  // Fetches a command for comparison. If it is missing, the failure is recorded and an empty
  // command returned, so the checks after it run on without touching an empty option.
  dispatch::StoredCommand stored(const std::string& id) {
    auto found = store_->find(id);
    EXPECT_TRUE(found.has_value() && found->has_value());
    return found && *found ? **found : dispatch::StoredCommand{};
  }

  // Person and time are the same for all resolutions, so tests can expect them as constants. The
  // time also turns up as the finishing time of a command resolved as Applied.
  static dispatch::Resolution resolution(std::string id, dispatch::ResolutionKind kind) {
    return {.command_log_id = std::move(id), .kind = kind, .by = "alice", .at = "2026-12-02T09:00:00.000Z"};
  }

  // An option, so that a test can close the store with reset and open the file again in the same
  // body.
  std::optional<AuditStore> store_;
};

// The two decisions lead to different ends. Applied closes the command as a success; NotApplied
// leaves it Pending and takes the mark away, so it is free to be sent again. Both record who
// decided and when.
TEST_F(ResolveTest, AppliedFinishesTheCommandAndNotAppliedLeavesItToBeSent) {
  const std::array both = {resolution("clog_cmd_open", dispatch::ResolutionKind::Applied),
                           resolution("clog_cmd_open_2", dispatch::ResolutionKind::NotApplied)};
  ASSERT_TRUE(store_->resolve(both));

  const dispatch::StoredCommand applied = stored("clog_cmd_open");
  EXPECT_EQ(applied.command_log.status, CommandLogStatus::Succeeded);
  EXPECT_EQ(applied.domain_event.status, EventStatus::Committed);
  EXPECT_EQ(applied.command_log.finished_at, notebook_model::Timestamp("2026-12-02T09:00:00.000Z"));
  // There is no answer, because the outcome was decided by a person and no reply of the backend is
  // at hand.
  EXPECT_EQ(applied.answer, std::nullopt);
  EXPECT_FALSE(applied.may_have_applied);
  EXPECT_EQ(applied.resolution, dispatch::ResolutionKind::Applied);
  EXPECT_EQ(applied.resolved_by, "alice");
  EXPECT_EQ(applied.resolved_at, "2026-12-02T09:00:00.000Z");
  EXPECT_EQ(applied.updated_at, "2026-12-02T09:00:00.000Z");

  // Compared with the first command, status and finishing time are untouched, and the mark and the
  // record of the decision are what changed.
  const dispatch::StoredCommand not_applied = stored("clog_cmd_open_2");
  EXPECT_EQ(not_applied.command_log.status, CommandLogStatus::Pending);
  EXPECT_EQ(not_applied.domain_event.status, EventStatus::Pending);
  EXPECT_EQ(not_applied.command_log.finished_at, std::nullopt);
  EXPECT_FALSE(not_applied.may_have_applied);
  EXPECT_EQ(not_applied.resolution, dispatch::ResolutionKind::NotApplied);
  EXPECT_EQ(not_applied.resolved_by, "alice");

  // The decision survives reopening.
  store_.reset();
  // The store was closed just before, as the file cannot be opened for writing twice. The whole
  // rows are compared, so fields not looked at above are covered as well.
  auto reopened = AuditStore::open(file("audit.db"));
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  store_.emplace(std::move(*reopened));
  EXPECT_EQ(stored("clog_cmd_open"), applied);
  EXPECT_EQ(stored("clog_cmd_open_2"), not_applied);
}

TEST_F(ResolveTest, RefusesACommandItDoesNotApplyToAndChangesNothing) {
  // `state` is the part of the message that describes the command as the store found it; the
  // wording around it is not fixed by this test.
  struct Case {
    const char* name;
    const char* id;
    const char* state;
  };
  // The last case resolves clog_cmd_open twice in a batch. By the second time the first has taken
  // effect, so the message calls it Succeeded and resolved by alice, although all of it is undone
  // afterwards.
  const std::array cases = {
      Case{"not stored", "clog_cmd_none", "command clog_cmd_none is not stored"},
      Case{"pending without the mark", "clog_cmd_plain",
           "command clog_cmd_plain is Pending not marked may_have_applied"},
      Case{"finished", "clog_cmd_done", "command clog_cmd_done is Succeeded not marked may_have_applied"},
      Case{"twice in one batch", "clog_cmd_open",
           "command clog_cmd_open is Succeeded not marked may_have_applied (resolved applied by alice at "
           "2026-12-02T09:00:00.000Z)"},
  };
  // One snapshot serves all cases, because each of them must leave the store exactly as it was.
  const auto before = all_of(*store_);
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    // A resolution that would succeed goes first: it is undone with the refused one.
    const std::array batch = {resolution("clog_cmd_open", dispatch::ResolutionKind::Applied),
                              resolution(each.id, dispatch::ResolutionKind::NotApplied)};
    const auto refused = store_->resolve(batch);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, StoreErrorKind::Refused);
    EXPECT_NE(refused.error().message.find(each.state), std::string::npos) << refused.error().message;
    // Compares all rows with all their fields, so neither the good resolution at the head of the
    // batch nor a new updated_at may have stayed.
    EXPECT_EQ(all_of(*store_), before);
  }
  // With nothing to resolve the call succeeds, as the other batch operations do on an empty batch.
  EXPECT_TRUE(store_->resolve(std::span<const dispatch::Resolution>{}));
}

// Checks the form by position, as in 2026-12-16T10:00:00.000Z: a dash at index 4, the T at 10, the
// point at 19 and the Z at the end. The fixed width also means that such times sort as text in the
// order of time.
TEST(UtcNow, IsRfc3339InUtcWithMilliseconds) {
  const std::string now = dispatch::utc_now();
  // Fatal, because the positions below exist only in a text of the full length.
  ASSERT_EQ(now.size(), 24U) << now;
  EXPECT_EQ(now.substr(0, 2), "20");
  EXPECT_EQ(now[4], '-');
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now[19], '.');
  EXPECT_EQ(now.back(), 'Z');
}

}  // namespace
