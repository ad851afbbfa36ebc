// The check-image dialog over images the engine made on a generated machine:
// a good image checks out; one with a flipped data byte fails with the
// engine's code; one cut short is said to be so in the user's language; a wrong key is refused and the right one, typed with
// characters beyond ASCII, opens the image; the key field masks and shows
// its text; a differential chain lists its restore points, and its first row
// checks the full image the chain names; paths are queried as they are
// typed or chosen.
#include <cstring>
#include <filesystem>
#include <fstream>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/filedlg.h>
#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "engine/current_task.h"
#include "engine/support/verify_images.h"
#include "engine/task_result.h"
#include "engine/verify_image.h"
#include "image/diff_chain.h"
#include "support/test_support.h"
#include "ui/app/check_image_dlg.h"
#include "ui/app/language_helper.h"
#include "ui/app/support/engine_jobs.h"
#include "ui/app/support/modal_driver.h"
#include "ui/controls/disk_ctrl.h"
#include "ui/controls/disk_map.h"
#include "ui/controls/display_texts.h"
#include "ui/support/window/window_test.h"

namespace {

const char kKey[] = "schl\xC3\xBC" "ssel";  // "schlüssel" in UTF-8, as the engine stores it

class CheckImageDlgWindowTest : public uitest::WindowTest {
 protected:
  void SetUp() override {
    uitest::WindowTest::SetUp();
    ASSERT_TRUE(machine.ok()) << machine.output();
    frame = new wxFrame(nullptr, wxID_ANY, "trovex", wxPoint(20, 20), wxSize(880, 640));
    frame->Show();
    // As start-up does: the disk control's legend takes its labels here.
    InitDiskMapResources();
    dlg = new CCheckImageDlg(frame, "Check Image");
    dlg->Show();
    ASSERT_TRUE(uitest::PumpUntil([&] { return dlg->IsShownOnScreen(); }));
    uitest::PumpUntilIdle();
  }
  void TearDown() override {
    ResetCurrentTaskCancel();
    uitest::WindowTest::TearDown();
    FreeDiskMapResources();
  }

  template <class T>
  T* Control(int id) {
    return wxDynamicCast(dlg->FindWindow(id), T);
  }
  wxTextCtrl* Path() { return Control<wxTextCtrl>(CCheckImageDlg::ID_IMAGE_PATH); }
  wxTextCtrl* Key() { return Control<wxTextCtrl>(CCheckImageDlg::ID_KEY); }
  wxListCtrl* Versions() { return Control<wxListCtrl>(CCheckImageDlg::ID_VERSIONS); }
  wxButton* CheckButton() { return Control<wxButton>(CCheckImageDlg::ID_CHECK); }
  long Selected() { return Versions()->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); }
  void Select(long row) {
    Versions()->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    uitest::PumpUntilIdle();
  }
  void SetPath(const std::wstring& path) {
    Path()->SetValue(path);
    uitest::PumpUntilIdle();
  }

  // Presses "Check": the progress dialog runs for real (its description is
  // kept), then the result box is answered; returns the result's text.
  wxString RunCheck(wxString* description = nullptr) {
    const size_t before = dialogs().shown().size();
    dialogs().Then([description](wxDialog& progress) {
      if (description) *description = dynamic_cast<wxStaticText*>(progress.GetChildren()[0])->GetLabel();
      return wxID_NONE;
    });
    dialogs().Answer(wxID_OK);
    uitest::Click(CheckButton());
    if (!uitest::PumpUntil([&] { return dialogs().shown().size() == before + 2; }, std::chrono::seconds(60)))
      return "(no result)";
    result = dialogs().shown().back();
    return result.message;
  }

  testsupport::TestMachine machine{"minimal", testsupport::Presented::kYes};
  wxFrame* frame = nullptr;
  CCheckImageDlg* dlg = nullptr;
  uitest::ShownDialog result;
};

