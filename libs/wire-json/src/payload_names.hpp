// SPDX-License-Identifier: MIT
// The name of each payload record as "type" gives it in JSON, shared by the decoder, the encoder and
// the routing check. Internal to the library.
#pragma once

#include <string_view>

#include "wire_contract/command.hpp"
#include "wire_contract/query.hpp"
#include "wire_json/envelopes.hpp"
#include "wire_json/payloads.hpp"

namespace wire_json::detail {

// Maps a payload record type to a text at compile time, through a variable template with one
// specialization per record. A type without a specialization falls back to the empty text here, so
// a new record added without one still compiles and looks just like an envelope with no payload.
// Matching is by exact type: a const-qualified or reference type would also land on the empty
// text. The function at the end picks the entry from the declared type of an envelope's payload
// member.
template <class Payload>
inline constexpr std::string_view kPayloadType = "";
template <>
inline constexpr std::string_view kPayloadType<wire_contract::CreateWorkspace> = "CreateWorkspace";
template <>
inline constexpr std::string_view kPayloadType<wire_contract::CreatePage> = "CreatePage";
template <>
inline constexpr std::string_view kPayloadType<wire_contract::SavePageContent> = "SavePageContent";
template <>
inline constexpr std::string_view kPayloadType<wire_contract::UpdatePageTitle> = "UpdatePageTitle";
template <>
inline constexpr std::string_view kPayloadType<wire_contract::UpdatePageStats> = "UpdatePageStats";
template <>
inline constexpr std::string_view kPayloadType<wire_contract::UpdatePageOptions> = "UpdatePageOptions";
template <>
inline constexpr std::string_view kPayloadType<wire_contract::GetPage> = "GetPage";
template <>
inline constexpr std::string_view kPayloadType<wire_contract::GetPageMeta> = "GetPageMeta";
template <>
inline constexpr std::string_view kPayloadType<wire_contract::GetPageContent> = "GetPageContent";
template <>
inline constexpr std::string_view kPayloadType<InsertBlock> = "InsertBlock";
template <>
inline constexpr std::string_view kPayloadType<UpdateBlock> = "UpdateBlock";
template <>
inline constexpr std::string_view kPayloadType<MoveBlock> = "MoveBlock";
template <>
inline constexpr std::string_view kPayloadType<DeleteBlock> = "DeleteBlock";
template <>
inline constexpr std::string_view kPayloadType<ListPageBlocks> = "ListPageBlocks";
template <>
inline constexpr std::string_view kPayloadType<SearchPages> = "SearchPages";
template <>
inline constexpr std::string_view kPayloadType<SearchBlocks> = "SearchBlocks";

// The "type" of an envelope's payload record; empty for NoPayload.
template <class Envelope>
[[nodiscard]] constexpr std::string_view payload_type_of(const Envelope& /*envelope*/) noexcept {
  // Only the declared type of the member counts, so the envelope's value is not read. decltype of
  // the member names that type without the const of the parameter, which is what lets the
  // specializations above match.
  return kPayloadType<decltype(Envelope::payload)>;
}

}  // namespace wire_json::detail
