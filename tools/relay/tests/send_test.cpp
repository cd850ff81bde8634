// varnel-relay --send and --list, run as a subprocess against the local backend.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/audit_store.hpp"
#include "local_backend.hpp"
#include "send_cli.hpp"
#include "test_support.hpp"

namespace varnel_relay {
namespace {

using nlohmann::json;
using testing::kToken;
using varnel_test::LocalBackend;
namespace fs = std::filesystem;

// Waits up to ten seconds for `done()`.
template <class Done>
bool eventually(Done done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Runs SQL on a closed store file with a connection of its own, as an operator's tool would.
void run_sql(const fs::path& file, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

struct ProcessResult {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<json> parsed(const std::string& output) {
  std::vector<json> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(json::parse(line, nullptr, false));
    EXPECT_FALSE(lines.back().is_discarded()) << line;
  }
  return lines;
}

// An output line without its "from_store", which tells a line first written from the same line replayed.
json without_origin(json line) {
  line.erase("from_store");
  return line;
}

// "1 command was" or "N commands were", as the message of a stop counts the answers not recorded.
std::string answered_count(int n) { return n == 1 ? "1 command was" : std::to_string(n) + " commands were"; }

// One command line of workspace `workspace`, told apart by `n`, to be applied (numbered_command).
json command(int n, const std::string& workspace = "ws_1", bool keyed = true) {
  return numbered_command(n, workspace, keyed);
}

// A fault for the request of command(n) only.
json fault_for(int n, json fault) {
  fault["match"] = "\"request_id\":\"req_" + std::to_string(n) + "\"";
  return fault;
}

class SendCli : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / ("varnel_send_" + std::string(test->name()) + "_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (std::getenv("VARNEL_KEEP_TEST_DIR") == nullptr) {
      fs::remove_all(dir_);
    }
  }

  [[nodiscard]] fs::path path(const std::string& name) const { return dir_ / name; }

  // Runs the binary in the test's folder with `args` and the lines on standard input, for at most two minutes.
  ProcessResult run(const std::string& args, const std::vector<json>& lines = {}) const {
    std::string input;
    for (const json& line : lines) {
      input += line.dump() + "\n";
    }
    std::ofstream(path("stdin.jsonl"), std::ios::binary) << input;
    const std::string command = "cd '" + dir_.string() + "' && timeout -s KILL 120 '" + VARNEL_RELAY_BINARY + "' " +
                                args + " < stdin.jsonl > stdout.txt 2> stderr.txt";
    const int raw = std::system(command.c_str());
    return {.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1,
            .out = slurp(path("stdout.txt")),
            .err = slurp(path("stderr.txt"))};
  }

  // Starts the binary in the test's folder with `args`, its output to out.txt and err.txt.
  [[nodiscard]] pid_t spawn(const std::string& args) const {
    const std::string shell =
        "cd '" + dir_.string() + "' && exec '" + VARNEL_RELAY_BINARY + "' " + args + " > out.txt 2> err.txt";
    std::vector<char*> argv = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(shell.c_str()),
                               nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ), 0);
    return pid;
  }

  // Runs the binary in the test's folder with `args` and the lines on standard input, its standard output
  // and standard error on one terminal `columns` wide, for at most two minutes; gives what the terminal
  // was sent.
  [[nodiscard]] std::string run_on_terminal(const std::string& args, const std::vector<json>& lines,
                                            unsigned short columns) const {
    write_lines("stdin.jsonl", lines);
    int controller = -1;
    int terminal = -1;
    termios raw{};
    ::cfmakeraw(&raw);  // bytes as written: no CR added before each LF
    winsize size{.ws_row = 24, .ws_col = columns, .ws_xpixel = 0, .ws_ypixel = 0};
    if (::openpty(&controller, &terminal, nullptr, &raw, &size) != 0) {
      ADD_FAILURE() << "no terminal: " << std::strerror(errno);
      return {};
    }
    const std::string shell = "cd '" + dir_.string() + "' && exec timeout -s KILL 120 '" + VARNEL_RELAY_BINARY + "' " +
                              args + " < stdin.jsonl";
    std::vector<char*> argv = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(shell.c_str()),
                               nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, terminal, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, terminal, STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, controller);
    posix_spawn_file_actions_addclose(&actions, terminal);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(terminal);
    std::string received;
    std::array<char, 4096> chunk{};
    for (;;) {  // until the last writer is gone (EIO) or the run's own bound ended it
      const ssize_t got = ::read(controller, chunk.data(), chunk.size());
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        break;
      }
      received.append(chunk.data(), static_cast<std::size_t>(got));
    }
    ::close(controller);
    int status = 0;
    EXPECT_TRUE(varnel_test::wait_for_exit(pid, std::chrono::seconds(130), &status));
    return received;
  }

  static void kill_now(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    EXPECT_TRUE(varnel_test::wait_for_exit(pid, std::chrono::seconds(10), &status));
  }

  void write_lines(const std::string& name, const std::vector<json>& lines) const {
    std::string input;
    for (const json& line : lines) {
      input += line.dump() + "\n";
    }
    std::ofstream(path(name), std::ios::binary) << input;
  }

  dispatch::StoredCommand stored(int n) const { return stored_in("varnel-audit.db", n); }

  // Command n as the store `file` holds it.
  dispatch::StoredCommand stored_in(const std::string& file, int n) const {
    auto store = dispatch::AuditStore::open(path(file));
    EXPECT_TRUE(store.has_value());
    if (!store) {
      return {};
    }
    auto found = store->find("clog_cmd_" + std::to_string(n));
    EXPECT_TRUE(found.has_value() && found->has_value()) << n;
    return found && *found ? **found : dispatch::StoredCommand{};
  }

  // Runs `args` while the backend holds the third request for 1.5 s, sends SIGTERM once two lines are
  // out, and gives the lines written by the time the run ended; the run must end with 143.
  [[nodiscard]] std::vector<json> interrupted_at_the_third(const LocalBackend& backend, const std::string& args) const {
    backend.inject({fault_for(3, {{"action", "delay"}, {"ms", 1500}})});
    const pid_t pid = spawn(args);
    // The lines before the slow one are out while it is in flight.
    EXPECT_TRUE(eventually([&] { return parsed(slurp(path("out.txt"))).size() == 2; }));
    ::kill(pid, SIGTERM);
    int status = 0;
    EXPECT_TRUE(varnel_test::wait_for_exit(pid, std::chrono::seconds(30), &status));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 143);
    return parsed(slurp(path("out.txt")));
  }

  // How often the backend applied each key.
  static std::map<std::string, int> applied_keys(const LocalBackend& backend) {
    std::map<std::string, int> counts;
    const json seen = backend.applied();
    for (const json& entry : seen["applied"]) {
      ++counts[entry["key"].is_string() ? entry["key"].get<std::string>() : std::string("(none)")];
    }
    return counts;
  }

  // The backend applied `commands` keys, each once.
  static void expect_each_applied_once(const LocalBackend& backend, int commands) {
    const std::map<std::string, int> applied = applied_keys(backend);
    for (const auto& [key, count] : applied) {
      EXPECT_EQ(count, 1) << key;
    }
    EXPECT_EQ(applied.size(), static_cast<std::size_t>(commands));
  }

  fs::path dir_;
};

TEST_F(SendCli, EachFaultEndsInItsKindAttemptsAndStatusesAndAppliesAtMostOnce) {
  const LocalBackend backend;
  ASSERT_GT(backend.port(), 0);
  struct Row {
    const char* reason;
    std::vector<json> faults;
    bool keyed;
    std::optional<std::pair<std::string, std::string>> error;  // kind, message; none: success
    int attempts;
    const char* command_status;
    const char* event_status;
    int applied;
  };
  const std::string echo = std::string("bad token ") + kToken;
  const std::vector<Row> rows = {
      {"success", {}, true, std::nullopt, 1, "Succeeded", "Committed", 1},
      {"a function error",
       {{{"action", "function_error"}, {"message", "页面已删除"}, {"data", {{"code", "GONE"}}}}},
       true,
       std::pair{"Rejected", "页面已删除"},
       1,
       "Failed",
       "Rejected",
       0},
      {"a function that finds nothing",
       {{{"action", "function_error"},
         {"message", "没有这一页"},
         {"data", {{"kind", "NotFound"}, {"message", "没有这一页"}}}}},
       true,
       std::pair{"NotFound", "没有这一页"},
       1,
       "Failed",
       "Rejected",
       0},
      {"a function that finds a stale save",
       {{{"action", "function_error"}, {"message", "stale"}, {"data", {{"kind", "Conflict"}, {"message", "stale"}}}}},
       true,
       std::pair{"Conflict", "stale"},
       1,
       "Failed",
       "Rejected",
       0},
      {"unauthorized",
       {{{"action", "status"}, {"code", 401}, {"body", "no"}}},
       true,
       std::pair{"Unauthorized", "HTTP 401: no"},
       1,
       "Failed",
       "Rejected",
       0},
      {"a reply that echoes the token",
       {{{"action", "status"}, {"code", 400}, {"body", echo}}},
       true,
       std::pair{"Rejected", "HTTP 400: bad token [redacted]"},
       1,
       "Failed",
       "Rejected",
       0},
      {"503 with Retry-After, then success",
       {{{"action", "status"}, {"code", 503}, {"retry_after", 1}}},
       true,
       std::nullopt,
       2,
       "Succeeded",
       "Committed",
       1},
      {"429, then success",
       {{{"action", "status"}, {"code", 429}}},
       true,
       std::nullopt,
       2,
       "Succeeded",
       "Committed",
       1},
      {"500 until the attempts are used up",
       {{{"action", "status"}, {"code", 500}, {"body", "boom"}, {"count", 5}}},
       true,
       std::pair{"Transport", "HTTP 500: boom; still Pending: run again with the same input to send it again"},
       3,
       "Pending",
       "Pending",
       0},
      // A keyed request on the kept connection is resent by the transport itself, within its one attempt.
      {"closed before applying, resent",
       {{{"action", "close_before"}}},
       true,
       std::nullopt,
       1,
       "Succeeded",
       "Committed",
       1},
      {"applied, reply lost, resent under the key",
       {{{"action", "close_after"}}},
       true,
       std::nullopt,
       1,
       "Succeeded",
       "Committed",
       1},
      {"applied, reply lost, no key: not resent",
       {{{"action", "close_after"}}},
       false,
       std::pair{"Transport",
                 "connection lost: the connection closed before a reply (not resent: the backend may have applied "
                 "it and the request has no idempotency key); check the deployment, then --resolve "
                 "clog_cmd_12=applied or =not-applied"},
       1,
       "Pending",
       "Pending",
       1},
      {"slower than the timeout, resent under the key",
       {{{"action", "delay"}, {"ms", 1500}}},
       true,
       std::nullopt,
       2,
       "Succeeded",
       "Committed",
       1},
      {"a reply that is not JSON, resent under the key",
       {{{"action", "bad_reply"}}},
       true,
       std::nullopt,
       2,
       "Succeeded",
       "Committed",
       1},
  };
  std::vector<json> lines;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const int n = static_cast<int>(i) + 1;
    lines.push_back(command(n, "ws_1", rows[i].keyed));
    for (const json& fault : rows[i].faults) {
      backend.inject({fault_for(n, fault)});
    }
  }
  const ProcessResult result = run("--send " + backend.url() + " --max-batch 1 --max-attempts 3 --timeout 700", lines);
  EXPECT_EQ(result.status, 1) << result.err;
  // Of the 7 not answered, 5 failed for good; 2 stay Pending: one for the next run, one (no key, maybe
  // applied) for --resolve. Each next step is named.
  EXPECT_EQ(result.err,
            "varnel-relay: sent 14 (7 succeeded, 5 failed, 2 still Pending, 5 resent within this run), 0 from store "
            "(0 failed then), 0 checked, 0 refused, 0 not sent\n"
            "varnel-relay: 1 command is still Pending, without an answer: run again with the same input to send it\n"
            "varnel-relay: 1 command may have been applied and carries no idempotency key, so no run sends it again: "
            "check the deployment, then --resolve ID=applied or --resolve ID=not-applied (its line names the ID)\n"
            "varnel-relay: 1 command was refused as Unauthorized: with the right token, --send URL --resend-failed "
            "sends it again (a rerun of the input only repeats the stored refusal)\n");
  const std::vector<json> outputs = parsed(result.out);
  ASSERT_EQ(outputs.size(), rows.size()) << result.out;
  std::map<std::string, int> applied = applied_keys(backend);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const int n = static_cast<int>(i) + 1;
    SCOPED_TRACE(row.reason);
    const json& out = outputs[i];
    EXPECT_EQ(out["line"], n);
    EXPECT_EQ(out["function"], "pages:create");
    EXPECT_EQ(out["attempts"], row.attempts);
    EXPECT_EQ(out["from_store"], false);
    EXPECT_EQ(out["ok"], !row.error.has_value());
    if (row.error) {
      EXPECT_EQ(out["error"]["kind"], row.error->first);
      EXPECT_EQ(out["error"]["message"], row.error->second);
    } else {
      EXPECT_EQ(out["value"]["path"], "pages:create");
    }
    const dispatch::StoredCommand record = stored(n);
    EXPECT_EQ(to_string(record.command_log.status), row.command_status);
    EXPECT_EQ(to_string(record.domain_event.status), row.event_status);
    EXPECT_EQ(record.attempts, static_cast<std::uint32_t>(row.attempts));
    EXPECT_EQ(record.command_log.finished_at.has_value(), std::string(row.command_status) != "Pending");
    EXPECT_EQ(applied[row.keyed ? "idem_" + std::to_string(n) : "(none)"], row.applied);
  }
  EXPECT_EQ(outputs[1]["error"]["data"], json({{"code", "GONE"}}));

  // The token is in no output, no error and no byte of the store.
  for (const fs::path& file : {path("stdout.txt"), path("stderr.txt"), path("varnel-audit.db")}) {
    EXPECT_EQ(slurp(file).find(kToken), std::string::npos) << file;
  }
  EXPECT_EQ(backend.applied().dump().find(kToken), std::string::npos);

  // A second run sends only what is still Pending: finished commands keep their stored outcome.
  const int requests_before = backend.applied()["requests"];
  const ProcessResult again = run("--send " + backend.url() + " --max-batch 1 --max-attempts 3 --timeout 700", lines);
  EXPECT_EQ(again.status, 1) << again.err;
  const std::vector<json> second = parsed(again.out);
  ASSERT_EQ(second.size(), rows.size());
  // The finished ones are answered from the store, kind and data as first given.
  // An Unauthorized one also names the way to send it again: a rerun repeats the stored refusal.
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(second[i]["from_store"], true) << i;
    json first = without_origin(outputs[i]);
    if (first.contains("error") && first["error"]["kind"] == "Unauthorized") {
      first["error"]["message"] = first["error"]["message"].get<std::string>() +
                                  "; stored by an earlier run and not sent again: with the right token, "
                                  "--resend-failed sends it";
    }
    EXPECT_EQ(without_origin(second[i]), first) << i;
  }
  // Only the Pending command with a key is sent again; the one without a key is answered from the store.
  // Its attempts of the first run are not counted as resent within this one.
  EXPECT_EQ(again.err,
            "varnel-relay: sent 1 (1 succeeded, 0 failed, 0 still Pending, 1 resent within this run), 13 from store "
            "(6 failed then), 0 checked, 0 refused, 0 not sent\n"
            "varnel-relay: 1 command may have been applied and carries no idempotency key, so no run sends it again: "
            "check the deployment, then --resolve ID=applied or --resolve ID=not-applied (its line names the ID)\n"
            "varnel-relay: 1 command was refused as Unauthorized (now or by an earlier run): with the right token, "
            "--send URL --resend-failed sends it again (a rerun of the input only repeats the stored refusal)\n");
  // The Pending command with a key goes on (two more 500s, then success); the one without a key that the
  // backend may have applied is not sent again.
  EXPECT_EQ(backend.applied()["requests"].get<int>() - requests_before, 3);
  EXPECT_EQ(second[8]["ok"], true);
  EXPECT_EQ(second[8]["attempts"], 6);
  EXPECT_EQ(to_string(stored(9).command_log.status), "Succeeded");
  EXPECT_EQ(second[11]["error"]["message"],
            "not resent: an earlier attempt may have been applied and the request has no idempotency key; check the "
            "deployment, then --resolve clog_cmd_12=applied or =not-applied");
  EXPECT_EQ(applied_keys(backend)["(none)"], 1);
}

