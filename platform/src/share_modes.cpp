// Share modes between the handles of this process: an open must allow what
// every other open of the same file or device does, and the others must
// allow what it does, else ERROR_SHARING_VIOLATION (32).
#include <map>
#include <mutex>
#include <vector>

#include "file_io.h"

namespace {

struct ClaimTable {
  std::mutex lock;
  std::map<std::wstring, std::vector<FileObject*>> opens;
};

ClaimTable& TheClaims() {
  static auto* claims = new ClaimTable;
  return *claims;
}

bool Reads(DWORD access) { return HasReadAccess(access); }
bool Writes(DWORD access) { return HasWriteAccess(access); }
bool Deletes(DWORD access) { return (access & DELETE) != 0; }

// Whether an open with (access, share) fits beside an existing one.
bool Compatible(DWORD access, DWORD share, const FileObject& other) {
  if (Reads(access) && !(other.share & FILE_SHARE_READ)) return false;
  if (Writes(access) && !(other.share & FILE_SHARE_WRITE)) return false;
  if (Deletes(access) && !(other.share & FILE_SHARE_DELETE)) return false;
  if (Reads(other.access) && !(share & FILE_SHARE_READ)) return false;
  if (Writes(other.access) && !(share & FILE_SHARE_WRITE)) return false;
  if (Deletes(other.access) && !(share & FILE_SHARE_DELETE)) return false;
  return true;
}

// Opens without data or delete access (attribute and control opens) take
// no part in sharing, as on Windows.
bool Claims(const FileObject& file) {
  return !file.shareKey.empty() && (Reads(file.access) || Writes(file.access) || Deletes(file.access));
}

}  // namespace

DWORD ClaimShare(FileObject& file) {
  if (!Claims(file)) return ERROR_SUCCESS;
  ClaimTable& c = TheClaims();
  std::lock_guard<std::mutex> guard(c.lock);
  auto& opens = c.opens[file.shareKey];
  for (const FileObject* other : opens) {
    if (!Compatible(file.access, file.share, *other)) return ERROR_SHARING_VIOLATION;
  }
  opens.push_back(&file);
  return ERROR_SUCCESS;
}

void ReleaseShare(FileObject& file) {
  if (!Claims(file)) return;
  ClaimTable& c = TheClaims();
  std::lock_guard<std::mutex> guard(c.lock);
  auto it = c.opens.find(file.shareKey);
  if (it == c.opens.end()) return;
  std::erase(it->second, &file);
  if (it->second.empty()) c.opens.erase(it);
}

DWORD CheckDeleteShare(const std::wstring& key) {
  ClaimTable& c = TheClaims();
  std::lock_guard<std::mutex> guard(c.lock);
  auto it = c.opens.find(key);
  if (it == c.opens.end()) return ERROR_SUCCESS;
  for (const FileObject* other : it->second) {
    if (!(other->share & FILE_SHARE_DELETE)) return ERROR_SHARING_VIOLATION;
  }
  return ERROR_SUCCESS;
}
