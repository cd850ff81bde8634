#include "send_cli.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "backend_relay/write_path.hpp"
#include "dispatch/audit_store.hpp"
#include "dispatch/curl_transport.hpp"
#include "dispatch/request_check.hpp"
#include "varnel_text/json_escape.hpp"

namespace varnel_relay {
namespace {

// A whole decimal number in [low, high], or nothing.
std::optional<std::uint64_t> number_in(std::string_view text, std::uint64_t low, std::uint64_t high) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// A name from the command line as messages show it: escaped as inside a JSON string.
std::string shown(std::string_view name) {
  std::string text;
  varnel::text::append_json_escaped(text, name);
  return text;
}

std::string input_name(std::string_view name) { return name == "-" ? "standard input" : shown(name); }

// The store of args.audit, for sending or (read_only) for listing.
std::optional<dispatch::AuditStore> open_store(const SendArgs& args, bool read_only) {
  auto store = read_only ? dispatch::AuditStore::open_read_only(args.audit) : dispatch::AuditStore::open(args.audit);
  if (!store) {
    std::cerr << "varnel-relay: " << store.error().message << "\n";
    return std::nullopt;
  }
  return std::move(*store);
}

// Whether `store` may be sent to the deployment of --send: false, having said why, when it was made for
// another one, whose answers it holds and whose Pending commands it would send here.
bool for_this_deployment(dispatch::AuditStore& store, const SendArgs& args) {
  if (auto checked = store.check_deployment(args.url); !checked) {
    std::cerr << "varnel-relay: " << checked.error().message << "\n";
    return false;
  }
  return true;
}

// Ties `store` to the deployment of --send once it has answered a command (a run to a wrong address,
// which no function answered, ties nothing), so that a later run to another deployment is refused.
void tie_to_deployment(dispatch::AuditStore& store, const SendArgs& args, const SendSummary& summary) {
  if (summary.succeeded > 0 && !summary.fatal) {
    if (auto tied = store.bind_deployment(args.url); !tied) {
      std::cerr << "varnel-relay: " << tied.error().message << "\n";
    }
  }
}

// The store of args.audit for changing it (a resend, a resolution), which makes no new store.
std::optional<dispatch::AuditStore> open_existing_store(const SendArgs& args) {
  if (std::error_code missing; !std::filesystem::exists(args.audit, missing)) {
    std::cerr << "varnel-relay: audit store " << shown(args.audit) << ": no such file\n";
    return std::nullopt;
  }
  return open_store(args, false);
}

// Says on standard error, as a key file's owner is told, that the token file `name` (`mode`) can be read
// by its group or by others, and how to make it private; the token is used all the same.
void warn_if_readable_by_others(const std::string& name, mode_t mode) {
  if ((mode & (S_IRGRP | S_IROTH)) == 0) {
    return;
  }
  std::array<char, 8> octal{};
  const auto written = std::to_chars(octal.data(), octal.data() + octal.size(), mode & 07777U, 8);
  std::cerr << "varnel-relay: warning: the token file " << shown(name) << " can be read by "
            << ((mode & S_IROTH) != 0 ? "others" : "its group") << " (mode 0"
            << std::string_view(octal.data(), static_cast<std::size_t>(written.ptr - octal.data()))
            << "); make it private with: chmod 600 " << shown(name) << "\n";
}

// The first line of the token file `name`, without its line end and trailing blanks. At most
// kMaxTokenBytes + 1 bytes are read, whatever the file is (/dev/zero, a log), and a first line longer
// than the bound is refused, as any such token would be.
std::expected<std::string, std::string> read_token_file(const std::string& name) {
  const auto cannot_read = [&](int reason) {
    return std::unexpected("cannot read the token file " + shown(name) + ": " + std::strerror(reason));
  };
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return cannot_read(errno);
  }
  struct stat status{};
  const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  std::string token(dispatch::kMaxTokenBytes + 1, '\0');
  std::size_t length = 0;
  while (length < token.size() && token.find('\n') >= length) {
    const ssize_t got = ::read(fd, token.data() + length, token.size() - length);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      const int reason = errno;
      ::close(fd);
      return cannot_read(reason);
    }
    if (got == 0) {
      break;
    }
    length += static_cast<std::size_t>(got);
  }
  ::close(fd);
  token.resize(std::min(length, token.find('\n')));
  if (token.size() > dispatch::kMaxTokenBytes) {
    return std::unexpected("the token file " + shown(name) + " is refused: its first line is longer than " +
                           std::to_string(dispatch::kMaxTokenBytes) + " bytes");
  }
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ' || token.back() == '\t')) {
    token.pop_back();
  }
  if (token.empty()) {
    return std::unexpected("the token file " + shown(name) + " is empty");
  }
  if (regular) {
    warn_if_readable_by_others(name, status.st_mode);
  }
  return token;
}

