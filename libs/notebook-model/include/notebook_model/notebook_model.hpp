// SPDX-License-Identifier: MIT
// notebook_model: the domain's value types, shared by the other libraries.
//
// - ids.hpp:   WorkspaceId, PageId, BlockId, AssetId, AssetVersionId, TaskId
// - time.hpp:  Timestamp
// - types.hpp: Revision
// - audit.hpp: External, RefLink
// - version.hpp: VARNEL_NOTEBOOK_MODEL_VERSION_* and kVersion (generated)
//
// The types carry values and judge none: every constructor accepts any input and keeps it verbatim.
#pragma once

#include "notebook_model/audit.hpp"
#include "notebook_model/ids.hpp"
#include "notebook_model/time.hpp"
#include "notebook_model/types.hpp"
#include "notebook_model/version.hpp"
