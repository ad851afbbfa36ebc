#include "ui/app/restore_resize_plan.h"

// The workshop is not part of this build yet: the plan stays as it is.
bool PlanPartitionChanges(const DiskDesc&, const DiskDesc&, std::vector<ResizeOperation>&, wxWindow*) {
  return false;
}
