// Disks the running system needs are never cleaned, forced or not (the
// system volume's, the boot manager's, a page file's); the copy of each
// boot record written lands at "C:\mbr".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "storage/disk_storage.h"
#include "support/disk_machine.h"

namespace {

const char* kOnePartition = "printf 'label: dos\\nstart=2048, size=16384, type=6\\n' | sfdisk -q $IMG && "
                            "mkfs.vfat -F 16 -s 1 --offset=2048 $IMG 8192 >/dev/null";

TEST(DiskSystemTest, SystemNeedsKeepTheDiskAndBootRecordsAreCopied) {
  DiskMachine m;
  ASSERT_TRUE(std::filesystem::create_directories(m.folder / "croot"));
  // Disk 0 holds C: with the page file, disk 1 the boot manager, disk 2 nothing the system needs.
  ASSERT_TRUE(m.AddDisk("16M", kOnePartition,
                        "\"partitions\": [{\"number\": 1, \"volume\": true, \"letters\": [\"C:\"], "
                        "\"hostRoot\": \"croot\"}]"))
      << m.lastOutput;
  ASSERT_TRUE(m.AddDisk("16M", kOnePartition, "\"partitions\": [{\"number\": 1, \"volume\": true}]")) << m.lastOutput;
  ASSERT_TRUE(m.AddDisk("16M", kOnePartition, "\"partitions\": [{\"number\": 1, \"volume\": true}]")) << m.lastOutput;
  ASSERT_TRUE(m.Use("\"bootManagerVolume\": {\"disk\": 1, \"partition\": 1}, \"registry\": {"
                    "\"HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\CurrentControlSet\\\\Control\\\\Session Manager\\\\Memory "
                    "Management\": {\"PagingFiles\": {\"multi\": [\"C:\\\\pagefile.sys 0 0\"]}}}"))
      << m.lastOutput;
  for (DWORD number : {0u, 1u}) {
    SCOPED_TRACE(number);
    CDiskStorage disk(number, 0, L"Needed", nullptr);
    ASSERT_EQ(disk.Initialize(), 0u);
    ASSERT_EQ(disk.Open(0, 0), 0u);
    EXPECT_EQ(disk.Clean(1), TRX_ERROR_SYSTEM_DISK);
    EXPECT_EQ(disk.partitions.size(), 1u);
  }
  CDiskStorage free(2, 0, L"Free", nullptr);
  ASSERT_EQ(free.Initialize(), 0u);
  ASSERT_EQ(free.Open(0, 0), 0u);
  ASSERT_EQ(free.Clean(1), 0u);
  std::vector<BYTE> sector(512, 0);
  std::memcpy(sector.data(), "TROVEX BOOT RECORD", 18);
  sector[510] = 0x55;
  sector[511] = 0xAA;
  ASSERT_EQ(free.WriteMbr(sector.data()), 0u);
  // The copy goes where the layer maps "C:\"; until the layer maps letters
  // to their host folders there is nowhere to put it.
  HANDLE probe = CreateFileW(L"C:\\trovex-probe", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (probe == INVALID_HANDLE_VALUE) GTEST_SKIP() << "the layer does not map C:\\ (" << GetLastError() << ")";
  CloseHandle(probe);
  DeleteFileW(L"C:\\trovex-probe");
  std::ifstream copy(m.folder / "croot/mbr", std::ios::binary);
  ASSERT_TRUE(copy.good());
  std::vector<BYTE> back(512);
  copy.read(reinterpret_cast<char*>(back.data()), 512);
  EXPECT_EQ(back, sector);
  struct stat st {};
  ASSERT_EQ(lstat((m.folder / "croot/mbr").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
