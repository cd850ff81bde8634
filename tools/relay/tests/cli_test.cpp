// The built varnel-relay binary, run as a subprocess: exit statuses, files and standard input, options.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

// One finished run of the binary, with both output streams captured whole, so a test can compare
// them byte for byte and catch a stray message as well as a missing one.
struct ProcessResult {
  // -1 lies outside the 0 to 255 of real exit statuses, so a run that did not exit normally cannot
  // match a status a test expects.
  int status = -1;
  std::string out;
  std::string err;
};

// Each test gets a directory of its own, which holds its input files and the captured output.
// run() changes into it first, so arguments may name files made by file() without their directory.
class RelayCli : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // Test name and process id together keep tests that run in parallel, or two runs of the whole
    // suite, from writing into each other's files.
    dir_ = fs::temp_directory_path() /
           ("varnel_relay_cli_" + std::string(test->name()) + "_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  // GoogleTest calls this after a failed assertion in the body too, so the files of a failing test
  // are gone afterwards; what matters has to be in the failure message.
  void TearDown() override { fs::remove_all(dir_); }

  // Writes `text` into a file of the test's directory and returns its path.
  std::string file(const std::string& name, const std::string& text) const {
    const fs::path path = dir_ / name;
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before its path is handed to a child process. Binary mode keeps the bytes as given,
    // and a second call with the same name replaces the content.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  // Runs the binary in the test's directory with `args` (already quoted for the shell) and `stdin_text`
  // on its standard input, after the shell commands `setup` (such as "ulimit -n 16 &&").
  ProcessResult run(const std::string& args, const std::string& stdin_text = "", const std::string& setup = "") const {
    // Written even when `stdin_text` is empty: the relay then meets end of file at once instead of
    // inheriting the test runner's standard input, which could be a terminal.
    const std::string in = file("stdin.txt", stdin_text);
    // Both capture files have fixed names and are overwritten by the next run, so their content is
    // read into the result before this method returns.
    const fs::path out = dir_ / "stdout.txt";
    const fs::path err = dir_ / "stderr.txt";
    // The pieces join to: cd 'DIR' && SETUP 'BINARY' ARGS < 'IN' > 'OUT' 2> 'ERR'. The
    // redirections belong to the last command alone, so `setup` must either end in "&&" or be a
    // prefix that runs the binary, such as "timeout 300". The directory stands in single quotes
    // and must not contain one.
    const std::string command = "cd '" + dir_.string() + "' && " + setup + " '" + VARNEL_RELAY_BINARY + "' " + args +
                                " < '" + in + "' > '" + out.string() + "' 2> '" + err.string() + "'";
    const int raw = std::system(command.c_str());
    ProcessResult result;
    // std::system gives a wait status, not an exit status: an exit with 2 arrives as another
    // number until WEXITSTATUS extracts it, and that macro has a meaning only when WIFEXITED
    // holds. A shell reports a child killed by a signal as a status above 128, which matches no
    // expected status here either.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = slurp(out);
    result.err = slurp(err);
    return result;
  }

 private:
  // Reads the bytes unchanged. A file that cannot be opened gives an empty string, not an error,
  // because the iterator of a failed stream equals the end iterator at once.
  static std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Set by SetUp, so file(), run() and dir() are usable from the test body but not from a
  // constructor.
  fs::path dir_;

 protected:
  // Test bodies are classes derived from the fixture; they can read the path through this but
  // cannot point the fixture, and with it the remove_all in TearDown, at another directory.
  [[nodiscard]] const fs::path& dir() const { return dir_; }
};

// `path` between single quotes, for the shell. (Built by appending: g++ 12 at -O3 warns falsely on
// "'" + std::string.)
std::string shell_quoted(std::string_view path) {
  // Nothing inside is escaped, so `path` must hold no single quote. Spaces, dollar signs, double
  // quotes and backslashes reach the program as they are, which also makes this fit for a whole
  // JSON line.
  std::string text = "'";
  text += path;
  text += '\'';
  return text;
}

// Splits the relay's output into one JSON value per line. A final line break adds no element, so
// "{}\n{}\n" gives two, while an empty line in the middle counts as a failure, since it is not
// JSON.
std::vector<json> parsed(const std::string& output) {
  std::vector<json> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    // With exceptions turned off, a line that does not parse becomes a discarded value. It is kept
    // in the vector, so the count and the indexes still match the output lines and the test goes
    // on to report the rest.
    lines.push_back(json::parse(line, nullptr, false));
    EXPECT_FALSE(lines.back().is_discarded()) << line;
  }
  return lines;
}

