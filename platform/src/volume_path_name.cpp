// GetVolumePathNameW: the mount point of the volume that holds a path. A
// Windows path ("C:\x", a mount folder, "\\?\Volume{...}\x") is answered by
// the volume table. A host path ("/home/u/x.hpi", as the file choosers give
// them) is held by the volume whose host folder contains it, else by the
// volume whose partition device carries the host file system it lives on
// (this computer); any other host path answers with its host mount point
// ("/home/"), which names no volume of the machine.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <string>

#include "platform/errors.h"
#include "platform/src/host_volumes.h"
#include "platform/src/volume_table.h"
#include "platform/strings.h"
#include "platform/volumes.h"

namespace {

namespace fs = std::filesystem;

bool IsWindowsPath(std::wstring_view p) {
  if (p.size() >= 2 && p[1] == L':') return true;
  return p.size() >= 4 && (p[0] == L'\\' || p[0] == L'/') && (p[1] == L'\\' || p[1] == L'/') &&
         (p[2] == L'?' || p[2] == L'.') && (p[3] == L'\\' || p[3] == L'/');
}

// Whether `inner` is `outer` or lies below it, compared by whole components.
bool Contains(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // the empty name after a trailing separator
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

// The path with links resolved as far as it exists, the rest folded.
fs::path CanonicalHostPath(const std::string& hostPath) {
  std::error_code ec;
  fs::path absolute = fs::absolute(hostPath, ec);
  if (ec) absolute = hostPath;
  fs::path canonical = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : canonical;
}

// The device of the file system that holds the path, or of its nearest
// existing folder for a file still to be made.
bool HostDeviceOf(fs::path p, unsigned& major, unsigned& minor) {
  for (;;) {
    struct stat st;
    if (stat(p.c_str(), &st) == 0) {
      major = ::major(st.st_dev);
      minor = ::minor(st.st_dev);
      return true;
    }
    if (!p.has_relative_path()) return false;
    p = p.parent_path();
  }
}

std::wstring MountPointOf(const VolumeEntry& v) {
  if (!v.letters.empty()) return v.letters.front() + L"\\";
  if (!v.folders.empty()) return v.folders.front();
  return v.GuidRoot();
}

const VolumeEntry* VolumeOfHostPath(const VolumeList& list, const fs::path& path) {
  const VolumeEntry* found = nullptr;
  size_t depth = 0;
  for (const VolumeEntry& v : list) {
    if (v.hostRoot.empty()) continue;
    const fs::path root = CanonicalHostPath(v.hostRoot);
    const size_t d = static_cast<size_t>(std::distance(root.begin(), root.end()));
    if (Contains(root, path) && (found == nullptr || d > depth)) {
      found = &v;
      depth = d;
    }
  }
  if (found != nullptr) return found;
  unsigned major = 0, minor = 0;
  if (!HostDeviceOf(path, major, minor)) return nullptr;
  for (const VolumeEntry& v : list)
    if (!v.hostDevice.empty() && v.hostMajor == major && v.hostMinor == minor) return &v;
  return nullptr;
}

// Where the host mounts the file system that holds the path, with a
// trailing slash; "/" when the mount table says nothing.
std::wstring HostMountPointOf(const fs::path& path) {
  const HostVolumeSources sources = GetHostVolumeSources();
  const std::string text = sources.mountInfo ? sources.mountInfo() : ReadHostMountInfo();
  fs::path best = "/";
  size_t depth = 0;
  for (const HostMount& m : ParseMountInfo(text)) {
    const fs::path point = fs::path(m.mountPoint).lexically_normal();
    const size_t d = static_cast<size_t>(std::distance(point.begin(), point.end()));
    if (Contains(point, path) && d > depth) {
      best = point;
      depth = d;
    }
  }
  std::string out = best.string();
  if (out.empty() || out.back() != '/') out += '/';
  return Utf8ToWide(out);
}

}  // namespace

BOOL GetVolumePathNameW(LPCWSTR fileName, LPWSTR volumePathName, DWORD bufferLength) {
  if (fileName == nullptr || *fileName == 0 || volumePathName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::wstring path = fileName;
  std::shared_ptr<const VolumeList> list = CurrentVolumes();
  std::wstring mountPoint;
  if (IsWindowsPath(path)) {
    if (FindVolumeOfPath(*list, path, nullptr, &mountPoint) == nullptr) {
      if (path[1] != L':') {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
      }
      // A drive that holds no volume still has its root, as on Windows.
      mountPoint = path.substr(0, 2) + L"\\";
    }
  } else {
    const fs::path host = CanonicalHostPath(ToHostPath(path));
    const VolumeEntry* v = VolumeOfHostPath(*list, host);
    mountPoint = v != nullptr ? MountPointOf(*v) : HostMountPointOf(host);
  }
  if (mountPoint.size() + 1 > bufferLength) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return FALSE;
  }
  wmemcpy(volumePathName, mountPoint.c_str(), mountPoint.size() + 1);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