// The token for lines whose context has none: --auth-token-file (its first line), else the environment.
std::expected<std::optional<std::string>, std::string> fallback_token(const SendArgs& args) {
  if (args.auth_token_file) {
    return read_token_file(*args.auth_token_file);
  }
  if (const char* token = std::getenv(kTokenVariable); token != nullptr && *token != '\0') {
    return std::string(token);
  }
  return std::nullopt;
}

// How a run was started, for the next steps its messages name.
struct RunKind {
  // "--send URL FILE..." (reads input) or a resend (--resend-pending or --resend-failed).
  bool reads_input = true;
};

// "sent N (S succeeded, F failed, P still Pending, R resent within this run), K from store (E failed
// then), C checked, X refused, M not sent[, U answered but not recorded]", then one line for each next
// step the outcomes need, naming the command to type.
void print_summary(const SendSummary& summary, RunKind run) {
  std::cerr << "varnel-relay: sent " << summary.sent << " (" << summary.succeeded << " succeeded, " << summary.failed
            << " failed, " << summary.sent - summary.succeeded - summary.failed << " still Pending, " << summary.retried
            << " resent within this run), " << summary.from_store << " from store (" << summary.from_store_failed
            << " failed then), " << summary.checked << " checked, " << summary.refused << " refused, "
            << summary.not_sent << " not sent";
  if (summary.unrecorded > 0) {
    std::cerr << ", " << summary.unrecorded << " answered but not recorded";
  }
  std::cerr << '\n';
  const std::string_view again = run.reads_input ? "run again with the same input" : "run --resend-pending again";
  if (summary.pending > 0) {
    std::cerr << "varnel-relay: " << summary.pending << (summary.pending == 1 ? " command is" : " commands are")
              << " still Pending, without an answer: " << again << " to send " << (summary.pending == 1 ? "it" : "them")
              << '\n';
  }
  if (summary.unresolved > 0) {
    const bool one = summary.unresolved == 1;
    std::cerr << "varnel-relay: " << summary.unresolved << (one ? " command" : " commands")
              << " may have been applied and " << (one ? "carries" : "carry") << " no idempotency key, so no run sends "
              << (one ? "it" : "them")
              << " again: check the deployment, then --resolve ID=applied or --resolve ID=not-applied ("
              << (one ? "its line names the ID" : "each line names its ID") << ")\n";
  }
  if (const std::uint64_t refused = summary.unauthorized + summary.from_store_unauthorized; refused > 0) {
    std::cerr << "varnel-relay: " << refused << (refused == 1 ? " command was" : " commands were")
              << " refused as Unauthorized"
              << (summary.from_store_unauthorized > 0 ? " (now or by an earlier run)" : "")
              << ": with the right token, --send URL --resend-failed sends " << (refused == 1 ? "it" : "them")
              << " again (a rerun of the input only repeats the stored refusal)\n";
  }
}

