// The program itself at start-up: a command line it refuses ends it before
// a language is chosen, and the language saved by an earlier run stays.
#include <fstream>
#include <sstream>

#include <wx/intl.h>

#include "support/test_support.h"
#include "ui/support/window/window_test.h"

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using StartupWindowTest = uitest::WindowTest;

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
