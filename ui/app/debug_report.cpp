#include <wx/datetime.h>
#include <wx/debugrpt.h>
#include <wx/ffile.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/thread.h>

#include "ui/app/trovex.h"

void WriteDebugReport(bool preview) {
  wxDebugReportCompress report;
  // No minidump on this system: the context file holds the system and the
  // stack of the thread that met the fault.
  report.AddAll(wxDebugReport::Context_Exception);

  const wxFileName stamp(report.GetDirectory(), "timestamp.my");
  wxFFile file(stamp.GetFullPath(), "w");
  if (file.IsOpened()) {
    const wxDateTime now = wxDateTime::Now();
    file.Write(now.Format("%Y-%m-%d") + " " + now.Format("%H:%M:%S"));
    file.Close();
  }
  // Listed even when it could not be written.
  report.AddFile(stamp.GetFullName(), "timestamp of this report");

  if (preview && !wxDebugReportPreviewStd().Show(report)) return;  // declined: the files go
  if (report.Process()) {
    wxLogMessage("Report generated in \"%s\".", report.GetCompressedFileName());
    report.Reset();  // keeps the files on disk
  }
}

void GenerateReport() { WriteDebugReport(wxThread::IsMain()); }
