// A private scratch file: mkstemp in the temporary folder, unlinked on close.
#include "platform/src/scratch_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/errors.h"

namespace {

// Moves every byte or fails; `stopped` answers a transfer that moved none.
template <class Op>
DWORD Transfer(ULONGLONG offset, size_t length, DWORD stopped, Op op) {
  size_t done = 0;
  while (done < length) {
    // Each call resumes after the bytes already moved: with 100 wanted and 60 done, it asks for 40
    // at offset + 60.
    ssize_t n = op(done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? ErrnoToWin32(errno) : stopped;
    done += static_cast<size_t>(n);
  }
  return ERROR_SUCCESS;
}

}  // namespace

ScratchFile::~ScratchFile() {
  if (fd_ >= 0) close(fd_);
  // path_ is set only once mkstemp has succeeded, so this removes no file that Create did not
  // make.
  if (!path_.empty()) unlink(path_.c_str());
}

DWORD ScratchFile::Create(ULONGLONG size) {
  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "trovex-extend-XXXXXX").string();
  if (ec) pattern = "/tmp/trovex-extend-XXXXXX";
  // mkstemp writes the chosen name over the X characters in pattern, so path_ must be copied
  // afterwards.
  fd_ = mkstemp(pattern.data());
  if (fd_ < 0) return ErrnoToWin32(errno);
  path_ = pattern;
  // The new file is grown to size and reads as zeros. On failure fd_ and path_ stay set for the
  // destructor to clean up.
  if (ftruncate(fd_, static_cast<off_t>(size)) != 0) return ErrnoToWin32(errno);
  return ERROR_SUCCESS;
}

DWORD ScratchFile::Write(ULONGLONG offset, const std::uint8_t* data, size_t length) {
  return Transfer(offset, length, ERROR_DISK_FULL,
                  [&](size_t done, size_t n, off_t at) { return pwrite(fd_, data + done, n, at); });
}

DWORD ScratchFile::Read(ULONGLONG offset, std::uint8_t* data, size_t length) {
  // Reading past the end gives ERROR_HANDLE_EOF, though bytes before it may already be in data.
  return Transfer(offset, length, ERROR_HANDLE_EOF,
                  [&](size_t done, size_t n, off_t at) { return pread(fd_, data + done, n, at); });
}

DWORD ScratchFile::Size(ULONGLONG& size) const {
  struct stat st {};
  if (fstat(fd_, &st) != 0) return ErrnoToWin32(errno);
  size = static_cast<ULONGLONG>(st.st_size);
  return ERROR_SUCCESS;
}