TEST_F(RelayCli, ExitStatusTellsWhetherEveryLineSucceeded) {
  const std::string good = query_line().dump() + "\n";
  // An object that is never closed. Placed between two good lines, it shows that the parser does
  // not reach into the next line to finish it: three lines in, three answers out.
  const std::string bad = "{\n";
  // A run that exits 1 says on stderr how many lines were refused; one that exits 0 says nothing.
  struct Case {
    const char* reason;
    std::string input;
    int status;
    // Output lines expected, refused ones included, since a refusal is an answer too. Blank input
    // lines get no answer.
    std::size_t lines;
    // Compared whole, so the counts and the singular "1 of 1 line" against the plural "1 of 3
    // lines" are part of what is tested.
    std::string err;
  };
  // The third row is well-formed JSON, so its refusal comes after parsing, yet it gives the same
  // status and the same summary as a syntax error. Input with nothing to answer counts as success.
  const std::vector<Case> cases = {
      {"every line succeeds", good + good, 0, 2, ""},
      {"one line fails", good + bad + good, 1, 3,
       "varnel-relay: 1 of 3 lines refused (each such output line says why, \"ok\":false); nothing is sent in a "
       "dry run\n"},
      {"a line the bridge refuses",
       R"({"context":{"request_id":"","trace_id":"t","actor_type":"h","actor_id":"u",)"
       R"("source_channel":"cli","source_client":"c"},"query":{"name":"get_page"}})"
       "\n",
       1, 1,
       "varnel-relay: 1 of 1 line refused (each such output line says why, \"ok\":false); nothing is sent in a "
       "dry run\n"},
      {"only blank lines", "\n \n", 0, 0, ""},
      {"empty input", "", 0, 0, ""},
  };
  for (const Case& row : cases) {
    // Adds the row's reason to any failure below, as one loop body serves all rows.
    SCOPED_TRACE(row.reason);
    const ProcessResult result = run(shell_quoted(file("input.jsonl", row.input)));
    EXPECT_EQ(result.status, row.status) << result.err;
    EXPECT_EQ(parsed(result.out).size(), row.lines);
    EXPECT_EQ(result.err, row.err);
  }
}

// With no FILE and a terminal for standard input, the tool says how to use it instead of waiting for
// lines typed; "-" still reads the terminal.
TEST_F(RelayCli, ATerminalAsTheOnlyInputGivesTheUsage) {
  // Opens the controlling side of a new pseudo-terminal, so the test needs no real one. O_NOCTTY
  // keeps it from becoming the test process's controlling terminal. It stays open until the loop
  // is done, because the relay's side is usable only while this one exists.
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  // grantpt and unlockpt have to succeed before the other side can be opened, which the shell does
  // below with its "<" redirection.
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  // ptsname returns a pointer to storage that a later call may overwrite; the string keeps a copy.
  const std::string typed_at = ::ptsname(terminal);
  // None of these names a FILE, so each leaves the terminal as the only input. The last shows that
  // the check holds for sending as well as for the dry run.
  for (const std::string args : {"", "--strict", "--send http://127.0.0.1:9"}) {
    SCOPED_TRACE(args);
    const std::string out = (dir() / "out.txt").string();
    const std::string err = (dir() / "err.txt").string();
    // Built by hand because run() redirects standard input from a file. A relay that waited for
    // typed lines would be killed after 60 seconds and so fail the check for status 2 instead of
    // hanging the suite.
    const int raw = std::system(("timeout -s KILL 60 '" + std::string(VARNEL_RELAY_BINARY) + "' " + args + " < " +
                                 typed_at + " > '" + out + "' 2> '" + err + "'")
                                    .c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 2);
    std::ifstream in(err);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_TRUE(text.starts_with("Usage: varnel-relay [--convex-body]")) << text;
    EXPECT_NE(text.find("No FILE given and standard input is a terminal"), std::string::npos) << text;
    // The usage is an error message here, so it goes to stderr; a program reading the output gets
    // nothing it could take for an answer.
    EXPECT_EQ(fs::file_size(out), 0U);
  }
  ::close(terminal);
}

