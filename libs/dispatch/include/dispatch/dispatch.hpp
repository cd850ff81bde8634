// The dispatch library: sending the storage bridge's requests to the backend and keeping the audit trail.
//
// answer.hpp         reading a reply into a value or a failure
// batch.hpp          several keyed commands of one workspace in one request
// transport.hpp      the transport interface; curl_transport.hpp its HTTP form
// prepared.hpp       a command or query ready to send: the bridge's records and the body
// prepare.hpp        a decoded request line made ready to send, in one step
// request_check.hpp  the checks that a request is one the bridge could have built and its token a header value
// redact.hpp         taking the credential out of what the backend sends back
// audit_store.hpp    the SQLite audit store
// retry.hpp          backoff between attempts
// outcome.hpp        how a command or query ended
// sender.hpp         the lifecycle of a command and of a query, one at a time
// pipeline.hpp       the sending engine: many at once, in order per key, in batches, the store's commits shared
// resend.hpp         what a resend of the stored commands does with each, and the command it submits
#pragma once

#include "dispatch/answer.hpp"
#include "dispatch/audit_store.hpp"
#include "dispatch/batch.hpp"
#include "dispatch/curl_transport.hpp"
#include "dispatch/outcome.hpp"
#include "dispatch/pipeline.hpp"
#include "dispatch/prepare.hpp"
#include "dispatch/prepared.hpp"
#include "dispatch/redact.hpp"
#include "dispatch/request_check.hpp"
#include "dispatch/resend.hpp"
#include "dispatch/retry.hpp"
#include "dispatch/sender.hpp"
#include "dispatch/transport.hpp"