TEST_F(SendCli, ATokenThatIsNotAHeaderValueIsRefusedBeforeAnythingIsStoredOrSent) {
  const LocalBackend backend;
  ASSERT_GT(backend.port(), 0);
  // A token that adds a header, and one that carries a whole second request after an empty first one.
  const std::string smuggled = R"({"path":"pages:create","args":{"idempotency_key":"smuggled"},"format":"json"})";
  const std::vector<std::string> bad_tokens = {
      "secret \r\n X-Injected: yes",
      "s\r\nContent-Length: 0\r\n\r\nPOST /api/mutation HTTP/1.1\r\nContent-Length: " +
          std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled + "POST /x HTTP/1.1\r\nX-Pad: ",
  };
  std::vector<json> lines = {command(1)};
  for (std::size_t i = 0; i < bad_tokens.size(); ++i) {
    json line = command(static_cast<int>(i) + 2);
    line["context"]["auth_token"] = bad_tokens[i];
    lines.push_back(line);
  }
  json query = {{"context", testing::full_context()}, {"query", testing::full_query()}};
  query["context"]["auth_token"] = bad_tokens[0];
  lines.push_back(query);
  json longest = command(5);
  longest["context"]["auth_token"] = std::string(8192, 'j');
  lines.push_back(longest);

  const ProcessResult result = run("--send " + backend.url(), lines);
  EXPECT_EQ(result.status, 1) << result.err;
  const std::vector<json> outputs = parsed(result.out);
  ASSERT_EQ(outputs.size(), lines.size());
  EXPECT_EQ(outputs[0]["ok"], true);
  for (std::size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(outputs[i], json({{"line", i + 1},
                                {"ok", false},
                                {"error",
                                 {{"kind", "Validation"},
                                  {"message",
                                   "not sent: auth_token is not a valid header value: it holds a control character "
                                   "or a line break"}}}}));
  }
  EXPECT_EQ(outputs[4]["ok"], true) << outputs[4];
  EXPECT_EQ(backend.applied()["requests"], 2);
  EXPECT_EQ(applied_keys(backend), (std::map<std::string, int>{{"idem_1", 1}, {"idem_5", 1}}));
  auto store = dispatch::AuditStore::open(path("varnel-audit.db"));
  ASSERT_TRUE(store.has_value()) << store.error();
  for (const char* id : {"clog_cmd_2", "clog_cmd_3"}) {
    EXPECT_FALSE(store->find(id)->has_value()) << id;
  }
  store = std::unexpected(dispatch::StoreError{});
  for (const fs::path& file : {path("stdout.txt"), path("stderr.txt"), path("varnel-audit.db")}) {
    EXPECT_EQ(slurp(file).find("Inject"), std::string::npos) << file;
    EXPECT_EQ(slurp(file).find("smuggled"), std::string::npos) << file;
  }
}

// Where the token is missing or its file cannot be read, the message says which and why.
TEST_F(SendCli, AMissingTokenIsWarnedOfAndAnUnreadableTokenFileNamesItsReason) {
  ::unsetenv("VARNEL_AUTH_TOKEN");
  const LocalBackend backend;
  ASSERT_GT(backend.port(), 0);
  json first = command(1);
  first["context"].erase("auth_token");
  json second = command(2);
  second["context"].erase("auth_token");
  // Lines of their own token need no warning; the first without one is named, once for the run.
  const ProcessResult bare = run("--send " + backend.url(), {command(3), first, second});
  EXPECT_EQ(bare.status, 0) << bare.err;
  EXPECT_TRUE(
      bare.err.starts_with("varnel-relay: warning: line 2 has no auth_token, and neither VARNEL_AUTH_TOKEN nor "
                           "--auth-token-file gives one: it is sent without a token (and so are the other "
                           "lines without one)\nvarnel-relay: sent 3 "))
      << bare.err;
  EXPECT_EQ(run("--send " + backend.url(), {command(4)}).err.find("warning"), std::string::npos);
  const ProcessResult resent = run("--send " + backend.url() + " --resend-pending");
  EXPECT_TRUE(
      resent.err.starts_with("varnel-relay: warning: neither VARNEL_AUTH_TOKEN nor --auth-token-file gives a "
                             "token: the stored commands are sent without one\n"))
      << resent.err;

  fs::create_directories(path("folder"));
  std::ofstream(path("empty.txt")).flush();
  std::ofstream(path("blank.txt")) << "\n";
  struct Row {
    const char* reason;
    std::string file;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"missing", "missing.txt", "cannot read the token file missing.txt: No such file or directory"},
      {"a folder", "folder", "cannot read the token file folder: Is a directory"},
      {"empty", "empty.txt", "the token file empty.txt is empty"},
      {"a blank first line", "blank.txt", "the token file blank.txt is empty"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    for (const std::string mode : {"", " --resend-pending"}) {
      const ProcessResult result = run("--send " + backend.url() + mode + " --auth-token-file " + row.file, {first});
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "varnel-relay: " + row.error + "\n");
    }
  }
}

TEST_F(SendCli, TheTokenIsInNoFormInTheOutputTheStoreOrTheListAndAnswersStayJson) {
  const LocalBackend backend;
  ASSERT_GT(backend.port(), 0);
  const std::string token = "Zq\"se\\cret-91c4";  // Zq"se\cret-91c4
  const std::string escaped = json(token).dump();
  const std::string escaped_body = escaped.substr(1, escaped.size() - 2);  // Zq\"se\\cret-91c4
  const std::vector<json> faults = {
      {{"action", "status"}, {"code", 400}, {"body", R"({"echo":"Bearer )" + escaped_body + R"("})"}},
      {{"action", "function_error"}, {"message", "bad token " + token}, {"data", {{token, token}}}},
      {{"action", "status"}, {"code", 401}, {"body", std::string(1015, 'x') + token + std::string(200, 'y')}},
  };
  std::vector<json> lines;
  for (std::size_t i = 0; i < faults.size(); ++i) {
    const int n = static_cast<int>(i) + 1;
    json line = command(n);
    line["context"]["auth_token"] = token;
    lines.push_back(line);
    backend.inject({fault_for(n, faults[i])});
  }
  // A token of one digit: the values {"seq":1,...} and {"seq":2,...} keep their numbers.
  for (int n = 4; n <= 5; ++n) {
    json line = command(n);
    line["context"]["auth_token"] = "1";
    lines.push_back(line);
  }
  const ProcessResult result = run("--send " + backend.url() + " --max-batch 1", lines);
  EXPECT_EQ(result.status, 1) << result.err;
  const std::vector<json> outputs = parsed(result.out);
  ASSERT_EQ(outputs.size(), lines.size()) << result.out;
  EXPECT_EQ(outputs[0]["error"]["message"], R"(HTTP 400: {"echo":"Bearer [redacted]"})");
  EXPECT_EQ(
      outputs[1]["error"],
      json({{"kind", "Rejected"}, {"message", "bad token [redacted]"}, {"data", {{"[redacted]", "[redacted]"}}}}));
  EXPECT_EQ(outputs[2]["error"]["message"], "HTTP 401: " + std::string(1015, 'x') + "[redacted");
  EXPECT_EQ(outputs[3]["value"], json({{"seq", 1}, {"path", "pages:create"}, {"key", "idem_4"}}));
  EXPECT_EQ(outputs[4]["value"], json({{"seq", 2}, {"path", "pages:create"}, {"key", "idem_5"}}));

  const ProcessResult listed = run("--list");
  EXPECT_EQ(listed.status, 0) << listed.err;
  const std::vector<json> records = parsed(listed.out);
  ASSERT_EQ(records.size(), 5U);
  EXPECT_EQ(records[3]["answer"], outputs[3]["value"]);
  EXPECT_EQ(records[1]["last_error"]["data"], outputs[1]["error"]["data"]);
  // The token, its JSON form and the part before a cut are nowhere.
  for (const fs::path& file : {path("stdout.txt"), path("stderr.txt"), path("varnel-audit.db")}) {
    const std::string bytes = slurp(file);
    for (const std::string& form : {token, escaped_body, token.substr(0, 5), escaped_body.substr(0, 6)}) {
      EXPECT_EQ(bytes.find(form), std::string::npos) << file << " holds " << form;
    }
  }
  EXPECT_EQ(result.out.find(token.substr(0, 5)), std::string::npos);
  EXPECT_EQ(result.out.find(escaped_body.substr(0, 6)), std::string::npos);
}

