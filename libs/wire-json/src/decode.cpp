// SPDX-License-Identifier: MIT
#include "wire_json/decode.hpp"

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>

#include "document.hpp"
#include "exact.hpp"
#include "fast_document.hpp"
#include "object_reader.hpp"
#include "readers.hpp"
#include "tree.hpp"
#include "varnel_text/json_escape.hpp"
#include "wire_json/routing.hpp"

namespace wire_json {
namespace {

using detail::Fault;
using detail::ObjectReader;
using detail::ValueKind;

// Runs the strict routing check on a decoded envelope, its message under the envelope's path.
template <class Any>
std::expected<Any, DecodeError> checked(Any envelope, const DecodeOptions& options, std::string_view path) {
  // With strict_routing off the envelope goes back untouched, whatever name it carries. It is
  // taken by value, so a passing envelope is moved through rather than copied.
  if (options.strict_routing) {
    if (auto routed = check_routing(envelope); !routed) {
      DecodeError error = std::move(routed.error());
      if (!path.empty()) {
        // The routing message starts with the member's own name, so the path joins in front of it:
        // "command" and "name: not a command name of the routing table" give "command.name: not a
        // command name of the routing table".
        error.message.insert(0, std::string(path) + ".");
      }
      return std::unexpected(std::move(error));
    }
  }
  return envelope;
}

// Reads the top-level object `root` of `tree` with `read`, which returns the record; `not_an_object` is
// the message for a text whose value is no object. Nothing when the tree could not decide a value.
template <class Tree, class Read>
auto read_root(const Tree& tree, typename Tree::Value root, std::string_view not_an_object, Read& read)
    -> std::optional<std::expected<decltype(read(std::declval<ObjectReader<Tree>&>())), DecodeError>> {
  // A root of another kind, such as an array, is a final answer on either tree: it gives a Member
  // error and not nullopt, so it causes no second parse.
  if (tree.kind(root) != ValueKind::Object) {
    return std::unexpected(DecodeError{.kind = DecodeErrorKind::Member, .message = std::string(not_an_object)});
  }
  Fault fault;
  ObjectReader<Tree> in(tree, root, nullptr, "", fault);
  // The reader notes trouble in `fault` while `read` still returns a record, so the record must
  // not be used before both tests below have passed.
  auto record = read(in);
  // Tested before the error on purpose: an error noted beside an undecided value may not be the
  // one the exact tree would report, so the whole reading is dropped and the caller starts again.
  if (fault.undecided) {
    return std::nullopt;
  }
  if (fault.error) {
    return std::unexpected(std::move(*fault.error));
  }
  return record;
}

// Decodes `text` with `read` (a generic callable taking an ObjectReader of either tree): from the fast
// parse when `fast` is given and it decides the text, else from the exact parse, so that both give one
// result for every text.
template <class Read>
auto decode_object(detail::FastParser* fast, std::string_view text, const DecodeOptions& options,
                   std::string_view not_an_object, Read read)
    -> std::expected<decltype(read(std::declval<ObjectReader<detail::JsonTree>&>())), DecodeError> {
  // A null `fast` goes straight to the exact parse, which is how decode_request_exact gets its
  // result.
  if (fast != nullptr) {
    // The exact parse checks the bytes first (parse_document); the fast parser refuses ill-formed UTF-8
    // itself, and is given no text it could read otherwise than the exact parse.
    std::optional<simdjson::dom::element> root = fast->parse(text, options.max_depth);
    if (root) {
      const detail::DomTree tree{.text = text};
      // A simdjson element refers to its parser's document, so the record is read out in full
      // before trim() touches the parser.
      auto decided = read_root(tree, *root, not_an_object, read);
      fast->trim();
      // Decided covers refusals too: a Member error found on the fast tree is returned as it is.
      // Only nullopt falls through to the exact parse.
      if (decided) {
        return std::move(*decided);
      }
    } else {
      // The refusal itself is not reported. The exact parse below reads the same text again and
      // either accepts it or supplies the error message.
      fast->trim();
    }
  }
  std::expected<nlohmann::json, DecodeError> root = detail::parse_document(text, options.max_depth);
  if (!root) {
    return std::unexpected(std::move(root.error()));
  }
  // The exact tree's values are pointers into `root`, which therefore has to stay alive and
  // unmoved until the record has been read.
  auto exact = read_root(detail::JsonTree{}, &*root, not_an_object, read);
  if (!exact) {
    // Never: the exact tree decides every value.
    return std::unexpected(DecodeError{.kind = DecodeErrorKind::Syntax, .message = "not valid JSON"});
  }
  return std::move(*exact);
}

// Shared by the free function and the Decoder, which differ only in whose parser they pass. The
// routing path is empty because the envelope is the whole text, so its members are named without a
// prefix.
std::expected<AnyCommand, DecodeError> command_from(detail::FastParser* fast, std::string_view json,
                                                    const DecodeOptions& options) {
  auto command = decode_object(fast, json, options, "expected an object, a command envelope",
                               [](auto& in) { return detail::read_command(in); });
  // A decoding error returns here, so the routing check sees only complete envelopes.
  if (!command) {
    return command;
  }
  return checked(std::move(*command), options, "");
}

// Works as command_from does; the type of the envelope selects the check_routing overload, and
// with it the query table.
std::expected<AnyQuery, DecodeError> query_from(detail::FastParser* fast, std::string_view json,
                                                const DecodeOptions& options) {
  auto query = decode_object(fast, json, options, "expected an object, a query envelope",
                             [](auto& in) { return detail::read_query(in); });
  if (!query) {
    return query;
  }
  return checked(std::move(*query), options, "");
}

// A context has no name and no payload to route, so strict_routing changes nothing here.
std::expected<backend_relay::BridgeContext, DecodeError> context_from(detail::FastParser* fast, std::string_view json,
                                                                      const DecodeOptions& options) {
  return decode_object(fast, json, options, "expected an object, a context",
                       [](auto& in) { return detail::read_context(in); });
}

std::expected<Request, DecodeError> request_from(detail::FastParser* fast, std::string_view json,
                                                 const DecodeOptions& options) {
  auto request =
      decode_object(fast, json, options, R"(expected an object with "context" and one of "command" or "query")",
                    [](auto& line) { return detail::read_request(line); });
  // Without the strict check there is nothing left to do, and the envelope need not be moved out
  // of the request and back.
  if (!request || !options.strict_routing) {
    return request;
  }
  if (auto* command = std::get_if<CommandRequest>(&*request)) {
    // The envelope is moved into the check and comes back on success. On failure the request is
    // left with a moved-from envelope, which no one sees because only the error is returned.
    if (auto routed = checked(std::move(command->command), options, "command"); !routed) {
      return std::unexpected(std::move(routed.error()));
    } else {
      command->command = std::move(*routed);
    }
  } else {
    // Request has two alternatives and the command was ruled out above, so this get finds its
    // query.
    auto& query = std::get<QueryRequest>(*request);
    if (auto routed = checked(std::move(query.query), options, "query"); !routed) {
      return std::unexpected(std::move(routed.error()));
    } else {
      query.query = std::move(*routed);
    }
  }
  return request;
}

}  // namespace

std::string_view to_string(DecodeErrorKind kind) noexcept {
  switch (kind) {
    case DecodeErrorKind::Syntax: return "Syntax";
    case DecodeErrorKind::Member: return "Member";
    case DecodeErrorKind::Routing: return "Routing";
  }
  // Reached only by a value that is none of the enumerators, as from a cast.
  return "?";
}

std::ostream& operator<<(std::ostream& out, DecodeErrorKind kind) { return out << to_string(kind); }

std::ostream& operator<<(std::ostream& out, const DecodeError& error) {
  std::string text = "DecodeError { kind: ";
  text += to_string(error.kind);
  text += ", message: ";
  // The message is written as a JSON string, so a quotation mark or line break in it cannot be
  // mistaken for the end of the printed record.
  varnel::text::append_json_string(text, error.message);
  text += " }";
  return out << text;
}

// ---- the free functions: a parser for the one call -----------------------------------------------------

std::expected<AnyCommand, DecodeError> decode_command(std::string_view json, const DecodeOptions& options) {
  // The parser lives for this one call, so the result must own what it holds. A caller with many
  // texts saves the repeated setup by keeping a Decoder.
  detail::FastParser fast;
  return command_from(&fast, json, options);
}

std::expected<AnyQuery, DecodeError> decode_query(std::string_view json, const DecodeOptions& options) {
  detail::FastParser fast;
  return query_from(&fast, json, options);
}

std::expected<backend_relay::BridgeContext, DecodeError> decode_context(std::string_view json,
                                                                        const DecodeOptions& options) {
  detail::FastParser fast;
  return context_from(&fast, json, options);
}

std::expected<Request, DecodeError> decode_request(std::string_view json, const DecodeOptions& options) {
  detail::FastParser fast;
  return request_from(&fast, json, options);
}

// Runs the same reading and the same routing check as decode_request, with only the fast parse
// left out.
std::expected<Request, DecodeError> detail::decode_request_exact(std::string_view json, const DecodeOptions& options) {
  return request_from(nullptr, json, options);
}

// ---- Decoder: one parser for many calls ---------------------------------------------------------------

struct Decoder::State {
  detail::FastParser fast;
};

Decoder::Decoder() : state_(std::make_unique<State>()) {}
// Defaulted here, below the definition of State, because unique_ptr needs the complete type to
// delete it.
Decoder::~Decoder() = default;
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;

// The decode methods take their parser from here and not from state_, which is null after a move.
// They all work on this one parser, so calls on one Decoder must not run at the same time.
detail::FastParser& Decoder::parser() {
  if (!state_) {
    state_ = std::make_unique<State>();  // moved from, and used again
  }
  return state_->fast;
}

std::expected<AnyCommand, DecodeError> Decoder::decode_command(std::string_view json, const DecodeOptions& options) {
  return command_from(&parser(), json, options);
}

std::expected<AnyQuery, DecodeError> Decoder::decode_query(std::string_view json, const DecodeOptions& options) {
  return query_from(&parser(), json, options);
}

std::expected<backend_relay::BridgeContext, DecodeError> Decoder::decode_context(std::string_view json,
                                                                                 const DecodeOptions& options) {
  return context_from(&parser(), json, options);
}

std::expected<Request, DecodeError> Decoder::decode_request(std::string_view json, const DecodeOptions& options) {
  return request_from(&parser(), json, options);
}

}  // namespace wire_json
