// Builds the volume table from the machine: reads each disk's layout through
// its own controls, decides which partitions carry volumes, names them and
// keeps the names, letters and lock state stable across rebuilds.
#include "platform/src/volume_table.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <map>

#include "platform/devices.h"
#include "platform/files.h"
#include "platform/src/disk_device.h"
#include "platform/src/file_io.h"
#include "platform/src/host_volumes.h"
#include "platform/src/machine.h"
#include "platform/src/partition_bytes.h"

namespace {

// A full replacement for a volume's letters and folders, not a list of changes: Build puts both
// lists in place of the ones it found, so an edit has to start as a copy of the current ones.
struct MountEdit {
  std::vector<std::wstring> letters, folders;
};

// The lock guards every field here, and Build runs with it held.
struct TableState {
  std::mutex lock;
  std::shared_ptr<MachineState> machine;  // the machine the table was built for
  // Replaced as a whole and never changed in place. Whoever holds an older list keeps a consistent
  // snapshot, and the entry pointers into it stay valid as long as that list is held.
  std::shared_ptr<const VolumeList> table;
  // Set by the layout listener, by mount-point edits and by a change of machine; the next
  // CurrentVolumes call rebuilds the table and clears it.
  bool stale = true;
  int listener = 0;
  // Kept for the machine's lifetime, keyed by unique id.
  std::map<std::vector<std::uint8_t>, DWORD> numbers;
  // Shared with the entries of every list built so far, so a handle opened through an old list and
  // one opened through a new list meet the same lock state.
  std::map<std::vector<std::uint8_t>, std::shared_ptr<VolumeRuntime>> runtimes;
  std::map<std::vector<std::uint8_t>, MountEdit> edits;
  // Counts up only. A volume that disappears keeps its entry in `numbers` and gets its old number
  // back when it returns.
  DWORD nextNumber = 1;
};

// Allocated once and never freed, so a layout listener or a static destructor that runs at exit
// still finds a live lock.
TableState& State() {
  static auto* s = new TableState;
  return *s;
}

// The seed goes into the starting value, so the same bytes hashed under two seeds give two
// different results. The constants decide every volume GUID: changing one renames all volumes.
std::uint64_t Fnv1a(const std::vector<std::uint8_t>& bytes, std::uint64_t seed) {
  std::uint64_t h = 1469598103934665603ull ^ seed;
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}

// A version-4 style GUID that depends only on the unique id (and a retry
// count, for two disks that carry the same signature).
GUID DeriveGuid(const std::vector<std::uint8_t>& uniqueId, std::uint32_t attempt) {
  std::vector<std::uint8_t> salted = uniqueId;
  // The retry count is appended as four bytes, low byte first, for attempt 0 as well, so all
  // attempts hash input of the same length.
  for (int i = 0; i < 4; ++i) salted.push_back(static_cast<std::uint8_t>(attempt >> (8 * i)));
  std::uint64_t a = Fnv1a(salted, 0x7472766f76);
  std::uint64_t b = Fnv1a(salted, 0x766f6c756d65);
  std::uint8_t raw[16];
  StoreLe64(raw, a);
  StoreLe64(raw + 8, b);
  // Byte 7 is the high byte of Data3 and carries the version in its top four bits; byte 8 opens
  // Data4 and carries the variant in its top two. For example 0xB7 becomes 0x47 and 0xE5 becomes
  // 0xA5.
  raw[7] = static_cast<std::uint8_t>((raw[7] & 0x0F) | 0x40);
  raw[8] = static_cast<std::uint8_t>((raw[8] & 0x3F) | 0x80);
  return LoadGuid(raw);
}


// Null when the disk's layout holds a partition the description does not list; ScanDisk then goes
// by the boot sector alone.
const MachinePartition* DescribedPartition(const MachineDisk& d, DWORD number) {
  for (const MachinePartition& p : d.partitions)
    if (p.number == number) return &p;
  return nullptr;
}

// Appends an entry for each partition that carries a volume. A disk that cannot be opened or whose
// layout cannot be read adds none, and the rest of the table is still built. Key, number, GUID,
// device name and runtime stay unset here because Build needs all disks to settle them.
void ScanDisk(const MachineState& m, DWORD index, TableState& s, const HostVolumeSources& sources, VolumeList& out) {
  const MachineDisk& d = m.description.disks[index];
  std::wstring path = L"\\\\.\\PhysicalDrive" + std::to_wstring(index);
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  // The disk's own transfers and table, without the alignment a handle asks
  // for and without the faults a description gives the disk: those meet the
  // program's requests, not the system's own view of its volumes.
  KernelRef<FileObject> device = ReferenceHandleAs<FileObject>(h, KernelObject::Kind::File);
  std::vector<std::uint8_t> layout;
  if (!device || ReadDiskLayout(*device.get(), layout) != ERROR_SUCCESS) {
    CloseHandle(h);
    return;
  }
  const auto* head = reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(layout.data());
  // The entries start 48 bytes into the layout and take 144 bytes each. The count is held to what
  // the buffer can contain: 2352 bytes allow at most (2352 - 48) / 144 = 16 entries, whatever the
  // header says.
  DWORD count = std::min<DWORD>(head->PartitionCount, static_cast<DWORD>((layout.size() - 48) / 144));
  const DWORD ss = d.sectorSize;
  std::vector<HostPartitionDevice> hostPartitions;
  // The host lists partitions under the disk's bare name, the part after the last slash:
  // "/dev/sda" gives "sda". Without a slash find_last_of gives npos, which plus one is 0, so the
  // whole name is used.
  if (d.blockDevice || sources.descriptionDisks)
    hostPartitions =
        ListHostPartitions(sources.sysRoot, sources.devRoot, d.image.substr(d.image.find_last_of('/') + 1));
  std::vector<std::uint8_t> sector(std::max<DWORD>(ss, 4096));
  for (DWORD i = 0; i < count; ++i) {
    const PARTITION_INFORMATION_EX& e = head->PartitionEntry[i];
    // Layouts carry unused slots, which have no partition number or no length.
    if (e.PartitionNumber == 0 || e.PartitionLength.QuadPart <= 0) continue;
    // An extended partition only wraps logical ones, which have entries of their own; a volume for
    // the wrapper would overlap theirs.
    if (e.PartitionStyle == PARTITION_STYLE_MBR && IsMbrContainerType(e.Mbr.PartitionType)) continue;
    VolumeEntry v;
    v.disk = index;
    v.partition = e.PartitionNumber;
    v.offset = static_cast<ULONGLONG>(e.StartingOffset.QuadPart);
    v.length = static_cast<ULONGLONG>(e.PartitionLength.QuadPart);
    v.sectorSize = ss;
    v.removable = d.removable;
    // The boot sector decides the file system; the description may still say
    // whether the partition has a volume at all.
    std::fill(sector.begin(), sector.end(), 0);
    DWORD got = 0;
    // Held to the partition's length, so that a very small partition does not get its neighbour's
    // bytes read as its own.
    DWORD want = static_cast<DWORD>(std::min<ULONGLONG>(sector.size(), v.length));
    // A failed read is not fatal: with no bytes the file system stays empty, and the partition is
    // kept only if the description says it has a volume.
    if (!device || device->ReadAt(v.offset, sector.data(), want, got) != ERROR_SUCCESS) got = 0;
    BootSectorFacts facts = ReadBootSectorFacts(sector.data(), got);
    v.fileSystem = facts.fileSystem;
    const MachinePartition* described = DescribedPartition(d, v.partition);
    // The description's word wins both ways: it can give a volume to an unformatted partition or
    // deny one to a formatted partition. Where it is silent, a recognized file system is required.
    bool hasVolume = described != nullptr && described->volume.has_value() ? *described->volume : !v.fileSystem.empty();
    if (!hasVolume) continue;
    if (described != nullptr) {
      v.described = true;
      v.letters = described->letters;
      v.folders = described->mountFolders;
      v.hostRoot = described->hostRoot;
      v.mounted = described->mounted;
      v.inUse = described->inUse;
    }
    // A GPT volume is known by its partition GUID alone, 8 tag bytes plus 16, so it keeps its
    // identity when it is moved on the disk.
    if (e.PartitionStyle == PARTITION_STYLE_GPT) {
      const char* tag = "DMIO:ID:";
      v.uniqueId.assign(tag, tag + 8);
      std::uint8_t g[16];
      StoreGuid(g, e.Gpt.PartitionId);
      v.uniqueId.insert(v.uniqueId.end(), g, g + 16);
    } else {
      // An MBR volume is known by disk signature and byte offset, so a change of either makes it a
      // new volume. Signature 0x1234ABCD at offset 1048576 gives CD AB 34 12 00 00 10 00 00 00 00
      // 00.
      v.uniqueId.resize(12);
      StoreLe32(v.uniqueId.data(), head->Mbr.Signature);
      StoreLe64(v.uniqueId.data() + 4, v.offset);
    }
    if (const HostPartitionDevice* host = MatchHostPartition(hostPartitions, v.offset, v.length)) {
      v.hostDevice = host->devicePath;
      v.hostMajor = host->major;
      v.hostMinor = host->minor;
    }
    v.system = m.description.systemVolume.disk == static_cast<int>(index) &&
               m.description.systemVolume.partition == v.partition;
    v.bootManager = m.description.bootManagerVolume.disk == static_cast<int>(index) &&
                    m.description.bootManagerVolume.partition == v.partition;
    out.push_back(std::move(v));
  }
  CloseHandle(h);
}

bool SameText(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towupper(a[i]) != std::towupper(b[i])) return false;
  return true;
}

