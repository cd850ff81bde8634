#include "dispatch/pipeline.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend_relay/read_path.hpp"
#include "heap_count.hpp"
#include "lifecycle.hpp"
#include "test_files.hpp"
#include "test_prepared.hpp"
#include "varnel_test_support/context.hpp"

namespace {

using backend_relay::BridgeErrorKind;
using dispatch::Completion;
using dispatch::Failure;
using dispatch::HttpReply;
using dispatch::Unfinished;
using event_log::CommandLogStatus;

using Reply = std::expected<HttpReply, Failure>;

Reply ok(const std::string& value) {
  return HttpReply{.status = 200, .body = R"({"status":"success","value":)" + value + R"(,"logLines":[]})"};
}

// Waits, with a generous bound that only a fault reaches, until `done()` holds.
template <class Done>
bool eventually(Done done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

// The backend as the test plays it, shared by the transports of all sending threads: each post is
// recorded under its tag (its request_id is "req_<tag>") and answered by `answer`; a tag that is
// held waits until the test lets it go.
class Backend {
 public:
  std::function<Reply(const std::string& tag)> answer = [](const std::string& /*tag*/) { return ok("1"); };
  // Runs as each request arrives, before it is answered.
  std::function<void(const std::string& tag)> on_post = [](const std::string& /*tag*/) {};

  // Set: a batch is answered 400, as by a deployment without the batch function.
  bool refuse_batches = false;

  Reply post(std::string_view body) {
    // A batch's commands are each posted in its turn; a request is held while any of them is.
    std::vector<std::pair<std::string, std::string>> commands;  // tag, body
    if (body.starts_with(R"({"path":"batch:run")")) {
      const auto batch = nlohmann::ordered_json::parse(body);
      for (const auto& item : batch["args"]["commands"]) {
        const std::string text = item.dump();
        commands.emplace_back(tag_of(text), text);
      }
    } else {
      commands.emplace_back(tag_of(body), std::string(body));
    }
    std::vector<std::string> tags;
    for (const auto& [tag, text] : commands) {
      on_post(tag);
      tags.push_back(tag);
    }
    {
      std::unique_lock lock(mutex_);
      for (const auto& [tag, text] : commands) {
        posts_.push_back(tag);
        bodies_[tag] = text;
      }
      requests_.push_back(tags);
      ++outstanding_;
      max_outstanding_ = std::max(max_outstanding_, outstanding_);
      changed_.notify_all();
      changed_.wait(lock,
                    [&] { return std::ranges::none_of(tags, [&](const auto& tag) { return held_.contains(tag); }); });
      --outstanding_;
    }
    if (commands.size() == 1 && !body.starts_with(R"({"path":"batch:run")")) {
      return answer(tags.front());
    }
    if (refuse_batches) {
      return HttpReply{.status = 400, .body = "unknown function batch:run"};
    }
    // Each command's answer as the deployment's batch gives it: the reply to it alone, less its log lines.
    nlohmann::json outcomes = nlohmann::json::array();
    for (const std::string& tag : tags) {
      Reply one = answer(tag);
      if (!one || (one->status != 200 && one->status != 560)) {
        return one;  // the whole request fails so
      }
      nlohmann::json outcome = nlohmann::json::parse(one->body);
      outcome.erase("logLines");
      outcomes.push_back(std::move(outcome));
    }
    return HttpReply{
        .status = 200,
        .body =
            nlohmann::json{{"status", "success"}, {"value", outcomes}, {"logLines", nlohmann::json::array()}}.dump()};
  }

  // The commands of each request, by tag, in the order the requests came.
  std::vector<std::vector<std::string>> requests() {
    const std::lock_guard lock(mutex_);
    return requests_;
  }

  void hold(const std::string& tag) {
    const std::lock_guard lock(mutex_);
    held_.insert(tag);
  }
  void release(const std::string& tag) {
    const std::lock_guard lock(mutex_);
    held_.erase(tag);
    changed_.notify_all();
  }
  // Waits until `tag` has been posted (and, when held, waits there).
  bool wait_posted(const std::string& tag) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return std::find(posts_.begin(), posts_.end(), tag) != posts_.end(); });
  }
  std::vector<std::string> posts() {
    const std::lock_guard lock(mutex_);
    return posts_;
  }
  // The body of the last post of each tag.
  std::map<std::string, std::string> bodies() {
    const std::lock_guard lock(mutex_);
    return bodies_;
  }
  std::size_t max_outstanding() {
    const std::lock_guard lock(mutex_);
    return max_outstanding_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> held_;
  static std::string tag_of(std::string_view body) {
    constexpr std::string_view kMark = R"("request_id":"req_)";
    const std::size_t at = body.find(kMark) + kMark.size();
    return std::string(body.substr(at, body.find('"', at) - at));
  }

  std::vector<std::string> posts_;
  std::vector<std::vector<std::string>> requests_;
  std::map<std::string, std::string> bodies_;
  std::size_t outstanding_ = 0;
  std::size_t max_outstanding_ = 0;
};

