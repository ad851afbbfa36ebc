// The native namespace of a generated machine (partition links, directories,
// NtCreateFile on device names), lookups by name in the system libraries,
// the version, user, memory and boot-manager answers.
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cwchar>
#include <set>
#include <string>

#include "platform/devices.h"
#include "platform/ntapi.h"
#include "platform/strings.h"
#include "platform/sysinfo.h"
#include "platform/volumes.h"
#include "volume_machine.h"

namespace {

// Builds one generated machine for the whole suite and makes it current before each test; TearDown
// clears the current description again, so nothing leaks into tests outside the fixture. A machine
// that failed to build stops each test in SetUp, before its body runs.
class NtApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { machine_ = new VolumeMachine; }
  static void TearDownTestSuite() {
    delete machine_;
    machine_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(machine_->ok());
    machine_->Use();
  }
  void TearDown() override { UseMachineDescription(nullptr); }

  // The caller's form: case-insensitive name, query access, 260 characters of target.
  static NTSTATUS Resolve(const std::wstring& name, std::wstring& target) {
    // The counted string only points at the characters of name, and the attributes point at the
    // string, so both must stay alive until the open call returns.
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, name.c_str());
    OBJECT_ATTRIBUTES a;
    InitializeObjectAttributes(&a, &u, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE link = nullptr;
    NTSTATUS s = NtOpenSymbolicLinkObject(&link, SYMBOLIC_LINK_QUERY, &a);
    // No link was opened, so there is nothing to close, and target keeps what the caller had in
    // it.
    if (s != STATUS_SUCCESS) return s;
    WCHAR buffer[260];
    // Length and MaximumLength count bytes, not characters: the string starts empty with the whole
    // buffer as its room.
    UNICODE_STRING t{0, sizeof buffer, buffer};
    ULONG length = 0;
    s = NtQuerySymbolicLinkObject(link, &t, &length);
    // The length is divided back into characters, and the text is taken by that count without
    // relying on a terminator.
    if (s == STATUS_SUCCESS) target.assign(t.Buffer, t.Length / sizeof(WCHAR));
    EXPECT_EQ(NtClose(link), STATUS_SUCCESS);
    return s;
  }

  static VolumeMachine* machine_;
};

VolumeMachine* NtApiTest::machine_ = nullptr;

// The result of one call is the starting value of the next, so four bytes followed by five must
// give the same checksum as all nine at once. An empty piece leaves the starting value as it was.
TEST(RtlComputeCrc32Test, MatchesTheStandardCheckValueInOneGoOrInPieces) {
  const BYTE text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(RtlComputeCrc32(0, text, 9), 0xCBF43926u);
  EXPECT_EQ(RtlComputeCrc32(RtlComputeCrc32(0, text, 4), text + 4, 5), 0xCBF43926u);
  EXPECT_EQ(RtlComputeCrc32(0, text, 0), 0u);
}

TEST_F(NtApiTest, PartitionLinksResolveToTheirVolumeDevices) {
  // The lower-case row shows that lookup ignores case, and Partition0 stands for the whole disk.
  // Rows that fail expect an empty target, because Resolve does not touch the fresh string on
  // failure.
  struct Case {
    const wchar_t* name;
    NTSTATUS status;
    const wchar_t* target;
  } cases[] = {
      {L"\\Device\\Harddisk0\\Partition1", STATUS_SUCCESS, L"\\Device\\HarddiskVolume1"},
      {L"\\device\\harddisk0\\partition2", STATUS_SUCCESS, L"\\Device\\HarddiskVolume2"},
      {L"\\Device\\Harddisk0\\Partition0", STATUS_SUCCESS, L"\\Device\\Harddisk0\\DR0"},
      {L"\\Device\\Harddisk0\\Partition3", STATUS_OBJECT_NAME_NOT_FOUND, L""},  // ext2: no volume
      {L"\\Device\\Harddisk1\\Partition9", STATUS_OBJECT_NAME_NOT_FOUND, L""},
      {L"\\Device\\Harddisk7\\Partition1", STATUS_OBJECT_NAME_NOT_FOUND, L""},
      {L"\\GLOBAL??\\D:", STATUS_SUCCESS, L"\\Device\\HarddiskVolume2"},
      {L"\\??\\C:", STATUS_SUCCESS, L"\\Device\\HarddiskVolume1"},
  };
  for (const Case& c : cases) {
    std::wstring target;
    EXPECT_EQ(Resolve(c.name, target), c.status) << std::wstring(c.name);
    EXPECT_EQ(target, c.target) << std::wstring(c.name);
  }
  // The resolved device is the one the volume name gives.
  WCHAR dos[64];
  ASSERT_NE(QueryDosDeviceW(L"D:", dos, 64), 0u);
  std::wstring target;
  ASSERT_EQ(Resolve(L"\\Device\\Harddisk0\\Partition2", target), STATUS_SUCCESS);
  EXPECT_EQ(target, dos);
}