// The page files the machine's registry lists: "ExistingPageFiles" (what the
// running system opened), else "PagingFiles" (what it was told to open).
// Each entry's path ends at its first blank; "\??\" in front is dropped.
std::vector<std::wstring> PageFilePaths(const MachineDescription& d) {
  constexpr std::wstring_view kKey =
      L"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management";
  const MachineRegistryValue* existing = nullptr;
  const MachineRegistryValue* configured = nullptr;
  for (const MachineRegistryValue& v : d.registry) {
    // A value of another type is passed over even if its name fits. Where a name occurs twice, the
    // later value counts.
    if (v.type != REG_MULTI_SZ || !SameText(v.key, kKey)) continue;
    if (SameText(v.name, L"ExistingPageFiles")) existing = &v;
    if (SameText(v.name, L"PagingFiles")) configured = &v;
  }
  // An "ExistingPageFiles" value that is present but empty still wins, and then no volume is
  // marked.
  const MachineRegistryValue* list = existing != nullptr ? existing : configured;
  std::vector<std::wstring> paths;
  if (list == nullptr) return paths;
  for (std::wstring_view entry : list->texts) {
    entry = entry.substr(0, entry.find(L' '));
    if (entry.substr(0, 4) == L"\\??\\") entry.remove_prefix(4);
    if (!entry.empty()) paths.emplace_back(entry);
  }
  return paths;
}

