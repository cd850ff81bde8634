// Resending from the audit store (resend_stored), in process: the store is a real SQLite file, and the
// backend is played by the test behind the transport interface, so that each reply is chosen per request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dispatch/audit_store.hpp"
#include "send.hpp"
#include "test_support.hpp"

namespace varnel_relay {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// How the played backend answers one request.
enum class Reply {
  // Applies it (once per idempotency key) and answers {"seq":N}, N counting what it applied.
  Apply,
  // Applies it, and the reply is lost on the way back.
  ApplyAndLose,
  // Refuses the token: HTTP 401.
  Unauthorized,
  // Refuses the command itself: HTTP 409.
  Conflict,
};

// One request as the backend saw it.
struct Post {
  std::string tag;  // "<n>" of its request_id "req_<n>"
  std::string body;
  std::optional<std::string> token;
};

// The backend: answers each request by the reply its tag is given (Apply when none), deduplicating on
// the key the body carries, as the hosted backend does; shared by the transports of every thread.
class PlayedBackend {
 public:
  void answer(const std::string& tag, Reply reply) {
    const std::lock_guard lock(mutex_);
    replies_[tag] = reply;
  }

  std::expected<dispatch::HttpReply, dispatch::Failure> post(std::string_view body,
                                                             const std::optional<std::string>& token) {
    const json parsed = json::parse(body);
    const std::string request_id = parsed["args"]["request_id"].get<std::string>();
    const std::string tag = request_id.substr(request_id.find('_') + 1);
    const json& key = parsed["args"]["command"]["idempotency_key"];
    const std::lock_guard lock(mutex_);
    posts_.push_back({.tag = tag, .body = std::string(body), .token = token});
    const auto chosen = replies_.find(tag);
    const Reply reply = chosen == replies_.end() ? Reply::Apply : chosen->second;
    if (reply == Reply::Unauthorized) {
      return dispatch::HttpReply{.status = 401, .body = "invalid credentials"};
    }
    if (reply == Reply::Conflict) {
      return dispatch::HttpReply{.status = 409, .body = "stale revision"};
    }
    int seq = 0;
    if (key.is_string() && keys_.contains(key.get<std::string>())) {
      seq = keys_[key.get<std::string>()];  // deduplicated: the first one's answer
    } else {
      ++applied_[tag];
      seq = ++applied_count_;
      if (key.is_string()) {
        keys_[key.get<std::string>()] = seq;
      }
    }
    if (reply == Reply::ApplyAndLose) {
      return std::unexpected(
          dispatch::Failure{.error = {.kind = backend_relay::BridgeErrorKind::Transport, .message = "connection reset"},
                            .delivery = dispatch::Delivery::MaybeApplied,
                            .retryable = true});
    }
    return dispatch::HttpReply{
        .status = 200, .body = R"({"status":"success","value":{"seq":)" + std::to_string(seq) + R"(},"logLines":[]})"};
  }

  // The requests since the last call, in the order they came.
  std::vector<Post> take_posts() {
    const std::lock_guard lock(mutex_);
    return std::exchange(posts_, {});
  }

  // How often each command ("<n>") was applied.
  std::map<std::string, int> applied() {
    const std::lock_guard lock(mutex_);
    return applied_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::vector<Post> posts_;
  std::map<std::string, int> keys_;
  std::map<std::string, int> applied_;
  int applied_count_ = 0;
};

class PlayedTransport final : public dispatch::Transport {
 public:
  explicit PlayedTransport(PlayedBackend& backend) : backend_(backend) {}
  std::expected<dispatch::HttpReply, dispatch::Failure> post(std::string_view /*path*/, std::string_view body,
                                                             const std::optional<std::string>& token) override {
    return backend_.post(body, token);
  }

 private:
  PlayedBackend& backend_;
};

// Command `n` of `workspace` (numbered_command), whose context has no token (the run gives one).
json command(int n, const std::string& workspace, bool keyed = true) {
  json line = numbered_command(n, workspace, keyed);
  line["context"].erase("auth_token");
  return line;
}

class Resend : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "varnel-resend-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  [[nodiscard]] fs::path file(const std::string& name) const { return dir_ / name; }

  [[nodiscard]] TransportFactory transports() {
    return [this]() -> std::expected<std::unique_ptr<dispatch::Transport>, dispatch::TransportError> {
      return std::make_unique<PlayedTransport>(backend_);
    };
  }

