// Making a snapshot set: the provider and writers are chosen once, then the
// creator gets up to five tries, with a pause before each retry, except for
// a volume the snapshot service cannot take, which no retry would change.
// The job has no task yet: a Cancel is taken here, between the tries.
#include "engine/current_task.h"
#include "engine/snapshot_creator.h"
#include "engine/task_result.h"
#include "engine/vss_selection.h"
#include "platform/timeouts.h"
#include "storage/trace_log.h"

namespace {
constexpr const WCHAR* kTag = L"ImageLib";
constexpr DWORD kTries = 5;

// An HRESULT of the Win32 facility carries a system error code.
DWORD CodeOf(HRESULT hr) {
  const DWORD value = static_cast<DWORD>(hr);
  if ((value & 0xFFFF0000u) == 0x80070000u) return value & 0xFFFFu;
  return value;
}
}  // namespace

DWORD CreateSnapshotWithRetry(CVolumeSnapCreator* creator, const std::vector<std::wstring>& volumes,
                              std::vector<std::wstring>* writers, std::vector<std::wstring>* components,
                              bool addSystemWriter, GUID* snapshotSetId) {
  const GUID provider = SelectVssProvider();
  HRESULT hr = GatherVssWriters(writers, components, addSystemWriter);
  if (hr < 0) {
    Trace(kTag, TRACE_ERROR, L"Could not prepare VSS writer info(0x%08Xu)\n", static_cast<DWORD>(hr));
    return CodeOf(hr);
  }
  for (DWORD attempt = 1; attempt <= kTries; ++attempt) {
    if (attempt > 1) WaitForCurrentTaskCancel(GetSystemTimeouts().snapshotRetryMs);
    if (TakeCurrentTaskCancel()) break;
    Trace(kTag, TRACE_INFO, L"Try to create snapshot #%u ...\n", attempt);
    const DWORD rc = creator->CreateSnapshotSet(provider, volumes, *writers, *components, snapshotSetId);
    if (rc == 0) {
      Trace(kTag, TRACE_INFO, L"Create snapshot successfully #%u\n", attempt);
      return 0;
    }
    if (rc == static_cast<DWORD>(VSS_E_VOLUME_NOT_SUPPORTED)) {
      Trace(kTag, TRACE_WARNING, L"There are non-VSS supported volumes\n");
      return TRX_ERROR_SNAPSHOT_FAILED;
    }
    Trace(kTag, TRACE_ERROR, L"Exception 0x%08X happened when creating snapshot\n", rc);
    // After the last try nothing is left to wait for.
    if (attempt == kTries && !TakeCurrentTaskCancel()) return TRX_ERROR_SNAPSHOT_FAILED;
  }
  Trace(kTag, TRACE_NOTICE, L"Create snapshot, stopped by user abort\n");
  return TASK_RESULT_USER_ABORT;
}