// Command line errors are found before any input is answered: several rows name a good file, and
// the output must still be empty.
TEST_F(RelayCli, UsageErrorsExitWithTwoAndWriteNoOutput) {
  const std::string good = file("good.jsonl", query_line().dump() + "\n");
  struct Case {
    const char* reason;
    std::string args;
    // The first line of the message only; the loop appends the "Try" line that all rows share.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown option", "--frobnicate", "varnel-relay: unknown option --frobnicate\n"},
      {"unknown short option", shell_quoted(good) + " -x", "varnel-relay: unknown option -x\n"},
      {"an option with a terminal escape, shown escaped", shell_quoted(good) + " \"$(printf -- '--\\033[2J')\"",
       "varnel-relay: unknown option --\\u001b[2J\n"},
      {"a line limit that is no number", "--max-line-bytes lots " + shell_quoted(good),
       "varnel-relay: --max-line-bytes needs a whole number of bytes, at least 1\n"},
      {"a line limit of zero", "--max-line-bytes 0",
       "varnel-relay: --max-line-bytes needs a whole number of bytes, at least 1\n"},
      {"a line limit with no value", "--max-line-bytes",
       "varnel-relay: --max-line-bytes needs a whole number of bytes, at least 1\n"},
      {"an arguments form it does not know", "--args-form 2 " + shell_quoted(good),
       "varnel-relay: --args-form takes 1 or payload\n"},
      {"an arguments form with no value", "--args-form", "varnel-relay: --args-form takes 1 or payload\n"},
      // A resend sends the bodies the store holds, so nothing about input goes with it.
      {"a resend with nowhere to send", "--resend-pending",
       "varnel-relay: --resend-pending needs --send URL: where to send the stored commands\n"},
      {"a resend with an input file", "--send http://127.0.0.1:1 --resend-failed " + shell_quoted(good),
       "varnel-relay: --resend-failed reads no FILE: FILEs go with the dry run and --send\n"},
      {"a resend with standard input", "--send http://127.0.0.1:1 --resend-pending -",
       "varnel-relay: --resend-pending reads no FILE: FILEs go with the dry run and --send\n"},
      {"a resend of the dry run's bodies", "--send http://127.0.0.1:1 --convex-body --resend-pending",
       "varnel-relay: --convex-body does not go with --resend-pending: it goes with the dry run\n"},
      {"a resend in another arguments form", "--send http://127.0.0.1:1 --resend-pending --args-form payload",
       "varnel-relay: --args-form does not go with --resend-pending: it goes with the dry run and --send\n"},
      {"a resend with a listing", "--send http://127.0.0.1:1 --resend-pending --list --status Failed",
       "varnel-relay: --list does not go with --resend-pending: each is a mode of its own\n"},
      {"a list format without the listing", "--format table",
       "varnel-relay: --format does not go with the dry run: it goes with --list\n"},
      // Each option goes with the modes of one table; the first that does not is named.
      {"a list of the store with a file", "--list " + shell_quoted(good),
       "varnel-relay: --list reads no FILE: FILEs go with the dry run and --send\n"},
      {"a resolution with a listing", "--resolve clog_cmd_1=applied --list",
       "varnel-relay: --list does not go with --resolve: each is a mode of its own\n"},
      {"a resolution that sends", "--resolve clog_cmd_1=applied --send http://127.0.0.1:1",
       "varnel-relay: --send does not go with --resolve: it goes with --send and --resend-pending\n"},
      {"a name of whom without a resolution", "--by operator",
       "varnel-relay: --by does not go with the dry run: it goes with --resolve\n"},
      {"the dry run's bodies while sending", "--send http://127.0.0.1:1 --convex-body",
       "varnel-relay: --convex-body does not go with --send: it goes with the dry run\n"},
      {"a listing with the input's options", "--list --strict",
       "varnel-relay: --strict does not go with --list: it goes with the dry run and --send\n"},
      {"a list format that does not exist", "--list --format csv", "varnel-relay: --format takes json or table\n"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.reason);
    const ProcessResult result = run(row.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, row.error + "Try 'varnel-relay --help' for more information.\n");
  }
}

// --help is one screen: the usage and the modes; each mode has a page of its own, "all" gives every
// page (the manual), and no line of any of them is wider than 80 columns.
TEST_F(RelayCli, HelpIsOneScreenWithAPagePerModeAllWithinEightyColumns) {
  const std::string overview = run("--help").out;
  // Counts line breaks; 30 is the bound for one screen.
  EXPECT_LE(std::count(overview.begin(), overview.end(), '\n'), 30) << overview;
  EXPECT_EQ(run("--help no-such-mode").out, overview) << "a name that is no mode gives the overview";
  const std::string all = run("--help all").out;
  struct Page {
    const char* mode;
    // A text that the mode's page must contain, chosen to tell that page from the others.
    const char* holds;
  };
  for (const Page& page :
       {Page{"run", "--convex-body"}, Page{"send", "--resend-pending"}, Page{"list", "--format table"},
        Page{"resolve", "not-applied"}, Page{"commands", "--commands [--json]"}, Page{"exit", "130, 143"}}) {
    SCOPED_TRACE(page.mode);
    // The line break and indent before the name and the space after it make this match a row of
    // the list of modes, not the same word inside a sentence.
    EXPECT_NE(overview.find(std::string("\n  ") + page.mode + " "), std::string::npos) << "the overview names it";
    const ProcessResult shown = run(std::string("--help ") + page.mode);
    EXPECT_EQ(shown.status, 0);
    EXPECT_NE(shown.out.find(page.holds), std::string::npos) << shown.out;
    // Drops everything before the first blank line, so only what follows a page's opening
    // paragraph has to appear unchanged in the manual. A page without a blank line makes substr
    // throw, which also fails the test.
    const std::string body = shown.out.substr(shown.out.find("\n\n"));
    EXPECT_NE(all.find(body), std::string::npos) << "--help all holds the page";
  }
  std::istringstream lines(all);
  for (std::string line; std::getline(lines, line);) {
    // Counts bytes, not columns: a non-ASCII character takes two or more, so the bound is at least
    // as strict as 80 columns.
    EXPECT_LE(line.size(), 80U) << line;
  }
}

