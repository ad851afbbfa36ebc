// Bringing a restored disk online: offline and read-only attributes cleared
// on version 6 and later, nothing touched on earlier systems (whose version
// the machine description's registry gives), and a disk already online left
// alone.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "log_capture.h"
#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "storage/device_io_control.h"
#include "storage/disk_storage.h"
#include "support/disk_machine.h"

namespace {

// Checks what Online does to a disk's attributes by putting a chosen version into the machine's
// registry, attaching one disk and reading the attributes back with a separate control request.
// The log capture is set up before the disk object exists, so whatever Online writes can be
// searched afterwards. A second test closes the disk first, which makes the attribute query itself
// fail.
std::string Registry(const std::string& version) {
  return "\"registry\": {\"HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Microsoft\\\\Windows NT\\\\CurrentVersion\": "
         "{\"CurrentVersion\": \"" + version + "\"}}";
}

// Uses the disk's own handle and overlapped block, so the disk has to be open. A failed request
// still returns 0 from the zeroed structure, which looks like cleared attributes; the expectation
// on the call tells the two apart.
ULONGLONG Attributes(const CDiskStorage& disk) {
  GET_DISK_ATTRIBUTES a{};
  DWORD bytes = 0;
  EXPECT_TRUE(DeviceIoControlEx(disk.handle, IOCTL_DISK_GET_DISK_ATTRIBUTES, nullptr, 0, &a, sizeof a, &bytes,
                                disk.overlapped));
  return a.Attributes;
}

TEST(DiskOnlineTest, AttributesClearedFromVersionSixOn) {
  // Offline is bit 0 and read-only bit 1, so a disk with both set logs 0x00000003.
  struct Case {
    const char* version;
    const char* disk;
    ULONGLONG after;
    const char* logged;  // a line Online writes, or null for none
  } cases[] = {
      {"6.1", "\"offline\": true, \"readOnly\": true", 0, "Disk 0's attributes: 0x00000003"},
      {"6.1", "\"offline\": true", 0, "Online disk 0 successfully"},
      {"6.1", "\"offline\": false", 0, nullptr},
      {"10.0", "\"readOnly\": true", 0, "Online disk 0 successfully"},
      // Before version 6 the system brings its disks online itself.
      {"5.1", "\"offline\": true, \"readOnly\": true", DISK_ATTRIBUTE_OFFLINE | DISK_ATTRIBUTE_READ_ONLY, nullptr},
      {"5.2", "\"offline\": true", DISK_ATTRIBUTE_OFFLINE, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.disk);
    DiskMachine m;
    ASSERT_TRUE(m.AddDisk("4M", "printf 'label: dos\\nstart=2048, size=4096, type=83\\n' | sfdisk -q $IMG", c.disk))
        << m.lastOutput;
    ASSERT_TRUE(m.Use(Registry(c.version))) << m.lastOutput;
    LogCapture log(m.folder.path());
    CDiskStorage disk(0, 0, L"Restored", nullptr);
    ASSERT_EQ(disk.Initialize(), 0u);
    ASSERT_EQ(disk.Open(0, 1), 0u);
    EXPECT_EQ(disk.Online(), 0u);
    EXPECT_EQ(Attributes(disk), c.after);
    const std::string text = log.Text();
    if (c.logged != nullptr) {
      EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    } else {
      // Each line the table expects contains one of these two fragments, so finding neither shows
      // that Online skipped the work.
      EXPECT_EQ(text.find("attributes"), std::string::npos) << text;
      EXPECT_EQ(text.find("Online disk"), std::string::npos) << text;
    }
  }
}

TEST(DiskOnlineTest, AFailedAttributeQueryIsTheResult) {
  DiskMachine m;
  ASSERT_TRUE(m.AddDisk("4M", "true", "\"offline\": true"));
  ASSERT_TRUE(m.Use(Registry("6.1")));
  CDiskStorage disk(0, 0, L"Restored", nullptr);
  ASSERT_EQ(disk.Initialize(), 0u);
  disk.Close(0);
  // The query's own error comes back even though the version and the offline flag call for work.
  EXPECT_EQ(disk.Online(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