// The running system holds its page files open from start-up on: their
// volumes are the ones it named then, whatever letters change later.
void MarkPageFileVolumes(VolumeList& list, const MachineDescription& d) {
  for (const std::wstring& path : PageFilePaths(d)) {
    const VolumeEntry* found = FindVolumeOfPath(list, path);
    // The lookup returns a pointer to const, so its distance from the start of the list gives the
    // index of the entry to change.
    if (found != nullptr) list[static_cast<size_t>(found - list.data())].pageFile = true;
  }
}

// Replaces letters, folders, use and system mark of the volumes that have a host device; the
// others keep what the description gave them. `devices`, `hosted` and `points` run in parallel by
// index, and the pointers in `hosted` hold because the list does not grow here.
void ApplyHostMounts(VolumeList& list, const std::vector<HostMount>& mounts) {
  std::vector<HostPartitionDevice> devices;
  std::vector<VolumeEntry*> hosted;
  for (VolumeEntry& v : list)
    if (!v.hostDevice.empty()) {
      HostPartitionDevice d;
      d.devicePath = v.hostDevice;
      d.major = v.hostMajor;
      d.minor = v.hostMinor;
      devices.push_back(d);
      hosted.push_back(&v);
    }
  std::vector<HostVolumePoints> points = AssignHostMountPoints(devices, mounts);
  for (size_t i = 0; i < hosted.size(); ++i) {
    hosted[i]->letters = points[i].letters;
    hosted[i]->folders = points[i].folders;
    hosted[i]->inUse = points[i].mounted;
    // The running system is the one volume no job may overwrite.
    hosted[i]->system = points[i].holdsRoot;
  }
}

