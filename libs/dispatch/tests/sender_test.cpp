#include "dispatch/sender.hpp"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend_relay/convex_http.hpp"
#include "backend_relay/read_path.hpp"
#include "dispatch/prepare.hpp"
#include "lifecycle.hpp"
#include "test_files.hpp"
#include "test_prepared.hpp"
#include "varnel_test_support/context.hpp"
#include "wire_json/convex_body.hpp"

namespace {

using backend_relay::BridgeError;
using backend_relay::BridgeErrorKind;
using dispatch::Delivery;
using dispatch::Failure;
using dispatch::HttpReply;
using event_log::CommandLogStatus;
using event_log::EventStatus;

using varnel_test_support::kToken;

using Reply = std::expected<HttpReply, Failure>;

// Gives scripted replies in order and records what was posted.
class ScriptedTransport final : public dispatch::Transport {
 public:
  explicit ScriptedTransport(std::deque<Reply> replies) : replies_(std::move(replies)) {}

  std::expected<HttpReply, Failure> post(std::string_view path, std::string_view body,
                                         const std::optional<std::string>& bearer_token) override {
    posts.push_back({std::string(path), std::string(body), bearer_token});
    if (replies_.empty()) {
      return Reply(std::unexpected(Failure{.error = {.kind = BridgeErrorKind::Transport, .message = "script ended"}}));
    }
    Reply next = std::move(replies_.front());
    replies_.pop_front();
    return next;
  }

  struct Post {
    std::string path;
    std::string body;
    std::optional<std::string> token;
  };
  std::vector<Post> posts;

