// SPDX-License-Identifier: MIT
// wire_contract: the protocol between callers and the storage bridge.
//
// - common.hpp:     ActorPayload, SourcePayload, TargetRef, AffectedObject, is_blank
// - command.hpp:    CommandEnvelope and its ten payload records, CommandResult
// - query.hpp:      QueryEnvelope and its six payload records
// - governance.hpp: decide_access and AccessDecision, JobTicket and JobStatus
// - version.hpp:    VARNEL_WIRE_CONTRACT_VERSION_* and kVersion (generated)
//
// Envelopes and payloads are plain records; nothing in them checks a value.
#pragma once

#include "wire_contract/command.hpp"
#include "wire_contract/common.hpp"
#include "wire_contract/governance.hpp"
#include "wire_contract/query.hpp"
#include "wire_contract/version.hpp"
