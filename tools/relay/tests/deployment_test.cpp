// varnel-relay --send against the local deployment: the shipped Convex functions, on convex-test, carry
// the commands out. Each test names workspaces of its own, so that the tests share one deployment.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "local_deployment.hpp"

namespace varnel_relay {
namespace {

using nlohmann::json;
using varnel_test::LocalDeployment;
namespace fs = std::filesystem;

// Two identities of the deployment; neither may appear in any output.
constexpr const char* kOwner = "tok-owner-5e1f";
constexpr const char* kStranger = "tok-stranger-77a0";

json context(const std::string& workspace, const std::string& request, const std::string& token,
             const json& key = nullptr) {
  return {{"deployment_id", "dep_local"}, {"project_id", "proj_1"},         {"workspace_id", workspace},
          {"request_id", request},        {"trace_id", "trace_" + request}, {"actor_type", "human"},
          {"actor_id", "user_1"},         {"session_id", "session_1"},      {"tenant_id", "tenant_1"},
          {"auth_token", token},          {"source_channel", "cli"},        {"source_client", "varnel-cli"},
          {"idempotency_key", key}};
}

// A command line of workspace `workspace` as identity `token`, with its own key (or none).
json command(const std::string& workspace, const std::string& name, const std::string& id, const json& payload,
             const json& key, const std::string& token = kOwner, const json& context_key = nullptr) {
  json envelope = {{"name", name},
                   {"command_id", id},
                   {"idempotency_key", key},
                   {"actor", {{"actor_type", "human"}, {"actor_id", "user_1"}}},
                   {"source", {{"channel", "cli"}, {"client", "varnel-cli"}}},
                   {"target", {{"workspace_id", workspace}}},
                   {"payload", payload},
                   {"refs", {"checklist:e2e"}}};
  return {{"context", context(workspace, "req_" + id, token, context_key)}, {"command", envelope}};
}

json query(const std::string& workspace, const std::string& name, const json& payload,
           const std::string& token = kOwner) {
  return {{"context", context(workspace, "req_q", token)}, {"query", {{"name", name}, {"payload", payload}}}};
}

json create_workspace(const std::string& workspace, const std::string& id) {
  return command(workspace, "create_workspace", id, {{"type", "CreateWorkspace"}, {"name", "演示"}, {"slug", "demo"}},
                 "idem_" + id);
}

json create_page(const std::string& workspace, const std::string& id, const std::string& title, const json& key,
                 const std::string& token = kOwner) {
  return command(workspace, "create_page", id, {{"type", "CreatePage"}, {"title", title}}, key, token);
}

json save(const std::string& workspace, const std::string& id, const std::string& page, std::uint64_t revision,
          const std::string& content) {
  return command(workspace, "documents.save", id,
                 {{"type", "SavePageContent"},
                  {"page_id", page},
                  {"workspace_id", workspace},
                  {"revision", revision},
                  {"content_json", content},
                  {"conflict_detection_key", "rev:" + std::to_string(revision)}},
                 "idem_" + id);
}

json get_page(const std::string& workspace, const std::string& page, const std::string& token = kOwner) {
  return query(workspace, "get_page", {{"type", "GetPage"}, {"page_id", page}}, token);
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct RelayRun {
  int status = -1;
  std::vector<json> lines;
  std::string out;
  std::string err;
};

class DeploymentSend : public ::testing::Test {
 protected:
  // The deployment starts with the first test (so that a failure to start fails that test, never passes
  // for a skip) and serves the suite.
  static void TearDownTestSuite() { deployment_.reset(); }

  void SetUp() override {
    if (!deployment_) {
      deployment_ = std::make_unique<LocalDeployment>();
    }
    ASSERT_GT(deployment_->port(), 0) << "the local deployment did not start";
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ =
        fs::temp_directory_path() / ("varnel_deploy_" + std::string(test->name()) + "_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (std::getenv("VARNEL_KEEP_TEST_DIR") == nullptr) {
      fs::remove_all(dir_);
    }
  }

  // Runs `varnel-relay <mode>` in the test's folder with `lines` on standard input, for at most two minutes.
  RelayRun relay(const std::string& mode, const std::vector<json>& lines = {}) const {
    std::string input;
    for (const json& line : lines) {
      input += line.dump() + "\n";
    }
    std::ofstream(dir_ / "stdin.jsonl", std::ios::binary) << input;
    const std::string shell = "cd '" + dir_.string() + "' && timeout -s KILL 120 '" + VARNEL_RELAY_BINARY + "' " +
                              mode + " < stdin.jsonl > stdout.txt 2> stderr.txt";
    const int raw = std::system(shell.c_str());
    RelayRun run{.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1,
                 .out = slurp(dir_ / "stdout.txt"),
                 .err = slurp(dir_ / "stderr.txt")};
    std::istringstream out(run.out);
    for (std::string line; std::getline(out, line);) {
      run.lines.push_back(json::parse(line, nullptr, false));
      EXPECT_FALSE(run.lines.back().is_discarded()) << line;
    }
    for (const char* token : {kOwner, kStranger}) {
      EXPECT_EQ(run.out.find(token), std::string::npos) << "a token in the output";
      EXPECT_EQ(run.err.find(token), std::string::npos) << "a token on stderr";
    }
    return run;
  }

  // Starts `varnel-relay <args>` in the test's folder, its output to out.txt and err.txt (-1: it could not
  // be started, and the test fails).
  [[nodiscard]] pid_t start_relay(const std::string& args) const {
    const std::string shell =
        "cd '" + dir_.string() + "' && exec '" + VARNEL_RELAY_BINARY + "' " + args + " > out.txt 2> err.txt";
    std::vector<char*> argv = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(shell.c_str()),
                               nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ), 0);
    return pid;
  }

