/*
 * Keeps one process-wide replacement chooser: TrxChooseFile calls it while one is set and
 * otherwise runs a modal wxFileDialog.
 */
#include "ui/controls/file_chooser.h"

#include <utility>

#include <wx/filedlg.h>
#include <wx/utils.h>

namespace {

TrxFileChooser& Replacement() {
  // Built on first use, so it exists whenever a caller asks; an empty std::function tests false.
  static TrxFileChooser chooser;
  return chooser;
}

wxString RunFileDialog(const TrxFileRequest& request) {
  wxFileDialog dialog(request.parent, request.message, wxEmptyString, wxEmptyString, request.wildcard,
                      request.style, wxDefaultPosition, wxDefaultSize, request.name);
  dialog.Centre();
  dialog.SetDirectory(wxGetHomeDir());
  return dialog.ShowModal() == wxID_OK ? dialog.GetPath() : wxString();
}

}  // namespace

wxString TrxChooseFile(const TrxFileRequest& request) {
  if (Replacement()) return Replacement()(request);
  return RunFileDialog(request);
}

TrxFileChooser TrxSetFileChooser(TrxFileChooser chooser) {
  // Returning the old chooser lets the caller put it back later.
  return std::exchange(Replacement(), std::move(chooser));
}
