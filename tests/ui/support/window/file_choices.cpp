/*
 * Swaps the program's file chooser for a function that keeps each request and hands out queued
 * paths, first in, first out.
 */
#include "ui/support/window/file_choices.h"

#include <gtest/gtest.h>

namespace uitest {

FileChoices::FileChoices() {
  // The lambda holds this, so the destructor must put the previous chooser back; nested objects
  // must end in reverse order.
  previous_ = TrxSetFileChooser([this](const TrxFileRequest& request) {
    requests_.push_back(request);
    if (answers_.empty()) {
      ADD_FAILURE() << "a file chooser that the test did not expect: "
                    << request.message.ToStdString(wxConvUTF8);
      return wxString();
    }
    wxString path = answers_.front();
    answers_.pop_front();
    return path;
  });
}

FileChoices::~FileChoices() { TrxSetFileChooser(previous_); }

void FileChoices::Answer(const wxString& path) { answers_.push_back(path); }

}  // namespace uitest
