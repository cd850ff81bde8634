#include "dispatch/answer.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dispatch/batch.hpp"
#include "dispatch/redact.hpp"
#include "varnel_text/utf8.hpp"

namespace dispatch {
namespace {

using backend_relay::BridgeError;
using backend_relay::BridgeErrorKind;
using nlohmann::json;

// The function's HTTP status for "the function failed".
constexpr long kFunctionFailed = 560;
// How much of a plain-text body a message keeps.
constexpr std::size_t kMessageBytes = 1024;
// Replies nested deeper than this are refused before they are built, so that no reply can exhaust the
// stack while it is read or written again.
constexpr std::size_t kMaxDepth = 256;
// Why a reply of more than kMaxReplyContainers arrays and objects is refused.
constexpr std::string_view kTooManyContainers = "more than 262144 arrays and objects";
static_assert(kMaxReplyContainers == 262144);

std::string status_text(long status) { return "HTTP " + std::to_string(status); }

// Where to cut `text` to at most `limit` bytes without splitting a UTF-8 sequence: before the lead byte
// of a sequence that would go past the limit. Continuation bytes with no lead byte within reach are
// ill-formed anyway, and are cut where they stand. REQUIRES: limit < text.size()
std::size_t utf8_cut(std::string_view text, std::size_t limit) noexcept {
  constexpr std::size_t kLongestSequence = 4;
  const auto is_continuation = [&](std::size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0U) == 0x80U; };
  for (std::size_t end = limit; end > 0 && limit - end < kLongestSequence; --end) {
    if (!is_continuation(end)) {
      return end;
    }
  }
  return limit;
}

// Takes the secret out of every string value and member name of `value`, so that it stays JSON. A member
// name that would then be the same as another's gets " (2)", " (3)", ... appended.
void redact_json(json& value, std::string_view secret) {
  if (secret.empty()) {
    return;
  }
  if (auto* text = value.get_ptr<std::string*>(); text != nullptr) {
    redact_text(*text, secret);
  } else if (value.is_array()) {
    for (json& item : value) {
      redact_json(item, secret);
    }
  } else if (value.is_object()) {
    json redacted = json::object();
    // The next number to try for each name met more than once, so that many such names cost no more
    // than a few tries each.
    std::map<std::string, std::size_t, std::less<>> next_number;
    for (auto member = value.begin(); member != value.end(); ++member) {
      std::string name = member.key();
      redact_text(name, secret);
      if (redacted.contains(name)) {
        std::size_t& n = next_number.try_emplace(name, 2).first->second;
        for (;; ++n) {
          if (std::string numbered = name + " (" + std::to_string(n) + ")"; !redacted.contains(numbered)) {
            name = std::move(numbered);
            break;
          }
        }
      }
      redact_json(member.value(), secret);
      redacted[name] = std::move(member.value());
    }
    value = std::move(redacted);
  }
}

// "HTTP <status>: <first bytes of the body>", or "HTTP <status>" for an empty body. The secret is taken
// out of the whole body before it is cut, so that no part of it is left at the cut.
std::string plain_message(const HttpReply& reply, std::string_view secret) {
  std::string message = status_text(reply.status);
  std::string body = reply.body;
  redact_text(body, secret);
  std::string_view text = body;
  if (text.size() > kMessageBytes) {
    text = text.substr(0, utf8_cut(text, kMessageBytes));
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  if (!text.empty()) {
    message.append(": ").append(text);
  }
  return message;
}

Failure failure(BridgeErrorKind kind, std::string message, Delivery delivery, bool retryable) {
  return Failure{
      .error = BridgeError{.kind = kind, .message = std::move(message)}, .delivery = delivery, .retryable = retryable};
}

// A reply the interface does not allow after the backend ran the request.
Failure broken(const HttpReply& reply, std::string_view what) {
  return failure(BridgeErrorKind::Transport, status_text(reply.status) + ": invalid reply: " + std::string(what),
                 Delivery::MaybeApplied, true);
}

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The kind of a function's refusal: the "kind" of its errorData when that names one of the kinds a
// function may give; nothing otherwise.
std::optional<BridgeErrorKind> refusal_kind(const json& data) {
  const auto kind = data.is_object() ? data.find("kind") : data.end();
  if (kind != data.end() && kind->is_string()) {
    for (const BridgeErrorKind given : kRefusalKinds) {
      if (kind->get_ref<const std::string&>() == backend_relay::to_string(given)) {
        return given;
      }
    }
  }
  return std::nullopt;
}

// The "message" of a refusal's errorData that names its kind, when it is a text.
const std::string* refusal_message(const json& data) {
  const auto message = data.find("message");
  return message != data.end() && message->is_string() ? &message->get_ref<const std::string&>() : nullptr;
}

// How many arrays and objects `text` opens outside its strings, counted no further than `limit` + 1.
// Nothing is built: the count of a reply refused for it costs one pass over its bytes.
std::size_t containers_in(std::string_view text, std::size_t limit) noexcept {
  std::size_t count = 0;
  bool in_string = false;
  for (std::size_t at = 0; at < text.size() && count <= limit; ++at) {
    const char byte = text[at];
    if (in_string) {
      if (byte == '\\') {
        ++at;  // the escaped byte cannot end the string
      } else if (byte == '"') {
        in_string = false;
      }
    } else if (byte == '"') {
      in_string = true;
    } else if (byte == '[' || byte == '{') {
      ++count;
    }
  }
  return count;
}

// The reply body as JSON, or why it is none (not JSON, more than kMaxReplyContainers arrays and objects,
// or nested too deeply). The containers are counted first, building nothing; then one pass: what lies
// deeper than kMaxDepth is read but never built, so that no reply can exhaust the stack while it is read
// or written again, and such a reply is refused.
std::expected<json, std::string_view> parse_reply(const HttpReply& reply) {
  // The parser takes a NUL byte for the end of its input, and would read a value followed by one and
  // then anything as that value alone. JSON text holds no NUL byte (a string escapes every control
  // character), so a reply that holds one is not JSON, wherever it stands.
  if (reply.body.find('\0') != std::string::npos) {
    return std::unexpected("not JSON (a NUL byte)");
  }
  // A value built costs tens of bytes per array or object, whatever its text: past the bound, a reply of
  // many small containers would take many times its size.
  if (containers_in(reply.body, kMaxReplyContainers) > kMaxReplyContainers) {
    return std::unexpected(kTooManyContainers);
  }
  bool too_deep = false;
  const json::parser_callback_t within_depth = [&too_deep](int depth, json::parse_event_t event, json& /*parsed*/) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= kMaxDepth) {
      too_deep = true;
    }
    return !too_deep;
  };
  json parsed = json::parse(reply.body, within_depth, false);
  if (too_deep) {
    return std::unexpected("nested too deeply");
  }
  if (parsed.is_discarded()) {
    return std::unexpected("not JSON");
  }
  return parsed;
}

