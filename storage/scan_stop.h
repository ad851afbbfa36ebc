// A scan of used blocks (the probes' reads of each partition's allocation
// data) gives up between its reads once the job that runs it is stopped: on a
// slow disk the scan takes minutes, and the job's task, which a stop reaches,
// exists only after it. The layer above says what "stopped" means.
#pragma once

// True when the calling thread's job was asked to stop.
using ScanStopCheck = bool (*)();

// Installs the check (null: scans are never stopped).
void SetScanStopCheck(ScanStopCheck check);

// Marks the calling thread as scanning for its scope.
class CUsedDataScanScope {
 public:
  CUsedDataScanScope();
  ~CUsedDataScanScope();
  CUsedDataScanScope(const CUsedDataScanScope&) = delete;
  CUsedDataScanScope& operator=(const CUsedDataScanScope&) = delete;
};

// Whether the calling thread is scanning and its job was asked to stop; a
// read then fails with ERROR_OPERATION_ABORTED instead of being made.
bool ScanStopRequested();

// Marks the calling thread's reads as stoppable for its scope, as a scan's
// are: a job's checks before its task (an image opened and read from a slow
// file) give up at their next read once the job is asked to stop, or the
// stop would wait for all of them. Only around work that writes nothing.
class CStoppableReadsScope {
 public:
  CStoppableReadsScope();
  ~CStoppableReadsScope();
  CStoppableReadsScope(const CStoppableReadsScope&) = delete;
  CStoppableReadsScope& operator=(const CStoppableReadsScope&) = delete;
};

// Whether the calling thread scans or is in a stoppable scope and its job
// was asked to stop: a read then fails with ERROR_OPERATION_ABORTED.
bool ReadStopRequested();

// Whether the calling thread's job was asked to stop, scanning or not: a
// control the job waits for with no task to cancel it gives up then.
bool JobStopRequested();