class BackendTransport final : public dispatch::Transport {
 public:
  explicit BackendTransport(Backend& backend) : backend_(backend) {}
  std::expected<HttpReply, Failure> post(std::string_view /*path*/, std::string_view body,
                                         const std::optional<std::string>& /*token*/) override {
    return backend_.post(body);
  }

 private:
  Backend& backend_;
};

struct Command {
  std::string key;
  backend_relay::BridgeContext context;
  dispatch::PreparedCommand written;
};

// Command "cmd_<tag>" (request "req_<tag>") of workspace `key`, with an idempotency key unless `keyed` is false.
Command command(const std::string& tag, const std::string& key, bool keyed = true) {
  backend_relay::BridgeContext context = varnel_test_support::typical_context();
  context.workspace_id = key;
  context.request_id = "req_" + tag;
  context.idempotency_key = keyed ? std::optional<std::string>("idem_" + tag) : std::nullopt;
  const wire_contract::CommandEnvelope<wire_contract::CreatePage> envelope{.name = "create_page",
                                                                           .command_id = "cmd_" + tag};
  return {.key = key, .context = context, .written = dispatch::testing::prepared(context, envelope)};
}

// Raises `most` to `value` when it is less, atomically (the sending threads observe at once).
void keep_most(std::atomic<std::size_t>& most, std::size_t value) {
  std::size_t seen = most.load();
  while (seen < value && !most.compare_exchange_weak(seen, value)) {
  }
}

// What the completions saw, in the order they ran.
struct Completions {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::expected<dispatch::Outcome, Unfinished>>> seen;
  // The outcomes given beside Unfinished::NotRecorded, by tag.
  std::map<std::string, dispatch::Outcome> unrecorded;

  void add(const std::string& tag, Completion done) {
    const std::lock_guard lock(mutex);
    seen.emplace_back(tag, std::move(done.outcome));
    if (done.unrecorded) {
      unrecorded.emplace(tag, std::move(*done.unrecorded));
    }
  }
  std::map<std::string, std::expected<dispatch::Outcome, Unfinished>> by_tag() {
    const std::lock_guard lock(mutex);
    return {seen.begin(), seen.end()};
  }
};

class PipelineTest : public dispatch::testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    open_store();
  }

  void open_store() {
    auto opened = dispatch::AuditStore::open(file("audit.db"));
    ASSERT_TRUE(opened.has_value()) << opened.error();
    store_.emplace(std::move(*opened));
  }

  // Runs SQL on the store file with a connection of its own (the store closed meanwhile).
  void run_sql(const char* sql) {
    store_.reset();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file("audit.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
    open_store();
  }

  std::unique_ptr<dispatch::Pipeline> start(dispatch::PipelineOptions options) {
    auto started = dispatch::Pipeline::start(
        *store_,
        [this]() -> std::expected<std::unique_ptr<dispatch::Transport>, dispatch::TransportError> {
          return std::make_unique<BackendTransport>(backend_);
        },
        std::move(options));
    EXPECT_TRUE(started.has_value());
    return started ? std::move(*started) : nullptr;
  }

  bool submit(dispatch::Pipeline& pipeline, const Command& each, const std::string& tag) {
    return pipeline.submit(each.key, each.context, each.written,
                           [this, tag](Completion done) { completions_.add(tag, std::move(done)); });
  }

  std::optional<dispatch::StoredCommand> stored(const std::string& tag) {
    auto found = store_->find("clog_cmd_" + tag);
    EXPECT_TRUE(found.has_value());
    return found ? *found : std::nullopt;
  }

  std::optional<dispatch::AuditStore> store_;
  Backend backend_;
  Completions completions_;
};