TEST_F(CheckImageDlgWindowTest, AGoodImageChecksOut) {
  const std::wstring image = machine.File("disk0.hpi");
  ASSERT_EQ(0u, uitest::BackUpDisk(0, image));
  EXPECT_FALSE(CheckButton()->IsEnabled());
  SetPath(image);
  ASSERT_EQ(1, Versions()->GetItemCount());
  EXPECT_EQ(ImageKindText(false), Versions()->GetItemText(0, 1));
  EXPECT_EQ(0, Selected());
  EXPECT_TRUE(CheckButton()->IsEnabled());
  EXPECT_NE(nullptr, Control<CDiskCtrl>(CCheckImageDlg::ID_DISK)->m_model);
  uitest::SaveScreenshot(dlg, "CheckImageDlg.full_image");

  wxString description;
  EXPECT_EQ("Checking image completed. No errors found.", RunCheck(&description));
  EXPECT_EQ(wxOK | wxCENTRE, result.style & (wxOK | wxCENTRE));
  EXPECT_EQ("Check image: " + wxString(image), description);
  EXPECT_EQ("Checking image...", dialogs().shown()[0].title);
  // The dialog stays, with its choices, for the next check.
  EXPECT_TRUE(dlg->IsShown());
  EXPECT_EQ(0, Selected());
}

TEST_F(CheckImageDlgWindowTest, AFlippedDataByteFailsWithTheEnginesCode) {
  const std::wstring image = machine.File("flipped.hpi");
  ASSERT_EQ(0u, uitest::BackUpDisk(0, image));
  std::vector<uint8_t> bytes = verifytest::ReadFileBytes(machine / "flipped.hpi");
  const std::vector<verifytest::StoredExtent> stored = verifytest::ListStoredExtents(bytes);
  ASSERT_FALSE(stored.empty());
  bytes[stored.back().filePosition + stored.back().storedCount / 2] ^= 0x01;
  verifytest::WriteFileBytes(machine / "flipped.hpi", bytes);
  // What the engine itself answers for this file.
  VerifyImageParams direct;
  direct.imagePath = image;
  uitest::JobDisplayer shown;
  g_TaskDisplayer = &shown;
  const DWORD code = VerifyImage(direct);
  g_TaskDisplayer = nullptr;
  ASSERT_NE(0u, code);

  SetPath(image);
  ASSERT_EQ(1, Versions()->GetItemCount());
  // Under the code, what the check found: damage, not a disk that failed.
  EXPECT_EQ(23u, code);
  EXPECT_EQ(wxString::Format("Checking image failed, %s(23)\r\n\r\nImage %s is damaged: a block of its data does not "
                             "match its checksum(23)",
                             ImageTaskResultText(code), wxString(image)),
            RunCheck());
  EXPECT_EQ(wxOK | wxICON_HAND, result.style & (wxOK | wxICON_HAND));
}

// An image cut inside its data: its header is whole, so its version is
// listed, and the check fails as it opens the file. The box says, in the
// user's language, that the image named is cut short and the size its
// header gives (the file's size less the header's tail copy).
TEST_F(CheckImageDlgWindowTest, AnImageCutShortIsSaidToBeSoInTheUsersLanguage) {
  const std::wstring image = machine.File("cut.hpi");
  ASSERT_EQ(0u, uitest::BackUpDisk(0, image));
  const uint64_t size = std::filesystem::file_size(machine / "cut.hpi");
  std::filesystem::resize_file(machine / "cut.hpi", size / 2);
  SetPath(image);
  ASSERT_EQ(1, Versions()->GetItemCount());
  const wxString path(image);
  const wxString held = wxString::Format("%llu", static_cast<unsigned long long>(size / 2));
  const wxString named = wxString::Format("%llu", static_cast<unsigned long long>(size - 0x10000));
  const struct {
    const char* tag;
    int language;
    wxString words;
  } languages[] = {
      {"en", wxLANGUAGE_ENGLISH_US,
       "Could not initialize image, rc: 1879048194. Image " + path + " is cut short: the file holds " + held +
           " bytes, its header names " + named},
      {"zh_CN", wxLANGUAGE_CHINESE_SIMPLIFIED,
       wxString::FromUTF8("无法初始化镜像，返回码：1879048194。镜像 ") + path + wxString::FromUTF8(" 已被截断：文件仅有 ") +
           held + wxString::FromUTF8(" 字节，而其文件头标明应有 ") + named + wxString::FromUTF8(" 字节")},
  };
  for (const auto& l : languages) {
    SCOPED_TRACE(l.tag);
    CLanguageHelper language(nullptr);
    language.SetConfigFiles(wxEmptyString, wxString::FromUTF8(machine / "language.ini"));
    EXPECT_EQ(l.language != wxLANGUAGE_ENGLISH_US, language.Load(l.language));
    const wxString fixed = wxString::Format(_("Checking image failed, %s(%u)"), ImageTaskResultText(0x70000002),
                                            0x70000002u);
    EXPECT_EQ(fixed + "\r\n\r\n" + l.words, RunCheck());
    EXPECT_EQ(wxOK | wxICON_HAND, result.style & (wxOK | wxICON_HAND));
  }
}