// The order of steps matters. Page files are matched against the letters from before any edit,
// keys must be unique before edits, numbers and runtimes are looked up by them, and GUIDs are
// settled in disk order before the final sort. The caller holds the state's lock.
std::shared_ptr<const VolumeList> Build(const MachineState& m, TableState& s) {
  auto list = std::make_shared<VolumeList>();
  HostVolumeSources sources = GetHostVolumeSources();
  for (DWORD i = 0; i < m.description.disks.size(); ++i) ScanDisk(m, i, s, sources, *list);
  if ((m.thisComputer || sources.descriptionDisks) && !list->empty())
    ApplyHostMounts(*list, ParseMountInfo(sources.mountInfo ? sources.mountInfo() : ReadHostMountInfo()));
  MarkPageFileVolumes(*list, m.description);
  // Two disks may carry the same identity (a restored copy of a GPT disk has
  // the source's partition GUIDs): each volume still needs a device, a GUID
  // and a lock of its own, so later ones in disk order get a salted key.
  std::map<std::vector<std::uint8_t>, std::uint32_t> seen;
  for (VolumeEntry& v : *list) {
    v.tableKey = v.uniqueId;
    // The first volume with an id sees 0 and keeps the plain id as its key. A second one gets the
    // id followed by FF 01 00 00 00, a third FF 02 00 00 00.
    std::uint32_t earlier = seen[v.uniqueId]++;
    if (earlier > 0) {
      v.tableKey.push_back(0xFF);
      for (int i = 0; i < 4; ++i) v.tableKey.push_back(static_cast<std::uint8_t>(earlier >> (8 * i)));
    }
  }
  for (VolumeEntry& v : *list) {
    auto edit = s.edits.find(v.tableKey);
    if (edit != s.edits.end()) {
      // Both lists are replaced, even by empty ones, so a removed letter does not come back from
      // the description or the host's mounts.
      v.letters = edit->second.letters;
      v.folders = edit->second.folders;
    }
  }
  for (VolumeEntry& v : *list) {
    auto n = s.numbers.find(v.tableKey);
    // A key seen for the first time takes the next free number; a known one keeps its own,
    // whatever its place on the disks now.
    if (n == s.numbers.end()) n = s.numbers.emplace(v.tableKey, s.nextNumber++).first;
    v.number = n->second;
    v.deviceName = L"\\Device\\HarddiskVolume" + std::to_wstring(v.number);
    auto& rt = s.runtimes[v.tableKey];
    if (!rt) rt = std::make_shared<VolumeRuntime>();
    v.runtime = rt;
  }
  for (size_t i = 0; i < list->size(); ++i) {
    VolumeEntry& v = (*list)[i];
    for (std::uint32_t attempt = 0;; ++attempt) {
      v.guid = DeriveGuid(v.tableKey, attempt);
      bool taken = false;
      // Only earlier entries are compared, so on a clash the first volume in disk order keeps its
      // GUID and the later one tries again with a higher attempt.
      for (size_t j = 0; j < i; ++j) taken = taken || (*list)[j].guid == v.guid;
      if (!taken) break;
    }
    v.guidName = VolumeGuidName(v.guid);
  }
  std::sort(list->begin(), list->end(), [](const VolumeEntry& a, const VolumeEntry& b) { return a.number < b.number; });
  return list;
}

}  // namespace

namespace {

// The layout in a buffer doubled while it is too small; `ask` sends one
// control and gives its error.
template <class Ask>
DWORD ReadLayoutWith(std::vector<std::uint8_t>& layout, Ask ask) {
  // The buffer is not trimmed after success, so callers must go by the header's PartitionCount and
  // not by the buffer's size.
  layout.assign(DriveLayoutSize(16), 0);
  // Room for 16 entries at first, doubled after each refusal; the twelfth and last try has 2048
  // times the first size. An error other than the two that mean "too small" ends the loop at once.
  for (int i = 0; i < 12; ++i) {
    const DWORD rc = ask(layout);
    if (rc == ERROR_SUCCESS) return ERROR_SUCCESS;
    if (rc != ERROR_INSUFFICIENT_BUFFER && rc != ERROR_MORE_DATA) return rc;
    layout.resize(layout.size() * 2);
  }
  return ERROR_INSUFFICIENT_BUFFER;
}

}  // namespace