 private:
  std::deque<Reply> replies_;
};

Reply ok(const std::string& value) {
  return HttpReply{.status = 200, .body = R"({"status":"success","value":)" + value + R"(,"logLines":[]})"};
}
Reply status(long code, std::string body = "") { return HttpReply{.status = code, .body = std::move(body)}; }
Reply lost(Delivery delivery) {
  return std::unexpected(Failure{.error = {.kind = BridgeErrorKind::Transport, .message = "connection lost: reset"},
                                 .delivery = delivery,
                                 .retryable = true});
}

// The typical context (its auth_token included) with the key given.
backend_relay::BridgeContext context_with_key(std::optional<std::string> key) {
  backend_relay::BridgeContext context = varnel_test_support::typical_context();
  context.idempotency_key = std::move(key);
  return context;
}

using Envelope = wire_json::CommandEnvelope<wire_contract::CreatePage>;

using dispatch::testing::prepared;

// A create_page command `id`, with a key of its own when given.
dispatch::PreparedCommand written_for(const backend_relay::BridgeContext& context, const char* id = "cmd_1",
                                      std::optional<std::string> command_key = std::nullopt) {
  return prepared(context, Envelope{.name = "create_page",
                                    .command_id = id,
                                    .idempotency_key = std::move(command_key),
                                    .payload = {.title = "页"}});
}

class SenderTest : public dispatch::testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    auto opened = dispatch::AuditStore::open(file("audit.db"));
    ASSERT_TRUE(opened.has_value()) << opened.error();
    store_.emplace(std::move(*opened));
  }

  // Runs one command over `replies` and returns its outcome, with the waits in `waits_`.
  dispatch::Outcome run(std::deque<Reply> replies, const backend_relay::BridgeContext& context,
                        const dispatch::PreparedCommand& written) {
    transport_.emplace(std::move(replies));
    dispatch::Sender sender(*transport_, *store_, policy_,
                            [this](std::chrono::milliseconds wait) { waits_.push_back(wait); });
    auto outcome = sender.send_command(context, written);
    EXPECT_TRUE(outcome.has_value());
    return outcome ? std::move(*outcome) : dispatch::Outcome{};
  }

  dispatch::StoredCommand stored(const std::string& id = "clog_cmd_1") {
    auto found = store_->find(id);
    EXPECT_TRUE(found.has_value() && found->has_value());
    return found && *found ? **found : dispatch::StoredCommand{};
  }

  dispatch::RetryPolicy policy_{.max_attempts = 3,
                                .first_delay = std::chrono::milliseconds(100),
                                .max_delay = std::chrono::milliseconds(1000),
                                .max_total = std::chrono::milliseconds(60'000)};
  std::optional<dispatch::AuditStore> store_;
  std::optional<ScriptedTransport> transport_;
  std::vector<std::chrono::milliseconds> waits_;
};

TEST_F(SenderTest, EachReplyKindEndsInItsStatuses) {
  struct Row {
    const char* reason;
    std::optional<std::string> key;
    std::deque<Reply> replies;
    std::optional<BridgeError> error;  // none: success
    std::uint32_t attempts;
    CommandLogStatus command;
    EventStatus event;
  };
  const auto transport = [](const char* message) {
    return BridgeError{.kind = BridgeErrorKind::Transport, .message = message};
  };
  const std::vector<Row> rows = {
      {"success", "k", {ok(R"({"seq":1})")}, std::nullopt, 1, CommandLogStatus::Succeeded, EventStatus::Committed},
      {"a function error",
       "k",
       {status(560, R"({"status":"error","errorMessage":"taken"})")},
       BridgeError{.kind = BridgeErrorKind::Rejected, .message = "taken"},
       1,
       CommandLogStatus::Failed,
       EventStatus::Rejected},
      {"bad request",
       "k",
       {status(400, "bad")},
       BridgeError{.kind = BridgeErrorKind::Rejected, .message = "HTTP 400: bad"},
       1,
       CommandLogStatus::Failed,
       EventStatus::Rejected},
      {"unauthorized is not retried",
       "k",
       {status(401, "who")},
       BridgeError{.kind = BridgeErrorKind::Unauthorized, .message = "HTTP 401: who"},
       1,
       CommandLogStatus::Failed,
       EventStatus::Rejected},
      {"the function's own not found",
       "k",
       {status(404, R"({"status":"error"})")},
       BridgeError{.kind = BridgeErrorKind::NotFound, .message = R"(HTTP 404: {"status":"error"})"},
       1,
       CommandLogStatus::Failed,
       EventStatus::Rejected},
      {"no such route is not final and not resent in this run",
       std::nullopt,
       {status(404), ok("1")},
       transport("HTTP 404 (not the function's answer: the deployment URL may be wrong)"),
       1,
       CommandLogStatus::Pending,
       EventStatus::Pending},
      {"conflict",
       "k",
       {status(409)},
       BridgeError{.kind = BridgeErrorKind::Conflict, .message = "HTTP 409"},
       1,
       CommandLogStatus::Failed,
       EventStatus::Rejected},
      {"a function that finds nothing",
       "k",
       {status(560,
               R"({"status":"error","errorMessage":"no page","errorData":{"kind":"NotFound","message":"no page"}})")},
       BridgeError{.kind = BridgeErrorKind::NotFound, .message = "no page"},
       1,
       CommandLogStatus::Failed,
       EventStatus::Rejected},
      {"a function that finds a stale save",
       "k",
       {status(560, R"({"status":"error","errorMessage":"stale","errorData":{"kind":"Conflict","message":"stale"}})")},
       BridgeError{.kind = BridgeErrorKind::Conflict, .message = "stale"},
       1,
       CommandLogStatus::Failed,
       EventStatus::Rejected},
      {"a 503 then success",
       "k",
       {status(503), ok("1")},
       std::nullopt,
       2,
       CommandLogStatus::Succeeded,
       EventStatus::Committed},
      {"a lost reply resent under a key",
       "k",
       {lost(Delivery::MaybeApplied), ok("1")},
       std::nullopt,
       2,
       CommandLogStatus::Succeeded,
       EventStatus::Committed},
      {"attempts used up stay Pending",
       "k",
       {status(500, "a"), status(500, "b"), status(500, "c"), ok("1")},
       transport("HTTP 500: c"),
       3,
       CommandLogStatus::Pending,
       EventStatus::Pending},
      {"a lost reply without a key is not resent",
       std::nullopt,
       {lost(Delivery::MaybeApplied), ok("1")},
       transport("connection lost: reset (not resent: the backend may have applied it and the request has no "
                 "idempotency key)"),
       1,
       CommandLogStatus::Pending,
       EventStatus::Pending},
      {"an empty key is no key",
       "",
       {status(502), ok("1")},
       transport("HTTP 502 (not resent: the backend may have applied it and the request has no idempotency key)"),
       1,
       CommandLogStatus::Pending,
       EventStatus::Pending},
      {"nothing sent is resent without a key",
       std::nullopt,
       {lost(Delivery::NotApplied), status(429), ok("1")},
       std::nullopt,
       3,
       CommandLogStatus::Succeeded,
       EventStatus::Committed},
      {"a redirect is not followed and not resent",
       "k",
       {status(301)},
       transport("HTTP 301: redirect not followed"),
       1,
       CommandLogStatus::Pending,
       EventStatus::Pending},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    const auto context = context_with_key(row.key);
    const std::string id = "cmd_" + std::to_string(++index);
    const auto written = written_for(context, id.c_str());
    const dispatch::Outcome outcome = run(row.replies, context, written);
    EXPECT_EQ(outcome.attempts, row.attempts);
    EXPECT_FALSE(outcome.from_store);
    EXPECT_EQ(transport_->posts.size(), row.attempts);
    const dispatch::StoredCommand after = stored("clog_" + id);
    EXPECT_EQ(after.command_log.status, row.command);
    EXPECT_EQ(after.domain_event.status, row.event);
    EXPECT_EQ(after.attempts, row.attempts);
    EXPECT_EQ(after.command_log.finished_at.has_value(), row.command != CommandLogStatus::Pending);
    if (row.error) {
      ASSERT_FALSE(outcome.answer.has_value());
      EXPECT_EQ(outcome.answer.error().error, *row.error);
      EXPECT_EQ(after.last_error_kind, row.error->kind);
      EXPECT_EQ(after.last_error_message, row.error->message);
      EXPECT_EQ(after.answer, std::nullopt);
    } else {
      ASSERT_TRUE(outcome.answer.has_value()) << outcome.answer.error().error;
      EXPECT_EQ(after.answer, *outcome.answer);
      EXPECT_EQ(after.last_error_kind, std::nullopt);
    }
    for (const auto& post : transport_->posts) {
      EXPECT_EQ(post.path, "/api/mutation");
      EXPECT_EQ(post.body, written.body);
      EXPECT_EQ(post.token, kToken);
    }
  }
}

// The key that decides whether a lost reply is resent is the one the body carries: the request's resolved
// key, the command's own before the context's.
TEST_F(SenderTest, TheKeyThatDecidesAResendIsTheRequestsResolvedKey) {
  struct Row {
    const char* reason;
    std::optional<std::string> context_key;
    std::optional<std::string> command_key;
    nlohmann::json sent_key;
    std::uint32_t attempts;
  };
  const std::vector<Row> rows = {
      {"a command key without a context key", std::nullopt, "idem_cmd", "idem_cmd", 2},
      {"the context's key for a command without one", "idem_ctx", std::nullopt, "idem_ctx", 2},
      {"the command's empty key over the context's", "idem_ctx", "", "", 1},
      {"no key at all", std::nullopt, std::nullopt, nullptr, 1},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    const auto context = context_with_key(row.context_key);
    const std::string id = "cmd_k" + std::to_string(++n);
    const auto command = written_for(context, id.c_str(), row.command_key);
    const dispatch::Outcome outcome = run({lost(Delivery::MaybeApplied), ok("1")}, context, command);
    EXPECT_EQ(outcome.attempts, row.attempts);
    EXPECT_EQ(outcome.answer.has_value(), row.attempts == 2);
    for (const auto& post : transport_->posts) {
      EXPECT_EQ(nlohmann::json::parse(post.body)["args"]["command"]["idempotency_key"], row.sent_key);
    }
    const dispatch::StoredCommand after = stored("clog_" + id);
    EXPECT_EQ(after.sent_body, command.body);
    EXPECT_EQ(after.sent_key, command.idempotency_key);
  }
}

// A command whose envelope or context sets validate_only or dry_run is checked and neither sent nor stored.
TEST_F(SenderTest, ACommandThatAsksOnlyToBeCheckedIsNeitherSentNorStored) {
  struct Row {
    const char* reason;
    bool envelope_validate_only;
    bool envelope_dry_run;
    bool context_validate_only;
    bool context_dry_run;
    dispatch::CheckOnly checked;
  };
  const std::vector<Row> rows = {
      {"the envelope's validate_only", true, false, false, false, dispatch::CheckOnly::ValidateOnly},
      {"the envelope's dry_run", false, true, false, false, dispatch::CheckOnly::DryRun},
      {"the context's validate_only", false, false, true, false, dispatch::CheckOnly::ValidateOnly},
      {"the context's dry_run", false, false, false, true, dispatch::CheckOnly::DryRun},
      {"both, validate_only named", false, true, true, false, dispatch::CheckOnly::ValidateOnly},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    auto context = context_with_key("k");
    context.validate_only = row.context_validate_only;
    context.dry_run = row.context_dry_run;
    const std::string id = "cmd_f" + std::to_string(++n);
    auto command = prepared(context, Envelope{.name = "create_page",
                                              .command_id = id,
                                              .dry_run = row.envelope_dry_run,
                                              .validate_only = row.envelope_validate_only});
    const dispatch::Outcome outcome = run({ok("1")}, context, command);
    EXPECT_EQ(outcome.checked_only, row.checked);
    ASSERT_TRUE(outcome.answer.has_value());
    EXPECT_EQ(*outcome.answer, "null");
    EXPECT_EQ(outcome.attempts, 0U);
    EXPECT_FALSE(outcome.from_store);
    EXPECT_TRUE(transport_->posts.empty());
    EXPECT_EQ(*store_->find("clog_" + id), std::nullopt);

    // Every check still runs: a request the bridge could not have built is refused as ever.
    command.written.mutation.payload_json = "[]";
    const dispatch::Outcome refused = run({ok("1")}, context, command);
    ASSERT_FALSE(refused.answer.has_value());
    EXPECT_EQ(refused.answer.error().error.kind, BridgeErrorKind::Validation);
    EXPECT_EQ(refused.checked_only, std::nullopt);
  }
  EXPECT_EQ(dispatch::flag_name(dispatch::CheckOnly::ValidateOnly), "validate_only");
  EXPECT_EQ(dispatch::flag_name(dispatch::CheckOnly::DryRun), "dry_run");
  EXPECT_EQ(dispatch::to_string(dispatch::CheckOnly::ValidateOnly), "ValidateOnly");
  EXPECT_EQ(dispatch::to_string(dispatch::CheckOnly::DryRun), "DryRun");
}

// A Pending command is resent with the body stored for it, whatever the caller prepares now; one stored
// without a body (by a store of schema version 1) is sent with the prepared body.
TEST_F(SenderTest, AResendSendsTheBodyStoredOrThePreparedOneWhenNoneIs) {
  const auto context = context_with_key("k");
  const auto first = written_for(context);
  (void)run({status(500), status(500), status(500)}, context, first);
  EXPECT_EQ(stored().sent_body, first.body);
  auto changed = first;
  changed.body = R"({"path":"pages:create","args":{"other":"form"},"format":"json"})";
  const auto resumed = run({ok("1")}, context, changed);
  ASSERT_TRUE(resumed.answer.has_value());
  ASSERT_EQ(transport_->posts.size(), 1U);
  EXPECT_EQ(transport_->posts[0].body, first.body);

  const auto old = written_for(context, "cmd_old");
  ASSERT_TRUE(store_->insert_pending(old.written.command_log, old.written.domain_event, dispatch::utc_now()));
  EXPECT_EQ(stored("clog_cmd_old").sent_body, std::nullopt);
  const auto sent_old = run({ok("1")}, context, old);
  ASSERT_TRUE(sent_old.answer.has_value());
  ASSERT_EQ(transport_->posts.size(), 1U);
  EXPECT_EQ(transport_->posts[0].body, old.body);
}

// Whether a stored body may be resent after a reply that may have been lost depends on the key stored with
// it, not on the one the caller prepares now.
TEST_F(SenderTest, AMarkedBodyStoredWithoutAKeyIsNotResentUnderAKeyPreparedLater) {
  const auto unkeyed_context = context_with_key(std::nullopt);
  const auto unkeyed = written_for(unkeyed_context, "cmd_m");
  const std::array pending = {dispatch::detail::pending_of(unkeyed, /*may_have_applied=*/true)};
  ASSERT_TRUE(store_->insert_pending(pending, dispatch::utc_now()));
  auto keyed_now = unkeyed;
  keyed_now.idempotency_key = "k";
  const auto outcome = run({ok("1")}, unkeyed_context, keyed_now);
  EXPECT_TRUE(transport_->posts.empty());
  ASSERT_FALSE(outcome.answer.has_value());
  EXPECT_EQ(outcome.answer.error().error.message,
            "not resent: an earlier attempt may have been applied and the request has no idempotency key");
}

TEST_F(SenderTest, WaitsGrowWithFullJitterAndHonourRetryAfter) {
  policy_.max_attempts = 4;
  const auto context = context_with_key("k");
  HttpReply overloaded{.status = 503, .body = "", .retry_after = std::chrono::seconds(2)};
  const auto outcome = run({status(500), status(500), overloaded, ok("1")}, context, written_for(context));
  ASSERT_TRUE(outcome.answer.has_value());
  ASSERT_EQ(waits_.size(), 3U);
  EXPECT_LE(waits_[0], std::chrono::milliseconds(100));
  EXPECT_LE(waits_[1], std::chrono::milliseconds(200));
  EXPECT_GE(waits_[2], std::chrono::milliseconds(2000));
}

TEST_F(SenderTest, GivesUpWhenTheNextWaitWouldPassTheTotalTime) {
  policy_.max_total = std::chrono::milliseconds(1500);
  const auto context = context_with_key("k");
  HttpReply overloaded{.status = 503, .body = "later", .retry_after = std::chrono::seconds(2)};
  const auto outcome = run({overloaded, ok("1")}, context, written_for(context));
  ASSERT_FALSE(outcome.answer.has_value());
  EXPECT_EQ(outcome.answer.error().error.message, "HTTP 503: later");
  EXPECT_EQ(outcome.attempts, 1U);
  EXPECT_TRUE(waits_.empty());
  EXPECT_EQ(stored().command_log.status, CommandLogStatus::Pending);
}

TEST_F(SenderTest, ARerunSendsNothingForAFinishedCommandAndGoesOnWithAPendingOne) {
  const auto context = context_with_key("k");
  const auto written = written_for(context);
  const auto pending = run({status(500), status(500), status(500)}, context, written);
  EXPECT_EQ(pending.attempts, 3U);
  const auto resumed = run({ok(R"({"seq":7})")}, context, written);
  ASSERT_TRUE(resumed.answer.has_value());
  EXPECT_EQ(resumed.attempts, 4U);
  EXPECT_EQ(stored().command_log.status, CommandLogStatus::Succeeded);

  const auto again = run({ok("2")}, context, written);
  EXPECT_TRUE(again.from_store);
  EXPECT_TRUE(transport_->posts.empty());
  ASSERT_TRUE(again.answer.has_value());
  EXPECT_EQ(*again.answer, R"({"seq":7})");
  EXPECT_EQ(again.attempts, 4U);

  const auto rejected_context = context_with_key("k2");
  const auto rejected = written_for(rejected_context, "cmd_r");
  (void)run({status(409, "exists")}, rejected_context, rejected);
  const auto rerun = run({ok("1")}, rejected_context, rejected);
  EXPECT_TRUE(rerun.from_store);
  EXPECT_TRUE(transport_->posts.empty());
  ASSERT_FALSE(rerun.answer.has_value());
  EXPECT_EQ(rerun.answer.error().error,
            (BridgeError{.kind = BridgeErrorKind::Conflict, .message = "HTTP 409: exists"}));
}

TEST_F(SenderTest, OtherRecordsUnderAStoredIdAreNotSent) {
  const auto context = context_with_key("k");
  (void)run({ok("1")}, context, written_for(context));
  auto other_context = context;
  other_context.request_id = "req_other";
  const auto outcome = run({ok("1")}, other_context, written_for(other_context));
  EXPECT_TRUE(transport_->posts.empty());
  ASSERT_FALSE(outcome.answer.has_value());
  EXPECT_EQ(outcome.answer.error().error,
            (BridgeError{.kind = BridgeErrorKind::Conflict,
                         .message = "not sent: the audit store holds other records under clog_cmd_1"}));
}

TEST_F(SenderTest, TheTokenNeverReachesAnOutcomeOrTheStore) {
  const auto context = context_with_key("k");
  const std::string echoed = std::string("bad token ") + kToken;
  const auto failed = run({status(500, echoed), status(560, R"({"status":"error","errorMessage":")" + echoed +
                                                                R"(","errorData":{"t":")" + kToken + R"("}})")},
                          context, written_for(context));
  ASSERT_FALSE(failed.answer.has_value());
  EXPECT_EQ(failed.answer.error().error.message, "bad token [redacted]");
  EXPECT_EQ(failed.answer.error().error_data, R"({"t":"[redacted]"})");
  const auto succeeded =
      run({ok(R"({"echo":")" + std::string(kToken) + R"("})")}, context, written_for(context, "cmd_2"));
  ASSERT_TRUE(succeeded.answer.has_value());
  EXPECT_EQ(*succeeded.answer, R"({"echo":"[redacted]"})");
  // A short token is taken out of the texts of a value, never out of its numbers: the value stays JSON.
  auto short_token = context;
  short_token.auth_token = "1";
  const auto numbers = run({ok(R"({"seq":1,"echo":"Bearer 1"})")}, short_token, written_for(short_token, "cmd_3"));
  ASSERT_TRUE(numbers.answer.has_value());
  EXPECT_EQ(*numbers.answer, R"({"echo":"Bearer [redacted]","seq":1})");
  EXPECT_EQ(stored("clog_cmd_3").answer, *numbers.answer);
  // The log of changes while the store is open, then the file once it is closed.
  EXPECT_EQ(dispatch::testing::read_bytes(file("audit.db-wal")).find(kToken), std::string::npos);
  store_.reset();
  EXPECT_EQ(dispatch::testing::read_bytes(file("audit.db")).find(kToken), std::string::npos);
}

