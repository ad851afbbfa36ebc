// The Windows program itself, trovex.exe of the Windows build tree, started
// under Wine on a virtual screen as a Windows user would start it from
// C:\Program Files\Trovex, in English and in Simplified Chinese: its splash,
// its main window, each of its pages and its About page are pictured under
// screenshots/wine/<language>/, and it ends without an assertion or a crash.
// Wine offers the program no disks of this machine: the map is then empty,
// with no error box. The program runs on Wine's own desktop, so its windows
// have their frames as on Windows.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/build_trees.h"
#include "support/test_support.h"
#include "ui/app/support/automated_program.h"
#include "ui/support/common/mo_catalog.h"

namespace {

using uitest::Find;
using uitest::HasWindow;
using uitest::json;
using uitest::OpenMessage;
using uitest::Point;
using uitest::WithClass;

std::string Setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

struct Language {
  const char* tag;
  const char* locale;
  const char* catalog;  // nullptr: the English texts
};

void PrintTo(const Language& language, std::ostream* out) { *out << language.tag; }

class WindowsProgramTest : public ::testing::TestWithParam<Language> {
 protected:
  void SetUp() override {
    exe = Setting("TROVEX_WINDOWS_PROGRAM");
    wine = Setting("TROVEX_WINE64");
    wineserver = Setting("TROVEX_WINESERVER64");
    ASSERT_TRUE(std::filesystem::exists(exe)) << "the Windows build's trovex.exe: " << exe;
    ASSERT_FALSE(wine.empty() || wineserver.empty()) << "wine64 is not installed";
    // A Wine prefix of the language's own: Wine takes the user's locale
    // into it when it is made.
    prefix = testsupport::BinaryDir() + "/wine-ui/" + GetParam().tag;
    std::filesystem::remove_all(prefix);
    std::filesystem::create_directories(prefix);
    const testsupport::CommandResult made = testsupport::RunProgram(
        {"env", "WINEPREFIX=" + prefix, "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml=",
         std::string("LANG=") + GetParam().locale, "LC_ALL=", "LANGUAGE=", wine, "wineboot", "-i"},
        testsupport::Errors::kMerge);
    ASSERT_TRUE(made.ok()) << made.output;
    // Wine's own desktop, the size of the screen: the windows get their
    // frames and title bars as on Windows (there is no window manager).
    for (const std::vector<std::string>& value :
         {std::vector<std::string>{"HKCU\\Software\\Wine\\Explorer", "Desktop", "Default"},
          std::vector<std::string>{"HKCU\\Software\\Wine\\Explorer\\Desktops", "Default", "1280x1024"}}) {
      const testsupport::CommandResult set = testsupport::RunProgram(
          {"env", "WINEPREFIX=" + prefix, "WINEDEBUG=-all", wine, "reg", "add", value[0], "/v", value[1], "/d",
           value[2], "/f"},
          testsupport::Errors::kMerge);
      ASSERT_TRUE(set.ok()) << set.output;
    }
    testsupport::RunProgram({"env", "WINEPREFIX=" + prefix, wineserver, "-w"}, testsupport::Errors::kDiscard);
    // The fonts a Windows installation has in its Fonts folder, Wine's own
    // (package fonts-wine): Debian's Wine does not put them into a new
    // prefix, and without Tahoma and Marlett its title bars and dialogs are
    // drawn with stand-ins.
    for (const auto& font : std::filesystem::directory_iterator("/usr/share/wine/fonts"))
      if (font.path().extension() == ".ttf")
        std::filesystem::copy_file(font.path(), prefix + "/drive_c/windows/Fonts/" + font.path().filename().string(),
                                   std::filesystem::copy_options::overwrite_existing);
    // Installed where a Windows user has it, so that its trace log beside it
    // is written (its folder is closed to other users).
    installed = prefix + "/drive_c/Program Files/Trovex";
    std::filesystem::create_directories(installed);
    std::filesystem::copy_file(exe, installed + "/trovex.exe");
    // The automation folder: one of the user's alone, seen from Windows.
    automation = prefix + "/drive_c/trovex-automation";
    ASSERT_EQ(0, ::mkdir(automation.c_str(), 0700));
    if (GetParam().catalog != nullptr) {
      catalog = uitest::EmbeddedCatalog(GetParam().catalog);
      ASSERT_TRUE(catalog.ok) << GetParam().catalog;
    }
    shots = testsupport::BinaryDir() + "/screenshots/wine/" + GetParam().tag;
    std::filesystem::remove_all(shots);
    std::filesystem::create_directories(shots);
  }

  void TearDown() override {
    program.reset();
    testsupport::RunProgram({"env", "WINEPREFIX=" + prefix, wineserver, "-k"}, testsupport::Errors::kDiscard);
  }

  void Start() {
    // The program waits after painting its splash while "hold" is there.
    std::ofstream(automation + "/hold").close();
    program = std::make_unique<uitest::AutomatedProgram>(
        std::vector<std::string>{wine, "C:\\Program Files\\Trovex\\trovex.exe"},
        std::vector<std::string>{"WINEPREFIX=" + prefix, "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml=",
                                 std::string("LANG=") + GetParam().locale, "LANGUAGE=", "LC_ALL=",
                                 "TROVEX_AUTOMATION=C:\\trovex-automation"},
        automation, prefix + "/stderr.txt");
  }

