// The partition moves and resizes planned for a layout restore: the resize
// workshop over the backed-up disk on the destination disk's capacity and
// geometry.
#pragma once

#include <vector>

#include "engine/operation_params.h"
#include "ui/controls/storage_snapshot.h"

class wxWindow;

// Shows the workshop with the current plan; on OK the plan becomes the
// user's, otherwise it stays. True when it changed.
bool PlanPartitionChanges(const DiskDesc& backedUp, const DiskDesc& destination, std::vector<ResizeOperation>& plan,
                          wxWindow* parent);