DWORD ReadDiskLayout(HANDLE disk, std::vector<std::uint8_t>& layout) {
  return ReadLayoutWith(layout, [disk](std::vector<std::uint8_t>& buffer) {
    DWORD returned = 0;
    return DeviceIoControl(disk, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buffer.data(),
                           static_cast<DWORD>(buffer.size()), &returned, nullptr)
               ? static_cast<DWORD>(ERROR_SUCCESS)
               : GetLastError();
  });
}

DWORD ReadDiskLayout(FileObject& disk, std::vector<std::uint8_t>& layout) {
  return ReadLayoutWith(layout, [&disk](std::vector<std::uint8_t>& buffer) {
    DWORD returned = 0;
    return disk.DeviceControl(IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buffer.data(),
                              static_cast<DWORD>(buffer.size()), returned);
  });
}

std::wstring VolumeEntry::PartitionLink() const {
  return L"\\Device\\Harddisk" + std::to_wstring(disk) + L"\\Partition" + std::to_wstring(partition);
}

// Gives the current snapshot and rebuilds it first when needed. Keep the returned pointer for as
// long as entries found in the list are used, since a rebuild elsewhere drops the table's own
// reference.
std::shared_ptr<const VolumeList> CurrentVolumes() {
  std::shared_ptr<MachineState> m = CurrentMachine();
  TableState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.listener == 0) {
    // Registered on first use. The listener takes this same non-recursive lock, so nothing done
    // while holding it may announce a layout change on the same thread.
    s.listener = RegisterDiskLayoutListener([](DWORD) {
      TableState& st = State();
      std::lock_guard<std::mutex> g(st.lock);
      st.stale = true;
    });
  }
  if (s.machine != m) {
    // Another machine: nothing of the old one carries over.
    s.machine = m;
    s.numbers.clear();
    s.runtimes.clear();
    s.edits.clear();
    s.nextNumber = 1;
    s.stale = true;
  }
  if (s.stale || !s.table) {
    // A layout change on another thread during Build waits for the lock and then marks the new
    // table stale, so the next call picks it up.
    s.stale = false;
    s.table = Build(*m, s);
  }
  return s.table;
}

// Expects the bare "Volume{...}" form, without "\\?\" in front or a backslash behind.
const VolumeEntry* FindVolumeByGuidName(const VolumeList& list, std::wstring_view guidName) {
  for (const VolumeEntry& v : list)
    if (SameText(v.guidName, guidName)) return &v;
  return nullptr;
}

const VolumeEntry* FindVolumeByDevice(const VolumeList& list, std::wstring_view deviceName) {
  for (const VolumeEntry& v : list)
    if (SameText(v.deviceName, deviceName)) return &v;
  return nullptr;
}

const VolumeEntry* FindVolumeByLetter(const VolumeList& list, WCHAR letter) {
  // Only the argument is upper-cased, so the letters stored in entries have to be upper case
  // already; ParseMountPoint sees to that for edits.
  WCHAR up = static_cast<WCHAR>(std::towupper(letter));
  for (const VolumeEntry& v : list)
    for (const std::wstring& l : v.letters)
      if (!l.empty() && l[0] == up) return &v;
  return nullptr;
}

const VolumeEntry* FindVolumeByPartition(const VolumeList& list, DWORD disk, DWORD partition) {
  for (const VolumeEntry& v : list)
    if (v.disk == disk && v.partition == partition) return &v;
  return nullptr;
}

// Only the separators change. Case is left alone, so comparisons go through SameText and the path
// inside the volume keeps its spelling.
std::wstring NormalizeVolumePath(std::wstring_view path) {
  std::wstring p(path);
  for (WCHAR& c : p) c = c == L'/' ? L'\\' : c;
  return p;
}