TEST_F(PipelineTest, EachKeyGoesOneAtATimeInSubmitOrderAndCompletesOnlyOnceDurable) {
  {
    const std::string run = "o";
    // Three keys of four commands each, submitted interleaved; the first command of each key is held,
    // so that the later ones must wait for it while the other keys go on.
    std::vector<std::string> tags;
    std::map<std::string, std::vector<std::string>> by_key;
    for (int n = 0; n < 12; ++n) {
      const std::string key = "ws_" + std::to_string(n % 3);
      tags.push_back(run + std::to_string(n));
      by_key[key].push_back(tags.back());
    }
    std::mutex checks;
    std::vector<std::string> problems;
    backend_.on_post = [&](const std::string& tag) {
      // Each request goes out with its command's records Pending on disk.
      auto found = store_->find("clog_cmd_" + tag);
      if (!found || !found->has_value() || (*found)->command_log.status != CommandLogStatus::Pending) {
        const std::lock_guard lock(checks);
        problems.push_back(tag + " sent before it was stored");
      }
    };
    for (const auto& [key, list] : by_key) {
      backend_.hold(list[0]);
    }
    auto pipeline = start({.parallel = 3, .max_batch = 1});
    ASSERT_NE(pipeline, nullptr);
    std::vector<std::string> completed;
    for (std::size_t n = 0; n < tags.size(); ++n) {
      const Command each = command(tags[n], "ws_" + std::to_string(n % 3));
      ASSERT_TRUE(pipeline->submit(each.key, each.context, each.written, [&, tag = tags[n]](Completion done) {
        // The outcome is in the store before its completion runs.
        auto found = store_->find("clog_cmd_" + tag);
        if (!found || !found->has_value() || (*found)->command_log.status != CommandLogStatus::Succeeded) {
          const std::lock_guard lock(checks);
          problems.push_back(tag + " completed before its outcome was committed");
        }
        completed.push_back(tag);  // one completing thread: no lock needed
        completions_.add(tag, std::move(done));
      }));
    }
    // The three keys are in flight at once, each with its first command; nothing else has gone out.
    for (const auto& [key, list] : by_key) {
      ASSERT_TRUE(backend_.wait_posted(list[0]));
    }
    const auto ours = [&] {
      std::vector<std::string> posts;
      for (const std::string& tag : backend_.posts()) {
        if (tag.starts_with(run)) {
          posts.push_back(tag);
        }
      }
      return posts;
    };
    EXPECT_EQ(ours().size(), 3U);
    // Let them go in reverse order of submission.
    for (auto key = by_key.rbegin(); key != by_key.rend(); ++key) {
      backend_.release(key->second[0]);
    }
    ASSERT_TRUE(pipeline->flush().has_value());
    EXPECT_TRUE(problems.empty()) << testing::PrintToString(problems);
    EXPECT_EQ(backend_.max_outstanding(), 3U);
    // Per key, posts and completions follow submit order.
    const std::vector<std::string> posts = ours();
    for (const auto& [key, list] : by_key) {
      std::vector<std::string> posted;
      std::vector<std::string> done;
      for (const std::string& tag : posts) {
        if (std::find(list.begin(), list.end(), tag) != list.end()) {
          posted.push_back(tag);
        }
      }
      for (const std::string& tag : completed) {
        if (std::find(list.begin(), list.end(), tag) != list.end()) {
          done.push_back(tag);
        }
      }
      EXPECT_EQ(posted, list) << key;
      EXPECT_EQ(done, list) << key;
    }
    EXPECT_EQ(completed, tags);
    for (const auto& [tag, outcome] : completions_.by_tag()) {
      if (tag.starts_with(run)) {
        ASSERT_TRUE(outcome.has_value()) << tag;
        EXPECT_EQ(outcome->attempts, 1U);
        EXPECT_FALSE(outcome->from_store);
      }
    }
    ASSERT_TRUE(pipeline->close().has_value());
    backend_.on_post = [](const std::string& /*tag*/) {};
  }
}

TEST_F(PipelineTest, AStoreFailureInsideAGroupLosesTheWholeGroupAndCompletesNothingItDidNotRecord) {
  // Command 2a's outcome is refused by the store; 1a and 3a are committed in the same transaction.
  run_sql(
      "CREATE TRIGGER refuse BEFORE UPDATE ON command_log WHEN NEW.command_log_id = 'clog_cmd_2a' "
      "AND NEW.status <> 'Pending' BEGIN SELECT RAISE(ABORT, 'refused here'); END;");
  auto pipeline = start({.parallel = 4});
  ASSERT_NE(pipeline, nullptr);
  // 0 is held at the backend, so that 1a, 2a and 3a wait behind it and go as one batch, whose outcomes
  // wait for one commit; the batch is held until 0's outcome is committed on its own.
  backend_.hold("0");
  backend_.hold("1a");
  ASSERT_TRUE(submit(*pipeline, command("0", "ws_g"), "0"));
  ASSERT_TRUE(backend_.wait_posted("0"));
  for (const char* tag : {"1a", "2a", "3a"}) {
    ASSERT_TRUE(submit(*pipeline, command(tag, "ws_g"), tag));
  }
  backend_.release("0");
  ASSERT_TRUE(backend_.wait_posted("1a"));
  ASSERT_TRUE(eventually([&] { return stored("0")->command_log.status == CommandLogStatus::Succeeded; }));
  backend_.release("1a");
  const auto closed = pipeline->close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_NE(closed.error().message.find("refused here"), std::string::npos) << closed.error().message;

  EXPECT_EQ(backend_.requests(), (std::vector<std::vector<std::string>>{{"0"}, {"1a", "2a", "3a"}}));
  auto seen = completions_.by_tag();
  ASSERT_EQ(seen.size(), 4U);
  ASSERT_TRUE(seen.at("0").has_value());
  for (const char* tag : {"1a", "2a", "3a"}) {
    SCOPED_TRACE(tag);
    // Sent, but not recorded: the group was rolled back whole. The backend's answer still reaches the
    // completion, beside the reason.
    ASSERT_FALSE(seen.at(tag).has_value());
    EXPECT_EQ(seen.at(tag).error(), Unfinished::NotRecorded);
    EXPECT_EQ(stored(tag)->command_log.status, CommandLogStatus::Pending);
    ASSERT_TRUE(completions_.unrecorded.contains(tag));
    const dispatch::Outcome& answered = completions_.unrecorded.at(tag);
    ASSERT_TRUE(answered.answer.has_value());
    EXPECT_EQ(*answered.answer, "1");
    EXPECT_EQ(answered.attempts, 1U);
    EXPECT_FALSE(answered.from_store);
  }
  EXPECT_EQ(completions_.unrecorded.size(), 3U);
}