// ---- A success reply read without building it ----
//
// Most success replies are compact JSON whose value the full parse below would write again with the same
// bytes, only each object's members in name order. For those the value is read from the text, with
// nothing built but the answer: one pass checks the reply and notes where each of its containers ends,
// a second writes the value with its members in order. Any other reply is left to the full parse,
// which also names every fault.

// The most digits of an integer the scan takes: any such integer fits 64 bits, signed or not, and is
// written back as it stands.
constexpr std::size_t kPlainDigits = 18;

// Where a container of the reply begins and ends (one past its closing bracket), in the reply's text: 8
// bytes a container, for a text of less than 4 GiB (a longer one is left to the full parse).
struct Container {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};

// A cursor over the text scanned. Each read moves it past what it read and says whether that is written
// as the full parse would write it again; a false ends the scan.
struct PlainScan {
  std::string_view text;
  std::size_t at = 0;
  // Where the containers read go, in the order they begin.
  std::vector<Container>* containers = nullptr;

  [[nodiscard]] bool next_is(char expected) const noexcept { return at < text.size() && text[at] == expected; }

  bool take(char expected) noexcept {
    if (!next_is(expected)) {
      return false;
    }
    ++at;
    return true;
  }

  // A string with no escape and well-formed UTF-8; `contents` is what lies between its quotes.
  bool string(std::string_view& contents) noexcept {
    if (!take('"')) {
      return false;
    }
    const std::size_t start = at;
    while (at < text.size()) {
      const auto byte = static_cast<unsigned char>(text[at]);
      if (byte == '"') {
        contents = text.substr(start, at - start);
        ++at;
        return true;
      }
      if (byte == '\\' || byte < 0x20) {
        return false;
      }
      if (byte < 0x80) {
        ++at;
        continue;
      }
      const varnel::text::Utf8Step step = varnel::text::decode_utf8(text.substr(at));
      if (!step.valid) {
        return false;
      }
      at += step.length;
    }
    return false;
  }