TEST_F(RelayCli, HelpExplainsTheInterfaceAndExitsWithZero) {
  for (const char* option : {"--help", "-h"}) {
    SCOPED_TRACE(option);
    // --frobnicate alone is a usage error with status 2. After a help option it is not looked at,
    // so help is available from a command line that is otherwise wrong.
    const ProcessResult result = run(std::string(option) + " all --frobnicate");
    EXPECT_EQ(result.status, 0);
    // The first topic spans two lines, which pins the break and the indent of the usage. The
    // default limit is 16 * 1024 * 1024 = 16777216 bytes.
    for (const char* topic : {"Usage: varnel-relay [--convex-body] [--strict] [--args-form 1|payload]\n"
                              "                    [--max-line-bytes N] [FILE...]\n",
                              "\"context\"",
                              "\"command\"",
                              "\"query\"",
                              "--convex-body",
                              "/api/mutation",
                              "/api/query",
                              "Exit status",
                              "arguments form 1",
                              "\"checked\":\"dry_run\"",
                              "InsertBlock",
                              "SearchBlocks",
                              "counted from 1 in each input stream",
                              "Example:",
                              "--strict",
                              "--max-line-bytes N",
                              "(default 16777216, 16 MiB)",
                              "\"file\":\"<FILE>\"",
                              "3  some FILE could not be read",
                              "4  the output could not be written",
                              "5  memory ran out"}) {
      EXPECT_NE(result.out.find(topic), std::string::npos) << topic;
    }
  }
}

// --commands lists the routing tables: each name with its record and function, then the fallback.
TEST_F(RelayCli, CommandsListsTheNamesOfTheRoutingTables) {
  // As with --help, the unknown option that follows has no effect on the status or on stderr.
  const ProcessResult result = run("--commands --frobnicate");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  const std::string& out = result.out;
  EXPECT_TRUE(
      out.starts_with("Commands (name, payload record, backend function):\n"
                      "  create_workspace          CreateWorkspace    workspaces:create\n"
                      "  create_page               CreatePage         pages:create\n"))
      << out;
  // The second text runs across the end of one table into the next: the fallback must close the
  // commands, one blank line must follow, and the queries must start with this row. The column
  // padding is compared too.
  for (const char* row : {"\n  documents.options.update  UpdatePageOptions  documents:updateOptions\n",
                          "  any other name                               commands:unknown (refuses)\n\n"
                          "Queries (name, payload record, backend function):\n"
                          "  documents.meta.get     GetPageMeta     documents:getMeta\n",
                          "\n  get_page               GetPage         pages:get\n"}) {
    EXPECT_NE(out.find(row), std::string::npos) << row;
  }
  // Together with starts_with above, this leaves no room for text before the first table or after
  // the last.
  EXPECT_TRUE(out.ends_with("  any other name                         queries:unknown (refuses)\n")) << out;
  for (const char* name : {"delete_block", "blocks:delete", "search_blocks", "search:blocks"}) {
    EXPECT_NE(out.find(name), std::string::npos) << name;
  }
  EXPECT_NE(run("--help commands").out.find("--commands [--json]"), std::string::npos);

  // With --json, the same tables as data, each route with its kind and record: what the deployment's
  // tests hold its functions to.
  const ProcessResult data = run("--commands --json");
  EXPECT_EQ(data.status, 0) << data.err;
  const json contract = json::parse(data.out, nullptr, false);
  ASSERT_TRUE(contract.is_object()) << data.out;
  // Asserted before routes 0 and 15 are read, since an index past the end of a const JSON array
  // has no defined result. A new route changes this number, and 15 is then no longer the last
  // index.
  ASSERT_EQ(contract["routes"].size(), 16U);
  EXPECT_EQ(contract["routes"][0]["name"], "create_workspace");
  EXPECT_EQ(contract["routes"][0]["kind"], "mutation");
  EXPECT_EQ(contract["routes"][15]["function"], "search:blocks");
  EXPECT_EQ(contract["routes"][15]["kind"], "query");
  // Arrays compare element by element in order, so a reordered list fails as well.
  EXPECT_EQ(contract["refusal_kinds"], json({"Unauthorized", "Conflict", "NotFound", "Rejected"}));
  EXPECT_EQ(contract["initial_revision"], 1);
}