  // Sends `lines` with the store `store` of the test's folder.
  RelayRun send(const std::vector<json>& lines, const std::string& store = "audit.db") const {
    return relay("--send " + deployment_->url() + " --audit " + store, lines);
  }

  // The stored commands by command_log_id.
  std::map<std::string, json> stored(const std::string& store = "audit.db") const {
    const RelayRun listed = relay("--list --audit " + store);
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::map<std::string, json> by_id;
    for (const json& line : listed.lines) {
      by_id[line["command_log"]["command_log_id"].get<std::string>()] = line;
    }
    return by_id;
  }

  static std::string error_kind(const json& line) { return line.value("error", json::object()).value("kind", ""); }

  // The id of the object a create made, as its answer names it.
  static std::string created_id(const json& line) {
    EXPECT_EQ(line["ok"], true) << line.dump();
    return line["value"]["affected_objects"][0]["object_id"].get<std::string>();
  }

  static std::unique_ptr<LocalDeployment> deployment_;
  fs::path dir_;
};

std::unique_ptr<LocalDeployment> DeploymentSend::deployment_;

TEST_F(DeploymentSend, CreatesAPageWithItsTitleSavesItsContentAndReadsItBack) {
  const std::string ws = "ws_read_back";
  const RelayRun created = send({create_workspace(ws, "rb_1"), create_page(ws, "rb_2", "第一页", "idem_rb_2")});
  ASSERT_EQ(created.status, 0) << created.out << created.err;
  ASSERT_EQ(created.lines.size(), 2U);
  EXPECT_EQ(created.lines[0]["function"], "workspaces:create");
  const std::string page = created_id(created.lines[1]);
  EXPECT_EQ(created.lines[1]["value"]["revision"], 1) << "a new page is at the first revision";

  const RelayRun saved = send({save(ws, "rb_3", page, 1, R"({"type":"doc","text":"正文"})"),
                               save(ws, "rb_4", page, 1, R"({"type":"doc","text":"stale"})"),
                               save(ws, "rb_5", "no_such_page", 1, R"({"type":"doc"})"), get_page(ws, page)});
  EXPECT_EQ(saved.status, 1) << "two saves are refused";
  ASSERT_EQ(saved.lines.size(), 4U) << saved.out << saved.err;
  EXPECT_EQ(saved.lines[0]["ok"], true) << saved.lines[0].dump();
  EXPECT_EQ(saved.lines[0]["value"]["revision"], 2);
  EXPECT_EQ(error_kind(saved.lines[1]), "Conflict") << saved.lines[1].dump();
  EXPECT_EQ(saved.lines[1]["error"]["message"].get<std::string>().rfind("page " + page + " is at revision 2", 0), 0U)
      << "the function's own words, not its data as JSON text: " << saved.lines[1].dump();
  EXPECT_EQ(error_kind(saved.lines[2]), "NotFound") << saved.lines[2].dump();
  const json& page_read = saved.lines[3];
  ASSERT_EQ(page_read["ok"], true) << page_read.dump();
  EXPECT_EQ(page_read["function"], "pages:get");
  EXPECT_EQ(page_read["value"]["title"], "第一页");
  EXPECT_EQ(page_read["value"]["content_json"], R"({"type":"doc","text":"正文"})") << "the stale save changed nothing";
  EXPECT_EQ(page_read["value"]["revision"], 2);
  EXPECT_EQ(page_read["value"]["conflict_detection_key"], "rev:1");

  const auto store = stored();
  const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
      {"clog_rb_3", "Succeeded", ""}, {"clog_rb_4", "Failed", "Conflict"}, {"clog_rb_5", "Failed", "NotFound"}};
  for (const auto& [id, status, kind] : expected) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(store.contains(id));
    EXPECT_EQ(store.at(id)["command_log"]["status"], status);
    EXPECT_EQ(store.at(id)["last_error"].is_null() ? "" : store.at(id)["last_error"]["kind"].get<std::string>(), kind);
  }
}

TEST_F(DeploymentSend, TwoCommandsUnderOneRequestKeyAreTwoAndAResendAppliesNothingTwice) {
  const std::string ws = "ws_two_keys";
  const std::vector<json> input = {
      create_workspace(ws, "tk_1"),
      command(ws, "create_page", "tk_2", {{"type", "CreatePage"}, {"title", "甲"}}, "idem_tk_A", kOwner, "idem_ctx"),
      command(ws, "create_page", "tk_3", {{"type", "CreatePage"}, {"title", "乙"}}, "idem_tk_B", kOwner, "idem_ctx"),
  };
  const RelayRun first = send(input);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  ASSERT_EQ(first.lines.size(), 3U);
  const std::string page_a = created_id(first.lines[1]);
  const std::string page_b = created_id(first.lines[2]);
  EXPECT_NE(page_a, page_b) << "both commands were applied, each with its own result";

  // The same input from a sender with a fresh store: the deployment replays each first result.
  const RelayRun again = send(input, "fresh.db");
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  ASSERT_EQ(again.lines.size(), 3U);
  EXPECT_EQ(created_id(again.lines[1]), page_a);
  EXPECT_EQ(created_id(again.lines[2]), page_b);
  const RelayRun read = send({get_page(ws, page_a), get_page(ws, page_b)}, "fresh.db");
  ASSERT_EQ(read.lines.size(), 2U);
  EXPECT_EQ(read.lines[0]["value"]["title"], "甲");
  EXPECT_EQ(read.lines[1]["value"]["title"], "乙");

  // A key used again with other arguments is refused, and applies nothing.
  const RelayRun reused = send({create_page(ws, "tk_4", "丙", "idem_tk_A")});
  ASSERT_EQ(reused.lines.size(), 1U);
  EXPECT_EQ(error_kind(reused.lines[0]), "Conflict") << reused.lines[0].dump();
  const RelayRun search =
      send({query(ws, "search_pages", {{"type", "SearchPages"}, {"text", "丙"}, {"limit", nullptr}})});
  ASSERT_EQ(search.lines.size(), 1U);
  EXPECT_EQ(search.lines[0]["value"], json::array()) << search.lines[0].dump();
}