TEST_F(NtApiTest, ShortTargetsAndDirectories) {
  std::wstring name = L"\\Device\\Harddisk0\\Partition1";
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, name.c_str());
  OBJECT_ATTRIBUTES a;
  InitializeObjectAttributes(&a, &u, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE link = nullptr;
  ASSERT_EQ(NtOpenSymbolicLinkObject(&link, SYMBOLIC_LINK_QUERY, &a), STATUS_SUCCESS);
  // Room for four characters, while the target has 23. The query must fail and still report the
  // full need in bytes, terminator included: 24 times the size of a WCHAR.
  WCHAR small[4];
  UNICODE_STRING t{0, sizeof small, small};
  ULONG length = 0;
  EXPECT_EQ(NtQuerySymbolicLinkObject(link, &t, &length), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, (std::wcslen(L"\\Device\\HarddiskVolume1") + 1) * sizeof(WCHAR));
  EXPECT_EQ(NtClose(link), STATUS_SUCCESS);
  // \Device\Harddisk0 lists its partitions one entry at a time.
  std::wstring dirName = L"\\Device\\Harddisk0";
  // The attributes still point at u, so refilling u is enough to aim them at the new name.
  RtlInitUnicodeString(&u, dirName.c_str());
  HANDLE dir = nullptr;
  ASSERT_EQ(NtOpenDirectoryObject(&dir, DIRECTORY_QUERY, &a), STATUS_SUCCESS);
  std::set<std::wstring> names;
  // The entry's structure, which holds pointers, is read in place at the start of this buffer,
  // hence the alignment.
  alignas(8) std::uint8_t buffer[512];
  ULONG context = 0, returned = 0;
  // Set for the first call only. After that, context carries the position; leaving restart set
  // would return the first entry again and again, and the loop would not end.
  BOOLEAN restart = 1;
  while (NtQueryDirectoryObject(dir, buffer, sizeof buffer, 1, restart, &context, &returned) == STATUS_SUCCESS) {
    restart = 0;
    auto* info = reinterpret_cast<OBJECT_DIRECTORY_INFORMATION*>(buffer);
    names.insert(std::wstring(info->Name.Buffer, info->Name.Length / sizeof(WCHAR)));
  }
  // Partition3 does not appear, in line with its link not being found in the table test above.
  EXPECT_EQ(names, (std::set<std::wstring>{L"Partition0", L"Partition1", L"Partition2"}));
  EXPECT_EQ(NtClose(dir), STATUS_SUCCESS);
  std::wstring missing = L"\\Device\\Harddisk9";
  RtlInitUnicodeString(&u, missing.c_str());
  EXPECT_EQ(NtOpenDirectoryObject(&dir, DIRECTORY_QUERY, &a), STATUS_OBJECT_NAME_NOT_FOUND);
}

