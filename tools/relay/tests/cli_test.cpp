// The built varnel-relay binary, run as a subprocess: exit statuses, files and standard input, options.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace varnel_relay {
namespace {

using testing::json;
using testing::query_line;

namespace fs = std::filesystem;

struct ProcessResult {
  int status = -1;
  std::string out;
  std::string err;
};

class RelayCli : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("varnel_relay_cli_" + std::string(test->name()) + "_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes `text` into a file of the test's directory and returns its path.
  std::string file(const std::string& name, const std::string& text) const {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  // Runs the binary in the test's directory with `args` (already quoted for the shell) and `stdin_text`
  // on its standard input.
  ProcessResult run(const std::string& args, const std::string& stdin_text = "") const {
    const std::string in = file("stdin.txt", stdin_text);
    const fs::path out = dir_ / "stdout.txt";
    const fs::path err = dir_ / "stderr.txt";
    const std::string command = "cd '" + dir_.string() + "' && '" + VARNEL_RELAY_BINARY + "' " + args + " < '" + in +
                                "' > '" + out.string() + "' 2> '" + err.string() + "'";
    const int raw = std::system(command.c_str());
    ProcessResult result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = slurp(out);
    result.err = slurp(err);
    return result;
  }

 private:
  static std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir_;
};

// `path` between single quotes, for the shell. (Built by appending: g++ 12 at -O3 warns falsely on
// "'" + std::string.)
std::string shell_quoted(std::string_view path) {
  std::string text = "'";
  text += path;
  text += '\'';
  return text;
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

TEST_F(RelayCli, ExitStatusTellsWhetherEveryLineSucceeded) {
  const std::string good = query_line().dump() + "\n";
  const std::string bad = "{\n";
  struct Case {
    const char* reason;
    std::string input;
    int status;
    std::size_t lines;
  };
  const std::vector<Case> cases = {
      {"every line succeeds", good + good, 0, 2},
      {"one line fails", good + bad + good, 1, 3},
      {"a line the bridge refuses",
       R"({"context":{"request_id":"","trace_id":"t","actor_type":"h","actor_id":"u",)"
       R"("source_channel":"cli","source_client":"c"},"query":{"name":"get_page"}})"
       "\n",
       1, 1},
      {"only blank lines", "\n \n", 0, 0},
      {"empty input", "", 0, 0},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.reason);
    const ProcessResult result = run(shell_quoted(file("input.jsonl", row.input)));
    EXPECT_EQ(result.status, row.status) << result.err;
    EXPECT_EQ(parsed(result.out).size(), row.lines);
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(RelayCli, UsageErrorsExitWithTwoAndWriteNoOutput) {
  const std::string good = file("good.jsonl", query_line().dump() + "\n");
  struct Case {
    const char* reason;
    std::string args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown option", "--frobnicate", "varnel-relay: unknown option --frobnicate\n"},
      {"unknown short option", shell_quoted(good) + " -x", "varnel-relay: unknown option -x\n"},
      {"missing file", shell_quoted(good) + " /nonexistent/requests.jsonl",
       "varnel-relay: cannot read /nonexistent/requests.jsonl\n"},
      {"a directory", shell_quoted(good) + " /tmp", "varnel-relay: cannot read /tmp: it is a directory\n"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.reason);
    const ProcessResult result = run(row.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, row.error + "Try 'varnel-relay --help' for more information.\n");
  }
}

TEST_F(RelayCli, HelpExplainsTheInterfaceAndExitsWithZero) {
  for (const char* option : {"--help", "-h"}) {
    SCOPED_TRACE(option);
    const ProcessResult result = run(std::string(option) + " --frobnicate");
    EXPECT_EQ(result.status, 0);
    for (const char* topic :
         {"Usage: varnel-relay [--convex-body] [FILE...]", "\"context\"", "\"command\"", "\"query\"", "--convex-body",
          "/api/mutation", "/api/query", "Exit status", "counted from 1 in each input stream", "Example:"}) {
      EXPECT_NE(result.out.find(topic), std::string::npos) << topic;
    }
  }
}

TEST_F(RelayCli, VersionPrintsTheProjectVersionAndExitsWithZero) {
  const ProcessResult result = run("--version --frobnicate");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "varnel-relay " VARNEL_PROJECT_VERSION "\n");
  EXPECT_EQ(result.err, "");
  EXPECT_NE(run("--help").out.find("--version"), std::string::npos);
}

TEST_F(RelayCli, ReadsStandardInputWithoutArgumentsOrWithDash) {
  const std::string input = query_line().dump() + "\n";
  for (const char* args : {"", "-"}) {
    SCOPED_TRACE(args);
    const ProcessResult result = run(args, input);
    EXPECT_EQ(result.status, 0);
    const std::vector<json> lines = parsed(result.out);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0]["query"]["function_name"], "pages:get");
  }
}

TEST_F(RelayCli, NumbersLinesFromOneInEachStream) {
  const std::string good = query_line().dump() + "\n";
  file("first.jsonl", good + good);
  file("-second.jsonl", "\n" + good);
  const ProcessResult result = run("first.jsonl - -- -second.jsonl", good);
  EXPECT_EQ(result.status, 0) << result.err;
  const std::vector<json> lines = parsed(result.out);
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines[0]["line"], 1);
  EXPECT_EQ(lines[1]["line"], 2);
  EXPECT_EQ(lines[2]["line"], 1);  // standard input
  EXPECT_EQ(lines[3]["line"], 2);  // after the blank first line of the second file
}

TEST_F(RelayCli, ConvexBodyOutputParsesToTheBodies) {
  const ProcessResult result = run("--convex-body '" VARNEL_EXAMPLES_DIR "/requests.jsonl'");
  EXPECT_EQ(result.status, 1);  // the examples end with bad lines
  const std::vector<json> lines = parsed(result.out);
  ASSERT_EQ(lines.size(), 8U);
  const std::vector<std::pair<const char*, const char*>> successes = {
      {"/api/mutation", "pages:create"},
      {"/api/query", "pages:get"},
      {"/api/query", "pages:get"},
      {"/api/mutation", "workspaces:create"},
  };
  for (std::size_t i = 0; i < successes.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(lines[i]["ok"], true);
    EXPECT_EQ(lines[i]["endpoint"], successes[i].first);
    EXPECT_EQ(lines[i]["body"]["path"], successes[i].second);
    EXPECT_EQ(lines[i]["body"]["format"], "json");
    EXPECT_EQ(lines[i]["body"]["args"]["request_id"], "req_1");
  }
  EXPECT_EQ(lines[3]["body"]["args"]["idempotency_key"], "idem_ctx");
  for (std::size_t i = successes.size(); i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["ok"], false);
  }
}

}  // namespace
}  // namespace varnel_relay
