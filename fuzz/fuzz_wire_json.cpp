// Fuzzes wire_json::decode_request with any bytes as one request line. Whatever the bytes: no crash;
// a text another JSON parser refuses is refused too; an error message is valid UTF-8 without control
// characters and of bounded size, whatever the line's size; a decoded request encodes to JSON that
// decodes to the same request (the auth token aside, which is never written); the strict check only
// ever refuses more; the fast parse, from a decoder kept across inputs, gives what the exact parse alone
// gives; the HTTP body of what the bridge builds from a decoded request is JSON in both arguments forms,
// the payload form byte for byte backend_relay::convex_http_body's.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "backend_relay/convex_http.hpp"
#include "backend_relay/read_path.hpp"
#include "backend_relay/write_path.hpp"
#include "exact.hpp"
#include "oracle.hpp"
#include "varnel_text/utf8.hpp"
#include "wire_json/convex_body.hpp"
#include "wire_json/decode.hpp"
#include "wire_json/encode.hpp"

namespace {

using fuzz::check;

// The longest message a path can give: kDefaultMaxDepth names, each shown as at most
// kMaxShownNameBytes bytes escaped (six bytes each at worst) and "...", with the separators.
constexpr std::size_t kMaxMessageBytes = wire_json::kDefaultMaxDepth * (wire_json::kMaxShownNameBytes * 6 + 8) + 256;

void check_message(const wire_json::DecodeError& error) {
  check(varnel::text::is_valid_utf8(error.message), "an error message is not valid UTF-8");
  for (const char byte : error.message) {
    check(static_cast<unsigned char>(byte) >= 0x20, "an error message holds a control character");
  }
  check(error.message.size() <= kMaxMessageBytes, "an error message grows with the line");
}

// The bodies of the request the bridge builds from `request`, when it builds one.
void check_bodies(const wire_json::Request& request) {
  if (const auto* command = std::get_if<wire_json::CommandRequest>(&request)) {
    const auto built =
        std::visit([&](const auto& envelope) { return backend_relay::build_write_request(command->context, envelope); },
                   command->command);
    if (built) {
      check(nlohmann::json::accept(wire_json::convex_body(command->context, *built, command->command)),
            "a command body is not JSON");
      check(wire_json::convex_body(command->context, *built, command->command, wire_json::ArgsForm::Payload) ==
                backend_relay::convex_http_body(*built),
            "the payload form is not the bridge's body");
    }
    return;
  }
  const auto& query = std::get<wire_json::QueryRequest>(request);
  const auto built = std::visit(
      [&](const auto& envelope) { return backend_relay::build_query_request(query.context, envelope); }, query.query);
  if (built) {
    check(nlohmann::json::accept(wire_json::convex_body(query.context, *built, query.query)),
          "a query body is not JSON");
    check(wire_json::convex_body(query.context, *built, query.query, wire_json::ArgsForm::Payload) ==
              backend_relay::convex_http_body(*built),
          "the payload form is not the bridge's body");
  }
}

wire_json::Request without_token(wire_json::Request request) {
  std::visit([](auto& held) { held.context.auth_token = std::nullopt; }, request);
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static wire_json::Decoder kept;
  const auto decoded = kept.decode_request(text);
  check(decoded == wire_json::detail::decode_request_exact(text), "the fast parse and the exact parse differ");
  const auto strict = wire_json::decode_request(text, wire_json::DecodeOptions{.strict_routing = true});
  if (!decoded) {
    check_message(decoded.error());
    check(!strict, "the strict check accepts what the plain decode refuses");
    return 0;
  }
  // Accepted: one well-formed JSON object, as any parser reads it.
  check(nlohmann::json::accept(text), "a text another parser refuses is accepted");
  if (strict) {
    check(*strict == *decoded, "the strict decode gives another request");
  } else {
    check_message(strict.error());
    check(strict.error().kind == wire_json::DecodeErrorKind::Routing, "the strict check fails other than on routing");
  }
  const std::string encoded = wire_json::to_json(*decoded);
  check(nlohmann::json::accept(encoded), "an encoded request is not JSON");
  const auto again = wire_json::decode_request(encoded);
  check(again.has_value(), "an encoded request does not decode");
  check(*again == without_token(*decoded), "an encoded request decodes to another request");
  check_bodies(*decoded);
  return 0;
}
