#include "send_cli.hpp"

#include <charconv>
#include <iostream>

#include "dispatch/audit_store.hpp"
#include "dispatch/curl_transport.hpp"
#include "send.hpp"

namespace varnel_relay {
namespace {

constexpr int kExitFailedLine = 1;
constexpr int kExitIo = 2;

// A whole decimal number in [low, high], or nothing.
std::optional<std::uint64_t> number_in(std::string_view text, std::uint64_t low, std::uint64_t high) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// The store of args.audit, for sending or (read_only) for listing.
std::optional<dispatch::AuditStore> open_store(const SendArgs& args, bool read_only) {
  auto store = read_only ? dispatch::AuditStore::open_read_only(args.audit) : dispatch::AuditStore::open(args.audit);
  if (!store) {
    std::cerr << "varnel-relay: " << store.error().message << "\n";
    return std::nullopt;
  }
  return std::move(*store);
}

}  // namespace

bool is_send_option(std::string_view name) noexcept {
  return name == "--send" || name == "--audit" || name == "--parallel" || name == "--cacert" ||
         name == "--connect-timeout" || name == "--timeout" || name == "--max-attempts" || name == "--retry-time";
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
  } else if (name == "--parallel") {
    const auto number = number_in(value, 1, 256);
    if (!number) {
      return std::string("--parallel takes a number from 1 to 256");
    }
    args.parallel = static_cast<unsigned>(*number);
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

int run_send(const SendArgs& args, const std::vector<NamedInput>& inputs) {
  const dispatch::CurlOptions curl{.deployment_url = args.url,
                                   .ca_file = args.cacert,
                                   .allow_plain_http = args.allow_http,
                                   .connect_timeout = args.connect_timeout,
                                   .request_timeout = args.timeout};
  // The address is checked before the store is touched, so that a wrong URL changes nothing.
  if (auto checked = dispatch::CurlTransport::open(curl); !checked) {
    std::cerr << "varnel-relay: " << checked.error() << "\n";
    return kExitStore;
  }
  auto store = open_store(args, false);
  if (!store) {
    return kExitStore;
  }
  const TransportFactory make_transport = [&]() -> std::expected<std::unique_ptr<dispatch::Transport>, std::string> {
    auto transport = dispatch::CurlTransport::open(curl);
    if (!transport) {
      return std::unexpected(transport.error());
    }
    return std::unique_ptr<dispatch::Transport>(std::move(*transport));
  };
  bool any_failed = false;
  for (const auto& [name, stream] : inputs) {
    const SendSummary summary =
        send_stream(*stream, std::cout, *store, make_transport, {.parallel = args.parallel, .retry = args.retry});
    if (summary.fatal) {
      std::cerr << "varnel-relay: stopped: " << *summary.fatal;
      if (summary.unrecorded > 0) {
        std::cerr << "; " << summary.unrecorded << (summary.unrecorded == 1 ? " command was" : " commands were")
                  << R"( answered but not recorded (their lines say "recorded":false; the store still holds them )"
                  << "as before they were sent)";
      }
      std::cerr << "\n";
      return kExitStore;
    }
    if (summary.write_error) {
      std::cerr << "varnel-relay: cannot write the output\n";
      return kExitIo;
    }
    if (summary.read_error) {
      std::cerr << "varnel-relay: reading " << (name == "-" ? "standard input" : name) << " failed\n";
      return kExitIo;
    }
    any_failed = any_failed || summary.failed > 0;
  }
  return any_failed ? kExitFailedLine : 0;
}

int run_list(const SendArgs& args) {
  auto store = open_store(args, true);
  if (!store) {
    return kExitStore;
  }
  if (auto listed = list_store(*store, std::cout); !listed) {
    std::cerr << "varnel-relay: " << listed.error().message << "\n";
    return kExitStore;
  }
  std::cout.flush();
  return std::cout ? 0 : kExitIo;
}

}  // namespace varnel_relay
