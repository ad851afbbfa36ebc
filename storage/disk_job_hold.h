// What a job holds on a disk for its whole length, seen by every process of
// the program and the driver: a job that writes the disk holds it alone,
// backups of it hold it beside each other. The claim is a lock of one byte
// past any disk's end, so it never stands in the way of a transfer.
#pragma once

#include "platform/types.h"

class CDiskJobHold {
 public:
  CDiskJobHold() = default;
  ~CDiskJobHold() { Release(); }
  CDiskJobHold(const CDiskJobHold&) = delete;
  CDiskJobHold& operator=(const CDiskJobHold&) = delete;

  // Takes the disk for writing (alone) or for a backup (beside backups),
  // never waiting. ERROR_LOCK_VIOLATION while another job holds it against
  // this one; a disk that takes no lock is used without one (0), as is one
  // whose handle could not be opened (the job's own opens then say why).
  DWORD Take(DWORD diskNumber, bool write);
  void Release();
  // Whether this hold was taken for the disk (held or not).
  bool Holds(DWORD diskNumber) const { return taken && number == diskNumber; }

 private:
  HANDLE handle = nullptr;
  bool taken = false;
  DWORD number = 0;
};
