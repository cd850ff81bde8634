// SPDX-License-Identifier: MIT
// BridgeError: the one error record of the storage bridge.
//
//   backend_relay::BridgeError error = backend_relay::BridgeError::validation("request_id 不能为空");
//   to_string(error);   // BridgeError { kind: Validation, message: "request_id 不能为空" }
//
// Every fallible bridge operation returns std::expected<..., BridgeError>. The bridge itself only ever
// produces kind Validation; the other kinds let callers report their own failures through the same
// record.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace backend_relay {

// Categories of failure.
enum class BridgeErrorKind {
  // An envelope or context failed a check; the only kind the bridge produces.
  Validation,
  // The caller was not authenticated or not authorised.
  Unauthorized,
  // The backend found the request in conflict with its state.
  Conflict,
  // The backend found nothing to act on.
  NotFound,
  // The request did not reach the backend, or its answer did not come back.
  Transport,
  // The backend refused the request.
  Rejected,
};

// The variant name, as in "Validation".
[[nodiscard]] std::string_view to_string(BridgeErrorKind kind) noexcept;

std::ostream& operator<<(std::ostream& out, BridgeErrorKind kind);

// A failure: its category and a human-readable message.
struct BridgeError {
  // The category.
  BridgeErrorKind kind = BridgeErrorKind::Validation;
  // What went wrong, for example "request_id 不能为空".
  std::string message;

  // An error of kind Validation holding `message`.
  [[nodiscard]] static BridgeError validation(std::string text) noexcept;

  friend bool operator==(const BridgeError&, const BridgeError&) = default;
};

// The diagnostic form: BridgeError { kind: <kind>, message: "<message>" }, the message quoted with
// quotation marks, reverse solidi and control characters escaped as in JSON.
[[nodiscard]] std::string to_string(const BridgeError& error);

std::ostream& operator<<(std::ostream& out, const BridgeError& error);

}  // namespace backend_relay