// A handle opened by its native device name must also work with DeviceIoControl. The length
// expected of the second volume is 32768 sectors of 512 bytes, 16777216 in all.
TEST_F(NtApiTest, CreateFileOnAVolumeDevice) {
  std::wstring name = L"\\Device\\HarddiskVolume2";
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, name.c_str());
  OBJECT_ATTRIBUTES a;
  InitializeObjectAttributes(&a, &u, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  ASSERT_EQ(NtCreateFile(&h, GENERIC_READ, &a, &io, nullptr, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                         FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
            STATUS_SUCCESS);
  GET_LENGTH_INFORMATION length{};
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &returned, nullptr));
  EXPECT_EQ(length.Length.QuadPart, 32768ll * 512);
  EXPECT_EQ(NtClose(h), STATUS_SUCCESS);
  std::wstring missing = L"\\Device\\HarddiskVolume99";
  RtlInitUnicodeString(&u, missing.c_str());
  EXPECT_EQ(NtCreateFile(&h, GENERIC_READ, &a, &io, nullptr, 0, FILE_SHARE_READ, FILE_OPEN, 0, nullptr, 0),
            STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(NtApiTest, FunctionsByNameAndSystemFacts) {
  // Upper case on purpose: module names are matched without regard to case.
  HMODULE ntdll = GetModuleHandleW(L"NTDLL.DLL");
  ASSERT_NE(ntdll, nullptr);
  for (const char* f : {"NtOpenSymbolicLinkObject", "NtQuerySymbolicLinkObject", "NtOpenDirectoryObject",
                        "NtQueryDirectoryObject", "NtCreateFile", "NtClose"})
    EXPECT_NE(GetProcAddress(ntdll, f), nullptr) << f;
  EXPECT_EQ(GetProcAddress(ntdll, "NtNoSuchCall"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_NE(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetNativeSystemInfo"), nullptr);
  EXPECT_EQ(GetModuleHandleW(L"user32.dll"), nullptr);

  OSVERSIONINFOEXW v{};
  v.dwOSVersionInfoSize = sizeof v;
  ASSERT_TRUE(GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&v)));
  EXPECT_EQ(v.dwMajorVersion, 6u);
  EXPECT_EQ(v.dwMinorVersion, 1u);
  EXPECT_EQ(v.wProductType, VER_NT_WORKSTATION);
  // The caller states the structure's size in this field, and a size too small for the version
  // structure is refused.
  v.dwOSVersionInfoSize = 12;
  EXPECT_FALSE(GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&v)));

  // The user the process really runs as, not a name of the pretend machine.
  const passwd* account = getpwuid(geteuid());
  ASSERT_NE(account, nullptr);
  const std::wstring expected = Utf8ToWide(account->pw_name);
  // One character cannot hold even a one-letter name with its terminator. The failing call puts
  // the needed count into size, terminator included, so a five-letter name gives 6.
  WCHAR user[1];
  DWORD size = 1;
  EXPECT_FALSE(GetUserNameW(user, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, expected.size() + 1);
  WCHAR full[256];
  // size is both input and output, and the failed call has overwritten it, so it must be set to
  // the new buffer's room.
  size = 256;
  ASSERT_TRUE(GetUserNameW(full, &size));
  EXPECT_EQ(std::wstring(full), expected);

  MEMORYSTATUSEX memory{};
  // dwLength is still zero here, and the call must refuse a structure whose size has not been
  // filled in.
  EXPECT_FALSE(GlobalMemoryStatusEx(&memory));
  memory.dwLength = sizeof memory;
  ASSERT_TRUE(GlobalMemoryStatusEx(&memory));
  EXPECT_GT(memory.ullTotalPhys, 0u);
  EXPECT_LE(memory.ullAvailPhys, memory.ullTotalPhys);

  // The boot manager's device is the ESP's volume.
  WCHAR device[64];
  ASSERT_EQ(QueryBootManagerDevicePath(device, 64), ERROR_SUCCESS);
  std::wstring target;
  // The expected device is not written out but resolved through the partition link, so the two
  // lookups are checked against each other.
  ASSERT_EQ(Resolve(L"\\Device\\Harddisk1\\Partition1", target), STATUS_SUCCESS);
  EXPECT_EQ(target, device);
  EXPECT_EQ(QueryBootManagerDevicePath(device, 4), ERROR_INSUFFICIENT_BUFFER);
}

}  // namespace
