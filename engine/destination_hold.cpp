/*
 * Takes the disk through the caller's hold and, when that fails, reports it as busy and passes the
 * hold's own code back.
 */
#include "engine/destination_hold.h"

#include "engine/restore_image_checks.h"
#include "platform/errors.h"
#include "platform/format.h"
#include "storage/disk_job_hold.h"
#include "storage/trace_log.h"

DWORD TakeDestinationDisk(CDiskJobHold& hold, DWORD diskNumber) {
  const DWORD rc = hold.Take(diskNumber, true);
  if (rc == 0) return 0;
  RestoreReportState(TRACE_ERROR, FormatString(L"Disk %u is in use by another job", diskNumber),
                     L"it was not changed");
  return rc;
}
