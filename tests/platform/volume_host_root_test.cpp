// A volume whose root the description backs with a host folder: its letter
// paths open that folder's files, dot components never leave it, and files
// are created private and never through a planted link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/sync.h"
#include "support/test_support.h"

namespace {

using testsupport::RunShell;
using testsupport::ShellQuote;
using testsupport::TempFolder;

// Gives each test its own folder with a disk image, one FAT partition and a description that maps
// C: to the folder "croot".
class HostRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string image = folder_ / "disk0.img";
    int status = 0;
    // The partition starts at sector 2048, where mkfs.vfat is told to write; its 8192 blocks of 1
    // KiB are the 16384 sectors of the partition. The && chain makes any failed step show in
    // status.
    RunShell("truncate -s 16M " + ShellQuote(image) + " && printf 'label: dos\\nstart=2048, size=16384, type=6\\n' | "
             "sfdisk -q " + ShellQuote(image) + " && mkfs.vfat -F 16 -s 1 --offset=2048 " + ShellQuote(image) +
             " 8192 >/dev/null && mkdir -p " + ShellQuote(folder_ / "croot"), &status);
    ASSERT_EQ(status, 0);
    // The unnamed stream closes at the end of this statement, so the file is complete before it is
    // read below.
    std::ofstream(folder_ / "machine.json")
        << R"({"disks": [{"image": "disk0.img", "partitions": [{"number": 1, "volume": true,)"
        << R"( "letters": ["C:"], "hostRoot": "croot"}]}]})";
    const std::string description = folder_ / "machine.json";
    std::wstring error;
    ASSERT_EQ(UseMachineDescription(std::wstring(description.begin(), description.end()).c_str(), &error), 0u);
  }
  // The description outlasts the fixture object, so it is dropped before folder_ deletes the files
  // it names.
  void TearDown() override { UseMachineDescription(nullptr); }

  static DWORD Create(const wchar_t* path) {
    HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    // The error is read at once, before another call can replace it.
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD written = 0;
    WriteFile(h, "x", 1, &written, nullptr);
    CloseHandle(h);
    return 0;
  }

  TempFolder folder_;
};

TEST_F(HostRootTest, LetterPathsLandInTheFolderAndDotsStayInside) {
  struct Case { const wchar_t* path; const char* lands; };
  // Dots above the root stop at the root, so two steps up still land in croot. The third path also
  // mixes in a small drive letter, forward slashes and a folder "sub" that does not exist.
  const Case cases[] = {{L"C:\\mbr", "croot/mbr"},
                        {L"C:\\..\\..\\escaped", "croot/escaped"},
                        {L"c:/./sub/../dotted", "croot/dotted"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lands);
    ASSERT_EQ(Create(c.path), 0u);
    struct stat st {};
    // lstat looks at the entry itself and would not follow a link.
    ASSERT_EQ(lstat((folder_ / c.lands).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_NE(access((folder_ / "escaped").c_str(), F_OK), 0);
}

TEST_F(HostRootTest, CreatingThroughALinkIsRefused) {
  const std::string victim = folder_ / "victim";
  std::ofstream(victim) << "keep";
  ASSERT_EQ(symlink(victim.c_str(), (folder_ / "croot/mbr").c_str()), 0);
  // CREATE_ALWAYS empties an existing file, so following the link would cost the victim its
  // "keep".
  EXPECT_EQ(Create(L"C:\\mbr"), ERROR_ACCESS_DENIED);
  std::ifstream in(victim);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
}

}  // namespace
