// SPDX-License-Identifier: MIT
// The typed records that one JSON text decodes into: a command envelope of any payload record, a query
// envelope of any query payload record, and a request (a context with one of the two). The payload
// records are wire_contract's.
//
//   wire_json::AnyCommand command = wire_json::CommandEnvelope<wire_contract::CreatePage>{...};
//   std::visit([&](const auto& envelope) { return backend_relay::build_write_pipeline(context, envelope); },
//              command);
//
// Each alternative is an ordinary envelope of wire_contract, so the bridge's templates take it as it is.
#pragma once

#include <variant>

#include "backend_relay/context.hpp"
#include "wire_contract/command.hpp"
#include "wire_contract/query.hpp"
#include "wire_json/payloads.hpp"

namespace wire_json {

using wire_contract::CommandEnvelope;
using wire_contract::QueryEnvelope;

// The payload of an envelope whose JSON carries none (its "payload" missing or null).
struct NoPayload {
  friend bool operator==(const NoPayload&, const NoPayload&) = default;
};

// A list of payload record types, from which the variants of payloads and envelopes are made.
template <class... Records>
struct PayloadRecords {
  // NoPayload, then each record.
  using AnyPayload = std::variant<NoPayload, Records...>;
  // An `Envelope` of NoPayload, then one of each record.
  template <template <class> class Envelope>
  using AnyEnvelope = std::variant<Envelope<NoPayload>, Envelope<Records>...>;
};

// The records a command's payload can be. In this order they are the alternatives of AnyCommand after
// NoPayload, and the decoder lists them to a payload of any other "type". A new record goes here, with
// its JSON layout in the codec and the row of the bridge's command table that takes it.
using CommandPayloads =
    PayloadRecords<wire_contract::CreateWorkspace, wire_contract::CreatePage, wire_contract::SavePageContent,
                   wire_contract::UpdatePageTitle, wire_contract::UpdatePageStats, wire_contract::UpdatePageOptions,
                   wire_contract::InsertBlock, wire_contract::UpdateBlock, wire_contract::MoveBlock,
                   wire_contract::DeleteBlock>;

// The records a query's payload can be, as CommandPayloads are for commands (AnyQuery, the bridge's
// query table).
using QueryPayloads =
    PayloadRecords<wire_contract::GetPage, wire_contract::GetPageMeta, wire_contract::GetPageContent,
                   wire_contract::ListPageBlocks, wire_contract::SearchPages, wire_contract::SearchBlocks>;

// A command envelope of any of the payload records, as the "type" of its payload chose:
// std::variant<CommandEnvelope<NoPayload>, CommandEnvelope<wire_contract::CreateWorkspace>, ...>.
using AnyCommand = CommandPayloads::AnyEnvelope<CommandEnvelope>;

// A query envelope of any of the query payload records:
// std::variant<QueryEnvelope<NoPayload>, QueryEnvelope<wire_contract::GetPage>, ...>.
using AnyQuery = QueryPayloads::AnyEnvelope<QueryEnvelope>;

// A write: the request's context and its command.
struct CommandRequest {
  backend_relay::BridgeContext context;
  AnyCommand command;

  friend bool operator==(const CommandRequest&, const CommandRequest&) = default;
};

// A read: the request's context and its query.
struct QueryRequest {
  backend_relay::BridgeContext context;
  AnyQuery query;

  friend bool operator==(const QueryRequest&, const QueryRequest&) = default;
};

// One request: {"context":{...},"command":{...}} or {"context":{...},"query":{...}}.
using Request = std::variant<CommandRequest, QueryRequest>;

}  // namespace wire_json
