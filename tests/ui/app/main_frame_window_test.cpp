// The main frame on a generated machine: its size rule, the disk and volume
// pages, the trace level through menu event 256, "Refresh Storage", the
// flows' notifications and job lines in the log pane.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <functional>
#include <string>

#include <wx/dcclient.h>
#include <wx/hyperlink.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/slider.h>
#include <wx/textctrl.h>
#include <wx/toolbar.h>

#include "engine/create_image.h"
#include "engine/restore_image.h"
#include "engine/support/restore_machine.h"
#include "storage/trace_log.h"
#include "support/test_support.h"
#include "ui/app/about_panel.h"
#include "ui/app/backup_panel.h"
#include "ui/app/check_image_dlg.h"
#include "ui/app/disk_panel.h"
#include "ui/app/job_flows.h"
#include "ui/app/job_manager.h"
#include "ui/app/main_frame.h"
#include "ui/app/restore_panel.h"
#include "ui/app/trace_level_dlg.h"
#include "ui/app/support/engine_jobs.h"
#include "ui/app/trovex.h"
#include "ui/app/volume_panel.h"
#include "ui/controls/bar_notebook.h"
#include "ui/controls/bar_tab_ctrl.h"
#include "ui/controls/disk_map_panel.h"
#include "ui/controls/display_texts.h"
#include "ui/controls/storage_snapshot.h"
#include "ui/controls/support/disk_views.h"
#include "ui/support/window/window_test.h"

namespace {

// Each test runs the real main frame over a generated machine, with the program's global objects
// filled from that machine's disks. The tests drive the frame with menu events, posted
// notifications and pointer clicks, then compare what its pages show with g_StorageSnapshot and
// g_DiskMap, or with what file system tools print about the same disk images. The order is fixed:
// the machine comes before the program objects, and those before the frame, which shows their
// data. A refresh replaces the disk map's models, so a pointer or reference into them holds only
// until the next one.
class MainFrameWindowTest : public uitest::WindowTest {
 protected:
  void SetUp() override {
    uitest::WindowTest::SetUp();
    machine_ = std::make_unique<testsupport::TestMachine>("filesystems", testsupport::Presented::kYes);
    ASSERT_TRUE(machine_->ok());
    CreateProgramObjects();
    ASSERT_FALSE(g_StorageSnapshot->disks.empty());
    frame_ = new MyFrame;
    frame_->Show();
    uitest::PumpUntilIdle();
  }
  // Takes things down in the reverse order of SetUp: the windows first, as their pages show the
  // global program objects, then those objects, then the machine they were read from.
  void TearDown() override {
    uitest::CloseAllWindows();
    DeleteProgramObjects();
    // The trace level is a global that outlives the frame; the trace level test leaves it at 7,
    // which would otherwise carry over into the next test.
    g_TraceLevel = TRACE_NOTICE;
    machine_.reset();
    uitest::WindowTest::TearDown();
  }
  // ProcessWindowEvent runs the handler before it returns, so a test can check the result on the
  // next line. PostFrameNotification differs: it needs a turn of the event loop first.
  void SendMenu(int id) {
    wxCommandEvent event(wxEVT_MENU, id);
    frame_->ProcessWindowEvent(event);
  }

