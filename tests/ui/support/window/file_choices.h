// Answers the program's file choosers (TrxChooseFile) from a test: the GTK
// chooser cannot be scripted. Installed for the life of the object; each
// request takes the next answer, an empty path meaning that the user
// cancelled. A request with no answer left fails the test.
#pragma once

#include <deque>
#include <vector>

#include "ui/controls/file_chooser.h"

namespace uitest {

class FileChoices {
 public:
  FileChoices();
  ~FileChoices();
  FileChoices(const FileChoices&) = delete;
  FileChoices& operator=(const FileChoices&) = delete;

  void Answer(const wxString& path);
  const std::vector<TrxFileRequest>& requests() const { return requests_; }
  size_t unused() const { return answers_.size(); }

 private:
  std::deque<wxString> answers_;
  std::vector<TrxFileRequest> requests_;
  TrxFileChooser previous_;
};

}  // namespace uitest
