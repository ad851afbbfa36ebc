// What a window test includes: the harness (dialogs answered from a script,
// file choosers answered, events pumped, real input, pixels and screenshots)
// and the fixture that leaves no window, dialog step or file answer behind.
#pragma once

#include <gtest/gtest.h>

#include "ui/support/common/assert_recorder.h"
#include "ui/support/common/log_recorder.h"
#include "ui/support/common/scoped_home.h"
#include "ui/support/window/dialog_script.h"
#include "ui/support/window/event_pump.h"
#include "ui/support/window/file_choices.h"
#include "ui/support/window/gtk_diagnostics.h"
#include "ui/support/window/pixels.h"
#include "ui/support/window/user_input.h"

namespace uitest {

// Destroys every top-level window a test left open and fails the test when
// a scripted dialog step was never used or GTK printed a critical message.
class WindowTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  DialogScript& dialogs() { return Dialogs(); }
};

// Every top-level window still alive is destroyed, and the deletions run.
void CloseAllWindows();

}  // namespace uitest
