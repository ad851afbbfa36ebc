// Answers the program's modal dialogs from a script (a wxModalDialogHook), so
// a test never waits on a message box: each dialog that would be shown takes
// the next scripted step, and its title, texts and style are recorded for the
// test to check. A modal dialog that no step awaits fails the test and is
// answered wxID_CANCEL.
#pragma once

#include <deque>
#include <functional>
#include <vector>

#include <wx/modalhook.h>
#include <wx/string.h>

class wxDialog;

namespace uitest {

struct ShownDialog {
  wxString className;  // "wxMessageDialog", "wxFileDialog", the program's own
  wxString title;
  wxString message;          // message boxes only
  wxString extendedMessage;  // message boxes only
  long style = 0;            // a message box's wxYES_NO, wxICON_... bits
  int answer = 0;            // what ShowModal returned, wxID_NONE when shown
};

class DialogScript : public wxModalDialogHook {
 public:
  // A step sees the dialog and returns what ShowModal answers, or wxID_NONE
  // to let the dialog run for real (the test then drives it).
  using Step = std::function<int(wxDialog&)>;

  // The next dialog answers `id` (wxID_YES, wxID_NO, wxID_OK, wxID_CANCEL).
  void Answer(int id);
  void Then(Step step);

  const std::vector<ShownDialog>& shown() const { return shown_; }
  size_t unused() const { return steps_.size(); }
  // Forgets steps and records (between tests).
  void Reset();

 protected:
  int Enter(wxDialog* dialog) override;

 private:
  std::deque<Step> steps_;
  std::vector<ShownDialog> shown_;
};

// The script every window test shares; registered by the window environment.
DialogScript& Dialogs();

}  // namespace uitest
