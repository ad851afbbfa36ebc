// The volume-name calls over the layer's volume table: DOS device names, the
// volume walk, mount points and their edits, logical drives and drive types.
#include <cwctype>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/src/volume_table.h"
#include "platform/volumes.h"

namespace {

constexpr DWORD kErrorInvalidName = 123;

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Both lengths must agree first, so "PhysicalDrive1" never matches "PhysicalDrive10".
bool SameNoCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towupper(a[i]) != std::towupper(b[i])) return false;
  return true;
}

// Copies text and its terminator; false (nothing written) when it does not fit.
bool CopyName(const std::wstring& text, LPWSTR out, DWORD capacity) {
  // Capacity counts characters with the terminator: "C:\" needs 4. The test comes before the copy,
  // so a failed call leaves the caller's buffer untouched.
  if (out == nullptr || text.size() + 1 > capacity) return false;
  wmemcpy(out, text.c_str(), text.size() + 1);
  return true;
}

// One walk over the volumes. The names are a snapshot taken by FindFirstVolumeW, so a later change
// to the volume table neither skips nor repeats an entry; `next` is the index of the name to hand
// out next.
class VolumeFind : public KernelObject {
 public:
  VolumeFind() : KernelObject(Kind::Find) {}
  std::vector<std::wstring> names;
  size_t next = 0;
};

// The volume a mount point names: "C:\", a mount folder, or "\\?\Volume{...}\".
const VolumeEntry* VolumeOfMountPoint(const VolumeList& list, std::wstring_view raw, DWORD& error) {
  std::wstring p = NormalizeVolumePath(raw);
  // Only a path that ends in a backslash can name a mount point; GetDriveTypeW adds the one
  // missing from a bare "C:" before it calls here.
  if (p.empty() || p.back() != L'\\') {
    error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  std::wstring rest;
  const VolumeEntry* v = FindVolumeOfPath(list, p, &rest);
  if (v == nullptr) {
    error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  // `rest` is the part of the path below the volume's root. A lone backslash means the path is the
  // root itself; "C:\" passes, while "C:\x" on the same volume does not.
  if (rest != L"\\") {
    // A folder that is not a mount point.
    error = 4390;  // ERROR_NOT_A_REPARSE_POINT
    return nullptr;
  }
  return v;
}

}  // namespace

// Answers with a list of zero-terminated strings closed by one more zero, and returns its length
// with all zeros counted. A null name lists the names that can be asked for; any other name gives
// its device target.
DWORD QueryDosDeviceW(LPCWSTR deviceName, LPWSTR targetPath, DWORD capacity) {
  std::shared_ptr<const VolumeList> list = CurrentVolumes();
  std::vector<std::wstring> out;
  if (deviceName == nullptr) {
    for (const VolumeEntry& v : *list) {
      for (const std::wstring& l : v.letters) out.push_back(l);
      out.push_back(v.guidName);
    }
    for (DWORD i = 0; i < GetMachineDiskCount(); ++i) out.push_back(L"PhysicalDrive" + std::to_wstring(i));
  } else {
    std::wstring name = deviceName;
    const VolumeEntry* v = nullptr;
    // Two characters ending in a colon are looked up as a drive letter, everything else as a
    // volume GUID name without the "\\?\" prefix. Physical disks are tried only when neither finds
    // a volume.
    if (name.size() == 2 && name[1] == L':') v = FindVolumeByLetter(*list, name[0]);
    else v = FindVolumeByGuidName(*list, name);
    if (v != nullptr) {
      out.push_back(v->deviceName);
    } else {
      for (DWORD i = 0; i < GetMachineDiskCount(); ++i)
        if (SameNoCase(name, L"PhysicalDrive" + std::to_wstring(i)))
          out.push_back(L"\\Device\\Harddisk" + std::to_wstring(i) + L"\\DR" + std::to_wstring(i));
    }
    // Only a lookup by name can fail this way. With a null name, an empty list is still a success:
    // one zero is written and 1 returned.
    if (out.empty()) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return 0;
    }
  }
  // The 1 is for the closing zero. A single "C:" needs 1 + 3 = 4 characters, and `at` ends at the
  // same count after the copy.
  size_t need = 1;
  for (const std::wstring& s : out) need += s.size() + 1;
  if (targetPath == nullptr || need > capacity) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  size_t at = 0;
  for (const std::wstring& s : out) {
    wmemcpy(targetPath + at, s.c_str(), s.size() + 1);
    at += s.size() + 1;
  }
  targetPath[at++] = 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(at);
}

HANDLE FindFirstVolumeW(LPWSTR volumeName, DWORD capacity) {
  std::shared_ptr<const VolumeList> list = CurrentVolumes();
  if (list->empty()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return INVALID_HANDLE_VALUE;
  }
  auto* find = new VolumeFind;
  for (const VolumeEntry& v : *list) find->names.push_back(v.GuidRoot());
  // The object has no handle yet, so a buffer that is too small must release it here or it would
  // leak.
  if (!CopyName(find->names[0], volumeName, capacity)) {
    find->Release();
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return INVALID_HANDLE_VALUE;
  }
  // The first name has already gone to the caller, so the walk resumes at index 1.
  find->next = 1;
  SetLastError(ERROR_SUCCESS);
  return NewHandle(find);
}

