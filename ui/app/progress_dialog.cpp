#include "ui/app/progress_dialog.h"

#include <algorithm>

#include <wx/button.h>
#include <wx/evtloop.h>
#include <wx/gdicmn.h>
#include <wx/gauge.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include "engine/current_task.h"
#include "engine/task_result.h"
#include "platform/time.h"
#include "ui/app/task_runner.h"
#include "ui/app/text_wrap.h"
#include "ui/app/trx_util.h"
#include "ui/controls/display_texts.h"

wxDEFINE_EVENT(EVT_TASKPROGRESS_NOTIFY, wxCommandEvent);

wxBEGIN_EVENT_TABLE(CTaskProgressDlg, wxDialog)
  EVT_COMMAND(CTaskProgressDlg::ID_TASK_START, EVT_TASKPROGRESS_NOTIFY, CTaskProgressDlg::OnStart)
  EVT_COMMAND(CTaskProgressDlg::ID_TASK_PROGRESS, EVT_TASKPROGRESS_NOTIFY, CTaskProgressDlg::OnProgress)
  EVT_COMMAND(CTaskProgressDlg::ID_TASK_FINISHED, EVT_TASKPROGRESS_NOTIFY, CTaskProgressDlg::OnFinished)
  EVT_BUTTON(wxID_CANCEL, CTaskProgressDlg::OnCancel)
wxEND_EVENT_TABLE()

namespace {

constexpr int kBorder = 16;
constexpr int kGaugeWidth = 360;

// Without a speed yet the size text's "N/A" stands alone: "N/A/S" reads as
// a unit.
wxString SpeedText(UINT64 bytesPerSecond) {
  if (bytesPerSecond == TASK_FIGURE_UNKNOWN) return FormatSize(bytesPerSecond);
  return FormatSize(bytesPerSecond) + _("/S");
}

// The elapsed time moves while the engine is silent, as when it scans a
// slow disk for its used blocks before its first report.
constexpr int kClockMs = 1000;

}  // namespace

CTaskProgressDlg::CTaskProgressDlg(CTaskRunner* runner, const wxString& title, const wxString& description,
                                   wxWindow* parent)
    : wxDialog(parent, wxID_ANY, title), m_Runner(runner), m_OpenTick(GetTickCount()), m_Clock(this) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  const int width = std::min(wxGetDisplaySize().GetWidth() / 2, kGaugeWidth);
  // As wide as the gauge, with the same border on both sides; a longer
  // description takes more lines.
  m_Description = new wxStaticText(this, wxID_ANY, wxString());
  m_Description->SetLabelText(WrapToWidth(*m_Description, description, width));
  sizer->Add(m_Description, 0, wxLEFT | wxRIGHT | wxTOP, kBorder);

  m_Gauge = new wxGauge(this, wxID_ANY, 100, wxDefaultPosition, wxSize(width, -1), wxGA_HORIZONTAL | wxGA_SMOOTH);
  sizer->Add(m_Gauge, 0, wxEXPAND | wxALL, kBorder);

  auto* grid = new wxFlexGridSizer(2, 4, 12);
  grid->AddGrowableCol(1);
  auto row = [&](const wxString& label) {
    grid->Add(new wxStaticText(this, wxID_ANY, label));
    auto* value = new wxStaticText(this, wxID_ANY, wxString());
    grid->Add(value, 1, wxEXPAND);
    return value;
  };
  m_Total = row(_("Total data:"));
  m_Processed = row(_("Processed data:"));
  m_Remaining = row(_("Remaining data:"));
  m_CurrentSpeed = row(_("Current speed:"));
  m_AverageSpeed = row(_("Average speed:"));
  m_Elapsed = row(_("Elapsed time:"));
  m_RemainingTime = row(_("Estimated remaining time:"));
  sizer->Add(grid, 0, wxEXPAND | wxLEFT | wxRIGHT, kBorder);

  m_Cancel = new wxButton(this, wxID_CANCEL, _("Cancel"));
  sizer->Add(m_Cancel, 0, wxALIGN_CENTRE | wxALL, kBorder);
  // Until the engine tells its total the amounts are unknown; the figures
  // read so from the first moment, not blank.
  m_Progress.SetTotal(TASK_FIGURE_UNKNOWN, m_OpenTick);
  ShowFigures();
  SetSizerAndFit(sizer);
  Centre();
  Bind(wxEVT_TIMER, &CTaskProgressDlg::OnClock, this);
  m_Clock.Start(kClockMs);
  // The runner starts once the modal loop runs.
  Notify(ID_TASK_START);
}

CTaskProgressDlg::~CTaskProgressDlg() {
  // The engine must never report to a dialog that is gone.
  if (m_Started && !m_Ended) {
    m_Runner->Cancel();
    m_Runner->Wait();
  }
}

void CTaskProgressDlg::Notify(NotifyId id) { QueueEvent(new wxCommandEvent(EVT_TASKPROGRESS_NOTIFY, id)); }

void CTaskProgressDlg::QueueRefresh() {
  if (!m_RefreshQueued.exchange(true)) Notify(ID_TASK_PROGRESS);
}

