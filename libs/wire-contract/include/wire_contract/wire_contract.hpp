// wire_contract: the protocol between callers and the storage bridge.
//
// - common.hpp:     ActorPayload, SourcePayload, TargetRef, AffectedObject, is_blank
// - command.hpp:    CommandEnvelope and its six payload records, CommandResult
// - query.hpp:      QueryEnvelope and its three payload records
// - governance.hpp: decide_access and AccessDecision, JobTicket and JobStatus
//
// Envelopes and payloads are plain records; nothing in them checks a value.
#pragma once

#include "wire_contract/command.hpp"
#include "wire_contract/common.hpp"
#include "wire_contract/governance.hpp"
#include "wire_contract/query.hpp"
