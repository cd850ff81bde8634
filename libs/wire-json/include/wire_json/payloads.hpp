// SPDX-License-Identifier: MIT
// The names under which this codec first gave the payload records of the block commands and of the list
// and search queries. The records are wire_contract's (wire_contract/command.hpp, wire_contract/query.hpp),
// like every other payload record; these using-declarations are kept for existing callers, so that
// wire_json::InsertBlock and wire_contract::InsertBlock are one type. New code names wire_contract's.
//
//   wire_json::CommandEnvelope<wire_json::InsertBlock> command{...};       // as before
//   wire_contract::CommandEnvelope<wire_contract::InsertBlock> same{...};  // the same type
#pragma once

#include "wire_contract/command.hpp"
#include "wire_contract/query.hpp"

namespace wire_json {

using wire_contract::DeleteBlock;
using wire_contract::InsertBlock;
using wire_contract::ListPageBlocks;
using wire_contract::MoveBlock;
using wire_contract::SearchBlocks;
using wire_contract::SearchPages;
using wire_contract::UpdateBlock;

}  // namespace wire_json