// A damaged copy of the image's header does not fail the check (the other
// copy stands in), but the box says which one, while the image can still be
// mended from the whole one.
TEST_F(CheckImageDlgWindowTest, ADamagedHeaderCopyIsNamedUnderTheCheckPassed) {
  const std::wstring image = machine.File("copies.hpi");
  ASSERT_EQ(0u, uitest::BackUpDisk(0, image));
  const std::vector<uint8_t> good = verifytest::ReadFileBytes(machine / "copies.hpi");
  ASSERT_GT(good.size(), 0x20000u);
  // The file's first and last 64 KiB hold the two copies of its header.
  const struct {
    const char* what;
    size_t at;
    const char* note;
  } cases[] = {
      {"head", 200, "The head copy of the header of image %s is damaged, its tail copy stands in"},
      {"tail", good.size() - 0x10000 + 200, "The tail copy of the header of image %s is damaged"},
  };
  SetPath(image);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad = good;
    bad[c.at] ^= 0x20;
    verifytest::WriteFileBytes(machine / "copies.hpi", bad);
    EXPECT_EQ("Checking image completed. No errors found.\r\n\r\n" + wxString::Format(c.note, wxString(image)),
              RunCheck());
    EXPECT_EQ(wxOK | wxCENTRE, result.style & (wxOK | wxCENTRE));
  }
  verifytest::WriteFileBytes(machine / "copies.hpi", good);
  EXPECT_EQ("Checking image completed. No errors found.", RunCheck());
}

// A sound image at a path of 259 characters and a damaged copy at that path
// and more: the copy is checked itself, so its damage is found.
TEST_F(CheckImageDlgWindowTest, ADamagedImageWhosePathBeginsWithASoundOnesFailsItsCheck) {
  const std::wstring made = machine.File("made.hpi");
  ASSERT_EQ(0u, uitest::BackUpDisk(0, made));
  std::string folder = machine.Folder() + "/" + std::string(100, 'd');
  std::filesystem::create_directories(folder);
  const std::string sound = folder + "/" + std::string(259 - folder.size() - 5, 'n') + ".hpi";
  const std::string damaged = sound + "_copy.hpi";
  std::filesystem::copy_file(machine / "made.hpi", sound);
  std::vector<uint8_t> bytes = verifytest::ReadFileBytes(machine / "made.hpi");
  const std::vector<verifytest::StoredExtent> stored = verifytest::ListStoredExtents(bytes);
  ASSERT_FALSE(stored.empty());
  bytes[stored.back().filePosition + stored.back().storedCount / 2] ^= 0x01;
  verifytest::WriteFileBytes(damaged, bytes);

  SetPath(Utf8ToWide(sound));
  ASSERT_EQ(1, Versions()->GetItemCount());
  EXPECT_EQ("Checking image completed. No errors found.", RunCheck());
  SetPath(Utf8ToWide(damaged));
  ASSERT_EQ(1, Versions()->GetItemCount());
  EXPECT_TRUE(RunCheck().StartsWith("Checking image failed"));
  EXPECT_EQ(wxOK | wxICON_HAND, result.style & (wxOK | wxICON_HAND));
}

