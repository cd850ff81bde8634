// event_log: the audit records a write produces beside its backend request.
//
// - command_log.hpp:  CommandLogRecord and CommandLogStatus
// - domain_event.hpp: DomainEventRecord and EventStatus
//
// Types only: the storage bridge fills the records, the caller stores them.
#pragma once

#include "event_log/command_log.hpp"
#include "event_log/domain_event.hpp"
