// SPDX-License-Identifier: MIT
#include "document.hpp"

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "varnel_text/json_escape.hpp"
#include "varnel_text/utf8.hpp"

namespace wire_json::detail {
namespace {

using nlohmann::json;

DecodeError syntax_error(std::string message) {
  return DecodeError{.kind = DecodeErrorKind::Syntax, .message = std::move(message)};
}

std::string at_byte(std::string_view what, std::size_t byte) {
  std::string message(what);
  message += " at byte ";
  message += std::to_string(byte);
  return message;
}

// The message for an error the parser reported. The parser's own text quotes the last token read (and
// so maybe a secret), so only its position and its own description, before the quoted token, are used.
std::string parser_failure_message(std::size_t position, const nlohmann::detail::exception& error) {
  if (error.id == 406) {  // a number that no double holds, as 1e400
    return at_byte("not valid JSON: number out of range", position);
  }
  std::string_view what = error.what();
  if (const std::size_t quoted = what.find("; last read:"); quoted != std::string_view::npos) {
    what = what.substr(0, quoted);
  }
  if (what.find("invalid string: surrogate") != std::string_view::npos) {
    return at_byte("not valid JSON: a \\u escape gives a lone surrogate,", position);
  }
  return at_byte("not valid JSON: syntax error", position);
}

// Builds the value as the parser reports it, refusing a member name repeated in one object and too
// deep a nesting as soon as they are seen, so that neither costs more memory than the text read so far.
class DocumentBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit DocumentBuilder(std::size_t max_depth) noexcept : max_depth_(max_depth) {}

  bool null() { return put(json(nullptr)) != nullptr; }
  bool boolean(bool value) { return put(json(value)) != nullptr; }
  bool number_integer(number_integer_t value) { return put(json(value)) != nullptr; }
  bool number_unsigned(number_unsigned_t value) { return put(json(value)) != nullptr; }
  bool number_float(number_float_t value, const string_t& /*text*/) { return put(json(value)) != nullptr; }
  bool string(string_t& value) { return put(json(std::move(value))) != nullptr; }
  bool binary(binary_t& /*value*/) { return false; }  // JSON text has no binary values
  bool start_object(std::size_t /*size*/) { return open(json::object()); }
  bool start_array(std::size_t /*size*/) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    Frame& frame = stack_.back();
    if (frame.value->contains(name)) {
      std::string message = path();
      if (!message.empty()) {
        message += '.';
      }
      append_shown_name(message, name);
      message += ": given more than once";
      error_ = DecodeError{.kind = DecodeErrorKind::Member, .message = std::move(message)};
      return false;
    }
    frame.key = std::move(name);
    return true;
  }

  bool parse_error(std::size_t position, const std::string& /*last_token*/, const nlohmann::detail::exception& error) {
    error_ = syntax_error(parser_failure_message(position, error));
    return false;
  }

  // The value built, or the first fault found; `parsed` is what the parse returned.
  [[nodiscard]] std::expected<json, DecodeError> take(bool parsed) {
    if (!parsed && !error_) {
      error_ = syntax_error("not valid JSON");
    }
    if (error_) {
      return std::unexpected(std::move(*error_));
    }
    return std::move(root_);
  }

 private:
  // An open object or array, and for an object the name of the member whose value comes next.
  struct Frame {
    json* value;
    std::string key;
  };

  // Places a finished value where the innermost open container expects it; returns where it lies.
  json* put(json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& frame = stack_.back();
    if (frame.value->is_object()) {
      json& member = (*frame.value)[frame.key];
      member = std::move(value);
      return &member;
    }
    frame.value->push_back(std::move(value));
    return &frame.value->back();
  }

  bool open(json&& container) {
    if (stack_.size() >= max_depth_) {
      error_ = syntax_error("not valid JSON: nested deeper than " + std::to_string(max_depth_) + " levels");
      return false;
    }
    json* placed = put(std::move(container));
    stack_.push_back(Frame{.value = placed, .key = {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  // The path of the innermost open container, as in "command.refs[2]".
  [[nodiscard]] std::string path() const {
    std::string path;
    for (std::size_t i = 1; i < stack_.size(); ++i) {
      const Frame& parent = stack_[i - 1];
      if (parent.value->is_object()) {
        if (!path.empty()) {
          path += '.';
        }
        append_shown_name(path, parent.key);
      } else {
        path += '[';
        path += std::to_string(parent.value->size() - 1);
        path += ']';
      }
    }
    return path;
  }

  std::size_t max_depth_;
  json root_;
  std::vector<Frame> stack_;
  std::optional<DecodeError> error_;
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

void append_shown_name(std::string& out, std::string_view name) {
  if (name.size() <= kMaxShownNameBytes) {
    varnel::text::append_json_escaped(out, name);
    return;
  }
  std::size_t cut = kMaxShownNameBytes;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0U) == 0x80U) {
    --cut;  // not inside a character's sequence
  }
  varnel::text::append_json_escaped(out, name.substr(0, cut));
  out += "...";
}

std::optional<DecodeError> check_text(std::string_view text) {
  if (const std::size_t bad = varnel::text::find_invalid_utf8(text); bad != std::string_view::npos) {
    return syntax_error(at_byte("not valid UTF-8", bad + 1));
  }
  if (text.starts_with(kByteOrderMark)) {
    return syntax_error("not valid JSON: a byte order mark at byte 1");
  }
  // A parser could take a NUL byte for the end of the text and ignore what follows it.
  // (An empty text may have no data at all, which memchr must not be given.)
  if (const void* nul = text.empty() ? nullptr : std::memchr(text.data(), 0, text.size()); nul != nullptr) {
    const auto offset = static_cast<std::size_t>(static_cast<const char*>(nul) - text.data());
    return syntax_error(at_byte("not valid JSON: a NUL byte", offset + 1));
  }
  return std::nullopt;
}

std::expected<json, DecodeError> parse_document(std::string_view text, std::size_t max_depth) {
  if (std::optional<DecodeError> refused = check_text(text)) {
    return std::unexpected(std::move(*refused));
  }
  DocumentBuilder builder(max_depth);
  const bool parsed = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
  return builder.take(parsed);
}

}  // namespace wire_json::detail
