// Fuzzes the text primitives with any bytes: the blank rule against a naive trim over the White_Space
// table, and the JSON escaper through json_opt, both payload renderers (called directly, so with
// ill-formed UTF-8 too) and the diagnostic form of BridgeError. Every rendering must parse, equal the
// input (each ill-formed UTF-8 stretch read as one U+FFFD) and show no auth token. Every escape kernel
// the machine runs must also write exactly what the scalar escaper writes, within its padding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend_relay/mapping.hpp"
#include "backend_relay/types.hpp"
#include "bridge_expect.hpp"
#include "fuzz_input.hpp"
#include "oracle.hpp"
#include "varnel_text/escape_kernels.hpp"
#include "wire_contract/common.hpp"

namespace {

using fuzz::check;
using fuzz::Json;

void check_blank_rule(std::string_view text) {
  check(wire_contract::is_blank(text) == fuzz::oracle::is_blank(text), "is_blank disagrees with the naive trim");
}

void check_json_opt(const std::optional<std::string>& value) {
  const std::string rendered = backend_relay::json_opt(value);
  check(rendered == backend_relay::json_opt(value), "equal inputs give equal json_opt");
  fuzz::check_json(rendered, fuzz::oracle::optional_of(value), "json_opt");
}

// BridgeError { kind: Validation, message: "<message escaped>" }
void check_error_text(const std::string& message) {
  constexpr std::string_view kOpening = "BridgeError { kind: Validation, message: ";
  constexpr std::string_view kClosing = " }";
  const std::string text = backend_relay::to_string(backend_relay::BridgeError::validation(message));
  check(text.size() >= kOpening.size() + kClosing.size() && text.starts_with(kOpening) && text.ends_with(kClosing),
        "the error's diagnostic form");
  const std::string_view quoted =
      std::string_view(text).substr(kOpening.size(), text.size() - kOpening.size() - kClosing.size());
  fuzz::check_json(quoted, fuzz::oracle::string_of(message), "the error's quoted message");
}

// The text alone in a heap block of its size, so that a sanitizer sees any read past its end.
void check_escapers(std::string_view text) {
  namespace text_module = varnel::text;
  const auto copy = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(text.size(), 1));
  std::copy(text.begin(), text.end(), copy.get());
  const std::string_view exact(copy.get(), text.size());
  const std::size_t room = text_module::kMaxEscapedGrowth * text.size();
  std::string expected(room, '\0');
  const text_module::EscapedWrite scalar = text_module::escape_json_scalar(expected.data(), exact);
  check(scalar.end >= expected.data() && scalar.end <= expected.data() + room, "the scalar escaper stays in its room");
  expected.resize(static_cast<std::size_t>(scalar.end - expected.data()));
  for (const text_module::EscapeKernel& kernel : text_module::escape_kernels()) {
    if (!kernel.supported()) {
      continue;
    }
    std::vector<char> buffer(room + text_module::kEscapePadding);
    const text_module::EscapedWrite written = kernel.escape(buffer.data(), exact);
    check(written.end >= buffer.data() && written.end <= buffer.data() + expected.size(),
          "a kernel's end is inside its room");
    check(std::string_view(buffer.data(), static_cast<std::size_t>(written.end - buffer.data())) == expected,
          "a kernel writes what the scalar escaper writes");
    check(written.well_formed == scalar.well_formed, "a kernel tells well-formed UTF-8 as the scalar escaper");
  }
}

void check_renderers(const backend_relay::BridgeContext& context, const std::string& name) {
  const std::string command = backend_relay::payload_json_for_command(context, name);
  const std::string query = backend_relay::payload_json_for_query(context, name);
  check(command == backend_relay::payload_json_for_command(context, name), "equal inputs give equal command JSON");
  check(query == backend_relay::payload_json_for_query(context, name), "equal inputs give equal query JSON");
  fuzz::check_json(command, fuzz::expected_command_payload(context, name), "payload_json_for_command");
  fuzz::check_json(query, fuzz::expected_query_payload(context, name), "payload_json_for_query");
  fuzz::check_token_hidden(fuzz::marker_outside_token(context, {name}), {command, query});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  const std::string text = input.text();
  check_blank_rule(text);
  check_escapers(text);
  check_json_opt(text);
  check_json_opt(std::nullopt);
  check_error_text(text);
  const backend_relay::BridgeContext context = fuzz::take_context(input);
  check_renderers(context, text);
  return 0;
}
