#include "dispatch/resend.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend_relay/write_path.hpp"
#include "dispatch/audit_store.hpp"
#include "dispatch/request_check.hpp"
#include "test_files.hpp"
#include "varnel_test_support/context.hpp"
#include "wire_json/convex_body.hpp"

namespace {

using backend_relay::BridgeErrorKind;
using dispatch::ResendDecision;
using dispatch::ResendScope;
using dispatch::StoredCommand;
using event_log::CommandLogStatus;
using event_log::EventStatus;

// The context of the stored command, keyed unless `keyed` is false.
backend_relay::BridgeContext context_of(bool keyed) {
  backend_relay::BridgeContext context = varnel_test_support::typical_context();
  context.idempotency_key = keyed ? std::optional<std::string>("idem_checklist_c3") : std::nullopt;
  return context;
}

wire_contract::CommandEnvelope<wire_contract::CreatePage> envelope() {
  return {.name = "create_page", .command_id = "cmd_checklist_c3"};
}

// A command as a store holds it once it was first sent: its records, the body sent (arguments form 1)
// and the key that body carries, Pending with no attempt.
StoredCommand stored_command(bool keyed = true) {
  const backend_relay::BridgeContext context = context_of(keyed);
  backend_relay::WritePipelineResult written = *backend_relay::build_write_pipeline(context, envelope());
  StoredCommand stored{.command_log = written.command_log, .domain_event = written.domain_event};
  stored.sent_body = wire_json::convex_body(context, written.mutation, wire_json::AnyCommand(envelope()));
  stored.sent_key = wire_json::carried_idempotency_key(context, written.mutation, wire_json::ArgsForm::Form1);
  return stored;
}

// `stored` as it is after it finished with a failure of `kind`, after `attempts`.
StoredCommand failed(StoredCommand stored, BridgeErrorKind kind, std::uint32_t attempts = 1) {
  stored.command_log.status = CommandLogStatus::Failed;
  stored.domain_event.status = EventStatus::Rejected;
  stored.attempts = attempts;
  stored.last_error_kind = kind;
  stored.last_error_message = "refused by the backend";
  return stored;
}

TEST(ResendTest, DecisionOverEveryStoredStateInBothScopes) {
  struct Case {
    const char* reason;
    StoredCommand stored;
    ResendDecision under_pending;
    ResendDecision under_pending_and_failed;
  };
  StoredCommand marked_keyed = stored_command();
  marked_keyed.may_have_applied = true;
  StoredCommand marked_unkeyed = stored_command(false);
  marked_unkeyed.may_have_applied = true;
  StoredCommand marked_empty_key = stored_command();
  marked_empty_key.sent_key = "";
  marked_empty_key.may_have_applied = true;
  StoredCommand without_body = stored_command();
  without_body.sent_body.reset();
  without_body.sent_key.reset();
  StoredCommand marked_without_body = stored_command(false);
  marked_without_body.sent_body.reset();
  marked_without_body.may_have_applied = true;
  StoredCommand unauthorized_without_body = failed(stored_command(), BridgeErrorKind::Unauthorized);
  unauthorized_without_body.sent_body.reset();
  unauthorized_without_body.sent_key.reset();
  StoredCommand succeeded = stored_command();
  succeeded.command_log.status = CommandLogStatus::Succeeded;
  succeeded.domain_event.status = EventStatus::Committed;
  succeeded.attempts = 1;
  succeeded.answer = "null";
  StoredCommand rolled_back = stored_command();
  rolled_back.command_log.status = CommandLogStatus::RolledBack;

  const std::vector<Case> cases = {
      {"Pending with a key: resent, the backend deduplicates it", stored_command(), ResendDecision::Send,
       ResendDecision::Send},
      {"Pending, marked, with a key: resent under its key", marked_keyed, ResendDecision::Send, ResendDecision::Send},
      {"Pending without a key, not marked: nothing can have been applied", stored_command(false), ResendDecision::Send,
       ResendDecision::Send},
      {"Pending without a key, marked: never resent blindly", marked_unkeyed, ResendDecision::Unresolved,
       ResendDecision::Unresolved},
      {"an empty key is no key", marked_empty_key, ResendDecision::Unresolved, ResendDecision::Unresolved},
      {"Pending without a body: nothing to resend", without_body, ResendDecision::NoBody, ResendDecision::NoBody},
      {"no body comes before the mark", marked_without_body, ResendDecision::NoBody, ResendDecision::NoBody},
      {"Failed as Unauthorized: only PendingAndFailed takes it up, to send it again",
       failed(stored_command(), BridgeErrorKind::Unauthorized), ResendDecision::NotTakenUp, ResendDecision::Send},
      {"Failed as Unauthorized without a body: nothing to resend", unauthorized_without_body,
       ResendDecision::NotTakenUp, ResendDecision::NoBody},
      {"Failed as Conflict: the same body would be refused again", failed(stored_command(), BridgeErrorKind::Conflict),
       ResendDecision::NotTakenUp, ResendDecision::FromStore},
      {"Failed as Rejected", failed(stored_command(), BridgeErrorKind::Rejected), ResendDecision::NotTakenUp,
       ResendDecision::FromStore},
      {"Failed as NotFound", failed(stored_command(), BridgeErrorKind::NotFound), ResendDecision::NotTakenUp,
       ResendDecision::FromStore},
      {"Succeeded: finished", succeeded, ResendDecision::NotTakenUp, ResendDecision::NotTakenUp},
      {"RolledBack: finished", rolled_back, ResendDecision::NotTakenUp, ResendDecision::NotTakenUp},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.reason);
    EXPECT_EQ(dispatch::decide_resend(each.stored, ResendScope::Pending), each.under_pending);
    EXPECT_EQ(dispatch::decide_resend(each.stored, ResendScope::PendingAndFailed), each.under_pending_and_failed);
  }
}