// A command that is not to be sent (a token that is no header value, a payload the bridge could not have
// built) completes in its turn with its Validation failure and no attempt: nothing of it is stored, not
// even by the staging of the commands around it, and nothing is posted.
TEST_F(PipelineTest, ACommandRefusedBeforeSendingIsNeitherStagedNorSent) {
  struct Row {
    const char* tag;
    std::function<void(Command&)> spoil;
    const char* message;
  };
  const std::vector<Row> rows = {
      {"t", [](Command& c) { c.context.auth_token = "tok\r\nX-Injected: yes"; },
       "not sent: auth_token is not a valid header value: it holds a control character or a line break"},
      {"s", [](Command& c) { c.context.auth_token = " tok"; },
       "not sent: auth_token is not a valid header value: it starts or ends with a space"},
      {"p", [](Command& c) { c.written.written.mutation.payload_json = R"({}, "path":"other:function")"; },
       "not sent: payload_json is not one JSON object"},
  };
  auto pipeline = start({.parallel = 2, .max_batch = 1});
  ASSERT_NE(pipeline, nullptr);
  // Held, so that every command below waits in the window and is a candidate for the same staging.
  backend_.hold("a");
  ASSERT_TRUE(submit(*pipeline, command("a", "ws_1"), "a"));
  for (const Row& row : rows) {
    Command spoiled = command(row.tag, "ws_1");
    row.spoil(spoiled);
    ASSERT_TRUE(submit(*pipeline, spoiled, row.tag));
  }
  ASSERT_TRUE(submit(*pipeline, command("z", "ws_1"), "z"));
  ASSERT_TRUE(backend_.wait_posted("a"));
  backend_.release("a");
  ASSERT_TRUE(pipeline->close().has_value());

  auto seen = completions_.by_tag();
  ASSERT_EQ(seen.size(), rows.size() + 2);
  EXPECT_TRUE(seen.at("a").has_value() && seen.at("a")->answer.has_value());
  EXPECT_TRUE(seen.at("z").has_value() && seen.at("z")->answer.has_value());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tag);
    ASSERT_TRUE(seen.at(row.tag).has_value());
    const dispatch::Outcome& outcome = *seen.at(row.tag);
    ASSERT_FALSE(outcome.answer.has_value());
    EXPECT_EQ(outcome.answer.error().error.kind, BridgeErrorKind::Validation);
    EXPECT_EQ(outcome.answer.error().error.message, row.message);
    EXPECT_EQ(outcome.attempts, 0U);
    EXPECT_FALSE(outcome.from_store);
    EXPECT_FALSE(stored(row.tag).has_value());
  }
  EXPECT_EQ(backend_.posts(), (std::vector<std::string>{"a", "z"}));
  // In submit order, the refused ones in their turn.
  std::vector<std::string> order;
  for (const auto& [tag, outcome] : completions_.seen) {
    order.push_back(tag);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a", "t", "s", "p", "z"}));
}

TEST_F(PipelineTest, HeldBytesStayWithinTheBoundWhileTheHeadOfTheOrderWaits) {
  // In submit order, replies of 20 KiB pile up behind a held first command: the bytes bound, not the
  // window of entries, stops the sending.
  constexpr std::size_t kMaxBytes = std::size_t{64} << 10U;
  const std::string big(20U << 10U, 'x');
  backend_.answer = [&](const std::string& tag) { return tag == "a" ? ok("1") : ok("\"" + big + "\""); };
  backend_.hold("a");
  auto pipeline = start({.parallel = 2, .max_entries = 1000, .max_bytes = kMaxBytes, .max_batch = 1});
  ASSERT_NE(pipeline, nullptr);
  // Both sending threads post, so the highest figure seen is kept atomically.
  std::atomic<std::size_t> most_held = 0;
  backend_.on_post = [&](const std::string& /*tag*/) { keep_most(most_held, pipeline->stats().held_bytes); };
  std::jthread submitter([&] {
    EXPECT_TRUE(submit(*pipeline, command("a", "ws_a"), "a"));
    for (int n = 0; n < 40; ++n) {
      EXPECT_TRUE(submit(*pipeline, command("b" + std::to_string(n), "ws_b"), "b" + std::to_string(n)));
    }
  });
  // The pipeline comes to rest: the held command is the only one in flight (it has reached the backend)
  // and the bytes bound is reached, so that neither the sending thread nor the submitter may go on.
  ASSERT_TRUE(backend_.wait_posted("a"));
  const bool at_rest = eventually([&] {
    const dispatch::PipelineStats now = pipeline->stats();
    return now.in_flight == 1 && now.held_bytes >= kMaxBytes;
  });
  if (!at_rest) {
    backend_.release("a");
  }
  ASSERT_TRUE(at_rest);
  const std::size_t sent_while_held = backend_.posts().size() - 1;
  EXPECT_LE(sent_while_held, kMaxBytes / big.size() + 1);
  EXPECT_LE(pipeline->stats().held_bytes, kMaxBytes + 2 * (big.size() + 4096));
  backend_.release("a");
  submitter.join();
  ASSERT_TRUE(pipeline->close().has_value());
  EXPECT_EQ(completions_.seen.size(), 41U);
  EXPECT_LE(most_held.load(), kMaxBytes + 2 * (big.size() + 4096));
  EXPECT_EQ(completions_.seen.front().first, "a");
}