  // Saves the screen's part under the top-level window `top` as `name`.png.
  void Shot(const json& top, const std::string& name) {
    const json& r = top["rect"];
    const std::string crop = std::to_string(r[2].get<int>()) + "x" + std::to_string(r[3].get<int>()) + "+" +
                             std::to_string(r[0].get<int>()) + "+" + std::to_string(r[1].get<int>());
    const testsupport::CommandResult taken = testsupport::RunProgram(
        {"import", "-window", "root", "-crop", crop, shots + "/" + name + ".png"}, testsupport::Errors::kMerge);
    EXPECT_TRUE(taken.ok()) << taken.output;
  }

  // The text the program shows for `english`, read from the language's
  // catalog (none for English).
  std::string Text(const std::string& english) const {
    const auto found = catalog.entries.find(english);
    return found == catalog.entries.end() ? english : found->second;
  }

  std::string exe, wine, wineserver, prefix, installed, automation, shots;
  uitest::MoCatalog catalog;
  std::unique_ptr<uitest::AutomatedProgram> program;
};

const json* TopLevelOfClass(const json& state, const char* cls) {
  for (const json& w : state["windows"])
    if (w["class"] == cls && w.contains("title")) return &w;
  return nullptr;
}

const json* BarOf(const json& state, const std::string& title) { return Find(state, title, WithClass("CBarTabCtrl")); }

TEST_P(WindowsProgramTest, ShowsItsSplashMainWindowPagesAndAboutAndEndsCleanly) {
  Start();
  // The splash, held on the screen while it is pictured.
  ASSERT_TRUE(program->WaitFor([](const json& s) { return TopLevelOfClass(s, "CSplashScreenEx") != nullptr; }, 120))
      << program->Errors();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  program->last = program->State();
  const json* splash = TopLevelOfClass(program->last, "CSplashScreenEx");
  ASSERT_NE(splash, nullptr);
  Shot(*splash, "splash");
  std::filesystem::remove(automation + "/hold");

  const std::string title = "trovex";
  ASSERT_TRUE(program->WaitFor([&](const json& s) { return HasWindow(s, title) && BarOf(s, title) != nullptr; }, 90))
      << program->Errors();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // its first paint
  json state = program->State();
  // No box of any kind: Wine's disks, possibly none, are simply shown.
  EXPECT_TRUE(state["dialogs"].empty()) << OpenMessage(state);
  const json* map = Find(state, title, [](const json& w) { return w.contains("boxes"); });
  ASSERT_NE(map, nullptr);
  std::printf("The map shows %zu partitions and gaps of the disks Wine offers.\n", (*map)["boxes"].size());
  Shot(*Find(state, title, [](const json& w) { return w.contains("title"); }), "main_window");

  // The pages, in the order the bar shows them, each chosen by a click.
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"Disks", "disks"}, {"Volumes", "volumes"}, {"Backup", "backup"}, {"Restore", "restore"}, {"About", "about"}};
  const json* bar = BarOf(state, title);
  ASSERT_NE(bar, nullptr);
  std::vector<std::string> captions;
  for (const json& page : (*bar)["pages"]) captions.push_back(page["caption"]);
  std::vector<std::string> expected;
  for (const auto& [english, tag] : pages) expected.push_back(Text(english));
  ASSERT_EQ(captions, expected);
  for (size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(pages[i].first);
    const json& row = (*BarOf(state, title))["pages"][i];
    ASSERT_EQ("ok", program->Command("click " + Point(row["rect"])));
    ASSERT_TRUE(program->WaitFor([&](const json& s) {
      const json* now = BarOf(s, title);
      return now != nullptr && now->at("pages").size() > i && now->at("pages")[i]["active"] == true;
    })) << program->Errors();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    state = program->State();
    EXPECT_TRUE(state["dialogs"].empty()) << OpenMessage(state);
    Shot(*Find(state, title, [](const json& w) { return w.contains("title"); }),
         "page_" + std::to_string(i + 1) + "_" + pages[i].second);
  }

  // Closed as a user closes it: it ends at once, with status 0.
  const json* frame = Find(state, title, [](const json& w) { return w.contains("title"); });
  ASSERT_NE(frame, nullptr);
  ASSERT_EQ("ok", program->Command("close " + (*frame)["ptr"].get<std::string>()));
  EXPECT_EQ(0, program->Exit(std::chrono::seconds(60))) << program->Errors();
  const std::string errors = program->Errors();
  EXPECT_EQ(errors.find("assertion failed"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("Unhandled"), std::string::npos) << errors;
  // Its trace log, beside it.
  EXPECT_GT(std::filesystem::exists(installed + "/trovex.log") ? std::filesystem::file_size(installed + "/trovex.log")
                                                              : 0u,
            0u);
}

INSTANTIATE_TEST_SUITE_P(Languages, WindowsProgramTest,
                         ::testing::Values(Language{"en", "en_US.UTF-8", nullptr},
                                           Language{"zh_CN", "zh_CN.UTF-8", "TROVEX_ZH_CN"}),
                         [](const ::testing::TestParamInfo<Language>& info) { return std::string(info.param.tag); });

}  // namespace
