// varnel-relay: turns JSON lines of commands and queries into the storage bridge's requests and
// records, one JSON line out for each line in. See kUsage, kOverview and kPages for the interface.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend_relay/mapping.hpp"
#include "backend_relay/version.hpp"
#include "contract.hpp"
#include "relay.hpp"
#include "send_cli.hpp"
#include "varnel_text/json_escape.hpp"
#include "wire_json/routing.hpp"

#if defined(__SANITIZE_THREAD__)
// A second signal ends the tool at once (_exit) with its threads still at work, by design: under
// ThreadSanitizer those threads are not reported as leaked. Every other report stands.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }
#endif

namespace {

// The usage lines: what --help starts with, and what a usage error or a terminal on standard input
// shows.
constexpr std::string_view kUsage =
    R"(Usage: varnel-relay [--convex-body] [--strict] [--args-form 1|payload]
                    [--max-line-bytes N] [FILE...]
       varnel-relay --send URL [--audit FILE] [--parallel N] [...] [FILE...]
       varnel-relay --send URL --resend-pending|--resend-failed [...]
       varnel-relay --list [--audit FILE] [--status S] [--command NAME]
                    [--may-have-applied] [--format table|json]
       varnel-relay --resolve ID=applied|not-applied [...] [--audit FILE]
                    [--by NAME]
       varnel-relay --commands [--json] | --version | --help [MODE]
)";

// The overview --help prints after the usage.
constexpr std::string_view kOverview =
    R"(
Reads JSON lines from each FILE in turn, or from standard input when no FILE is
given or FILE is "-", and writes one JSON line to standard output for each input
line: the storage bridge's answer to the command or query on that line. With no
FILE and a terminal for standard input it prints the usage (give - to type
lines). When a line is refused, a last line on standard error counts them.

Modes, each with a page of its own (varnel-relay --help MODE):
  run       the dry run: what each line becomes, nothing sent (the default)
  send      --send URL: send each line, keeping the audit store; resends
  list      --list: the commands in the audit store
  resolve   --resolve: settle a command whose reply was lost
  commands  --commands, --version, --help
  exit      the exit statuses
  all       every page, as the manual (man varnel-relay) gives them
)";

// One page of --help MODE.
struct HelpPage {
  // What is typed after --help, matched exactly. "all" is not a page: print_help looks the pages
  // up first, so a page of that name would replace the full manual.
  std::string_view mode;
  // Starts with a line break, which gives the blank line between the usage, or the page before it,
  // and this text, since print_help joins the pieces with nothing between them.
  std::string_view text;
};