// The summary line, the message of an early stop, and the exit status of a run (--send or a resend).
int finish(const SendSummary& summary, RunKind run) {
  print_summary(summary, run);
  if (summary.fatal) {
    std::cerr << "varnel-relay: stopped: " << *summary.fatal;
    if (summary.unrecorded > 0) {
      std::cerr << "; " << summary.unrecorded << (summary.unrecorded == 1 ? " command was" : " commands were")
                << R"( answered but not recorded (their lines say "recorded":false; the store still holds them )"
                << "Pending)";
    }
    std::cerr << "\n";
    return kExitStore;
  }
  if (summary.write_errno) {
    std::cerr << "varnel-relay: cannot write the output: " << std::strerror(*summary.write_errno) << '\n';
    return kExitWriteFailed;
  }
  if (summary.signal) {
    std::cerr << "varnel-relay: interrupted: " << summary.sent + summary.from_store + summary.checked + summary.refused
              << " done, " << summary.not_sent << " not sent";
    if (run.reads_input) {
      std::cerr << ", " << summary.not_read << " not read"
                << (summary.rest_unread ? " (and the rest of a stream)" : "");
    }
    std::cerr << "; run again with " << (run.reads_input ? "the same input" : "--resend-pending") << " to finish\n";
    return 128 + *summary.signal;
  }
  if (summary.out_of_memory) {
    std::cerr << "varnel-relay: out of memory while reading; every answer before it was written\n";
    return kExitOutOfMemory;
  }
  if (summary.read_error) {
    std::cerr << "varnel-relay: cannot read " << input_name(*summary.read_error) << ": "
              << std::strerror(summary.read_errno) << '\n';
    return kExitUnreadable;
  }
  return summary.failed + summary.pending + summary.from_store_failed + summary.refused + summary.not_sent +
                     summary.unresolved >
                 0
             ? kExitFailedLine
             : 0;
}

dispatch::CurlOptions curl_options(const SendArgs& args) {
  return dispatch::CurlOptions{.deployment_url = args.url,
                               .ca_file = args.cacert,
                               .allow_plain_http = args.allow_http,
                               .connect_timeout = args.connect_timeout,
                               .request_timeout = args.timeout};
}

// Whether a transport can be made for the URL; else says why on standard error, naming the option that
// allows plain http:// where that is the refusal.
bool url_accepted(const dispatch::CurlOptions& curl) {
  auto checked = dispatch::CurlTransport::open(curl);
  if (!checked) {
    std::cerr << "varnel-relay: " << checked.error().message
              << (checked.error().kind == dispatch::TransportErrorKind::PlainHttp
                      ? "; --allow-http allows plain http:// to a host that is not loopback"
                      : "")
              << "\n";
  }
  return checked.has_value();
}

// The name of the user the process runs as, else its numeric uid.
std::string user_name() {
  const uid_t uid = ::geteuid();
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && *found->pw_name != '\0') {
    return found->pw_name;
  }
  return std::to_string(uid);
}

// The command_log_id that `id` names in the store: itself when stored under it, else the id of the
// command whose command_id it is ("cmd_1" for "clog_cmd_1"), when that is stored; else `id` as given
// (the store's refusal then names it).
std::expected<std::string, dispatch::StoreError> stored_id(dispatch::AuditStore& store, const std::string& id) {
  auto found = store.find(id);
  if (!found || found->has_value()) {
    return found ? std::expected<std::string, dispatch::StoreError>(id) : std::unexpected(found.error());
  }
  std::string of_command = backend_relay::command_log_id_of(id);
  auto command = store.find(of_command);
  if (!command) {
    return std::unexpected(command.error());
  }
  return command->has_value() && (*command)->domain_event.command_id == id ? of_command : id;
}

}  // namespace

bool is_send_option(std::string_view name) noexcept {
  return name == "--send" || name == "--audit" || name == "--parallel" || name == "--max-batch" || name == "--cacert" ||
         name == "--connect-timeout" || name == "--timeout" || name == "--max-attempts" || name == "--retry-time" ||
         name == "--auth-token-file" || name == "--status" || name == "--command" || name == "--resolve" ||
         name == "--by" || name == "--format";
}

