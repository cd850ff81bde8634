/*
 * Turns a command or query request into a value ready to send. The backend_relay builder is picked
 * by the envelope type held in the request's variant, and wire_json then renders the body from
 * what was built, in the given form. A builder's error is passed on unchanged, before any body is
 * made.
 */
#include "dispatch/prepare.hpp"

#include <utility>
#include <variant>

#include "backend_relay/read_path.hpp"
#include "backend_relay/write_path.hpp"

namespace dispatch {

namespace detail {

// The one maker of BridgeBuilt.
class Preparer {
 public:
  static BridgeBuilt mark() noexcept { return {}; }
};

}  // namespace detail

std::expected<PreparedCommand, backend_relay::BridgeError> prepare_command(const wire_json::CommandRequest& request,
                                                                           wire_json::ArgsForm form) {
  std::optional<CheckOnly> check_only;
  auto written = std::visit(
      [&](const auto& envelope) {
        // The visitor's return value is the builder's result, so the check-only setting leaves
        // through this captured variable; it is dropped if the build fails.
        check_only = check_only_of(request.context, envelope);
        return backend_relay::build_write_pipeline(request.context, envelope);
      },
      request.command);
  if (!written) {
    return std::unexpected(std::move(written.error()));
  }
  // The body and the key both read written->mutation, so they must be made before written is moved
  // into the result below.
  std::string body = wire_json::convex_body(request.context, written->mutation, request.command, form);
  std::optional<std::string> key = wire_json::carried_idempotency_key(request.context, written->mutation, form);
  return PreparedCommand{.written = *std::move(written),
                         .body = std::move(body),
                         .idempotency_key = std::move(key),
                         .check_only = check_only,
                         .built = detail::Preparer::mark()};
}

std::expected<PreparedQuery, backend_relay::BridgeError> prepare_query(const wire_json::QueryRequest& request,
                                                                       wire_json::ArgsForm form) {
  auto built =
      std::visit([&](const auto& envelope) { return backend_relay::build_query_request(request.context, envelope); },
                 request.query);
  if (!built) {
    return std::unexpected(std::move(built.error()));
  }
  // Rendered before the move on the next line, since it reads *built.
  std::string body = wire_json::convex_body(request.context, *built, request.query, form);
  return PreparedQuery{.request = *std::move(built), .body = std::move(body), .built = detail::Preparer::mark()};
}

}  // namespace dispatch