// The token file is read within the token's bound whatever it is, and one that its group or others can
// read is used with a warning that says how to make it private.
TEST_F(SendCli, TheTokenFileIsReadWithinItsBoundAndOneOthersCanReadIsWarnedOf) {
  const LocalBackend backend({.token = "right-token"});
  ASSERT_GT(backend.port(), 0);
  json line = command(1);
  line["context"].erase("auth_token");
  const std::string send = "--send " + backend.url() + " --auth-token-file ";

  std::ofstream(path("long.txt"), std::ios::binary) << std::string(8193, 'j') << "\nright-token\n";
  struct Refused {
    const char* reason;
    std::string file;
    std::string message;
  };
  const std::vector<Refused> refused = {
      {"a file with no end", "/dev/zero",
       R"(varnel-relay: the token file /dev/zero is refused: its first line is longer than 8192 bytes)"},
      {"a first line one byte too long", "long.txt",
       R"(varnel-relay: the token file long.txt is refused: its first line is longer than 8192 bytes)"},
      {"no such file", "missing.txt",
       "varnel-relay: cannot read the token file missing.txt: No such file or directory"},
  };
  for (const Refused& row : refused) {
    SCOPED_TRACE(row.reason);
    const ProcessResult result = run(send + row.file, {line});
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_EQ(result.err, row.message + "\n");
    EXPECT_EQ(result.out, "");
  }
  EXPECT_EQ(backend.applied()["requests"], 0);

  struct Readable {
    fs::perms perms;
    std::string warning;  // empty: none
  };
  const std::vector<Readable> modes = {
      {fs::perms::owner_read | fs::perms::owner_write, ""},
      {fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
       "varnel-relay: warning: the token file token.txt can be read by its group (mode 0640); make it private "
       "with: chmod 600 token.txt\n"},
      {fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
       "varnel-relay: warning: the token file token.txt can be read by others (mode 0644); make it private "
       "with: chmod 600 token.txt\n"},
  };
  int n = 1;
  for (const Readable& mode : modes) {
    SCOPED_TRACE(mode.warning);
    line = command(n++);
    line["context"].erase("auth_token");
    std::ofstream(path("token.txt"), std::ios::binary | std::ios::trunc) << "right-token\r\n";
    fs::permissions(path("token.txt"), mode.perms);
    const ProcessResult result = run(send + "token.txt", {line});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(parsed(result.out).at(0)["ok"], true) << result.out;
    // Said once, before the summary, and the run goes on.
    EXPECT_EQ(result.err.substr(0, mode.warning.size()), mode.warning);
    EXPECT_EQ(result.err.find("warning", mode.warning.size()), std::string::npos) << result.err;
  }
}

// A store row changed by hand into one this program never writes is reported as damaged by --list and by
// a resend, which send nothing and write no line that is not JSON.
TEST_F(SendCli, ARowChangedByHandIsReportedDamagedAndNeverSent) {
  const LocalBackend backend;
  ASSERT_GT(backend.port(), 0);
  // Without a key, its reply lost: Pending and marked may_have_applied. Then one that succeeds.
  const std::vector<json> lines = {command(1, "ws_1", false), command(2)};
  struct Row {
    const char* reason;
    std::string sql;
    std::string mode;  // --list or --resend-pending
    std::string command;
    std::string what;  // the damaged value, its column and what it should be
  };
  const std::vector<Row> rows = {
      {"a key written into the command sent without one",
       "UPDATE command_log SET sent_key = 'idem_forged' WHERE command_log_id = 'clog_cmd_1'", "--resend-pending",
       "clog_cmd_1", R"("idem_forged" in command_log.sent_key, which is not NULL, as its sent_body carries no key)"},
      {"the body of another function",
       R"(UPDATE command_log SET sent_body = replace(sent_body, '"pages:create"', '"pages:delete"') )"
       "WHERE command_log_id = 'clog_cmd_1'",
       "--resend-pending", "clog_cmd_1",
       "in command_log.sent_body, which is not the body sent for this command (its function, request and key)"},
      {"an answer that is not JSON", R"(UPDATE command_log SET answer = '{"id":' WHERE command_log_id = 'clog_cmd_2')",
       "--list", "clog_cmd_2", R"("{\"id\":" in command_log.answer, which is not JSON text)"},
      {"error data that is not JSON",
       "UPDATE command_log SET last_error_data = '{' WHERE command_log_id = 'clog_cmd_1'", "--list", "clog_cmd_1",
       R"("{" in command_log.last_error_data, which is not JSON text)"},
  };
  int store = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    const std::string file = "store" + std::to_string(++store) + ".db";
    backend.inject({fault_for(1, {{"action", "close_after"}})});
    ASSERT_EQ(run("--send " + backend.url() + " --audit " + file + " --max-attempts 1", lines).status, 1);
    ASSERT_TRUE(stored_in(file, 1).may_have_applied);
    run_sql(path(file), row.sql.c_str());
    const int requests = backend.applied()["requests"].get<int>();
    const ProcessResult result =
        run((row.mode == "--list" ? std::string() : "--send " + backend.url() + " ") + row.mode + " --audit " + file);
    EXPECT_EQ(result.status, 6) << result.err;
    EXPECT_NE(result.err.find("damaged: the row of command " + row.command + " holds "), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(row.what), std::string::npos) << result.err;
    EXPECT_EQ(backend.applied()["requests"].get<int>(), requests) << "nothing is sent";
    parsed(result.out);  // every line written is JSON
  }
}

// With standard output and standard error on one terminal, the progress line is taken off before each
// output line, so that every line on the screen is whole JSON; each drawing of it fits on one row.
TEST_F(SendCli, TheProgressLineLeavesOutputLinesWholeAndFitsTheTerminal) {
  const LocalBackend backend;
  ASSERT_GT(backend.port(), 0);
  std::vector<json> lines;
  for (int n = 1; n <= 4; ++n) {
    lines.push_back(command(n));
  }
  // Each answer after the first comes in a run of completions of its own, after a progress line.
  backend.inject({fault_for(2, {{"action", "delay"}, {"ms", 300}}), fault_for(3, {{"action", "delay"}, {"ms", 300}}),
                  fault_for(4, {{"action", "delay"}, {"ms", 300}})});
  constexpr unsigned short kColumns = 30;
  const std::string screen = run_on_terminal("--send " + backend.url() + " --max-batch 1", lines, kColumns);
  constexpr std::string_view kClear = "\r\x1b[K";
  // What each row shows at the end: the text after its last carriage return, the clearing taken off.
  std::vector<json> outputs;
  std::size_t drawn = 0;
  std::istringstream rows(screen);
  for (std::string row; std::getline(rows, row);) {
    for (std::size_t at = row.find(kClear); at != std::string::npos; at = row.find(kClear, at + 1)) {
      const std::size_t next = row.find('\r', at + 1);
      const std::string drawing =
          row.substr(at + kClear.size(), next == std::string::npos ? next : next - at - kClear.size());
      if (drawing.starts_with("sending:")) {
        ++drawn;
        EXPECT_LT(drawing.size(), kColumns) << drawing;
      }
    }
    std::string shown = row.substr(row.rfind('\r') == std::string::npos ? 0 : row.rfind('\r') + 1);
    if (shown.starts_with("\x1b[K")) {
      shown.erase(0, 3);
    }
    if (shown.empty() || shown.starts_with("varnel-relay: ")) {
      continue;
    }
    outputs.push_back(json::parse(shown, nullptr, false));
    EXPECT_FALSE(outputs.back().is_discarded()) << "a line on the screen is not JSON: " << shown;
  }
  EXPECT_GE(drawn, 2U) << screen;
  ASSERT_EQ(outputs.size(), lines.size()) << screen;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    EXPECT_EQ(outputs[i]["line"], i + 1);
    EXPECT_EQ(outputs[i]["ok"], true);
  }
}

// A compact success reply that echoes the token as another reading of its bytes is redacted before it
// is printed or stored, in values and member names; a reply with bytes after a NUL is no success.
TEST_F(SendCli, ACompactReplyEchoingTheTokenReadOtherwiseIsRedactedAndANulEndsNoReply) {
  const LocalBackend backend;
  ASSERT_GT(backend.port(), 0);
  const std::string utf8_token = "Zq\xC3\xB6-91c4";              // Zqö-91c4
  const std::string latin1_token = "Zq\xF6-91c4";                // the same in ISO-8859-1: not UTF-8
  const std::string read_as_latin1 = "Zq\xC3\x83\xC2\xB6-91c4";  // the UTF-8 token's bytes read as ISO-8859-1
  const std::string read_as_utf8 = "Zq\xEF\xBF\xBD-91c4";        // the ISO-8859-1 token read as UTF-8
  const auto echo = [](const std::string& form) {
    return R"({"status":"success","value":{"echo":")" + form + R"(",")" + form + R"(":1}})";
  };
  json first = command(1);
  first["context"]["auth_token"] = utf8_token;
  json second = command(2);  // its token comes from the environment
  second["context"].erase("auth_token");
  backend.inject({fault_for(1, {{"action", "status"}, {"code", 200}, {"body", echo(read_as_latin1)}}),
                  fault_for(2, {{"action", "status"}, {"code", 200}, {"body", echo(read_as_utf8)}}),
                  fault_for(3, {{"action", "status"},
                                {"code", 200},
                                {"body", std::string(R"({"status":"success","value":{"ok":1}})") + '\0' +
                                             "<html>502 Bad Gateway</html>"}})});
  ASSERT_EQ(::setenv(kTokenVariable, latin1_token.c_str(), 1), 0);
  const ProcessResult result = run("--send " + backend.url() + " --max-attempts 1", {first, second, command(3)});
  ::unsetenv(kTokenVariable);
  EXPECT_EQ(result.status, 1) << result.err;
  const std::vector<json> outputs = parsed(result.out);
  ASSERT_EQ(outputs.size(), 3U) << result.out;
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(outputs[i]["value"], json({{"echo", "[redacted]"}, {"[redacted]", 1}})) << outputs[i];
  }
  EXPECT_EQ(outputs[2]["ok"], false);
  EXPECT_EQ(outputs[2]["error"], json({{"kind", "Transport"},
                                       {"message",
                                        "HTTP 200: invalid reply: not JSON (a NUL byte); still Pending: run again with "
                                        "the same input to send it again"}}));
  EXPECT_EQ(to_string(stored(3).command_log.status), "Pending");

  const ProcessResult listed = run("--list");
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(parsed(listed.out).size(), 3U);
  for (const fs::path& file : {path("stdout.txt"), path("varnel-audit.db")}) {
    const std::string bytes = slurp(file);
    for (const std::string& form : {read_as_latin1, read_as_utf8}) {
      EXPECT_EQ(bytes.find(form), std::string::npos) << file << " holds a form of the token";
    }
  }
  EXPECT_EQ(result.out.find(read_as_latin1), std::string::npos);
  EXPECT_EQ(result.out.find(read_as_utf8), std::string::npos);
}