TEST_F(CheckImageDlgWindowTest, AWrongKeyIsRefusedAndTheRightOneOpensTheImage) {
  const std::wstring image = machine.File("locked.hpi");
  ASSERT_EQ(0u, uitest::BackUpDisk(0, image, kKey));
  SetPath(image);
  ASSERT_EQ(1, Versions()->GetItemCount());

  uitest::Click(Key());
  ASSERT_TRUE(uitest::PumpUntil([&] { return Key()->HasFocus(); }));
  uitest::TypeText("wrong");
  ASSERT_TRUE(uitest::PumpUntil([&] { return Key()->GetValue() == "wrong"; }));
  EXPECT_EQ(wxString::Format("Checking image failed, Invalid encryption key(%u)", TASK_RESULT_INVALID_KEY), RunCheck());

  // "Show" and back: the text stays, only its display changes.
  Key()->SetValue(wxString::FromUTF8(kKey));
  EXPECT_TRUE(Key()->GetWindowStyleFlag() & wxTE_PASSWORD);
  const wxImage masked = uitest::Snapshot(Key());
  uitest::Click(Control<wxCheckBox>(CCheckImageDlg::ID_SHOW_KEY));
  ASSERT_TRUE(uitest::PumpUntil([&] { return !(Key()->GetWindowStyleFlag() & wxTE_PASSWORD); }));
  EXPECT_EQ(wxString::FromUTF8(kKey), Key()->GetValue());
  EXPECT_TRUE(uitest::PumpUntil([&] { return Key()->HasFocus(); }));
  const wxImage plain = uitest::Snapshot(Key());
  uitest::SaveScreenshot(dlg, "CheckImageDlg.key_shown");
  uitest::Click(Control<wxCheckBox>(CCheckImageDlg::ID_SHOW_KEY));
  ASSERT_TRUE(uitest::PumpUntil([&] { return (Key()->GetWindowStyleFlag() & wxTE_PASSWORD) != 0; }));
  EXPECT_EQ(wxString::FromUTF8(kKey), Key()->GetValue());
  const wxImage maskedAgain = uitest::Snapshot(Key());
  ASSERT_EQ(masked.GetSize(), plain.GetSize());
  ASSERT_EQ(maskedAgain.GetSize(), plain.GetSize());
  const size_t bytes = plain.GetWidth() * plain.GetHeight() * 3;
  EXPECT_NE(0, std::memcmp(masked.GetData(), plain.GetData(), bytes));
  EXPECT_NE(0, std::memcmp(maskedAgain.GetData(), plain.GetData(), bytes));

  // The key's bytes are its UTF-8, whatever the locale.
  EXPECT_EQ("Checking image completed. No errors found.", RunCheck());
}

TEST_F(CheckImageDlgWindowTest, ADifferentialChainListsItsRestorePoints) {
  const std::wstring base = machine.File("chain.hpi");
  ASSERT_EQ(0u, uitest::BackUpDisk(0, base));
  ASSERT_EQ(0u, uitest::BackUpDisk(0, base, nullptr, 1));
  ASSERT_EQ(0u, uitest::BackUpDisk(0, base, nullptr, 1));
  // Under another name in capitals: the chain names its base inside.
  std::filesystem::rename(machine / "chain.hdi", machine / "OTHER.HDI");
  const std::wstring chain = machine.File("OTHER.HDI");

  SetPath(chain);
  ASSERT_EQ(3, Versions()->GetItemCount());
  EXPECT_EQ(ImageKindText(false), Versions()->GetItemText(0, 1));
  EXPECT_EQ(ImageKindText(true), Versions()->GetItemText(1, 1));
  EXPECT_EQ(ImageKindText(true), Versions()->GetItemText(2, 1));
  EXPECT_EQ(2, Selected());
  EXPECT_TRUE(Versions()->HasFocus());
  uitest::SaveScreenshot(dlg, "CheckImageDlg.differential_chain");

  const struct {
    long row;
    std::wstring checked;
  } cases[] = {{0, base}, {1, chain}, {2, chain}};
  for (const auto& c : cases) {
    SCOPED_TRACE("row " + std::to_string(c.row));
    Select(c.row);
    wxString description;
    EXPECT_EQ("Checking image completed. No errors found.", RunCheck(&description));
    EXPECT_EQ("Check image: " + wxString(c.checked), description);
  }

  // No row chosen: nothing happens.
  Versions()->SetItemState(2, 0, wxLIST_STATE_SELECTED);
  const size_t shown = dialogs().shown().size();
  uitest::Click(CheckButton());
  uitest::PumpUntilIdle();
  EXPECT_EQ(shown, dialogs().shown().size());
}

