// The program's message box: every question, refusal and result of the
// windows goes through it, so a test's modal-dialog hook answers them all.
#include <wx/msgdlg.h>

#include "ui/app/trx_util.h"

int TrxMessageBox(const wxString& text, long style) {
  wxMessageDialog dialog(nullptr, text, "trovex", style);
  switch (dialog.ShowModal()) {
    case wxID_YES:
      return wxYES;
    case wxID_NO:
      return wxNO;
    case wxID_OK:
      return wxOK;
    default:
      return wxCANCEL;
  }
}
