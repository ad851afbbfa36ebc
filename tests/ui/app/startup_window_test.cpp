// The program at start-up and exit: its objects made in dependency order and
// deleted the other way round; the program itself on a generated machine,
// opening its main window; a command line it refuses ends it before a
// language is chosen, and the language saved by an earlier run stays.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <wx/intl.h>

#include "support/test_support.h"
#include "ui/app/job_manager.h"
#include "ui/app/trovex.h"
#include "ui/controls/disk_map.h"
#include "ui/controls/storage_snapshot.h"
#include "ui/support/window/window_test.h"

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using StartupWindowTest = uitest::WindowTest;

TEST_F(StartupWindowTest, ProgramObjectsComeInOrderAndGoTheOtherWay) {
  testsupport::TestMachine machine("filesystems", testsupport::Presented::kYes);
  ASSERT_TRUE(machine.ok());
  CreateProgramObjects();
  ASSERT_NE(g_StorageSnapshot, nullptr);
  ASSERT_FALSE(g_StorageSnapshot->disks.empty());
  // The map was built from the finished scan, the legend named in the
  // language of the moment, the job lists empty.
  ASSERT_NE(g_DiskMap, nullptr);
  ASSERT_EQ(g_DiskMap->Models.size(), g_StorageSnapshot->disks.size());
  EXPECT_EQ(g_DiskMap->Models[0].Disk.Number, g_StorageSnapshot->disks[0].Number);
  EXPECT_EQ(g_DiskLegend[0].Label, "Unallocated");
  ASSERT_NE(CJobManager::m_Instance, nullptr);
  EXPECT_TRUE(CJobManager::m_Instance->m_BackupJobs.empty());

  DeleteProgramObjects();
  EXPECT_EQ(CJobManager::m_Instance, nullptr);
  EXPECT_TRUE(g_DiskLegend[0].Label.empty());
  EXPECT_EQ(g_DiskMap, nullptr);
  EXPECT_EQ(g_StorageSnapshot, nullptr);
}

// The X window id of a window named `title` at least 600 pixels wide (the
// toolkit's own small leader window bears the program's name too), or empty.
std::string FindWindow(const std::string& title) {
  const std::string tree = testsupport::RunProgram({"xwininfo", "-root", "-tree"}, testsupport::Errors::kMerge).output;
  std::istringstream lines(tree);
  for (std::string line; std::getline(lines, line);) {
    const size_t name = line.find(" \"" + title + "\": (");
    if (name == std::string::npos) continue;
    int width = 0, height = 0;
    const size_t size = line.find(")  ", name);
    if (size == std::string::npos || std::sscanf(line.c_str() + size + 3, "%dx%d", &width, &height) != 2) continue;
    if (width < 600) continue;
    std::istringstream words(line);
    std::string id;
    words >> id;
    return id;
  }
  return {};
}

TEST_F(StartupWindowTest, TheProgramOpensItsMainWindowOnAMachineDescription) {
  testsupport::TestMachine machine("filesystems");
  ASSERT_TRUE(machine.ok());
  uitest::ScopedHome home;
  const std::string errors = home / "stderr.txt";
  // Everything the child needs is made before the fork: between fork and
  // exec it may only call what is safe in a copy of a threaded process.
  const std::string machineSetting = "TROVEX_MACHINE=" + machine.Description();
  std::vector<char*> environment;
  for (char** variable = environ; *variable != nullptr; ++variable)
    if (std::strncmp(*variable, "TROVEX_MACHINE=", 15) != 0) environment.push_back(*variable);
  environment.push_back(const_cast<char*>(machineSetting.c_str()));
  environment.push_back(nullptr);
  const int errorFile = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(errorFile, 0);
  const char* program = TROVEX_BINARY_DIR "/ui/app/trovex";
  char* const arguments[] = {const_cast<char*>("trovex"), nullptr};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(errorFile, STDERR_FILENO);
    ::execve(program, arguments, environment.data());
    ::_exit(127);
  }
  ::close(errorFile);
  std::string window;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (window.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    window = FindWindow("trovex");
  }
  std::string shot;
  if (!window.empty()) {
    std::this_thread::sleep_for(std::chrono::seconds(2));  // its first paint
    const char* folder = std::getenv("TROVEX_SCREENSHOT_DIR");
    shot = std::string(folder ? folder : ".") + "/trovex_program_main_window.png";
    const testsupport::CommandResult taken =
        testsupport::RunProgram({"import", "-window", window, shot}, testsupport::Errors::kMerge);
    EXPECT_TRUE(taken.ok()) << taken.output;
  }
  ::kill(child, SIGTERM);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_FALSE(window.empty()) << "no main window: " << ReadText(errors);
  std::ifstream picture(shot, std::ios::binary);
  EXPECT_TRUE(picture.good()) << shot;
  // On a machine description it runs as the user: nothing to say of rights.
  EXPECT_EQ(ReadText(errors).find("needs root"), std::string::npos) << ReadText(errors);
}

TEST_F(StartupWindowTest, RefusedCommandLineKeepsTheSavedLanguage) {
  uitest::ScopedHome home;  // the program inherits this HOME
  const std::string saved = "wxTranslation_Language=" + std::to_string(wxLANGUAGE_CHINESE_TRADITIONAL) + "\n";
  std::ofstream(home / ".trovex", std::ios::binary) << saved;

  const testsupport::CommandResult run =
      testsupport::RunProgram({TROVEX_BINARY_DIR "/ui/app/trovex", "--no-such-option"}, testsupport::Errors::kMerge);
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.output.find("no-such-option"), std::string::npos) << run.output;
  EXPECT_EQ(ReadText(home / ".trovex"), saved);
}

}  // namespace