// Returns null for relative and network paths as well as for unknown volumes, and then leaves both
// output strings untouched.
const VolumeEntry* FindVolumeOfPath(const VolumeList& list, std::wstring_view rawPath, std::wstring* rest,
                                    std::wstring* mountPoint) {
  std::wstring path = NormalizeVolumePath(rawPath);
  const VolumeEntry* found = nullptr;
  size_t used = 0;
  if (path.size() >= 4 && path[0] == L'\\' && path[1] == L'\\' && (path[2] == L'?' || path[2] == L'.') &&
      path[3] == L'\\') {
    std::wstring_view tail = std::wstring_view(path).substr(4);
    // 44 characters are "Volume{", the 36 of the GUID and the closing brace; with the 4 of the
    // prefix the volume's name takes 48.
    if (tail.size() >= 44 && SameText(tail.substr(0, 7), L"Volume{")) {
      found = FindVolumeByGuidName(list, tail.substr(0, 44));
      used = 4 + 44;
    }
  } else if (path.size() >= 2 && path[1] == L':') {
    // The longest mount folder that holds the path wins over the letter.
    for (const VolumeEntry& v : list)
      for (const std::wstring& f : v.folders)
        if (path.size() + 1 >= f.size() && f.size() > used &&
            SameText(std::wstring_view(path + L"\\").substr(0, f.size()), f)) {
          // The comparison adds a backslash to the path, so "C:\mnt\data" matches the folder
          // "C:\mnt\data\" while "C:\mnt\database" does not. That folder has 12 characters and
          // `used` becomes 11, which leaves its last backslash to begin the rest.
          found = &v;
          used = f.size() - 1;
        }
    if (found == nullptr) {
      found = FindVolumeByLetter(list, path[0]);
      used = 2;
    }
  }
  if (found == nullptr) return nullptr;
  if (mountPoint != nullptr) *mountPoint = path.substr(0, std::min(used, path.size())) + L"\\";
  if (rest != nullptr) {
    *rest = path.substr(std::min(used, path.size()));
    // "C:" leaves nothing and gives "\"; "C:x" leaves "x" and gives "\x".
    if (rest->empty() || (*rest)[0] != L'\\') rest->insert(rest->begin(), L'\\');
  }
  return found;
}

namespace {

// Splits "C:\" or "C:\mnt\x\" into a letter or a folder; false for anything else.
bool ParseMountPoint(std::wstring_view raw, std::wstring& letter, std::wstring& folder) {
  std::wstring p = NormalizeVolumePath(raw);
  // The closing backslash is required, for a folder as for a letter: "C:" and "C:\mnt" are both
  // refused.
  if (p.size() < 3 || p[1] != L':' || p[2] != L'\\' || p.back() != L'\\' || !std::iswalpha(p[0])) return false;
  p[0] = static_cast<WCHAR>(std::towupper(p[0]));
  // Exactly one output is filled, and callers tell the cases apart by which is empty. A letter is
  // stored as "C:" without a backslash, a folder with its closing one, the forms the lookups
  // compare against.
  if (p.size() == 3)
    letter = p.substr(0, 2);
  else
    folder = p;
  return true;
}

}  // namespace

// Changes only the table's record; the new name shows up in the next list CurrentVolumes returns,
// not in lists already handed out.
DWORD AddVolumeMountPoint(std::wstring_view mountPoint, std::wstring_view guidName) {
  std::wstring letter, folder;
  if (!ParseMountPoint(mountPoint, letter, folder)) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<const VolumeList> list = CurrentVolumes();
  const VolumeEntry* v = FindVolumeByGuidName(*list, guidName);
  if (v == nullptr) return ERROR_FILE_NOT_FOUND;
  // A letter in use is refused even if this same volume holds it; it has to be removed first.
  if (!letter.empty() && FindVolumeByLetter(*list, letter[0]) != nullptr) return ERROR_DIR_NOT_EMPTY;
  if (!folder.empty()) {
    // A folder lives on a volume that has to be there.
    if (FindVolumeOfPath(*list, folder) == nullptr) return ERROR_PATH_NOT_FOUND;
    for (const VolumeEntry& o : *list)
      for (const std::wstring& f : o.folders)
        if (SameText(f, folder)) return ERROR_DIR_NOT_EMPTY;
  }
  TableState& s = State();
  // Taken only now because CurrentVolumes, called above, locks the same non-recursive mutex.
  std::lock_guard<std::mutex> guard(s.lock);
  // An existing edit is kept and extended. Otherwise it starts from the volume's present letters
  // and folders, which the rebuild would lose if only the new name were recorded.
  MountEdit& e = s.edits.try_emplace(v->tableKey, MountEdit{v->letters, v->folders}).first->second;
  if (!letter.empty()) e.letters.push_back(letter);
  if (!folder.empty()) e.folders.push_back(folder);
  s.stale = true;
  return ERROR_SUCCESS;
}