void CTaskProgressDlg::SetTotal(UINT64 total) {
  // The engine's closing log line reads these two.
  totalBytes.store(total);
  processedBytes.store(0);
  m_Progress.SetTotal(total, GetTickCount());
  if (GetState() != STATE_CANCELLING) QueueRefresh();
}

void CTaskProgressDlg::SetProgress(const WCHAR*, UINT64 processed) {
  processedBytes.store(processed);
  m_Progress.SetProgress(processed, GetTickCount());
  if (GetState() != STATE_CANCELLING) QueueRefresh();
}

void CTaskProgressDlg::Finish(DWORD result) {
  // The engine's code says what happened, also once a stop was asked: the
  // task may have ended before the stop could reach it.
  m_Runner->SetResult(result);
  DWORD running = STATE_RUNNING;
  m_State.compare_exchange_strong(running, STATE_FINISHED);
  Notify(ID_TASK_FINISHED);
}

void CTaskProgressDlg::OnStart(wxCommandEvent&) {
  if (m_Ended || GetState() != STATE_CREATED) return;
  // Running before the thread exists: Finish may come before Start returns.
  m_State.store(STATE_RUNNING);
  const DWORD rc = m_Runner->Start(this);
  if (rc == 0) {
    m_Started = true;
    return;
  }
  m_State.store(STATE_START_FAILED);
  m_Runner->SetResult(rc);
  Notify(ID_TASK_FINISHED);
}

void CTaskProgressDlg::OnProgress(wxCommandEvent&) {
  m_RefreshQueued.store(false);
  if (GetState() != STATE_CANCELLING && !m_Ended) ShowFigures();
}

void CTaskProgressDlg::OnClock(wxTimerEvent&) {
  if (GetState() != STATE_CANCELLING && !m_Ended) ShowFigures();
}

void CTaskProgressDlg::ShowFigures() {
  const DWORD now = GetTickCount();
  const TaskProgressFigures f = m_Progress.Figures(now);
  m_Gauge->SetValue(f.gauge);
  m_Total->SetLabel(FormatSize(f.total));
  m_Processed->SetLabel(FormatSize(f.processed));
  m_Remaining->SetLabel(FormatSize(f.remaining));
  m_CurrentSpeed->SetLabel(SpeedText(f.currentSpeed));
  m_AverageSpeed->SetLabel(SpeedText(f.averageSpeed));
  // Since the dialog opened: the engine's total, which restarts the speeds'
  // clock, may come only after a long scan.
  m_Elapsed->SetLabel(FormatTaskTime((now - m_OpenTick) / 1000));
  m_RemainingTime->SetLabel(FormatTaskTime(f.remainingSeconds));
}

void CTaskProgressDlg::OnFinished(wxCommandEvent&) {
  if (m_Ended) return;
  // The answer to the stop question decides nothing once the job is done,
  // but the question must close first.
  if (m_Asking) {
    m_FinishWaits = true;
    return;
  }
  // A stop counts only where it stopped the job; a job that ended by itself
  // meanwhile, done or failed, keeps its result.
  const bool stopped = GetState() == STATE_CANCELLING && m_Runner->GetResult() == TASK_RESULT_USER_ABORT;
  EndJob(stopped ? wxID_CANCEL : wxID_OK);
}

void CTaskProgressDlg::OnCancel(wxCommandEvent&) {
  if (m_Ended || m_Asking) return;
  switch (GetState()) {
    case STATE_CREATED:
      EndJob(wxID_CANCEL);
      return;
    case STATE_START_FAILED:
    case STATE_FINISHED:
      // The dialog was cancelled, but the job had already ended by itself:
      // its result stands, and the flows read it (JobEnded).
      EndJob(wxID_CANCEL);
      return;
    case STATE_CANCELLING:
      return;
    case STATE_RUNNING:
      break;
  }
  m_Asking = true;
  const int answer =
      TrxMessageBox(_("Are you sure you want to stop the task?"), wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
  m_Asking = false;
  DWORD running = STATE_RUNNING;
  if (answer == wxYES && m_State.compare_exchange_strong(running, STATE_CANCELLING)) {
    // The runner ends in its own time; its finish notification closes the
    // dialog, which stays responsive meanwhile. The button says at once
    // that the job is stopping: a read in hand may take a while to end.
    m_Cancel->SetLabel(_("Stopping..."));
    m_Cancel->Disable();
    Layout();
    m_Runner->Cancel();
    return;
  }
  if (m_FinishWaits) EndJob(wxID_OK);
}

void CTaskProgressDlg::EndJob(int code) {
  m_Ended = true;
  m_Clock.Stop();
  // The queued events run, the user's input waits. Not through a window
  // disabler: one that disables the dialog this one runs over (the Check
  // Image dialog) takes that dialog's modal grab away for good on GTK.
  if (wxEventLoopBase* loop = wxEventLoopBase::GetActive())
    loop->YieldFor(wxEVT_CATEGORY_ALL & ~wxEVT_CATEGORY_USER_INPUT);
  if (m_Started) m_Runner->Wait();
  // A stop that came after the job's task had gone reached nothing: it is
  // spent with its job, and no engine work done before the next job's start
  // may take it for its own.
  ResetCurrentTaskCancel();
  EndModal(code);
}