// The pages in the order --help all (and the manual) gives them.
constexpr std::array<HelpPage, 6> kPages = {{
    {"run",
     R"(
Input: one object per line,
  {"context":{...},"command":{...}}   a write (the full write pipeline), or
  {"context":{...},"query":{...}}     a read.
  context: deployment_id, project_id, workspace_id, request_id, trace_id,
           actor_type, actor_id, session_id, tenant_id, auth_token,
           source_channel, source_client, idempotency_key, validate_only,
           dry_run
  command: name, command_id, idempotency_key, actor {actor_type, actor_id,
           session_id}, source {channel, client}, target {workspace_id, page_id,
           block_id}, payload, reason, refs, dry_run, validate_only
  query:   name, payload
  payload: {"type":"<record>", <its fields>}; commands take CreateWorkspace,
           CreatePage, SavePageContent, UpdatePageTitle, UpdatePageStats,
           UpdatePageOptions, InsertBlock, UpdateBlock, MoveBlock or
           DeleteBlock, queries GetPage, GetPageMeta, GetPageContent,
           ListPageBlocks, SearchPages or SearchBlocks. It may be left out
           (the bridge never reads it; the backend's function gets null).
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

Options of the dry run:
  --convex-body  for each success write instead the HTTP body to POST to the
                 backend, with its endpoint, exactly as --send sends it:
                 {"line":N,"ok":true,"endpoint":"/api/mutation",
                  "body":{"path":...,"args":...,"format":"json"}}
                 ("/api/query" for a read). Errors are written as above.
  --args-form 1|payload
                 the arguments a backend function receives (default 1):
                 1        arguments form 1: the bridge's payload JSON (the
                          context and the name) with "command":{"command_id",
                          "idempotency_key" (the resolved key), "workspace_id"
                          (the resolved workspace), "target", "payload",
                          "reason", "refs"} appended, or "query":{"payload"};
                 payload  the payload JSON alone, for deployments whose
                          functions take exactly that (they deduplicate on the
                          context's idempotency_key, the only key it holds).
  --strict       also refuse, as Input errors, a command or query name outside
                 the routing tables and a payload record other than the one
                 the name is used with (the bridge itself routes any name, to
                 a fallback function).
  --max-line-bytes N
                 the longest line read, in bytes (default 16777216, 16 MiB);
                 a longer line is an Input error, skipped without being held,
  --             the arguments after it are files, even if they start with "-".

Example:
  $ varnel-relay examples/requests.jsonl
  {"line":1,"ok":true,"mutation":{"function_name":"pages:create",...},...}
  $ varnel-relay --convex-body examples/requests.jsonl     # the HTTP bodies
)"},
    {"send",
     R"(
Sending (--send URL): a command's audit records are stored Pending in the
audit store, its mutation is POSTed to URL/api/mutation, and the records move
to Succeeded/Committed or Failed/Rejected; a query is POSTed to URL/api/query
and not stored. A command already finished in the store is not sent again; a
Pending one is resent with the body stored for it. Each body is the one
--convex-body prints (--args-form too). The backend deduplicates a command on
the idempotency key its body carries (the command's own, else the context's).
A command whose envelope or context sets validate_only or dry_run passes every
check (--strict too) and is neither sent nor stored.
Input is read as above (--strict, --max-line-bytes, the byte order mark, "file"
with several FILEs). Output, one line per input line, in input order, each
written as soon as its outcome is stored and the lines before it are out:
  {"line":N,"ok":true,"function":"pages:create","attempts":1,
   "from_store":false,"value":...}
  {"line":N,"ok":false,"function":"pages:create","attempts":K,
   "from_store":false,"error":{"kind":"Transport","message":"..."}}
  {"line":N,"ok":true,"function":"pages:create","attempts":0,"applied":false,
   "checked":"dry_run"}          (or "validate_only"): checked, not applied
  "from_store":true: the outcome stored by an earlier run, nothing sent now.
  Input and Validation errors as above: nothing was sent. A function that
  refuses with {"kind":"NotFound"|"Conflict"|"Unauthorized"|"Rejected",...} as
  its error data gives that kind; other function errors are Rejected.
  At the end one summary line goes to standard error, telling the commands
  Failed for good from those still Pending and this run's resends from
  earlier runs' attempts, then a line for each next step with the command to
  type (run again, --resolve ID, --resend-failed); while sending, a progress
  line too when standard error is a terminal.
  --audit FILE        the audit store (SQLite); default: varnel-audit.db in the
                      working directory.
  --parallel N        send up to N workspaces at once (default 1); each
                      workspace's lines go one request at a time, in order.
  --max-batch N       up to N commands of one workspace with idempotency keys
                      in one request (1 to 100, default 100), run by the
                      deployment in order, each on its own (batch:run); 1 sends
                      each alone. Commands without a key always go alone.
  --cacert FILE       trust the certificate authorities in FILE (PEM).
  --allow-http        allow plain http:// to a host that is not loopback.
  --connect-timeout MS, --timeout MS   per request (default 10000, 30000).
  --max-attempts N    sends of one request at most (default 5); only Transport
                      failures are resent, with backoff.
  --retry-time MS     time for all attempts of one request (default 60000).
  --auth-token-file FILE  the token for lines whose context has none (its
                      first line); else the environment variable
                      VARNEL_AUTH_TOKEN. A context's own auth_token wins.
  --quiet             no progress line.
  --resend-pending    read no input: send the audit store's Pending commands
                      again, each with the body and key stored for it (the
                      token from --auth-token-file or VARNEL_AUTH_TOKEN), in
                      the order stored within each workspace. One marked
                      may_have_applied without a key is not sent (its line says
                      to --resolve it first), nor is one stored without a body.
  --resend-failed     as --resend-pending, and also the Failed commands whose
                      failure was Unauthorized (fixed by a new token or access
                      right): back to Pending, then sent. A Failed one the
                      backend refused for itself (Rejected, Conflict, NotFound)
                      is not sent; its line is the stored outcome.
                      Each line of a resend names the command:
                      {"line":N,"command_log_id":"clog_...","ok":...} where N is
                      its line in the output of --list without filters. No
                      FILE, --convex-body, --strict, --args-form or
                      --max-line-bytes with either.
  URL must be https:// unless its host resolves to loopback addresses only
  (127.0.0.0/8, ::1), which are then the only ones connected to, never
  through a proxy (http_proxy and the like apply to https:// only). The
  auth_token of a line's context is sent as "Authorization: Bearer <token>"
  only; a token with a control character or a line break, a space at either
  end, or over 8192 bytes is refused (Validation) and nothing is sent.
  A first SIGINT or SIGTERM stops reading and sending: what is in flight
  ends, every stored outcome's line is written, and the exit status is 130
  or 143; run again with the same input to finish (the message counts the
  lines done, not sent and not read). A second one ends at once, with one
  line that says so.

Environment:
  VARNEL_AUTH_TOKEN  with --send, the token for lines whose context has no
                     auth_token (with a resend, for every command), unless
                     --auth-token-file is given; without either, the first line
                     sent with no token at all is warned of on standard error.
                     Nothing else is read from the environment.
)"},
    {"list",
     R"(
Listing (--list): print the commands in the audit store, one JSON line each:
  {"command_log":{...},"domain_event":{...},"attempts":K,
   "last_error":null|{...},"answer":...,"updated_at":"...",
   "may_have_applied":false,"sent_body":{...},"sent_key":...,
   "resolution":null,"resolved_by":null,"resolved_at":null}
  (sent_body: the body sent for the command, as JSON).
  --status S          only those of status S (Pending, Succeeded, Failed,
                      RolledBack);
  --command NAME      only those of the command NAME;
  --may-have-applied  only those marked may_have_applied;
  --format table      one row each for people (line, id, name, status,
                      attempts, last error, note), the default when standard
                      output is a terminal;
  --format json       the lines above.
  --audit FILE        the store (default varnel-audit.db).
  Standard error says how many were listed, or that nothing matched. The store
  is only read, so it may be on a read-only mount, and it may be listed while a
  run sends from it (as of that run's last commit).
)"},
    {"resolve",
     R"(
Resolving (--resolve ID=applied|not-applied):
  after checking the deployment, resolve a Pending command marked
  may_have_applied (a command without a key whose reply was lost); ID is its
  command_log_id (clog_cmd_1) or its command_id (cmd_1), as its --send line
  names it: applied makes it Succeeded/Committed, never sent again;
  not-applied clears the mark and leaves it Pending, so the next --send run
  sends it: a command without a key then goes out once more, right only if it
  was not applied. May be given several times: all are stored in one
  transaction, or none when one names a command not stored or not Pending with
  the mark (exit 1, the message names it and its state). The store records the
  resolution, who (--by NAME, else the user the process runs as) and when;
  --list shows them. Takes only --audit FILE and --by NAME besides.
)"},
    {"commands",
     R"(
Other modes:
  --commands [--json]
                 print the command and query names, each with the payload
                 record it takes and the backend function it is sent to,
                 from the routing tables, and exit. With --json: the same
                 as data, with each record's members and the refusal kinds
                 the sender reads, for a deployment's tests
                 (deployment/contract.json holds it).
  --version      print "varnel-relay VERSION" and exit.
  -h, --help [MODE]
                 show the overview, or the page of MODE (run, send, list,
                 resolve, commands, exit, all), and exit.
)"},
    {"exit",
     R"(
Exit status:
  0  every line succeeded;
  1  some line failed (its output line says why), or a resend left a command
     unsent (for --resolve, or stored without a body); with --resolve, a
     resolution was refused and nothing was changed;
  2  usage error (unknown option, bad option value, options that do not go
     together): nothing was read;
  3  some FILE could not be read (the message names it and the reason); the
     other files were relayed;
  4  the output could not be written: the run stopped at once (with --send,
     nothing more is sent);
  5  memory ran out even for an error line: the run stopped after writing
     every answer computed until then;
  6  sending stopped because the audit store cannot be opened, read or written
     (another run holds it, another program's file, read-only, full) or the URL
     is refused: nothing was sent that could not be recorded. Answers that came
     back but could not be recorded are still written, each line with
     "recorded":false, and the message says how many; with --resolve, the
     store does not exist or cannot be opened or written: nothing was changed;
     with a resend, the store does not exist;
  130, 143  --send interrupted by SIGINT, SIGTERM (a resend: run it again with
     --resend-pending to finish).
)"},
}};

using varnel_relay::kExitFailedLine;
using varnel_relay::kExitOutOfMemory;
using varnel_relay::kExitUnreadable;
using varnel_relay::kExitUsage;
using varnel_relay::kExitWriteFailed;

// Hands back the exit status so that a caller can write return usage_error(...). The message is
// printed as given, so text from the command line that is not a known option has to go through
// shown first.
int usage_error(std::string_view message) {
  std::cerr << "varnel-relay: " << message << "\nTry 'varnel-relay --help' for more information.\n";
  return kExitUsage;
}

// A name from the command line as messages show it: escaped as inside a JSON string, so that no
// control character reaches the terminal.
std::string shown(std::string_view name) {
  // The result is for messages only: a quotation mark or backslash in the name comes out escaped
  // too, so opening a file needs the raw name, as main does.
  std::string text;
  varnel::text::append_json_escaped(text, name);
  return text;
}

// The test is on the raw name, the same one main uses to choose standard input. A file really
// called - is reached as ./-, which is opened and shown as a path.
std::string input_name(std::string_view name) { return name == "-" ? "standard input" : shown(name); }

// One routing table as --commands prints it: a heading, then a row per name with its payload record and
// function in aligned columns, then the fallback of every other name.
void print_routes(std::ostream& out, std::string_view kind, std::span<const backend_relay::Route> routes,
                  std::string_view fallback) {
  // Seeds the name column, since the fallback row is printed in it as well: at 14 characters it
  // sets the least width, and pad relies on no text being wider than its column.
  constexpr std::string_view kOther = "any other name";
  std::size_t name_width = kOther.size();
  std::size_t record_width = 1;  // at least the "-" of a name without a record
  for (const backend_relay::Route& row : routes) {
    name_width = std::max(name_width, row.name.size());
    record_width = std::max(record_width, row.payload.size());
  }
  const auto pad = [&](std::string_view text, std::size_t width) {
    // The width less the text's size is unsigned, so a text wider than its column would wrap to a
    // huge count; the maxima taken above rule that out. The 2 keeps a gap after the widest entry:
    // in a 14-wide column a name of 10 gets 14 - 10 + 2 = 6 spaces.
    out << text << std::string(width - text.size() + 2, ' ');
  };
  out << kind << " (name, payload record, backend function):\n";
  for (const backend_relay::Route& row : routes) {
    out << "  ";
    pad(row.name, name_width);
    pad(row.payload.empty() ? "-" : row.payload, record_width);
    out << row.function << '\n';
  }
  out << "  ";
  pad(kOther, name_width);
  pad("", record_width);
  out << fallback << " (refuses)\n";
}

// What one run of the tool does, chosen by the options given (see mode_of).
enum class Mode : unsigned { Run = 1U, Send = 2U, Resend = 4U, List = 8U, Resolve = 16U };

// Scoped enumerators do not convert to integers by themselves, so this gives the set of two modes
// as bits: Run | Send is 1 | 2 = 3. It stays unsigned because a set is not itself a Mode.
constexpr unsigned operator|(Mode a, Mode b) noexcept { return static_cast<unsigned>(a) | static_cast<unsigned>(b); }
// Lets a set grow by one more mode, as in kSending | Mode::List | Mode::Resolve, which is 6 | 8 |
// 16 = 30. Each Mode value has to stay a single bit of its own for these sets to work.
constexpr unsigned operator|(unsigned a, Mode b) noexcept { return a | static_cast<unsigned>(b); }

// Each option with the modes it goes with: the one table every exclusion is read from.
struct OptionModes {
  std::string_view option;
  unsigned modes;
};
constexpr unsigned kSending = Mode::Send | Mode::Resend;
// A new option needs a row here as well as a branch in main: misplaced_option passes over a name
// it cannot find, so an option without a row would be accepted in every mode. The array size has
// to grow with it, since a row too many does not compile and a missing one leaves an empty entry.
constexpr std::array<OptionModes, 26> kOptionModes = {{
    {"--convex-body", static_cast<unsigned>(Mode::Run)},
    {"--strict", Mode::Run | Mode::Send},
    {"--args-form", Mode::Run | Mode::Send},
    {"--max-line-bytes", Mode::Run | Mode::Send},
    {"--send", kSending},
    {"--parallel", kSending},
    {"--max-batch", kSending},
    {"--cacert", kSending},
    {"--allow-http", kSending},
    {"--connect-timeout", kSending},
    {"--timeout", kSending},
    {"--max-attempts", kSending},
    {"--retry-time", kSending},
    {"--auth-token-file", kSending},
    {"--quiet", kSending},
    {"--resend-pending", static_cast<unsigned>(Mode::Resend)},
    {"--resend-failed", static_cast<unsigned>(Mode::Resend)},
    {"--audit", kSending | Mode::List | Mode::Resolve},
    {"--list", static_cast<unsigned>(Mode::List)},
    {"--status", static_cast<unsigned>(Mode::List)},
    {"--command", static_cast<unsigned>(Mode::List)},
    {"--may-have-applied", static_cast<unsigned>(Mode::List)},
    {"--format", static_cast<unsigned>(Mode::List)},
    {"--resolve", static_cast<unsigned>(Mode::Resolve)},
    {"--by", static_cast<unsigned>(Mode::Resolve)},
    // FILE arguments (and "-"): the input lines.
    {"FILE", Mode::Run | Mode::Send},
}};

// The modes in the order their names are listed, each with its name in messages.
constexpr std::array<std::pair<Mode, std::string_view>, 5> kModeNames = {{{Mode::Run, "the dry run"},
                                                                          {Mode::Send, "--send"},
                                                                          {Mode::Resend, "--resend-pending"},
                                                                          {Mode::List, "--list"},
                                                                          {Mode::Resolve, "--resolve"}}};

// The mode the options given choose: a resend (--resend-pending or --resend-failed), else --resolve,
// else --list, else --send, else the dry run.
Mode mode_of(const std::vector<std::string_view>& given) {
  // Only the names in `given` count, not their order, and the first match below wins. With --list
  // and --resolve both given the mode is Resolve, and misplaced_option then refuses --list; with
  // --send and --resend-pending it is Resend, which --send goes with.
  const auto has = [&](std::string_view option) { return std::ranges::find(given, option) != given.end(); };
  if (has("--resend-pending") || has("--resend-failed")) {
    return Mode::Resend;
  }
  if (has("--resolve")) {
    return Mode::Resolve;
  }
  if (has("--list")) {
    return Mode::List;
  }
  return has("--send") ? Mode::Send : Mode::Run;
}

// The first option given (in order) that does not go with `mode`, as a message naming the modes it goes
// with; nothing when all go with it.
std::optional<std::string> misplaced_option(const std::vector<std::string_view>& given, Mode mode) {
  // The result of the search is used without a check, so each Mode needs its entry in kModeNames.
  const auto name_of = [](Mode each) {
    return std::ranges::find(kModeNames, each, &std::pair<Mode, std::string_view>::first)->second;
  };
  for (const std::string_view option : given) {
    const auto row = std::ranges::find(kOptionModes, option, &OptionModes::option);
    if (row == kOptionModes.end() || (row->modes & static_cast<unsigned>(mode)) != 0) {
      continue;
    }
    // A resend is named by the option that asks for it.
    const auto resend =
        std::ranges::find_if(given, [](std::string_view each) { return each.starts_with("--resend-"); });
    // In Resend mode `given` holds at least one --resend- option, since that is how mode_of chose
    // it, so the search cannot come back empty; in other modes its result is not touched. The
    // first one given is named, so a lone --resend-failed is not reported under the
    // --resend-pending of kModeNames.
    const std::string mode_name(mode == Mode::Resend ? *resend : name_of(mode));
    // An option that picks a mode gets a shorter message: --list with --resolve gives "--list does
    // not go with --resolve: each is a mode of its own". --send is not among them; it goes with a
    // resend too.
    const bool a_mode = option == "--list" || option == "--resolve" || option.starts_with("--resend-");
    if (a_mode) {
      return std::string(option) + " does not go with " + mode_name + ": each is a mode of its own";
    }
    // FILE stands for arguments and is no option to quote, so it has its own wording: a file with
    // --list gives "--list reads no FILE: FILEs go with the dry run and --send".
    std::string message =
        option == "FILE" ? mode_name + " reads no FILE" : std::string(option) + " does not go with " + mode_name;
    message += option == "FILE" ? ": FILEs go with " : ": it goes with ";
    std::vector<std::string_view> modes;
    for (const auto& [each, name] : kModeNames) {
      if ((row->modes & static_cast<unsigned>(each)) != 0) {
        modes.push_back(name);
      }
    }
    for (std::size_t i = 0; i < modes.size(); ++i) {
      // The first name gets nothing before it, the last of several gets " and ", those between get
      // a comma. --audit in a dry run ends in "it goes with --send, --resend-pending, --list and
      // --resolve"; --strict with --list ends in "it goes with the dry run and --send".
      message += i == 0 ? "" : i + 1 == modes.size() ? " and " : ", ";
      message += modes[i];
    }
    return message;
  }
  return std::nullopt;
}

// --help [MODE]: the usage, then the overview, the page of MODE, or ("all") the overview and every page.
int print_help(std::string_view mode) {
  std::string text(kUsage);
  const auto page = std::find_if(kPages.begin(), kPages.end(), [&](const HelpPage& each) { return each.mode == mode; });
  if (page != kPages.end()) {
    text += page->text;
  } else {
    // Reached for no word, for "all" and for a word that names no page, which is not an error:
    // --help bogus shows the same as --help.
    text += kOverview;
    if (mode == "all") {
      for (const HelpPage& each : kPages) {
        text += each.text;
      }
    }
  }
  std::cout << text;
  // A full disk or closed pipe may show only when the buffer is flushed, so the stream's state is
  // read after that, and a lost help text ends with the write-failed status rather than 0.
  std::cout.flush();
  return std::cout ? 0 : kExitWriteFailed;
}

int print_commands(bool as_json) {
  if (as_json) {
    std::cout << varnel_relay::contract_json();
    std::cout.flush();
    return std::cout ? 0 : kExitWriteFailed;
  }
  print_routes(std::cout, "Commands", backend_relay::command_routes(), backend_relay::kUnknownCommandFunction);
  std::cout << '\n';
  print_routes(std::cout, "Queries", backend_relay::query_routes(), backend_relay::kUnknownQueryFunction);
  std::cout.flush();
  return std::cout ? 0 : kExitWriteFailed;
}

// The value of --max-line-bytes: a whole number of at least 1.
bool parse_limit(std::string_view text, std::size_t& limit) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), limit);
  // All three conditions are needed: an empty text and "-5" fail in the parse, "12k" gives 12 but
  // ends before the k, and "0" parses in full but is under the minimum that LineSplitter requires.
  // A number too large for size_t is a parse error as well. After false, `limit` may hold a
  // refused value and must not be used.
  return error == std::errc{} && end == text.data() + text.size() && limit >= 1;
}

}  // namespace

