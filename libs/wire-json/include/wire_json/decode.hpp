// SPDX-License-Identifier: MIT
// Decoding one JSON text into a command envelope, a query envelope, a BridgeContext or a whole request.
//
//   auto command = wire_json::decode_command(R"({"name":"create_page","command_id":"cmd_1",...})");
//   if (!command) {
//     command.error().message;   // for instance "actor.actor_id: missing, expected a string"
//   }
//
// The members are the field names of the records (BridgeContext, CommandEnvelope, QueryEnvelope and the
// payload records), and every member follows one rule:
// - a required text (a std::string field, such as request_id or name) and a required object (actor,
//   source) must be present and of the right type;
// - an optional member (std::optional field), a flag (bool, default false) and refs (default empty) may
//   be missing or null: null equals missing, and means absent, false or empty;
// - a member that no record has is an error, so that a misspelt optional field is not silently dropped;
//   a member given twice is an error, so that no two readers of one text can see different values.
// "payload" is an object whose "type" names the payload record and whose other members are its fields;
// a missing or null payload gives NoPayload (the bridge never reads a payload).
//
// The text must be one JSON value, UTF-8 without a byte order mark, with only white space after it: an
// ill-formed UTF-8 sequence, a \u escape giving a lone surrogate, a raw NUL byte anywhere, a number
// beyond the range of a double and nesting deeper than DecodeOptions::max_depth are refused. Error
// messages name the member's path and what was expected, never a value of the text: a member name that
// no record has is shown JSON-escaped and cut to kMaxShownNameBytes, so that no secret (the context's
// auth_token) and no control character can leak through a message.
#pragma once

#include <cstddef>
#include <expected>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "backend_relay/context.hpp"
#include "wire_json/envelopes.hpp"

namespace wire_json {

// What kind of fault a text has.
enum class DecodeErrorKind {
  // Not one well-formed JSON value: a syntax error, ill-formed UTF-8, a lone surrogate, a NUL byte, a
  // byte order mark, a number out of range, too deep a nesting.
  Syntax,
  // Well-formed JSON that is not the record: a member missing, of the wrong type, unknown or given twice.
  Member,
  // With DecodeOptions::strict_routing: a name outside the routing tables, or a payload record other
  // than the one the name is used with.
  Routing,
};

// The variant name, as in "Member".
[[nodiscard]] std::string_view to_string(DecodeErrorKind kind) noexcept;
std::ostream& operator<<(std::ostream& out, DecodeErrorKind kind);

// Why a text could not be decoded. `message` is "<path>: <what was expected>" for a member, as in
// "context.trace_id: missing, expected a string", or what is wrong with the text as a whole, as in
// "not valid JSON: syntax error at byte 3".
struct DecodeError {
  DecodeErrorKind kind = DecodeErrorKind::Syntax;
  std::string message;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// Writes DecodeError { kind: Member, message: "..." }, the message quoted and escaped.
std::ostream& operator<<(std::ostream& out, const DecodeError& error);

// How many bytes of an unknown or repeated member name an error message shows (escaped, then "...").
inline constexpr std::size_t kMaxShownNameBytes = 32;

// The deepest nesting of arrays and objects decode accepts by default. The records nest three levels;
// the limit keeps the memory a text costs proportional to its size, whatever its brackets.
inline constexpr std::size_t kDefaultMaxDepth = 32;

// Choices of the decoders. The defaults take everything the bridge itself takes.
struct DecodeOptions {
  // Refuse (DecodeErrorKind::Routing) a command or query name that the routing tables do not hold, and a
  // payload record other than the one the name is used with (see wire_json/routing.hpp). Off by
  // default, since the bridge routes any name, to a fallback function.
  bool strict_routing = false;
  // The deepest nesting accepted; deeper texts are refused as Syntax.
  std::size_t max_depth = kDefaultMaxDepth;
};

// Decodes a command envelope: {"name":...,"command_id":...,"actor":{...},"source":{...},"payload":{...},...}.
// Fails with a DecodeError as the header comment says. Never throws (allocation failure aside).
[[nodiscard]] std::expected<AnyCommand, DecodeError> decode_command(std::string_view json,
                                                                    const DecodeOptions& options = {});

// Decodes a query envelope: {"name":...,"payload":{...}}. Fails as decode_command does.
[[nodiscard]] std::expected<AnyQuery, DecodeError> decode_query(std::string_view json,
                                                                const DecodeOptions& options = {});

// Decodes a BridgeContext: {"request_id":...,"trace_id":...,"actor_type":...,...}. Fails as decode_command
// does.
[[nodiscard]] std::expected<backend_relay::BridgeContext, DecodeError> decode_context(
    std::string_view json, const DecodeOptions& options = {});

// Decodes a request: an object with "context" and exactly one of "command" or "query" (a null member
// counts as missing). Paths in messages start at the request, as in "command.actor.actor_id". Fails as
// decode_command does, and when both or neither of "command" and "query" are given.
[[nodiscard]] std::expected<Request, DecodeError> decode_request(std::string_view json,
                                                                 const DecodeOptions& options = {});

namespace detail {
class FastParser;
}  // namespace detail

// The same decoders for a stream of texts: the parser and its buffers are kept from one call to the next
// instead of being set up for each, which is what the free functions above do. Each call gives exactly
// what the free function of the same name gives. Buffers grown for a text longer than about a MiB are
// given back after it. Not for use by two threads at once; one Decoder per thread.
//
//   wire_json::Decoder decoder;
//   for (const std::string& line : lines) {
//     auto request = decoder.decode_request(line);
//   }
class Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  [[nodiscard]] std::expected<AnyCommand, DecodeError> decode_command(std::string_view json,
                                                                      const DecodeOptions& options = {});
  [[nodiscard]] std::expected<AnyQuery, DecodeError> decode_query(std::string_view json,
                                                                  const DecodeOptions& options = {});
  [[nodiscard]] std::expected<backend_relay::BridgeContext, DecodeError> decode_context(
      std::string_view json, const DecodeOptions& options = {});
  [[nodiscard]] std::expected<Request, DecodeError> decode_request(std::string_view json,
                                                                   const DecodeOptions& options = {});

 private:
  struct State;
  detail::FastParser& parser();

  std::unique_ptr<State> state_;
};

}  // namespace wire_json
