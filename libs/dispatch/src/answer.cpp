#include "dispatch/answer.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "dispatch/redact.hpp"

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
    for (const BridgeErrorKind given : {BridgeErrorKind::Unauthorized, BridgeErrorKind::Conflict,
                                        BridgeErrorKind::NotFound, BridgeErrorKind::Rejected}) {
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

// The reply body as JSON, or why it is none (not JSON, or nested too deeply). One pass: what lies deeper
// than kMaxDepth is read but never built, so that no reply can exhaust the stack while it is read or
// written again, and such a reply is refused.
std::expected<json, std::string_view> parse_reply(const HttpReply& reply) {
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

// A 2xx or 560 reply: the JSON object of the backend's HTTP client. The secret is taken out of the parts
// kept (the value, the error's message and data).
Answer read_function_reply(const HttpReply& reply, std::string_view secret) {
  auto body = parse_reply(reply);
  if (!body) {
    return std::unexpected(broken(reply, body.error()));
  }
  json& parsed = *body;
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
  if ((status >= 200 && status < 300) || status == kFunctionFailed) {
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

}  // namespace dispatch