TEST(ResendTest, AKeyIsPresentAndNotEmpty) {
  EXPECT_FALSE(dispatch::is_keyed(std::nullopt));
  EXPECT_FALSE(dispatch::is_keyed(std::string()));
  EXPECT_TRUE(dispatch::is_keyed(std::string("k")));
  EXPECT_TRUE(dispatch::is_keyed(std::string(" ")));
}

TEST(ResendTest, EveryVariantIsNamed) {
  EXPECT_EQ(dispatch::to_string(ResendScope::Pending), "Pending");
  EXPECT_EQ(dispatch::to_string(ResendScope::PendingAndFailed), "PendingAndFailed");
  const std::vector<std::pair<ResendDecision, std::string>> names = {{ResendDecision::Send, "Send"},
                                                                     {ResendDecision::FromStore, "FromStore"},
                                                                     {ResendDecision::Unresolved, "Unresolved"},
                                                                     {ResendDecision::NoBody, "NoBody"},
                                                                     {ResendDecision::NotTakenUp, "NotTakenUp"}};
  for (const auto& [decision, name] : names) {
    std::ostringstream shown;
    shown << decision;
    EXPECT_EQ(shown.str(), name);
  }
}

TEST(ResendTest, ReopeningKeepsTheAttemptsAndTheLastFailure) {
  StoredCommand stored = failed(stored_command(), BridgeErrorKind::Unauthorized, 3);
  stored.last_error_message = "HTTP 401: token expired";
  stored.last_error_data = R"({"code":"expired"})";
  const dispatch::CommandUpdate change = dispatch::reopened(stored, "2026-12-16T11:00:00.000Z");
  EXPECT_EQ(change.command_log_id, stored.command_log.command_log_id);
  EXPECT_EQ(change.change.attempts, 3U);
  EXPECT_EQ(change.change.command_status, CommandLogStatus::Pending);
  EXPECT_EQ(change.change.event_status, EventStatus::Pending);
  EXPECT_EQ(change.change.finished_at, std::nullopt);
  EXPECT_EQ(change.change.answer, std::nullopt);
  EXPECT_EQ(change.change.error_kind, BridgeErrorKind::Unauthorized);
  EXPECT_EQ(change.change.error_message, "HTTP 401: token expired");
  EXPECT_EQ(change.change.error_data, R"({"code":"expired"})");
  EXPECT_EQ(change.change.now, "2026-12-16T11:00:00.000Z");
  EXPECT_FALSE(change.change.may_have_applied);
}

class ResendStoreTest : public dispatch::testing::TempDir {};

// The command `id` as `store` holds it; a failure of the test (and an empty command) when it cannot be read.
StoredCommand stored_in(dispatch::AuditStore& store, const std::string& id) {
  auto found = store.find(id);
  if (!found) {
    ADD_FAILURE() << found.error();
    return {};
  }
  std::optional<StoredCommand>& held = *found;
  if (!held) {
    ADD_FAILURE() << "command " << id << " is not stored";
    return {};
  }
  return *std::move(held);
}