  // The options of a run with `token`: two workspaces at once, one attempt per run (so that no run
  // waits between attempts).
  // One command per request: the played backend answers each by its tag.
  static SendOptions options(const std::string& token) {
    return {.parallel = 2, .max_batch = 1, .retry = {.max_attempts = 1}, .auth_token = token};
  }

  // Sends `lines` as --send does, into the store.
  SendSummary send(const std::vector<json>& lines, const std::string& token) {
    std::string input;
    for (const json& line : lines) {
      input += line.dump() + "\n";
    }
    std::ofstream(file("in.jsonl"), std::ios::binary) << input;
    const int in = ::open(file("in.jsonl").c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(file("sent.jsonl").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto store = dispatch::AuditStore::open(file("audit.db"));
    EXPECT_TRUE(store.has_value());
    const SendSummary summary = send_inputs({{"-", in}}, out, *store, transports(), options(token));
    ::close(in);
    ::close(out);
    return summary;
  }

  // Resends from the store with `token`; the output lines, by command_log_id.
  std::map<std::string, json> resend(ResendScope scope, const std::string& token, SendSummary* summary = nullptr) {
    const int out = ::open(file("resent.jsonl").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto store = dispatch::AuditStore::open(file("audit.db"));
    EXPECT_TRUE(store.has_value());
    const SendSummary done = resend_stored(*store, out, transports(), options(token), scope);
    ::close(out);
    if (summary != nullptr) {
      *summary = done;
    }
    std::map<std::string, json> lines;
    std::ifstream in(file("resent.jsonl"));
    std::uint64_t previous = 0;
    for (std::string text; std::getline(in, text);) {
      json line = json::parse(text);
      EXPECT_GT(line["line"].get<std::uint64_t>(), previous) << "lines in the order stored: " << text;
      previous = line["line"].get<std::uint64_t>();
      lines[line["command_log_id"].get<std::string>()] = line;
    }
    return lines;
  }

  // The line of the command `id` in --list's output.
  std::uint64_t list_line(const std::string& id) {
    auto store = dispatch::AuditStore::open(file("audit.db"));
    EXPECT_TRUE(store.has_value());
    std::uint64_t line = 0;
    std::uint64_t found = 0;
    EXPECT_TRUE(store
                    ->for_each([&](const dispatch::StoredCommand& each) {
                      ++line;
                      found = each.command_log.command_log_id == id ? line : found;
                    })
                    .has_value());
    return found;
  }

  dispatch::StoredCommand stored(int n) {
    auto store = dispatch::AuditStore::open(file("audit.db"));
    EXPECT_TRUE(store.has_value());
    auto found = store->find("clog_cmd_" + std::to_string(n));
    EXPECT_TRUE(found.has_value() && found->has_value()) << n;
    return found && *found ? **found : dispatch::StoredCommand{};
  }

  PlayedBackend backend_;
  fs::path dir_;
};

// The commands of the first run, each left in the store as its reply leaves it; then resent.
//   1 ws_1 keyed, reply lost       Pending: resent with its key; the backend applied it once
//   2 ws_1 keyless, reply lost     Pending, may_have_applied: never resent, left for --resolve
//   3 ws_2 keyed, token refused    Failed Unauthorized: resent only with --resend-failed
//   4 ws_2 keyed, conflict         Failed Conflict: never resent, its stored outcome shown
//   5 ws_1 keyed, applied          Succeeded: not taken up
//   6 ws_1 keyed, reply lost       Pending: resent after 1, in the workspace's order
TEST_F(Resend, EachStoredCommandIsResentOrLeftAsItsStateAsks) {
  backend_.answer("1", Reply::ApplyAndLose);
  backend_.answer("2", Reply::ApplyAndLose);
  backend_.answer("3", Reply::Unauthorized);
  backend_.answer("4", Reply::Conflict);
  backend_.answer("6", Reply::ApplyAndLose);
  const SendSummary first = send({command(1, "ws_1"), command(2, "ws_1", false), command(3, "ws_2"), command(4, "ws_2"),
                                  command(5, "ws_1"), command(6, "ws_1")},
                                 "old-token");
  ASSERT_FALSE(first.fatal) << *first.fatal;
  ASSERT_EQ(first.succeeded, 1U);
  ASSERT_TRUE(stored(2).may_have_applied);
  std::map<std::string, std::string> stored_bodies;
  for (int n = 1; n <= 6; ++n) {
    stored_bodies[std::to_string(n)] = stored(n).sent_body.value_or("");
  }
  backend_.take_posts();
  for (const char* tag : {"1", "2", "3", "6"}) {
    backend_.answer(tag, Reply::Apply);  // the cause is gone: the network is back, the token is new
  }

  // The Pending ones; the Failed ones stay as they are.
  SendSummary summary;
  std::map<std::string, json> lines = resend(ResendScope::Pending, "new-token", &summary);
  EXPECT_EQ(lines.size(), 3U);
  const json& resent = lines["clog_cmd_1"];
  EXPECT_EQ(resent["line"], list_line("clog_cmd_1"));
  EXPECT_EQ(resent["ok"], true);
  EXPECT_EQ(resent["function"], "pages:create");
  EXPECT_EQ(resent["attempts"], 2);
  EXPECT_EQ(resent["from_store"], false);
  EXPECT_EQ(resent["value"], json::parse(R"({"seq":1})")) << "the first application's answer";
  EXPECT_EQ(lines["clog_cmd_6"]["line"], list_line("clog_cmd_6"));
  EXPECT_EQ(lines["clog_cmd_6"]["ok"], true);
  const json& unresolved = lines["clog_cmd_2"];
  EXPECT_EQ(unresolved["ok"], false);
  EXPECT_EQ(unresolved["from_store"], true);
  EXPECT_EQ(unresolved["attempts"], 1);
  EXPECT_NE(unresolved["error"]["message"].get<std::string>().find("--resolve clog_cmd_2="), std::string::npos)
      << unresolved;
  const std::vector<Post> posts = backend_.take_posts();
  ASSERT_EQ(posts.size(), 2U);
  EXPECT_EQ(posts[0].tag, "1");  // one workspace: in the order stored
  EXPECT_EQ(posts[1].tag, "6");
  for (const Post& post : posts) {
    EXPECT_EQ(post.body, stored_bodies[post.tag]) << "the body stored, byte for byte";
    EXPECT_EQ(post.token, "new-token");
  }
  EXPECT_EQ(backend_.applied()["1"], 1) << "deduplicated on its key";
  EXPECT_EQ(summary.sent, 2U);
  EXPECT_EQ(summary.succeeded, 2U);
  EXPECT_EQ(summary.unresolved, 1U);
  EXPECT_EQ(summary.from_store + summary.refused + summary.not_sent, 0U);
  EXPECT_EQ(to_string(stored(1).command_log.status), "Succeeded");
  EXPECT_EQ(to_string(stored(3).command_log.status), "Failed");
  EXPECT_EQ(stored(3).attempts, 1U);

  // With the Failed ones: the token refused is resent with the new token; the conflict is not.
  lines = resend(ResendScope::PendingAndFailed, "new-token", &summary);
  EXPECT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines["clog_cmd_3"]["ok"], true);
  EXPECT_EQ(lines["clog_cmd_3"]["from_store"], false);
  EXPECT_EQ(lines["clog_cmd_3"]["attempts"], 2);
  EXPECT_EQ(lines["clog_cmd_4"]["ok"], false);
  EXPECT_EQ(lines["clog_cmd_4"]["from_store"], true);
  EXPECT_EQ(lines["clog_cmd_4"]["error"]["kind"], "Conflict");
  EXPECT_EQ(lines["clog_cmd_2"]["ok"], false);
  const std::vector<Post> again = backend_.take_posts();
  ASSERT_EQ(again.size(), 1U);
  EXPECT_EQ(again[0].tag, "3");
  EXPECT_EQ(again[0].body, stored_bodies["3"]);
  const dispatch::StoredCommand three = stored(3);
  EXPECT_EQ(to_string(three.command_log.status), "Succeeded");
  EXPECT_EQ(to_string(three.domain_event.status), "Committed");
  EXPECT_EQ(three.attempts, 2U);
  EXPECT_EQ(three.last_error_kind, std::nullopt);
  EXPECT_EQ(to_string(stored(4).command_log.status), "Failed");
  EXPECT_EQ(summary.sent, 1U);
  EXPECT_EQ(summary.from_store_failed, 1U);

  // Once the operator has resolved the last one, a rerun has nothing to send.
  {
    auto store = dispatch::AuditStore::open(file("audit.db"));
    ASSERT_TRUE(store.has_value());
    const std::vector<dispatch::Resolution> resolution = {
        {.command_log_id = "clog_cmd_2", .kind = dispatch::ResolutionKind::Applied, .by = "ops", .at = "now"}};
    ASSERT_TRUE(store->resolve(resolution).has_value());
  }
  lines = resend(ResendScope::Pending, "new-token", &summary);
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(backend_.take_posts().empty());
  EXPECT_EQ(summary.sent + summary.from_store + summary.refused + summary.unresolved + summary.not_sent, 0U);
  EXPECT_EQ(backend_.applied(), (std::map<std::string, int>{{"1", 1}, {"2", 1}, {"3", 1}, {"5", 1}, {"6", 1}}));
}

// A keyed command whose reply was lost again is resent once in each run with its key, and the backend
// applies it once; without a new token a Failed Unauthorized one fails again, its attempts counted on.
TEST_F(Resend, ALostReplyIsResentUnderItsKeyAndARefusedTokenFailsAgainWithoutANewOne) {
  backend_.answer("1", Reply::ApplyAndLose);
  backend_.answer("2", Reply::Unauthorized);
  send({command(1, "ws_1"), command(2, "ws_2")}, "old-token");
  SendSummary summary;
  std::map<std::string, json> lines = resend(ResendScope::PendingAndFailed, "old-token", &summary);
  EXPECT_EQ(lines["clog_cmd_1"]["ok"], false);
  EXPECT_EQ(lines["clog_cmd_1"]["error"]["kind"], "Transport");
  EXPECT_TRUE(lines["clog_cmd_1"]["error"]["message"].get<std::string>().ends_with(
      "; still Pending: --resend-pending sends it again"))
      << lines["clog_cmd_1"];
  EXPECT_EQ(lines["clog_cmd_1"]["attempts"], 2);
  EXPECT_EQ(lines["clog_cmd_2"]["ok"], false);
  EXPECT_EQ(lines["clog_cmd_2"]["error"]["kind"], "Unauthorized");
  EXPECT_EQ(lines["clog_cmd_2"]["from_store"], false);
  EXPECT_EQ(lines["clog_cmd_2"]["attempts"], 2);
  // The lost reply leaves its command Pending, for the next run; the refused token failed it for good.
  EXPECT_EQ(summary.sent, 2U);
  EXPECT_EQ(summary.pending, 1U);
  EXPECT_EQ(summary.failed, 1U);
  EXPECT_EQ(summary.unauthorized, 1U);
  EXPECT_EQ(summary.retried, 0U) << "one attempt each in this run; the first run's are not counted";
  EXPECT_EQ(to_string(stored(2).command_log.status), "Failed");
  EXPECT_EQ(stored(2).attempts, 2U);
  EXPECT_EQ(to_string(stored(1).command_log.status), "Pending");
  EXPECT_FALSE(stored(1).may_have_applied);

  backend_.answer("1", Reply::Apply);
  lines = resend(ResendScope::Pending, "old-token", &summary);
  EXPECT_EQ(lines["clog_cmd_1"]["ok"], true);
  EXPECT_EQ(lines["clog_cmd_1"]["attempts"], 3);
  EXPECT_EQ(backend_.applied()["1"], 1);
  EXPECT_EQ(backend_.take_posts().size(), 5U);  // the first run's two, 1 and 2 resent, 1 once more
}

// A row stored before the store kept bodies (its sent_body NULL, as a store of schema version 1 leaves
// it) is not sent, whether Pending or Failed as Unauthorized, and its line says why; nothing changes.
TEST_F(Resend, ACommandStoredWithoutItsBodyIsNotSent) {
  backend_.answer("1", Reply::ApplyAndLose);
  backend_.answer("2", Reply::Unauthorized);
  send({command(1, "ws_1"), command(2, "ws_1")}, "old-token");
  backend_.take_posts();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file("audit.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE command_log SET sent_body = NULL, sent_key = NULL", nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
  const dispatch::StoredCommand before = stored(1);
  ASSERT_FALSE(before.sent_body.has_value());

  SendSummary summary;
  const std::map<std::string, json> lines = resend(ResendScope::PendingAndFailed, "new-token", &summary);
  ASSERT_EQ(lines.size(), 2U);
  for (const auto& [id, line] : lines) {
    EXPECT_EQ(line["ok"], false) << id;
    EXPECT_EQ(line["from_store"], true) << id;
    EXPECT_EQ(line["function"], "pages:create") << id;
    EXPECT_EQ(line["error"]["kind"], "Validation") << id;
    EXPECT_NE(line["error"]["message"].get<std::string>().find("stored without the body"), std::string::npos) << line;
  }
  EXPECT_TRUE(backend_.take_posts().empty());
  EXPECT_EQ(summary.refused, 2U);
  EXPECT_EQ(stored(1), before);
  EXPECT_EQ(to_string(stored(2).command_log.status), "Failed");
}

}  // namespace
}  // namespace varnel_relay
