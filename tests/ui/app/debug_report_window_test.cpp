// The debug report of a fatal signal: a real fault on a runner thread writes
// it without any window, a fault on an engine thread leaves it to the
// engine's own crash report; asked for on the main thread it is previewed,
// and declining it writes nothing.
#include <signal.h>

#include <filesystem>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include <wx/log.h>
#include <wx/utils.h>

#include "platform/strings.h"
#include "storage/crash_report.h"
#include "ui/app/trovex.h"
#include "ui/support/window/window_test.h"

namespace fs = std::filesystem;

namespace {

class DebugReportWindowTest : public uitest::WindowTest {
 protected:
  void SetUp() override {
    uitest::WindowTest::SetUp();
    folder_ = fs::temp_directory_path() / ("trovex-report-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    wxGetEnv("TMPDIR", &savedTmp_);
    wxSetEnv("TMPDIR", folder_.string());  // where the compressed report goes
  }
  void TearDown() override {
    wxSetEnv("TMPDIR", savedTmp_);
    fs::remove_all(folder_);
    uitest::WindowTest::TearDown();
  }
  std::vector<fs::path> Archives() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder_))
      if (entry.path().extension() == ".zip") found.push_back(entry.path());
    return found;
  }

  fs::path folder_;
  wxString savedTmp_;
};

TEST_F(DebugReportWindowTest, RunnerThreadWritesTheReportWithoutAWindow) {
  std::thread runner([] { GenerateReport(); });
  runner.join();
  uitest::PumpUntilIdle();
  EXPECT_TRUE(uitest::Dialogs().shown().empty());
  const std::vector<fs::path> archives = Archives();
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_GT(fs::file_size(archives[0]), 0u);
  // The archive lists the time stamp and the toolkit's context file.
  std::string joined;
  FILE* list = ::popen(("unzip -l '" + archives[0].string() + "'").c_str(), "r");
  ASSERT_NE(list, nullptr);
  char buffer[512];
  while (fgets(buffer, sizeof buffer, list)) joined += buffer;
  EXPECT_EQ(::pclose(list), 0);
  EXPECT_NE(joined.find("timestamp.my"), std::string::npos) << joined;
  EXPECT_NE(joined.find(".xml"), std::string::npos) << joined;
}

// In a child of its own (the death test runs this test again in a new
// process): the program's application object with the toolkit's
// fatal-signal handling, as the entry point sets them up, and a fault on a
// thread. Any window shown ends the child with 3. The child's fixture made a
// folder of its own: the report goes to the parent's, the TMPDIR the child
// inherited.
void FaultOnAThread(bool engineThread, const wxString& folder) {
  wxSetEnv("TMPDIR", folder);
  wxApp::SetInstance(new MyApp);
  wxHandleFatalExceptions(true);
  uitest::Dialogs().Then([](wxDialog&) -> int { ::_exit(3); });
  std::thread thread([engineThread] {
    const auto fault = [](void*) -> DWORD {
      std::raise(SIGSEGV);
      return 0;
    };
    if (engineThread) {
      RunWithCrashReport(L"Engine", fault, nullptr);
    } else {
      fault(nullptr);
    }
  });
  thread.join();
}

TEST_F(DebugReportWindowTest, AFaultOnARunnerThreadWritesTheReportWithoutAWindow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(FaultOnAThread(false, savedTmp_), testing::KilledBySignal(SIGABRT), "");
  EXPECT_EQ(Archives().size(), 1u);
}

TEST_F(DebugReportWindowTest, AFaultOnAnEngineThreadLeavesTheReportToTheEngine) {
  WCHAR path[1024];
  ASSERT_TRUE(MakeCrashReportPath(Utf8ToWide(fs::read_symlink("/proc/self/exe").string()).c_str(), path, 1024));
  const fs::path engineReport = WideToUtf8(path);
  fs::remove(engineReport);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(FaultOnAThread(true, savedTmp_), testing::KilledBySignal(SIGABRT), "");
  EXPECT_TRUE(Archives().empty());
  EXPECT_TRUE(fs::exists(engineReport)) << engineReport;
  fs::remove(engineReport);
}

TEST_F(DebugReportWindowTest, MainThreadPreviewsAndDecliningWritesNothing) {
  uitest::Dialogs().Answer(wxID_CANCEL);
  GenerateReport();
  ASSERT_EQ(uitest::Dialogs().shown().size(), 1u);
  EXPECT_TRUE(Archives().empty());
}

}  // namespace
