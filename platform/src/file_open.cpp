// CreateFileW: device names go to the registered openers, everything else is
// a host path; then share modes (with the hold against other processes'
// deletes), truncation and path-armed faults.
#include <mutex>
#include <vector>

#include "file_io.h"
#include "host_file.h"
#include "platform/strings.h"
#include "volume_hooks.h"

namespace {

// Turns a path into an open file handle. CreateFileW offers device-style paths to the registered
// openers, then any path to the volume files, and last to the host file system through ToHostPath,
// which asks the registered translators first. The object found gets its access and share data,
// must pass the share check, and only then is truncated, given its path faults and wrapped in a
// handle. Openers and translators sit in two registries whose callbacks run outside the lock.
template <class F>
struct Registry {
  std::mutex lock;
  std::vector<std::pair<int, F>> entries;
  int next = 1;

  int Add(F f) {
    std::lock_guard<std::mutex> guard(lock);
    entries.emplace_back(next, std::move(f));
    // Ids count up and are not given out again, so removing an old id twice cannot hit a newer
    // entry.
    return next++;
  }
  void Remove(int id) {
    std::lock_guard<std::mutex> guard(lock);
    // A snapshot taken before this still holds its copy, so a callback may run once more after
    // removal; whatever it refers to must live that long.
    std::erase_if(entries, [id](const auto& e) { return e.first == id; });
  }
  // Newest first; copied so a callee may register or unregister.
  std::vector<F> Snapshot() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<F> out;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) out.push_back(it->second);
    return out;
  }
};

Registry<DeviceOpener>& Openers() {
  // Made on first use and never destroyed, so registering works during static initialisation and
  // lookups still work at exit.
  static auto* r = new Registry<DeviceOpener>;
  return *r;
}

Registry<PathTranslator>& Translators() {
  static auto* r = new Registry<PathTranslator>;
  return *r;
}

bool IsDevicePath(const std::wstring& p) {
  // Either slash is accepted in each place, so "//./X" counts as well as "\\.\X". The length test
  // also covers the later reads of index 2 by callers.
  return p.size() >= 4 && (p[0] == L'\\' || p[0] == L'/') && (p[1] == L'\\' || p[1] == L'/') &&
         (p[2] == L'.' || p[2] == L'?') && (p[3] == L'\\' || p[3] == L'/');
}

}  // namespace

int RegisterDeviceOpener(DeviceOpener opener) { return Openers().Add(std::move(opener)); }
void UnregisterDeviceOpener(int id) { Openers().Remove(id); }
int RegisterPathTranslator(PathTranslator translator) { return Translators().Add(std::move(translator)); }
void UnregisterPathTranslator(int id) { Translators().Remove(id); }

std::string ToHostPath(const std::wstring& path) {
  for (const PathTranslator& t : Translators().Snapshot()) {
    std::string host;
    // Translators see the path as given, prefix included, and the first that accepts it decides.
    if (t(path, host)) return host;
  }
  std::wstring p = path;
  // Only the '?' form loses its prefix: "\\?\C:\a" becomes "C:\a", which the drive letter test
  // below then turns into an empty result.
  if (p.size() >= 4 && p[2] == L'?' && IsDevicePath(p)) p = p.substr(4);
  // A drive letter that no volume folder maps is no place on this machine:
  // never a name relative to the working folder.
  if (p.size() >= 2 && p[1] == L':' && ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z')))
    return std::string();
  for (WCHAR& c : p) {
    if (c == L'\\') c = L'/';
  }
  return WideToUtf8(p);
}

HANDLE CreateFileW(LPCWSTR rawPath, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE) {
  if (rawPath == nullptr || *rawPath == 0) {
    SetLastError(rawPath == nullptr ? ERROR_INVALID_PARAMETER : ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const std::wstring path = rawPath;
  DWORD error = ERROR_SUCCESS;
  FileObject* file = nullptr;
  bool device = false;
  if (IsDevicePath(path)) {
    for (const DeviceOpener& open : Openers().Snapshot()) {
      error = ERROR_SUCCESS;
      file = open(path, access, shareMode, disposition, flagsAndAttributes, error);
      // An opener that returns null and leaves the error at ERROR_SUCCESS passes the path on to
      // the next one; a null with an error ends the search.
      if (file != nullptr || error != ERROR_SUCCESS) break;
    }
    device = file != nullptr;
    // A "\\.\" name nobody knows is an error here, while a "\\?\" path may still name a plain file
    // and falls through.
    if (file == nullptr && error == ERROR_SUCCESS && path[2] == L'.') error = ERROR_FILE_NOT_FOUND;
    if (error != ERROR_SUCCESS) {
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }
  }
  if (file == nullptr) {
    // Files on a machine volume that no host folder backs (volume_hooks.h).
    file = OpenVolumePathFile(path, access, disposition, error);
    if (file == nullptr && error != ERROR_SUCCESS) {
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }
    // Volume files are marked as devices too, which keeps them from the cast to HostFile below.
    device = file != nullptr;
  }
  if (file == nullptr) {
    file = OpenHostFile(ToHostPath(path), access, disposition, flagsAndAttributes, error);
    if (file == nullptr) {
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }
  }
  // Filled in before ClaimShare, which receives nothing but the file object.
  file->access = access;
  file->share = shareMode;
  file->flags = flagsAndAttributes;
  file->path = path;
  if (DWORD shared = ClaimShare(*file); shared != ERROR_SUCCESS) {
    file->Release();
    SetLastError(shared);
    return INVALID_HANDLE_VALUE;
  }
  DWORD result = ERROR_SUCCESS;
  if (!device) {
    auto* host = static_cast<HostFile*>(file);
    if ((shareMode & FILE_SHARE_DELETE) == 0 && (HasReadAccess(access) || HasWriteAccess(access)))
      host->HoldAgainstDelete();
    if (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) {
      // Truncated only now, after the share check let the open through.
      if (DWORD cut = host->SetSize(0); cut != ERROR_SUCCESS) {
        // No handle exists yet, so OnHandleClosed will not run and the share claim must be given
        // back by hand.
        ReleaseShare(*file);
        file->Release();
        SetLastError(cut);
        return INVALID_HANDLE_VALUE;
      }
    }
    // The open has succeeded; ERROR_ALREADY_EXISTS only tells the caller that the file was there
    // before.
    if (host->Existed() && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)) result = ERROR_ALREADY_EXISTS;
  }
  // Attached before the handle exists, so even the first transfer meets the rules.
  AttachPathFaults(*file, path);
  HANDLE handle = NewHandle(file);
  SetLastError(result);
  return handle;
}