TEST_F(DeploymentSend, AMisspeltCommandNameIsRefusedAndStoredFailed) {
  const std::string ws = "ws_typo";
  const RelayRun run =
      send({create_workspace(ws, "ty_1"),
            command(ws, "create_pgae", "ty_2", {{"type", "CreatePage"}, {"title", "x"}}, "idem_ty_2")});
  ASSERT_EQ(run.lines.size(), 2U) << run.out << run.err;
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.lines[1]["function"], "commands:unknown");
  EXPECT_EQ(error_kind(run.lines[1]), "Rejected");
  EXPECT_NE(run.lines[1]["error"]["message"].get<std::string>().find("create_pgae"), std::string::npos)
      << "the refusal names the command";
  EXPECT_EQ(stored().at("clog_ty_2")["command_log"]["status"], "Failed");
}

TEST_F(DeploymentSend, AnotherIdentityCannotReadOrChangeTheWorkspace) {
  const std::string ws = "ws_private";
  const RelayRun own = send({create_workspace(ws, "pv_1"), create_page(ws, "pv_2", "私人", "idem_pv_2")});
  ASSERT_EQ(own.status, 0) << own.out << own.err;
  const std::string page = created_id(own.lines[1]);

  const RelayRun stranger =
      send({get_page(ws, page, kStranger), create_page(ws, "pv_3", "闯入", "idem_pv_3", kStranger)});
  ASSERT_EQ(stranger.lines.size(), 2U) << stranger.out << stranger.err;
  for (const json& line : stranger.lines) {
    EXPECT_EQ(line["ok"], false) << line.dump();
    EXPECT_TRUE(error_kind(line) == "Unauthorized" || error_kind(line) == "NotFound") << line.dump();
  }
  const RelayRun read = send({get_page(ws, page)});
  EXPECT_EQ(read.lines.at(0)["value"]["title"], "私人") << "the owner still reads the page, unchanged";
}

TEST_F(DeploymentSend, TheDeploymentsTrailAndTheSendersStoreAgreeOnEveryCommand) {
  const std::string ws = "ws_trail";
  const RelayRun run = send({create_workspace(ws, "tr_1"), create_page(ws, "tr_2", "记录", "idem_tr_2"),
                             save(ws, "tr_3", "no_such_page", 1, "{}")});
  ASSERT_EQ(run.lines.size(), 3U) << run.out << run.err;
  const auto store = stored();
  ASSERT_EQ(store.size(), 3U);
  for (const auto& [id, row] : store) {
    SCOPED_TRACE(id);
    const std::string command_id = row["domain_event"]["command_id"];
    const json reply =
        deployment_->query("trail:byCommand", {{"workspace_id", ws}, {"command_id", command_id}}, kOwner);
    ASSERT_EQ(reply["status"], "success") << reply.dump();
    const json& trail = reply["value"];
    if (row["command_log"]["status"] == "Failed") {
      EXPECT_TRUE(trail["command_log"].is_null()) << "a refused command left no trail: " << trail.dump();
      EXPECT_TRUE(trail["domain_event"].is_null());
      continue;
    }
    EXPECT_EQ(row["command_log"]["status"], "Succeeded");
    EXPECT_EQ(row["domain_event"]["status"], "Committed");
    ASSERT_TRUE(trail["command_log"].is_object()) << trail.dump();
    for (const char* field : {"command_log_id", "command_name", "request_id", "trace_id", "workspace_id", "status"}) {
      EXPECT_EQ(trail["command_log"][field], row["command_log"][field]) << field;
    }
    for (const char* field : {"event_id", "command_log_id", "command_id", "event_type", "status"}) {
      EXPECT_EQ(trail["domain_event"][field], row["domain_event"][field]) << field;
    }
    EXPECT_FALSE(trail["command_log"]["finished_at"].is_null());
  }
}

