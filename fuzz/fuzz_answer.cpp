// Fuzzes dispatch::read_answer with any bytes as the body of a 200 reply. Whatever the bytes: no crash;
// the answer is the one a full parse gives (the value written compact, members in name order, nothing
// past the nesting bound), whether the reply was read from its text or parsed; with a secret, ASCII or
// not, what is given back is still JSON and none of its texts or names holds the secret in any form a
// server may echo it in (its bytes, their ISO-8859-1 reading, their reading with U+FFFD).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/answer.hpp"
#include "oracle.hpp"

namespace {

using fuzz::check;
using nlohmann::json;

// The nesting bound of the reply's containers, the reply's object included.
constexpr int kMaxDepth = 256;

// The value a full parse finds in a success reply, written compact; nothing for any other body.
std::optional<std::string> parsed_success_value(const std::string& body) {
  if (body.find('\0') != std::string::npos) {
    return std::nullopt;  // JSON text holds no NUL byte, though the parser stops at one
  }
  bool too_deep = false;
  const json::parser_callback_t within_depth = [&too_deep](int depth, json::parse_event_t event, json& /*parsed*/) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kMaxDepth) {
      too_deep = true;
    }
    return !too_deep;
  };
  const json parsed = json::parse(body, within_depth, false);
  if (too_deep || parsed.is_discarded() || !parsed.is_object()) {
    return std::nullopt;
  }
  const auto status = parsed.find("status");
  if (status == parsed.end() || *status != "success") {
    return std::nullopt;
  }
  const auto value = parsed.find("value");
  return value == parsed.end() ? "null" : value->dump(-1, ' ', false, json::error_handler_t::replace);
}

// A secret and every form of it a server may echo, written out by hand.
struct Secret {
  std::string bytes;
  std::vector<std::string> forms;
};

const std::vector<Secret>& secrets() {
  static const std::vector<Secret> all = {
      {"tok", {"tok"}},
      // tök in UTF-8, and its ISO-8859-1 reading.
      {"t\xC3\xB6k", {"t\xC3\xB6k", "t\xC3\x83\xC2\xB6k"}},
      // tök in ISO-8859-1 (not UTF-8), its ISO-8859-1 reading in UTF-8, and its UTF-8 reading with U+FFFD.
      {"t\xF6k", {"t\xF6k", "t\xC3\xB6k", "t\xEF\xBF\xBDk"}},
  };
  return all;
}

// Whether any string or member name within `value` holds one of `forms`.
bool holds_any(const json& value, const std::vector<std::string>& forms) {
  const auto in = [&](const std::string& text) {
    return std::ranges::any_of(forms, [&](const std::string& form) { return text.find(form) != std::string::npos; });
  };
  if (value.is_string()) {
    return in(value.get_ref<const std::string&>());
  }
  if (value.is_object()) {
    return std::ranges::any_of(
        value.items(), [&](const auto& member) { return in(member.key()) || holds_any(member.value(), forms); });
  }
  return value.is_array() && std::ranges::any_of(value, [&](const json& item) { return holds_any(item, forms); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const dispatch::Answer answer = dispatch::read_answer({.status = 200, .body = body});
  const std::optional<std::string> expected = parsed_success_value(body);
  check(answer.has_value() == expected.has_value(), "a reply is an answer for one reading and not the other");
  check(!expected || *answer == *expected, "the answer is not the full parse's value");
  for (const Secret& secret : secrets()) {
    const dispatch::Answer redacted = dispatch::read_answer({.status = 200, .body = body}, secret.bytes);
    check(redacted.has_value() == expected.has_value(), "a secret changes whether a reply is an answer");
    if (redacted) {
      const json parsed = json::parse(*redacted, nullptr, false);
      check(!parsed.is_discarded(), "a redacted answer is not JSON");
      check(!holds_any(parsed, secret.forms), "a redacted answer still holds the secret");
    }
  }
  return 0;
}
