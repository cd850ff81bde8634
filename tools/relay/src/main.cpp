// varnel-relay: turns JSON lines of commands and queries into the storage bridge's requests and
// records, one JSON line out for each line in. See kHelp for the interface.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "backend_relay/version.hpp"
#include "relay.hpp"
#include "varnel_text/json_escape.hpp"

namespace {

constexpr std::string_view kHelp = R"(Usage: varnel-relay [--convex-body] [--strict] [--max-line-bytes N] [FILE...]

Reads JSON lines from each FILE in turn, or from standard input when no FILE is
given or FILE is "-", and writes one JSON line to standard output for each input
line: the storage bridge's answer to the command or query on that line.

Input: one object per line,
  {"context":{...},"command":{...}}   a write (the full write pipeline), or
  {"context":{...},"query":{...}}     a read.
  context: deployment_id, project_id, workspace_id, request_id, trace_id,
           actor_type, actor_id, session_id, tenant_id, auth_token,
           source_channel, source_client, idempotency_key, validate_only, dry_run
  command: name, command_id, idempotency_key, actor {actor_type, actor_id,
           session_id}, source {channel, client}, target {workspace_id, page_id,
           block_id}, payload, reason, refs, dry_run, validate_only
  query:   name, payload
  payload: {"type":"<record>", <its fields>}; commands take CreateWorkspace,
           CreatePage, SavePageContent, UpdatePageTitle, UpdatePageStats or
           UpdatePageOptions, queries GetPage, GetPageMeta or GetPageContent.
           It may be left out: the bridge never reads it.
  Texts and objects without a default (request_id, trace_id, actor_type,
  actor_id, source_channel, source_client, name, command_id, actor, source and
  the payload's required texts and counts) must be given. Optional members may
  be missing or null; flags default to false, refs to []. Unknown members,
  members given twice, anything but white space after the object and NUL bytes
  are errors. A byte order mark is skipped at the start of a stream only.

Output, one compact JSON line per input line, keys in this order:
  write:  {"line":N,"ok":true,"mutation":{...},"command_log":{...},
           "domain_event":{...},"result":{...}}
  read:   {"line":N,"ok":true,"query":{...}}
  refused by the bridge:
          {"line":N,"ok":false,"error":{"kind":"Validation","message":"..."}}
  unreadable line (not JSON, not UTF-8, a missing, mistyped, unknown or
  repeated member, both or neither of command and query, too long):
          {"line":N,"ok":false,"error":{"kind":"Input","message":"<path>: ..."}}
  Records carry every field; absent values are null. N is the physical line
  number, counted from 1 in each input stream; blank lines give no output but
  are counted. With more than one FILE, each line also names its file, as
  {"line":N,"file":"<FILE>","ok":...}. The auth_token is never written.
  Answers are written as soon as the tool waits for more input, and in large
  blocks while input keeps coming.

Options:
  --convex-body  for each success write instead the HTTP body to POST to the
                 backend, with its endpoint:
                 {"line":N,"ok":true,"endpoint":"/api/mutation","body":{"path":...,"args":...,"format":"json"}}
                 ("/api/query" for a read). Errors are written as above.
  --strict       also refuse, as Input errors, a command or query name outside
                 the routing tables and a payload record other than the one
                 the name is used with (the bridge itself routes any name, to
                 a fallback function).
  --max-line-bytes N
                 the longest line read, in bytes (default 16777216, 16 MiB);
                 a longer line is an Input error, skipped without being held,
                 and the next line follows.
  -h, --help     show this text and exit.
  --version      print "varnel-relay VERSION" and exit.
  --             the arguments after it are files, even if they start with "-".

Exit status:
  0  every line succeeded;
  1  some line failed (its output line says why);
  2  usage error (unknown option, bad option value): nothing was read;
  3  some FILE could not be read (the message names it and the reason); the
     other files were relayed;
  4  the output could not be written: the run stopped at once;
  5  memory ran out even for an error line: the run stopped after writing
     every answer computed until then.

Example:
  $ echo '{"context":{"request_id":"req_1","trace_id":"trace_1","actor_type":"human","actor_id":"user_1","source_channel":"cli","source_client":"varnel-cli","workspace_id":"ws_1"},"query":{"name":"get_page","payload":{"type":"GetPage","page_id":"page_1"}}}' | varnel-relay
  {"line":1,"ok":true,"query":{"function_name":"pages:get","deployment_id":null,"project_id":null,"workspace_id":"ws_1","request_id":"req_1","trace_id":"trace_1","actor_id":"user_1","payload_json":"{\"kind\":\"query\",\"name\":\"get_page\",...}"}}
)";

constexpr int kExitFailedLine = 1;
constexpr int kExitUsage = 2;
constexpr int kExitUnreadable = 3;
constexpr int kExitWriteFailed = 4;
constexpr int kExitOutOfMemory = 5;

int usage_error(std::string_view message) {
  std::cerr << "varnel-relay: " << message << "\nTry 'varnel-relay --help' for more information.\n";
  return kExitUsage;
}

// A name from the command line as messages show it: escaped as inside a JSON string, so that no
// control character reaches the terminal.
std::string shown(std::string_view name) {
  std::string text;
  varnel::text::append_json_escaped(text, name);
  return text;
}

std::string input_name(std::string_view name) { return name == "-" ? "standard input" : shown(name); }

// The value of --max-line-bytes: a whole number of at least 1.
bool parse_limit(std::string_view text, std::size_t& limit) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), limit);
  return error == std::errc{} && end == text.data() + text.size() && limit >= 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  varnel_relay::RelayOptions options;
  std::vector<std::string> names;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (options_done || arg == "-" || !arg.starts_with('-')) {
      names.emplace_back(arg);
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kHelp;
      std::cout.flush();
      return std::cout ? 0 : kExitWriteFailed;
    } else if (arg == "--version") {
      std::cout << "varnel-relay " << backend_relay::kVersion << '\n';
      std::cout.flush();
      return std::cout ? 0 : kExitWriteFailed;
    } else if (arg == "--convex-body") {
      options.mode = varnel_relay::OutputMode::ConvexBody;
    } else if (arg == "--strict") {
      options.strict = true;
    } else if (arg == "--max-line-bytes") {
      if (i + 1 == argc || !parse_limit(argv[i + 1], options.max_line_bytes)) {
        return usage_error("--max-line-bytes needs a whole number of bytes, at least 1");
      }
      ++i;
    } else {
      return usage_error("unknown option " + shown(arg));
    }
  }
  if (names.empty()) {
    names.emplace_back("-");
  }
  const bool name_files = names.size() > 1;

  // Each file is opened when its turn comes, so that any number of them can be read.
  bool any_failed = false;
  bool any_unreadable = false;
  for (const std::string& name : names) {
    int fd = STDIN_FILENO;
    if (name != "-") {
      fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        std::cerr << "varnel-relay: cannot read " << shown(name) << ": " << std::strerror(errno) << '\n';
        any_unreadable = true;
        continue;
      }
    }
    options.file = name_files ? name : std::string();
    const varnel_relay::StreamSummary summary = varnel_relay::relay_fd(fd, STDOUT_FILENO, options);
    if (fd != STDIN_FILENO) {
      ::close(fd);
    }
    if (summary.write_error) {
      std::cerr << "varnel-relay: cannot write the output: " << std::strerror(summary.write_errno) << '\n';
      return kExitWriteFailed;
    }
    if (summary.out_of_memory) {
      std::cerr << "varnel-relay: out of memory while reading " << input_name(name)
                << "; every answer before it was written\n";
      return kExitOutOfMemory;
    }
    if (summary.read_error) {
      std::cerr << "varnel-relay: cannot read " << input_name(name) << ": " << std::strerror(summary.read_errno)
                << '\n';
      any_unreadable = true;
    }
    any_failed = any_failed || summary.failed > 0;
  }
  if (any_unreadable) {
    return kExitUnreadable;
  }
  return any_failed ? kExitFailedLine : 0;
}
