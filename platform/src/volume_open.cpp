// Opens the names of the volume namespace: "\\?\Volume{GUID}" (with or
// without the trailing backslash), "\\.\C:",
// "\\?\GLOBALROOT\Device\HarddiskVolumeN", "\\.\MountPointManager", and files on an NTFS volume
// below a volume name. Other names are left to the other openers.
#include <cwctype>

#include "platform/files.h"
#include "platform/src/volume_devices.h"

namespace {

// Compares only the first `prefix.size()` characters, so the length test must come first to keep
// the index inside `text`.
bool StartsNoCase(std::wstring_view text, std::wstring_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::towlower(text[i]) != std::towlower(prefix[i])) return false;
  return true;
}

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) { return a.size() == b.size() && StartsNoCase(a, b); }

// Null with `error` untouched means the name is not one of these; null with `error` set means it
// is, but the open failed.
FileObject* OpenVolumeName(const std::wstring& raw, DWORD access, DWORD share, DWORD disposition, DWORD,
                           DWORD& error) {
  std::wstring path = NormalizeVolumePath(raw);
  // The name must still have its four-character prefix after normalizing: `substr` throws on
  // anything shorter.
  std::wstring_view tail = std::wstring_view(path).substr(4);  // after "\\.\" or "\\?\"
  enum { kNone, kManager, kGuid, kLetter, kDevice } kind = kNone;
  if (EqualsNoCase(tail, L"MountPointManager"))
    kind = kManager;
  else if (StartsNoCase(tail, L"Volume{"))
    kind = kGuid;
  else if (tail.size() == 2 && tail[1] == L':' && std::iswalpha(tail[0]))
    kind = kLetter;
  else if (StartsNoCase(tail, L"GLOBALROOT\\Device\\HarddiskVolume") || StartsNoCase(tail, L"HarddiskVolume"))
    kind = kDevice;
  if (kind == kNone) return nullptr;
  // These devices exist already and can only be opened. A GUID name is let through because it may
  // go on to a file, and NewVolumeFile judges the disposition for that.
  if (disposition != OPEN_EXISTING && kind != kGuid) {
    error = disposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED;
    return nullptr;
  }
  if (kind == kManager) return NewMountManagerDevice();
  std::shared_ptr<const VolumeList> list = CurrentVolumes();
  const VolumeEntry* v = nullptr;
  std::wstring rest;
  if (kind == kGuid) {
    v = FindVolumeOfPath(*list, path, &rest);
  } else if (kind == kLetter) {
    v = FindVolumeByLetter(*list, tail[0]);
  } else {
    std::wstring_view device = tail;
    // 10 is the length of "GLOBALROOT". Both "GLOBALROOT\Device\HarddiskVolume2" and
    // "HarddiskVolume2" end up as "\Device\HarddiskVolume2", the form looked up below.
    if (StartsNoCase(device, L"GLOBALROOT")) device.remove_prefix(10);
    std::wstring name = StartsNoCase(device, L"\\Device\\") ? std::wstring(device) : L"\\Device\\" + std::wstring(device);
    v = FindVolumeByDevice(*list, name);
  }
  if (v == nullptr) {
    error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  // An empty `rest` or a lone backslash means the volume itself; "\pagefile.sys" is longer and
  // opens a file.
  if (kind == kGuid && rest.size() > 1) return NewVolumeFile(*v, rest, access, disposition, error);
  // Repeats the earlier refusal for a GUID name that turned out to be the volume itself.
  if (disposition != OPEN_EXISTING) {
    error = disposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED;
    return nullptr;
  }
  return NewVolumeDevice(*v, access, share, error);
}

}  // namespace

extern "C" {
// Registration runs as this variable is initialized, before any call through the opener can reach
// these names.
int TrovexVolumeDevices = RegisterDeviceOpener(OpenVolumeName);
}
