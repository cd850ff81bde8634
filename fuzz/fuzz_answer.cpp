// Fuzzes dispatch::read_answer with any bytes as the body of a 200 reply. Whatever the bytes: no crash;
// the answer is the one a full parse gives (the value written compact, members in name order, nothing
// past the nesting bound), whether the reply was read from its text or parsed; with a secret, what is
// given back is still JSON.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "dispatch/answer.hpp"
#include "oracle.hpp"

namespace {

using fuzz::check;
using nlohmann::json;

// The nesting bound of the reply's containers, the reply's object included.
constexpr int kMaxDepth = 256;

// The value a full parse finds in a success reply, written compact; nothing for any other body.
std::optional<std::string> parsed_success_value(const std::string& body) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const dispatch::Answer answer = dispatch::read_answer({.status = 200, .body = body});
  const std::optional<std::string> expected = parsed_success_value(body);
  check(answer.has_value() == expected.has_value(), "a reply is an answer for one reading and not the other");
  check(!expected || *answer == *expected, "the answer is not the full parse's value");
  const dispatch::Answer redacted = dispatch::read_answer({.status = 200, .body = body}, "tok");
  check(redacted.has_value() == expected.has_value(), "a secret changes whether a reply is an answer");
  check(!redacted || json::accept(*redacted), "a redacted answer is not JSON");
  return 0;
}