TEST_F(SendCli, AWrongPathLeavesTheCommandsPendingForARunWithTheRightUrl) {
  const LocalBackend backend;
  ASSERT_GT(backend.port(), 0);
  const std::vector<json> lines = {command(1), command(2, "ws_1", false)};
  const ProcessResult wrong = run("--send " + backend.url() + "/v1", lines);
  EXPECT_EQ(wrong.status, 1) << wrong.err;
  // Neither failed: both stay Pending, and the summary says so and what to type next.
  EXPECT_EQ(wrong.err,
            "varnel-relay: sent 2 (0 succeeded, 0 failed, 2 still Pending, 0 resent within this run), 0 from store "
            "(0 failed then), 0 checked, 0 refused, 0 not sent\n"
            "varnel-relay: 2 commands are still Pending, without an answer: run again with the same input to send "
            "them\n");
  const std::vector<json> outputs = parsed(wrong.out);
  ASSERT_EQ(outputs.size(), 2U);
  for (const json& out : outputs) {
    EXPECT_EQ(out["attempts"], 1);
    EXPECT_EQ(out["error"], json({{"kind", "Transport"},
                                  {"message",
                                   "HTTP 404: no such route (not the function's answer: the deployment URL may be "
                                   "wrong); still Pending: run again with the same input to send it again"}}));
  }
  for (int n = 1; n <= 2; ++n) {
    const dispatch::StoredCommand record = stored(n);
    EXPECT_EQ(record.command_log.status, event_log::CommandLogStatus::Pending) << n;
    EXPECT_FALSE(record.may_have_applied) << n;
  }
  EXPECT_TRUE(backend.applied()["applied"].empty());

  const ProcessResult right = run("--send " + backend.url(), lines);
  EXPECT_EQ(right.status, 0) << right.err;
  const std::vector<json> sent = parsed(right.out);
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0]["attempts"], 2);
  EXPECT_EQ(sent[1]["ok"], true) << sent[1];
  EXPECT_EQ(applied_keys(backend), (std::map<std::string, int>{{"(none)", 1}, {"idem_1", 1}}));
}

// Two different commands with keys of their own, under contexts that share the request's key, are two
// commands: both applied, each with its own payload, each answered with its own result. The payload form
// cannot tell them apart, which is why form 1 is the default.
TEST_F(SendCli, TwoCommandsWithKeysOfTheirOwnUnderOneRequestKeyAreBothApplied) {
  const auto line = [](int n, const char* key, const char* title) {
    json request = command(n);
    request["context"]["idempotency_key"] = "idem_ctx";
    request["command"]["idempotency_key"] = key;
    request["command"]["payload"]["title"] = title;
    return request;
  };
  const std::vector<json> lines = {line(1, "idem_cmd_A", "甲"), line(2, "idem_cmd_B", "乙")};
  {
    const LocalBackend backend;
    ASSERT_GT(backend.port(), 0);
    const ProcessResult result = run("--send " + backend.url(), lines);
    EXPECT_EQ(result.status, 0) << result.err;
    const std::vector<json> outputs = parsed(result.out);
    ASSERT_EQ(outputs.size(), 2U);
    EXPECT_EQ(outputs[0]["value"], json({{"seq", 1}, {"path", "pages:create"}, {"key", "idem_cmd_A"}}));
    EXPECT_EQ(outputs[1]["value"], json({{"seq", 2}, {"path", "pages:create"}, {"key", "idem_cmd_B"}}));
    const json applied = backend.applied()["applied"];
    ASSERT_EQ(applied.size(), 2U);
    EXPECT_EQ(applied[0]["command"]["payload"]["title"], "甲");
    EXPECT_EQ(applied[1]["command"]["payload"]["title"], "乙");
    EXPECT_EQ(applied[1]["command"]["command_id"], "cmd_2");
    for (int n = 1; n <= 2; ++n) {
      const dispatch::StoredCommand record = stored(n);
      EXPECT_EQ(record.command_log.status, event_log::CommandLogStatus::Succeeded);
      EXPECT_EQ(record.answer, outputs[static_cast<std::size_t>(n - 1)]["value"].dump());
    }
  }
  fs::remove(path("varnel-audit.db"));
  const LocalBackend backend;
  ASSERT_GT(backend.port(), 0);
  const ProcessResult old_form = run("--send " + backend.url() + " --args-form payload", lines);
  EXPECT_EQ(old_form.status, 0) << old_form.err;
  const json applied = backend.applied()["applied"];
  ASSERT_EQ(applied.size(), 1U);
  EXPECT_EQ(applied[0]["key"], "idem_ctx");
  EXPECT_EQ(applied[0]["command"], nullptr);
}

// A command whose only key is its own is resent after a lost reply, under that key, and applied once.
TEST_F(SendCli, ACommandKeyWithoutAContextKeyIsResentAfterALostReply) {
  const LocalBackend backend;
  ASSERT_GT(backend.port(), 0);
  json line = command(1, "ws_1", /*keyed=*/false);
  line["command"]["idempotency_key"] = "idem_own";
  backend.inject({fault_for(1, {{"action", "close_after"}})});
  const ProcessResult result = run("--send " + backend.url(), {line});
  EXPECT_EQ(result.status, 0) << result.err;
  const std::vector<json> outputs = parsed(result.out);
  ASSERT_EQ(outputs.size(), 1U);
  EXPECT_EQ(outputs[0]["ok"], true);
  EXPECT_EQ(outputs[0]["attempts"], 2);
  EXPECT_EQ(outputs[0]["value"]["seq"], 1);
  EXPECT_EQ(applied_keys(backend), (std::map<std::string, int>{{"idem_own", 1}}));
  EXPECT_EQ(backend.applied()["requests"], 2);
  EXPECT_FALSE(stored(1).may_have_applied);
}

// Commands without a key whose replies were lost stay marked until the operator resolves them: applied
// ones are finished without being sent, not-applied ones are sent by the next run (here the backend had
// applied it, and applies it again: the operator's call). A refused resolution changes nothing.
TEST_F(SendCli, TheOperatorResolvesACommandThatMayHaveApplied) {
  const LocalBackend backend;
  ASSERT_GT(backend.port(), 0);
  const std::vector<json> lines = {command(1, "ws_1", false), command(2, "ws_1", false)};
  backend.inject({fault_for(1, {{"action", "close_after"}}), fault_for(2, {{"action", "close_after"}})});
  const ProcessResult sent = run("--send " + backend.url(), lines);
  EXPECT_EQ(sent.status, 1);
  ASSERT_TRUE(stored(1).may_have_applied);
  ASSERT_TRUE(stored(2).may_have_applied);
  // Each line names the command to type, and so does the summary, on the send and on a rerun.
  const ProcessResult again = run("--send " + backend.url(), lines);
  EXPECT_EQ(again.status, 1);
  for (const ProcessResult* result : {&sent, &again}) {
    const std::vector<json> outputs = parsed(result->out);
    ASSERT_EQ(outputs.size(), 2U);
    for (int n = 1; n <= 2; ++n) {
      const std::string message = outputs[static_cast<std::size_t>(n - 1)]["error"]["message"];
      EXPECT_TRUE(message.ends_with("; check the deployment, then --resolve clog_cmd_" + std::to_string(n) +
                                    "=applied or =not-applied"))
          << message;
    }
    EXPECT_NE(result->err.find("varnel-relay: 2 commands may have been applied and carry no idempotency key, so no "
                               "run sends them again: check the deployment, then --resolve ID=applied or --resolve "
                               "ID=not-applied (each line names its ID)\n"),
              std::string::npos)
        << result->err;
  }
  EXPECT_EQ(applied_keys(backend)["(none)"], 2);

  const ProcessResult refused = run("--resolve clog_cmd_1=applied --resolve cmd_9=not-applied");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("command cmd_9 is not stored"), std::string::npos) << refused.err;
  EXPECT_TRUE(stored(1).may_have_applied);

  // The command_id names the command as well as its command_log_id does.
  const ProcessResult resolved = run("--resolve clog_cmd_1=applied --resolve cmd_2=not-applied --by ops");
  EXPECT_EQ(resolved.status, 0) << resolved.err;
  EXPECT_EQ(resolved.err,
            "varnel-relay: resolved clog_cmd_1 as applied by ops: Succeeded, not sent again\n"
            "varnel-relay: resolved clog_cmd_2 as not-applied by ops: Pending, the next run sends it\n");
  const ProcessResult listed = run("--list");
  const std::vector<json> rows = parsed(listed.out);
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[0]["resolution"], "applied");
  EXPECT_EQ(rows[0]["resolved_by"], "ops");
  EXPECT_EQ(rows[0]["command_log"]["status"], "Succeeded");
  EXPECT_EQ(rows[1]["resolution"], "not-applied");
  EXPECT_EQ(rows[1]["may_have_applied"], false);

  const ProcessResult rerun = run("--send " + backend.url(), lines);
  EXPECT_EQ(rerun.status, 0) << rerun.err;
  const std::vector<json> outputs = parsed(rerun.out);
  ASSERT_EQ(outputs.size(), 2U);
  EXPECT_EQ(outputs[0]["ok"], true);
  EXPECT_EQ(outputs[0]["from_store"], true);
  EXPECT_EQ(outputs[1]["ok"], true);
  EXPECT_EQ(outputs[1]["from_store"], false);
  EXPECT_EQ(applied_keys(backend)["(none)"], 3);
  EXPECT_EQ(to_string(stored(2).command_log.status), "Succeeded");
}

// Resending from the store alone, end to end: a command whose reply was lost goes again with
// --resend-pending (under its key: applied once); one refused for its token is left alone until
// --resend-failed sends it with the token now given; a rerun then sends nothing.
TEST_F(SendCli, ResendsTheStoredCommandsWithoutTheInput) {
  const LocalBackend backend({.token = "right-token"});
  ASSERT_GT(backend.port(), 0);
  std::ofstream(path("token.txt")) << "right-token\n";
  json lost = command(1, "ws_1");
  lost["context"].erase("auth_token");
  json refused = command(2, "ws_2");
  refused["context"]["auth_token"] = "wrong-token";
  backend.inject({fault_for(1, {{"action", "close_after"}})});
  const std::string send = "--send " + backend.url() + " --auth-token-file token.txt";
  ASSERT_EQ(run(send + " --max-attempts 1", {lost, refused}).status, 1);
  ASSERT_EQ(to_string(stored(1).command_log.status), "Pending");
  ASSERT_EQ(to_string(stored(2).command_log.status), "Failed");

  const ProcessResult pending = run(send + " --resend-pending");
  EXPECT_EQ(pending.status, 0) << pending.err;
  std::vector<json> outputs = parsed(pending.out);
  ASSERT_EQ(outputs.size(), 1U) << pending.out;
  EXPECT_EQ(outputs[0]["command_log_id"], "clog_cmd_1");
  EXPECT_EQ(outputs[0]["line"], 1);
  EXPECT_EQ(outputs[0]["ok"], true);
  EXPECT_EQ(outputs[0]["attempts"], 2);
  EXPECT_EQ(outputs[0]["value"]["seq"], 1) << "deduplicated: the first application's answer";
  EXPECT_NE(pending.err.find("varnel-relay: sent 1 (1 succeeded, 0 failed, 0 still Pending, 0 resent within this "
                             "run), 0 from store"),
            std::string::npos)
      << pending.err;
  EXPECT_EQ(to_string(stored(2).command_log.status), "Failed");

  const ProcessResult failed = run(send + " --resend-failed");
  EXPECT_EQ(failed.status, 0) << failed.err;
  outputs = parsed(failed.out);
  ASSERT_EQ(outputs.size(), 1U) << failed.out;
  EXPECT_EQ(outputs[0]["command_log_id"], "clog_cmd_2");
  EXPECT_EQ(outputs[0]["line"], 2);
  EXPECT_EQ(outputs[0]["ok"], true);
  EXPECT_EQ(outputs[0]["from_store"], false);
  EXPECT_EQ(to_string(stored(2).command_log.status), "Succeeded");
  EXPECT_EQ(applied_keys(backend), (std::map<std::string, int>{{"idem_1", 1}, {"idem_2", 1}}));

  const int requests = backend.applied()["requests"].get<int>();
  const ProcessResult rerun = run(send + " --resend-failed");
  EXPECT_EQ(rerun.status, 0) << rerun.err;
  EXPECT_EQ(rerun.out, "");
  EXPECT_EQ(backend.applied()["requests"].get<int>(), requests);
}

