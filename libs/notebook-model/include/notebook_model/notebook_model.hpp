// notebook_model: the domain's value types, shared by the other libraries.
//
// - ids.hpp:   WorkspaceId, PageId, BlockId, AssetId, AssetVersionId, TaskId
// - time.hpp:  Timestamp
// - types.hpp: Revision
// - audit.hpp: External, RefLink
//
// The types carry values and judge none: every constructor accepts any input and keeps it verbatim.
#pragma once

#include "notebook_model/audit.hpp"
#include "notebook_model/ids.hpp"
#include "notebook_model/time.hpp"
#include "notebook_model/types.hpp"