  std::unique_ptr<testsupport::TestMachine> machine_;
  // Not owned here: a wxWidgets frame is destroyed by being closed, which CloseAllWindows does in
  // TearDown.
  MyFrame* frame_ = nullptr;
};

// The comparison is strict and needs both sides: 1280x768 is wider than 1024 but not taller than
// 768, so it gets the same 800x600 as a 1024x768 screen. No window is needed for this rule, hence
// no fixture.
TEST(MainFrameSize, FollowsTheScreen) {
  const struct {
    wxSize screen, frame;
  } cases[] = {
      {{1280, 1024}, {1024, 768}},
      {{1024, 768}, {800, 600}},  // both must exceed the threshold
      {{1280, 768}, {800, 600}},
      {{800, 600}, {800, 600}},   // the whole screen
      {{640, 480}, {640, 480}},
  };
  for (const auto& c : cases) EXPECT_EQ(MainFrameInitialSize(c.screen), c.frame) << c.screen.x << "x" << c.screen.y;
}

TEST_F(MainFrameWindowTest, OpensCentredWithItsPagesAndTools) {
  const wxSize screen(wxSystemSettings::GetMetric(wxSYS_SCREEN_X), wxSystemSettings::GetMetric(wxSYS_SCREEN_Y));
  EXPECT_EQ(frame_->GetSize(), MainFrameInitialSize(screen));
  // The minimum equals the opening size, so the frame can grow but not shrink below it.
  EXPECT_EQ(frame_->GetMinSize(), MainFrameInitialSize(screen));
  EXPECT_EQ(frame_->GetTitle(), "trovex");
  EXPECT_EQ(frame_->GetName(), "frame");
  CBarNotebook* book = frame_->GetNotebook();
  EXPECT_EQ(book->GetCatalogCount(), 3u);
  // "Disks" first, the machine's disks on it.
  EXPECT_EQ(book->GetCurrentPage(), frame_->GetDiskPanel());
  // The disk map holds one model for each disk of the snapshot; other tests rely on this when they
  // index Models by disk.
  EXPECT_EQ(g_DiskMap->Models.size(), g_StorageSnapshot->disks.size());
  uitest::SaveScreenshot(frame_, "main_frame_disks");
  // The job pages under "Backup & Restore", by their page ids.
  book->SetSelection(3);
  EXPECT_EQ(book->GetCurrentPage(), frame_->GetBackupPanel());
  uitest::SaveScreenshot(frame_, "main_frame_backup_jobs");
  book->SetSelection(4);
  EXPECT_EQ(book->GetCurrentPage(), frame_->GetRestorePanel());
  // SetSelection takes page ids, not positions counted from zero: in these tests 1 is the disk
  // page, 2 the volumes, 3 and 4 the backup and restore jobs, and 6 the about page.
  book->SetSelection(6);
  EXPECT_EQ(book->GetCurrentPage(), frame_->GetAboutPanel());
  uitest::SaveScreenshot(frame_, "main_frame_about");
  book->SetSelection(2);
  EXPECT_EQ(book->GetCurrentPage(), frame_->GetVolumePanel());
  wxToolBar* tools = frame_->GetToolBar();
  ASSERT_NE(tools, nullptr);
  EXPECT_EQ(tools->GetId(), ID_MYFRAME_TOOLBAR);
  EXPECT_EQ(tools->GetToolShortHelp(ID_MYFRAME_REFRESH_STORAGE), "Refresh Storage");
  for (int id : {ID_MYFRAME_BACKUP, ID_MYFRAME_RESTORE, ID_MYFRAME_CHECK_IMAGE, ID_MYFRAME_REFRESH_STORAGE})
    EXPECT_TRUE(tools->GetToolEnabled(id)) << id;
  // At least the 40 pixels it was given; how many lines it shows is checked
  // on the screen below.
  EXPECT_GE(frame_->GetLogPane()->GetSize().y, 40);
  uitest::SaveScreenshot(frame_, "main_frame_volumes");
}

// Covers both ways into the refresh handler: the menu event, which runs it at once, and the posted
// notification, which runs it later.
TEST_F(MainFrameWindowTest, VolumePageRowsAndRefreshStorage) {
  wxListCtrl* list = frame_->GetVolumePanel()->GetList();
  ASSERT_EQ(static_cast<size_t>(list->GetItemCount()), g_StorageSnapshot->volumes.size());
  ASSERT_GT(list->GetItemCount(), 0);
  EXPECT_EQ(list->GetColumnCount(), 5);
  EXPECT_EQ(list->GetColumnWidth(0), 200);
  bool sawNtfs = false;
  for (long row = 0; row < list->GetItemCount(); ++row) {
    // A row number of the list is also the index into the snapshot's volumes; the later tests find
    // their rows through this same pairing.
    const VolumeDesc& v = g_StorageSnapshot->volumes[row];
    EXPECT_EQ(list->GetItemText(row, 1), FileSystemKindName(v.FileSystemKind));
    sawNtfs |= list->GetItemText(row, 1) == "NTFS";
    EXPECT_TRUE(list->GetItemText(row, 4).StartsWith("Disk ")) << list->GetItemText(row, 4);
  }
  // Guards against a machine whose volumes are all of other kinds, for which the loop above would
  // pass without ever having met NTFS.
  EXPECT_TRUE(sawNtfs);

  // A partition of the map selected, then "Refresh Storage": the selection
  // goes with the old models, both pages are rebuilt from the new scan.
  CDiskVisualPanelImpl* map = frame_->GetDiskPanel()->GetDiskMap()->GetMap();
  uitest::Snapshot(map);
  // This reference is dead once the refresh has rebuilt the models, which is why the second half
  // of the test takes a new one instead of reusing it.
  PartitionViewItem& first = g_DiskMap->Models[0].Partitions[0];
  // Clicks the middle of the partition's width, 75 pixels below its top edge: with x 10 and width
  // 200 the click lands at x 110.
  uitest::Click(map, wxPoint(first.Rect.x + first.Rect.width / 2, first.Rect.y + 75));
  ASSERT_EQ(map->GetSelectedItem(), &first);
  // The generation number tells a rebuilt map from the old one even when both describe the same
  // disks, so only its change is checked, not its value.
  const unsigned generation = g_DiskMap->Generation();
  const wxString firstRow = list->GetItemText(0, 0);
  SendMenu(ID_MYFRAME_REFRESH_STORAGE);
  EXPECT_EQ(map->GetSelectedItem(), nullptr);
  EXPECT_NE(g_DiskMap->Generation(), generation);
  ASSERT_EQ(g_DiskMap->Models.size(), g_StorageSnapshot->disks.size());
  EXPECT_GT(g_DiskMap->Models[0].Partitions[0].Rect.width, 0);  // laid out again
  EXPECT_FALSE(g_DiskMap->Models[0].Partitions[0].Highlighted);
  EXPECT_EQ(static_cast<size_t>(list->GetItemCount()), g_StorageSnapshot->volumes.size());
  // Nothing was written to the disks in between, so the new scan has to give the same first row.
  EXPECT_EQ(list->GetItemText(0, 0), firstRow);

  // The restore flow's notification runs the same handler, later in the loop.
  const PartitionViewItem& again = g_DiskMap->Models[0].Partitions[0];
  // Away from the first click, which the toolkit would pair with it.
  uitest::Click(map, wxPoint(again.Rect.x + again.Rect.width / 2 + 20, again.Rect.y + 75));
  ASSERT_EQ(map->GetSelectedItem(), &again);
  PostFrameNotification(EVT_MYFRAME_REFRESH_STORAGE);
  // Posting only queues the event. The selection that is still there proves that the handler did
  // not run inside the call; the pump on the next line is what runs it.
  EXPECT_NE(map->GetSelectedItem(), nullptr);
  uitest::PumpUntilIdle();
  EXPECT_EQ(map->GetSelectedItem(), nullptr);
}

TEST_F(MainFrameWindowTest, ATipOnTheDisksPageGoesWhenThePointerOrThePageMoves) {
  CDiskVisualPanelImpl* map = frame_->GetDiskPanel()->GetDiskMap()->GetMap();
  uitest::Snapshot(map);
  diskviews::CutLabel cut;
  // Stops at the first disk with a shortened label. The result holds pointers to what was found in
  // the models, so nothing may refresh the storage while the test still uses it.
  for (DiskViewModel& model : g_DiskMap->Models)
    if ((cut = diskviews::FindCut(model.Partitions)).item != nullptr) break;
  ASSERT_NE(cut.item, nullptr) << "no label of the machine's disks is cut";
  const wxPoint on = diskviews::OnLabel(*cut.label);
  // The label must lie within the visible height of the map, or the pointer would land outside it
  // and no tip could come up.
  ASSERT_LT(on.y, map->GetClientSize().y);
  CBarNotebook* book = frame_->GetNotebook();
  // Two ways for a tip to lose its ground: the pointer leaves the map, or the page changes while
  // the pointer stays where it is. The second gives the map no pointer movement to react to.
  const struct {
    const char* what;
    bool select;
  } cases[] = {{"the pointer on the bar", false}, {"another page selected under the pointer", true}};
  for (const auto& c : cases) {
    // Each round starts from the disk page again. The first round also leaves the pointer on the
    // bar, so the second one moves onto the label anew.
    book->SetSelection(1);
    uitest::PumpUntilIdle();
    uitest::MovePointer(map, on);
    ASSERT_TRUE(uitest::PumpUntil([map] { return !diskviews::Tips(map).empty(); })) << c.what;
    if (c.select) {
      book->SetSelection(2);
    } else {
      uitest::MovePointer(book->GetActiveTabCtrl(), wxPoint(100, 450));
    }
    // Hiding may take a few turns of the event loop, so the test waits up to two seconds for the
    // tip's window to go, not just for one pass.
    EXPECT_TRUE(uitest::PumpUntil([map] { return diskviews::TipWindows(map) == 0; }, std::chrono::seconds(2)))
        << c.what << ": the tip stayed";
    uitest::SaveScreenshot(frame_, std::string("main_frame_tip_gone_") + (c.select ? "page" : "bar"));
  }
}

// "Refresh Storage" reads the disks afresh: what
// other programs wrote while this one ran shows as they left it, each
// volume's numbers as the file system's own tools give them.
TEST_F(MainFrameWindowTest, RefreshShowsWhatOtherProgramsWroteOnTheDisks) {
  // The image paths are pasted into shell commands below, so they are quoted once here. Image 0 is
  // disk 0 and image 1 is disk 1.
  const std::string stick = testsupport::ShellQuote(machine_->Image(1));
  const std::string disk0 = testsupport::ShellQuote(machine_->Image(0));
  const struct {
    const char* what;
    std::string write;
    int disk;
    // Both are counted in sectors of 512 bytes: 81920 sectors are 40 MB. The ranges on disk 1 do
    // not overlap: the volume at 55296 with 65536 sectors ends at 120832, just where the new
    // partition begins, so the writes cannot damage each other.
    long long start, sectors;
    const char* fileSystem;
    std::string freeBytes;  // prints the free bytes the file system counts
  } cases[] = {
      // Written in place, as a restore of the partition writes it: the volume
      // and its partition stay where they were, only their contents change.
      {"the FAT32 volume at C:\\mnt\\fat32 written anew with 21 MB of files",
       "truncate -s 40M fat32.img && mkfs.vfat -F 32 -s 1 -n RESTORED fat32.img >/dev/null && head -c 21000000 "
       "/dev/urandom > restored.bin && MTOOLS_SKIP_CHECK=1 mcopy -i fat32.img restored.bin ::/ && dd if=fat32.img "
       "of=" + disk0 + " bs=512 seek=75776 conv=notrunc status=none && rm restored.bin",
       0, 75776, 81920, "FAT32",
       "MTOOLS_SKIP_CHECK=1 mdir -i " + disk0 + "@@$((75776 * 512)) ::/ | sed -n 's/^ *\\([0-9 ]*\\) bytes free$/\\1/p' | tr -d ' '"},
      {"a new partition with a new FAT file system",
       "printf 'start=120832, size=8192, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n' | sfdisk -q --append "
       "--no-reread --no-tell-kernel " + stick + " && mkfs.vfat -F 12 -n OUTSIDE --offset=120832 " + stick +
           " 4096 >/dev/null && head -c 2500000 /dev/urandom > outside.bin && MTOOLS_SKIP_CHECK=1 mcopy -i " + stick +
           "@@$((120832 * 512)) outside.bin ::/",
       1, 120832, 8192, "FAT",
       "MTOOLS_SKIP_CHECK=1 mdir -i " + stick + "@@$((120832 * 512)) ::/ | sed -n 's/^ *\\([0-9 ]*\\) bytes free$/\\1/p' | tr -d ' '"},
      {"the FAT32 volume E: made NTFS",
       "truncate -s 32M data.img && mkntfs -q -F -Q -p 55296 -L NEWNTFS -T data.img >/dev/null 2>&1 && dd if=data.img of=" +
           stick + " bs=512 seek=55296 conv=notrunc status=none",
       1, 55296, 65536, "NTFS",
       "ntfsinfo -m -f data.img | awk '/Cluster Size:/ {c = $3} /Free Clusters:/ {f = $3} END {print c * f}'"},
  };
  // All the writes are done before the single refresh, so one scan has to pick up every change.
  // The error output is merged in so that a failing command explains itself in the message.
  for (const auto& c : cases) {
    int status = -1;
    const std::string out = testsupport::RunShell(c.write, &status, machine_->Folder(), testsupport::Errors::kMerge);
    ASSERT_EQ(0, status) << c.what << ": " << out;
  }
  // What the tool sends; GTK's toolbar tells no tool's place to click.
  SendMenu(ID_MYFRAME_REFRESH_STORAGE);
  uitest::PumpUntilIdle();
  frame_->GetNotebook()->SetSelection(2);
  uitest::PumpUntilIdle();
  uitest::SaveScreenshot(frame_, "main_frame_volumes_after_outside_writes");

  wxListCtrl* list = frame_->GetVolumePanel()->GetList();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int status = -1;
    // Error output is not asked for here, because the text is parsed as a number below.
    const std::string freeText = testsupport::RunShell(c.freeBytes, &status, machine_->Folder());
    ASSERT_EQ(0, status);
    const unsigned long long length = static_cast<unsigned long long>(c.sectors) * 512;
    // Used space is everything that is not free, so the file system's own tables count as used
    // along with the files.
    const unsigned long long used = length - std::stoull(freeText);
    // Adding 0x80000, half a megabyte, before the shift rounds to the nearest megabyte: 22500000
    // bytes give 21 MB and 22600000 give 22 MB. The volume's length needs no rounding, as each
    // case is a whole number of megabytes.
    const wxString usedText = wxString::Format("%llu MB", (used + 0x80000) >> 20);
    // The row whose volume lies on the stick where the tools wrote.
    long row = -1;
    for (long i = 0; i < list->GetItemCount(); ++i) {
      const VolumeDesc& v = g_StorageSnapshot->volumes[static_cast<size_t>(i)];
      // A volume is recognised by where it lies, since its name, file system and row may all
      // change with the writes. The snapshot's offsets are in bytes, hence the factor of 512.
      if (v.Extents.size() == 1 && v.Extents[0].DiskNumber == static_cast<DWORD>(c.disk) &&
          v.Extents[0].StartingOffset == c.start * 512)
        row = i;
    }
    ASSERT_GE(row, 0) << "no volume listed at sector " << c.start;
    EXPECT_EQ(c.fileSystem, list->GetItemText(row, 1));
    EXPECT_EQ(wxString::Format("%llu MB", length >> 20), list->GetItemText(row, 2));
    EXPECT_EQ(usedText, list->GetItemText(row, 3));
    EXPECT_EQ(wxString::Format("Disk %d", c.disk), list->GetItemText(row, 4));
  }
}

