// SPDX-License-Identifier: MIT
// Records shared by commands and results, and the blank rule.
//
//   wire_contract::ActorPayload actor{.actor_type = "human", .actor_id = "user_1", .session_id = "session_1"};
//   wire_contract::TargetRef target{.workspace_id = "ws_1", .page_id = "page_1"};
//   wire_contract::is_blank(" \t\u3000");   // true
//
// The records are plain data with public fields; nothing here checks a value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wire_contract {

// Who issues a command.
struct ActorPayload {
  // The kind of actor, for example "human".
  std::string actor_type;
  // The acting user's identifier, for example "user_1".
  std::string actor_id;
  // The session in which the actor works, for example "session_1".
  std::optional<std::string> session_id = std::nullopt;

  friend bool operator==(const ActorPayload&, const ActorPayload&) = default;
};

// The channel and client through which a command arrives.
struct SourcePayload {
  // The channel, for example "cli" or "next-route".
  std::string channel;
  // The client program, for example "varnel-cli".
  std::string client;

  friend bool operator==(const SourcePayload&, const SourcePayload&) = default;
};

// The workspace, page or block a command acts on.
struct TargetRef {
  // The workspace acted on, for example "ws_1". When present, even empty, it scopes a write.
  std::optional<std::string> workspace_id = std::nullopt;
  // The page acted on, for example "page_1".
  std::optional<std::string> page_id = std::nullopt;
  // The block acted on.
  std::optional<std::string> block_id = std::nullopt;

  friend bool operator==(const TargetRef&, const TargetRef&) = default;
};

// An object that a command touched.
struct AffectedObject {
  // The kind of object, for example "workspace".
  std::string object_type;
  // The object's identifier.
  std::string object_id;

  friend bool operator==(const AffectedObject&, const AffectedObject&) = default;
};

// Whether nothing remains of `text` once every leading and trailing character with the Unicode
// White_Space property is removed: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000. U+200B and U+FEFF are not white space, and neither is a
// byte that does not begin a well-formed UTF-8 sequence. The empty text is blank.
[[nodiscard]] bool is_blank(std::string_view text) noexcept;

}  // namespace wire_contract