// Every route of both tables, and a name outside each, sent through --send and checked through the
// queries; then the deployment's trail of every command that ran, field by field against the records the
// write pipeline makes of the same line (a dry run of the same input).
TEST_F(DeploymentSend, EveryRouteCrossesAndTheTrailIsThePipelinesRecords) {
  const std::string ws = "ws_every_route";
  const auto page_command = [&](const std::string& name, const std::string& id, json payload) {
    return command(ws, name, id, std::move(payload), "idem_" + id);
  };
  std::vector<json> sent_commands;
  const auto run = [&](const std::vector<json>& lines, int expected_status = 0) {
    for (const json& line : lines) {
      if (line.contains("command")) {
        sent_commands.push_back(line);
      }
    }
    RelayRun result = send(lines);
    EXPECT_EQ(result.status, expected_status) << result.out << result.err;
    EXPECT_EQ(result.lines.size(), lines.size()) << result.out << result.err;
    result.lines.resize(lines.size());
    return result;
  };
  const auto value = [](const json& line) {
    EXPECT_EQ(line["ok"], true) << line.dump();
    return line.value("value", json());
  };

  const RelayRun created = run({create_workspace(ws, "er_1"), create_page(ws, "er_2", "每条路", "idem_er_2")});
  const std::string page = created_id(created.lines[1]);
  EXPECT_EQ(value(created.lines[1])["revision"], 1) << "a new page is at the first revision";

  const RelayRun changed = run({
      save(ws, "er_3", page, 1, R"({"type":"doc","text":"正文"})"),
      page_command("documents.title.update", "er_4",
                   {{"type", "UpdatePageTitle"}, {"page_id", page}, {"title", "新标题"}}),
      page_command("documents.stats.update", "er_5",
                   {{"type", "UpdatePageStats"},
                    {"page_id", page},
                    {"word_count", 12},
                    {"character_count", 40},
                    {"block_count", 3},
                    {"todo_total", 2},
                    {"todo_done", 1}}),
      page_command("documents.options.update", "er_6",
                   {{"type", "UpdatePageOptions"}, {"page_id", page}, {"show_toc", true}, {"page_font", "serif"}}),
      page_command("insert_block", "er_7",
                   {{"type", "InsertBlock"},
                    {"page_id", page},
                    {"block_type", "paragraph"},
                    {"content_json", R"({"text":"alpha"})"}}),
  });
  EXPECT_EQ(value(changed.lines[0])["revision"], 2) << "a save based on revision 1 makes 2";
  const std::string block_a = created_id(changed.lines[4]);

  const RelayRun blocks = run({
      page_command("insert_block", "er_8",
                   {{"type", "InsertBlock"},
                    {"page_id", page},
                    {"after_block_id", block_a},
                    {"block_type", "todo"},
                    {"content_json", R"({"text":"beta"})"}}),
      page_command("insert_block", "er_9",
                   {{"type", "InsertBlock"},
                    {"page_id", page},
                    {"parent_block_id", block_a},
                    {"block_type", "paragraph"},
                    {"content_json", R"({"text":"child"})"}}),
      page_command("update_block", "er_10",
                   {{"type", "UpdateBlock"}, {"block_id", block_a}, {"content_json", R"({"text":"gamma"})"}}),
  });
  const std::string block_b = created_id(blocks.lines[0]);
  const std::string block_c = created_id(blocks.lines[1]);
  value(blocks.lines[2]);
  // B goes under A, after C: A, C, B in document order.
  const RelayRun moved = run({page_command(
      "move_block", "er_11",
      {{"type", "MoveBlock"}, {"block_id", block_b}, {"parent_block_id", block_a}, {"after_block_id", block_c}})});
  value(moved.lines[0]);

  const RelayRun read = run({
      query(ws, "documents.meta.get", {{"type", "GetPageMeta"}, {"page_id", page}}),
      query(ws, "documents.content.get", {{"type", "GetPageContent"}, {"page_id", page}}),
      get_page(ws, page),
      query(ws, "list_page_blocks", {{"type", "ListPageBlocks"}, {"page_id", page}}),
      query(ws, "search_pages", {{"type", "SearchPages"}, {"text", "新标题"}}),
      query(ws, "search_blocks", {{"type", "SearchBlocks"}, {"text", "gamma"}, {"page_id", page}}),
  });
  const json meta = value(read.lines[0]);
  EXPECT_EQ(meta["title"], "新标题");
  EXPECT_EQ(meta["revision"], 2);
  EXPECT_EQ(
      meta["stats"],
      json({{"word_count", 12}, {"character_count", 40}, {"block_count", 3}, {"todo_total", 2}, {"todo_done", 1}}));
  EXPECT_EQ(meta["options"]["show_toc"], true);
  EXPECT_EQ(meta["options"]["page_font"], "serif");
  EXPECT_TRUE(meta["options"]["wide_layout"].is_null()) << "an option not set stays unset";
  EXPECT_EQ(value(read.lines[1])["content_json"], R"({"type":"doc","text":"正文"})");
  EXPECT_EQ(value(read.lines[2])["title"], "新标题");
  std::vector<std::pair<std::string, json>> listed;
  for (const json& listed_block : value(read.lines[3])) {
    listed.emplace_back(listed_block["block_id"], listed_block["parent_block_id"]);
  }
  const std::vector<std::pair<std::string, json>> tree = {{block_a, nullptr}, {block_c, block_a}, {block_b, block_a}};
  EXPECT_EQ(listed, tree) << "A, then its children C and B in order";
  const json page_hits = value(read.lines[4]);
  ASSERT_EQ(page_hits.size(), 1U) << page_hits.dump();
  EXPECT_EQ(page_hits[0]["page_id"], page);
  const json block_hits = value(read.lines[5]);
  ASSERT_EQ(block_hits.size(), 1U) << block_hits.dump();
  EXPECT_EQ(block_hits[0]["block_id"], block_a);
  EXPECT_EQ(block_hits[0]["content_json"], R"({"text":"gamma"})");

  const RelayRun removed =
      run({page_command("delete_block", "er_12", {{"type", "DeleteBlock"}, {"block_id", block_a}}),
           query(ws, "list_page_blocks", {{"type", "ListPageBlocks"}, {"page_id", page}}),
           page_command("archive_page", "er_13", {{"type", "UpdatePageTitle"}, {"page_id", page}, {"title", "x"}}),
           query(ws, "page_history", {{"type", "GetPage"}, {"page_id", page}})},
          1);
  EXPECT_EQ(value(removed.lines[0])["affected_objects"].size(), 3U) << "the block and its two descendants";
  EXPECT_EQ(value(removed.lines[1]), json::array());
  for (const auto& [index, function] :
       {std::pair{std::size_t{2}, "commands:unknown"}, std::pair{std::size_t{3}, "queries:unknown"}}) {
    EXPECT_EQ(removed.lines[index]["function"], function);
    EXPECT_EQ(error_kind(removed.lines[index]), "Rejected") << removed.lines[index].dump();
  }

  // The pipeline's records of the same lines, without sending.
  const RelayRun dry = relay("", sent_commands);
  ASSERT_EQ(dry.lines.size(), sent_commands.size()) << dry.err;
  for (const json& line : dry.lines) {
    const json& log = line["command_log"];
    const json& event = line["domain_event"];
    SCOPED_TRACE(log["command_name"].get<std::string>());
    const json reply =
        deployment_->query("trail:byCommand", {{"workspace_id", ws}, {"command_id", event["command_id"]}}, kOwner);
    ASSERT_EQ(reply["status"], "success") << reply.dump();
    const json& trail = reply["value"];
    if (log["command_name"] == "archive_page") {
      EXPECT_TRUE(trail["command_log"].is_null()) << "a name no function carries out leaves no trail";
      EXPECT_TRUE(trail["domain_event"].is_null());
      continue;
    }
    ASSERT_TRUE(trail["command_log"].is_object()) << trail.dump();
    // On purpose apart: the pipeline's records are those of a command not yet sent (Pending, at the
    // pipeline's fixed creation time, not finished); the deployment's are of the command carried out, at
    // the function's time.
    const std::map<std::string, std::set<std::string>> apart = {
        {"command_log", {"status", "created_at", "finished_at"}}, {"domain_event", {"status", "created_at"}}};
    for (const auto& [record, fields] : apart) {
      SCOPED_TRACE(record);
      const json& ours = line[record];
      const json& theirs = trail[record];
      std::set<std::string> names;
      for (const auto& [name, field] : ours.items()) {
        names.insert(name);
        if (!fields.contains(name)) {
          EXPECT_EQ(theirs.value(name, json("<missing>")), field) << name;
        }
      }
      for (const auto& [name, field] : theirs.items()) {
        EXPECT_TRUE(names.contains(name)) << "a field the pipeline does not make: " << name;
      }
    }
    EXPECT_EQ(trail["command_log"]["status"], "Succeeded");
    EXPECT_EQ(trail["domain_event"]["status"], "Committed");
    EXPECT_EQ(trail["command_log"]["finished_at"], trail["command_log"]["created_at"]);
  }
}