  // An integer of at most kPlainDigits digits, with no leading zero and not "-0". A fraction or an
  // exponent, which the full parse writes anew, ends the scan where a ',' or a closing bracket is due.
  bool integer() noexcept {
    const bool negative = take('-');
    const std::size_t digits = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      ++at;
    }
    const std::size_t count = at - digits;
    return count != 0 && count <= kPlainDigits && (text[digits] != '0' || (count == 1 && !negative));
  }

  bool literal(std::string_view word) noexcept {
    if (!text.substr(at).starts_with(word)) {
      return false;
    }
    at += word.size();
    return true;
  }

  // A value whose containers begin at nesting `depth` (the reply's object is 0).
  bool value(std::size_t depth) {
    if (at >= text.size()) {
      return false;
    }
    std::string_view contents;
    switch (text[at]) {
      case '{':
      case '[': return container(depth);
      case '"': return string(contents);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return integer();
    }
  }

  // An object or an array, noted in `containers`. `member` sees the name and the text of each member of
  // an object once its value is read.
  template <class Member = decltype([](std::string_view, std::string_view) {})>
  bool container(std::size_t depth, Member member = {}) {
    if (depth >= kMaxDepth || containers->size() >= kMaxReplyContainers) {
      return false;  // the full parse refuses it
    }
    const std::size_t noted = containers->size();
    containers->push_back({.begin = static_cast<std::uint32_t>(at)});
    const char close = text[at] == '{' ? '}' : ']';
    ++at;
    if (!take(close)) {
      do {
        std::string_view name;
        if (close == '}' && (!string(name) || !take(':'))) {
          return false;
        }
        const std::size_t begin = at;
        if (!value(depth + 1)) {
          return false;
        }
        member(name, text.substr(begin, at - begin));
      } while (take(','));
      if (!take(close)) {
        return false;
      }
    }
    (*containers)[noted].end = static_cast<std::uint32_t>(at);
    return true;
  }
};

// One member of an object of the value: where its name's text (quotes included) begins, and where the
// colon after it stands, its value beginning next. 8 bytes a member, as a Container.
struct PlainMember {
  std::uint32_t name = 0;
  std::uint32_t colon = 0;
};

// Writes a value checked by PlainScan as the full parse writes it: the same text, each object's members
// in ascending byte order of their names. An object that gives a name twice is left to the full parse.
class SortedWriter {
 public:
  SortedWriter(std::string_view text, const std::vector<Container>& containers, std::string& out) noexcept
      : text_(text), containers_(containers), out_(out) {}

  // Writes the value that begins at `at`; gives where it ends, or npos for a name given twice.
  std::size_t write(std::size_t at) {
    switch (text_[at]) {
      case '[': return write_array(at);
      case '{': return write_object(at);
      default: {
        const std::size_t end = end_of(at);
        out_.append(text_.substr(at, end - at));
        return end;
      }
    }
  }

 private:
  // One past the value that begins at `at`.
  [[nodiscard]] std::size_t end_of(std::size_t at) const noexcept {
    switch (text_[at]) {
      case '{':
      case '[': return std::ranges::lower_bound(containers_, at, {}, &Container::begin)->end;
      case '"': return text_.find('"', at + 1) + 1;  // a checked string has no escaped quote
      default: return text_.find_first_of(",]}", at);
    }
  }

  std::size_t write_array(std::size_t at) {
    out_ += '[';
    std::size_t item = at + 1;
    while (text_[item] != ']') {
      item = write(item);
      if (item == std::string_view::npos) {
        return item;
      }
      if (text_[item] == ',') {
        out_ += ',';
        ++item;
      }
    }
    out_ += ']';
    return item + 1;
  }

  std::size_t write_object(std::size_t at) {
    const std::size_t first = members_.size();
    std::size_t member = at + 1;
    while (text_[member] != '}') {
      const std::size_t colon = end_of(member);
      members_.push_back({.name = static_cast<std::uint32_t>(member), .colon = static_cast<std::uint32_t>(colon)});
      member = end_of(colon + 1);
      if (text_[member] == ',') {
        ++member;
      }
    }
    const std::size_t count = members_.size() - first;
    const auto own = std::span(members_).subspan(first);
    const auto name = [this](const PlainMember& each) { return text_.substr(each.name, each.colon - each.name); };
    std::ranges::sort(own, {}, [&](const PlainMember& each) {
      const std::string_view quoted = name(each);
      return quoted.substr(1, quoted.size() - 2);
    });
    std::size_t end = std::ranges::adjacent_find(own, {}, name) == own.end() ? member + 1 : std::string_view::npos;
    out_ += '{';
    // By index: the objects within add members of their own, which may move the vector.
    for (std::size_t i = 0; end != std::string_view::npos && i < count; ++i) {
      if (i != 0) {
        out_ += ',';
      }
      const PlainMember each = members_[first + i];
      out_.append(name(each)).append(1, ':');
      if (write(each.colon + std::size_t{1}) == std::string_view::npos) {
        end = std::string_view::npos;
      }
    }
    out_ += '}';
    members_.resize(first);
    return end;
  }

