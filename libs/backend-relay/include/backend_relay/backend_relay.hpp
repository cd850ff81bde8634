// SPDX-License-Identifier: MIT
// backend_relay: the storage bridge. It turns protocol envelopes into backend request records and,
// for writes, the audit records and the command result. It performs no I/O: callers send the requests
// and store the records.
//
// - context.hpp:     BridgeContext, the per-request context
// - types.hpp:       BridgeError and BridgeErrorKind
// - validation.hpp:  validate_command_envelope, validate_query_envelope
// - mapping.hpp:     ConvexMutationRequest, ConvexQueryRequest, the routing tables, json_opt, the
//                    payload JSON renderers
// - write_path.hpp:  build_write_request, build_write_pipeline and the audit record builders
// - read_path.hpp:   build_query_request
// - access.hpp:      access_context_of, the input of wire_contract::decide_access for a request
// - convex_http.hpp: the HTTP body a caller POSTs for a request
// - version.hpp:     VARNEL_BACKEND_RELAY_VERSION_* and kVersion (generated)
#pragma once

#include "backend_relay/access.hpp"
#include "backend_relay/context.hpp"
#include "backend_relay/convex_http.hpp"
#include "backend_relay/mapping.hpp"
#include "backend_relay/read_path.hpp"
#include "backend_relay/types.hpp"
#include "backend_relay/validation.hpp"
#include "backend_relay/version.hpp"
#include "backend_relay/write_path.hpp"