TEST_F(RelayCli, VersionPrintsTheProjectVersionAndExitsWithZero) {
  const ProcessResult result = run("--version --frobnicate");
  EXPECT_EQ(result.status, 0);
  // Adjacent string literals are joined by the compiler, so the build must define
  // VARNEL_PROJECT_VERSION as a quoted string.
  EXPECT_EQ(result.out, "varnel-relay " VARNEL_PROJECT_VERSION "\n");
  EXPECT_EQ(result.err, "");
  EXPECT_NE(run("--help commands").out.find("--version"), std::string::npos);
}

TEST_F(RelayCli, ReadsStandardInputWithoutArgumentsOrWithDash) {
  const std::string input = query_line().dump() + "\n";
  for (const char* args : {"", "-"}) {
    SCOPED_TRACE(args);
    const ProcessResult result = run(args, input);
    EXPECT_EQ(result.status, 0);
    const std::vector<json> lines = parsed(result.out);
    // Asserted, not expected: with no line at all, reading lines[0] below would be out of range.
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0]["query"]["function_name"], "pages:get");
  }
}

TEST_F(RelayCli, NumbersLinesFromOneInEachStreamAndNamesTheFileOfEach) {
  const std::string good = query_line().dump() + "\n";
  file("first.jsonl", good + good);
  // The leading blank line gets no answer but still counts, so the good line of this file is
  // number 2.
  file("-second.jsonl", "\n" + good);
  // Three streams in the order given: a file, standard input, and a file whose name starts with a
  // dash. That last one can be named only after "--", which ends the options. They yield 2 + 1 + 1
  // = 4 answers.
  const ProcessResult result = run("first.jsonl - -- -second.jsonl", good);
  EXPECT_EQ(result.status, 0) << result.err;
  const std::vector<json> lines = parsed(result.out);
  ASSERT_EQ(lines.size(), 4U);
  const std::vector<std::pair<int, const char*>> places = {
      {1, "first.jsonl"}, {2, "first.jsonl"}, {1, "-"}, {2, "-second.jsonl"}};
  for (std::size_t i = 0; i < places.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i]["line"], places[i].first);
    EXPECT_EQ(lines[i]["file"], places[i].second);
  }
  // "file" comes right after "line"; with one input there is none.
  EXPECT_TRUE(result.out.starts_with(R"({"line":1,"file":"first.jsonl","ok":true,)")) << result.out;
  // Compared as text, because parsed JSON would not show the order of the keys in the output.
  EXPECT_TRUE(run("first.jsonl").out.starts_with(R"({"line":1,"ok":true,)"));
}

// A file that cannot be read is named with the reason, and the run goes on with the next one.
TEST_F(RelayCli, UnreadableFilesAreNamedWithTheirReasonAndTheRunGoesOn) {
  const std::string good = file("good.jsonl", query_line().dump() + "\n");
  const std::string bad = file("bad.jsonl", "{\n");
  struct Case {
    const char* reason;
    std::string args;
    std::size_t lines;
    // The whole of stderr. The last row combines both kinds of trouble: the unreadable name is
    // reported when it is met, the summary of refused lines comes after it.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a missing file between two good ones",
       shell_quoted(good) + " /nonexistent/requests.jsonl " + shell_quoted(good), 2,
       "varnel-relay: cannot read /nonexistent/requests.jsonl: No such file or directory\n"},
      {"a directory", "/tmp " + shell_quoted(good), 1, "varnel-relay: cannot read /tmp: Is a directory\n"},
      {"a name with a terminal escape, shown escaped", "\"$(printf 'no\\033[2Jsuch')\" " + shell_quoted(bad), 1,
       "varnel-relay: cannot read no\\u001b[2Jsuch: No such file or directory\n"
       "varnel-relay: 1 of 1 line refused (each such output line says why, \"ok\":false); nothing is sent in a dry "
       "run\n"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.reason);
    const ProcessResult result = run(row.args);
    // One unreadable file is enough for 3, and 3 takes precedence over the 1 that the refused line
    // of the last row would give by itself.
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(parsed(result.out).size(), row.lines);
    EXPECT_EQ(result.err, row.error);
  }
}

