// Internal: a file of this machine as a FileObject.
#pragma once

#include <string>

#include "kernel_object.h"

// Unlinks a regular file unless a handle of any process holds it against
// deletion (ERROR_SHARING_VIOLATION then).
DWORD DeleteHostFileUnlessHeld(const std::string& hostPath);

class HostFile : public FileObject {
 public:
  HostFile(int fd, std::string hostPath);
  ~HostFile() override;

  DWORD ReadAt(ULONGLONG offset, void* buffer, DWORD length, DWORD& moved) override;
  DWORD WriteAt(ULONGLONG offset, const void* buffer, DWORD length, DWORD& moved) override;
  DWORD GetSize(ULONGLONG& size) override;
  DWORD SetSize(ULONGLONG size) override;
  DWORD Flush() override;
  DWORD SectorSize() const override { return sectorSize_; }
  DWORD FileType() const override;
  DWORD Lock(bool exclusive, bool failImmediately) override;
  DWORD Unlock() override;
  DWORD QueryInformation(BY_HANDLE_FILE_INFORMATION& information) override;

  // A handle without FILE_SHARE_DELETE takes a shared advisory lock, so that
  // DeleteFileW in another process is refused as Windows refuses it (the
  // share table holds only inside this process).
  void HoldAgainstDelete();
  void SetDeleteOnClose(bool on) { deleteOnClose_ = on; }
  void SetExisted(bool existed) { existed_ = existed; }
  bool Existed() const { return existed_; }
  const std::string& hostPath() const { return hostPath_; }

 private:
  bool DropDirect();

  int fd_;
  std::string hostPath_;
  DWORD sectorSize_ = 512;
  bool deleteOnClose_ = false;
  bool existed_ = false;
};
