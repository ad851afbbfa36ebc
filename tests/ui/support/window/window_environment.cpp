// Window tests start the toolkit's GUI application once per program on the
// virtual screen that run-window-test.sh made, with an active event loop
// that the tests pump themselves (the main loop never runs), the assertion
// and log recorders and the dialog script.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/toplevel.h>

#include "ui/support/window/window_test.h"

namespace uitest {
namespace {

class TestApp : public wxApp {
 public:
  // The tests' own command line is gtest's, not the toolkit's.
  bool OnInit() override { return true; }
};

class WindowEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    InstallAssertRecorder();
    InstallGtkDiagnostics();
    wxApp::SetInstance(new TestApp);
    static int argc = 1;
    static char name[] = "trovex-window-test";
    static char* argv[] = {name, nullptr};
    ASSERT_TRUE(wxEntryStart(argc, argv)) << "the toolkit could not start (is there a display?)";
    ASSERT_TRUE(wxTheApp->CallOnInit());
    wxTheApp->SetExitOnFrameDelete(false);
    loop_ = std::make_unique<wxGUIEventLoop>();
    wxEventLoopBase::SetActive(loop_.get());
    InstallLogRecorder();
    Dialogs().Register();
  }

  void TearDown() override {
    if (wxTheApp == nullptr) return;
    CloseAllWindows();
    Dialogs().Unregister();
    RemoveLogRecorder();
    wxTheApp->OnExit();
    wxEventLoopBase::SetActive(nullptr);
    loop_.reset();
    wxEntryCleanup();
  }

 private:
  std::unique_ptr<wxGUIEventLoop> loop_;
};

[[maybe_unused]] testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new WindowEnvironment);

}  // namespace

void CloseAllWindows() {
  std::vector<wxWindow*> open(wxTopLevelWindows.begin(), wxTopLevelWindows.end());
  for (wxWindow* window : open) {
    if (!window->IsBeingDeleted()) window->Destroy();
  }
  PumpUntil([] { return wxTopLevelWindows.empty(); });
  PumpUntilIdle();
}

void WindowTest::SetUp() {
  Dialogs().Reset();
  ClearLog();
  ClearGtkDiagnostics();
}

void WindowTest::TearDown() {
  CloseAllWindows();
  EXPECT_EQ(Dialogs().unused(), 0u) << "scripted dialog steps that no dialog used";
  Dialogs().Reset();
  // A critical message is GTK refusing a call it was given: a fault of the
  // window under test even when what it shows looks right.
  std::vector<GtkDiagnostic> criticals;
  for (const GtkDiagnostic& d : GtkDiagnostics())
    if (d.critical) criticals.push_back(d);
  EXPECT_TRUE(criticals.empty()) << "GTK printed while the test ran:\n" << DiagnosticText(criticals);
}

}  // namespace uitest