TEST_F(PipelineTest, AnAnswerWaitingForItsCommitIsHeldOnceAsItIsCounted) {
  // The first completion waits for the test, so that the completing thread commits nothing meanwhile:
  // the answers of 256 KiB sent after it pile up waiting for their commit until the bytes bound stops
  // the sending. What the heap then holds beyond what it held before is what the pipeline counts, each
  // answer once (held twice, the heap would hold about twice the bound).
  constexpr std::size_t kMaxBytes = std::size_t{4} << 20U;
  const std::string big(256U << 10U, 'x');
  backend_.answer = [&](const std::string& tag) { return tag == "a" ? ok("1") : ok("\"" + big + "\""); };
  auto pipeline = start({.parallel = 2, .max_entries = 1000, .max_bytes = kMaxBytes, .max_batch = 1});
  ASSERT_NE(pipeline, nullptr);
  std::mutex gate;
  std::condition_variable opened;
  bool open = false;
  bool first_completing = false;
  const auto let_go = [&] {
    const std::lock_guard lock(gate);
    open = true;
    opened.notify_all();
  };
  constexpr int kCommands = 40;
  const std::size_t before = dispatch::testing::live_heap_bytes();
  std::jthread submitter([&] {
    Command first = command("a", "ws_a");
    EXPECT_TRUE(pipeline->submit(first.key, first.context, std::move(first.written), [&](Completion done) {
      std::unique_lock lock(gate);
      first_completing = true;
      opened.wait(lock, [&] { return open; });
      completions_.add("a", std::move(done));
    }));
    for (int n = 0; n < kCommands; ++n) {
      const std::string tag = "b" + std::to_string(n);
      Command each = command(tag, "ws_" + std::to_string(n % 2));
      EXPECT_TRUE(pipeline->submit(each.key, each.context, std::move(each.written),
                                   [this, tag](Completion done) { completions_.add(tag, std::move(done)); }));
    }
  });
  const bool at_rest = eventually([&] {
    const dispatch::PipelineStats now = pipeline->stats();
    const std::lock_guard lock(gate);
    return first_completing && now.in_flight == 0 && now.held_bytes >= kMaxBytes && now.uncommitted > 0;
  });
  const std::size_t grown = dispatch::testing::live_heap_bytes() - before;
  const dispatch::PipelineStats rest = pipeline->stats();
  let_go();
  ASSERT_TRUE(at_rest);
  // The answers wait for their commit or, committed, for their completion: counted once either way.
  // The entries' own records and the test's lists of posts add a little to what is counted.
  EXPECT_LE(grown, rest.held_bytes + rest.held_bytes / 4) << "held " << rest.held_bytes;
  submitter.join();
  ASSERT_TRUE(pipeline->close().has_value());
  ASSERT_EQ(completions_.seen.size(), std::size_t{kCommands} + 1);
  for (const auto& [tag, outcome] : completions_.seen) {
    ASSERT_TRUE(outcome.has_value()) << tag;
    EXPECT_EQ(outcome->answer.value().size(), tag == "a" ? 1U : big.size() + 2) << tag;
    EXPECT_EQ(stored(tag)->answer, outcome->answer.value()) << "the answer lent for the commit is stored whole";
  }
}

TEST_F(PipelineTest, HeldEntriesStayWithinTheWindowWhileASubmitterWaitsForRoom) {
  // One key, its first command held at the backend: the window of 8 entries fills, and the submitter
  // waits until completions make room.
  constexpr std::size_t kWindow = 8;
  constexpr int kCommands = 30;
  backend_.hold("w0");
  auto pipeline = start({.parallel = 1, .max_entries = kWindow, .max_batch = 1});
  ASSERT_NE(pipeline, nullptr);
  std::atomic<std::size_t> most_held = 0;
  backend_.on_post = [&](const std::string& /*tag*/) { keep_most(most_held, pipeline->stats().held_entries); };
  std::atomic<int> submitted = 0;
  std::jthread submitter([&] {
    for (int n = 0; n < kCommands; ++n) {
      EXPECT_TRUE(submit(*pipeline, command("w" + std::to_string(n), "ws_w"), "w" + std::to_string(n)));
      ++submitted;
    }
  });
  ASSERT_TRUE(backend_.wait_posted("w0"));
  const bool full = eventually([&] { return submitted.load() == static_cast<int>(kWindow); });
  const std::size_t held_when_full = pipeline->stats().held_entries;
  backend_.release("w0");
  ASSERT_TRUE(full);
  EXPECT_EQ(held_when_full, kWindow);
  submitter.join();
  ASSERT_TRUE(pipeline->flush().has_value());
  ASSERT_TRUE(pipeline->close().has_value());
  EXPECT_EQ(completions_.seen.size(), static_cast<std::size_t>(kCommands));
  EXPECT_LE(most_held.load(), kWindow);
}

