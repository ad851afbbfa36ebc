// The debug report of a fatal signal: written without any window on a thread
// other than the main one (as the runner thread meets it), previewed on the
// main thread, where declining it writes nothing.
#include <filesystem>
#include <cstdio>
#include <string>
#include <thread>

#include <wx/log.h>
#include <wx/utils.h>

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

TEST_F(DebugReportWindowTest, MainThreadPreviewsAndDecliningWritesNothing) {
  uitest::Dialogs().Answer(wxID_CANCEL);
  GenerateReport();
  ASSERT_EQ(uitest::Dialogs().shown().size(), 1u);
  EXPECT_TRUE(Archives().empty());
}

}  // namespace
