// Internal: a private, sparse file in the temporary folder that disappears
// with its object; the grow of a file system works on such copies.
#pragma once

#include <cstdint>
#include <string>

#include "platform/types.h"

class ScratchFile {
 public:
  ScratchFile() = default;
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // A new empty file of `size` bytes (holes only).
  DWORD Create(ULONGLONG size);
  // Move every byte or fail: 112 for a write, 38 for a read that moved none.
  DWORD Write(ULONGLONG offset, const std::uint8_t* data, size_t length);
  DWORD Read(ULONGLONG offset, std::uint8_t* data, size_t length);
  DWORD Size(ULONGLONG& size) const;
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};
