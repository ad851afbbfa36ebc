// The program end to end, as a user drives it: the real trovex on the
// file-system machine with a blank disk beside it, on a virtual screen, fed
// clicks and keys through its automation folder. A disk is backed up
// compressed, the image checked and restored with its layout onto the blank
// disk; then the disks are compared with sfdisk, the file systems checked
// with their own fsck and the files read back with the file systems' tools.
// Every window met is saved as a picture under screenshots/e2e/<language>/.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <wx/defs.h>

#include "engine/support/restore_machine.h"
#include "support/sfdisk_table.h"
#include "support/test_support.h"
#include "ui/app/automation_hook.h"
#include "ui/app/main_frame.h"
#include "ui/app/support/automated_program.h"
#include "ui/support/common/mo_catalog.h"
#include "ui/support/common/scoped_home.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The running program and its automation folder, in a home of the test's.
class Program : public uitest::AutomatedProgram {
 public:
  Program(const std::string& description, const std::string& home, const std::string& language)
      : AutomatedProgram({testsupport::BinaryDir() + "/ui/app/trovex"},
                         {"TROVEX_MACHINE=" + description, "TROVEX_AUTOMATION=" + MakeFolder(home + "/automation"),
                          "LANG=" + language, "LANGUAGE=", "LC_ALL="},
                         home + "/automation", home + "/stderr.txt") {}

 private:
  static std::string MakeFolder(const std::string& folder) {
    ::mkdir(folder.c_str(), 0700);
    return folder;
  }
};

using uitest::Find;
using uitest::HasWindow;
using uitest::OpenMessage;
using uitest::Point;
using uitest::WithClass;
using uitest::WithId;
using uitest::Within;

// The disks of the machine and what the run checks on them.
struct FileSystem {
  const char* kind;
  long long start, sectors;
};
const FileSystem kFileSystems[] = {{"fat", 2048, 8192},      {"fat", 10240, 65536},   {"fat", 75776, 81920},
                                   {"ntfs", 159744, 32768},  {"ext", 194560, 16384},  {"ext", 212992, 32768},
                                   {"ext", 247808, 32768}};

std::string Shell(const std::string& command, int* status = nullptr) {
  return testsupport::RunShell(command, status);
}

// The partition table as sfdisk reports it, without the file's own name.
std::string Layout(const std::string& disk) {
  int status = 0;
  json table = json::parse(Shell("sfdisk --json " + testsupport::ShellQuote(disk), &status), nullptr, false);
  if (status != 0 || table.is_discarded()) return "no table";
  json& parts = table["partitiontable"];
  parts.erase("device");
  for (json& p : parts["partitions"]) p.erase("node");
  return parts.dump();
}

// Checks one file system of `disk` with its own tool and returns what it
// holds (file names and checksums) for comparison.
std::string Contents(const std::string& disk, const FileSystem& fs, const std::string& scratch, std::string& fault) {
  const std::string part = scratch + "/part.img";
  Shell("dd if=" + testsupport::ShellQuote(disk) + " of=" + part + " bs=512 skip=" + std::to_string(fs.start) +
        " count=" + std::to_string(fs.sectors) + " conv=sparse status=none");
  int status = 0;
  std::string files;
  const std::string kind = fs.kind;
  if (kind == "fat") {
    const std::string check = Shell("fsck.vfat -n " + part + " 2>&1", &status);
    if (status != 0) fault += check;
    files = Shell("(MTOOLS_SKIP_CHECK=1 mtype -i " + part + " ::/hello.txt; MTOOLS_SKIP_CHECK=1 mcopy -i " + part +
                  " ::/dir/big.bin -) | sha256sum");
  } else if (kind == "ext") {
    const std::string check = Shell("e2fsck -fn " + part + " 2>&1", &status);
    if (status != 0) fault += check;
    files = Shell("(debugfs -R 'cat /hello.txt' " + part + "; debugfs -R 'cat /dir/big.bin' " + part +
                  ") 2>/dev/null | sha256sum");
  } else {
    const std::string check = Shell("ntfsfix -n " + part + " 2>&1", &status);
    if (status != 0) fault += check;
    files = Shell("ntfscat " + part + " hello.txt 2>/dev/null | sha256sum");
  }
  std::filesystem::remove(part);
  return files;
}

// The items of the backup wizard's partition tree.
json TreeItemsOf(const json& state) {
  const json* tree = Find(state, "Backup Wizard", WithId(141));
  return tree != nullptr && tree->contains("items") ? (*tree)["items"] : json::array();
}

const char kNote[] =
    "Please note that Trovex cannot guarantee the integrity of the backup if the system or other applications "
    "write to the disk during the backup.\r\n\r\nAre you sure you want to do the backup?";

class EndToEndWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(machine.ok()) << machine.output();
    // The blank disk, larger than the first, so its plan may be resized.
    ASSERT_TRUE(testsupport::ReplaceInFile(
        machine.Description(), "\n  ],\n  \"systemVolume\"",
        ",\n    {\"image\": \"disk2.img\", \"friendlyName\": \"Trovex Blank Disk\"}\n  ],\n  \"systemVolume\""));
    std::ofstream(machine / "disk2.img", std::ios::binary).close();
    std::filesystem::resize_file(machine / "disk2.img", std::filesystem::file_size(machine / "disk0.img") + (64 << 20));
    std::filesystem::create_directories(machine / "images");
    // Files under droot lie on volume D:, a logical drive of the first disk.
    ASSERT_TRUE(testsupport::ReplaceInFile(machine.Description(),
                                           R"({"number": 4, "volume": true, "letters": ["D:"]})",
                                           R"({"number": 4, "volume": true, "letters": ["D:"], "hostRoot": "droot"})"));
    std::filesystem::create_directories(machine / "droot");
  }

  // Starts the program in `language` and waits for its main window.
  void Start(const std::string& language, const std::string& shots) {
    shotFolder = shots;
    std::filesystem::create_directories(shotFolder);
    program = std::make_unique<Program>(machine.Description(), home.path(), language);
    ASSERT_TRUE(program->WaitFor([](const json& s) { return HasWindow(s, "trovex"); }, 90)) << program->Errors();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // its first paint
  }

  // Saves the top-level window titled `title` as `name`.png.
  void Shot(const std::string& title, const std::string& name) {
    const json state = program->State();
    const json* top = Find(state, title, [](const json& w) { return w.contains("title"); });
    ASSERT_NE(top, nullptr) << title;
    const json& r = (*top)["rect"];
    const std::string crop = std::to_string(r[2].get<int>()) + "x" + std::to_string(r[3].get<int>()) + "+" +
                             std::to_string(r[0].get<int>()) + "+" + std::to_string(r[1].get<int>());
    const testsupport::CommandResult taken = testsupport::RunProgram(
        {"import", "-window", "root", "-crop", crop, shotFolder + "/" + name + ".png"}, testsupport::Errors::kMerge);
    EXPECT_TRUE(taken.ok()) << taken.output;
    shots.push_back(name);
  }

  void WriteIndex(const std::string& language) {
    std::ofstream index(shotFolder + "/index.html", std::ios::binary);
    index << "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>trovex " << language
          << "</title></head><body>\n<h1>trovex windows, " << language << "</h1>\n";
    for (const std::string& name : shots)
      index << "<h2>" << name << "</h2>\n<p><img src=\"" << name << ".png\" alt=\"" << name << "\"></p>\n";
    index << "</body></html>\n";
    index.close();
    // And one page that leads to every run's.
    // Runs write it side by side: each whole, then renamed over the last.
    const std::filesystem::path all = std::filesystem::path(shotFolder).parent_path();
    const std::filesystem::path written = all / (".index." + std::to_string(::getpid()));
    std::ofstream top(written, std::ios::binary);
    top << "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>trovex windows</title></head><body>\n"
           "<h1>trovex windows</h1>\n<ul>\n";
    std::vector<std::string> runs;
    for (const auto& entry : std::filesystem::directory_iterator(all))
      if (std::filesystem::exists(entry.path() / "index.html")) runs.push_back(entry.path().filename().string());
    std::sort(runs.begin(), runs.end());
    for (const std::string& run : runs) top << "<li><a href=\"" << run << "/index.html\">" << run << "</a></li>\n";
    top << "</ul>\n</body></html>\n";
    top.close();
    std::filesystem::rename(written, all / "index.html");
  }

  // Runs the program's own command-line driver on this machine.
  std::string Driver(const std::string& arguments, int* status) {
    return Shell("TROVEX_MACHINE=" + testsupport::ShellQuote(machine.Description()) + " " +
                     testsupport::BinaryDir() + "/tests/tools/trovex-driver " + arguments + " 2>&1",
                 status);
  }
  std::string Checksum(const std::string& file) { return Shell("sha256sum < " + testsupport::ShellQuote(file)); }
  // A 4 GiB disk of one partition no file system claims, so all of it is
  // read: with its reads made slow, a backup of it runs long on no space.
  void AddLargeDisk() {
    ASSERT_TRUE(testsupport::ReplaceInFile(
        machine.Description(), "\n  ],\n  \"systemVolume\"",
        ",\n    {\"image\": \"disk3.img\", \"friendlyName\": \"Trovex Large Disk\"}\n  ],\n  \"systemVolume\""));
    std::ofstream(machine / "disk3.img", std::ios::binary).close();
    std::filesystem::resize_file(machine / "disk3.img", 4ull << 30);
    int status = -1;
    const std::string made =
        Shell("printf 'label: dos\\nstart=2048, type=83\\n' | sfdisk -q " + testsupport::ShellQuote(machine / "disk3.img") +
                  " 2>&1",
              &status);
    ASSERT_EQ(0, status) << made;
  }
  // Chooses the last item of a read-only combo box: the click gives it the
  // focus, the arrow keys move its choice.
  void ChooseLast(const std::string& title, int id) {
    const json state = program->State();
    const json* box = Find(state, title, WithId(id, "wxComboBox"));
    ASSERT_NE(box, nullptr);
    const int steps = static_cast<int>((*box)["items"].size()) - 1 - (*box)["selection"].get<int>();
    Click(box);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int step = 0; step < steps; ++step) Key("down");
    ASSERT_TRUE(program->WaitFor([&](const json& s) {
      const json* box = Find(s, title, WithId(id, "wxComboBox"));
      return box != nullptr && (*box)["selection"].get<int>() + 1 == static_cast<int>((*box)["items"].size());
    })) << program->last.dump();
  }
  // Chooses the item of a read-only combo box that holds `text`.
  void ChooseItem(const std::string& title, int id, const std::string& text) {
    const json state = program->State();
    const json* box = Find(state, title, WithId(id, "wxComboBox"));
    ASSERT_NE(box, nullptr);
    int wanted = -1;
    for (size_t i = 0; i < (*box)["items"].size(); ++i)
      if ((*box)["items"][i].get<std::string>().find(text) != std::string::npos) wanted = static_cast<int>(i);
    ASSERT_GE(wanted, 0) << text << " in " << box->dump();
    const int steps = wanted - (*box)["selection"].get<int>();
    Click(box);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int step = 0; step < std::abs(steps); ++step) Key(steps > 0 ? "down" : "up");
    ASSERT_TRUE(program->WaitFor([&](const json& s) {
      const json* box = Find(s, title, WithId(id, "wxComboBox"));
      return box != nullptr && (*box)["selection"].get<int>() == wanted;
    })) << program->last.dump();
  }
  // The items of the partition tree `id`, as the hook describes them.
  json TreeItems(const json& state, const std::string& title, int id) {
    const json* tree = Find(state, title, WithId(id));
    return tree != nullptr && tree->contains("items") ? (*tree)["items"] : json::array();
  }
  // Moves the tree's selection down with the keys until the item whose text
  // starts with `prefix` lies inside the tree's window.
  void ScrollTreeTo(const std::string& title, int id, const std::string& prefix) {
    const auto visible = [&](const json& s) {
      const json* tree = Find(s, title, WithId(id));
      if (tree == nullptr) return false;
      const json& t = (*tree)["rect"];
      for (const json& item : TreeItems(s, title, id)) {
        if (item["text"].get<std::string>().rfind(prefix, 0) != 0) continue;
        const json& r = item["rect"];
        return r[1].get<int>() >= t[1].get<int>() && r[1].get<int>() + r[3].get<int>() <= t[1].get<int>() + t[3].get<int>();
      }
      return false;
    };
    if (visible(program->State())) return;
    const json items = TreeItems(program->last, title, id);
    ASSERT_FALSE(items.empty());
    // The root's text: a click there selects it without touching a box.
    Click(&items[0]);
    for (int step = 0; step < 30 && !visible(program->State()); ++step) Key("down");
    ASSERT_TRUE(visible(program->State())) << prefix;
  }
  // Clicks the check box of the tree item whose text starts with `prefix`
  // and waits for its state to change.
  void ClickTreeBox(const std::string& title, int id, const std::string& prefix) {
    const json state = program->State();
    for (const json& item : TreeItems(state, title, id)) {
      if (item["text"].get<std::string>().rfind(prefix, 0) != 0) continue;
      const int was = item["state"];
      // The box lies left of the text.
      const json& r = item["rect"];
      EXPECT_EQ("ok", program->Command("click " + std::to_string(r[0].get<int>() - 9) + " " +
                                       std::to_string(r[1].get<int>() + r[3].get<int>() / 2)));
      ASSERT_TRUE(program->WaitFor([&](const json& s) {
        for (const json& now : TreeItems(s, title, id))
          if (now["text"] == item["text"]) return now["state"] != was;
        return false;
      })) << prefix;
      return;
    }
    ADD_FAILURE() << "no item " << prefix << " in " << TreeItems(state, title, id).dump();
  }

  // The disk map's box of the partition that starts at `start` bytes of
  // disk `disk`, as the hook describes it; null when the map has none.
  const json* MapBox(const json& state, int disk, long long start) {
    const json* map = Find(state, "trovex", [](const json& w) { return w.contains("boxes"); });
    if (map == nullptr) return nullptr;
    for (const json& box : (*map)["boxes"])
      if (box["disk"] == disk && box["start"] == start) return &box;
    return nullptr;
  }
  // Right-clicks the box and picks the menu's entry `downs` arrow keys down
  // (the separator is skipped): 2 "Backup Partition", 4 "Restore Partition".
  void ContextMenu(int disk, long long start, int downs) {
    const json state = program->State();
    const json* box = MapBox(state, disk, start);
    ASSERT_NE(box, nullptr) << "no box at " << start << " of disk " << disk;
    EXPECT_EQ("ok", program->Command("rclick " + Point((*box)["rect"], -1, 75)));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    for (int step = 0; step < downs; ++step) Key("down");
    Key("return");
  }

  // From the backup wizard's source page to the job's result, into `image`,
  // uncompressed; the confirmation page saved as `shot`.
  void FinishBackup(const std::string& image, const std::string& shot) {
    Next("Backup Wizard");
    ASSERT_TRUE(program->WaitFor([](const json& s) { return Find(s, "Backup Wizard", WithId(140, "wxTextCtrl")); }));
    TypeInto(Find(program->last, "Backup Wizard", WithId(140, "wxTextCtrl")), image);
    Next("Backup Wizard");
    ASSERT_TRUE(program->WaitFor([](const json& s) { return Find(s, "Backup Wizard", WithId(140, "wxCheckBox")); }));
    Next("Backup Wizard");
    ASSERT_TRUE(AtFinish("Backup Wizard", "&Finish"));
    Shot("Backup Wizard", shot);
    Next("Backup Wizard");
    EXPECT_EQ(kNote, AnswerMessage("backup_note", "alt-y"));
    EXPECT_EQ("Task completed successfully.", AnswerMessage("backup_result", "return", 120)) << program->Errors();
  }

  // Waits for the wizard's last page, where Next reads `finish`.
  bool AtFinish(const std::string& wizard, const std::string& finish) {
    return program->WaitFor([&](const json& s) {
      const json* next = Find(s, wizard, WithId(wxID_FORWARD));
      return next != nullptr && (*next)["label"] == finish;
    });
  }

  // Opens the restore wizard on `image` (with `key` when given) and goes
  // to its disk destination page.
  void RestoreToDiskDestination(const std::string& image, const std::string& key = "") {
    Tool(ID_MYFRAME_RESTORE);
    ASSERT_TRUE(program->WaitFor([](const json& s) { return HasWindow(s, "Restore Wizard"); })) << program->Errors();
    TypeInto(Find(program->last, "Restore Wizard", WithId(140, "wxTextCtrl")), image);
    if (!key.empty()) TypeInto(Find(program->State(), "Restore Wizard", WithId(142, "wxTextCtrl")), key);
    Next("Restore Wizard");
    ASSERT_TRUE(program->WaitFor([](const json& s) { return Find(s, "Restore Wizard", WithId(140, "wxListCtrl")); }));
    Next("Restore Wizard");
    ASSERT_TRUE(program->WaitFor([](const json& s) { return Find(s, "Restore Wizard", WithId(143, "wxComboBox")); }));
  }

  // Opens the backup wizard and goes to its destination page.
  void BackupToDestination() {
    Tool(ID_MYFRAME_BACKUP);
    ASSERT_TRUE(program->WaitFor([](const json& s) { return HasWindow(s, "Backup Wizard"); })) << program->Errors();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Next("Backup Wizard");
    ASSERT_TRUE(program->WaitFor([](const json& s) { return Find(s, "Backup Wizard", WithId(140, "wxTextCtrl")); }));
  }
  void CancelWizard(const std::string& wizard) {
    Click(Find(program->State(), wizard, WithId(wxID_CANCEL)));
    ASSERT_TRUE(program->WaitFor([&](const json& s) { return !HasWindow(s, wizard); }));
  }
  void CloseProgram() {
    const json state = program->State();
    const json* frame = Find(state, "trovex", [](const json& w) { return w.contains("title"); });
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ("ok", program->Command("close " + (*frame)["ptr"].get<std::string>()));
    EXPECT_EQ(0, program->Exit(std::chrono::seconds(30))) << program->Errors();
  }

  void Click(const json* window, int dx = -1, int dy = -1) {
    ASSERT_NE(window, nullptr);
    EXPECT_EQ("ok", program->Command("click " + Point((*window)["rect"], dx, dy)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  void Key(const std::string& key) {
    EXPECT_EQ("ok", program->Command("key " + key));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Replaces the text of a field with `text`, typed.
  void TypeInto(const json* field, const std::string& text) {
    ASSERT_NE(field, nullptr);
    const std::string address = (*field)["ptr"];
    const bool password = (*field).value("password", false);
    Click(field);
    Key("ctrl-a");
    EXPECT_EQ("ok", program->Command("type " + text));
    // Typing takes its time: the field is read back (a key field cannot be).
    if (password) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      return;
    }
    EXPECT_TRUE(program->WaitFor([&](const json& s) {
      for (const json& w : s["windows"])
        if (w["ptr"] == address) return w.value("value", std::string()) == text;
      return false;
    })) << text;
  }
  void Tool(int id) {
    const json state = program->State();
    const json* bar = Find(state, "trovex", WithClass("wxToolBar"));
    ASSERT_NE(bar, nullptr);
    for (const json& tool : (*bar)["tools"])
      if (tool["id"] == id) {
        EXPECT_EQ("ok", program->Command("click " + Point(tool["rect"])));
        return;
      }
    ADD_FAILURE() << "no tool " << id << " in " << bar->dump();
  }
  // Waits for a message box, saves it, and answers it with `key`; its text.
  std::string AnswerMessage(const std::string& name, const std::string& key, int seconds = 60) {
    if (!program->WaitFor([](const json& s) { return !OpenMessage(s).empty(); }, seconds)) return "";
    const std::string message = OpenMessage(program->last);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ShotScreen(name);
    // The box is centred on the screen, its keys go where the pointer is.
    program->Command("point 640 512");
    Key(key);
    EXPECT_TRUE(program->WaitFor([&](const json& s) { return OpenMessage(s) != message; }, 10)) << message;
    // The dialog the box was over comes back on top.
    const json& open = program->last["dialogs"];
    if (!open.empty() && !open.back().contains("message")) {
      // It may end meanwhile (a stopped job's progress dialog): then it is gone.
      const std::string dialog = open.back()["ptr"].get<std::string>();
      if (program->Command("raise " + dialog) != "ok") {
        const json now = program->State();
        for (const json& d : now["dialogs"]) EXPECT_NE(d["ptr"], dialog) << "could not raise it";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return message;
  }
  void ShotScreen(const std::string& name) {
    testsupport::RunProgram({"import", "-window", "root", shotFolder + "/" + name + ".png"}, testsupport::Errors::kMerge);
    shots.push_back(name);
  }
  // Presses the wizard's "Next"/"Finish" and waits for the page to change.
  void Next(const std::string& wizard) {
    const json state = program->State();
    const json* next = Find(state, wizard, WithId(wxID_FORWARD));
    ASSERT_NE(next, nullptr);
    ASSERT_TRUE((*next)["enabled"].get<bool>()) << wizard;
    Click(next);
  }

  testsupport::TestMachine machine{"filesystems"};
  uitest::ScopedHome home;
  std::unique_ptr<Program> program;
  std::string shotFolder;
  std::vector<std::string> shots;
};

std::string ScreenshotFolder(const std::string& language) {
  const char* folder = std::getenv("TROVEX_SCREENSHOT_DIR");
  return std::string(folder ? folder : ".") + "/e2e/" + language;
}

// A language the run is made in: its locale and the catalog the program
// carries for it (none for English).
struct Language {
  const char* tag;
  const char* locale;
  const char* catalog;
};
// Names the run in test listings by its language alone.
void PrintTo(const Language& language, std::ostream* out) { *out << language.tag; }

class EndToEndLanguageTest : public EndToEndWindowTest, public ::testing::WithParamInterface<Language> {
 protected:
  void SetUp() override {
    EndToEndWindowTest::SetUp();
    if (GetParam().catalog != nullptr) {
      catalog = uitest::EmbeddedCatalog(GetParam().catalog);
      ASSERT_TRUE(catalog.ok) << GetParam().catalog;
    }
  }
  // The text as the program shows it in this language.
  std::string T(const std::string& english) const {
    auto it = catalog.entries.find(english);
    return it == catalog.entries.end() || it->second.empty() ? english : it->second;
  }
  // Saves the window and checks what it shows: every label fits its window,
  // and in a translated run no label is an English text the catalog
  // translates.
  void Look(const std::string& title, const std::string& name) {
    Shot(title, name);
    const json state = program->State();
    for (const json& w : state["windows"]) {
      if (!Within(state, w, title) || w.contains("title")) continue;
      const std::string cls = w["class"];
      if (cls != "wxStaticText" && cls != "wxButton" && cls != "wxCheckBox" && cls != "wxRadioButton") continue;
      const std::string label = w["label"];
      if (label.empty()) continue;
      EXPECT_GE(w["rect"][2].get<int>(), w["best"][0].get<int>()) << name << ": \"" << label << "\" is cut off";
      EXPECT_GE(w["rect"][3].get<int>(), w["best"][1].get<int>()) << name << ": \"" << label << "\" is cut off";
      if (catalog.ok) {
        std::string plain = label;
        auto it = catalog.entries.find(plain);
        if (it == catalog.entries.end()) it = catalog.entries.find("&" + plain);
        EXPECT_FALSE(it != catalog.entries.end() && !it->second.empty() && it->second != it->first)
            << name << ": \"" << label << "\" is not translated";
      }
    }
  }

  uitest::MoCatalog catalog;
};

TEST_P(EndToEndLanguageTest, ADiskIsBackedUpCheckedAndRestoredWithItsLayoutOntoTheBlankDisk) {
  const std::string backupWizard = T("Backup Wizard"), restoreWizard = T("Restore Wizard"), checkImage = T("Check Image");
  const std::string finish = T("&Finish");
  Start(GetParam().locale, ScreenshotFolder(GetParam().tag));
  const std::string image = machine / "images/disk0.hpi";
  Look("trovex", "main_window");

  // Backup: the first disk, whole, compressed.
  Tool(ID_MYFRAME_BACKUP);
  ASSERT_TRUE(program->WaitFor([&](const json& s) { return HasWindow(s, backupWizard); })) << program->Errors();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Look(backupWizard, "backup_source");
  Next(backupWizard);
  ASSERT_TRUE(program->WaitFor([&](const json& s) { return Find(s, backupWizard, WithId(140, "wxTextCtrl")); }));
  TypeInto(Find(program->last, backupWizard, WithId(140, "wxTextCtrl")), image);
  Look(backupWizard, "backup_destination");
  Next(backupWizard);
  ASSERT_TRUE(program->WaitFor([&](const json& s) { return Find(s, backupWizard, WithId(140, "wxCheckBox")); }));
  const json* compress = Find(program->last, backupWizard, WithId(140, "wxCheckBox"));
  if (!(*compress)["value"].get<bool>()) Click(compress);
  EXPECT_TRUE(program->WaitFor([&](const json& s) {
    const json* box = Find(s, backupWizard, WithId(140, "wxCheckBox"));
    return box != nullptr && (*box)["value"].get<bool>();
  }));
  Look(backupWizard, "backup_settings");
  Next(backupWizard);
  ASSERT_TRUE(program->WaitFor([&](const json& s) {
    const json* next = Find(s, backupWizard, WithId(wxID_FORWARD));
    return next != nullptr && (*next)["label"] == finish;
  }));
  Look(backupWizard, "backup_confirm");
  Next(backupWizard);
  EXPECT_EQ(T(kNote), AnswerMessage("backup_note", "alt-y"));
  EXPECT_EQ(T("Task completed successfully."), AnswerMessage("backup_result", "return", 120)) << program->Errors();
  ASSERT_TRUE(std::filesystem::exists(image));

  // Check: the image just made.
  Tool(ID_MYFRAME_CHECK_IMAGE);
  ASSERT_TRUE(program->WaitFor([&](const json& s) { return HasWindow(s, checkImage); }));
  TypeInto(Find(program->last, checkImage, WithId(140, "wxTextCtrl")), image);
  ASSERT_TRUE(program->WaitFor([&](const json& s) {
    const json* check = Find(s, checkImage, WithId(146));
    return check != nullptr && (*check)["enabled"].get<bool>();
  }));
  Look(checkImage, "check_image");
  Click(Find(program->last, checkImage, WithId(146)));
  EXPECT_EQ(T("Checking image completed. No errors found."), AnswerMessage("check_result", "return", 120));
  Click(Find(program->State(), checkImage, WithId(wxID_OK)));
  ASSERT_TRUE(program->WaitFor([&](const json& s) { return !HasWindow(s, checkImage); }));

  // Restore: the image with its layout onto the blank disk.
  Tool(ID_MYFRAME_RESTORE);
  ASSERT_TRUE(program->WaitFor([&](const json& s) { return HasWindow(s, restoreWizard); }));
  TypeInto(Find(program->last, restoreWizard, WithId(140, "wxTextCtrl")), image);
  Look(restoreWizard, "restore_source");
  Next(restoreWizard);
  ASSERT_TRUE(program->WaitFor([&](const json& s) { return Find(s, restoreWizard, WithId(140, "wxListCtrl")); }));
  Look(restoreWizard, "restore_version");
  Next(restoreWizard);
  ASSERT_TRUE(program->WaitFor([&](const json& s) { return Find(s, restoreWizard, WithId(143, "wxComboBox")); }));
  // The blank disk is the last one offered.
  const json* disks = Find(program->last, restoreWizard, WithId(143, "wxComboBox"));
  ASSERT_NE(disks, nullptr);
  const int steps = static_cast<int>((*disks)["items"].size()) - 1 - (*disks)["selection"].get<int>();
  Click(disks);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The click gives the box the focus; the arrow keys move its choice.
  for (int step = 0; step < steps; ++step) Key("down");
  ASSERT_TRUE(program->WaitFor([&](const json& s) {
    const json* disks = Find(s, restoreWizard, WithId(143, "wxComboBox"));
    return disks != nullptr && (*disks)["selection"].get<int>() + 1 == static_cast<int>((*disks)["items"].size());
  })) << program->last.dump();
  const json* layout = Find(program->last, restoreWizard, WithId(141, "wxCheckBox"));
  ASSERT_NE(layout, nullptr);
  EXPECT_TRUE((*layout)["value"].get<bool>());
  Look(restoreWizard, "restore_destination");
  // The resize workshop on the plan, looked at and left as it was.
  const std::string workshop = T("Resize Workshop");
  Click(Find(program->State(), restoreWizard, WithId(142, "wxButton")));
  ASSERT_TRUE(program->WaitFor([&](const json& s) { return Find(s, workshop, WithId(wxID_CANCEL)); }))
      << program->Errors();
  Look(workshop, "resize_workshop");
  Click(Find(program->last, workshop, WithId(wxID_CANCEL)));
  ASSERT_TRUE(program->WaitFor([&](const json& s) { return !HasWindow(s, workshop); }));
  Next(restoreWizard);
  ASSERT_TRUE(program->WaitFor([&](const json& s) {
    const json* next = Find(s, restoreWizard, WithId(wxID_FORWARD));
    return next != nullptr && (*next)["label"] == finish;
  })) << (ShotScreen("failed"), program->last["dialogs"].dump());
  Look(restoreWizard, "restore_confirm");
  Next(restoreWizard);
  EXPECT_FALSE(AnswerMessage("restore_question", "alt-y").empty());
  // The restored disk was the system disk's copy: the note on policies follows.
  EXPECT_EQ(0u, AnswerMessage("restore_result", "return", 120).rfind(T("Task completed successfully."), 0))
      << program->Errors();
  WriteIndex(GetParam().tag);

  // Closed as a user closes it.
  CloseProgram();

  // The disks, by tools of their own.
  EXPECT_EQ(Layout(machine / "disk0.img"), Layout(machine / "disk2.img"));
  testsupport::TempFolder scratch("e2e");
  for (const FileSystem& fs : kFileSystems) {
    std::string fault, ignored;
    const std::string restored = Contents(machine / "disk2.img", fs, scratch.path(), fault);
    EXPECT_EQ("", fault) << fs.kind << " at " << fs.start;
    const std::string source = Contents(machine / "disk0.img", fs, scratch.path(), ignored);
    EXPECT_EQ(std::string::npos, source.find("e3b0c44298fc1c149afbf4c8996fb924")) << "nothing read from " << fs.kind;
    EXPECT_EQ(source, restored) << fs.kind << " at " << fs.start;
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, EndToEndLanguageTest,
                         ::testing::Values(Language{"en", "en_US.UTF-8", nullptr},
                                           Language{"zh_CN", "zh_CN.UTF-8", "TROVEX_ZH_CN"},
                                           Language{"zh_TW", "zh_TW.UTF-8", "TROVEX_ZH_TW"}),
                         [](const ::testing::TestParamInfo<Language>& info) { return std::string(info.param.tag); });

// A long backup stopped from its progress dialog, over an image made with
// the command-line driver (compressed, with a key): the question answered
// Yes, the job ends as a user abort and the image it would have replaced is
// left as it was, with nothing beside it.
class EndToEndStopTest : public EndToEndLanguageTest {};

TEST_P(EndToEndStopTest, ALongBackupIsStoppedAndTheImageItWouldReplaceStaysAsItWas) {
  const std::string backupWizard = T("Backup Wizard"), progress = T("Create image...");
  AddLargeDisk();
  const std::string image = machine / "images/old.hpi";
  int status = -1;
  const std::string made = Driver("backup 1 " + testsupport::ShellQuote(image) + " --compress 1 --key 'right key'", &status);
  ASSERT_EQ(0, status) << made;
  const std::string before = Checksum(image);
  Start(GetParam().locale, ScreenshotFolder(std::string(GetParam().tag) + "-stop"));
  ASSERT_EQ("ok", program->Command("slow 20 *physicaldrive3"));

  Tool(ID_MYFRAME_BACKUP);
  ASSERT_TRUE(program->WaitFor([&](const json& s) { return Find(s, backupWizard, WithId(140, "wxComboBox")); }))
      << program->Errors();
  ChooseLast(backupWizard, 140);
  EXPECT_NE(std::string::npos,
            (*Find(program->last, backupWizard, WithId(140, "wxComboBox")))["items"].back().get<std::string>().find(
                "Trovex Large Disk"));
  Look(backupWizard, "backup_source_large_disk");
  Next(backupWizard);
  ASSERT_TRUE(program->WaitFor([&](const json& s) { return Find(s, backupWizard, WithId(140, "wxTextCtrl")); }));
  TypeInto(Find(program->last, backupWizard, WithId(140, "wxTextCtrl")), image);
  Next(backupWizard);
  std::string overwrite = T("File %s already exists, overwrite it?");
  overwrite.replace(overwrite.find("%s"), 2, image);
  EXPECT_EQ(overwrite, AnswerMessage("overwrite_question", "alt-y"));
  ASSERT_TRUE(program->WaitFor([&](const json& s) { return Find(s, backupWizard, WithId(140, "wxCheckBox")); }));
  Next(backupWizard);
  ASSERT_TRUE(AtFinish(backupWizard, T("&Finish")));
  Next(backupWizard);
  EXPECT_EQ(T(kNote), AnswerMessage("backup_note", "alt-y"));

  // The progress dialog, while the job runs.
  ASSERT_TRUE(program->WaitFor([&](const json& s) {
    const json* cancel = Find(s, progress, WithId(wxID_CANCEL));
    return cancel != nullptr && (*cancel)["enabled"].get<bool>();
  })) << program->Errors();
  // Once a second of it has gone by, as the elapsed time shows it.
  EXPECT_TRUE(program->WaitFor([&](const json& s) {
    return Find(s, progress, [](const json& w) {
             const std::string label = w["label"];
             return w["class"] == "wxStaticText" && label.size() == 7 && label[1] == ':' && label[4] == ':' &&
                    label != "0:00:00";
           }) != nullptr;
  })) << program->last.dump();
  Look(progress, "progress");
  Click(Find(program->last, progress, WithId(wxID_CANCEL)));
  EXPECT_EQ(T("Are you sure you want to stop the task?"), AnswerMessage("stop_question", "alt-y"));
  ASSERT_TRUE(program->WaitFor([&](const json& s) { return !HasWindow(s, progress); }, 60)) << program->Errors();
  // No result box follows a stop; the log line says how the job ended.
  const std::string ended = T(", result: ") + T("User abort");
  EXPECT_TRUE(program->WaitFor([&](const json& s) {
    return OpenMessage(s).empty() && Find(s, "trovex", [&](const json& w) {
             return w["class"] == "wxTextCtrl" && w.value("value", std::string()).find(ended) != std::string::npos;
           });
  })) << program->last.dump();
  Look("trovex", "main_window_after_stop");
  WriteIndex(std::string(GetParam().tag) + "-stop");
  CloseProgram();

  EXPECT_EQ(before, Checksum(image));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(machine / "images"))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(std::vector<std::string>{"old.hpi"}, left);
  // The old image still opens, with its key, as the driver reads it.
  const std::string verified = Driver("verify " + testsupport::ShellQuote(image) + " --key 'right key'", &status);
  EXPECT_EQ(0, status) << verified;
}

INSTANTIATE_TEST_SUITE_P(Languages, EndToEndStopTest,
                         ::testing::Values(Language{"en", "en_US.UTF-8", nullptr},
                                           Language{"zh_CN", "zh_CN.UTF-8", "TROVEX_ZH_CN"}),
                         [](const ::testing::TestParamInfo<Language>& info) { return std::string(info.param.tag); });

// The hook stays off unless asked for, and listens only to a folder no one
// else can write into.
TEST(AutomationHookTest, OnlyAPrivateFolderSwitchesItOn) {
  testsupport::TempFolder folder("automation");
  const std::string open = folder / "open", own = folder / "own";
  ::mkdir(open.c_str(), 0777);
  ::chmod(open.c_str(), 0777);
  ::mkdir(own.c_str(), 0700);
  ::unsetenv("TROVEX_AUTOMATION");
  EXPECT_FALSE(StartAutomationHook());
  for (const std::string& refused : {open, folder / "missing", folder.path() + "/own/../open"}) {
    ::setenv("TROVEX_AUTOMATION", refused.c_str(), 1);
    EXPECT_FALSE(StartAutomationHook()) << refused;
  }
  ::setenv("TROVEX_AUTOMATION", own.c_str(), 1);
  EXPECT_TRUE(StartAutomationHook());
  StopAutomationHook();
  ::unsetenv("TROVEX_AUTOMATION");
}

// One partition backed up alone, then restored over a volume of another
// disk: the volume holds the partition's file system, checked by its fsck
// and read back by mtools, and only that partition's entry changes.
TEST_F(EndToEndWindowTest, OnePartitionIsBackedUpAndRestoredOverAVolumeOfAnotherDisk) {
  const std::string image = machine / "images/partition1.hpi";
  const std::string table = Layout(machine / "disk1.img");
  Start("en_US.UTF-8", ScreenshotFolder("partition"));

  Tool(ID_MYFRAME_BACKUP);
  ASSERT_TRUE(program->WaitFor([](const json& s) { return !TreeItemsOf(s).empty(); })) << program->Errors();
  // Every other partition of the first disk unchecked.
  for (const json& item : TreeItemsOf(program->last))
    if (item["state"] == 1 && item["text"].get<std::string>().rfind("Partition 1,", 0) != 0)
      ClickTreeBox("Backup Wizard", 141, item["text"]);
  for (const json& item : TreeItemsOf(program->State()))
    EXPECT_EQ(item["text"].get<std::string>().rfind("Partition 1,", 0) == 0, item["state"] == 1) << item.dump();
  Shot("Backup Wizard", "backup_source_one_partition");
  FinishBackup(image, "backup_confirm_one_partition");

  RestoreToDiskDestination(image);
  const json* layout = Find(program->last, "Restore Wizard", WithId(141, "wxCheckBox"));
  if (layout != nullptr && (*layout)["value"].get<bool>()) {
    Click(layout);
    ASSERT_TRUE(program->WaitFor([](const json& s) {
      const json* box = Find(s, "Restore Wizard", WithId(141, "wxCheckBox"));
      return box != nullptr && !(*box)["value"].get<bool>();
    }));
  }
  // The system disk is offered, but its system partition has no check box.
  ChooseItem("Restore Wizard", 143, "Trovex Test Disk 0");
  bool sawSystem = false;
  for (const json& item : TreeItems(program->State(), "Restore Wizard", 144)) {
    if (item["text"].get<std::string>().find("(C:)") == std::string::npos) continue;
    sawSystem = true;
    EXPECT_EQ(-1, item["state"]) << item.dump();
  }
  EXPECT_TRUE(sawSystem) << program->last.dump();
  Shot("Restore Wizard", "restore_destination_system_disk");
  ChooseItem("Restore Wizard", 143, "Trovex USB Stick");
  for (const json& item : TreeItems(program->State(), "Restore Wizard", 140))
    if (item["text"].get<std::string>().rfind("Partition 1,", 0) == 0 && item["state"] != 1)
      ClickTreeBox("Restore Wizard", 140, "Partition 1,");
  ClickTreeBox("Restore Wizard", 144, "Partition 3,");
  Shot("Restore Wizard", "restore_destination_partition");
  Next("Restore Wizard");
  ASSERT_TRUE(AtFinish("Restore Wizard", "&Finish")) << (ShotScreen("failed"), program->last["dialogs"].dump());
  Shot("Restore Wizard", "restore_confirm_partition");
  Next("Restore Wizard");
  EXPECT_FALSE(AnswerMessage("restore_question", "alt-y").empty());
  EXPECT_EQ(0u, AnswerMessage("restore_result", "return", 120).rfind("Task completed successfully.", 0))
      << program->Errors();
  WriteIndex("partition");
  CloseProgram();

  // The partition took the restored one's length, as a smaller partition
  // restored into a larger one does; the rest of the table is as it was.
  json expected = json::parse(table);
  expected["partitions"][2]["size"] = kFileSystems[0].sectors;
  EXPECT_EQ(expected.dump(), Layout(machine / "disk1.img"));
  testsupport::TempFolder scratch("e2e");
  std::string fault, ignored;
  const std::string restored = Contents(machine / "disk1.img", {"fat", 55296, kFileSystems[0].sectors}, scratch.path(), fault);
  EXPECT_EQ("", fault);
  EXPECT_EQ(Contents(machine / "disk0.img", kFileSystems[0], scratch.path(), ignored), restored);
}

// A volume image (the program reads them, its backups make disk images:
// this one is written as the restore tests write theirs) restored through
// the wizard's volume page: the system volume and the volumes too small for
// it cannot be checked; the stick's data volume then holds the file system,
// checked by its fsck and read back by mtools, the tables untouched.
TEST_F(EndToEndWindowTest, AVolumeImageIsRestoredIntoAVolume) {
  const FileSystem& fat = kFileSystems[0];
  const std::string image = machine / "images/volume.hpi";
  ASSERT_EQ(0u, restoretest::WriteVolumeImage(machine / "disk0.img", fat.start * 512, fat.sectors * 512,
                                              Utf8ToWide(image)));
  const std::string tables = Layout(machine / "disk0.img") + Layout(machine / "disk1.img");
  Start("en_US.UTF-8", ScreenshotFolder("volume"));

  Tool(ID_MYFRAME_RESTORE);
  ASSERT_TRUE(program->WaitFor([](const json& s) { return HasWindow(s, "Restore Wizard"); })) << program->Errors();
  TypeInto(Find(program->last, "Restore Wizard", WithId(140, "wxTextCtrl")), image);
  Next("Restore Wizard");
  ASSERT_TRUE(program->WaitFor([](const json& s) { return Find(s, "Restore Wizard", WithId(140, "wxListCtrl")); }));
  Next("Restore Wizard");
  // The volume page: its destination list.
  ASSERT_TRUE(program->WaitFor([](const json& s) {
    const json* list = Find(s, "Restore Wizard", WithId(141));
    return list != nullptr && list->contains("rows") && !(*list)["rows"].empty();
  })) << program->last.dump();
  const json destinations = (*Find(program->last, "Restore Wizard", WithId(141)))["rows"];
  const json* data = nullptr;
  for (const json& row : destinations) {
    const std::string name = row["cells"][0];
    if (name.find("(C:)") != std::string::npos) EXPECT_FALSE(row["enabled"].get<bool>()) << "the system volume";
    if (name.find("(E:)") != std::string::npos) data = &row;
  }
  ASSERT_NE(data, nullptr) << destinations.dump();
  EXPECT_TRUE((*data)["enabled"].get<bool>());
  const json& r = (*data)["rect"];
  EXPECT_EQ("ok", program->Command("click " + std::to_string(r[0].get<int>() + 8) + " " +
                                   std::to_string(r[1].get<int>() + r[3].get<int>() / 2)));
  ASSERT_TRUE(program->WaitFor([](const json& s) {
    const json* next = Find(s, "Restore Wizard", WithId(wxID_FORWARD));
    return next != nullptr && (*next)["enabled"].get<bool>();
  }));
  Shot("Restore Wizard", "restore_volume_destination");
  Next("Restore Wizard");
  ASSERT_TRUE(AtFinish("Restore Wizard", "&Finish"));
  Shot("Restore Wizard", "restore_volume_confirm");
  Next("Restore Wizard");
  EXPECT_FALSE(AnswerMessage("restore_question", "alt-y").empty());
  EXPECT_EQ(0u, AnswerMessage("restore_result", "return", 120).rfind("Task completed successfully.", 0))
      << program->Errors();
  WriteIndex("volume");
  CloseProgram();

  EXPECT_EQ(tables, Layout(machine / "disk0.img") + Layout(machine / "disk1.img"));
  testsupport::TempFolder scratch("e2e");
  std::string fault, ignored;
  const std::string restored = Contents(machine / "disk1.img", {"fat", 55296, fat.sectors}, scratch.path(), fault);
  EXPECT_EQ("", fault);
  EXPECT_EQ(Contents(machine / "disk0.img", fat, scratch.path(), ignored), restored);
}

// What a user is refused: a backup over an existing image (answered No),
// an image on the disk being backed up, a check with the wrong key; a disk
// image finds neither a smaller disk nor the system disk offered. None of
// them writes a byte.
TEST_F(EndToEndWindowTest, RefusalsLeaveEverythingAsItWas) {
  const std::string image = machine / "images/disk1.hpi";
  int status = -1;
  const std::string made = Shell("TROVEX_MACHINE=" + testsupport::ShellQuote(machine.Description()) + " " +
                                     testsupport::BinaryDir() + "/tests/tools/trovex-driver backup 1 " +
                                     testsupport::ShellQuote(image) + " --compress 1 --key 'right key' 2>&1",
                                 &status);
  ASSERT_EQ(0, status) << made;
  const std::string whole = machine / "images/disk0.hpi";
  Shell("TROVEX_MACHINE=" + testsupport::ShellQuote(machine.Description()) + " " +
            testsupport::BinaryDir() + "/tests/tools/trovex-driver backup 0 " + testsupport::ShellQuote(whole) + " 2>&1",
        &status);
  ASSERT_EQ(0, status);
  const std::string disk1 = Shell("sha256sum < " + testsupport::ShellQuote(machine / "disk1.img"));
  const std::string before = Shell("sha256sum < " + testsupport::ShellQuote(image));
  const std::string disk0 = Shell("sha256sum < " + testsupport::ShellQuote(machine / "disk0.img"));
  Start("en_US.UTF-8", ScreenshotFolder("refusals"));

  BackupToDestination();
  TypeInto(Find(program->last, "Backup Wizard", WithId(140, "wxTextCtrl")), image);
  Next("Backup Wizard");
  EXPECT_EQ("File " + image + " already exists, overwrite it?", AnswerMessage("refusal_existing_file", "alt-n"));
  EXPECT_TRUE(Find(program->State(), "Backup Wizard", WithId(140, "wxTextCtrl")) != nullptr);

  const std::string onSource = machine / "droot/disk0.hpi";
  TypeInto(Find(program->State(), "Backup Wizard", WithId(140, "wxTextCtrl")), onSource);
  Next("Backup Wizard");
  EXPECT_EQ("Image file should not be on the selected source disk/partitions",
            AnswerMessage("refusal_image_on_source", "return"));
  CancelWizard("Backup Wizard");
  EXPECT_FALSE(std::filesystem::exists(onSource));

  Tool(ID_MYFRAME_CHECK_IMAGE);
  ASSERT_TRUE(program->WaitFor([](const json& s) { return HasWindow(s, "Check Image"); }));
  TypeInto(Find(program->last, "Check Image", WithId(140, "wxTextCtrl")), image);
  TypeInto(Find(program->State(), "Check Image", WithId(142, "wxTextCtrl")), "wrong key");
  ASSERT_TRUE(program->WaitFor([](const json& s) {
    const json* check = Find(s, "Check Image", WithId(146));
    return check != nullptr && (*check)["enabled"].get<bool>();
  }));
  Click(Find(program->last, "Check Image", WithId(146)));
  EXPECT_EQ(0u, AnswerMessage("refusal_wrong_key", "return", 60).rfind("Checking image failed, ", 0));
  Click(Find(program->State(), "Check Image", WithId(wxID_OK)));
  ASSERT_TRUE(program->WaitFor([](const json& s) { return !HasWindow(s, "Check Image"); }));
  // The whole first disk onto the 64 MB stick, with its layout.
  RestoreToDiskDestination(whole);
  // Neither the 64 MB stick, too small for the image, nor the system disk
  // is offered: only the blank disk.
  const json* disks = Find(program->last, "Restore Wizard", WithId(143, "wxComboBox"));
  ASSERT_NE(disks, nullptr);
  EXPECT_EQ(json::array({"Disk 2, Trovex Blank Disk, 320 MB"}), (*disks)["items"]);
  Shot("Restore Wizard", "refusal_small_destination");
  CancelWizard("Restore Wizard");

  // The encrypted image restored with the wrong key: the wizard takes the
  // key, the restore refuses it, and the blank disk stays blank.
  const std::string blank = Checksum(machine / "disk2.img");
  RestoreToDiskDestination(image, "wrong key");
  ChooseLast("Restore Wizard", 143);
  EXPECT_EQ("Disk 2, Trovex Blank Disk, 320 MB",
            (*Find(program->last, "Restore Wizard", WithId(143, "wxComboBox")))["items"].back());
  Next("Restore Wizard");
  ASSERT_TRUE(AtFinish("Restore Wizard", "&Finish"));
  Next("Restore Wizard");
  EXPECT_FALSE(AnswerMessage("refusal_restore_question", "alt-y").empty());
  const std::string refused = AnswerMessage("refusal_restore_wrong_key", "return", 60);
  EXPECT_EQ(0u, refused.rfind("Task failed, Invalid encryption key(", 0)) << refused << program->Errors();
  WriteIndex("refusals");
  CloseProgram();
  EXPECT_EQ(disk1, Shell("sha256sum < " + testsupport::ShellQuote(machine / "disk1.img")));

  EXPECT_EQ(before, Shell("sha256sum < " + testsupport::ShellQuote(image)));
  EXPECT_EQ(disk0, Shell("sha256sum < " + testsupport::ShellQuote(machine / "disk0.img")));
  EXPECT_EQ(blank, Checksum(machine / "disk2.img"));
}

// A logical drive backed up and restored by right clicks on the disk map:
// "Backup Partition" on the ext3 drive of the first disk (behind the
// extended partition, so the map's place and the table's number differ)
// makes an image of that partition alone, as the driver reads it; "Restore
// Partition" on a logical drive of the blank disk, partitioned for it, puts
// it there. The numbers come from sfdisk; the restored file system is
// checked by its fsck and its files read back.
TEST_F(EndToEndWindowTest, ALogicalDriveIsBackedUpAndRestoredByRightClicksOnTheMap) {
  int status = -1;
  const std::string made = Shell("printf 'label: dos\\nlabel-id: 0x10c41d00\\nstart=2048, size=8192, type=83\\n"
                                 "start=10240, size=120000, type=5\\nstart=12288, size=40960, type=83\\n"
                                 "start=55296, size=40960, type=83\\n' | sfdisk -q --no-reread --no-tell-kernel " +
                                     testsupport::ShellQuote(machine / "disk2.img") + " 2>&1",
                                 &status);
  ASSERT_EQ(0, status) << made;
  // sfdisk's own view: the ext3 drive is node 7 of the first disk, the
  // blank disk's second logical drive node 6.
  const auto records = [](const std::string& image) {
    std::map<long long, testsupport::OracleRecord> byStart;
    for (const testsupport::OracleRecord& r : testsupport::OracleRecords(testsupport::SfdiskTable(image), true)) {
      byStart[static_cast<long long>(r.start)] = r;
      for (const testsupport::OracleRecord& l : r.children) byStart[static_cast<long long>(l.start)] = l;
    }
    return byStart;
  };
  const FileSystem& ext3 = kFileSystems[5];
  const testsupport::OracleRecord source = records(machine / "disk0.img")[ext3.start * 512];
  const testsupport::OracleRecord destination = records(machine / "disk2.img")[55296ll * 512];
  ASSERT_TRUE(source.logical && destination.logical);
  ASSERT_NE(source.number, source.index);
  const std::string image = machine / "images/logical.hpi";
  const std::string blankFirst = Shell("dd if=" + testsupport::ShellQuote(machine / "disk2.img") +
                                       " bs=512 skip=12288 count=40960 status=none | sha256sum");
  Start("en_US.UTF-8", ScreenshotFolder("logical"));
  ASSERT_TRUE(program->WaitFor([&](const json& s) { return MapBox(s, 0, ext3.start * 512) != nullptr; }))
      << program->last.dump();
  Shot("trovex", "disk_map");

  ContextMenu(0, ext3.start * 512, 2);
  ASSERT_TRUE(program->WaitFor([](const json& s) { return !TreeItemsOf(s).empty(); })) << program->Errors();
  // Only the right-clicked drive is checked, named as the map places it.
  const std::string sourceText = "Partition " + std::to_string(source.index) + ",";
  int checked = 0;
  for (const json& item : TreeItemsOf(program->last)) {
    if (item["state"] != 1) continue;
    ++checked;
    EXPECT_EQ(0u, item["text"].get<std::string>().rfind(sourceText, 0)) << item.dump();
  }
  EXPECT_EQ(1, checked) << TreeItemsOf(program->last).dump();
  Shot("Backup Wizard", "backup_source_logical");
  FinishBackup(image, "backup_confirm_logical");
  // The job's log line names the drive as the map does.
  EXPECT_TRUE(program->WaitFor([&](const json& s) {
    return Find(s, "trovex", [&](const json& w) {
             return w["class"] == "wxTextCtrl" &&
                    w.value("value", std::string()).find("Backup Disk 0, Partition " + std::to_string(source.index) +
                                                         " to " + image) != std::string::npos;
           });
  })) << program->last.dump();

  ContextMenu(2, 55296ll * 512, 4);
  ASSERT_TRUE(program->WaitFor([](const json& s) { return Find(s, "Restore Wizard", WithId(140, "wxTextCtrl")); }))
      << program->Errors();
  TypeInto(Find(program->last, "Restore Wizard", WithId(140, "wxTextCtrl")), image);
  Next("Restore Wizard");
  ASSERT_TRUE(program->WaitFor([](const json& s) { return Find(s, "Restore Wizard", WithId(140, "wxListCtrl")); }));
  Next("Restore Wizard");
  ASSERT_TRUE(program->WaitFor([](const json& s) { return Find(s, "Restore Wizard", WithId(143, "wxComboBox")); }));
  // The right-clicked drive is the destination; the image's one partition
  // is the only source that can be checked.
  const std::string destinationText = "Partition " + std::to_string(destination.index) + ",";
  const json destinationItems = TreeItems(program->State(), "Restore Wizard", 144);
  checked = 0;
  for (const json& item : destinationItems) {
    if (item["state"] != 1) continue;
    ++checked;
    EXPECT_EQ(0u, item["text"].get<std::string>().rfind(destinationText, 0)) << item.dump();
  }
  EXPECT_EQ(1, checked) << destinationItems.dump();
  std::string only;
  for (const json& item : TreeItems(program->last, "Restore Wizard", 140))
    if (item["state"] == 0) {
      EXPECT_TRUE(only.empty()) << item.dump();
      only = item["text"];
    }
  ASSERT_EQ(0u, only.rfind(sourceText, 0)) << only;
  ScrollTreeTo("Restore Wizard", 140, only);
  ClickTreeBox("Restore Wizard", 140, only);
  for (const json& item : TreeItems(program->State(), "Restore Wizard", 144))
    EXPECT_EQ(item["text"].get<std::string>().rfind(destinationText, 0) == 0, item["state"] == 1) << item.dump();
  Shot("Restore Wizard", "restore_destination_logical");
  Next("Restore Wizard");
  ASSERT_TRUE(AtFinish("Restore Wizard", "&Finish")) << (ShotScreen("failed"), program->last["dialogs"].dump());
  Shot("Restore Wizard", "restore_confirm_logical");
  Next("Restore Wizard");
  EXPECT_EQ("All data on \r\n\tDisk 2, Partition " + std::to_string(destination.index) +
                "\r\nwill be erased after restore task started.\r\n\r\nAre you sure you want to start the task?",
            AnswerMessage("restore_question", "alt-y"));
  EXPECT_EQ(0u, AnswerMessage("restore_result", "return", 120).rfind("Task completed successfully.", 0))
      << program->Errors();
  WriteIndex("logical");
  CloseProgram();

  // The image holds that partition alone (with the areas outside
  // partitions), by the number sfdisk's table gives it.
  const std::string printed = Driver("info " + testsupport::ShellQuote(image), &status);
  ASSERT_EQ(0, status) << printed;
  const size_t open = printed.find('{');
  const json info = json::parse(open == std::string::npos ? "" : printed.substr(open, printed.find('\n', open) - open),
                                nullptr, false);
  ASSERT_FALSE(info.is_discarded()) << printed;
  EXPECT_EQ(0x80000000u | 1u << (source.number - 1), info["partitionSet"].get<unsigned>()) << info.dump();
  // The drive holds the ext3 file system, checked and read back; the blank
  // disk's other drive is as it was.
  testsupport::TempFolder scratch("e2e");
  std::string fault, ignored;
  const std::string restored = Contents(machine / "disk2.img", {"ext", 55296, ext3.sectors}, scratch.path(), fault);
  EXPECT_EQ("", fault);
  const std::string original = Contents(machine / "disk0.img", ext3, scratch.path(), ignored);
  EXPECT_EQ(std::string::npos, original.find("e3b0c44298fc1c149afbf4c8996fb924")) << "nothing read";
  EXPECT_EQ(original, restored);
  EXPECT_EQ(blankFirst, Shell("dd if=" + testsupport::ShellQuote(machine / "disk2.img") +
                              " bs=512 skip=12288 count=40960 status=none | sha256sum"));
}

// Back, then Next, on the disk destination page of the real program: the
// blank disk the user chose and the plan made for it stay, though a copy of
// the stick, of the image's own layout, is offered too.
TEST_F(EndToEndWindowTest, BackThenNextKeepsTheChosenDiskAndItsPlan) {
  ASSERT_TRUE(testsupport::ReplaceInFile(
      machine.Description(), "\n  ],\n  \"systemVolume\"",
      ",\n    {\"image\": \"disk3.img\", \"friendlyName\": \"Trovex Stick Copy\"}\n  ],\n  \"systemVolume\""));
  std::filesystem::copy_file(machine / "disk1.img", machine / "disk3.img");
  const std::string image = machine / "images/stick.hpi";
  int status = -1;
  const std::string made = Driver("backup 1 " + testsupport::ShellQuote(image), &status);
  ASSERT_EQ(0, status) << made;
  Start("en_US.UTF-8", ScreenshotFolder("back-next"));
  RestoreToDiskDestination(image);
  // The copy of the stick has the image's layout: it is chosen first.
  const json* disks = Find(program->last, "Restore Wizard", WithId(143, "wxComboBox"));
  ASSERT_NE(disks, nullptr);
  EXPECT_NE(std::string::npos,
            (*disks)["items"][(*disks)["selection"].get<int>()].get<std::string>().find("Trovex Stick Copy"));
  ChooseItem("Restore Wizard", 143, "Trovex Blank Disk");
  disks = Find(program->last, "Restore Wizard", WithId(143, "wxComboBox"));
  const std::string chosen = (*disks)["items"][(*disks)["selection"].get<int>()];

  // The plan: the data partition moved 10 MiB towards the disk's end.
  Click(Find(program->State(), "Restore Wizard", WithId(142, "wxButton")));
  ASSERT_TRUE(program->WaitFor([](const json& s) { return Find(s, "Resize Workshop", WithClass("CDiskCtrl")); }))
      << program->Errors();
  const json* control = Find(program->last, "Resize Workshop", WithClass("CDiskCtrl"));
  for (const json& item : (*control)["items"])
    if (item["index"] == 3) EXPECT_EQ("ok", program->Command("dclick " + Point(item["rect"])));
  ASSERT_TRUE(program->WaitFor([](const json& s) { return Find(s, "Resize partition 3", WithId(141)); }));
  // A dialog just opened may still be placed and mapped: the click is made
  // where the field is now, until the field has the keys.
  auto focused = [](const json& s) {
    const json* before = Find(s, "Resize partition 3", WithId(141));
    return before != nullptr && before->value("focus", false);
  };
  for (int tries = 0; tries < 5 && !focused(program->last); ++tries) {
    const json now = program->State();
    Click(Find(now, "Resize partition 3", WithId(141)), 10);
    program->WaitFor(focused, 5);
  }
  ASSERT_TRUE(focused(program->last)) << program->last.dump();
  Key("ctrl-a");
  EXPECT_EQ("ok", program->Command("type 10"));
  Key("tab");
  ASSERT_TRUE(program->WaitFor([](const json& s) {
    const json* before = Find(s, "Resize partition 3", WithId(141));
    return before != nullptr && (*before)["value"] == "10";
  })) << program->last.dump();
  Shot("Resize partition 3", "resize_partition");
  Click(Find(program->State(), "Resize partition 3", WithId(wxID_OK)));
  const std::string step = "Move partition 3 backwards by 10 MB";
  ASSERT_TRUE(program->WaitFor([&](const json& s) {
    const json* list = Find(s, "Resize Workshop", WithId(143));
    return list != nullptr && (*list)["rows"].size() == 1 && (*list)["rows"][0]["cells"][1] == step;
  })) << program->last.dump();
  Shot("Resize Workshop", "resize_workshop_planned");
  Click(Find(program->last, "Resize Workshop", WithId(wxID_OK)));
  ASSERT_TRUE(program->WaitFor([](const json& s) { return !HasWindow(s, "Resize Workshop"); }));

  Click(Find(program->State(), "Restore Wizard", WithId(wxID_BACKWARD)));
  ASSERT_TRUE(program->WaitFor([](const json& s) { return Find(s, "Restore Wizard", WithId(140, "wxListCtrl")); }));
  Next("Restore Wizard");
  ASSERT_TRUE(program->WaitFor([](const json& s) { return Find(s, "Restore Wizard", WithId(143, "wxComboBox")); }));
  disks = Find(program->last, "Restore Wizard", WithId(143, "wxComboBox"));
  EXPECT_EQ(chosen, (*disks)["items"][(*disks)["selection"].get<int>()]);
  Shot("Restore Wizard", "restore_destination_after_back");
  Next("Restore Wizard");
  ASSERT_TRUE(AtFinish("Restore Wizard", "&Finish"));
  const json* summary = Find(program->last, "Restore Wizard", [](const json& w) {
    return w["class"] == "wxTextCtrl" && w.value("value", std::string()).find("To destination:") != std::string::npos;
  });
  ASSERT_NE(summary, nullptr) << program->last.dump();
  const std::string text = (*summary)["value"];
  EXPECT_NE(std::string::npos, text.find(chosen)) << text;
  EXPECT_NE(std::string::npos, text.find(step)) << text;
  Shot("Restore Wizard", "restore_confirm_after_back");
  WriteIndex("back-next");
  CancelWizard("Restore Wizard");
  CloseProgram();
}

}  // namespace