// A command that sets validate_only or dry_run, on its envelope or its context, is checked and never
// applied: nothing reaches the backend and nothing is stored, and the line says so.
TEST_F(SendCli, AFlaggedCommandIsCheckedAndNeverApplied) {
  const LocalBackend backend;
  ASSERT_GT(backend.port(), 0);
  struct Row {
    const char* reason;
    json::json_pointer flag;
    const char* checked;
  };
  const std::vector<Row> rows = {
      {"the envelope's dry_run", json::json_pointer("/command/dry_run"), "dry_run"},
      {"the envelope's validate_only", json::json_pointer("/command/validate_only"), "validate_only"},
      {"the context's dry_run", json::json_pointer("/context/dry_run"), "dry_run"},
      {"the context's validate_only", json::json_pointer("/context/validate_only"), "validate_only"},
  };
  std::vector<json> lines;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    json line = command(static_cast<int>(i) + 1);
    line[rows[i].flag] = true;
    lines.push_back(line);
  }
  // The checks still run: with --strict a misspelt name is refused, flag or not.
  json misspelt = command(9);
  misspelt["command"]["name"] = "create_pages";
  misspelt["command"]["dry_run"] = true;
  lines.push_back(misspelt);
  const ProcessResult result = run("--send " + backend.url() + " --strict", lines);
  EXPECT_EQ(result.status, 1) << result.err;
  const std::vector<json> outputs = parsed(result.out);
  ASSERT_EQ(outputs.size(), lines.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].reason);
    EXPECT_EQ(outputs[i], json({{"line", i + 1},
                                {"ok", true},
                                {"function", "pages:create"},
                                {"attempts", 0},
                                {"applied", false},
                                {"checked", rows[i].checked}}));
  }
  EXPECT_EQ(outputs[4]["error"]["kind"], "Input");
  EXPECT_EQ(outputs[4]["error"]["message"], "command.name: not a command name of the routing table");
  EXPECT_EQ(backend.applied()["requests"], 0);
  EXPECT_TRUE(backend.applied()["applied"].empty());
  auto store = dispatch::AuditStore::open(path("varnel-audit.db"));
  ASSERT_TRUE(store.has_value()) << store.error();
  std::size_t rows_stored = 0;
  ASSERT_TRUE(store->for_each([&](const dispatch::StoredCommand& /*stored*/) { ++rows_stored; }));
  EXPECT_EQ(rows_stored, 0U);
}

// The sample requests: the create_workspace of line 4 carries its context's key, not line 1's command's,
// so it is applied and answered with its own result.
TEST_F(SendCli, TheSampleRequestsApplyEachCommand) {
  const LocalBackend backend;
  ASSERT_GT(backend.port(), 0);
  std::ifstream in(VARNEL_EXAMPLES_DIR "/requests.jsonl", std::ios::binary);
  std::vector<json> lines;
  for (std::string text; std::getline(in, text);) {
    const json line = json::parse(text, nullptr, false);
    if (!line.is_discarded()) {
      lines.push_back(line);
    }
  }
  ASSERT_EQ(lines.size(), 7U);  // one of the eight is not JSON
  write_lines("requests.jsonl", lines);
  const ProcessResult result = run("--send " + backend.url() + " requests.jsonl");
  const std::vector<json> outputs = parsed(result.out);
  ASSERT_EQ(outputs.size(), 7U) << result.out;
  EXPECT_EQ(outputs[0]["value"], json({{"seq", 1}, {"path", "pages:create"}, {"key", "idem_cmd"}}));
  EXPECT_EQ(outputs[3]["value"], json({{"seq", 2}, {"path", "workspaces:create"}, {"key", "idem_ctx"}}));
  const json applied = backend.applied()["applied"];
  ASSERT_EQ(applied.size(), 2U);
  EXPECT_EQ(applied[1]["command"]["payload"], json({{"type", "CreateWorkspace"}, {"name", "demo"}, {"slug", "demo"}}));
}

TEST_F(SendCli, AStoreThatCannotBeUsedStopsTheRunBeforeAnythingIsSent) {
  const LocalBackend backend;
  ASSERT_GT(backend.port(), 0);
  std::ofstream(path("notes.db"), std::ios::binary) << "not a database at all, my notes";
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  ASSERT_TRUE(dispatch::AuditStore::open(path("cut.db")).has_value());
  fs::resize_file(path("cut.db"), 4096);
  const std::string held = path("held.db").string();
  auto holder = dispatch::AuditStore::open(held);
  ASSERT_TRUE(holder.has_value());
  struct Row {
    const char* reason;
    std::string args;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"another program's file", "--audit notes.db",
       "varnel-relay: audit store notes.db: not an audit store (not a SQLite database)\n"},
      {"held by another run", "--audit " + held, "varnel-relay: audit store " + held + ": is in use by another run\n"},
      {"a folder that does not exist", "--audit nowhere/audit.db",
       "varnel-relay: audit store nowhere/audit.db: no such directory: nowhere\n"},
      {"a FIFO", "--audit pipe", "varnel-relay: audit store pipe: is a FIFO, not a regular file\n"},
      {"a store cut short", "--audit cut.db",
       "varnel-relay: audit store cut.db: damaged (database disk image is malformed): restore it from a backup, "
       "or move it aside to start a new one\n"},
      {"plain http to another host", "--send http://backend.example:1",
       "varnel-relay: host backend.example does not resolve (check its name): deployment URL "
       "http://backend.example:1 must be https:// (plain http:// only to a loopback address, or with the option "
       "that allows it); --allow-http allows plain http:// to a host that is not loopback\n"},
      {"plain http to a name that only looks like loopback", "--send http://127.attacker.example:8080",
       "varnel-relay: host 127.attacker.example does not resolve (check its name): deployment URL "
       "http://127.attacker.example:8080 must be https:// (plain http:// only to a loopback address, or with the "
       "option that allows it); --allow-http allows plain http:// to a host that is not loopback\n"},
      {"a host and port without the scheme", "--send 127.0.0.1:" + std::to_string(backend.port()),
       "varnel-relay: deployment URL 127.0.0.1:" + std::to_string(backend.port()) +
           " is not a URL: it needs its scheme: https://127.0.0.1:" + std::to_string(backend.port()) +
           ", or http://127.0.0.1:" + std::to_string(backend.port()) + " to a loopback address\n"},
      {"an empty fragment", "--send " + backend.url() + "/#",
       "varnel-relay: deployment URL must not hold user information, a query or a fragment\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    const ProcessResult result = run("--send " + backend.url() + " " + row.args, {command(1)});
    EXPECT_EQ(result.status, 6);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, row.error);
  }
  EXPECT_EQ(backend.applied()["requests"], 0);
  EXPECT_FALSE(fs::exists(path("varnel-audit.db")));
}

TEST_F(SendCli, EachWorkspaceKeepsItsOrderUnderParallelSending) {
  const LocalBackend backend;
  ASSERT_GT(backend.port(), 0);
  const std::vector<std::string> workspaces = {"ws_a", "ws_b", "ws_c"};
  std::vector<json> lines;
  std::map<std::string, std::vector<std::string>> expected;
  for (int n = 1; n <= 30; ++n) {
    const std::string& workspace = workspaces[static_cast<std::size_t>(n % 3)];
    lines.push_back(command(n, workspace));
    expected[workspace].push_back("idem_" + std::to_string(n));
    // Early commands are slowed down (one with a lost reply as well): later ones must still wait.
    if (n % 4 == 1) {
      backend.inject({fault_for(n, {{"action", "delay"}, {"ms", 150 + 10 * n}})});
    }
    if (n == 5) {
      backend.inject({fault_for(n, {{"action", "close_before"}})});
    }
  }
  const ProcessResult result = run("--send " + backend.url() + " --parallel 3", lines);
  EXPECT_EQ(result.status, 0) << result.err;
  const std::vector<json> outputs = parsed(result.out);
  ASSERT_EQ(outputs.size(), lines.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    EXPECT_EQ(outputs[i]["line"], i + 1);
    EXPECT_EQ(outputs[i]["ok"], true) << outputs[i];
  }
  std::map<std::string, std::vector<std::string>> applied;
  const json seen = backend.applied();
  for (const json& entry : seen["applied"]) {
    applied[entry["workspace_id"]].push_back(entry["key"]);
  }
  EXPECT_EQ(applied, expected);
}

TEST_F(SendCli, ListShowsEveryStoredCommandWithItsRecordsAndColumns) {
  const LocalBackend backend;
  ASSERT_GT(backend.port(), 0);
  const std::string not_found = R"({"status":"error","errorMessage":"no such function"})";
  backend.inject({fault_for(2, {{"action", "status"}, {"code", 404}, {"body", not_found}})});
  ASSERT_EQ(run("--send " + backend.url() + " --max-batch 1 --audit audit.db", {command(1), command(2)}).status, 1);
  const ProcessResult listed = run("--list --audit audit.db");
  EXPECT_EQ(listed.status, 0) << listed.err;
  const std::vector<json> lines = parsed(listed.out);
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0]["command_log"]["command_log_id"], "clog_cmd_1");
  EXPECT_EQ(lines[0]["command_log"]["status"], "Succeeded");
  EXPECT_EQ(lines[0]["domain_event"]["status"], "Committed");
  EXPECT_EQ(lines[0]["command_log"].size(), 15U);
  EXPECT_EQ(lines[0]["domain_event"].size(), 14U);
  EXPECT_EQ(lines[0]["attempts"], 1);
  EXPECT_EQ(lines[0]["last_error"], nullptr);
  EXPECT_EQ(lines[0]["answer"]["key"], "idem_1");
  EXPECT_EQ(lines[1]["command_log"]["status"], "Failed");
  EXPECT_EQ(lines[1]["domain_event"]["status"], "Rejected");
  EXPECT_EQ(lines[1]["last_error"],
            json({{"kind", "NotFound"}, {"message", "HTTP 404: " + not_found}, {"data", nullptr}}));
  EXPECT_EQ(lines[1]["answer"], nullptr);
  EXPECT_NE(lines[1]["command_log"]["created_at"], "2026-04-11T00:00:00Z");
  // What each command asked for: the body sent, as JSON, and the key it carries.
  EXPECT_EQ(lines[0]["sent_body"]["path"], "pages:create");
  EXPECT_EQ(lines[0]["sent_body"]["args"]["command"]["command_id"], "cmd_1");
  EXPECT_EQ(lines[0]["sent_body"]["args"]["command"]["payload"]["title"], "第一页");
  EXPECT_EQ(lines[0]["sent_key"], "idem_1");
  EXPECT_EQ(lines[1]["sent_body"]["args"]["command"]["idempotency_key"], "idem_2");
  // Never resolved: no resolution, by nobody, at no time.
  for (const char* column : {"resolution", "resolved_by", "resolved_at"}) {
    EXPECT_EQ(lines[0].at(column), nullptr) << column;
  }
  EXPECT_EQ(lines[0].size(), 12U);
  EXPECT_EQ(slurp(path("audit.db")).find(kToken), std::string::npos);
  // The dry run prints the body that was sent, byte for byte.
  const ProcessResult dry = run("--convex-body", {command(1), command(2)});
  std::istringstream dry_lines(dry.out);
  std::istringstream listed_lines(listed.out);
  std::size_t compared = 0;
  for (std::string dry_line, listed_line; std::getline(dry_lines, dry_line) && std::getline(listed_lines, listed_line);
       ++compared) {
    const std::size_t start = dry_line.find(R"("body":)") + 7;
    const std::string body = dry_line.substr(start, dry_line.size() - 1 - start);
    EXPECT_NE(listed_line.find(R"("sent_body":)" + body + R"(,"sent_key":)"), std::string::npos) << body;
  }
  EXPECT_EQ(compared, 2U);

  const ProcessResult missing = run("--list --audit none.db");
  EXPECT_EQ(missing.status, 6);
  EXPECT_EQ(missing.err, "varnel-relay: audit store none.db: no such file\n");
  EXPECT_FALSE(fs::exists(path("none.db")));
}