// A FAT32 partition restored by the engine, as a partition of a disk image
// and as a volume image, over the NTFS the partition held when the machine
// started, then "Refresh Storage": the volume page names the restored file
// system and shows the data it holds, as mtools counts it.
TEST_F(MainFrameWindowTest, RefreshAfterARestoreShowsTheRestoredFat32sData) {
  // In the engine's partition sets the third partition is bit 2, written 1u << 2 below.
  constexpr long long kStart = 75776, kSectors = 81920;  // disk 0, partition 3
  const std::string disk0 = testsupport::ShellQuote(machine_->Image(0));
  // The mtools form for a file system inside a larger image: the file, "@@" and a byte offset. The
  // multiplication is left to the shell.
  const std::string at = disk0 + "@@$((" + std::to_string(kStart) + " * 512))";
  // Reports a failure with EXPECT because googletest's ASSERT macros cannot be used in a function
  // that returns a value. The export makes the setting hold for every command of a chain, not just
  // the first.
  auto run = [&](const std::string& command) {
    int status = -1;
    const std::string out = testsupport::RunShell("export MTOOLS_SKIP_CHECK=1; " + command, &status,
                                                  machine_->Folder(), testsupport::Errors::kMerge);
    EXPECT_EQ(0, status) << command << ": " << out;
    return out;
  };
  // 21 MB of files in the partition's FAT32, kept in both images.
  run("head -c 21000000 /dev/urandom > restored.bin && mcopy -i " + at + " restored.bin ::/ && rm restored.bin");
  const std::wstring partitionImage = machine_->File("fat32.hpi");
  {
    CreateImageParams backup;
    backup.diskNumber = 0;
    backup.PartitionSet = 1u << 2;
    backup.imagePath = partitionImage;
    // The displayer lives only in this block, so the global pointer to it is cleared before the
    // block ends.
    uitest::JobDisplayer shown;
    g_TaskDisplayer = &shown;
    ASSERT_EQ(0u, CreateDiskImage(backup));
    g_TaskDisplayer = nullptr;
  }
  // Both images have to be taken before the partition is overwritten with NTFS, as they are the
  // only copies of the FAT32 left to restore. This one is addressed by byte offset and length, not
  // by partition number.
  ASSERT_EQ(0u, restoretest::WriteVolumeImage(machine_->Image(0), kStart * 512, kSectors * 512,
                                              machine_->File("fat32-volume.hpi")));
  // The partition holds NTFS before each restore, and held it when the
  // machine started.
  const std::string makeNtfs = "truncate -s 40M ntfs.img && mkntfs -q -F -Q -p " + std::to_string(kStart) +
                               " -L WASNTFS -T ntfs.img >/dev/null 2>&1 && dd if=ntfs.img of=" + disk0 +
                               " bs=512 seek=" + std::to_string(kStart) + " conv=notrunc status=none && rm ntfs.img";
  run(makeNtfs);
  ASSERT_TRUE(machine_->Reload());
  SendMenu(ID_MYFRAME_REFRESH_STORAGE);
  uitest::PumpUntilIdle();
  const VolumeDesc* volume = nullptr;
  for (const VolumeDesc& v : g_StorageSnapshot->volumes)
    if (v.Extents.size() == 1 && v.Extents[0].DiskNumber == 0 && v.Extents[0].StartingOffset == kStart * 512) volume = &v;
  ASSERT_NE(nullptr, volume);
  // The starting point has to be NTFS as the program sees it; otherwise a page that never changed
  // could pass for a restored FAT32.
  ASSERT_EQ(4u, volume->FileSystemKind) << "NTFS";
  // Copied out of the snapshot, because the refreshes below scan again and the pointer to the
  // volume may not outlive them.
  const std::wstring volumeName = volume->Name, mountPath = volume->MountPath;

  const struct {
    const char* what;
    // Each restore is kept as a function so that it runs inside the loop, after the partition was
    // made NTFS again. A result of 0 means success.
    std::function<DWORD()> restore;
  } cases[] = {
      {"the partition restored from a disk image",
       [&] {
         DiskRestoreParams params;
         params.imagePath = partitionImage;
         params.destinationDisk = 0;
         params.sourcePartitionSet = 1u << 2;
         params.destinationPartitionSet = 1u << 2;
         params.force = 1;
         return RestoreImageToDisk(params);
       }},
      {"the volume restored from a volume image",
       [&] {
         VolumeRestoreParams params;
         params.imagePath = machine_->File("fat32-volume.hpi");
         params.reserved = 1;
         // At most VOLUME_NAME_CHARS - 1 characters are written, which leaves the last element
         // untouched; a shorter name is padded with zeros up to there.
         wcsncpy(params.volumeName, volumeName.c_str(), VOLUME_NAME_CHARS - 1);
         wcsncpy(params.volumeDisplayPath, mountPath.c_str(), VOLUME_NAME_CHARS - 1);
         return RestoreImageToVolume(params);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the second case would start from the FAT32 that the first one restored, and
    // would pass even if its restore wrote nothing.
    run(makeNtfs);
    {
      uitest::JobDisplayer shown;
      g_TaskDisplayer = &shown;
      ASSERT_EQ(0u, c.restore());
      g_TaskDisplayer = nullptr;
    }
    SendMenu(ID_MYFRAME_REFRESH_STORAGE);
    uitest::PumpUntilIdle();
    // True for the first case only, as its address is that of the array; this works because c is a
    // reference and not a copy.
    const std::string kind = &c == cases ? "partition" : "volume";
    frame_->GetNotebook()->SetSelection(1);
    uitest::PumpUntilIdle();
    uitest::SaveScreenshot(frame_, "main_frame_disks_after_fat32_restore_" + kind);
    frame_->GetNotebook()->SetSelection(2);
    uitest::PumpUntilIdle();
    uitest::SaveScreenshot(frame_, "main_frame_volumes_after_fat32_restore_" + kind);

    // The restored file system is whole and holds the files again.
    run("dd if=" + disk0 + " of=part.img bs=512 skip=" + std::to_string(kStart) + " count=" + std::to_string(kSectors) +
        " status=none && fsck.fat -n part.img && rm part.img");
    // mdir prints the short name and its extension in separate columns, so restored.bin is listed
    // with a space in place of the dot.
    const std::string listed = run("mdir -i " + at + " ::/");
    EXPECT_NE(std::string::npos, listed.find("restored bin")) << listed;
    const std::string freeText =
        run("mdir -i " + at + " ::/ | sed -n 's/^ *\\([0-9 ]*\\) bytes free$/\\1/p' | tr -d ' '");
    const unsigned long long used = kSectors * 512 - std::stoull(freeText);
    // The file alone takes 21000000 bytes, so a smaller figure would mean that the tool's output
    // was misread or the file is missing.
    ASSERT_GT(used, 21000000ull);
    wxListCtrl* list = frame_->GetVolumePanel()->GetList();
    long row = -1;
    for (long i = 0; i < list->GetItemCount(); ++i) {
      const VolumeDesc& v = g_StorageSnapshot->volumes[static_cast<size_t>(i)];
      if (v.Extents.size() == 1 && v.Extents[0].DiskNumber == 0 && v.Extents[0].StartingOffset == kStart * 512) row = i;
    }
    ASSERT_GE(row, 0);
    EXPECT_EQ("FAT32", list->GetItemText(row, 1));
    EXPECT_EQ(wxString::Format("%llu MB", (used + 0x80000) >> 20), list->GetItemText(row, 3));
  }
}

TEST_F(MainFrameWindowTest, JobNotificationsRefillTheJobPages) {
  // Both job pages have a control of the name "listCtrl", so each search is limited to its own
  // page.
  wxListCtrl* backups = dynamic_cast<wxListCtrl*>(wxWindow::FindWindowByName("listCtrl", frame_->GetBackupPanel()));
  wxListCtrl* restores = dynamic_cast<wxListCtrl*>(wxWindow::FindWindowByName("listCtrl", frame_->GetRestorePanel()));
  ASSERT_NE(backups, nullptr);
  ASSERT_NE(restores, nullptr);
  CreateImageParams backup;
  CJobManager::m_Instance->m_BackupJobs.push_back(BackupJob(0, backup, "Backup Disk 0 to /tmp/a.hpi", "", 0));
  RestoreImageParams restore;
  CJobManager::m_Instance->m_RestoreJobs.push_back(RestoreJob(0, restore, "Restore image /tmp/a.hpi to Disk 1", "", 0));
  // Adding to the job manager's list does not by itself change the page; only the notification
  // does.
  EXPECT_EQ(backups->GetItemCount(), 0);
  PostFrameNotification(EVT_MYFRAME_REFRESH_BACKUP_JOBS);
  uitest::PumpUntilIdle();
  EXPECT_EQ(backups->GetItemCount(), 1);
  // The restore job is already waiting in the manager, yet the backup notification leaves the
  // restore page alone.
  EXPECT_EQ(restores->GetItemCount(), 0);
  PostFrameNotification(EVT_MYFRAME_REFRESH_RESTORE_JOBS);
  uitest::PumpUntilIdle();
  EXPECT_EQ(restores->GetItemCount(), 1);
}

TEST_F(MainFrameWindowTest, CheckImageToolOpensTheCheckDialog) {
  wxToolBar* tools = frame_->GetToolBar();
  EXPECT_TRUE(tools->GetToolEnabled(ID_MYFRAME_CHECK_IMAGE));
  EXPECT_EQ(tools->GetToolShortHelp(ID_MYFRAME_CHECK_IMAGE), "Check Image");
  // The answer is registered before the menu event, because a modal dialog keeps SendMenu from
  // returning until it is closed.
  uitest::Dialogs().Then([this](wxDialog& dialog) {
    EXPECT_NE(dynamic_cast<CCheckImageDlg*>(&dialog), nullptr);
    EXPECT_EQ(dialog.GetTitle(), "Check Image");
    EXPECT_EQ(dialog.GetParent(), frame_);
    // Three quarters of the frame's width in whole numbers: 768 for a frame 1024 wide, 600 for one
    // 800 wide.
    EXPECT_EQ(dialog.GetSize().x, frame_->GetSize().x * 3 / 4);
    return wxID_OK;
  });
  SendMenu(ID_MYFRAME_CHECK_IMAGE);
  EXPECT_EQ(uitest::Dialogs().shown().size(), 1u);
}

TEST_F(MainFrameWindowTest, MenuEvent256SetsTheTraceLevel) {
  g_TraceLevel = TRACE_NOTICE;
  uitest::Dialogs().Then([](wxDialog& dialog) {
    auto& trace = dynamic_cast<CTraceLevelDlg&>(dialog);
    EXPECT_EQ(trace.GetTitle(), "Trace Level");
    EXPECT_EQ(trace.GetSlider()->GetValue(), 0);
    // Put off until the dialog runs its own event loop. The answer wxID_NONE leaves the dialog
    // open, so that it is the click on OK that closes it and applies the slider.
    trace.CallAfter([&trace] {
      trace.GetSlider()->SetValue(2);
      uitest::Click(trace.FindWindow(wxID_OK));
    });
    return wxID_NONE;
  });
  SendMenu(ID_MYFRAME_TRACE_LEVEL);
  // The slider's position is not the level itself: position 2 stands for level 7, and position 0
  // for the notice level set at the start.
  EXPECT_EQ(g_TraceLevel, 7);

  // Reopened, it stands at "Debug"; cancelled, the level stays.
  uitest::Dialogs().Then([](wxDialog& dialog) {
    EXPECT_EQ(dynamic_cast<CTraceLevelDlg&>(dialog).GetSlider()->GetValue(), 2);
    return wxID_CANCEL;
  });
  SendMenu(ID_MYFRAME_TRACE_LEVEL);
  EXPECT_EQ(g_TraceLevel, 7);
}

TEST_F(MainFrameWindowTest, JobLinesAppearInTheLogPane) {
  // A '%' in a path is printed as it stands.
  LogBackup(BackupJob(0, CreateImageParams(), "Backup Disk 0 to /tmp/100%d.hpi", "", 0));
  // wxWidgets may hold log messages back until they are flushed; the pane is read right
  // afterwards, so each line is pushed out first.
  wxLog::FlushActive();
  LogRestore(RestoreJob(0, RestoreImageParams(), "Restore image /tmp/b.hpi to Disk 1", "", 0x70000013));
  wxLog::FlushActive();
  const wxString text = frame_->GetLogPane()->GetValue();
  EXPECT_NE(text.Find("Backup Disk 0 to /tmp/100%d.hpi, result: Success"), wxNOT_FOUND) << text;
  EXPECT_NE(text.Find("Restore image /tmp/b.hpi to Disk 1, result: Invalid encryption key"), wxNOT_FOUND) << text;
  // One line break for each job: no line is logged twice, and neither job is spread over several
  // lines.
  EXPECT_EQ(text.Freq('\n'), 2u) << text;
}

// The lines of text the pane shows, top to bottom: runs of pixel rows with
// ink in them, each with its leftmost and rightmost inked column.
struct InkBand {
  // All four are pixel positions that belong to the band, so its width is right - left + 1.
  int top, bottom, left, right;
};
// Only the columns below the given width are scanned, which lets the caller leave the scroll bar
// out. A picture without ink gives an empty list.
std::vector<InkBand> InkBands(const wxImage& picture, int width) {
  std::vector<InkBand> bands;
  bool inBand = false;
  for (int y = 0; y < picture.GetHeight(); ++y) {
    int left = -1, right = -1;
    for (int x = 0; x < width; ++x) {
      const wxColour c = uitest::PixelAt(picture, x, y);
      // A pixel counts as ink when its three channels average below 128, so black text counts
      // while a light background and the faint edges of smoothed letters do not.
      if (c.Red() + c.Green() + c.Blue() < 3 * 128) {
        if (left < 0) left = x;
        right = x;
      }
    }
    if (left < 0) {
      inBand = false;
      continue;
    }
    if (!inBand) bands.push_back({y, y, left, right});
    // Taken after the push_back, which may move the elements. A band exists by now, since the
    // first inked row after a gap has just added one.
    InkBand& band = bands.back();
    band.bottom = y;
    // The band grows to cover all its rows: one row inked from 12 to 40 and the next from 10 to 38
    // make a band from 10 to 40.
    band.left = std::min(band.left, left);
    band.right = std::max(band.right, right);
    inBand = true;
  }
  return bands;
}

TEST_F(MainFrameWindowTest, TheLogPaneShowsTheLastTwoLinesWithoutAComplaintFromGtk) {
  wxTextCtrl* pane = frame_->GetLogPane();
  // Lines of clearly different lengths, each with tall and deep letters.
  const char* jobs[] = {"Backup Disk 0 to /tmp/gyp.hpi",
                        "Backup Disk 1 to /tmp/a much longer path, gently typed by hand/gyp.hpi",
                        "Backup Disk 2 to /tmp/middling/gyp.hpi"};
  // Whatever GTK printed while the frame was opening is dropped, so that the check after the loop
  // sees only what the added lines caused.
  uitest::ClearGtkDiagnostics();
  for (const char* job : jobs) {
    LogBackup(BackupJob(0, CreateImageParams(), job, "", 0));
    wxLog::FlushActive();
    uitest::PumpUntilIdle();
  }
  EXPECT_EQ(uitest::DiagnosticText(uitest::GtkDiagnostics()), "") << "printed while lines were added";
  uitest::SaveScreenshot(frame_, "main_frame_log_pane");

  // What the pane shows, left of its scroll bar.
  const wxImage shown = uitest::Snapshot(pane);
  const std::vector<InkBand> bands = InkBands(shown, pane->GetClientSize().x - 20);
  ASSERT_GE(bands.size(), 2u) << "lines shown: " << bands.size();
  // The last two lines in full: the bands are as wide as their texts in
  // the pane's font and as tall as each other.
  wxClientDC dc(pane);
  dc.SetFont(pane->GetFont());
  const int lines = pane->GetNumberOfLines();
  // Each logged line ends in a line break, which leaves an empty line at the end of the control;
  // the loop below steps back over it. Three jobs give 4 lines, so last goes from 3 to 2.
  int last = lines - 1;
  while (last > 0 && pane->GetLineText(last).empty()) --last;
  ASSERT_GE(last, 2);
  const InkBand& upper = bands[bands.size() - 2];
  const InkBand& lower = bands[bands.size() - 1];
  const int upperWidth = dc.GetTextExtent(pane->GetLineText(last - 1)).x;
  const int lowerWidth = dc.GetTextExtent(pane->GetLineText(last)).x;
  // The bands are matched to the texts from the bottom up. The 4 pixels allow for the space around
  // the outer letters and for smoothed edges too faint to count as ink.
  EXPECT_NEAR(upper.right - upper.left + 1, upperWidth, 4) << pane->GetLineText(last - 1);
  EXPECT_NEAR(lower.right - lower.left + 1, lowerWidth, 4) << pane->GetLineText(last);
  // Every text has both tall and deep letters, so two whole lines have nearly the same ink height,
  // while a line cut off at an edge comes out shorter.
  EXPECT_NEAR(upper.bottom - upper.top, lower.bottom - lower.top, 1) << "a line is cut";
  // Ink in the very first or last row of the pane could belong to a letter that continues beyond
  // it, so both lines must stay clear of the edges.
  EXPECT_GT(upper.top, 0);
  EXPECT_LT(lower.bottom, shown.GetHeight() - 1);
}

TEST_F(MainFrameWindowTest, MakersLinkStartsNoBrowserAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root only";
  // The link sits inside the toolbar, so the search starts there. The click is then handed to the
  // control as an event, without moving the pointer.
  auto* link = dynamic_cast<wxHyperlinkCtrl*>(wxWindow::FindWindowByName("hyperlink", frame_->GetToolBar()));
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->GetLabel(), link->GetURL());
  // Handled without being passed on: the control's own default, the
  // browser, never runs.
  wxHyperlinkEvent click(link, link->GetId(), link->GetURL());
  EXPECT_TRUE(link->GetEventHandler()->ProcessEvent(click));
}

}  // namespace
