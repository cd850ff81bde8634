#include "dispatch/answer.hpp"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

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

// Checks syntax and depth without building anything.
class DepthCheck : public json::json_sax_t {
 public:
  bool null() override { return true; }
  bool boolean(bool /*value*/) override { return true; }
  bool number_integer(number_integer_t /*value*/) override { return true; }
  bool number_unsigned(number_unsigned_t /*value*/) override { return true; }
  bool number_float(number_float_t /*value*/, const string_t& /*text*/) override { return true; }
  bool string(string_t& /*value*/) override { return true; }
  bool binary(binary_t& /*value*/) override { return true; }
  bool start_object(std::size_t /*size*/) override { return enter(); }
  bool key(string_t& /*value*/) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t /*size*/) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& /*error*/) override {
    return false;
  }

  [[nodiscard]] bool too_deep() const noexcept { return too_deep_; }

 private:
  bool enter() noexcept {
    too_deep_ = ++depth_ > kMaxDepth;
    return !too_deep_;
  }
  bool leave() noexcept {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

std::string status_text(long status) { return "HTTP " + std::to_string(status); }

// "HTTP <status>: <first bytes of the body>", or "HTTP <status>" for an empty body.
std::string plain_message(const HttpReply& reply) {
  std::string message = status_text(reply.status);
  std::string_view text = reply.body;
  if (text.size() > kMessageBytes) {
    // Cut before a UTF-8 continuation byte, never inside a character.
    std::size_t end = kMessageBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) {
      --end;
    }
    text = text.substr(0, end);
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
// function may give, else Rejected.
BridgeErrorKind refusal_kind(const json& data) {
  const auto kind = data.is_object() ? data.find("kind") : data.end();
  if (kind != data.end() && kind->is_string()) {
    for (const BridgeErrorKind given : {BridgeErrorKind::Unauthorized, BridgeErrorKind::Conflict,
                                        BridgeErrorKind::NotFound, BridgeErrorKind::Rejected}) {
      if (kind->get_ref<const std::string&>() == backend_relay::to_string(given)) {
        return given;
      }
    }
  }
  return BridgeErrorKind::Rejected;
}

// A 2xx or 560 reply: the JSON object of the backend's HTTP client.
Answer read_function_reply(const HttpReply& reply) {
  DepthCheck check;
  if (!json::sax_parse(reply.body, &check, json::input_format_t::json, true)) {
    return std::unexpected(broken(reply, check.too_deep() ? "nested too deeply" : "not JSON"));
  }
  const json parsed = json::parse(reply.body, nullptr, false);
  if (!parsed.is_object()) {
    return std::unexpected(broken(reply, "not a JSON object"));
  }
  const auto status = parsed.find("status");
  if (status == parsed.end() || !status->is_string()) {
    return std::unexpected(broken(reply, R"(no "status")"));
  }
  if (*status == "success") {
    const auto value = parsed.find("value");
    return value == parsed.end() ? std::string("null") : compact(*value);
  }
  if (*status != "error") {
    return std::unexpected(broken(reply, R"("status" is neither "success" nor "error")"));
  }
  const auto message = parsed.find("errorMessage");
  const auto data = parsed.find("errorData");
  Failure refused =
      failure(data != parsed.end() ? refusal_kind(*data) : BridgeErrorKind::Rejected,
              message != parsed.end() && message->is_string() ? message->get<std::string>() : status_text(reply.status),
              Delivery::NotApplied, false);
  if (data != parsed.end()) {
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

Answer read_answer(const HttpReply& reply) {
  const long status = reply.status;
  if ((status >= 200 && status < 300) || status == kFunctionFailed) {
    return read_function_reply(reply);
  }
  Failure result;
  if (status >= 300 && status < 400) {
    result = failure(BridgeErrorKind::Transport, status_text(status) + ": redirect not followed", Delivery::NotApplied,
                     false);
  } else if (status == 401 || status == 403) {
    result = failure(BridgeErrorKind::Unauthorized, plain_message(reply), Delivery::NotApplied, false);
  } else if (status == 404) {
    result = failure(BridgeErrorKind::NotFound, plain_message(reply), Delivery::NotApplied, false);
  } else if (status == 409) {
    result = failure(BridgeErrorKind::Conflict, plain_message(reply), Delivery::NotApplied, false);
  } else if (status == 408 || status == 429) {
    result = failure(BridgeErrorKind::Transport, plain_message(reply), Delivery::NotApplied, true);
  } else if (status >= 400 && status < 500) {
    result = failure(BridgeErrorKind::Rejected, plain_message(reply), Delivery::NotApplied, false);
  } else if (status >= 500 && status < 600) {
    result = failure(BridgeErrorKind::Transport, plain_message(reply), Delivery::MaybeApplied, true);
  } else {
    result = failure(BridgeErrorKind::Transport, plain_message(reply), Delivery::MaybeApplied, false);
  }
  if (result.retryable && reply.retry_after) {
    result.retry_after = std::chrono::duration_cast<std::chrono::milliseconds>(*reply.retry_after);
  }
  return std::unexpected(std::move(result));
}

}  // namespace dispatch