TEST_F(SendCli, ListReadsAStoreOnAReadOnlyDirectoryEvenWithTheLogOfAStoppedRun) {
  const LocalBackend backend;
  ASSERT_GT(backend.port(), 0);
  fs::create_directory(path("store"));
  // A run killed while the request of its second command is out: its changes are in the log beside the
  // store, which nothing has folded into the file.
  backend.inject({fault_for(2, {{"action", "delay"}, {"ms", 3000}})});
  write_lines("batch.jsonl", {command(1), command(2)});
  const pid_t pid = spawn("--send " + backend.url() + " --max-batch 1 --audit store/audit.db batch.jsonl");
  ASSERT_TRUE(eventually([&] { return parsed(slurp(path("out.txt"))).size() == 1; }));
  kill_now(pid);
  ASSERT_GT(fs::file_size(path("store/audit.db-wal")), 0U);
  const std::string before = slurp(path("store/audit.db")) + slurp(path("store/audit.db-wal"));

  using fs::perms;
  const auto read_only = perms::owner_read | perms::owner_exec | perms::group_read | perms::group_exec |
                         perms::others_read | perms::others_exec;
  fs::permissions(path("store"), read_only);
  // Root may write anything: the listing runs as the unprivileged user "nobody" then.
  const std::string as_reader = ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  const std::string shell = "cd '" + dir_.string() + "' && " + as_reader + "'" + VARNEL_RELAY_BINARY +
                            "' --list --audit store/audit.db > stdout.txt 2> stderr.txt";
  const int status = std::system(shell.c_str());
  fs::permissions(path("store"), read_only | perms::owner_write);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(path("stderr.txt"));
  const std::vector<json> listed = parsed(slurp(path("stdout.txt")));
  ASSERT_EQ(listed.size(), 2U) << slurp(path("stderr.txt"));
  EXPECT_EQ(listed[0]["command_log"]["status"], "Succeeded");
  EXPECT_EQ(listed[1]["command_log"]["status"], "Pending");
  // Nothing was written to the store or beside it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path("store"))) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"audit.db", "audit.db-wal"}));
  EXPECT_EQ(slurp(path("store/audit.db")) + slurp(path("store/audit.db-wal")), before);
}

TEST_F(SendCli, HttpsWithTheTestAuthorityAndRefusedWithAnother) {
  ASSERT_TRUE(varnel_test::make_certificate(dir_.string(), "server"));
  ASSERT_TRUE(varnel_test::make_certificate(dir_.string(), "stranger"));
  const LocalBackend backend({.tls_cert = path("server.pem").string(), .tls_key = path("server.key").string()});
  ASSERT_GT(backend.port(), 0);
  const ProcessResult good = run("--send " + backend.url() + " --cacert server.pem --audit a.db", {command(1)});
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(parsed(good.out).at(0)["ok"], true);
  const ProcessResult bad = run("--send " + backend.url() + " --cacert stranger.pem --audit b.db", {command(2)});
  EXPECT_EQ(bad.status, 1);
  const json out = parsed(bad.out).at(0);
  EXPECT_EQ(out["error"]["kind"], "Transport");
  EXPECT_TRUE(out["error"]["message"].get<std::string>().starts_with("TLS: SSL certificate problem")) << out;
  EXPECT_EQ(out["attempts"], 1);
  EXPECT_EQ(backend.applied()["applied"].size(), 1U);
}

TEST_F(SendCli, KilledAtRandomPointsThenRunToTheEndAppliesEveryCommandExactlyOnce) {
  const LocalBackend backend;
  ASSERT_GT(backend.port(), 0);
  constexpr int kCommands = 400;
  std::vector<json> lines;
  for (int n = 1; n <= kCommands; ++n) {
    lines.push_back(command(n, "ws_" + std::to_string(n % 5)));
  }
  write_lines("batch.jsonl", lines);
  std::mt19937 random(20261216);
  for (int kill = 0; kill < 4; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    const pid_t pid = spawn("--send " + backend.url() + " --parallel 4 batch.jsonl");
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(150, 600)(random)));
    kill_now(pid);
  }
  const ProcessResult last = run("--send " + backend.url() + " --parallel 4 batch.jsonl");
  EXPECT_EQ(last.status, 0) << last.err;
  EXPECT_EQ(parsed(last.out).size(), static_cast<std::size_t>(kCommands));

  const std::map<std::string, int> applied = applied_keys(backend);
  EXPECT_EQ(applied.size(), static_cast<std::size_t>(kCommands));
  for (const auto& [key, count] : applied) {
    EXPECT_EQ(count, 1) << key;
  }
  auto store = dispatch::AuditStore::open(path("varnel-audit.db"));
  ASSERT_TRUE(store.has_value()) << store.error();
  EXPECT_EQ(*store->integrity_check(), "ok");
  std::size_t finished = 0;
  ASSERT_TRUE(store->for_each([&](const dispatch::StoredCommand& stored) {
    EXPECT_EQ(stored.command_log.status, event_log::CommandLogStatus::Succeeded) << stored.command_log.command_log_id;
    EXPECT_EQ(stored.domain_event.status, event_log::EventStatus::Committed);
    finished += stored.command_log.finished_at ? 1U : 0U;
  }));
  EXPECT_EQ(finished, static_cast<std::size_t>(kCommands));
}

TEST_F(SendCli, KilledAfterThePendingCommitsBeforeTheSendsThenRerunSendsEachOnce) {
  const LocalBackend backend;
  ASSERT_GT(backend.port(), 0);
  constexpr int kCommands = 12;
  // A slow query first, so that every command is in the window when the first of them is taken; then the
  // first command's request hangs, and the run is killed while it is out, the others not sent yet.
  json query_context = testing::full_context();
  query_context["workspace_id"] = "ws_1";
  query_context["request_id"] = "req_q";
  std::vector<json> lines = {{{"context", query_context}, {"query", testing::full_query()}}};
  for (int n = 1; n <= kCommands; ++n) {
    lines.push_back(command(n, "ws_1", n != 4));
  }
  backend.inject({{{"action", "delay"}, {"ms", 300}, {"match", R"("request_id":"req_q")"}}});
  backend.inject({fault_for(1, {{"action", "delay"}, {"ms", 1500}})});
  write_lines("batch.jsonl", lines);
  const pid_t pid = spawn("--send " + backend.url() + " batch.jsonl");
  ASSERT_TRUE(eventually([&] { return backend.applied()["requests"].get<int>() >= 2; }));
  kill_now(pid);
  for (const json& out : parsed(slurp(path("out.txt")))) {
    EXPECT_EQ(out["line"], 1) << out;  // the query's, if any: no command finished
  }

  // The first command went out with its records Pending on disk; the others were committed ahead of
  // their sending, in the batches of the staging, or not yet. None of them was sent: each is stored
  // Pending with no attempt, or not stored. The one without a key was not about to be sent, so it
  // carries no mark and will be sent.
  {
    auto store = dispatch::AuditStore::open(path("varnel-audit.db"));
    ASSERT_TRUE(store.has_value()) << store.error();
    for (int n = 1; n <= kCommands; ++n) {
      SCOPED_TRACE(n);
      auto found = store->find("clog_cmd_" + std::to_string(n));
      ASSERT_TRUE(found.has_value()) << found.error();
      if (!found->has_value()) {
        EXPECT_NE(n, 1) << "sent before it was stored";
        continue;
      }
      const dispatch::StoredCommand& record = **found;
      EXPECT_EQ(record.command_log.status, event_log::CommandLogStatus::Pending);
      EXPECT_EQ(record.attempts, 0U);
      EXPECT_FALSE(record.may_have_applied);
    }
  }
  ASSERT_TRUE(eventually([&] { return applied_keys(backend)["idem_1"] == 1; }));
  const ProcessResult rerun = run("--send " + backend.url(), lines);
  EXPECT_EQ(rerun.status, 0) << rerun.err;
  const std::vector<json> outputs = parsed(rerun.out);
  ASSERT_EQ(outputs.size(), lines.size());
  for (const json& out : outputs) {
    EXPECT_EQ(out["ok"], true) << out;
  }
  std::map<std::string, int> applied = applied_keys(backend);
  EXPECT_EQ(applied.size(), static_cast<std::size_t>(kCommands));
  for (const auto& [key, count] : applied) {
    EXPECT_EQ(count, 1) << key;
  }
}

TEST_F(SendCli, LinesGoOutOnceTheirOutcomesAreCommittedAndAKeylessCommandCutOffIsNeverResent) {
  const LocalBackend backend;
  ASSERT_GT(backend.port(), 0);
  constexpr int kCommands = 20;
  constexpr int kHanging = 8;  // without a key, killed while its request is out
  std::vector<json> lines;
  for (int n = 1; n <= kCommands; ++n) {
    lines.push_back(command(n, "ws_1", n != kHanging));
  }
  backend.inject({fault_for(kHanging, {{"action", "delay"}, {"ms", 1500}})});
  write_lines("batch.jsonl", lines);
  const pid_t pid = spawn("--send " + backend.url() + " --max-batch 1 batch.jsonl");
  // The lines before the hanging request are committed and written while it is out; the kill comes once
  // the backend holds that request (a busy machine may write the lines before the request leaves).
  ASSERT_TRUE(eventually([&] { return parsed(slurp(path("out.txt"))).size() == kHanging - 1; }));
  ASSERT_TRUE(eventually([&] { return backend.applied()["requests"].get<int>() >= kHanging; }));
  kill_now(pid);

  const std::vector<json> written = parsed(slurp(path("out.txt")));
  ASSERT_EQ(written.size(), static_cast<std::size_t>(kHanging - 1));
  for (int n = 1; n <= kHanging; ++n) {
    SCOPED_TRACE(n);
    const dispatch::StoredCommand record = stored(n);
    if (n < kHanging) {
      EXPECT_EQ(written[static_cast<std::size_t>(n - 1)]["ok"], true);
      EXPECT_EQ(record.command_log.status, event_log::CommandLogStatus::Succeeded);
    } else {
      EXPECT_EQ(record.command_log.status, event_log::CommandLogStatus::Pending);
      EXPECT_EQ(record.may_have_applied, n == kHanging);
    }
  }

  // The commands after it were not sent; those staged with it are stored Pending, unmarked.
  {
    auto store = dispatch::AuditStore::open(path("varnel-audit.db"));
    ASSERT_TRUE(store.has_value()) << store.error();
    for (int n = kHanging + 1; n <= kCommands; ++n) {
      const auto found = store->find("clog_cmd_" + std::to_string(n));
      ASSERT_TRUE(found.has_value());
      if (found->has_value()) {
        EXPECT_EQ((*found)->command_log.status, event_log::CommandLogStatus::Pending) << n;
        EXPECT_EQ((*found)->attempts, 0U) << n;
        EXPECT_FALSE((*found)->may_have_applied) << n;
      }
    }
  }
  EXPECT_EQ(applied_keys(backend).size(), static_cast<std::size_t>(kHanging - 1));

  // The backend applies the hanging request after all; the next run must not send it a second time.
  ASSERT_TRUE(eventually([&] { return applied_keys(backend)["(none)"] == 1; }));
  const ProcessResult rerun = run("--send " + backend.url() + " --max-batch 1", lines);
  EXPECT_EQ(rerun.status, 1) << rerun.err;
  const std::vector<json> outputs = parsed(rerun.out);
  ASSERT_EQ(outputs.size(), lines.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (i + 1 < kHanging) {
      EXPECT_EQ(outputs[i]["from_store"], true);
      EXPECT_EQ(without_origin(outputs[i]), without_origin(written[i]));  // from the store, as first written
    } else if (i + 1 == kHanging) {
      EXPECT_EQ(outputs[i]["error"]["message"],
                "not resent: an earlier attempt may have been applied and the request has no idempotency key; check "
                "the deployment, then --resolve clog_cmd_" +
                    std::to_string(kHanging) + "=applied or =not-applied");
    } else {
      EXPECT_EQ(outputs[i]["ok"], true) << outputs[i];
    }
  }
  expect_each_applied_once(backend, kCommands);
}