// More files than the process may hold open at once: each is opened when its turn comes.
TEST_F(RelayCli, ReadsMoreFilesThanMayBeOpenAtOnce) {
  const std::string good = query_line().dump() + "\n";
  std::string args;
  for (int i = 0; i < 40; ++i) {
    args += shell_quoted(file("f" + std::to_string(i) + ".jsonl", good)) + " ";
  }
  // The limit of 16 covers the three standard streams too, so 40 files fit only if each is closed
  // before many more are opened. It is set in the shell that std::system starts, so the test
  // process keeps its own limit.
  const ProcessResult result = run(args, "", "ulimit -n 16 &&");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(parsed(result.out).size(), 40U);
}

TEST_F(RelayCli, AByteOrderMarkIsSkippedOnlyAtTheStartOfAStream) {
  const std::string good = query_line().dump() + "\n";
  // The UTF-8 encoding of U+FEFF, three bytes.
  const std::string bom = "\xEF\xBB\xBF";
  // The second mark stands at the start of a line but not of the stream, so that line is refused.
  // The mark that opens b.jsonl is skipped again, which shows that the rule applies to each file
  // and not once to the run.
  file("a.jsonl", bom + good + bom + good);
  file("b.jsonl", bom + good);
  const ProcessResult result = run("a.jsonl b.jsonl");
  EXPECT_EQ(result.status, 1);
  const std::vector<json> lines = parsed(result.out);
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[0]["ok"], true);
  // The position counts from 1 within the line, not within the file.
  EXPECT_EQ(lines[1]["error"]["message"], "not valid JSON: a byte order mark at byte 1");
  EXPECT_EQ(lines[2]["ok"], true);
}

TEST_F(RelayCli, StrictRefusesNamesOutsideTheRoutingTables) {
  json misspelt = testing::command_line();
  // Differs from create_page only in its capitals, so names are matched with case.
  misspelt["command"]["name"] = "Create_Page";
  json wrong_record = testing::command_line();
  // A name that is in the table, joined to the CreatePage payload that command_line() carries: the
  // name alone would pass, the pairing does not.
  wrong_record["command"]["name"] = "documents.save";
  const std::string input = file("input.jsonl", misspelt.dump() + "\n" + wrong_record.dump() + "\n");
  const ProcessResult lenient = run(shell_quoted(input));
  // Both lines pass here, so the refusals below come from --strict alone.
  EXPECT_EQ(lenient.status, 0) << lenient.out;
  const ProcessResult strict = run("--strict " + shell_quoted(input));
  EXPECT_EQ(strict.status, 1);
  const std::vector<json> lines = parsed(strict.out);
  ASSERT_EQ(lines.size(), 2U);
  // Nested pairs that each start with a string build a JSON object. Comparing the whole object
  // also rules out any further key in the error.
  EXPECT_EQ(lines[0]["error"],
            json({{"kind", "Input"}, {"message", "command.name: not a command name of the routing table"}}));
  EXPECT_EQ(lines[1]["error"],
            json({{"kind", "Input"},
                  {"message", "command.payload: documents.save takes a SavePageContent payload, not CreatePage"}}));
}

TEST_F(RelayCli, ConvexBodyOutputParsesToTheBodies) {
  const ProcessResult result = run("--convex-body '" VARNEL_EXAMPLES_DIR "/requests.jsonl'");
  EXPECT_EQ(result.status, 1);  // the examples end with bad lines
  const std::vector<json> lines = parsed(result.out);
  ASSERT_EQ(lines.size(), 8U);
  // Endpoint and function path of the first four answers, in the order of the examples file; a
  // change to that file has to be made here too.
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
  // Each command carries its own key: the first its own, the create_workspace its context's.
  EXPECT_EQ(lines[0]["body"]["args"]["command"]["idempotency_key"], "idem_cmd");
  EXPECT_EQ(lines[0]["body"]["args"]["command"]["payload"]["title"], "第一页");
  EXPECT_EQ(lines[1]["body"]["args"]["query"]["payload"]["page_id"], "page_1");
  // The context's key appears twice in form 1, once among the outer arguments and once inside the
  // command, and both must agree.
  EXPECT_EQ(lines[3]["body"]["args"]["idempotency_key"], "idem_ctx");
  EXPECT_EQ(lines[3]["body"]["args"]["command"]["idempotency_key"], "idem_ctx");
  EXPECT_EQ(lines[3]["body"]["args"]["command"]["payload"]["name"], "demo");
  // The other half of the eight answers, indexes 4 to 7.
  for (std::size_t i = successes.size(); i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["ok"], false);
  }

  // The payload form: the payload JSON alone, as before arguments form 1.
  const ProcessResult payload_form = run("--convex-body --args-form payload '" VARNEL_EXAMPLES_DIR "/requests.jsonl'");
  const std::vector<json> old_lines = parsed(payload_form.out);
  ASSERT_EQ(old_lines.size(), 8U);
  // A deep copy, so the erase leaves `lines` as it was. The payload form must equal the form 1
  // body with "command" removed and nothing else changed.
  json expected = lines[0]["body"];
  expected["args"].erase("command");
  EXPECT_EQ(old_lines[0]["body"], expected);
}

