// A restore holds each disk it writes from its first check to its end, so
// that no other job writes or backs up the disk meanwhile.
#pragma once

#include "platform/types.h"

class CDiskJobHold;

// Takes the disk for the restore. While another job holds it: refused in
// words ("Disk 1 is in use by another job; it was not changed") with
// ERROR_LOCK_VIOLATION, before anything is written.
DWORD TakeDestinationDisk(CDiskJobHold& hold, DWORD diskNumber);
