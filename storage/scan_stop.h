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

// Whether the calling thread's job was asked to stop, scanning or not: a
// control the job waits for with no task to cancel it gives up then.
bool JobStopRequested();
