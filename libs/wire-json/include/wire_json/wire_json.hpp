// SPDX-License-Identifier: MIT
// The wire_json library: JSON for the records of the varnel core libraries. Decoding one JSON text into
// a typed command, query, context or request (decode.hpp, with the strict routing check of routing.hpp),
// encoding every record the libraries take or return as compact JSON (encode.hpp), and the HTTP body of
// a backend call with the arguments its function receives (convex_body.hpp). payloads.hpp keeps the
// earlier wire_json names of wire_contract's block, list and search payload records.
#pragma once

#include "wire_json/convex_body.hpp"
#include "wire_json/decode.hpp"
#include "wire_json/encode.hpp"
#include "wire_json/envelopes.hpp"
#include "wire_json/payloads.hpp"
#include "wire_json/routing.hpp"