TEST_F(SenderTest, ARecordTheBridgeCouldNotHaveBuiltIsNeitherStoredNorSent) {
  const auto context = context_with_key("k");
  auto written = written_for(context);
  written.written.mutation.payload_json = R"({}, "path":"other:function")";
  const auto outcome = run({ok("1")}, context, written);
  ASSERT_FALSE(outcome.answer.has_value());
  EXPECT_EQ(outcome.answer.error().error.kind, BridgeErrorKind::Validation);
  EXPECT_EQ(outcome.attempts, 0U);
  EXPECT_TRUE(transport_->posts.empty());
  auto found = store_->find(written.written.command_log.command_log_id);
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(found->has_value());

  const wire_contract::QueryEnvelope<wire_contract::GetPage> query{.name = "get_page"};
  auto request = *backend_relay::build_query_request(context, query);
  request.function_name = "pages";
  ScriptedTransport transport({ok("1")});
  dispatch::Sender sender(transport, *store_, policy_, [](std::chrono::milliseconds /*wait*/) {});
  const dispatch::Outcome refused =
      sender.send_query(context, {.request = request, .body = backend_relay::convex_http_body(request)});
  ASSERT_FALSE(refused.answer.has_value());
  EXPECT_EQ(refused.answer.error().error.kind, BridgeErrorKind::Validation);
  EXPECT_TRUE(transport.posts.empty());

  // A token that would write headers of its own into the request: the command is neither stored nor sent.
  auto injecting = context;
  injecting.auth_token = "secret\r\nX-Injected: yes";
  const auto command = written_for(injecting, "cmd_injected");
  const auto not_sent = run({ok("1")}, injecting, command);
  ASSERT_FALSE(not_sent.answer.has_value());
  EXPECT_EQ(not_sent.answer.error().error,
            (BridgeError{.kind = BridgeErrorKind::Validation,
                         .message = "not sent: auth_token is not a valid header value: it holds a control character "
                                    "or a line break"}));
  EXPECT_TRUE(transport_->posts.empty());
  EXPECT_FALSE(store_->find(command.written.command_log.command_log_id)->has_value());
  const auto injected_query = *backend_relay::build_query_request(injecting, query);
  EXPECT_FALSE(
      sender.send_query(injecting, {.request = injected_query, .body = backend_relay::convex_http_body(injected_query)})
          .answer.has_value());
  EXPECT_TRUE(transport.posts.empty());
}