// Takes the name from the first volume that has it, compared without regard to case. The edit
// stays recorded even when its lists end up empty, and that is what keeps the name away after a
// rebuild.
DWORD RemoveVolumeMountPoint(std::wstring_view mountPoint) {
  std::wstring letter, folder;
  if (!ParseMountPoint(mountPoint, letter, folder)) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<const VolumeList> list = CurrentVolumes();
  TableState& s = State();
  for (const VolumeEntry& v : *list) {
    const std::vector<std::wstring>& names = letter.empty() ? v.folders : v.letters;
    const std::wstring& wanted = letter.empty() ? folder : letter;
    for (const std::wstring& n : names) {
      if (!SameText(n, wanted)) continue;
      std::lock_guard<std::mutex> guard(s.lock);
      MountEdit& e = s.edits.try_emplace(v.tableKey, MountEdit{v.letters, v.folders}).first->second;
      auto& from = letter.empty() ? e.folders : e.letters;
      std::erase_if(from, [&](const std::wstring& x) { return SameText(x, wanted); });
      s.stale = true;
      return ERROR_SUCCESS;
    }
  }
  return ERROR_FILE_NOT_FOUND;
}

std::wstring VolumeGuidName(const GUID& g) {
  WCHAR text[64];
  swprintf(text, 64, L"Volume{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
           g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

BootSectorFacts ReadBootSectorFacts(const std::uint8_t* b, size_t size) {
  BootSectorFacts f;
  // The fixed offsets read below reach at most byte 81, so a full 512-byte sector covers them all;
  // anything shorter, such as a failed read, yields empty facts.
  if (size < 512 || !HasBootSignature(b)) return f;
  auto trimmed = [](const std::uint8_t* p, size_t n) {
    std::wstring s;
    for (size_t i = 0; i < n; ++i) s += static_cast<WCHAR>(p[i]);
    while (!s.empty() && (s.back() == L' ' || s.back() == 0)) s.pop_back();
    return s;
  };
  if (std::memcmp(b + 3, "NTFS    ", 8) == 0) {
    f.fileSystem = L"NTFS";
    // NTFS has an 8-byte serial here; its low four bytes are the volume serial number that Windows
    // reports.
    f.serial = LoadLe32(b + 72);
    return f;
  }
  std::uint16_t bps = LoadLe16(b + 11);
  std::uint8_t spc = b[13];
  std::uint16_t reserved = LoadLe16(b + 14);
  std::uint8_t fats = b[16];
  std::uint16_t rootEntries = LoadLe16(b + 17);
  std::uint16_t fat16 = LoadLe16(b + 22);
  std::uint32_t fat32 = LoadLe32(b + 36);
  // Many boot sectors carry the signature without being FAT, so the parameters must make sense
  // too. The `x & (x - 1)` test admits powers of two: 8 & 7 is 0 and passes, 6 & 5 is 4 and fails.
  bool sane = bps >= 512 && bps <= 4096 && (bps & (bps - 1)) == 0 && spc != 0 && (spc & (spc - 1)) == 0 &&
              reserved != 0 && fats != 0;
  if (!sane) return f;
  // FAT32 leaves the 16-bit table size and the root entry count at zero. A nonzero 16-bit size
  // means FAT12 or FAT16, both called "FAT" here; FatFreeSpace tells them apart by cluster count.
  if (fat16 == 0 && rootEntries == 0 && fat32 != 0) {
    f.fileSystem = L"FAT32";
    // Serial and label exist only behind the 0x29 mark. FAT32 has a longer parameter block, so all
    // three lie 28 bytes further on than in the other branch.
    if (b[66] == 0x29) {
      f.serial = LoadLe32(b + 67);
      f.label = trimmed(b + 71, 11);
    }
  } else if (fat16 != 0) {
    f.fileSystem = L"FAT";
    if (b[38] == 0x29) {
      f.serial = LoadLe32(b + 39);
      f.label = trimmed(b + 43, 11);
    }
  }
  // Formatting tools write "NO NAME" where there is no label; the padding blanks are already
  // trimmed off.
  if (f.label == L"NO NAME") f.label.clear();
  return f;
}

DWORD VolumeBytes::Open(const VolumeEntry& v, bool write) {
  // A host disk opened for writing is claimed whole, which fails while any
  // of its partitions is mounted; the volume writes through its own device.
  const bool host = !v.hostDevice.empty();
  std::wstring path = L"\\\\.\\PhysicalDrive" + std::to_wstring(v.disk);
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | (write && !host ? GENERIC_WRITE : 0),
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  // The reference keeps the open file object alive after its handle is closed, so the object has
  // no handle of its own to close later.
  disk_ = ReferenceHandleAs<FileObject>(h, KernelObject::Kind::File);
  CloseHandle(h);
  if (!disk_) return ERROR_INVALID_HANDLE;
  data_ = disk_;
  offset_ = v.offset;
  length_ = v.length;
  if (host) {
    DWORD error = ERROR_SUCCESS;
    FileObject* device = OpenHostFile(v.hostDevice, GENERIC_READ | (write ? GENERIC_WRITE : 0), OPEN_EXISTING, 0, error);
    if (device == nullptr) return error;
    data_ = KernelRef<FileObject>(device);
    // The partition's own device begins at the volume's first byte, so the offset on the disk no
    // longer applies; the length stays the volume's.
    offset_ = 0;
  }
  return ERROR_SUCCESS;
}

DWORD VolumeBytes::ReadAt(ULONGLONG offset, void* buffer, DWORD length, DWORD& moved) {
  moved = 0;
  if (!data_) return ERROR_INVALID_HANDLE;
  // Reading at or past the end succeeds with nothing moved, and a read across the end is cut
  // short: in a volume of 1000 bytes, 200 asked for at 900 move at most 100.
  if (offset >= length_) return ERROR_SUCCESS;
  DWORD n = static_cast<DWORD>(std::min<ULONGLONG>(length, length_ - offset));
  return data_->ReadAt(offset_ + offset, buffer, n, moved);
}

// Unlike a read, a write that starts past the end is an error. One that crosses the end is
// shortened without an error, so callers have to check `moved`.
DWORD VolumeBytes::WriteAt(ULONGLONG offset, const void* buffer, DWORD length, DWORD& moved) {
  moved = 0;
  if (!data_) return ERROR_INVALID_HANDLE;
  if (length == 0) return ERROR_SUCCESS;
  if (offset >= length_) return 27;  // sector not found, as past a disk's end
  // Writes through a partition device pass by the disk: its read-only
  // attribute still holds for them.
  if (data_.get() != disk_.get()) {
    auto* disk = dynamic_cast<DiskDevice*>(disk_.get());
    if (disk != nullptr && (disk->runtime().attributes & DISK_ATTRIBUTE_READ_ONLY) != 0) return ERROR_WRITE_PROTECT;
  }
  DWORD n = static_cast<DWORD>(std::min<ULONGLONG>(length, length_ - offset));
  // A volume's writes are its disk's: the faults armed on the disk reach them.
  return PerformTransfer(*data_.get(), IoRequest::Op::Write, offset_ + offset, const_cast<void*>(buffer), n, moved, nullptr);
}

DWORD VolumeBytes::Flush() { return data_ ? data_->Flush() : ERROR_INVALID_HANDLE; }

// Repeats short reads until all is there. On an error or at the end of the volume the buffer may
// already be partly filled; a length of zero succeeds without reading.
DWORD VolumeBytes::ReadExact(ULONGLONG offset, void* buffer, DWORD length) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  while (length > 0) {
    DWORD moved = 0;
    if (DWORD rc = ReadAt(offset, p, length, moved); rc != ERROR_SUCCESS) return rc;
    // ReadAt reports the end as success with nothing moved, so without this check the loop would
    // never finish.
    if (moved == 0) return ERROR_HANDLE_EOF;
    offset += moved;
    p += moved;
    length -= moved;
  }
  return ERROR_SUCCESS;
}
