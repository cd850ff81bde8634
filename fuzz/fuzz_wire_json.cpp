// Fuzzes wire_json::decode_request with any bytes as one request line. Whatever the bytes: no crash;
// a text another JSON parser refuses is refused too; an error message is valid UTF-8 without control
// characters and of bounded size, whatever the line's size; a decoded request encodes to JSON that
// decodes to the same request (the auth token aside, which is never written); the strict check only
// ever refuses more; the fast parse, from a decoder kept across inputs, gives what the exact parse alone
// gives.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "exact.hpp"
#include "oracle.hpp"
#include "varnel_text/utf8.hpp"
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
  return 0;
}