// The binary with pipes on both ends, for a test that writes its input while reading its output.
class LiveRelay {
 public:
  // Makes two pipes, forks, and runs the binary in the child with the pipes as its standard input
  // and output. If a pipe cannot be made, the members keep their -1 and the destructor has nothing
  // to close or kill.
  LiveRelay() {
    int to_child[2] = {-1, -1};
    int from_child[2] = {-1, -1};
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    pid_ = ::fork();
    // The child does no more than rearrange descriptors and start the binary. Should execl fail,
    // _exit ends it without running the test program's exit handlers or flushing its buffers a
    // second time.
    if (pid_ == 0) {
      ::dup2(to_child[0], STDIN_FILENO);
      ::dup2(from_child[1], STDOUT_FILENO);
      // The copies on descriptors 0 and 1 remain. If the child kept to_child[1], it would hold the
      // writing end of its own input open and would not see end of file when the test closes its
      // side.
      for (const int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) {
        ::close(fd);
      }
      ::execl(VARNEL_RELAY_BINARY, VARNEL_RELAY_BINARY, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    // The parent keeps one end of each pipe; the child's ends are closed above, so that reading
    // reports end of file once the child is gone.
    in_ = to_child[1];
    out_ = from_child[0];
  }
  // The object owns two descriptors and a process; a copy would close and kill them a second time.
  LiveRelay(const LiveRelay&) = delete;
  LiveRelay& operator=(const LiveRelay&) = delete;
  ~LiveRelay() {
    close_input();
    if (out_ >= 0) {
      ::close(out_);
    }
    // The guard is essential: kill with a pid of -1 signals every process the user may signal, and
    // -1 is what pid_ holds when the pipes or the fork failed. SIGKILL before waitpid bounds the
    // wait even for a relay that hangs, and waitpid leaves no zombie behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Expects the pipe to take all of `text` in one call, which suits the few short lines written
  // here. A failed ASSERT returns from this method only, not from the test. Not to be called after
  // close_input.
  void write(std::string_view text) const {
    ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<::ssize_t>(text.size()));
  }

  void close_input() {
    if (in_ >= 0) {
      ::close(in_);
      // Makes a second call do nothing. The destructor calls this again, and by then the same
      // number could belong to another descriptor.
      in_ = -1;
    }
  }

  // What the relay writes until `lines` line breaks have come, or nothing more came for `patience_ms`
  // (a bound against a hang, not a measure of speed).
  std::string read_lines(std::size_t lines, int patience_ms) {
    // Counts over everything received since the start, so `lines` is a running total: after
    // read_lines(1), two more answers are awaited with read_lines(3).
    while (static_cast<std::size_t>(std::count(received_.begin(), received_.end(), '\n')) < lines) {
      ::pollfd entry{.fd = out_, .events = POLLIN, .revents = 0};
      // 0 means that nothing came in time, a negative value an error. The patience starts afresh
      // with each wait, so it bounds the silence between two pieces and not the whole call.
      if (::poll(&entry, 1, patience_ms) <= 0) {
        break;
      }
      std::array<char, 4096> block{};
      const ::ssize_t got = ::read(out_, block.data(), block.size());
      // 0 is end of file: the relay has closed its output. What came before it is still returned.
      if (got <= 0) {
        break;
      }
      received_.append(block.data(), static_cast<std::size_t>(got));
    }
    // May hold fewer lines than asked for, or more, or end inside a line; the caller checks the
    // count.
    return received_;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  // Kept between calls, so a line that arrives in pieces, or early, is not lost.
  std::string received_;
};

// A line's answer is out while the producer still holds the pipe open: the relay does not keep it back
// waiting for more input.
TEST(RelayLive, AnswersAppearWhileTheWriterPauses) {
  const std::string good = query_line().dump() + "\n";
  LiveRelay relay;
  relay.write(good);
  // Returns as soon as the first line is complete; the 20 seconds are spent only when the answer
  // does not come.
  const std::string first = relay.read_lines(1, 20'000);
  ASSERT_EQ(parsed(first).size(), 1U) << "no answer while the input stayed open";
  EXPECT_EQ(parsed(first)[0]["line"], 1);
  relay.write(good + good);
  EXPECT_EQ(parsed(relay.read_lines(3, 20'000)).size(), 3U);
  relay.close_input();
}

// The first failed write ends the run with its own status, however much input is left.
TEST_F(RelayCli, AFailedWriteStopsTheRunAtOnce) {
  const std::string line = shell_quoted(query_line().dump());
  struct Case {
    const char* reason;
    // The body of a bash script run in the test's directory. It has to leave the relay's exit
    // status in "status" and its stderr in "err".
    std::string command;
    std::string status;
    std::string error;
  };
  // Endless input, bounded by `timeout`: a relay that went on would be killed, with status 124.
  const std::string relay = "timeout 60 '" VARNEL_RELAY_BINARY "'";
  // Writes to /dev/full fail with "no space left". In the second row head exits after one byte and
  // so closes the pipe; the ignored SIGPIPE is inherited by the relay, whose write then returns an
  // error instead of killing it. There the status is recorded inside the braces, because $? after
  // the pipeline would be that of head.
  const std::vector<Case> cases = {
      {"a full disk", "yes " + line + " | " + relay + " > /dev/full 2> err; echo $? > status", "4",
       "varnel-relay: cannot write the output: No space left on device\n"},
      {"the reader gone, SIGPIPE ignored",
       "trap '' PIPE; yes " + line + " | { " + relay + " 2> err; echo $? > status; } | head -c 1 > /dev/null", "4",
       "varnel-relay: cannot write the output: Broken pipe\n"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.reason);
    const std::string command = "cd '" + dir().string() + "' && bash " + shell_quoted(file("run.sh", row.command));
    // This is the status of the script's last command, echo or head, so it says only that the
    // script ran; the relay's own status is read from the file.
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream status(dir() / "status");
    std::string text;
    std::getline(status, text);
    EXPECT_EQ(text, row.status);
    std::ifstream err(dir() / "err");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>()), row.error);
  }
}

// A line over the limit is an Input error that costs no memory of its size, and the lines before and
// after it are answered; the answers before it are out even if the run were to die on it.
TEST_F(RelayCli, OverlongAndDeeplyNestedLinesFailAloneUnderAMemoryLimit) {
  const std::string good = query_line().dump() + "\n";
  std::string input;
  for (int i = 0; i < 100; ++i) {
    input += good;
  }
  // 30000000 bytes against the limit of 16777216. The next line, at about 10000000, is under it
  // and so reaches the JSON parser, where the depth is what stops it.
  input += std::string(30'000'000, '[') + "\n";                     // line 101: over the default limit
  input += R"({"context":)" + std::string(10'000'000, '[') + "\n";  // line 102: under it, nested too deep
  input += good;                                                    // line 103
  file("hostile.jsonl", input);
  // 1.5 GB of address space: far less than parsing 30 MB of brackets once took. The address and thread
  // sanitizers reserve terabytes of address space for their shadow memory, so a sanitized build runs
  // without the limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const std::string limit = "timeout 300";
#else
  // ulimit -v counts in units of 1024 bytes. It joins with "&&" because it must act on the shell
  // itself, while timeout is a prefix that starts the binary.
  const std::string limit = "ulimit -v 1500000 && timeout 120";
#endif
  const ProcessResult result = run("hostile.jsonl", "", limit);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(result.err,
            "varnel-relay: 2 of 103 lines refused (each such output line says why, \"ok\":false); nothing is sent "
            "in a dry run\n");
  const std::vector<json> lines = parsed(result.out);
  // Index i holds the answer to input line i + 1, as there are no blank lines; the two refusals
  // are therefore at 100 and 101.
  ASSERT_EQ(lines.size(), 103U);
  for (std::size_t i = 0; i < 100; ++i) {
    EXPECT_EQ(lines[i]["ok"], true);
  }
  EXPECT_EQ(lines[100]["error"],
            json({{"kind", "Input"}, {"message", "line longer than the limit of 16777216 bytes"}}));
  EXPECT_EQ(lines[101]["error"],
            json({{"kind", "Input"}, {"message", "not valid JSON: nested deeper than 32 levels"}}));
  // The rest of the overlong line was passed over as part of that line: had it been taken for
  // further lines, this number would be higher.
  EXPECT_EQ(lines[102]["line"], 103);
  EXPECT_EQ(lines[102]["ok"], true);
}

TEST_F(RelayCli, TheLineLimitIsAnOption) {
  const std::string good = query_line().dump();
  const std::string limit = std::to_string(good.size());
  // The limit is the length without the line break. The middle line has one trailing space, so it
  // is exactly one byte over, although its JSON is as valid as that of the others.
  file("input.jsonl", good + "\n" + good + " \n" + good + "\n");
  const ProcessResult result = run("--max-line-bytes " + limit + " input.jsonl");
  EXPECT_EQ(result.status, 1);
  const std::vector<json> lines = parsed(result.out);
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[0]["ok"], true);  // exactly at the limit
  EXPECT_EQ(lines[1]["error"]["message"], "line longer than the limit of " + limit + " bytes");
  EXPECT_EQ(lines[2]["ok"], true);
}

}  // namespace
}  // namespace varnel_relay
