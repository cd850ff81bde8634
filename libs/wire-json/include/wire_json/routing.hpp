// SPDX-License-Identifier: MIT
// The strict check of a decoded envelope against the bridge's routing tables.
//
//   if (auto checked = wire_json::check_routing(command); !checked) {
//     checked.error().message;  // "name: not a command name of the routing table"
//   }
//
// The bridge routes any name: one outside its tables goes to a fallback function, and the payload
// record is never read. A service that wants a misspelt name ("Create_Page") or a payload of the wrong
// record (a CreatePage under "documents.save") refused, rather than sent to the fallback, runs this
// check, or decodes with DecodeOptions::strict_routing. The tables are the bridge's own
// (backend_relay::command_routes() and query_routes()), whose rows name the payload record each name is
// used with (create_page with CreatePage, documents.save with SavePageContent, insert_block with
// InsertBlock, search_pages with SearchPages, ...); an envelope without payload (NoPayload) passes for
// every name of the tables.
#pragma once

#include <expected>
#include <ostream>
#include <span>
#include <string_view>

#include "wire_json/decode.hpp"
#include "wire_json/envelopes.hpp"

namespace wire_json {

// Succeeds when the command's name is in the command routing table and its payload is NoPayload or the
// record that name is used with. Otherwise fails with DecodeErrorKind::Routing and a message that names
// the member ("name" or "payload"); of the envelope it shows only a name that is in the table.
[[nodiscard]] std::expected<void, DecodeError> check_routing(const AnyCommand& command);

// The same for a query and the query routing table.
[[nodiscard]] std::expected<void, DecodeError> check_routing(const AnyQuery& query);

// The payload record ("CreatePage") a command name of the routing table is used with, as its "type"
// member names it (the row's backend_relay::Route::payload); "" for a name outside the table. Refers to
// static text.
[[nodiscard]] std::string_view command_payload_record(std::string_view name) noexcept;

// The same for a query name of the query routing table.
[[nodiscard]] std::string_view query_payload_record(std::string_view name) noexcept;

// The JSON type of a payload member's value, as the codec reads and writes it: a string, a whole number
// (the record's range: signed 64-bit counts, unsigned 64-bit revisions, unsigned 32-bit limits) or a
// boolean.
enum class MemberType { String, Integer, Boolean };

// The variant name: "String", "Integer", "Boolean".
[[nodiscard]] std::string_view to_string(MemberType type) noexcept;
std::ostream& operator<<(std::ostream& out, MemberType type);

// One member of a payload record's JSON after its "type": its name, the type of its value, and whether
// it may be null (an optional field; the codec writes an absent one as null, never leaves it out).
struct PayloadMember {
  std::string_view name;
  MemberType type = MemberType::String;
  bool nullable = false;

  friend bool operator==(const PayloadMember&, const PayloadMember&) = default;
};

// The members of the payload record `record` ("CreatePage", as a route's payload names it), in the
// order the codec writes them, after the "type" member that every record's JSON starts with; empty for
// a name that is no payload record. This is what a backend function's payload validator must accept,
// exactly: `varnel-relay --commands --json` lists it with every route. Refers to static storage.
//
//   wire_json::payload_members("CreatePage");
//   // {"title", String, false}, {"parent_page_id", String, true}, {"position", String, true}
[[nodiscard]] std::span<const PayloadMember> payload_members(std::string_view record) noexcept;

}  // namespace wire_json
