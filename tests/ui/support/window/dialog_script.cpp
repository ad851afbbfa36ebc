/*
 * Answers modal dialogs from a queue: wxWidgets calls Enter on a registered hook before showing
 * one, and Enter notes its texts, runs the front step and returns the answer, which replaces
 * showing the dialog unless it is wxID_NONE.
 */
#include "ui/support/window/dialog_script.h"

#include <gtest/gtest.h>

#include <utility>

#include <wx/dialog.h>
#include <wx/msgdlg.h>

namespace uitest {

void DialogScript::Answer(int id) {
  steps_.push_back([id](wxDialog&) { return id; });
}

void DialogScript::Then(Step step) { steps_.push_back(std::move(step)); }

void DialogScript::Reset() {
  steps_.clear();
  shown_.clear();
}

int DialogScript::Enter(wxDialog* dialog) {
  ShownDialog seen;
  if (const wxClassInfo* info = dialog->GetClassInfo()) seen.className = info->GetClassName();
  seen.title = dialog->GetTitle();
  if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog)) {
    seen.message = box->GetMessage();
    seen.extendedMessage = box->GetExtendedMessage();
    seen.style = box->GetMessageDialogStyle();
  }
  if (steps_.empty()) {
    ADD_FAILURE() << "a modal dialog that the test did not expect: " << seen.className << " \""
                  << seen.title.ToStdString(wxConvUTF8) << "\": " << seen.message.ToStdString(wxConvUTF8);
    seen.answer = wxID_CANCEL;
  } else {
    // Taken off the queue before it runs, so a dialog that the step itself opens gets the next
    // step, not this one again.
    Step step = std::move(steps_.front());
    steps_.pop_front();
    seen.answer = step(*dialog);
  }
  // Stored after the step, so such a nested dialog is recorded ahead of its opener.
  shown_.push_back(seen);
  return seen.answer;
}

DialogScript& Dialogs() {
  static DialogScript script;
  return script;
}

}  // namespace uitest
