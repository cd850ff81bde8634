// The --send and --list modes of varnel-relay: their options, messages and exit statuses.
#pragma once

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dispatch/retry.hpp"

namespace varnel_relay {

// The audit store used when --audit is not given, in the working directory.
inline constexpr std::string_view kDefaultAuditFile = "varnel-audit.db";

// Exit status when the audit store cannot be opened, read or written (or the backend cannot be
// addressed): the run stopped, and nothing was sent that could not be recorded.
inline constexpr int kExitStore = 6;

// The options of --send and --list.
struct SendArgs {
  std::string url;
  std::string audit = std::string(kDefaultAuditFile);
  std::optional<std::string> cacert;
  bool allow_http = false;
  unsigned parallel = 1;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{30'000};
  dispatch::RetryPolicy retry;
};

// Reads option `name` (one of the send options that take a value) with its `value` into `args`.
// Gives the usage error's message when the value is not acceptable or the name is not a send option
// (then nothing is changed and the caller decides).
[[nodiscard]] std::optional<std::string> read_send_option(std::string_view name, std::string_view value,
                                                          SendArgs& args);

// Whether `name` is a send option that takes a value.
[[nodiscard]] bool is_send_option(std::string_view name) noexcept;

// One named input stream.
using NamedInput = std::pair<std::string, std::istream*>;

// Sends every line of `inputs` in turn to args.url; the exit status (0 all succeeded, 1 any failed,
// 2 reading or writing failed, kExitStore when the store or the backend address failed).
int run_send(const SendArgs& args, const std::vector<NamedInput>& inputs);

// Writes the store's commands to standard output, reading the store without writing anything (it may
// be on a read-only mount); 0, or kExitStore when the store cannot be read.
int run_list(const SendArgs& args);

}  // namespace varnel_relay