  std::string_view text_;
  const std::vector<Container>& containers_;
  std::string& out_;
  std::vector<PlainMember> members_;  // of the objects being written, outer ones first
};

// The answer of a success reply, when the reply is written as the full parse would write it again (the
// scan above; members in any order) and its value holds no form of `secret` that redact_text finds, so
// that nothing is to be redacted. Nothing otherwise.
std::optional<std::string> plain_success_answer(std::string_view body, std::string_view secret) {
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  std::vector<Container> containers;
  PlainScan scan{.text = body, .containers = &containers};
  std::string_view status;
  std::optional<std::string_view> value;
  // Of a name given twice, the last counts, as in the full parse.
  const bool plain = scan.next_is('{') && scan.container(0, [&](std::string_view name, std::string_view text) {
    if (name == "value") {
      value = text;
    } else if (name == "status") {
      status = text;
    }
  });
  if (!plain || scan.at != body.size() || status != R"("success")") {
    return std::nullopt;
  }
  if (!value) {
    return "null";
  }
  // A checked text holds no escape, so each of its strings and names is what the full parse reads; one
  // that holds any form of the secret the redaction finds is left to the full parse, which redacts it.
  if (detail::holds_secret(*value, secret)) {
    return std::nullopt;
  }
  std::string answer;
  answer.reserve(value->size());
  SortedWriter writer(body, containers, answer);
  if (writer.write(static_cast<std::size_t>(value->data() - body.data())) == std::string_view::npos) {
    return std::nullopt;
  }
  return answer;
}

// Whether the body is an answer of the backend's HTTP client: a JSON object whose "status" is "success" or
// "error".
bool is_function_answer(const HttpReply& reply) {
  const auto body = parse_reply(reply);
  if (!body || !body->is_object()) {
    return false;
  }
  const auto status = body->find("status");
  return status != body->end() && (*status == "success" || *status == "error");
}

// The answer of `parsed`, one object of the backend's HTTP client ("status", then "value", or "errorMessage"
// and "errorData"), from `reply`: the reply itself, or one outcome of a batch's reply. The secret is taken
// out of the parts kept (the value, the error's message and data).
Answer function_answer(json& parsed, const HttpReply& reply, std::string_view secret) {
  if (!parsed.is_object()) {
    return std::unexpected(broken(reply, "not a JSON object"));
  }
  const auto status = parsed.find("status");
  if (status == parsed.end() || !status->is_string()) {
    return std::unexpected(broken(reply, R"(no "status")"));
  }
  if (*status == "success") {
    const auto value = parsed.find("value");
    if (value == parsed.end()) {
      return std::string("null");
    }
    redact_json(*value, secret);
    return compact(*value);
  }
  if (*status != "error") {
    return std::unexpected(broken(reply, R"("status" is neither "success" nor "error")"));
  }
  const auto message = parsed.find("errorMessage");
  const auto data = parsed.find("errorData");
  // The kind is read from the data as the function gave it; what is kept is redacted.
  const std::optional<BridgeErrorKind> named = data != parsed.end() ? refusal_kind(*data) : std::nullopt;
  const BridgeErrorKind kind = named.value_or(BridgeErrorKind::Rejected);
  // A refusal that names its kind says what went wrong in its data's "message" (the errorMessage of such
  // an error only repeats the data as text); any other keeps the errorMessage.
  const std::string* own = named ? refusal_message(*data) : nullptr;
  std::string text = status_text(reply.status);
  if (own != nullptr) {
    text = *own;
  } else if (message != parsed.end() && message->is_string()) {
    text = message->get<std::string>();
  }
  if (own != nullptr || (message != parsed.end() && message->is_string())) {
    redact_text(text, secret);
  }
  Failure refused = failure(kind, std::move(text), Delivery::NotApplied, false);
  if (data != parsed.end()) {
    redact_json(*data, secret);
    refused.error_data = compact(*data);
  }
  return std::unexpected(std::move(refused));
}