// A command prepare_command made is stored and sent with its body as prepared; the token of the context
// it is sent under is still checked; once its mark is reset, its request is checked as any hand-built one.
TEST_F(SenderTest, APreparedCommandIsSentAsPreparedAndItsTokenIsStillChecked) {
  const auto context = context_with_key("k");
  const Envelope envelope{.name = "create_page", .command_id = "cmd_p", .payload = {.title = "页"}};
  const auto command = dispatch::prepare_command({.context = context, .command = envelope});
  ASSERT_TRUE(command.has_value());
  const auto outcome = run({ok("1")}, context, *command);
  ASSERT_TRUE(outcome.answer.has_value());
  ASSERT_EQ(transport_->posts.size(), 1U);
  EXPECT_EQ(transport_->posts[0].body, command->body);
  EXPECT_EQ(transport_->posts[0].token, context.auth_token);
  EXPECT_EQ(stored("clog_cmd_p").sent_body, command->body);

  auto injecting = context;
  injecting.auth_token = "secret\r\nX-Injected: yes";
  const Envelope other{.name = "create_page", .command_id = "cmd_q"};
  const auto not_sent = run({ok("1")}, injecting, *dispatch::prepare_command({.context = injecting, .command = other}));
  ASSERT_FALSE(not_sent.answer.has_value());
  EXPECT_EQ(not_sent.answer.error().error.kind, BridgeErrorKind::Validation);
  EXPECT_TRUE(transport_->posts.empty());
  EXPECT_FALSE(store_->find("clog_cmd_q")->has_value());

  auto changed = *dispatch::prepare_command({.context = context, .command = other});
  changed.written.mutation.payload_json = R"({}, "path":"other:function")";
  changed.built = std::nullopt;
  const auto refused = run({ok("1")}, context, changed);
  ASSERT_FALSE(refused.answer.has_value());
  EXPECT_EQ(refused.answer.error().error, (BridgeError{.kind = BridgeErrorKind::Validation,
                                                       .message = "not sent: payload_json is not one JSON object"}));
  EXPECT_TRUE(transport_->posts.empty());

  const wire_contract::QueryEnvelope<wire_contract::GetPage> get{.name = "get_page"};
  const auto query = dispatch::prepare_query({.context = injecting, .query = get});
  ASSERT_TRUE(query.has_value());
  ScriptedTransport transport({ok("1")});
  dispatch::Sender sender(transport, *store_, policy_, [](std::chrono::milliseconds /*wait*/) {});
  EXPECT_FALSE(sender.send_query(injecting, *query).answer.has_value());
  EXPECT_TRUE(transport.posts.empty());
  const auto sent = sender.send_query(context, *dispatch::prepare_query({.context = context, .query = get}));
  ASSERT_TRUE(sent.answer.has_value());
  ASSERT_EQ(transport.posts.size(), 1U);
  EXPECT_EQ(transport.posts[0].body, query->body);
}