std::optional<std::string> read_send_option(std::string_view name, std::string_view value, SendArgs& args) {
  constexpr std::uint64_t kMaxMs = std::uint64_t{24} * 3600 * 1000;
  const auto milliseconds = [&](std::chrono::milliseconds& target) -> std::optional<std::string> {
    const auto number = number_in(value, 1, kMaxMs);
    if (!number) {
      return std::string(name) + " takes a number of milliseconds from 1 to " + std::to_string(kMaxMs);
    }
    target = std::chrono::milliseconds(static_cast<std::int64_t>(*number));
    return std::nullopt;
  };
  if (name == "--send") {
    args.url = value;
  } else if (name == "--audit") {
    if (value.empty()) {
      return std::string("--audit takes a file name");
    }
    args.audit = value;
  } else if (name == "--cacert") {
    args.cacert = std::string(value);
  } else if (name == "--auth-token-file") {
    args.auth_token_file = std::string(value);
  } else if (name == "--status") {
    if (value != "Pending" && value != "Succeeded" && value != "Failed" && value != "RolledBack") {
      return std::string("--status takes Pending, Succeeded, Failed or RolledBack");
    }
    args.filter.status = std::string(value);
  } else if (name == "--resolve") {
    const std::size_t equals = value.rfind('=');
    const std::string_view outcome = equals == std::string_view::npos ? std::string_view() : value.substr(equals + 1);
    if (equals == 0 || equals == std::string_view::npos || (outcome != "applied" && outcome != "not-applied")) {
      return std::string("--resolve takes ID=applied or ID=not-applied (ID: a command_log_id or a command_id)");
    }
    args.resolve.push_back(
        {.id = std::string(value.substr(0, equals)),
         .kind = outcome == "applied" ? dispatch::ResolutionKind::Applied : dispatch::ResolutionKind::NotApplied});
  } else if (name == "--by") {
    if (value.empty()) {
      return std::string("--by takes a name");
    }
    args.by = std::string(value);
  } else if (name == "--format") {
    if (value != to_string(ListFormat::Json) && value != to_string(ListFormat::Table)) {
      return std::string("--format takes json or table");
    }
    args.format = value == to_string(ListFormat::Table) ? ListFormat::Table : ListFormat::Json;
  } else if (name == "--command") {
    args.filter.command = std::string(value);
  } else if (name == "--parallel") {
    const auto number = number_in(value, 1, 256);
    if (!number) {
      return std::string("--parallel takes a number from 1 to 256");
    }
    args.parallel = static_cast<unsigned>(*number);
  } else if (name == "--max-batch") {
    const auto number = number_in(value, 1, dispatch::kMaxBatchCommands);
    if (!number) {
      return "--max-batch takes a number from 1 to " + std::to_string(dispatch::kMaxBatchCommands);
    }
    args.max_batch = static_cast<std::size_t>(*number);
  } else if (name == "--max-attempts") {
    const auto number = number_in(value, 1, 100);
    if (!number) {
      return std::string("--max-attempts takes a number from 1 to 100");
    }
    args.retry.max_attempts = static_cast<std::uint32_t>(*number);
  } else if (name == "--connect-timeout") {
    return milliseconds(args.connect_timeout);
  } else if (name == "--timeout") {
    return milliseconds(args.timeout);
  } else if (name == "--retry-time") {
    return milliseconds(args.retry.max_total);
  } else {
    return "unknown option " + std::string(name);
  }
  return std::nullopt;
}

int run_send(const SendArgs& args, const RelayOptions& relay, const std::vector<std::string>& names) {
  const dispatch::CurlOptions curl = curl_options(args);
  // The address is checked before the store is touched, so that a wrong URL changes nothing.
  if (!url_accepted(curl)) {
    return kExitStore;
  }
  auto token = fallback_token(args);
  if (!token) {
    std::cerr << "varnel-relay: " << token.error() << "\n";
    return kExitUsage;
  }
  // Every file is opened first, so that no line is sent before every file is known to be readable.
  std::vector<SendInput> inputs;
  const auto close_all = [&] {
    for (const SendInput& input : inputs) {
      if (input.fd != STDIN_FILENO) {
        ::close(input.fd);
      }
    }
  };
  for (const std::string& name : names) {
    int fd = STDIN_FILENO;
    if (name != "-") {
      fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
      std::error_code error;
      if (fd < 0 || std::filesystem::is_directory(name, error)) {
        const int reason = fd < 0 ? errno : EISDIR;
        std::cerr << "varnel-relay: cannot read " << shown(name) << ": " << std::strerror(reason) << '\n';
        if (fd >= 0) {
          ::close(fd);
        }
        close_all();
        return kExitUnreadable;
      }
    }
    inputs.push_back({.name = name, .fd = fd});
  }
  auto store = open_store(args, false);
  if (!store || !for_this_deployment(*store, args)) {
    close_all();
    return kExitStore;
  }
  const SendOptions options{.parallel = args.parallel,
                            .max_batch = args.max_batch,
                            .retry = args.retry,
                            .strict = relay.strict,
                            .args_form = relay.args_form,
                            .max_line_bytes = relay.max_line_bytes,
                            .auth_token = std::move(*token),
                            .progress = !args.quiet && ::isatty(STDERR_FILENO) == 1};
  const SendSummary summary =
      send_inputs(inputs, STDOUT_FILENO, *store, dispatch::CurlTransport::factory(curl), options);
  close_all();
  tie_to_deployment(*store, args, summary);
  return finish(summary, {.reads_input = true});
}