// A 2xx or 560 reply: the JSON object of the backend's HTTP client.
Answer read_function_reply(const HttpReply& reply, std::string_view secret) {
  if (std::optional<std::string> plain = plain_success_answer(reply.body, secret)) {
    return std::move(*plain);
  }
  auto body = parse_reply(reply);
  if (!body) {
    return std::unexpected(broken(reply, body.error()));
  }
  return function_answer(*body, reply, secret);
}

bool is_function_reply(long status) noexcept { return (status >= 200 && status < 300) || status == kFunctionFailed; }

}  // namespace

std::string_view to_string(Delivery delivery) noexcept {
  switch (delivery) {
    case Delivery::NotApplied: return "NotApplied";
    case Delivery::MaybeApplied: return "MaybeApplied";
  }
  return "?";
}

Answer read_answer(const HttpReply& reply, std::string_view secret) {
  const long status = reply.status;
  if (is_function_reply(status)) {
    return read_function_reply(reply, secret);
  }
  Failure result;
  if (status >= 300 && status < 400) {
    result = failure(BridgeErrorKind::Transport, status_text(status) + ": redirect not followed", Delivery::NotApplied,
                     false);
  } else if (status == 401 || status == 403) {
    result = failure(BridgeErrorKind::Unauthorized, plain_message(reply, secret), Delivery::NotApplied, false);
  } else if (status == 404 && is_function_answer(reply)) {
    result = failure(BridgeErrorKind::NotFound, plain_message(reply, secret), Delivery::NotApplied, false);
  } else if (status == 404) {
    // No route answered, not the function: the request went to the wrong place, and the command is left
    // to a run with the right URL.
    result = failure(BridgeErrorKind::Transport,
                     plain_message(reply, secret) + " (not the function's answer: the deployment URL may be wrong)",
                     Delivery::NotApplied, false);
  } else if (status == 409) {
    result = failure(BridgeErrorKind::Conflict, plain_message(reply, secret), Delivery::NotApplied, false);
  } else if (status == 408 || status == 429) {
    result = failure(BridgeErrorKind::Transport, plain_message(reply, secret), Delivery::NotApplied, true);
  } else if (status >= 400 && status < 500) {
    result = failure(BridgeErrorKind::Rejected, plain_message(reply, secret), Delivery::NotApplied, false);
  } else if (status >= 500 && status < 600) {
    result = failure(BridgeErrorKind::Transport, plain_message(reply, secret), Delivery::MaybeApplied, true);
  } else {
    result = failure(BridgeErrorKind::Transport, plain_message(reply, secret), Delivery::MaybeApplied, false);
  }
  if (result.retryable && reply.retry_after) {
    result.retry_after = std::chrono::duration_cast<std::chrono::milliseconds>(*reply.retry_after);
  }
  return std::unexpected(std::move(result));
}

std::expected<std::vector<Answer>, Failure> read_batch_answer(const HttpReply& reply, std::size_t count,
                                                              std::string_view secret) {
  if (!is_function_reply(reply.status)) {
    return std::unexpected(std::move(read_answer(reply, secret).error()));
  }
  auto body = parse_reply(reply);
  if (!body) {
    return std::unexpected(broken(reply, body.error()));
  }
  json& parsed = *body;
  const auto status = parsed.is_object() ? parsed.find("status") : parsed.end();
  if (status == parsed.end() || *status != "success") {
    // The batch as a whole was refused (or the reply is broken): its failure is every command's.
    Answer whole = function_answer(parsed, reply, secret);
    if (whole) {
      return std::unexpected(broken(reply, "a batch answered without its outcomes"));
    }
    return std::unexpected(std::move(whole.error()));
  }
  const auto value = parsed.find("value");
  if (value == parsed.end() || !value->is_array() || value->size() != count) {
    return std::unexpected(broken(reply, "a batch of " + std::to_string(count) + " commands answered without " +
                                             std::to_string(count) + " outcomes"));
  }
  std::vector<Answer> answers;
  answers.reserve(count);
  for (json& outcome : *value) {
    Answer answer = function_answer(outcome, reply, secret);
    // A refusal has the kinds a function gives; Transport only says the outcome is not of the answer's form.
    if (!answer && answer.error().error.kind == BridgeErrorKind::Transport) {
      return std::unexpected(std::move(answer.error()));
    }
    answers.push_back(std::move(answer));
  }
  return answers;
}

}  // namespace dispatch