// A transport that looks at the store each time a request goes out, as the backend would see it after a crash.
class WatchingTransport final : public dispatch::Transport {
 public:
  WatchingTransport(dispatch::AuditStore& store, std::string id, std::deque<Reply> replies)
      : store_(store), id_(std::move(id)), replies_(std::move(replies)) {}

  std::expected<HttpReply, Failure> post(std::string_view /*path*/, std::string_view /*body*/,
                                         const std::optional<std::string>& /*token*/) override {
    auto found = store_.find(id_);
    seen.push_back(found && *found ? std::optional(**found) : std::nullopt);
    Reply next = std::move(replies_.front());
    replies_.pop_front();
    return next;
  }

  // What the store held of the command as each request went out.
  std::vector<std::optional<dispatch::StoredCommand>> seen;

 private:
  dispatch::AuditStore& store_;
  std::string id_;
  std::deque<Reply> replies_;
};

TEST_F(SenderTest, EachAttemptGoesOutWithItsRecordsOnDiskAndAKeylessOneMarked) {
  struct Row {
    const char* reason;
    std::optional<std::string> key;
    bool marked;  // may_have_applied as each request goes out
  };
  const std::vector<Row> rows = {
      {"with a key: resent on the key after a crash, no mark needed", "k", false},
      {"without a key: marked before each attempt", std::nullopt, true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    const auto context = context_with_key(row.key);
    const std::string command_id = "cmd_w" + std::to_string(++n);
    const auto written = written_for(context, command_id.c_str());
    WatchingTransport transport(*store_, written.written.command_log.command_log_id,
                                {lost(Delivery::NotApplied), ok("1")});
    dispatch::Sender sender(transport, *store_, policy_, [](std::chrono::milliseconds /*wait*/) {});
    auto outcome = sender.send_command(context, written);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->answer.has_value());
    ASSERT_EQ(transport.seen.size(), 2U);
    for (const auto& seen : transport.seen) {
      ASSERT_TRUE(seen.has_value());
      EXPECT_EQ(seen->command_log.status, CommandLogStatus::Pending);
      EXPECT_EQ(seen->may_have_applied, row.marked);
    }
    EXPECT_EQ(transport.seen[1]->attempts, 1U);
    // Success clears the mark.
    EXPECT_FALSE(stored(written.written.command_log.command_log_id).may_have_applied);
  }
}

