// varnel-relay: turns JSON lines of commands and queries into the storage bridge's requests and
// records, one JSON line out for each line in. See kHelp for the interface.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "backend_relay/version.hpp"
#include "relay.hpp"
#include "send_cli.hpp"

namespace {

constexpr std::string_view kHelp = R"(Usage: varnel-relay [--convex-body] [FILE...]
       varnel-relay --send URL [--audit FILE] [--parallel N] [--cacert FILE] [...] [FILE...]
       varnel-relay --list [--audit FILE]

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
  be missing or null; flags default to false, refs to []. Unknown members are
  errors.

Output, one compact JSON line per input line, keys in this order:
  write:  {"line":N,"ok":true,"mutation":{...},"command_log":{...},
           "domain_event":{...},"result":{...}}
  read:   {"line":N,"ok":true,"query":{...}}
  refused by the bridge:
          {"line":N,"ok":false,"error":{"kind":"Validation","message":"..."}}
  unreadable line (not JSON, not UTF-8, a missing or mistyped member, both or
  neither of command and query):
          {"line":N,"ok":false,"error":{"kind":"Input","message":"<path>: ..."}}
  Records carry every field; absent values are null. N is the physical line
  number, counted from 1 in each input stream; blank lines give no output but
  are counted. The auth_token is never written.

Options:
  --convex-body  for each success write instead the HTTP body to POST to the
                 backend, with its endpoint:
                 {"line":N,"ok":true,"endpoint":"/api/mutation","body":{"path":...,"args":...,"format":"json"}}
                 ("/api/query" for a read). Errors are written as above.
  --send URL     send each line to the backend deployment at URL instead (see
                 Sending below).
  --list         print the commands in the audit store, one JSON line each:
                 {"command_log":{...},"domain_event":{...},"attempts":K,
                  "last_error":null|{...},"answer":...,"updated_at":"..."}
  -h, --help     show this text and exit.
  --version      print "varnel-relay VERSION" and exit.
  --             the arguments after it are files, even if they start with "-".

Sending (--send URL): a command's audit records are stored Pending in the
audit store, its mutation is POSTed to URL/api/mutation, and the records move
to Succeeded/Committed or Failed/Rejected; a query is POSTed to URL/api/query
and not stored. A command already finished in the store is not sent again.
Output, one line per input line, in input order:
  {"line":N,"ok":true,"function":"pages:create","attempts":1,"value":...}
  {"line":N,"ok":false,"function":"pages:create","attempts":K,
   "error":{"kind":"Transport","message":"..."}}
  Input and Validation errors as above: nothing was sent.
  --audit FILE        the audit store (SQLite); default: varnel-audit.db in the
                      working directory.
  --parallel N        send up to N workspaces at once (default 1); each
                      workspace's lines go one at a time, in input order.
  --cacert FILE       trust the certificate authorities in FILE (PEM).
  --allow-http        allow plain http:// to a host that is not loopback.
  --connect-timeout MS, --timeout MS   per request (default 10000, 30000).
  --max-attempts N    sends of one request at most (default 5); only Transport
                      failures are resent, with backoff.
  --retry-time MS     time for all attempts of one request (default 60000).
  URL must be https:// unless it names a loopback address. The auth_token of
  a line's context is sent as "Authorization: Bearer <token>" only.

Exit status: 0 when every line succeeded, 1 when any line failed, 2 on a usage
error (unknown option, unreadable file), 3 when sending stopped because the
audit store cannot be opened, read or written (another run holds it, another
program's file, read-only) or the URL is refused.

Example:
  $ echo '{"context":{"request_id":"req_1","trace_id":"trace_1","actor_type":"human","actor_id":"user_1","source_channel":"cli","source_client":"varnel-cli","workspace_id":"ws_1"},"query":{"name":"get_page","payload":{"type":"GetPage","page_id":"page_1"}}}' | varnel-relay
  {"line":1,"ok":true,"query":{"function_name":"pages:get","deployment_id":null,"project_id":null,"workspace_id":"ws_1","request_id":"req_1","trace_id":"trace_1","actor_id":"user_1","payload_json":"{\"kind\":\"query\",\"name\":\"get_page\",...}"}}
)";

constexpr int kExitFailedLine = 1;
constexpr int kExitUsage = 2;

int usage_error(std::string_view message) {
  std::cerr << "varnel-relay: " << message << "\nTry 'varnel-relay --help' for more information.\n";
  return kExitUsage;
}

// One input stream: standard input or an opened file.
struct Input {
  std::string name;
  std::unique_ptr<std::ifstream> file;  // null for standard input

  std::istream& stream() const { return file ? *file : std::cin; }
};

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  varnel_relay::OutputMode mode = varnel_relay::OutputMode::Records;
  varnel_relay::SendArgs send;
  bool sending = false;
  bool listing = false;
  std::vector<std::string> names;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!options_done && varnel_relay::is_send_option(arg)) {
      if (i + 1 >= argc) {
        return usage_error(std::string(arg) + " needs a value");
      }
      if (auto wrong = varnel_relay::read_send_option(arg, argv[++i], send)) {
        return usage_error(*wrong);
      }
      sending = sending || arg == "--send";
    } else if (!options_done && arg == "--allow-http") {
      send.allow_http = true;
    } else if (!options_done && arg == "--list") {
      listing = true;
    } else if (options_done || arg == "-" || !arg.starts_with('-')) {
      names.emplace_back(arg);
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kHelp;
      std::cout.flush();
      return std::cout ? 0 : kExitUsage;
    } else if (arg == "--version") {
      std::cout << "varnel-relay " << backend_relay::kVersion << '\n';
      std::cout.flush();
      return std::cout ? 0 : kExitUsage;
    } else if (arg == "--convex-body") {
      mode = varnel_relay::OutputMode::ConvexBody;
    } else {
      return usage_error("unknown option " + std::string(arg));
    }
  }
  if (listing) {
    if (sending || !names.empty()) {
      return usage_error("--list takes no --send and no FILE");
    }
    return varnel_relay::run_list(send);
  }
  if (sending && mode == varnel_relay::OutputMode::ConvexBody) {
    return usage_error("--send and --convex-body do not go together");
  }
  if (names.empty()) {
    names.emplace_back("-");
  }

  // Every file is opened before any line is read, so that a usage error writes no output.
  std::vector<Input> inputs;
  for (const std::string& name : names) {
    if (name == "-") {
      inputs.push_back({name, nullptr});
      continue;
    }
    std::error_code error;
    if (std::filesystem::is_directory(name, error)) {
      return usage_error("cannot read " + name + ": it is a directory");
    }
    auto file = std::make_unique<std::ifstream>(name, std::ios::binary);
    if (!*file) {
      return usage_error("cannot read " + name);
    }
    inputs.push_back({name, std::move(file)});
  }

  if (sending) {
    std::vector<varnel_relay::NamedInput> streams;
    for (const Input& input : inputs) {
      streams.emplace_back(input.name, &input.stream());
    }
    return varnel_relay::run_send(send, streams);
  }

  bool any_failed = false;
  for (const Input& input : inputs) {
    const varnel_relay::StreamSummary summary = varnel_relay::relay_stream(input.stream(), std::cout, mode);
    if (summary.write_error) {
      std::cerr << "varnel-relay: cannot write the output\n";
      return kExitUsage;
    }
    if (summary.read_error) {
      std::cerr << "varnel-relay: reading " << (input.name == "-" ? "standard input" : input.name) << " failed\n";
      return kExitUsage;
    }
    any_failed = any_failed || summary.failed > 0;
  }
  return any_failed ? kExitFailedLine : 0;
}
