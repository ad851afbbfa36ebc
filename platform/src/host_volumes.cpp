// This computer's mount points as Windows would name them: mountinfo lines
// parsed, partition devices found under a /sys tree by their start and size,
// and each host mount point of a presented volume turned into a letter or a
// mount folder on the volume that holds it.
#include "platform/src/host_volumes.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/strings.h"

namespace {

// mountinfo writes space, tab, newline and backslash as three octal digits.
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      bool octal = true;
      int value = 0;
      for (size_t k = 1; k <= 3; ++k) {
        if (field[i + k] < '0' || field[i + k] > '7') {
          octal = false;
          break;
        }
        value = value * 8 + (field[i + k] - '0');
      }
      if (octal && value < 256) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

bool ParseCount(const std::string& text, ULONGLONG& out) {
  if (text.empty() || text.size() > 19) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<ULONGLONG>(c - '0');
  }
  return true;
}

bool ParseDeviceNumber(const std::string& text, unsigned& major, unsigned& minor) {
  size_t colon = text.find(':');
  ULONGLONG a = 0, b = 0;
  if (colon == std::string::npos || !ParseCount(text.substr(0, colon), a) || !ParseCount(text.substr(colon + 1), b) ||
      a > 0xFFFFFFFFu || b > 0xFFFFFFFFu)
    return false;
  major = static_cast<unsigned>(a);
  minor = static_cast<unsigned>(b);
  return true;
}

std::string ReadFirstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return line;
}

// "/a/b" lies in "/a" and in "/", not in "/ab".
bool Contains(const std::string& parent, const std::string& path) {
  if (parent == path) return false;
  if (parent == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > parent.size() && path.compare(0, parent.size(), parent) == 0 && path[parent.size()] == '/';
}

size_t Depth(const std::string& path) {
  if (path == "/") return 0;
  return static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

std::mutex g_sourcesLock;
HostVolumeSources* g_sources = nullptr;  // set by tests

}  // namespace

HostVolumeSources GetHostVolumeSources() {
  std::lock_guard<std::mutex> guard(g_sourcesLock);
  return g_sources != nullptr ? *g_sources : HostVolumeSources{};
}

void SetHostVolumeSourcesForTest(const HostVolumeSources& sources) {
  std::lock_guard<std::mutex> guard(g_sourcesLock);
  delete g_sources;
  g_sources = new HostVolumeSources(sources);
}

std::vector<HostMount> ParseMountInfo(const std::string& text) {
  std::vector<HostMount> mounts;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    // id parent major:minor root point options [optional...] - type source super
    auto dash = std::find(fields.begin() + std::min<size_t>(fields.size(), 6), fields.end(), "-");
    if (fields.size() < 10 || dash == fields.end() || fields.end() - dash < 3) continue;
    HostMount m;
    if (!ParseDeviceNumber(fields[2], m.major, m.minor)) continue;
    m.root = Unescape(fields[3]);
    m.mountPoint = Unescape(fields[4]);
    if (m.root.empty() || m.root[0] != '/' || m.mountPoint.empty() || m.mountPoint[0] != '/') continue;
    m.fsType = Unescape(*(dash + 1));
    m.source = Unescape(*(dash + 2));
    mounts.push_back(std::move(m));
  }
  return mounts;
}

