// Product settings on generated machines with registry values of the test's
// choosing: folders with and without the product key, RAM-disk boots,
// page-file volumes, the system volume, the boot record copy and labels.
#include "storage/product_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "log_capture.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/src/kernel_object.h"
#include "platform/strings.h"
#include "platform/time.h"
#include "platform/volumes.h"
#include "support/test_support.h"
#include "support/time_zone.h"

namespace {

namespace fs = std::filesystem;

// The tests share one generated machine and differ in its machine.json, which Describe rewrites
// and reloads. SetUp puts the original description back and gives each test its own executable
// folder, from which the code under test derives its fallback folders.
class ProductSettingsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { machine_ = new testsupport::TestMachine("filesystems"); }
  static void TearDownTestSuite() {
    delete machine_;
    machine_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(machine_->ok());
    const auto path = *machine_ / "machine.json";
    // Read only once, before the first Describe changes the file; a later read would take a
    // previous test's edits for the original.
    if (original_.empty()) {
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      original_ = text.str();
    }
    // Named after the running test, so Conf, Log and mbr files left by one test cannot satisfy or
    // disturb another.
    exeFolder_ = fs::path(machine_->Folder()) / ("exe-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(exeFolder_);
    exe_ = Utf8ToWide((exeFolder_ / "trovex.exe").string());
    // exe_ is a member, so its text stays alive until TearDown has replaced the name with null.
    SetModuleFileNameForTest(exe_.c_str());
    // Undoes the description that the previous test left on the shared machine.
    Describe("");
  }
  void TearDown() override { SetModuleFileNameForTest(nullptr); }

  // The generated machine with more registry keys (JSON members) in front of its own.
  void Describe(const std::string& keys, const std::string& from = "", const std::string& to = "") {
    // Each call starts from the original text, so edits do not add up: a second Describe drops the
    // keys of the first.
    std::string text = original_;
    // 13 is the length of the searched text, from the opening quote through the brace. The comma
    // after the new keys relies on the registry having at least one member of its own.
    if (!keys.empty()) text.replace(text.find("\"registry\": {") , 13, "\"registry\": {" + keys + ",");
    // The searched text must occur in the description, since replace throws out_of_range for npos.
    // Only its first occurrence changes.
    if (!from.empty()) text.replace(text.find(from), from.size(), to);
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // Reload reads it.
    std::ofstream(*machine_ / "machine.json", std::ios::trunc) << text;
    ASSERT_TRUE(machine_->Reload());
  }
  // Backslashes are escaped twice, for C++ and for JSON: four here are two in the file and one in
  // the key's path. Values passed in need the same doubling.
  static std::string ProductKey(const std::string& values) {
    return "\"HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Quendle\\\\Harborix\": {" + values + "}";
  }
  static std::string ControlKey(const std::string& device) {
    return "\"HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\CurrentControlSet\\\\Control\": {\"SystemBootDevice\": \"" + device + "\"}";
  }
  // The mount point needs its trailing backslash, as in "C:\\". The function returns a value, so
  // it can only use EXPECT; the zeroed buffer keeps the result terminated.
  static std::wstring VolumeOf(const WCHAR* mountPoint) {
    WCHAR name[MAX_PATH] = {};
    EXPECT_TRUE(GetVolumeNameForVolumeMountPointW(mountPoint, name, MAX_PATH)) << WideToUtf8(mountPoint);
    return name;
  }
  std::wstring ExeFolder() const { return Utf8ToWide(exeFolder_.string()); }

  static testsupport::TestMachine* machine_;
  static std::string original_;
  fs::path exeFolder_;
  std::wstring exe_;
};
testsupport::TestMachine* ProductSettingsTest::machine_ = nullptr;
std::string ProductSettingsTest::original_;

TEST_F(ProductSettingsTest, WithoutTheProductKeyTheExecutablesFolderIsTheInstallDirectory) {
  LogCapture log(machine_->Folder());
  // The missing key is logged with error 2 (file not found), yet the call succeeds with the
  // fallback folders.
  ASSERT_EQ(InitProductPaths(), ERROR_SUCCESS);
  EXPECT_EQ(g_RamdiskBootDetected, 0);
  // The executable's path uses '/' here: its folder is still found.
  EXPECT_EQ(std::wstring(g_InstallDirectory), ExeFolder());
  // Subfolders are joined with the separator the folder itself uses, '/' here and a backslash for
  // the registry's folders in the next test.
  EXPECT_EQ(std::wstring(g_ConfDirectory), ExeFolder() + L"/Conf");
  EXPECT_EQ(std::wstring(g_LogDirectory), ExeFolder() + L"/Log");
  EXPECT_EQ(std::wstring(g_MetaDirectory), ExeFolder() + L"/Conf");
  EXPECT_NE(log.Text().find("|E| [HbUtil] Could not open \\HKEY_LOCAL_MACHINE\\SOFTWARE\\Quendle\\Harborix(2)"),
            std::string::npos)
      << log.Text();
}

TEST_F(ProductSettingsTest, TheProductKeyNamesTheFolders) {
  Describe(ProductKey("\"InstallDirectory\": \"D:\\\\Harborix\", \"MetaDirectory\": \"E:\\\\Meta\""));
  ASSERT_EQ(InitProductPaths(), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(g_InstallDirectory), L"D:\\Harborix");
  EXPECT_EQ(std::wstring(g_ConfDirectory), L"D:\\Harborix\\Conf");
  EXPECT_EQ(std::wstring(g_LogDirectory), L"D:\\Harborix\\Log");
  EXPECT_EQ(std::wstring(g_MetaDirectory), L"E:\\Meta");
  // Without a meta directory the Conf folder stands in.
  Describe(ProductKey("\"InstallDirectory\": \"D:\\\\Harborix\""));
  // A second call sets the folders anew: E:\Meta from the first must not remain.
  ASSERT_EQ(InitProductPaths(), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(g_MetaDirectory), L"D:\\Harborix\\Conf");
}

TEST_F(ProductSettingsTest, ValuesUpToTheBufferAreReadAndLongerOrOddOnesFallBack) {
  // Together with its terminator this text fills the buffer exactly; the "y" added for
  // MetaDirectory makes it one character too long.
  const std::string fits(kProductPathChars - 1, 'x');
  Describe(ProductKey("\"InstallDirectory\": \"" + fits + "\", \"MetaDirectory\": \"" + fits +
                      "y\", \"Empty\": \"\", \"Odd\": {\"dword\": 5}"));
  WCHAR data[kProductPathChars + 1];
  // The array is one element longer than the function's buffer, and this mark shows any write
  // beyond it.
  data[kProductPathChars] = L'#';
  ASSERT_EQ(ReadProductRegistryValue(L"InstallDirectory", data), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(data), std::wstring(kProductPathChars - 1, L'x'));
  EXPECT_EQ(data[kProductPathChars], L'#');  // nothing written past the buffer
  EXPECT_EQ(ReadProductRegistryValue(L"MetaDirectory", data), ERROR_MORE_DATA);
  EXPECT_EQ(data[kProductPathChars], L'#');
  // An empty string is refused with the same error as a value of the wrong type, so neither can
  // become a folder name.
  EXPECT_EQ(ReadProductRegistryValue(L"Empty", data), ERROR_INVALID_DATA);
  EXPECT_EQ(ReadProductRegistryValue(L"Odd", data), ERROR_INVALID_DATA);
  // The failed read leaves an empty string, not the text of an earlier read.
  EXPECT_EQ(data[0], L'\0');
  EXPECT_EQ(ReadProductRegistryValue(L"Missing", data), ERROR_FILE_NOT_FOUND);
  // Folders too long for their buffers are not cut into other folders: the
  // install directory has no room for "\Conf", the meta directory none at all.
  ASSERT_EQ(InitProductPaths(), ERROR_SUCCESS);
  // The value itself could be read, but with "\Conf" added it no longer fits, so the whole install
  // directory falls back, not just the subfolder.
  EXPECT_EQ(std::wstring(g_InstallDirectory), ExeFolder());
  EXPECT_EQ(std::wstring(g_ConfDirectory), ExeFolder() + L"/Conf");
  EXPECT_EQ(std::wstring(g_MetaDirectory), std::wstring(g_ConfDirectory));
}

TEST_F(ProductSettingsTest, ARamdiskBootTakesTheExecutablesFolderAndMakesItsFolders) {
  // Both keys are present, to show that a RAM-disk boot outranks the product key: D:\Harborix is
  // not used.
  Describe(ControlKey("ramdisk(0)") + "," + ProductKey("\"InstallDirectory\": \"D:\\\\Harborix\""));
  EXPECT_EQ(IsRamdiskBoot(), 1);
  ASSERT_EQ(InitProductPaths(), ERROR_SUCCESS);
  EXPECT_EQ(g_RamdiskBootDetected, 1);
  EXPECT_EQ(std::wstring(g_InstallDirectory), ExeFolder());
  EXPECT_EQ(std::wstring(g_MetaDirectory), ExeFolder() + L"/Conf");
  // SetUp created only the executable's folder, so these two come from InitProductPaths.
  EXPECT_TRUE(fs::is_directory(exeFolder_ / "Conf"));
  EXPECT_TRUE(fs::is_directory(exeFolder_ / "Log"));
}

TEST_F(ProductSettingsTest, OnlyExactlyRamdiskZeroIsARamdiskBoot) {
  // The comparison covers the whole value and its case: one extra character, another number or
  // capitals are enough to fail it.
  for (const char* device : {"ramdisk(0)x", "ramdisk(1)", "RAMDISK(0)", "multi(0)disk(0)rdisk(0)partition(1)", ""}) {
    SCOPED_TRACE(device);
    Describe(ControlKey(device));
    EXPECT_EQ(IsRamdiskBoot(), 0);
  }
  Describe("");
  EXPECT_EQ(IsRamdiskBoot(), 0);  // no value at all
}

TEST_F(ProductSettingsTest, AnExecutablePathWithoutAFolderIsRefused) {
  // With no separator there is no folder to cut out, and the call fails without falling back to
  // the working folder.
  SetModuleFileNameForTest(L"trovex.exe");
  EXPECT_EQ(InitProductPaths(), ERROR_INVALID_PARAMETER);
}

TEST_F(ProductSettingsTest, ExistingPageFilesWinOverPagingFiles) {
  // The two values name different volumes, D: in ExistingPageFiles and C: in PagingFiles, so the
  // result shows which list was used.
  Describe("", "\"PagingFiles\": {\"multi\": [\"C:\\\\pagefile.sys 0 0\"]}",
           "\"ExistingPageFiles\": {\"multi\": [\"\\\\??\\\\D:\\\\pagefile.sys\"]}, "
           "\"PagingFiles\": {\"multi\": [\"C:\\\\pagefile.sys 1024 2048\"]}");
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMemoryManagementKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  PtrArray files;
  ASSERT_EQ(ReadPageFileList(key, &files), ERROR_SUCCESS);
  ASSERT_EQ(files.count, 1u);
  EXPECT_STREQ(static_cast<WCHAR*>(files.items[0]), L"D:\\pagefile.sys");
  PtrArrayFree(&files);
  // The question is asked by volume name, so the letter in the list has to be resolved to its
  // volume. C: gives 0 although PagingFiles names it, because the lists are not merged.
  EXPECT_EQ(IsPagingFileVolume(VolumeOf(L"D:\\").c_str()), 1);
  EXPECT_EQ(IsPagingFileVolume(VolumeOf(L"C:\\").c_str()), 0);
}

TEST_F(ProductSettingsTest, PagingFilesAloneCountWithTheirSizeFieldsCut) {
  // Besides the good entry the list holds an empty one, a letter without a volume and text that is
  // no path; none of them may hide C: or make the call fail.
  Describe("", "\"PagingFiles\": {\"multi\": [\"C:\\\\pagefile.sys 0 0\"]}",
           "\"PagingFiles\": {\"multi\": [\"C:\\\\pagefile.sys 1024 2048\", \"\", \"Q:\\\\pagefile.sys\", \"junk\"]}");
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMemoryManagementKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  PtrArray files;
  ASSERT_EQ(ReadPageFileList(key, &files), ERROR_SUCCESS);
  // Only the first entry is pinned down; how many of the odd ones stay in the list is left open.
  ASSERT_GE(files.count, 1u);
  // The entry is cut before its sizes: "C:\pagefile.sys 1024 2048" leaves the path alone.
  EXPECT_STREQ(static_cast<WCHAR*>(files.items[0]), L"C:\\pagefile.sys");
  PtrArrayFree(&files);
  // A letter that no volume holds is passed over.
  EXPECT_EQ(IsPagingFileVolume(VolumeOf(L"C:\\").c_str()), 1);
  EXPECT_EQ(IsPagingFileVolume(VolumeOf(L"D:\\").c_str()), 0);
}

TEST_F(ProductSettingsTest, TheSystemVolumeIsTheWindowsFoldersVolume) {
  LogCapture log(machine_->Folder());
  WCHAR name[kProductPathChars] = {};
  ASSERT_EQ(GetSystemVolumeName(name), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(name), VolumeOf(L"C:\\"));
  EXPECT_NE(log.Text().find("|N| [HbUtil] Windows system volume C:\\(" + WideToUtf8(name) + ")"), std::string::npos)
      << log.Text();
}

TEST_F(ProductSettingsTest, TheBootRecordCopyOverwritesOnlyTheStartOfTheFile) {
  // Without a C: volume the name reaches a file of the test.
  Describe("", "\"letters\": [\"C:\"], ", "");
  const fs::path copy = exeFolder_ / "mbr";
  // Paths other than C:\mbr are declined with false. The lambda refers to the local copy, so it
  // must be unregistered before the test returns.
  const int id = RegisterPathTranslator([&](const std::wstring& path, std::string& host) {
    if (path != L"C:\\mbr") return false;
    host = copy.string();
    return true;
  });
  std::vector<BYTE> sector(512, 0xAB);
  ASSERT_EQ(DumpToMbrFile(sector.data(), 512), ERROR_SUCCESS);
  // No file existed before this call, so the first copy creates one of exactly the sector's size.
  EXPECT_EQ(fs::file_size(copy), 512u);
  // A longer file full of 'z' shows whether the second copy truncates: the first 512 bytes must
  // change and the other 512 must stay.
  std::ofstream(copy, std::ios::binary | std::ios::trunc) << std::string(1024, 'z');
  ASSERT_EQ(DumpToMbrFile(sector.data(), 512), ERROR_SUCCESS);
  std::ifstream in(copy, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 1024u);
  EXPECT_EQ(bytes.substr(0, 512), std::string(512, '\xAB'));
  EXPECT_EQ(bytes.substr(512), std::string(512, 'z'));
  UnregisterPathTranslator(id);
}

// Without a C: that holds files the copy goes to the Conf folder, made
// private; never to the working folder (or a "C:" link planted there).
TEST_F(ProductSettingsTest, WithoutFilesOnCTheBootRecordCopyGoesToThePrivateConfFolder) {
  Describe("", "\"letters\": [\"C:\"], ", "");
  // This sets the Conf directory that the copy falls back to.
  ASSERT_EQ(InitProductPaths(), ERROR_SUCCESS);  // as the start-up does
  const fs::path work = exeFolder_ / "work", elsewhere = exeFolder_ / "elsewhere";
  fs::create_directories(work);
  fs::create_directories(elsewhere);
  // If "C:\mbr" were resolved as a relative path, this link in the working folder would lead the
  // copy into elsewhere.
  fs::create_directory_symlink(elsewhere, work / "C:");
  const fs::path before = fs::current_path();
  fs::current_path(work);
  std::vector<BYTE> sector(512, 0x5A);
  const DWORD rc = DumpToMbrFile(sector.data(), 512);
  // The working folder belongs to the whole process, so it is restored before the first assertion
  // can leave the test.
  fs::current_path(before);
  ASSERT_EQ(rc, ERROR_SUCCESS);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  const fs::path conf = exeFolder_ / "Conf";
  // Only the owner may enter the folder (0700) or read and write the file (0600).
  EXPECT_EQ(fs::status(conf).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(conf / "mbr").permissions(), fs::perms(0600));
  std::ifstream in(conf / "mbr", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(512, '\x5A'));
}

TEST_F(ProductSettingsTest, ABootRecordCopyThatCannotBeWrittenIsReported) {
  Describe("", "\"letters\": [\"C:\"], ", "");
  ASSERT_EQ(InitProductPaths(), ERROR_SUCCESS);
  LogCapture log(machine_->Folder());
  const fs::path conf = exeFolder_ / "Conf";
  fs::create_directories(conf);
  // Set explicitly, because the mode create_directories gives depends on the umask.
  fs::permissions(conf, fs::perms(0777));  // others could plant the file
  std::vector<BYTE> sector(512, 0x5A);
  // A Conf folder that others can write to is refused, not tightened and used. The same error, 5,
  // appears in the log line.
  EXPECT_EQ(DumpToMbrFile(sector.data(), 512), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(fs::exists(conf / "mbr"));
  EXPECT_NE(log.Text().find("|E| [HbUtil] Could not write the copy of the boot record in " +
                            WideToUtf8(ExeFolder()) + "/Conf(5)"),
            std::string::npos)
      << log.Text();
}

// The label names the backup's time with the offset its zone had then (Berlin
// CET +1 in winter, CEST +2 in summer; Sydney AEDT +11 in January, AEST +10
// in July), not today's offset.
TEST(FormatImageLabel, NamesTheLocalTimeAndCutsALongName) {
  // The third SYSTEMTIME field is the day of the week, which the conversion to FILETIME ignores,
  // so 0 will do. First row: 03:04:05 UTC plus one hour is 04:04:05.
  const struct {
    const char* zone;
    SYSTEMTIME utc;
    const wchar_t* label;
  } cases[] = {
      {"Europe/Berlin", {2020, 1, 0, 2, 3, 4, 5, 0}, L"Disk 0|2020-01-02 04:04:05"},
      {"Europe/Berlin", {2020, 7, 0, 2, 12, 0, 0, 0}, L"Disk 0|2020-07-02 14:00:00"},
      {"Australia/Sydney", {2020, 1, 0, 2, 12, 0, 0, 0}, L"Disk 0|2020-01-02 23:00:00"},
      {"Australia/Sydney", {2020, 7, 0, 2, 12, 0, 0, 0}, L"Disk 0|2020-07-02 22:00:00"},
      {"UTC0", {2020, 12, 0, 31, 23, 59, 59, 0}, L"Disk 0|2020-12-31 23:59:59"},
  };
  testsupport::ScopedTimeZone zone("UTC0");
  WCHAR label[kImageLabelChars];
  for (const auto& c : cases) {
    zone.Set(c.zone);
    FILETIME time{};
    ASSERT_TRUE(SystemTimeToFileTime(&c.utc, &time));
    FormatImageLabel(L"Disk 0", &time, label);
    EXPECT_EQ(std::wstring(label), c.label) << c.zone;
  }
  FILETIME time{};
  ASSERT_TRUE(SystemTimeToFileTime(&cases[0].utc, &time));
  const std::wstring longName(60, L'n');
  FormatImageLabel(longName.c_str(), &time, label);
  // 60 letters, the bar and "20" make 63 characters. The cut falls in the time at the end, and the
  // label is still terminated.
  EXPECT_EQ(std::wstring(label).size(), 63u);
  EXPECT_EQ(std::wstring(label), longName + L"|20");
  // A null time stands for the current one, so only the length can be compared: "now|" and 19
  // characters of date and time. The date written here is just a sample of that length.
  FormatImageLabel(L"now", nullptr, label);
  EXPECT_EQ(std::wstring(label).size(), std::wstring(L"now|2026-12-15 19:40:00").size());
}

}  // namespace