// The list's header over its fitted columns: each typed path fills the
// rows and fits the columns to them, and the header shows their captions at
// the new widths at once, as it would when drawn afresh (no caption left
// standing at its old place, none drawn over another).
TEST_F(CheckImageDlgWindowTest, TheVersionsHeaderShowsTheFittedColumnsAsSoonAsTheRowsAreFilled) {
  const std::wstring base = machine.File("chain.hpi");
  ASSERT_EQ(0u, uitest::BackUpDisk(0, base));
  ASSERT_EQ(0u, uitest::BackUpDisk(0, base, nullptr, 1));
  // The header is the list's child along its top edge.
  wxWindow* header = nullptr;
  for (wxWindow* child : Versions()->GetChildren())
    if (child->GetPosition().y == 0 && child->GetSize().y < Versions()->GetSize().y / 2) header = child;
  ASSERT_NE(header, nullptr) << "the list has no header window";
  const struct {
    std::wstring path;
    int rows;
  } cases[] = {{base, 1}, {machine.File("chain.hdi"), 2}, {base, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(wxString(c.path).ToStdString());
    SetPath(c.path.substr(0, c.path.size() - 1));
    uitest::Click(Path());
    Path()->SetInsertionPointEnd();
    uitest::TypeText("i");
    ASSERT_TRUE(uitest::PumpUntil([&] { return Versions()->GetItemCount() == c.rows; }));
    uitest::MovePointer(dlg, wxPoint(2, 2));
    const wxImage shown = uitest::ShownNow(header);
    const wxImage drawn = uitest::Snapshot(header);
    ASSERT_EQ(shown.GetSize(), drawn.GetSize());
    int differing = 0;
    for (int y = 0; y < shown.GetHeight(); ++y)
      for (int x = 0; x < shown.GetWidth(); ++x)
        if (!uitest::SameColour(uitest::PixelAt(shown, x, y), uitest::PixelAt(drawn, x, y))) ++differing;
    EXPECT_EQ(0, differing) << "of " << shown.GetWidth() * shown.GetHeight() << " header pixels";
  }
}

TEST_F(CheckImageDlgWindowTest, TheFirstRowOfADifferentialFileIsItsFullImageEvenWithoutVersions) {
  const std::wstring base = machine.File("chain.hpi");
  ASSERT_EQ(0u, uitest::BackUpDisk(0, base));
  // The differential file as a first backup makes it, before its version.
  std::wstring made;
  ASSERT_EQ(0u, HbxCreateDiffImage(base.c_str(), &made, 0, 0, nullptr));
  ASSERT_EQ(machine.File("chain.hdi"), made);
  SetPath(machine.File("chain.hdi"));
  ASSERT_EQ(1, Versions()->GetItemCount());
  wxString description;
  EXPECT_EQ("Checking image completed. No errors found.", RunCheck(&description));
  EXPECT_EQ("Check image: " + wxString(base), description);
}

TEST_F(CheckImageDlgWindowTest, PathsAreQueriedAsTheyAreTypedOrChosen) {
  // The extension counts in any case.
  const std::wstring image = machine.File("disk0.HPI");
  ASSERT_EQ(0u, uitest::BackUpDisk(0, image));
  ASSERT_EQ(0u, uitest::BackUpDisk(0, machine.File("disk0.hpi")));
  SetPath(image.substr(0, image.size() - 1));
  EXPECT_EQ(0, Versions()->GetItemCount());
  EXPECT_FALSE(CheckButton()->IsEnabled());
  uitest::Click(Path());
  Path()->SetInsertionPointEnd();
  uitest::TypeText("I");
  ASSERT_TRUE(uitest::PumpUntil([&] { return Versions()->GetItemCount() == 1; }));
  EXPECT_TRUE(CheckButton()->IsEnabled());

  // A chosen file that is no image: cleared, and the user is told.
  { std::ofstream(machine / "notes.hpi") << "not an image"; }
  uitest::FileChoices files;
  files.Answer(machine / "notes.hpi");
  files.Answer(machine / "disk0.hpi");
  dialogs().Answer(wxID_OK);
  uitest::Click(Control<wxButton>(CCheckImageDlg::ID_BROWSE));
  ASSERT_TRUE(uitest::PumpUntil([&] { return !dialogs().shown().empty(); }));
  EXPECT_EQ(wxString::Format("%s is not a valid image file.", machine / "notes.hpi"), dialogs().shown()[0].message);
  EXPECT_EQ(wxOK | wxICON_EXCLAMATION, dialogs().shown()[0].style & (wxOK | wxICON_EXCLAMATION));
  EXPECT_EQ(0, Versions()->GetItemCount());
  EXPECT_FALSE(CheckButton()->IsEnabled());
  ASSERT_EQ(1u, files.requests().size());
  EXPECT_EQ("Select source image file", files.requests()[0].message);
  EXPECT_EQ("HBX image files (*.hpi;*.hdi)|*.hpi;*.hdi", files.requests()[0].wildcard);
  EXPECT_EQ(wxFD_OPEN | wxFD_FILE_MUST_EXIST, files.requests()[0].style);

  // Later than a double click would be.
  uitest::PumpFor(std::chrono::milliseconds(600));
  uitest::Click(Control<wxButton>(CCheckImageDlg::ID_BROWSE));
  ASSERT_TRUE(uitest::PumpUntil([&] { return Versions()->GetItemCount() == 1; }));
  EXPECT_EQ(wxString(machine / "disk0.hpi"), Path()->GetValue());
  EXPECT_TRUE(CheckButton()->IsEnabled());
  EXPECT_EQ(1u, dialogs().shown().size());
}

// The dialog as the main frame shows it, modal: the frame takes no click
// before a check, nor after one and its result box, nor after a second. The
// frame's button stands in for its Restore tool.
TEST_F(CheckImageDlgWindowTest, TheDialogStaysModalThroughEveryCheck) {
  const std::wstring image = machine.File("disk0.hpi");
  ASSERT_EQ(0u, uitest::BackUpDisk(0, image));
  dlg->Destroy();
  uitest::PumpUntilIdle();
  auto* restore = new wxButton(frame, wxID_ANY, "Restore", wxPoint(4, 4));
  int clicks = 0;
  restore->Bind(wxEVT_BUTTON, [&](wxCommandEvent&) { ++clicks; });
  uitest::PumpUntilIdle();

  CCheckImageDlg modal(frame, "Check Image");
  dlg = &modal;
  std::vector<int> clicksSeen;
  uitest::WhileModal([&] {
    EXPECT_TRUE(uitest::PumpUntil([&] { return modal.IsShownOnScreen(); }));
    uitest::PumpUntilIdle();
    // The button lies outside the dialog, where a click reaches the frame
    // unless the dialog holds it off.
    const wxRect button = restore->GetScreenRect();
    EXPECT_FALSE(modal.GetScreenRect().Intersects(button));
    uitest::Click(restore);
    uitest::PumpUntilIdle();
    clicksSeen.push_back(clicks);
    SetPath(image);
    for (int check = 0; check < 2; ++check) {
      EXPECT_EQ("Checking image completed. No errors found.", RunCheck());
      uitest::PumpUntilIdle();
      uitest::Click(restore);
      uitest::PumpUntilIdle();
      clicksSeen.push_back(clicks);
      EXPECT_TRUE(modal.IsModal());
    }
    uitest::SaveScreenshot(&modal, "CheckImageDlg.after_two_checks");
    uitest::Click(modal.FindWindow(wxID_OK));
  });
  EXPECT_EQ(wxID_OK, uitest::ShowModalForReal(modal));
  dlg = nullptr;
  EXPECT_EQ((std::vector<int>{0, 0, 0}), clicksSeen);
  // Once the dialog is closed the frame takes the click.
  uitest::Click(restore);
  uitest::PumpUntilIdle();
  EXPECT_EQ(1, clicks);
}

struct Language {
  const char* tag;
  int language;
};
void PrintTo(const Language& language, std::ostream* out) { *out << language.tag; }

class CheckImageDlgLanguageTest : public CheckImageDlgWindowTest, public testing::WithParamInterface<Language> {
 protected:
  void SetUp() override {
    CheckImageDlgWindowTest::SetUp();
    language = std::make_unique<CLanguageHelper>(nullptr);
    language->SetConfigFiles(wxEmptyString, wxString::FromUTF8(machine / "language.ini"));
    EXPECT_EQ(GetParam().language != wxLANGUAGE_ENGLISH_US, language->Load(GetParam().language));
    // The dialog again, in the language loaded.
    dlg->Destroy();
    dlg = new CCheckImageDlg(frame, _("Check Image"));
    dlg->Show();
    ASSERT_TRUE(uitest::PumpUntil([&] { return dlg->IsShownOnScreen(); }));
    uitest::PumpUntilIdle();
  }
  void TearDown() override {
    CheckImageDlgWindowTest::TearDown();
    language.reset();
  }
  std::unique_ptr<CLanguageHelper> language;
};

// Return starts the check wherever the keyboard is: in the key field, on
// "Show" reached from it with Tab (which it leaves as it was), or in the
// versions list the query gave the focus.
TEST_P(CheckImageDlgLanguageTest, ReturnStartsTheCheckWhereverTheFocusIs) {
  const std::wstring image = machine.File("disk0.hpi");
  ASSERT_EQ(0u, uitest::BackUpDisk(0, image));
  auto* show = Control<wxCheckBox>(CCheckImageDlg::ID_SHOW_KEY);
  ASSERT_NE(nullptr, show);
  const struct {
    const char* where;
    bool tab;  // Tab from the key field
    wxWindow* focus;
  } cases[] = {
      {"in_the_key_field", false, Key()},
      {"on_show", true, show},
      {"in_the_versions", false, Versions()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    SetPath(L"");
    SetPath(image);
    ASSERT_EQ(1, Versions()->GetItemCount());
    wxWindow* into = c.focus == Versions() ? static_cast<wxWindow*>(Versions()) : Key();
    if (into == Versions()) {
      wxRect row;
      ASSERT_TRUE(Versions()->GetItemRect(0, row));
      uitest::Click(Versions(), wxPoint(row.x + 24, row.y + row.height / 2));
    } else {
      uitest::Click(Key());
    }
    uitest::PumpUntilIdle();
    if (c.tab) uitest::PressKey(WXK_TAB);
    ASSERT_TRUE(uitest::PumpUntil([&] { return wxWindow::FindFocus() == c.focus; })) << "the focus is elsewhere";
    uitest::SaveScreenshot(dlg, std::string("CheckImageDlg.return_") + c.where + "." + GetParam().tag);
    const size_t before = dialogs().shown().size();
    dialogs().Then([](wxDialog&) { return wxID_NONE; });
    dialogs().Answer(wxID_OK);
    uitest::PressKey(WXK_RETURN);
    ASSERT_TRUE(uitest::PumpUntil([&] { return dialogs().shown().size() == before + 2; }, std::chrono::seconds(60)))
        << "Return started no check";
    EXPECT_EQ(_("Checking image..."), dialogs().shown()[before].title);
    EXPECT_EQ(_("Checking image completed. No errors found."), dialogs().shown().back().message);
    EXPECT_FALSE(show->GetValue()) << "Return toggled \"Show\"";
    EXPECT_TRUE(dlg->IsShown());
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, CheckImageDlgLanguageTest,
                         testing::Values(Language{"en", wxLANGUAGE_ENGLISH_US},
                                         Language{"zh_CN", wxLANGUAGE_CHINESE_SIMPLIFIED}),
                         [](const testing::TestParamInfo<Language>& info) { return std::string(info.param.tag); });

}  // namespace
