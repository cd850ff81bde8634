// SPDX-License-Identifier: MIT
// event_log: the audit records a write produces beside its backend request.
//
// - command_log.hpp:  CommandLogRecord and CommandLogStatus
// - domain_event.hpp: DomainEventRecord and EventStatus
// - version.hpp:      VARNEL_EVENT_LOG_VERSION_* and kVersion (generated)
//
// Types only: the storage bridge fills the records, the caller stores them.
#pragma once

#include "event_log/command_log.hpp"
#include "event_log/domain_event.hpp"
#include "event_log/version.hpp"