// Faults between the sender and the deployment, injected by a proxy in front of it: each ends in its
// kind, attempts and statuses, and the deployment's own rule for keys makes each command apply at most
// once. Each row creates a page with a title of its own, so the page search counts what was applied.
TEST_F(DeploymentSend, EachFaultOnTheWayEndsInItsKindAndTheDeploymentAppliesAtMostOnce) {
  const std::string ws = "ws_faults";
  const varnel_test::LocalBackend proxy(varnel_test::BackendOptions{.upstream = deployment_->url()});
  ASSERT_GT(proxy.port(), 0);
  ASSERT_EQ(send({create_workspace(ws, "fa_0")}).status, 0);
  struct Row {
    const char* reason;
    std::vector<json> faults;
    bool keyed;
    std::optional<std::string> error_kind;  // none: success
    int attempts;
    const char* command_status;
    int applied;
  };
  const std::vector<Row> rows = {
      {"no fault", {}, true, std::nullopt, 1, "Succeeded", 1},
      {"401 before the deployment",
       {{{"action", "status"}, {"code", 401}, {"body", "no"}}},
       true,
       "Unauthorized",
       1,
       "Failed",
       0},
      {"503 with Retry-After, then the deployment",
       {{{"action", "status"}, {"code", 503}, {"retry_after", 1}}},
       true,
       std::nullopt,
       2,
       "Succeeded",
       1},
      {"429, then the deployment", {{{"action", "status"}, {"code", 429}}}, true, std::nullopt, 2, "Succeeded", 1},
      {"500 until the attempts are used up",
       {{{"action", "status"}, {"code", 500}, {"body", "boom"}, {"count", 5}}},
       true,
       "Transport",
       3,
       "Pending",
       0},
      {"closed before the deployment, resent", {{{"action", "close_before"}}}, true, std::nullopt, 1, "Succeeded", 1},
      {"applied, the reply lost, resent under the key",
       {{{"action", "close_after"}}},
       true,
       std::nullopt,
       1,
       "Succeeded",
       1},
      {"applied, the reply lost, no key: not resent",
       {{{"action", "close_after"}}},
       false,
       "Transport",
       1,
       "Pending",
       1},
      {"slower than the timeout, resent under the key",
       {{{"action", "delay"}, {"ms", 1500}}},
       true,
       std::nullopt,
       2,
       "Succeeded",
       1},
      {"applied, a reply that is not JSON, resent under the key",
       {{{"action", "bad_reply"}}},
       true,
       std::nullopt,
       2,
       "Succeeded",
       1},
  };
  const auto title_of = [](std::size_t i) { return "fault" + std::to_string(i + 1) + "x"; };
  std::vector<json> lines;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string id = "fa_" + std::to_string(i + 1);
    const json key = rows[i].keyed ? json("idem_" + id) : json(nullptr);
    lines.push_back(create_page(ws, id, title_of(i), key));
    for (json fault : rows[i].faults) {
      fault["match"] = "\"request_id\":\"req_" + id + "\"";
      proxy.inject({fault});
    }
  }
  const auto applied = [&](std::size_t i) {
    const RelayRun found =
        send({query(ws, "search_pages", {{"type", "SearchPages"}, {"text", title_of(i)}, {"limit", 10}})});
    EXPECT_EQ(found.lines.size(), 1U) << found.out << found.err;
    return found.lines.empty() ? -1 : static_cast<int>(found.lines[0].value("value", json::array()).size());
  };
  // The proxy is another address: its runs keep a store of their own. One command per request, so that
  // each fault meets its own command (faults on a batch: below).
  const std::string options = " --audit faults.db --max-attempts 3 --timeout 700 --max-batch 1";
  const RelayRun first = relay("--send " + proxy.url() + options, lines);
  EXPECT_EQ(first.status, 1) << first.err;
  ASSERT_EQ(first.lines.size(), rows.size()) << first.out << first.err;
  const auto store = stored("faults.db");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.reason);
    const json& out = first.lines[i];
    EXPECT_EQ(out["attempts"], row.attempts) << out.dump();
    EXPECT_EQ(out["ok"], !row.error_kind.has_value()) << out.dump();
    EXPECT_EQ(error_kind(out), row.error_kind.value_or("")) << out.dump();
    const std::string log_id = "clog_fa_" + std::to_string(i + 1);
    ASSERT_TRUE(store.contains(log_id));
    EXPECT_EQ(store.at(log_id)["command_log"]["status"], row.command_status);
    EXPECT_EQ(applied(i), row.applied);
  }

  // A second run: the Pending command with a key goes on and is applied once; the one without a key that
  // the deployment may have applied is not sent again, and stays applied once.
  const RelayRun again = relay("--send " + proxy.url() + options, lines);
  ASSERT_EQ(again.lines.size(), rows.size()) << again.out << again.err;
  EXPECT_EQ(again.lines[4]["ok"], true) << again.lines[4].dump();
  EXPECT_EQ(applied(4), 1);
  EXPECT_EQ(error_kind(again.lines[7]), "Transport") << again.lines[7].dump();
  EXPECT_EQ(applied(7), 1);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_LE(applied(i), 1) << rows[i].reason;
  }
}