BOOL FindNextVolumeW(HANDLE handle, LPWSTR volumeName, DWORD capacity) {
  KernelRef<KernelObject> ref = ReferenceHandle(handle);
  // The cast gives null for a handle of any other kind of object, which is then refused instead of
  // being read as a walk.
  auto* find = dynamic_cast<VolumeFind*>(ref.get());
  if (find == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (find->next >= find->names.size()) return Fail(ERROR_NO_MORE_FILES);
  if (!CopyName(find->names[find->next], volumeName, capacity)) return Fail(ERROR_FILENAME_EXCED_RANGE);
  // The index moves only after a successful copy, so a caller whose buffer was too small can retry
  // and get the same name.
  ++find->next;
  return TRUE;
}

BOOL FindVolumeClose(HANDLE handle) {
  KernelRef<KernelObject> ref = ReferenceHandle(handle);
  if (dynamic_cast<VolumeFind*>(ref.get()) == nullptr) return Fail(ERROR_INVALID_HANDLE);
  // Gives up this function's own reference before the handle is closed, so the object is not held
  // from here past that point.
  ref = KernelRef<KernelObject>();
  return CloseHandle(handle);
}

BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR mountPoint, LPWSTR volumeName, DWORD capacity) {
  if (mountPoint == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::shared_ptr<const VolumeList> list = CurrentVolumes();
  DWORD error = 0;
  const VolumeEntry* v = VolumeOfMountPoint(*list, mountPoint, error);
  if (v == nullptr) return Fail(error);
  if (!CopyName(v->GuidRoot(), volumeName, capacity)) return Fail(ERROR_FILENAME_EXCED_RANGE);
  return TRUE;
}

BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR volumeName, LPWSTR names, DWORD capacity, PDWORD needed) {
  if (volumeName == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::wstring name = NormalizeVolumePath(volumeName);
  // The shortest accepted name has the four-character prefix and a final backslash, which also
  // keeps `size() - 5` below from wrapping.
  if (name.size() < 5 || name.back() != L'\\' || name.compare(0, 4, L"\\\\?\\") != 0) return Fail(kErrorInvalidName);
  std::shared_ptr<const VolumeList> list = CurrentVolumes();
  // Cuts off the prefix and the final backslash: "\\?\Volume{...}\" is looked up as "Volume{...}".
  const VolumeEntry* v = FindVolumeByGuidName(*list, std::wstring_view(name).substr(4, name.size() - 5));
  if (v == nullptr) return Fail(ERROR_FILE_NOT_FOUND);
  std::vector<std::wstring> paths;
  // Letters are held as "C:" and get their backslash here; mount folders already end in one.
  for (const std::wstring& l : v->letters) paths.push_back(l + L"\\");
  for (const std::wstring& f : v->folders) paths.push_back(f);
  size_t need = 1;
  for (const std::wstring& p : paths) need += p.size() + 1;
  if (paths.empty()) need = 2;  // an empty list is two zeros
  // Set before the capacity test, so a caller can pass no buffer, read the size from the failed
  // call and ask again. For "C:\" alone it is 1 + 4 = 5.
  if (needed != nullptr) *needed = static_cast<DWORD>(need);
  if (names == nullptr || need > capacity) return Fail(ERROR_MORE_DATA);
  size_t at = 0;
  for (const std::wstring& p : paths) {
    wmemcpy(names + at, p.c_str(), p.size() + 1);
    at += p.size() + 1;
  }
  if (paths.empty()) names[at++] = 0;
  names[at] = 0;
  return TRUE;
}

BOOL SetVolumeMountPointW(LPCWSTR mountPoint, LPCWSTR volumeName) {
  if (mountPoint == nullptr || volumeName == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::wstring name = NormalizeVolumePath(volumeName);
  if (name.size() < 5 || name.back() != L'\\' || name.compare(0, 4, L"\\\\?\\") != 0) return Fail(kErrorInvalidName);
  // The mount point goes on as given; its checks and the error code come from AddVolumeMountPoint.
  DWORD rc = AddVolumeMountPoint(mountPoint, std::wstring_view(name).substr(4, name.size() - 5));
  return rc == ERROR_SUCCESS ? TRUE : Fail(rc);
}

BOOL DeleteVolumeMountPointW(LPCWSTR mountPoint) {
  if (mountPoint == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  DWORD rc = RemoveVolumeMountPoint(mountPoint);
  return rc == ERROR_SUCCESS ? TRUE : Fail(rc);
}

DWORD GetLogicalDrives() {
  std::shared_ptr<const VolumeList> list = CurrentVolumes();
  DWORD mask = 0;
  for (const VolumeEntry& v : *list)
    for (const std::wstring& l : v.letters) mask |= 1u << (l[0] - L'A');
  SetLastError(ERROR_SUCCESS);
  return mask;
}

DWORD GetLogicalDriveStringsW(DWORD capacity, LPWSTR buffer) {
  DWORD mask = GetLogicalDrives();
  std::wstring all;
  for (int i = 0; i < 26; ++i)
    if (mask & (1u << i)) {
      all += static_cast<WCHAR>(L'A' + i);
      all += L":\\";
      all += L'\0';
    }
  // The length without the final zero, or the size needed with it.
  if (buffer == nullptr || all.size() + 1 > capacity) return static_cast<DWORD>(all.size() + 1);
  wmemcpy(buffer, all.data(), all.size());
  buffer[all.size()] = 0;
  return static_cast<DWORD>(all.size());
}

UINT GetDriveTypeW(LPCWSTR rootPath) {
  if (rootPath == nullptr) return DRIVE_NO_ROOT_DIR;
  std::wstring p = NormalizeVolumePath(rootPath);
  if (p.size() == 2 && p[1] == L':') p += L'\\';
  std::shared_ptr<const VolumeList> list = CurrentVolumes();
  DWORD error = 0;
  const VolumeEntry* v = VolumeOfMountPoint(*list, p, error);
  // Every lookup failure, a folder that is no mount point included, becomes this one answer; the
  // specific code is dropped and the last error is not set.
  if (v == nullptr) return DRIVE_NO_ROOT_DIR;
  return v->removable ? DRIVE_REMOVABLE : DRIVE_FIXED;
}