TEST_F(SendCli, AStoreThatCannotCommitOutcomesStillPrintsEveryAnswerItGot) {
  const LocalBackend backend;
  ASSERT_GT(backend.port(), 0);
  constexpr int kCommands = 75;
  std::vector<json> lines;
  for (int n = 1; n <= kCommands; ++n) {
    lines.push_back(command(n));
  }
  // A first run to a wrong path stores every command Pending and sends none to the function.
  ASSERT_EQ(run("--send " + backend.url() + "/v1 --max-batch 1", lines).status, 1);
  ASSERT_TRUE(backend.applied()["applied"].empty());

  // Then the store's file system is full: no file may grow past 1 KiB (the store already holds its
  // records, so the run can start and send; the first commit of outcomes cannot be written). The
  // output goes through a pipe, which the limit does not cover.
  const std::string shell = "cd '" + dir_.string() + "' && { (trap '' XFSZ; ulimit -f 2; exec timeout -s KILL 120 '" +
                            VARNEL_RELAY_BINARY + "' --send " + backend.url() +
                            ") < stdin.jsonl 2> stderr.txt; echo $? > status.txt; } | cat > stdout.txt";
  ASSERT_EQ(std::system(shell.c_str()), 0);
  EXPECT_EQ(slurp(path("status.txt")), "6\n");
  const std::vector<json> outputs = parsed(slurp(path("stdout.txt")));
  const std::map<std::string, int> applied = applied_keys(backend);
  ASSERT_FALSE(outputs.empty());
  // Every command the backend applied has its line, with its answer, marked as not recorded.
  std::map<std::string, json> printed;
  for (const json& out : outputs) {
    EXPECT_EQ(out["ok"], true) << out;
    EXPECT_EQ(out["recorded"], false) << out;
    EXPECT_EQ(out["attempts"], 2) << out;
    printed[out["value"]["key"]] = out["value"];
  }
  EXPECT_EQ(printed.size(), applied.size());
  for (const auto& [key, count] : applied) {
    EXPECT_EQ(count, 1) << key;
    EXPECT_TRUE(printed.contains(key)) << key;
  }
  const std::string err = slurp(path("stderr.txt"));
  EXPECT_NE(err.find("\nvarnel-relay: stopped: audit store varnel-audit.db: "), std::string::npos) << err;
  EXPECT_NE(err.find("; " + answered_count(static_cast<int>(outputs.size())) +
                     R"( answered but not recorded (their lines say "recorded":false)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(", " + std::to_string(outputs.size()) + " answered but not recorded\n"), std::string::npos) << err;
  for (int n = 1; n <= kCommands; ++n) {
    EXPECT_EQ(stored(n).command_log.status, event_log::CommandLogStatus::Pending) << n;
  }

  // With room again, the next run finishes every command; the backend applied each once, and those
  // printed before got the same answer.
  const ProcessResult rerun = run("--send " + backend.url() + " --max-batch 1", lines);
  EXPECT_EQ(rerun.status, 0) << rerun.err;
  const std::vector<json> finished = parsed(rerun.out);
  ASSERT_EQ(finished.size(), lines.size());
  for (const json& out : finished) {
    EXPECT_FALSE(out.contains("recorded")) << out;
    const std::string key = out["value"]["key"];
    if (printed.contains(key)) {
      EXPECT_EQ(out["value"], printed[key]);
    }
  }
  EXPECT_EQ(applied_keys(backend).size(), static_cast<std::size_t>(kCommands));
  for (const auto& [key, count] : applied_keys(backend)) {
    EXPECT_EQ(count, 1) << key;
  }
}

TEST_F(SendCli, OutcomesOfCommandsWithoutAKeyThatCannotBeCommittedAreStillPrinted) {
  const LocalBackend backend;
  ASSERT_GT(backend.port(), 0);
  constexpr int kCommands = 75;
  std::vector<json> lines;
  for (int n = 1; n <= kCommands; ++n) {
    lines.push_back(command(n, "ws_1", false));
  }
  // The store takes each command's records and the mark before its attempt, and refuses every final
  // outcome, as a full disk refuses the larger commit of a batch of outcomes.
  ASSERT_TRUE(dispatch::AuditStore::open(path("varnel-audit.db")).has_value());
  run_sql(path("varnel-audit.db"),
          "CREATE TRIGGER refuse BEFORE UPDATE ON command_log WHEN NEW.status <> 'Pending' "
          "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
  const ProcessResult result = run("--send " + backend.url(), lines);
  EXPECT_EQ(result.status, 6);
  const std::vector<json> outputs = parsed(result.out);
  const int applied = applied_keys(backend)["(none)"];
  ASSERT_GT(applied, 0);
  // Each command the backend applied has its line, with its answer, and says it is not recorded.
  EXPECT_EQ(outputs.size(), static_cast<std::size_t>(applied));
  std::set<int> seqs;
  for (const json& out : outputs) {
    EXPECT_EQ(out["recorded"], false) << out;
    seqs.insert(out["value"]["seq"].get<int>());
    const dispatch::StoredCommand record = stored(out["line"].get<int>());
    EXPECT_EQ(record.command_log.status, event_log::CommandLogStatus::Pending);
    EXPECT_TRUE(record.may_have_applied);
  }
  EXPECT_EQ(seqs.size(), outputs.size());
  EXPECT_NE(result.err.find("database or disk is full; " + answered_count(applied) + " answered but not recorded"),
            std::string::npos)
      << result.err;

  // A later run does not send them again: the lines printed are their answers.
  run_sql(path("varnel-audit.db"), "DROP TRIGGER refuse;");
  const ProcessResult rerun = run("--send " + backend.url(), lines);
  EXPECT_EQ(rerun.status, 1) << rerun.err;
  for (const json& out : parsed(rerun.out)) {
    if (out["line"].get<int>() <= applied) {
      EXPECT_EQ(out["error"]["message"],
                "not resent: an earlier attempt may have been applied and the request has no idempotency key; check "
                "the deployment, then --resolve clog_cmd_" +
                    std::to_string(out["line"].get<int>()) + "=applied or =not-applied");
    } else {
      EXPECT_EQ(out["ok"], true) << out;
    }
  }
  EXPECT_EQ(applied_keys(backend)["(none)"], kCommands);
}

TEST_F(SendCli, AStoreFailureInTheMiddleOfABatchStopsTheRunAndSendsNothingUnrecorded) {
  struct Row {
    const char* reason;
    const char* trigger;  // makes the store refuse a change of command 3
    bool pending_batch;   // the batch of Pending records fails, not a batch of outcomes
  };
  const std::vector<Row> rows = {
      {"the Pending records of the window",
       "CREATE TRIGGER refuse BEFORE INSERT ON command_log WHEN NEW.command_log_id = 'clog_cmd_3' "
       "BEGIN SELECT RAISE(ABORT, 'refused here'); END;",
       true},
      {"a batch of outcomes",
       "CREATE TRIGGER refuse BEFORE UPDATE ON command_log WHEN NEW.command_log_id = 'clog_cmd_3' "
       "AND NEW.status <> 'Pending' BEGIN SELECT RAISE(ABORT, 'refused here'); END;",
       false},
  };
  constexpr int kCommands = 6;
  std::vector<json> lines;
  for (int n = 1; n <= kCommands; ++n) {
    lines.push_back(command(n));
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    const LocalBackend backend;
    ASSERT_GT(backend.port(), 0);
    fs::remove(path("varnel-audit.db"));
    ASSERT_TRUE(dispatch::AuditStore::open(path("varnel-audit.db")).has_value());
    run_sql(path("varnel-audit.db"), row.trigger);

    const ProcessResult result = run("--send " + backend.url(), lines);
    EXPECT_EQ(result.status, 6);
    EXPECT_NE(result.err.find("refused here"), std::string::npos) << result.err;
    const std::vector<json> outputs = parsed(result.out);
    auto store = dispatch::AuditStore::open(path("varnel-audit.db"));
    ASSERT_TRUE(store.has_value()) << store.error();
    std::map<std::string, event_log::CommandLogStatus> statuses;
    ASSERT_TRUE(store->for_each([&](const dispatch::StoredCommand& stored) {
      statuses[stored.command_log.command_log_id] = stored.command_log.status;
    }));
    // Every line written is final in the store, or says that it is not: command 3 never finishes, so its
    // line and those of the commands answered with it or after it say "recorded":false.
    std::set<std::string> printed;
    for (const json& out : outputs) {
      const int n = out["line"].get<int>();
      printed.insert("idem_" + std::to_string(n));
      if (out.contains("recorded")) {
        EXPECT_EQ(out["recorded"], false);
        EXPECT_EQ(statuses["clog_cmd_" + std::to_string(n)], event_log::CommandLogStatus::Pending);
      } else {
        EXPECT_EQ(statuses["clog_cmd_" + std::to_string(n)], event_log::CommandLogStatus::Succeeded);
        EXPECT_LT(n, 3);
      }
    }
    const std::map<std::string, int> sent = applied_keys(backend);
    // Each command the backend applied has its line.
    for (const auto& [key, count] : sent) {
      EXPECT_TRUE(printed.contains(key)) << key;
    }
    EXPECT_EQ(printed.contains("idem_3"), !row.pending_batch);
    if (row.pending_batch) {
      // The batch that holds command 3 (and the commands after it, all in the window) is undone whole:
      // none of them is stored or sent.
      for (int n = 3; n <= kCommands; ++n) {
        EXPECT_FALSE(statuses.contains("clog_cmd_" + std::to_string(n))) << n;
        EXPECT_FALSE(sent.contains("idem_" + std::to_string(n))) << n;
      }
    } else {
      EXPECT_EQ(statuses["clog_cmd_3"], event_log::CommandLogStatus::Pending);
    }
    // Every request sent was recorded first: each stored command was sent at most once, nothing else.
    for (const auto& [key, count] : applied_keys(backend)) {
      EXPECT_EQ(count, 1) << key;
      EXPECT_TRUE(statuses.contains("clog_cmd_" + key.substr(std::string("idem_").size()))) << key;
    }

    // Once the store accepts changes again, the next run completes each command exactly once.
    store = std::unexpected(dispatch::StoreError{});
    run_sql(path("varnel-audit.db"), "DROP TRIGGER refuse;");
    const ProcessResult rerun = run("--send " + backend.url(), lines);
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_EQ(parsed(rerun.out).size(), lines.size());
    const std::map<std::string, int> applied = applied_keys(backend);
    EXPECT_EQ(applied.size(), static_cast<std::size_t>(kCommands));
    for (const auto& [key, count] : applied) {
      EXPECT_EQ(count, 1) << key;
    }
  }
}

TEST_F(SendCli, ReadsInputAsTheDryRunDoesAndSendsOnlyWhatItAccepts) {
  const LocalBackend backend;
  ASSERT_GT(backend.port(), 0);
  json unrouted = command(3);
  unrouted["command"]["name"] = "archive_everything";  // routed to a fallback, refused by --strict
  json padded = command(4);
  padded["context"]["trace_id"] = std::string(3000, 't');  // longer than the line limit below
  std::ofstream(path("a.jsonl"), std::ios::binary) << "\xEF\xBB\xBF" << command(1).dump() << "\n"
                                                   << unrouted.dump() << "\n\n"
                                                   << padded.dump() << "\n";
  write_lines("b.jsonl", {command(2)});
  const std::string reading = "--strict --max-line-bytes 2500 a.jsonl b.jsonl";
  const ProcessResult dry = run(reading);
  const ProcessResult sent = run("--send " + backend.url() + " " + reading);
  EXPECT_EQ(sent.status, 1) << sent.err;
  const std::vector<json> dry_lines = parsed(dry.out);
  const std::vector<json> sent_lines = parsed(sent.out);
  ASSERT_EQ(sent_lines.size(), 4U) << sent.out;
  ASSERT_EQ(dry_lines.size(), sent_lines.size()) << dry.out;
  const std::vector<std::pair<std::string, int>> places = {
      {"a.jsonl", 1}, {"a.jsonl", 2}, {"a.jsonl", 4}, {"b.jsonl", 1}};
  for (std::size_t i = 0; i < places.size(); ++i) {
    SCOPED_TRACE(i);
    // The same lines accepted and refused, with the same places and errors, in both modes.
    EXPECT_EQ(sent_lines[i]["file"], places[i].first);
    EXPECT_EQ(sent_lines[i]["line"], places[i].second);
    EXPECT_EQ(sent_lines[i]["file"], dry_lines[i]["file"]);
    EXPECT_EQ(sent_lines[i]["line"], dry_lines[i]["line"]);
    EXPECT_EQ(sent_lines[i]["ok"], dry_lines[i]["ok"]);
    EXPECT_EQ(sent_lines[i].value("error", json()), dry_lines[i].value("error", json()));
  }
  EXPECT_EQ(sent_lines[0]["ok"], true);
  EXPECT_EQ(sent_lines[1]["error"]["kind"], "Input");
  EXPECT_EQ(sent_lines[2]["error"]["message"], "line longer than the limit of 2500 bytes");
  EXPECT_EQ(sent_lines[3]["ok"], true);
  EXPECT_EQ(applied_keys(backend), (std::map<std::string, int>{{"idem_1", 1}, {"idem_2", 1}}));
}

TEST_F(SendCli, AnOutputThatCannotBeWrittenStopsTheSendingWithStatusFour) {
  const LocalBackend backend;
  ASSERT_GT(backend.port(), 0);
  constexpr int kCommands = 200;
  std::vector<json> lines;
  for (int n = 1; n <= kCommands; ++n) {
    lines.push_back(command(n));
  }
  write_lines("batch.jsonl", lines);
  const std::string shell = "cd '" + dir_.string() + "' && timeout -s KILL 120 '" + VARNEL_RELAY_BINARY + "' --send " +
                            backend.url() + " batch.jsonl > /dev/full 2> stderr.txt";
  const int raw = std::system(shell.c_str());
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 4);
  const std::string err = slurp(path("stderr.txt"));
  EXPECT_NE(err.find("varnel-relay: cannot write the output: No space left on device\n"), std::string::npos) << err;
  EXPECT_LT(backend.applied()["requests"].get<int>(), kCommands);
}

TEST_F(SendCli, ASignalStopsTheRunWritesEveryCommittedLineAndTheRerunFinishes) {
  const LocalBackend backend;
  ASSERT_GT(backend.port(), 0);
  constexpr int kCommands = 10;
  std::vector<json> lines;
  for (int n = 1; n <= kCommands; ++n) {
    lines.push_back(command(n));
  }
  write_lines("batch.jsonl", lines);
  // The one in flight ended and was committed; those after it were not sent.
  const std::vector<json> written =
      interrupted_at_the_third(backend, "--send " + backend.url() + " --max-batch 1 batch.jsonl");
  ASSERT_EQ(written.size(), 3U);
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(written[static_cast<std::size_t>(n - 1)]["ok"], true);
    EXPECT_EQ(stored(n).command_log.status, event_log::CommandLogStatus::Succeeded);
  }
  const std::string err = slurp(path("err.txt"));
  EXPECT_NE(err.find("varnel-relay: interrupted: 3 done, 7 not sent, 0 not read; run again with the same input to "
                     "finish\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(applied_keys(backend).size(), 3U);

  const ProcessResult rerun = run("--send " + backend.url() + " --max-batch 1 batch.jsonl");
  EXPECT_EQ(rerun.status, 0) << rerun.err;
  const std::vector<json> outputs = parsed(rerun.out);
  ASSERT_EQ(outputs.size(), static_cast<std::size_t>(kCommands));
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    EXPECT_EQ(outputs[i]["from_store"], i < 3) << i;
  }
  expect_each_applied_once(backend, kCommands);
}

// Interrupted while the window is full, the run counts every line: done, read but not sent, and not read
// at all, across its files; a second signal ends it at once, still with one line that says so.
TEST_F(SendCli, AnInterruptedRunCountsTheLinesNotReadAndASecondSignalStillSaysSo) {
  const LocalBackend backend;
  ASSERT_GT(backend.port(), 0);
  constexpr int kPerFile = 300;
  std::vector<json> first;
  std::vector<json> second;
  for (int n = 1; n <= kPerFile; ++n) {
    first.push_back(command(n));
    second.push_back(command(kPerFile + n));
  }
  write_lines("first.jsonl", first);
  write_lines("second.jsonl", second);
  ASSERT_EQ(
      interrupted_at_the_third(backend, "--send " + backend.url() + " --max-batch 1 first.jsonl second.jsonl").size(),
      3U);
  const std::string err = slurp(path("err.txt"));
  std::smatch counts;
  ASSERT_TRUE(std::regex_search(err, counts,
                                std::regex("interrupted: ([0-9]+) done, ([0-9]+) not sent, ([0-9]+) not read; run "
                                           "again with the same input to finish\n")))
      << err;
  const int done = std::stoi(counts[1]);
  const int not_sent = std::stoi(counts[2]);
  const int not_read = std::stoi(counts[3]);
  EXPECT_EQ(done, 3);
  EXPECT_GE(not_read, kPerFile) << "the second file was never started";
  EXPECT_EQ(done + not_sent + not_read, 2 * kPerFile) << err;

  // A second signal while the first one waits for the request in flight (two kinds: two of one kind
  // pending at once would be one).
  backend.inject({fault_for(4, {{"action", "delay"}, {"ms", 1500}})});
  const int requests = backend.applied()["requests"].get<int>();
  const pid_t pid = spawn("--send " + backend.url() + " --max-batch 1 first.jsonl");
  EXPECT_TRUE(eventually([&] { return backend.applied()["requests"].get<int>() > requests; }));
  ::kill(pid, SIGINT);
  ::kill(pid, SIGTERM);
  int status = 0;
  EXPECT_TRUE(varnel_test::wait_for_exit(pid, std::chrono::seconds(30), &status));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_TRUE(WEXITSTATUS(status) == 130 || WEXITSTATUS(status) == 143) << WEXITSTATUS(status);
  EXPECT_EQ(slurp(path("err.txt")),
            "varnel-relay: interrupted again: ended at once; every line written is stored, and what was in flight "
            "stays Pending: run again to finish\n");
}

// A resend stops on a signal as a send does, and says how to finish; the next resend sends the rest.
TEST_F(SendCli, ASignalStopsAResendAndTheNextResendFinishes) {
  const LocalBackend backend;
  ASSERT_GT(backend.port(), 0);
  constexpr int kCommands = 10;
  std::vector<json> lines;
  for (int n = 1; n <= kCommands; ++n) {
    lines.push_back(command(n));
  }
  ASSERT_EQ(run("--send " + backend.url() + "/v1 --max-batch 1", lines).status, 1);  // no such route: all Pending
  const std::vector<json> written =
      interrupted_at_the_third(backend, "--send " + backend.url() + " --max-batch 1 --resend-pending");
  ASSERT_EQ(written.size(), 3U);
  const std::string err = slurp(path("err.txt"));
  EXPECT_NE(err.find("varnel-relay: interrupted: 3 done, 7 not sent; run again with --resend-pending to finish\n"),
            std::string::npos)
      << err;

  const ProcessResult rest = run("--send " + backend.url() + " --max-batch 1 --resend-pending");
  EXPECT_EQ(rest.status, 0) << rest.err;
  const std::vector<json> outputs = parsed(rest.out);
  ASSERT_EQ(outputs.size(), static_cast<std::size_t>(kCommands - 3));
  EXPECT_EQ(outputs[0]["command_log_id"], "clog_cmd_4");
  expect_each_applied_once(backend, kCommands);
}

TEST_F(SendCli, ListFiltersByStatusMarkAndCommand) {
  const LocalBackend backend;
  ASSERT_GT(backend.port(), 0);
  backend.inject({fault_for(2, {{"action", "status"}, {"code", 400}, {"body", "no"}})});
  backend.inject({fault_for(3, {{"action", "close_after"}})});
  ASSERT_EQ(
      run("--send " + backend.url() + " --max-batch 1", {command(1), command(2), command(3, "ws_1", false)}).status, 1);
  // Each listing says on stderr how many it listed, or that nothing matched.
  struct Row {
    const char* reason;
    std::string args;
    std::vector<std::string> ids;
    std::string err;
  };
  const std::vector<Row> rows = {
      {"all", "", {"clog_cmd_1", "clog_cmd_2", "clog_cmd_3"}, "varnel-relay: 3 commands listed\n"},
      {"by status", "--status Failed", {"clog_cmd_2"}, "varnel-relay: 1 of 3 commands listed\n"},
      {"marked", "--may-have-applied", {"clog_cmd_3"}, "varnel-relay: 1 of 3 commands listed\n"},
      {"by command",
       "--command create_page --status Succeeded",
       {"clog_cmd_1"},
       "varnel-relay: 1 of 3 commands listed\n"},
      {"by a command never sent",
       "--command delete_page",
       {},
       "varnel-relay: nothing matched: none of the 3 commands stored passes the filters\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    const ProcessResult listed = run("--list " + row.args);
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::vector<std::string> ids;
    for (const json& line : parsed(listed.out)) {
      ids.push_back(line["command_log"]["command_log_id"]);
    }
    EXPECT_EQ(ids, row.ids);
    EXPECT_EQ(listed.err, row.err);
  }
  EXPECT_EQ(run("--list --status Lost").status, 2);
  EXPECT_EQ(run("--list --format csv").status, 2);
  EXPECT_EQ(run("--send " + backend.url() + " --format table", {command(4)}).status, 2);

  // The table: a heading, then one row per command with its line, and the way out of a mark.
  const ProcessResult table = run("--list --format table");
  EXPECT_EQ(table.status, 0) << table.err;
  std::vector<std::string> rows_out;
  std::istringstream text(table.out);
  for (std::string each; std::getline(text, each);) {
    rows_out.push_back(each);
  }
  ASSERT_EQ(rows_out.size(), 4U) << table.out;
  EXPECT_TRUE(rows_out[0].starts_with("LINE  COMMAND_LOG_ID")) << rows_out[0];
  EXPECT_NE(rows_out[0].find("NOTE"), std::string::npos);
  const std::vector<std::vector<std::string>> cells = {
      {"1", "clog_cmd_1", "create_page", "Succeeded", "1", "-"},
      {"2", "clog_cmd_2", "create_page", "Failed", "1", "Rejected"},
      {"3", "clog_cmd_3", "create_page", "Pending", "1", "Transport"},
  };
  for (std::size_t i = 0; i < cells.size(); ++i) {
    std::istringstream row(rows_out[i + 1]);
    std::vector<std::string> words;
    for (std::string word; row >> word && words.size() < cells[i].size();) {
      words.push_back(word);
    }
    EXPECT_EQ(words, cells[i]) << rows_out[i + 1];
    EXPECT_LE(rows_out[i + 1].size(), 180U);
  }
  EXPECT_TRUE(rows_out[3].ends_with("may have applied: --resolve clog_cmd_3=applied|not-applied")) << rows_out[3];
  EXPECT_EQ(run("--list --format table --status RolledBack").out, "");

  // On a terminal the table is the default.
  {
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(::grantpt(terminal), 0);
    ASSERT_EQ(::unlockpt(terminal), 0);
    const std::string shown_on = ::ptsname(terminal);
    const std::string command_line = "cd '" + path("").string() + "' && timeout -s KILL 60 '" + VARNEL_RELAY_BINARY +
                                     "' --list > " + shown_on + " 2> err.txt";
    EXPECT_EQ(std::system(command_line.c_str()), 0);
    std::string seen;
    std::array<char, 4096> block{};
    pollfd ready{.fd = terminal, .events = POLLIN, .revents = 0};
    while (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0) {
      const ssize_t got = ::read(terminal, block.data(), block.size());
      if (got <= 0) {
        break;
      }
      seen.append(block.data(), static_cast<std::size_t>(got));
    }
    ::close(terminal);
    EXPECT_TRUE(seen.starts_with("LINE  COMMAND_LOG_ID")) << seen;
    EXPECT_EQ(seen.find("{\"command_log\""), std::string::npos) << seen;
  }

  // A name with a terminal escape is shown escaped, as in JSON.
  json escaping = command(5);
  escaping["command"]["name"] = "x\u001b[2Jy";
  run("--send " + backend.url(), {escaping});
  const ProcessResult escaped = run("--list --format table --command " + std::string("$(printf 'x\\033[2Jy')"));
  EXPECT_NE(escaped.out.find(" x\\u001b[2Jy "), std::string::npos) << escaped.out;
  EXPECT_EQ(escaped.out.find('\x1b'), std::string::npos);

  // A store without commands says so.
  ASSERT_TRUE(dispatch::AuditStore::open(path("empty.db")).has_value());
  const ProcessResult empty = run("--list --audit empty.db");
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "varnel-relay: nothing matched: the audit store empty.db holds no commands\n");
}

}  // namespace
}  // namespace varnel_relay