// A send killed at random points, then run to its end: every command applied exactly once by the
// deployment, and each stored Succeeded. The kills come once the run has written a random number of
// lines, so they fall before the first send, between sends and near the end, and the commands go in
// batches (the default), so that kills fall inside a batch too.
TEST_F(DeploymentSend, KilledAtRandomPointsThenRunToTheEndAppliesEveryCommandOnce) {
  constexpr int kCommands = 160;
  constexpr int kWorkspaces = 4;
  std::vector<json> setup;
  for (int w = 0; w < kWorkspaces; ++w) {
    setup.push_back(create_workspace("ws_kill_" + std::to_string(w), "kl_ws_" + std::to_string(w)));
  }
  ASSERT_EQ(send(setup, "setup.db").status, 0);
  std::vector<json> lines;
  for (int n = 0; n < kCommands; ++n) {
    const std::string id = "kl_" + std::to_string(n);
    lines.push_back(
        create_page("ws_kill_" + std::to_string(n % kWorkspaces), id, "kill" + std::to_string(n) + "x", "idem_" + id));
  }
  std::string input;
  for (const json& line : lines) {
    input += line.dump() + "\n";
  }
  std::ofstream(dir_ / "batch.jsonl", std::ios::binary) << input;
  const auto lines_written = [&] {
    std::ifstream out(dir_ / "out.txt", std::ios::binary);
    return std::count(std::istreambuf_iterator<char>(out), std::istreambuf_iterator<char>(), '\n');
  };
  std::mt19937 random(20261218);
  for (int kill = 0; kill < 4; ++kill) {
    const auto after = std::uniform_int_distribution<long>(0, kCommands - 1)(random);
    SCOPED_TRACE("killed after " + std::to_string(after) + " lines");
    fs::remove(dir_ / "out.txt");  // the count starts from this run's lines
    const pid_t pid = start_relay("--send " + deployment_->url() + " --parallel 4 --audit audit.db batch.jsonl");
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (lines_written() < after && std::chrono::steady_clock::now() < deadline &&
           ::waitpid(pid, &status, WNOHANG) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(varnel_test::wait_for_exit(pid, std::chrono::seconds(10)));
  }
  const RelayRun last = relay("--send " + deployment_->url() + " --parallel 4 --audit audit.db batch.jsonl");
  EXPECT_EQ(last.status, 0) << last.err;
  ASSERT_EQ(last.lines.size(), static_cast<std::size_t>(kCommands));
  for (const json& line : last.lines) {
    EXPECT_EQ(line["ok"], true) << line.dump();
  }
  const auto store = stored();
  EXPECT_EQ(store.size(), static_cast<std::size_t>(kCommands));
  for (const auto& [id, row] : store) {
    EXPECT_EQ(row["command_log"]["status"], "Succeeded") << id;
  }
  // Each page is there once: one hit for each title.
  std::vector<json> searches;
  for (int n = 0; n < kCommands; ++n) {
    searches.push_back(query("ws_kill_" + std::to_string(n % kWorkspaces), "search_pages",
                             {{"type", "SearchPages"}, {"text", "kill" + std::to_string(n) + "x"}, {"limit", 10}}));
  }
  const RelayRun found = send(searches, "searches.db");
  ASSERT_EQ(found.lines.size(), searches.size()) << found.err;
  for (std::size_t n = 0; n < found.lines.size(); ++n) {
    EXPECT_EQ(found.lines[n].value("value", json::array()).size(), 1U) << "page " << n << ": " << found.lines[n].dump();
  }
}

// What a deployment's tables hold, made comparable with another's: each document id replaced by its table
// and its place in it wherever it appears (in references and in the texts that hold them), the times and
// the digests of commands (which hash the ids) left out.
json comparable_tables(const json& tables) {
  std::vector<std::pair<std::string, std::string>> ids;
  for (const auto& [table, documents] : tables.items()) {
    for (std::size_t n = 0; n < documents.size(); ++n) {
      ids.emplace_back(documents[n]["_id"].get<std::string>(), table + "#" + std::to_string(n));
    }
  }
  // Longer ids first, so that no id is replaced inside a longer one.
  std::ranges::sort(ids, [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  const std::function<json(const json&)> walk = [&](const json& value) -> json {
    if (value.is_object()) {
      json out = json::object();
      for (const auto& [name, member] : value.items()) {
        if (name != "_creationTime" && name != "digest" && !name.ends_with("_at")) {
          out[name] = walk(member);
        }
      }
      return out;
    }
    if (value.is_array()) {
      json out = json::array();
      for (const json& each : value) {
        out.push_back(walk(each));
      }
      return out;
    }
    if (value.is_string()) {
      std::string text = value.get<std::string>();
      for (const auto& [id, name] : ids) {
        for (std::size_t at = text.find(id); at != std::string::npos; at = text.find(id, at + name.size())) {
          text.replace(at, id.size(), name);
        }
      }
      return text;
    }
    return value;
  };
  return walk(tables);
}

// One input sent with each command alone (--max-batch 1) and in batches, to two fresh deployments: the
// same tables and trails, apart from times and ids. The input mixes what a batch must carry as each would
// go alone: commands refused in the middle (a missing parent, a key used for another command, a name no
// function carries out), a command without a key (it goes alone, between batches), two workspaces at once,
// and then commands on the pages the first part made.
TEST_F(DeploymentSend, BatchedOrEachAloneTheDeploymentEndsTheSame) {
  const auto first_part = [](const std::string& ws) {
    std::vector<json> lines = {create_workspace(ws, ws + "_w")};
    for (int n = 1; n <= 12; ++n) {
      const std::string id = ws + "_p" + std::to_string(n);
      json line = create_page(ws, id, "页" + std::to_string(n), n == 7 ? json(nullptr) : json("idem_" + id));
      if (n == 3) {
        line["command"]["payload"]["parent_page_id"] = "no_such_page";
      } else if (n == 5) {
        line["command"]["idempotency_key"] = "idem_" + ws + "_p2";  // used by p2 for another command
      } else if (n == 9) {
        line["command"]["name"] = "create_pages";
      }
      lines.push_back(line);
    }
    return lines;
  };
  const auto second_part = [](const std::string& ws, const std::string& page) {
    std::vector<json> lines;
    for (int n = 1; n <= 6; ++n) {
      const std::string id = ws + "_b" + std::to_string(n);
      lines.push_back(command(ws, "insert_block", id,
                              {{"type", "InsertBlock"},
                               {"page_id", page},
                               {"block_type", "paragraph"},
                               {"content_json", R"({"text":"段)" + std::to_string(n) + R"("})"}},
                              "idem_" + id));
    }
    lines.push_back(save(ws, ws + "_s1", page, 1, R"({"doc":"一"})"));
    lines.push_back(save(ws, ws + "_s2", page, 1, R"({"doc":"stale"})"));  // Conflict: revision 2 now
    lines.push_back(command(ws, "documents.title.update", ws + "_t1",
                            {{"type", "UpdatePageTitle"}, {"page_id", page}, {"title", "改"}}, "idem_" + ws + "_t1"));
    return lines;
  };
  std::map<std::string, json> ends;
  std::map<std::string, std::vector<json>> outputs;
  for (const std::string batches : {"1", "100"}) {
    SCOPED_TRACE("--max-batch " + batches);
    const LocalDeployment fresh;
    ASSERT_GT(fresh.port(), 0);
    // Through a proxy that counts the requests.
    const varnel_test::LocalBackend proxy(varnel_test::BackendOptions{.upstream = fresh.url()});
    ASSERT_GT(proxy.port(), 0);
    const std::string send = "--send " + proxy.url() + " --max-batch " + batches + " --audit " + batches + ".db";
    std::size_t commands = 0;
    // One workspace after the other, so that both deployments make their documents in the same order.
    for (const std::string ws : {"ws_a", "ws_b"}) {
      // The first command of each run is held on the way, so that the others wait behind it.
      for (const std::string& first : {ws + "_w", ws + "_b1"}) {
        proxy.inject({{{"action", "delay"}, {"ms", 300}, {"match", "\"request_id\":\"req_" + first + "\""}}});
      }
      const std::vector<json> lines = first_part(ws);
      const RelayRun first = relay(send, lines);
      ASSERT_EQ(first.lines.size(), lines.size()) << first.out << first.err;
      const std::vector<json> more = second_part(ws, created_id(first.lines[1]));
      const RelayRun second = relay(send, more);
      ASSERT_EQ(second.lines.size(), more.size()) << second.out << second.err;
      for (const RelayRun* run : {&first, &second}) {
        commands += run->lines.size();
        for (json line : run->lines) {
          line.erase("value");  // holds ids; the tables hold the same
          outputs[batches].push_back(line);
        }
      }
    }
    const std::size_t requests = proxy.applied()["forwarded"].get<std::size_t>();
    if (batches == "1") {
      EXPECT_EQ(requests, commands);
    } else {
      EXPECT_LT(requests, commands / 2) << "the commands behind the first of each run go in batches";
    }
    const json tables = fresh.tables();
    ASSERT_TRUE(tables.is_object()) << tables.dump();
    EXPECT_EQ(tables["pages"].size(), 18U) << "twelve creates in each workspace, three of them refused";
    ends[batches] = comparable_tables(tables);
  }
  ASSERT_EQ(outputs["100"].size(), outputs["1"].size());
  for (std::size_t i = 0; i < outputs["1"].size(); ++i) {
    EXPECT_EQ(outputs["100"][i], outputs["1"][i]) << i;
  }
  for (const auto& [table, documents] : ends["1"].items()) {
    SCOPED_TRACE(table);
    EXPECT_EQ(ends["100"][table], documents);
  }
}

// A batch whose request or reply is lost, or whose reply is broken, is sent again whole: the deployment's
// keys make each of its commands apply once, and each command's line counts the batch's attempts.
TEST_F(DeploymentSend, ABatchLostOnTheWayIsResentWholeAndEachCommandAppliesOnce) {
  const std::string ws = "ws_batch_faults";
  ASSERT_EQ(send({create_workspace(ws, "bf_ws")}).status, 0);
  const varnel_test::LocalBackend proxy(varnel_test::BackendOptions{.upstream = deployment_->url()});
  ASSERT_GT(proxy.port(), 0);
  struct Row {
    const char* reason;
    json fault;
    // The attempts of each command of the batch: a connection closed on the way is resent by the transport
    // itself on a new one, within its one attempt.
    int attempts;
  };
  const std::vector<Row> rows = {
      {"closed before the deployment", {{"action", "close_before"}}, 1},
      {"applied, the reply lost", {{"action", "close_after"}}, 1},
      {"applied, a reply that is not JSON", {{"action", "bad_reply"}}, 2},
      {"overloaded", {{"action", "status"}, {"code", 503}, {"body", "busy"}}, 2},
  };
  for (std::size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(rows[r].reason);
    // The first command has no key, so it goes alone, and it is held on the way, so that the keyed ones
    // behind it all wait and make the batch that meets the fault.
    std::vector<json> lines;
    for (int n = 0; n < 6; ++n) {
      const std::string id = "bf_" + std::to_string(r) + "_" + std::to_string(n);
      lines.push_back(create_page(ws, id, "bf" + std::to_string(r) + "x" + std::to_string(n) + "y",
                                  n == 0 ? json(nullptr) : json("idem_" + id)));
    }
    json fault = rows[r].fault;
    fault["match"] = R"("path":"batch:run")";
    const json first_held = {
        {"action", "delay"}, {"ms", 400}, {"match", "\"request_id\":\"req_bf_" + std::to_string(r) + "_0\""}};
    proxy.inject({first_held, fault});
    const auto requests_before = proxy.applied()["requests"].get<std::size_t>();
    const RelayRun run = relay("--send " + proxy.url() + " --audit faults-" + std::to_string(r) + ".db", lines);
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.lines.size(), lines.size()) << run.out << run.err;
    for (std::size_t n = 0; n < run.lines.size(); ++n) {
      EXPECT_EQ(run.lines[n]["ok"], true) << run.lines[n].dump();
      EXPECT_EQ(run.lines[n]["attempts"], n == 0 ? 1 : rows[r].attempts) << run.lines[n].dump();
    }
    const auto requests = proxy.applied()["requests"].get<std::size_t>();
    EXPECT_EQ(requests - requests_before, 3U)
        << "the first command, then the batch twice: met by its fault, and resent";
    for (int n = 0; n < 6; ++n) {
      const RelayRun found = send({query(ws, "search_pages",
                                         {{"type", "SearchPages"},
                                          {"text", "bf" + std::to_string(r) + "x" + std::to_string(n) + "y"},
                                          {"limit", 10}})},
                                  "searches.db");
      ASSERT_EQ(found.lines.size(), 1U) << found.err;
      EXPECT_EQ(found.lines[0].value("value", json::array()).size(), 1U) << "page " << n << " applied once";
    }
  }
}

// A store answers for the deployment that answered its commands, and no other: a run to another address
// (a deployment restarted on another port, here a proxy) is refused before anything is sent or answered
// from the store, and says what to do. A run that no function answered (a wrong path) ties nothing.
TEST_F(DeploymentSend, AStoreMadeForOneDeploymentIsRefusedForAnother) {
  const std::string ws = "ws_tied";
  const varnel_test::LocalBackend other(varnel_test::BackendOptions{.upstream = deployment_->url()});
  ASSERT_GT(other.port(), 0);
  const std::vector<json> input = {create_workspace(ws, "td_1"), create_page(ws, "td_2", "绑定", "idem_td_2")};
  const RelayRun wrong = relay("--send " + other.url() + "/v1 --audit tied.db", input);
  EXPECT_EQ(wrong.status, 1) << "no function answered: " << wrong.err;
  const RelayRun sent = send(input, "tied.db");
  ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
  const int requests_before = other.applied()["requests"];

  const RelayRun refused = relay("--send " + other.url() + " --audit tied.db", input);
  EXPECT_EQ(refused.status, 6);
  EXPECT_TRUE(refused.lines.empty()) << refused.out;
  EXPECT_NE(refused.err.find("made for the deployment \"" + deployment_->url() + "\", not \"" + other.url() + "\""),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("--audit ANOTHER.db"), std::string::npos) << refused.err;
  EXPECT_EQ(other.applied()["requests"], requests_before) << "nothing was sent";
  const RelayRun resend = relay("--send " + other.url() + " --resend-pending --audit tied.db");
  EXPECT_EQ(resend.status, 6) << resend.err;
  EXPECT_EQ(send(input, "tied.db").status, 0) << "the deployment it was made for is still served";
}

// An operator watches a send: --list reads the store beside the run that holds it, each command as the
// run last committed it, while a reply is still out.
TEST_F(DeploymentSend, ListReadsTheStoreWhileASendRuns) {
  const std::string ws = "ws_watched";
  const varnel_test::LocalBackend proxy(varnel_test::BackendOptions{.upstream = deployment_->url()});
  ASSERT_GT(proxy.port(), 0);
  proxy.inject({{{"action", "delay"}, {"ms", 4000}, {"match", "\"request_id\":\"req_wt_2\""}}});
  std::string input;
  for (const json& line : {create_workspace(ws, "wt_1"), create_page(ws, "wt_2", "看着", "idem_wt_2")}) {
    input += line.dump() + "\n";
  }
  std::ofstream(dir_ / "watched.jsonl", std::ios::binary) << input;
  const pid_t pid = start_relay("--send " + proxy.url() + " --audit watched.db --max-batch 1 watched.jsonl");
  ASSERT_GT(pid, 0);
  // The first line is out once its outcome is committed; the second waits for its slow reply.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (slurp(dir_ / "out.txt").find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const RelayRun listed = relay("--list --format json --audit watched.db");
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the send still runs while it is listed";
  EXPECT_EQ(listed.status, 0) << listed.err;
  ASSERT_EQ(listed.lines.size(), 2U) << listed.out << listed.err;
  EXPECT_EQ(listed.lines[0]["command_log"]["status"], "Succeeded");
  EXPECT_EQ(listed.lines[1]["command_log"]["status"], "Pending") << "its reply is still out";
  EXPECT_TRUE(varnel_test::wait_for_exit(pid, std::chrono::seconds(60), &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(dir_ / "err.txt");
  const RelayRun after = relay("--list --format json --audit watched.db");
  ASSERT_EQ(after.lines.size(), 2U) << after.err;
  EXPECT_EQ(after.lines[1]["command_log"]["status"], "Succeeded");
}

}  // namespace
}  // namespace varnel_relay