std::string ReadHostMountInfo() {
  std::ifstream in("/proc/self/mountinfo");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<HostPartitionDevice> ListHostPartitions(const std::string& sysRoot, const std::string& devRoot,
                                                    const std::string& diskName) {
  namespace fs = std::filesystem;
  std::vector<HostPartitionDevice> out;
  if (diskName.empty() || diskName.find('/') != std::string::npos || diskName == "." || diskName == "..") return out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path(sysRoot) / "block" / diskName, ec)) {
    const fs::path dir = entry.path();
    // Partitions are the sub-folders that carry a "partition" file.
    if (!fs::exists(dir / "partition", ec)) continue;
    HostPartitionDevice p;
    ULONGLONG start = 0, size = 0;
    // /sys counts in 512-byte units whatever the sector size.
    if (!ParseCount(ReadFirstLine(dir / "start"), start) || !ParseCount(ReadFirstLine(dir / "size"), size)) continue;
    if (start > (~0ull >> 9) || size > (~0ull >> 9) || size == 0) continue;
    if (!ParseDeviceNumber(ReadFirstLine(dir / "dev"), p.major, p.minor)) continue;
    p.offset = start * 512;
    p.length = size * 512;
    p.devicePath = devRoot + "/" + dir.filename().string();
    out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(),
            [](const HostPartitionDevice& a, const HostPartitionDevice& b) { return a.offset < b.offset; });
  return out;
}

const HostPartitionDevice* MatchHostPartition(const std::vector<HostPartitionDevice>& partitions, ULONGLONG offset,
                                              ULONGLONG length) {
  for (const HostPartitionDevice& p : partitions)
    if (p.offset == offset && p.length == length) return &p;
  return nullptr;
}

std::vector<HostVolumePoints> AssignHostMountPoints(const std::vector<HostPartitionDevice>& volumes,
                                                    const std::vector<HostMount>& mounts) {
  std::vector<HostVolumePoints> points(volumes.size());
  // A FUSE mount (ntfs-3g) carries a device number of its own: its source names the device.
  auto volumeOf = [&](const HostMount& m) {
    return std::find_if(volumes.begin(), volumes.end(), [&](const HostPartitionDevice& v) {
      return (v.major == m.major && v.minor == m.minor) || (!v.devicePath.empty() && v.devicePath == m.source);
    });
  };
  // A later line over a mount point hides the earlier ones.
  std::map<std::string, const HostMount*> visible;
  for (const HostMount& m : mounts) visible[m.mountPoint] = &m;
  std::vector<const HostMount*> order;
  for (const auto& [path, m] : visible) order.push_back(m);
  std::stable_sort(order.begin(), order.end(), [](const HostMount* a, const HostMount* b) {
    size_t da = Depth(a->mountPoint), db = Depth(b->mountPoint);
    return da != db ? da < db : a->mountPoint < b->mountPoint;
  });
  // Any mount keeps the file system in use, hidden or bound in part.
  for (const HostMount& m : mounts) {
    auto v = volumeOf(m);
    if (v != volumes.end()) points[static_cast<size_t>(v - volumes.begin())].mounted = true;
  }
  std::map<std::string, std::wstring> windowsPath;  // host mount point -> "C:\" or "C:\x\"
  WCHAR nextLetter = L'C';
  for (const HostMount* m : order) {
    if (m->root != "/") continue;  // a bind of a sub-folder is not the volume's root
    auto v = volumeOf(*m);
    if (v == volumes.end()) continue;
    HostVolumePoints& p = points[static_cast<size_t>(v - volumes.begin())];
    p.holdsRoot = p.holdsRoot || m->mountPoint == "/";
    // The innermost visible mount that holds this one decides where it shows.
    const std::string* parent = nullptr;
    for (const HostMount* o : order)
      if (Contains(o->mountPoint, m->mountPoint) && (parent == nullptr || o->mountPoint.size() > parent->size()))
        parent = &o->mountPoint;
    auto on = parent != nullptr ? windowsPath.find(*parent) : windowsPath.end();
    if (on != windowsPath.end()) {
      std::string rel = m->mountPoint.substr(*parent == "/" ? 1 : parent->size() + 1);
      std::wstring folder = on->second + Utf8ToWide(rel) + L"\\";
      for (WCHAR& c : folder) c = c == L'/' ? L'\\' : c;
      p.folders.push_back(folder);
      windowsPath[m->mountPoint] = folder;
    } else if (nextLetter <= L'Z') {
      std::wstring letter{nextLetter++, L':'};
      p.letters.push_back(letter);
      windowsPath[m->mountPoint] = letter + L"\\";
    }
  }
  return points;
}
