// CTaskProgressDlg: the modal dialog that runs one job. It starts the job's
// runner, is the engine's progress interface for it, shows amounts, speeds
// and times, lets the user stop the job and closes once the runner is done:
// with wxID_OK when the job ended by itself, wxID_CANCEL when it was stopped.
// A stop asked after the engine's task had ended stops nothing: the job
// keeps the engine's code and ends with wxID_OK. Cancel pressed once the job
// had ended by itself (or could not start) ends the dialog with wxID_CANCEL;
// the job's result stands all the same, and JobEnded tells so.
#pragma once

#include <atomic>

#include <wx/dialog.h>
#include <wx/timer.h>

#include "engine/task_displayer.h"
#include "platform/types.h"
#include "ui/app/task_progress.h"

class CTaskRunner;
class wxButton;
class wxGauge;
class wxStaticText;

wxDECLARE_EVENT(EVT_TASKPROGRESS_NOTIFY, wxCommandEvent);

class CTaskProgressDlg : public wxDialog, public CTaskDisplayer {
 public:
  enum NotifyId { ID_TASK_START = 1, ID_TASK_PROGRESS = 2, ID_TASK_FINISHED = 3 };
  enum State : DWORD { STATE_CREATED, STATE_RUNNING, STATE_START_FAILED, STATE_CANCELLING, STATE_FINISHED };

  CTaskProgressDlg(CTaskRunner* runner, const wxString& title, const wxString& description, wxWindow* parent);
  ~CTaskProgressDlg() override;

  // Runner thread.
  void SetTotal(UINT64 total) override;
  // "ImageTask" thread; the text is not shown.
  void SetProgress(const WCHAR* text, UINT64 processed) override;
  // Runner thread, once at the end of the operation.
  void Finish(DWORD result) override;

  State GetState() const { return static_cast<State>(m_State.load()); }
  // Whether the runner's result is the job's own end (done, failed or not
  // started), whatever button closed the dialog.
  bool JobEnded() const { return GetState() == STATE_START_FAILED || GetState() == STATE_FINISHED; }

 private:
  void OnStart(wxCommandEvent& event);
  void OnProgress(wxCommandEvent& event);
  void OnFinished(wxCommandEvent& event);
  void OnCancel(wxCommandEvent& event);
  void OnClock(wxTimerEvent& event);

  void Notify(NotifyId id);
  // Asks the main thread to show the figures, once for any number of reports.
  void QueueRefresh();
  void ShowFigures();
  // Lets queued events run, joins the runner and ends the modal loop; once.
  void EndJob(int code);

  CTaskRunner* m_Runner;
  CTaskProgress m_Progress;
  DWORD m_OpenTick;  // the elapsed time counts from here
  wxTimer m_Clock;
  std::atomic<DWORD> m_State{STATE_CREATED};
  std::atomic<bool> m_RefreshQueued{false};
  bool m_Started = false;   // the runner's thread runs or ran
  bool m_Asking = false;    // the stop question is up
  bool m_FinishWaits = false;  // a finish notification came while it was
  bool m_Ended = false;

  wxStaticText* m_Description;
  wxGauge* m_Gauge;
  wxStaticText* m_Total;
  wxStaticText* m_Processed;
  wxStaticText* m_Remaining;
  wxStaticText* m_CurrentSpeed;
  wxStaticText* m_AverageSpeed;
  wxStaticText* m_Elapsed;
  wxStaticText* m_RemainingTime;
  wxButton* m_Cancel;

  wxDECLARE_EVENT_TABLE();
};
