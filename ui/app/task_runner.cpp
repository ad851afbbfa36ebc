/*
 * Runs one image operation on a joinable thread and hands its code back as the thread's exit code.
 * Start stores the displayer, clears the cancel state and launches the thread; Entry then calls
 * the subclass's Run on that thread. Run goes through RunPublished, which sets g_TaskDisplayer
 * before the engine call and clears it afterwards.
 */
#include "ui/app/task_runner.h"

#include <cstdint>

#include <wx/log.h>
#include <wx/translation.h>

#include "engine/create_image.h"
#include "engine/current_task.h"
#include "engine/restore_image.h"
#include "engine/verify_image.h"
#include "platform/memory.h"

namespace {

// The job's progress interface is published for exactly one operation.
template <class Operation>
DWORD RunPublished(CTaskDisplayer* displayer, Operation operation) {
  g_TaskDisplayer = displayer;
  const DWORD result = operation();
  g_TaskDisplayer = nullptr;
  return result;
}

}  // namespace

DWORD CTaskRunner::Start(CTaskDisplayer* displayer) {
  // Stored before the thread exists, because Run reads it from the new thread.
  m_Displayer = displayer;
  // Here, before the thread exists: a Cancel from now on belongs to this job.
  ResetCurrentTaskCancel();
  const wxThreadError error = wxThread::Run();
  if (error == wxTHREAD_NO_ERROR) return 0;
  wxLogError(_("Can't create the thread!"));
  return static_cast<DWORD>(error) + 10000;
}

wxThread::ExitCode CTaskRunner::Entry() {
  // ExitCode is a pointer type, so the code is widened to pointer size before the cast.
  return reinterpret_cast<ExitCode>(static_cast<std::uintptr_t>(Run()));
}

DWORD CTaskRunner::CancelEngineTask() {
  CancelCurrentTask();
  return 0;
}

// A plain memset here could be dropped as a dead store, since the object is about to end.
CCreateImageRunner::~CCreateImageRunner() { SecureZeroMemory(m_Params.key, sizeof m_Params.key); }

DWORD CCreateImageRunner::Run() {
  return RunPublished(m_Displayer, [this] { return CreateDiskImage(m_Params); });
}

DWORD CVerifyImageRunner::Run() {
  return RunPublished(m_Displayer, [this] { return VerifyImage(m_Params); });
}

CVerifyImageRunner::~CVerifyImageRunner() { SecureZeroMemory(m_Params.key, sizeof m_Params.key); }

DWORD CRestoreImageRunner::Run() {
  return RunPublished(m_Displayer, [this] {
    // Non-zero restores a whole disk, zero a single volume. Each engine record is a local that
    // lives until its restore returns.
    if (m_Params.restoreToDisk != 0) {
      DiskRestoreParams disk;
      BuildDiskRestoreParams(m_Params, disk);
      return RestoreImageToDisk(disk);
    }
    VolumeRestoreParams volume;
    BuildVolumeRestoreParams(m_Params, volume);
    return RestoreImageToVolume(volume);
  });
}