TEST_F(PipelineTest, AStopLetsTheSendInFlightEndAndCommitAndSendsNothingMore) {
  struct Row {
    const char* reason;
    Reply first;  // the reply to the command in flight when the stop comes
    CommandLogStatus status;
  };
  const std::vector<Row> rows = {
      {"a success in flight is committed", ok("1"), CommandLogStatus::Succeeded},
      // Retry-After of an hour: the wait before the resend is cut short by the stop, and none follows.
      {"a wait before a resend is cut short",
       HttpReply{.status = 503, .body = "busy", .retry_after = std::chrono::hours(1)}, CommandLogStatus::Pending},
  };
  int run = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    const std::string prefix = "s" + std::to_string(++run) + "_";
    backend_.answer = [&](const std::string& tag) { return tag == prefix + "0" ? row.first : ok("1"); };
    backend_.hold(prefix + "0");
    dispatch::PipelineOptions options{.parallel = 1, .max_batch = 1};
    options.retry.max_total = std::chrono::hours(2);
    auto pipeline = start(options);
    ASSERT_NE(pipeline, nullptr);
    for (int n = 0; n < 4; ++n) {
      ASSERT_TRUE(submit(*pipeline, command(prefix + std::to_string(n), "ws_1"), prefix + std::to_string(n)));
    }
    ASSERT_TRUE(backend_.wait_posted(prefix + "0"));
    pipeline->request_stop();
    backend_.release(prefix + "0");
    EXPECT_FALSE(submit(*pipeline, command(prefix + "9", "ws_1"), prefix + "9"));
    ASSERT_TRUE(pipeline->close().has_value());

    auto seen = completions_.by_tag();
    ASSERT_TRUE(seen.at(prefix + "0").has_value());
    EXPECT_EQ(seen.at(prefix + "0")->attempts, 1U);
    EXPECT_EQ(stored(prefix + "0")->command_log.status, row.status);
    EXPECT_EQ(stored(prefix + "0")->attempts, 1U);
    for (int n = 1; n < 4; ++n) {
      const std::string tag = prefix + std::to_string(n);
      ASSERT_FALSE(seen.at(tag).has_value()) << tag;
      EXPECT_EQ(seen.at(tag).error(), Unfinished::NotSent);
      // Stored Pending with the window (or not at all), never sent, never marked: the next run sends it.
      if (auto record = stored(tag)) {
        EXPECT_EQ(record->command_log.status, CommandLogStatus::Pending);
        EXPECT_EQ(record->attempts, 0U);
      }
    }
    EXPECT_FALSE(seen.contains(prefix + "9"));
    const auto posts = backend_.posts();
    EXPECT_EQ(
        std::count_if(posts.begin(), posts.end(), [&](const std::string& tag) { return tag.starts_with(prefix); }), 1);
  }
}

TEST_F(PipelineTest, ACommandSubmittedTwiceIsSentOnceAndTheSecondIsAnsweredFromTheStore) {
  auto pipeline = start({.parallel = 2, .max_batch = 1});
  ASSERT_NE(pipeline, nullptr);
  const Command keyless = command("k", "ws_1", false);
  ASSERT_TRUE(submit(*pipeline, keyless, "first"));
  ASSERT_TRUE(submit(*pipeline, keyless, "second"));
  backend_relay::BridgeContext context = varnel_test_support::typical_context();
  context.request_id = "req_query";
  const wire_contract::QueryEnvelope<wire_contract::GetPage> query{.name = "get_page"};
  ASSERT_TRUE(pipeline->submit("ws_1", context, dispatch::testing::prepared(context, query),
                               [this](Completion done) { completions_.add("query", std::move(done)); }));
  bool answered = false;
  ASSERT_TRUE(pipeline->submit_answered([&] { answered = true; }));
  ASSERT_TRUE(pipeline->close().has_value());
  auto seen = completions_.by_tag();
  ASSERT_TRUE(seen.at("first").has_value());
  EXPECT_FALSE(seen.at("first")->from_store);
  ASSERT_TRUE(seen.at("second").has_value());
  EXPECT_TRUE(seen.at("second")->from_store);
  EXPECT_EQ(seen.at("second")->answer, seen.at("first")->answer);
  EXPECT_TRUE(seen.at("query").has_value());
  EXPECT_TRUE(answered);
  EXPECT_EQ(backend_.posts(), (std::vector<std::string>{"k", "query"}));
}