TEST_F(SenderTest, AnOutcomeThatWasNeverCommittedLeavesTheCommandForTheNextRunToDecide) {
  // The steps of send_command with the final change never stored, as when the process dies between the
  // reply and the commit of the outcome batch; then a new run over a reopened store.
  struct Row {
    const char* reason;
    std::optional<std::string> key;
    Reply first_reply;
    std::size_t resent;  // requests of the next run
    bool next_ok;
  };
  const std::vector<Row> rows = {
      {"with a key: sent again under the key", "k", ok("1"), 1, true},
      {"with a key, the reply lost: sent again under the key", "k", lost(Delivery::MaybeApplied), 1, true},
      {"without a key: never sent again", std::nullopt, ok("1"), 0, false},
      {"without a key, nothing applied: still never sent again (the store cannot tell)", std::nullopt,
       lost(Delivery::NotApplied), 0, false},
  };
  policy_.max_attempts = 1;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    const auto context = context_with_key(row.key);
    const std::string command_id = "cmd_c" + std::to_string(++n);
    const auto written = written_for(context, command_id.c_str());
    {
      ScriptedTransport transport({row.first_reply});
      dispatch::detail::Lifecycle steps(transport, *store_, policy_,
                                        [](std::chrono::milliseconds /*wait*/) { return true; });
      auto checked = steps.check(context, written);
      ASSERT_TRUE(checked.has_value());
      ASSERT_TRUE(checked->unstored);
      ASSERT_FALSE(checked->outcome.has_value());
      const std::array pending = {dispatch::detail::pending_of(written)};
      ASSERT_TRUE(store_->insert_pending(pending, dispatch::utc_now()));
      auto sent = steps.send_stored(context, written, *checked, false);
      ASSERT_TRUE(sent.has_value());
      EXPECT_EQ(sent->change.command_log_id, written.written.command_log.command_log_id);
      EXPECT_EQ(transport.posts.size(), 1U);
    }
    store_.reset();
    store_.emplace(std::move(*dispatch::AuditStore::open(file("audit.db"))));
    const auto next = run({ok("2")}, context, written);
    EXPECT_EQ(transport_->posts.size(), row.resent);
    EXPECT_EQ(next.answer.has_value(), row.next_ok);
    if (!row.next_ok) {
      EXPECT_TRUE(next.from_store);
      EXPECT_EQ(next.answer.error().error.message,
                "not resent: an earlier attempt may have been applied and the request has no idempotency key");
      EXPECT_EQ(stored(written.written.command_log.command_log_id).command_log.status, CommandLogStatus::Pending);
    }
  }
}

TEST_F(SenderTest, QueriesAreResentWithoutAKeyAndNeverStored) {
  const auto context = context_with_key(std::nullopt);
  const wire_contract::QueryEnvelope<wire_contract::GetPage> query{.name = "get_page"};
  const auto request = *backend_relay::build_query_request(context, query);
  const std::string body = wire_json::convex_body(context, request, wire_json::AnyQuery(query));
  ScriptedTransport transport({lost(Delivery::MaybeApplied), ok(R"({"title":"x"})")});
  dispatch::Sender sender(transport, *store_, policy_, [](std::chrono::milliseconds /*wait*/) {});
  const dispatch::Outcome outcome = sender.send_query(context, {.request = request, .body = body});
  ASSERT_TRUE(outcome.answer.has_value());
  EXPECT_EQ(*outcome.answer, R"({"title":"x"})");
  EXPECT_EQ(outcome.attempts, 2U);
  EXPECT_EQ(transport.posts.at(0).path, "/api/query");
  EXPECT_EQ(transport.posts.at(1).body, body);
  std::size_t rows = 0;
  ASSERT_TRUE(store_->for_each([&](const dispatch::StoredCommand& /*stored*/) { ++rows; }));
  EXPECT_EQ(rows, 0U);
}

}  // namespace