// Runs in stages: read the arguments into options, send, names and given; choose the mode from
// `given` and check the rest against it; then hand the work to the run_ function of the mode or,
// in the dry run, relay the files one after another here. No FILE is opened and no mode starts
// before the arguments have passed, so a usage error leaves nothing half done. --help, --commands
// and --version are the exception and answer from inside the parsing.
int main(int argc, char** argv) {
  // Has to come before the first use of the standard streams, since its effect after that is
  // implementation-defined. From here on, C stdio output mixed with std::cout need not keep its
  // order.
  std::ios::sync_with_stdio(false);
  // A reader that went away is a failed write (exit 4, with its reason) in both modes, not a silent end
  // by SIGPIPE that would leave --send's lines unaccounted for.
  std::signal(SIGPIPE, SIG_IGN);
  varnel_relay::RelayOptions options;
  varnel_relay::SendArgs send;
  bool sending = false;
  // Owned copies in the order given, repeats kept; empty means that no input was named, which is
  // not the same as "-" (see the terminal check below).
  std::vector<std::string> names;
  // The options given, each once, in order ("FILE" for the files): what the mode and its checks read.
  std::vector<std::string_view> given;
  // Repeats are dropped, so an option given twice is checked once. The views point into argv,
  // which lasts as long as the process.
  const auto note = [&](std::string_view option) {
    if (std::ranges::find(given, option) == given.end()) {
      given.push_back(option);
    }
  };
  bool options_done = false;
  // Each argument is noted and then handled by one branch of the chain. Values are skipped by
  // moving i on, so they never reach note: in --audit x.db the x.db is not taken for a FILE.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Noted before it is known to exist; an unknown option ends the run in the last branch, so
    // `given` holds only handled ones when the mode is chosen. The bare -- is left out, as it is
    // neither an option of a mode nor a file.
    if (!options_done && arg.starts_with("--") && arg != "--") {
      note(arg);
    } else if (options_done || arg == "-" || !arg.starts_with('-')) {
      note("FILE");
    }
    // These options hand over the next argument whatever it looks like: after --audit, the word
    // --list is passed on as the value and selects no mode.
    if (!options_done && varnel_relay::is_send_option(arg)) {
      if (i + 1 >= argc) {
        return usage_error(std::string(arg) + " needs a value");
      }
      // ++i inside the call moves past the value; the check above makes sure there is one. A
      // returned text is the reason for a refusal, and nothing returned means the value was
      // accepted.
      if (auto wrong = varnel_relay::read_send_option(arg, argv[++i], send)) {
        return usage_error(*wrong);
      }
      sending = sending || arg == "--send";
    } else if (!options_done && arg == "--allow-http") {
      send.allow_http = true;
    } else if (!options_done && arg == "--list") {
      // The mode is read from the options given (mode_of).
    } else if (!options_done && arg == "--quiet") {
      send.quiet = true;
    } else if (!options_done && arg == "--may-have-applied") {
      send.filter.may_have_applied = true;
    } else if (!options_done && arg == "--resend-pending") {
      // max keeps an earlier --resend-failed, so that the two options together give Failed in
      // either order. This rests on Failed ranking above Pending in the enum, and Pending not
      // below the value `send` starts with.
      send.resend = std::max(send.resend, varnel_relay::Resend::Pending);
    } else if (!options_done && arg == "--resend-failed") {
      send.resend = varnel_relay::Resend::Failed;
    } else if (options_done || arg == "-" || !arg.starts_with('-')) {
      // With options_done set, each earlier branch is closed and the argument lands here, so after
      // -- a word such as --list is a file name. A second -- is one as well.
      names.emplace_back(arg);
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "--help" || arg == "-h") {
      // As --version, it answers at once; the argument after it may name a page.
      return print_help(i + 1 < argc ? std::string_view(argv[i + 1]) : std::string_view());
    } else if (arg == "--commands") {
      // As --help and --version, it answers at once and reads no further argument but --json.
      return print_commands(i + 1 < argc && std::string_view(argv[i + 1]) == "--json");
    } else if (arg == "--version") {
      // Answers from within the loop, so arguments before it have been read and those after it are
      // never looked at: --strict --version prints the version, and so does --version --bogus.
      std::cout << "varnel-relay " << backend_relay::kVersion << '\n';
      std::cout.flush();
      return std::cout ? 0 : kExitWriteFailed;
    } else if (arg == "--convex-body") {
      options.mode = varnel_relay::OutputMode::ConvexBody;
    } else if (arg == "--strict") {
      options.strict = true;
    } else if (arg == "--args-form") {
      // A missing value becomes an empty text, which neither comparison accepts, so it gets the
      // same message as a wrong one.
      const std::string_view value = i + 1 < argc ? std::string_view(argv[i + 1]) : std::string_view();
      if (value == "1") {
        options.args_form = wire_json::ArgsForm::Form1;
      } else if (value == "payload") {
        options.args_form = wire_json::ArgsForm::Payload;
      } else {
        return usage_error("--args-form takes 1 or payload");
      }
      ++i;
    } else if (arg == "--max-line-bytes") {
      // The test for a next argument has to come first: argv[argc] is null and must not be made
      // into a string_view.
      if (i + 1 == argc || !parse_limit(argv[i + 1], options.max_line_bytes)) {
        return usage_error("--max-line-bytes needs a whole number of bytes, at least 1");
      }
      ++i;
    } else {
      // Also reached by an option with a single dash, such as -x; only -h and a lone - are known
      // in that form. The text is the user's own, hence shown.
      return usage_error("unknown option " + shown(arg));
    }
  }
  // Which options go with which mode is the table kOptionModes says, and nothing else.
  const Mode mode = mode_of(given);
  // The table can say that --send goes with a resend but not that a resend needs it, so this is
  // checked apart. Without it a resend would start with no URL to send to.
  if (mode == Mode::Resend && std::ranges::find(given, "--send") == given.end()) {
    return usage_error(
        std::string(send.resend == varnel_relay::Resend::Failed ? "--resend-failed" : "--resend-pending") +
        " needs --send URL: where to send the stored commands");
  }
  // Must stay ahead of the switch: run_list, run_resend and run_resolve are not handed names or
  // options, so a FILE or --strict given with them would be dropped without a word.
  if (auto misplaced = misplaced_option(given, mode)) {
    return usage_error(*misplaced);
  }
  // No default label, so a compiler that warns about unhandled enumerators points here when a Mode
  // is added. Send and Run go on below because they share the terminal check and the default
  // input.
  switch (mode) {
    case Mode::Resend: return varnel_relay::run_resend(send);
    case Mode::Resolve: return varnel_relay::run_resolve(send);
    case Mode::List: return varnel_relay::run_list(send);
    case Mode::Send:
    case Mode::Run: break;
  }
  // Applies to --send as well as the dry run. A - among the arguments makes names non-empty, so
  // typing lines by hand passes this test; a pipe or redirected file with no FILE is read as if -
  // had been given.
  if (names.empty()) {
    // Nothing to read but a terminal: the usage, not a silent wait for lines typed ("-" reads it).
    if (::isatty(STDIN_FILENO) == 1) {
      std::cerr << kUsage
                << "No FILE given and standard input is a terminal: give a FILE of JSON lines, pipe them in, or\n"
                   "give - to type them. Try 'varnel-relay --help' for more information.\n";
      return kExitUsage;
    }
    names.emplace_back("-");
  }
  // The modes that return from the switch are ruled out here, so this separates Send from Run.
  // run_send takes all the names in one call, and its return value is the exit status.
  if (sending) {
    return varnel_relay::run_send(send, options, names);
  }
  // Two or more inputs make line numbers ambiguous, as each input counts from 1. Repeats count, so
  // the same file given twice is named too.
  const bool name_files = names.size() > 1;

  // Each file is opened when its turn comes, so that any number of them can be read.
  std::uint64_t refused = 0;
  std::uint64_t answered = 0;
  bool any_unreadable = false;
  // One input after another, so the output follows the order of the arguments. A file that cannot
  // be opened or read to its end is reported and the loop goes on; a failed write or exhausted
  // memory ends the run at once.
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
    // An empty name leaves the "file" member out of the lines, so a single input keeps the short
    // form {"line":N,"ok":...}.
    options.file = name_files ? name : std::string();
    const varnel_relay::StreamSummary summary = varnel_relay::relay_fd(fd, STDOUT_FILENO, options);
    // Closed before the summary is looked at, so the early returns below have no file left to
    // release. Standard input is kept open, as this function did not open it and - may be given
    // again.
    if (fd != STDIN_FILENO) {
      ::close(fd);
    }
    // Tested first, and ends the run whatever any_unreadable says, because further files would
    // have nowhere to write to.
    if (summary.write_error) {
      std::cerr << "varnel-relay: cannot write the output: " << std::strerror(summary.write_errno) << '\n';
      return kExitWriteFailed;
    }
    if (summary.out_of_memory) {
      std::cerr << "varnel-relay: out of memory while reading " << input_name(name)
                << "; every answer before it was written\n";
      return kExitOutOfMemory;
    }
    // No return here: the lines relayed before the failure still count below, and the next file
    // gets its turn.
    if (summary.read_error) {
      std::cerr << "varnel-relay: cannot read " << input_name(name) << ": " << std::strerror(summary.read_errno)
                << '\n';
      any_unreadable = true;
    }
    refused += summary.failed;
    answered += summary.succeeded + summary.failed;
  }
  // The summary covers all inputs together. With 2 refused out of 10 it says "2 of 10 lines", with
  // a single line "1 of 1 line"; `answered` cannot be 0 here, as each refused line is counted in
  // it.
  if (refused > 0) {
    std::cerr << "varnel-relay: " << refused << " of " << answered << (answered == 1 ? " line" : " lines")
              << " refused (each such output line says why, \"ok\":false); nothing is sent in a dry run\n";
  }
  // An unread file outranks refused lines: with both, the status is the one for unreadable input,
  // and the refusals have still been told on standard error above.
  if (any_unreadable) {
    return kExitUnreadable;
  }
  return refused > 0 ? kExitFailedLine : 0;
}
