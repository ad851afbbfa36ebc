// Sector devices over image files and memory, and layout views.
#include "machine_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/errors.h"
#include "platform/machine.h"

namespace {
// What a disk answers for a sector past its end.
constexpr DWORD kSectorNotFound = 27;
}  // namespace

// The file must exist, as it is opened without being created; ok() tells whether that worked. The
// length is taken once here and stays 0 on failure.
ImageFileDisk::ImageFileDisk(const std::string& path, DWORD sectorSize) : sectorSize_(sectorSize) {
  fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
  struct stat st {};
  if (fd_ >= 0 && fstat(fd_, &st) == 0) length_ = static_cast<std::uint64_t>(st.st_size);
}

ImageFileDisk::~ImageFileDisk() {
  if (fd_ >= 0) close(fd_);
}

DWORD ImageFileDisk::ReadAt(std::uint64_t offset, void* buffer, std::uint32_t length) {
  // The length is compared with the room left because offset + length could wrap round. On a
  // 1024-byte disk, 1024 bytes at offset 512 exceed the remaining 512 and are refused.
  if (offset > length_ || length > length_ - offset) return kSectorNotFound;
  ssize_t n = pread(fd_, buffer, length, static_cast<off_t>(offset));
  // A short transfer counts as a device error, as does a failed one.
  return n == static_cast<ssize_t>(length) ? ERROR_SUCCESS : ERROR_IO_DEVICE;
}

DWORD ImageFileDisk::WriteAt(std::uint64_t offset, const void* buffer, std::uint32_t length) {
  // Counted before the range check, so tests that expect no writes also notice refused attempts.
  ++writes;
  if (offset > length_ || length > length_ - offset) return kSectorNotFound;
  ssize_t n = pwrite(fd_, buffer, length, static_cast<off_t>(offset));
  return n == static_cast<ssize_t>(length) ? ERROR_SUCCESS : ERROR_IO_DEVICE;
}

DWORD MemoryDisk::ReadAt(std::uint64_t offset, void* buffer, std::uint32_t length) {
  // The same wrap-proof range check as for image files, against the vector's size.
  if (offset > bytes.size() || length > bytes.size() - offset) return kSectorNotFound;
  std::memcpy(buffer, bytes.data() + offset, length);
  return ERROR_SUCCESS;
}

DWORD MemoryDisk::WriteAt(std::uint64_t offset, const void* buffer, std::uint32_t length) {
  ++writes;
  if (offset > bytes.size() || length > bytes.size() - offset) return kSectorNotFound;
  std::memcpy(bytes.data() + offset, buffer, length);
  return ERROR_SUCCESS;
}

const DRIVE_LAYOUT_INFORMATION_EX& LayoutHead(const std::vector<std::uint8_t>& layout) {
  // A view into the vector's own bytes; it becomes invalid when the vector reallocates.
  return *reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(layout.data());
}

const PARTITION_INFORMATION_EX& LayoutEntry(const std::vector<std::uint8_t>& layout, size_t i) {
  // Entries begin after the 48-byte head. The index is not checked, so callers compare it with
  // PartitionCount first.
  return reinterpret_cast<const PARTITION_INFORMATION_EX*>(layout.data() + 48)[i];
}

PARTITION_INFORMATION_EX& MutableLayoutEntry(std::vector<std::uint8_t>& layout, size_t i) {
  // Changes go straight into the record's bytes, which is how the tests damage one.
  return reinterpret_cast<PARTITION_INFORMATION_EX*>(layout.data() + 48)[i];
}

std::string GuidText(const GUID& g) {
  // The text takes 36 characters and a terminator, so 40 is enough.
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}