int run_resend(const SendArgs& args) {
  const dispatch::CurlOptions curl = curl_options(args);
  if (!url_accepted(curl)) {
    return kExitStore;
  }
  auto token = fallback_token(args);
  if (!token) {
    std::cerr << "varnel-relay: " << token.error() << "\n";
    return kExitUsage;
  }
  if (!*token) {
    std::cerr << "varnel-relay: warning: neither " << kTokenVariable
              << " nor --auth-token-file gives a token: the stored commands are sent without one\n";
  }
  auto store = open_existing_store(args);
  if (!store || !for_this_deployment(*store, args)) {
    return kExitStore;
  }
  const SendOptions options{.parallel = args.parallel,
                            .max_batch = args.max_batch,
                            .retry = args.retry,
                            .auth_token = std::move(*token),
                            .progress = !args.quiet && ::isatty(STDERR_FILENO) == 1};
  const SendSummary summary =
      resend_stored(*store, STDOUT_FILENO, dispatch::CurlTransport::factory(curl), options,
                    args.resend == Resend::Failed ? ResendScope::PendingAndFailed : ResendScope::Pending);
  tie_to_deployment(*store, args, summary);
  return finish(summary, {.reads_input = false});
}

int run_list(const SendArgs& args) {
  auto store = open_store(args, true);
  if (!store) {
    return kExitStore;
  }
  int write_errno = 0;
  const ListFormat format = args.format.value_or(::isatty(STDOUT_FILENO) == 1 ? ListFormat::Table : ListFormat::Json);
  auto listed = list_store(*store, STDOUT_FILENO, args.filter, format, write_errno);
  if (!listed) {
    std::cerr << "varnel-relay: " << listed.error().message << "\n";
    return kExitStore;
  }
  if (write_errno != 0) {
    std::cerr << "varnel-relay: cannot write the output: " << std::strerror(write_errno) << '\n';
    return kExitWriteFailed;
  }
  const bool filtered = args.filter.status || args.filter.command || args.filter.may_have_applied;
  const auto commands = [](std::uint64_t n) { return std::to_string(n) + (n == 1 ? " command" : " commands"); };
  if (listed->stored == 0) {
    std::cerr << "varnel-relay: nothing matched: the audit store " << shown(args.audit) << " holds no commands\n";
  } else if (listed->listed == 0) {
    std::cerr << "varnel-relay: nothing matched: none of the " << commands(listed->stored)
              << " stored passes the filters\n";
  } else if (filtered) {
    std::cerr << "varnel-relay: " << listed->listed << " of " << commands(listed->stored) << " listed\n";
  } else {
    std::cerr << "varnel-relay: " << commands(listed->listed) << " listed\n";
  }
  return 0;
}

int run_resolve(const SendArgs& args) {
  auto store = open_existing_store(args);
  if (!store) {
    return kExitStore;
  }
  const std::string by = args.by.value_or(user_name());
  const std::string at = dispatch::utc_now();
  std::vector<dispatch::Resolution> resolutions;
  resolutions.reserve(args.resolve.size());
  for (const ResolveArg& each : args.resolve) {
    auto id = stored_id(*store, each.id);
    if (!id) {
      std::cerr << "varnel-relay: " << shown(id.error().message) << "; nothing was changed\n";
      return kExitStore;
    }
    resolutions.push_back({.command_log_id = std::move(*id), .kind = each.kind, .by = by, .at = at});
  }
  if (auto resolved = store->resolve(resolutions); !resolved) {
    const bool refused = resolved.error().kind == dispatch::StoreErrorKind::Refused;
    std::cerr << "varnel-relay: " << (refused ? "refused: " : "") << shown(resolved.error().message)
              << "; nothing was changed\n";
    return refused ? kExitFailedLine : kExitStore;
  }
  for (const dispatch::Resolution& each : resolutions) {
    std::cerr << "varnel-relay: resolved " << shown(each.command_log_id) << " as " << to_string(each.kind) << " by "
              << shown(by)
              << (each.kind == dispatch::ResolutionKind::Applied ? ": Succeeded, not sent again\n"
                                                                 : ": Pending, the next run sends it\n");
  }
  return 0;
}

}  // namespace varnel_relay
