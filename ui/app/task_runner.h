// The worker thread of one job: the progress dialog starts it, and its Run
// publishes the dialog's progress interface for the engine and calls exactly
// one image operation. Each runner holds its own copy of the job's record
// and wipes that copy's key when it goes.
#pragma once

#include <atomic>

#include <wx/thread.h>

#include "engine/operation_params.h"
#include "engine/task_displayer.h"
#include "engine/task_result.h"
#include "platform/types.h"
#include "ui/app/restore_image_params.h"

class CTaskRunner : public wxThread {
 public:
  CTaskRunner() : wxThread(wxTHREAD_JOINABLE) {}
  ~CTaskRunner() override = default;

  // Main thread. Forgets a Cancel of an earlier job, then runs the thread:
  // 0, or the toolkit's thread error + 10000 when it cannot be started.
  virtual DWORD Start(CTaskDisplayer* displayer);
  // Main thread: aborts the engine's task, or, before the engine has made
  // it, has the engine abort it as soon as it is made. Returns 0.
  virtual DWORD Cancel() { return 0; }
  // Runner thread: the one image operation.
  virtual DWORD Run() = 0;

  TaskResultCode GetResult() const { return m_Result.load(); }
  void SetResult(TaskResultCode result) { m_Result.store(result); }

 protected:
  ExitCode Entry() override;

  // What the three runners' Cancel does.
  static DWORD CancelEngineTask();

  CTaskDisplayer* m_Displayer = nullptr;

 private:
  // Written by the progress dialog: Finish's code or a failed start's.
  std::atomic<TaskResultCode> m_Result{0};
};

class CCreateImageRunner : public CTaskRunner {
 public:
  explicit CCreateImageRunner(const CreateImageParams& params) : m_Params(params) {}
  ~CCreateImageRunner() override;

  DWORD Start(CTaskDisplayer* displayer) override { return CTaskRunner::Start(displayer); }
  DWORD Cancel() override { return CancelEngineTask(); }
  DWORD Run() override;

 private:
  CreateImageParams m_Params;
};

class CRestoreImageRunner : public CTaskRunner {
 public:
  explicit CRestoreImageRunner(const RestoreImageParams& params) : m_Params(params) {}

  DWORD Start(CTaskDisplayer* displayer) override { return CTaskRunner::Start(displayer); }
  DWORD Cancel() override { return CancelEngineTask(); }
  DWORD Run() override;

 private:
  RestoreImageParams m_Params;  // wipes its key itself
};

class CVerifyImageRunner : public CTaskRunner {
 public:
  explicit CVerifyImageRunner(const VerifyImageParams& params) : m_Params(params) {}
  ~CVerifyImageRunner() override;

  DWORD Start(CTaskDisplayer* displayer) override { return CTaskRunner::Start(displayer); }
  DWORD Cancel() override { return CancelEngineTask(); }
  DWORD Run() override;

 private:
  VerifyImageParams m_Params;
};