// Through a real store: the reopened command is Pending again with what it had, and a resend of the
// Pending ones now sends it.
TEST_F(ResendStoreTest, AReopenedCommandIsPendingWithItsAttemptsAndLastFailure) {
  auto store = dispatch::AuditStore::open(file("audit.db"));
  ASSERT_TRUE(store.has_value()) << store.error();
  const StoredCommand first = stored_command();
  const std::vector<dispatch::PendingCommand> pending = {
      {.command_log = &first.command_log,
       .domain_event = &first.domain_event,
       .sent_body = first.sent_body ? std::string_view(*first.sent_body) : std::string_view(),
       .sent_key = first.sent_key ? std::optional<std::string_view>(*first.sent_key) : std::nullopt}};
  ASSERT_TRUE(store->insert_pending(pending, "2026-12-16T10:00:00.000Z").has_value());
  const std::string& id = first.command_log.command_log_id;
  ASSERT_TRUE(store
                  ->update(id, {.attempts = 2,
                                .command_status = CommandLogStatus::Failed,
                                .event_status = EventStatus::Rejected,
                                .finished_at = "2026-12-16T10:00:01.000Z",
                                .error_kind = BridgeErrorKind::Unauthorized,
                                .error_message = "HTTP 403: no access",
                                .error_data = R"({"right":"pages.write"})",
                                .now = "2026-12-16T10:00:01.000Z"})
                  .has_value());
  const StoredCommand before = stored_in(*store, id);
  ASSERT_EQ(dispatch::decide_resend(before, ResendScope::PendingAndFailed), ResendDecision::Send);

  const std::vector changes = {dispatch::reopened(before, "2026-12-16T11:00:00.000Z")};
  ASSERT_TRUE(store->update(changes).has_value());
  const StoredCommand reopened = stored_in(*store, id);
  EXPECT_EQ(reopened.command_log.status, CommandLogStatus::Pending);
  EXPECT_EQ(reopened.domain_event.status, EventStatus::Pending);
  EXPECT_EQ(reopened.command_log.finished_at, std::nullopt);
  EXPECT_EQ(reopened.attempts, 2U);
  EXPECT_EQ(reopened.last_error_kind, BridgeErrorKind::Unauthorized);
  EXPECT_EQ(reopened.last_error_message, "HTTP 403: no access");
  EXPECT_EQ(reopened.last_error_data, R"({"right":"pages.write"})");
  EXPECT_EQ(reopened.sent_body, first.sent_body);
  EXPECT_EQ(reopened.sent_key, first.sent_key);
  EXPECT_EQ(dispatch::decide_resend(reopened, ResendScope::Pending), ResendDecision::Send);
}

TEST(ResendTest, TheCommandResentCarriesTheStoredBodyKeyAndFunction) {
  // A body naming another function than the command name's route: the body stored is what was sent.
  StoredCommand stored = stored_command();
  stored.sent_body = R"({"path":"admin/pages:create","args":{"idempotency_key":"idem_checklist_c3"},"format":"json"})";
  stored.attempts = 2;
  const dispatch::PreparedCommand command = dispatch::resend_command(stored);
  EXPECT_EQ(std::optional(command.body), stored.sent_body);
  EXPECT_EQ(command.idempotency_key, "idem_checklist_c3");
  EXPECT_EQ(command.written.mutation.idempotency_key, "idem_checklist_c3");
  EXPECT_EQ(command.written.mutation.function_name, "admin/pages:create");
  EXPECT_EQ(command.written.mutation.workspace_id, "ws_1");
  EXPECT_EQ(command.written.mutation.request_id, stored.command_log.request_id);
  EXPECT_EQ(command.written.mutation.trace_id, stored.command_log.trace_id);
  EXPECT_EQ(command.written.mutation.actor_id, stored.command_log.actor_id);
  EXPECT_EQ(command.written.command_log, stored.command_log);
  EXPECT_EQ(command.written.domain_event, stored.domain_event);
  EXPECT_EQ(command.check_only, std::nullopt);
  // Not the bridge's: the engine checks it in full, and it passes.
  EXPECT_EQ(command.built, std::nullopt);
  EXPECT_TRUE(dispatch::check_sendable(context_of(true), command).has_value());
}

TEST(ResendTest, TheCommandResentWithoutAKeyCarriesNone) {
  const StoredCommand stored = stored_command(false);
  ASSERT_EQ(stored.sent_key, std::nullopt);
  const dispatch::PreparedCommand command = dispatch::resend_command(stored);
  EXPECT_EQ(std::optional(command.body), stored.sent_body);
  EXPECT_EQ(command.idempotency_key, std::nullopt);
  EXPECT_EQ(command.written.mutation.idempotency_key, std::nullopt);
  EXPECT_EQ(command.written.mutation.function_name, "pages:create");
}

TEST(ResendTest, TheFunctionIsTheStoredBodysElseTheCommandNamesRoute) {
  struct Case {
    const char* reason;
    std::optional<std::string> body;
    std::string command_name;
    std::string function;
  };
  const std::vector<Case> cases = {
      {"the body's path", R"({"path":"admin/pages:create","args":{}})", "create_page", "admin/pages:create"},
      {"the body's path over the name's route", R"({"path":"pages:create"})", "delete_block", "pages:create"},
      {"no body: the name's route", std::nullopt, "create_page", "pages:create"},
      {"a body without a path", R"({"args":{}})", "create_page", "pages:create"},
      {"a path that names no function", R"({"path":"not a function"})", "create_page", "pages:create"},
      {"a body that is not JSON", R"({"path":"admin/pages:create")", "create_page", "pages:create"},
      {"no body and a name outside the table", std::nullopt, "drop_everything", "commands:unknown"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.reason);
    StoredCommand stored = stored_command();
    stored.sent_body = each.body;
    stored.command_log.command_name = each.command_name;
    EXPECT_EQ(dispatch::stored_function(stored), each.function);
    EXPECT_EQ(dispatch::resend_command(stored).written.mutation.function_name, each.function);
  }
}

}  // namespace
