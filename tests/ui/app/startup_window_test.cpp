// The program at start-up and exit: its objects made in dependency order and
// deleted the other way round; the program itself on a generated machine,
// opening its main window and ending when it is closed; a command line it refuses ends it before a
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

// Last: its macros (None, Status, True) would meet names above.
#include <X11/Xlib.h>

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

// Asks a window to close, as a window manager's close box does.
bool CloseWindow(const std::string& id) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = std::stoul(id, nullptr, 16);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(display, event.xclient.window, False, NoEventMask, &event) != 0;
  XCloseDisplay(display);  // sends it
  return sent;
}

// The child's exit status, or -1 when it was still running after `limit`.
int WaitForExit(pid_t child, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(StartupWindowTest, TheProgramOpensItsMainWindowOnAMachineDescriptionAndEnds) {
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
  const std::string program = testsupport::BinaryDir() + "/ui/app/trovex";
  char* const arguments[] = {const_cast<char*>("trovex"), nullptr};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(errorFile, STDERR_FILENO);
    ::execve(program.c_str(), arguments, environment.data());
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
  // Closed as a user closes it: the exit runs to its end, and the language
  // chosen at start-up is saved.
  EXPECT_TRUE(!window.empty() && CloseWindow(window));
  EXPECT_EQ(WaitForExit(child, std::chrono::seconds(30)), 0) << ReadText(errors);
  ASSERT_FALSE(window.empty()) << "no main window: " << ReadText(errors);
  std::ifstream picture(shot, std::ios::binary);
  EXPECT_TRUE(picture.good()) << shot;
  EXPECT_NE(ReadText(home / ".trovex").find("wxTranslation_Language="), std::string::npos);
  // On a machine description it runs as the user: nothing to say of rights.
  EXPECT_EQ(ReadText(errors).find("needs root"), std::string::npos) << ReadText(errors);
}

// On a screen no larger than the main window's smallest size, beside a
// window manager whose title bar takes part of it, the program's main window
// stands wholly on the screen (the manager would otherwise put a window it
// cannot fit where it likes: under the pointer, mid-screen). The program
// runs on a virtual screen of its own, 800 x 600.
TEST_F(StartupWindowTest, OnASmallScreenBesideAWindowManagerTheMainWindowStaysOnIt) {
  testsupport::TestMachine machine("filesystems");
  ASSERT_TRUE(machine.ok());
  uitest::ScopedHome home;
  const char* folder = std::getenv("TROVEX_SCREENSHOT_DIR");
  const std::string shot = std::string(folder ? folder : ".") + "/trovex_program_managed_small_screen.png";
  const testsupport::CommandResult run = testsupport::RunProgram(
      {"xvfb-run", "-a", "-s", "-screen 0 800x600x24", "env", "TROVEX_MACHINE=" + machine.Description(),
       "TROVEX_SCREENSHOT=" + shot, "sh", testsupport::SourceDir() + "/tests/ui/app/scripts/managed-small-screen.sh",
       testsupport::BinaryDir() + "/ui/app/trovex"},
      testsupport::Errors::kDiscard);
  ASSERT_TRUE(run.ok()) << run.output;
  int x = -1, y = -1, width = 0, height = 0;
  ASSERT_EQ(4, std::sscanf(run.output.c_str(), "%d %d %d %d", &x, &y, &width, &height)) << "no main window";
  EXPECT_GE(x, 0);
  EXPECT_GE(y, 0);
  EXPECT_LE(x + width, 800) << run.output;
  EXPECT_LE(y + height, 600) << run.output;
  EXPECT_GE(width, 700) << "not as wide as the screen";
}

TEST_F(StartupWindowTest, RefusedCommandLineKeepsTheSavedLanguage) {
  uitest::ScopedHome home;  // the program inherits this HOME
  const std::string saved = "wxTranslation_Language=" + std::to_string(wxLANGUAGE_CHINESE_TRADITIONAL) + "\n";
  std::ofstream(home / ".trovex", std::ios::binary) << saved;

  const testsupport::CommandResult run =
      testsupport::RunProgram({testsupport::BinaryDir() + "/ui/app/trovex", "--no-such-option"}, testsupport::Errors::kMerge);
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.output.find("no-such-option"), std::string::npos) << run.output;
  EXPECT_EQ(ReadText(home / ".trovex"), saved);
}

}  // namespace