// What is sent and stored is the prepared body; a command stored Pending with a body is resent with that
// body. A command refused by the request's check or only to be checked is neither stored nor sent, and
// completes in its place.
TEST_F(PipelineTest, ThePreparedBodyIsSentAndStoredAndAFlaggedOrRefusedCommandNeither) {
  Command pending = command("p", "ws_1");
  const std::string stored_body = pending.written.body;
  const std::array earlier = {dispatch::detail::pending_of(pending.written)};
  ASSERT_TRUE(store_->insert_pending(earlier, dispatch::utc_now()));
  pending.written.body = R"({"path":"pages:create","args":{"request_id":"req_p","other":1},"format":"json"})";

  const Command sent = command("a", "ws_1");
  Command flagged = command("f", "ws_1");
  flagged.context.dry_run = true;
  flagged.written.check_only = dispatch::CheckOnly::DryRun;
  Command refused = command("r", "ws_1");
  refused.written.written.mutation.payload_json = "[]";

  auto pipeline = start({.parallel = 2, .max_batch = 1});
  ASSERT_NE(pipeline, nullptr);
  for (const auto& [each, tag] : {std::pair{&sent, "a"}, {&flagged, "f"}, {&refused, "r"}, {&pending, "p"}}) {
    ASSERT_TRUE(submit(*pipeline, *each, tag));
  }
  ASSERT_TRUE(pipeline->close().has_value());

  EXPECT_EQ(backend_.posts(), (std::vector<std::string>{"a", "p"}));
  const auto bodies = backend_.bodies();
  EXPECT_EQ(bodies.at("a"), sent.written.body);
  EXPECT_NE(bodies.at("a").find(R"("command":{"command_id":"cmd_a")"), std::string::npos);
  EXPECT_EQ(stored("a")->sent_body, sent.written.body);
  EXPECT_EQ(stored("a")->sent_key, "idem_a");
  EXPECT_EQ(bodies.at("p"), stored_body);
  EXPECT_EQ(stored("p")->command_log.status, CommandLogStatus::Succeeded);

  std::vector<std::string> order;
  for (const auto& [tag, outcome] : completions_.seen) {
    order.push_back(tag);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a", "f", "r", "p"}));
  auto seen = completions_.by_tag();
  ASSERT_TRUE(seen.at("f").has_value());
  EXPECT_EQ(seen.at("f")->checked_only, dispatch::CheckOnly::DryRun);
  EXPECT_EQ(seen.at("f")->attempts, 0U);
  EXPECT_EQ(seen.at("f")->answer, std::string("null"));
  EXPECT_EQ(stored("f"), std::nullopt);
  ASSERT_TRUE(seen.at("r").has_value());
  ASSERT_FALSE(seen.at("r")->answer.has_value());
  EXPECT_EQ(seen.at("r")->answer.error().error.kind, BridgeErrorKind::Validation);
  EXPECT_EQ(stored("r"), std::nullopt);
}

// ---- batches ----

// A key's keyed commands held behind the one in flight go together in the next request, in submit order,
// up to max_batch; a command without a key, or a query, goes alone in its place. Each command ends on its
// own: its own answer, attempts, stored outcome and completion, in submit order.
TEST_F(PipelineTest, AKeysWaitingKeyedCommandsGoInOrderedBatchesEachEndingOnItsOwn) {
  backend_.answer = [](const std::string& tag) -> Reply {
    if (tag == "b4") {
      return HttpReply{
          .status = 560,
          .body = R"({"status":"error","errorMessage":"x","errorData":{"kind":"Conflict","message":"key used"}})"};
    }
    return ok(R"({"tag":")" + tag + R"("})");
  };
  backend_.hold("b0");
  auto pipeline = start({.parallel = 2, .max_batch = 3});
  ASSERT_NE(pipeline, nullptr);
  // b0 goes alone (nothing behind it yet); then b1..b9 wait behind it, u6 without a key among them.
  std::vector<std::string> tags;
  for (int n = 0; n < 10; ++n) {
    tags.push_back("b" + std::to_string(n));
    const Command each = command(tags.back(), "ws_b", n != 6);
    ASSERT_TRUE(submit(*pipeline, each, tags.back()));
    if (n == 0) {
      ASSERT_TRUE(backend_.wait_posted("b0"));
    }
  }
  backend_.release("b0");
  ASSERT_TRUE(pipeline->close().has_value());

  const std::vector<std::vector<std::string>> expected = {
      {"b0"}, {"b1", "b2", "b3"}, {"b4", "b5"}, {"b6"}, {"b7", "b8", "b9"}};
  EXPECT_EQ(backend_.requests(), expected);
  std::vector<std::string> order;
  for (const auto& [tag, outcome] : completions_.seen) {
    order.push_back(tag);
  }
  EXPECT_EQ(order, tags);
  const auto bodies = backend_.bodies();
  for (const std::string& tag : tags) {
    SCOPED_TRACE(tag);
    const auto outcome = completions_.by_tag().at(tag);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->attempts, 1U);
    // Each command of a batch is sent with the body it would have alone, the one stored.
    EXPECT_EQ(bodies.at(tag), stored(tag)->sent_body);
    if (tag == "b4") {
      ASSERT_FALSE(outcome->answer.has_value());
      EXPECT_EQ(outcome->answer.error().error.kind, BridgeErrorKind::Conflict);
      EXPECT_EQ(outcome->answer.error().error.message, "key used");
      EXPECT_EQ(stored(tag)->command_log.status, CommandLogStatus::Failed);
    } else {
      EXPECT_EQ(outcome->answer, R"({"tag":")" + tag + R"("})");
      EXPECT_EQ(stored(tag)->command_log.status, CommandLogStatus::Succeeded);
      EXPECT_EQ(stored(tag)->answer, R"({"tag":")" + tag + R"("})");
    }
  }
}

// A batch whose reply is lost is sent again whole (its keys make that safe), each command's failure
// committed before the resend; a deployment that refuses batches gets each command alone, and every later
// one; a command whose answer in a batch is an error no function gives (a limit of the backend's, say) is
// sent again alone, with those after it.
TEST_F(PipelineTest, ABatchIsResentWholeAfterALostReplyAndSentAloneWhereTheDeploymentWillNotRunIt) {
  struct Row {
    const char* reason;
    std::string run;
    std::function<void(Backend&)> arrange;
    std::vector<std::vector<std::string>> requests;
    std::uint32_t attempts;  // of the held batch's commands
  };
  const auto lose_first = [](Backend& backend, const std::string& tag) {
    auto losses = std::make_shared<std::atomic<int>>(1);
    backend.answer = [losses, tag](const std::string& each) -> Reply {
      if (each == tag && losses->fetch_sub(1) > 0) {
        return std::unexpected(Failure{.error = {.kind = BridgeErrorKind::Transport, .message = "reply lost"},
                                       .delivery = dispatch::Delivery::MaybeApplied,
                                       .retryable = true});
      }
      return ok("1");
    };
  };
  const std::vector<Row> rows = {
      {"a lost reply",
       "l",
       [&](Backend& backend) { lose_first(backend, "l2"); },
       {{"l0"}, {"l1", "l2", "l3"}, {"l1", "l2", "l3"}},
       2},
      {"batches refused",
       "r",
       [](Backend& backend) { backend.refuse_batches = true; },
       {{"r0"}, {"r1", "r2", "r3"}, {"r1"}, {"r2"}, {"r3"}},
       2},
      {"an error of the backend's own",
       "p",
       [](Backend& backend) {
         auto once = std::make_shared<std::atomic<int>>(1);
         backend.answer = [once](const std::string& tag) -> Reply {
           if (tag == "p2" && once->fetch_sub(1) > 0) {
             return HttpReply{.status = 560, .body = R"({"status":"error","errorMessage":"too many bytes read"})"};
           }
           return ok("1");
         };
       },
       {{"p0"}, {"p1", "p2", "p3"}, {"p2"}, {"p3"}},
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    Backend fresh;
    std::swap(backend_.answer, fresh.answer);
    backend_.refuse_batches = false;
    row.arrange(backend_);
    backend_.hold(row.run + "0");
    auto pipeline =
        start({.parallel = 1, .retry = {.max_attempts = 3}, .sleep = [](std::chrono::milliseconds /*wait*/) {}});
    ASSERT_NE(pipeline, nullptr);
    for (int n = 0; n < 4; ++n) {
      const std::string tag = row.run + std::to_string(n);
      ASSERT_TRUE(submit(*pipeline, command(tag, "ws_" + row.run), tag));
      if (n == 0) {
        ASSERT_TRUE(backend_.wait_posted(tag));
      }
    }
    backend_.release(row.run + "0");
    ASSERT_TRUE(pipeline->close().has_value());
    std::vector<std::vector<std::string>> ours;
    for (const auto& request : backend_.requests()) {
      if (request.front().starts_with(row.run)) {
        ours.push_back(request);
      }
    }
    EXPECT_EQ(ours, row.requests);
    for (int n = 0; n < 4; ++n) {
      const std::string tag = row.run + std::to_string(n);
      SCOPED_TRACE(tag);
      const auto outcome = completions_.by_tag().at(tag);
      ASSERT_TRUE(outcome.has_value());
      EXPECT_TRUE(outcome->answer.has_value());
      EXPECT_EQ(stored(tag)->command_log.status, CommandLogStatus::Succeeded);
      // The requests that carried it, the batch's included; the plain error's command counts its resend.
      const std::uint32_t attempts = n == 0 ? 1U : (row.run == "p" && n >= 2 ? 2U : row.attempts);
      EXPECT_EQ(outcome->attempts, attempts);
      EXPECT_EQ(stored(tag)->attempts, attempts);
    }
  }
}

// With max_batch 1 every command goes alone, as before batches.
TEST_F(PipelineTest, MaxBatchOneSendsEachCommandAlone) {
  backend_.hold("m0");
  auto pipeline = start({.parallel = 1, .max_batch = 1});
  ASSERT_NE(pipeline, nullptr);
  for (int n = 0; n < 4; ++n) {
    const std::string tag = "m" + std::to_string(n);
    ASSERT_TRUE(submit(*pipeline, command(tag, "ws_m"), tag));
  }
  ASSERT_TRUE(backend_.wait_posted("m0"));
  backend_.release("m0");
  ASSERT_TRUE(pipeline->close().has_value());
  EXPECT_EQ(backend_.requests(), (std::vector<std::vector<std::string>>{{"m0"}, {"m1"}, {"m2"}, {"m3"}}));
}

}  // namespace
