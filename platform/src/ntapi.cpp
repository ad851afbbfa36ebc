// The native namespace as far as the volume code walks it: the links and
// directories are made from the volume table on each open, so they follow
// layout rewrites and mount-point edits.
#include "platform/ntapi.h"

#include <array>
#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/src/kernel_object.h"
#include "platform/src/volume_table.h"

namespace {

// Answers native namespace calls from a list of name and target pairs that Links() builds out of
// the current volume table. Opening a link or a directory compares the canonical name with that
// list and stores the result in an object behind a handle, so later queries read this snapshot and
// not the table. The query calls turn the handle back into its object and tell the two classes
// apart by dynamic_cast, as both carry the same kind. NtCreateFile does not use the list: it
// rewrites the name as a Win32 path and passes it to CreateFileW.
class NtLink : public KernelObject {
 public:
  explicit NtLink(std::wstring t) : KernelObject(Kind::Find), target(std::move(t)) {}
  std::wstring target;
};

// The children are fixed when the directory is opened. A query's context is an index into them, so
// it stays meaningful across calls on the same handle even if the volume table changes in between.
class NtDirectory : public KernelObject {
 public:
  NtDirectory() : KernelObject(Kind::Find) {}
  std::vector<std::pair<std::wstring, std::wstring>> entries;  // name, type
};

// Maps character by character, so the result has the length of the input. NtOpenDirectoryObject
// depends on that when it cuts the original path by the length of an upper-cased prefix.
std::wstring Upper(std::wstring_view s) {
  std::wstring out(s);
  for (WCHAR& c : out) c = static_cast<WCHAR>(std::towupper(c));
  return out;
}

// Accepts absolute names only, those that begin with a backslash. The name may already be filled
// in when the result is false, so callers must go by the result.
bool NameOf(POBJECT_ATTRIBUTES a, std::wstring& name) {
  if (a == nullptr || a->ObjectName == nullptr || a->ObjectName->Buffer == nullptr) return false;
  // Length counts bytes and the text need not end in a zero: a Length of 8 gives four characters.
  name.assign(a->ObjectName->Buffer, a->ObjectName->Length / sizeof(WCHAR));
  if (a->RootDirectory != nullptr) return false;  // names relative to a directory are not walked here
  return !name.empty() && name[0] == L'\\';
}

// Every link the namespace has: partitions, drives of the disks, letters and volume names.
std::vector<std::pair<std::wstring, std::wstring>> Links() {
  std::vector<std::pair<std::wstring, std::wstring>> links;
  // Partition0 is the whole disk: for disk 1, \Device\Harddisk1\Partition0 leads to
  // \Device\Harddisk1\DR1.
  for (DWORD d = 0; d < GetMachineDiskCount(); ++d)
    links.emplace_back(L"\\Device\\Harddisk" + std::to_wstring(d) + L"\\Partition0",
                       L"\\Device\\Harddisk" + std::to_wstring(d) + L"\\DR" + std::to_wstring(d));
  // Holding the shared pointer keeps this list alive for the whole loop, whatever happens to the
  // current one.
  std::shared_ptr<const VolumeList> list = CurrentVolumes();
  for (const VolumeEntry& v : *list) {
    links.emplace_back(v.PartitionLink(), v.deviceName);
    for (const std::wstring& l : v.letters) links.emplace_back(L"\\GLOBAL??\\" + l, v.deviceName);
    links.emplace_back(L"\\GLOBAL??\\" + v.guidName, v.deviceName);
  }
  return links;
}

std::wstring Canonical(const std::wstring& name) {
  if (name.rfind(L"\\??\\", 0) == 0) return L"\\GLOBAL??\\" + name.substr(4);
  return name;
}

}  // namespace

// Borrows the text without copying it, so the text must outlive the string. Both lengths are in
// bytes, and only MaximumLength counts the terminator: "C:" gives 4 and 6. A null text gives 0 and
// 0.
void RtlInitUnicodeString(PUNICODE_STRING s, PCWSTR text) {
  size_t n = text != nullptr ? std::wcslen(text) : 0;
  s->Buffer = const_cast<PWSTR>(text);
  s->Length = static_cast<USHORT>(n * sizeof(WCHAR));
  s->MaximumLength = static_cast<USHORT>(text != nullptr ? (n + 1) * sizeof(WCHAR) : 0);
}

// The value is inverted on entry and again on exit, so the result for one block can be passed as
// the initial value for the next, starting from 0. With a length of 0 the initial value comes back
// unchanged.
DWORD RtlComputeCrc32(DWORD initial, const BYTE* data, INT length) {
  // Built on the first call and shared afterwards; the language makes this initialization happen
  // once even with several threads.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = ~initial;
  // The polynomial is in its bit-reversed form, so the low byte picks the table entry and the rest
  // shifts right.
  for (INT i = 0; i < length; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// The first matching link wins, and the handle is written only on success. The object gets its own
// copy of the target, so a later change of the table does not alter what a query on this handle
// returns.
NTSTATUS NtOpenSymbolicLinkObject(PHANDLE link, ACCESS_MASK, POBJECT_ATTRIBUTES attributes) {
  std::wstring name;
  if (link == nullptr) return STATUS_INVALID_PARAMETER;
  if (!NameOf(attributes, name)) return STATUS_OBJECT_NAME_INVALID;
  bool anyCase = (attributes->Attributes & OBJ_CASE_INSENSITIVE) != 0;
  std::wstring want = Canonical(name);
  for (const auto& [from, to] : Links()) {
    // Both sides are upper-cased when the caller asked for any case; otherwise the spelling must
    // match exactly.
    if (anyCase ? Upper(from) != Upper(want) : from != want) continue;
    *link = NewHandle(new NtLink(to));
    return STATUS_SUCCESS;
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS NtQuerySymbolicLinkObject(HANDLE handle, PUNICODE_STRING target, PULONG returnedLength) {
  KernelRef<KernelObject> ref = ReferenceHandle(handle);
  auto* link = dynamic_cast<NtLink*>(ref.get());
  if (link == nullptr) return STATUS_INVALID_HANDLE;
  if (target == nullptr) return STATUS_INVALID_PARAMETER;
  ULONG bytes = static_cast<ULONG>(link->target.size() * sizeof(WCHAR));
  // Set before the size check, so a caller whose buffer is too small learns what to allocate. The
  // figure includes the terminator: a target of 10 characters reports 22.
  if (returnedLength != nullptr) *returnedLength = bytes + sizeof(WCHAR);
  if (target->Buffer == nullptr || target->MaximumLength < bytes) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(target->Buffer, link->target.data(), bytes);
  // The terminator is optional. For those 10 characters a buffer of 20 bytes is enough, and one of
  // 22 also gets the zero; Length is 20 either way.
  if (target->MaximumLength >= bytes + sizeof(WCHAR)) target->Buffer[link->target.size()] = 0;
  target->Length = static_cast<USHORT>(bytes);
  return STATUS_SUCCESS;
}

// Directories are not stored anywhere: one exists if some link or device lies below its name. Case
// is ignored here whatever the attributes say.
NTSTATUS NtOpenDirectoryObject(PHANDLE directory, ACCESS_MASK, POBJECT_ATTRIBUTES attributes) {
  std::wstring name;
  if (directory == nullptr) return STATUS_INVALID_PARAMETER;
  if (!NameOf(attributes, name)) return STATUS_OBJECT_NAME_INVALID;
  std::wstring want = Upper(Canonical(name));
  while (want.size() > 1 && want.back() == L'\\') want.pop_back();
  auto* dir = new NtDirectory;
  std::vector<std::wstring> seen;
  auto add = [&](const std::wstring& n, const std::wstring& type) {
    // Many paths share a first component, so a folder such as Harddisk0 would otherwise be listed
    // once for each of its partitions. The first type added for a name stays.
    for (const std::wstring& s : seen)
      if (s == n) return;
    seen.push_back(n);
    dir->entries.emplace_back(n, type);
  };
  // Children of the directory: links below it, and the folders that hold links.
  std::vector<std::pair<std::wstring, std::wstring>> all = Links();
  std::shared_ptr<const VolumeList> list = CurrentVolumes();
  // An empty target marks a device and not a link; the type chosen below depends on it.
  for (const VolumeEntry& v : *list) all.emplace_back(v.deviceName, std::wstring());
  // The root exists even when nothing is below it.
  bool found = want == L"\\";
  for (const auto& [path, target] : all) {
    std::wstring upper = Upper(path);
    // The closing backslash keeps \Device\Harddisk1 from also matching what lies under
    // \Device\Harddisk10.
    std::wstring prefix = want == L"\\" ? want : want + L"\\";
    if (upper.compare(0, prefix.size(), prefix) != 0) continue;
    found = true;
    // Cut from the original path so that the listed names keep their case. Under \Device, the path
    // \Device\Harddisk0\Partition0 leaves Harddisk0\Partition0 and so adds the directory
    // Harddisk0.
    std::wstring rest = path.substr(prefix.size());
    size_t slash = rest.find(L'\\');
    if (slash != std::wstring::npos) add(rest.substr(0, slash), L"Directory");
    else add(rest, target.empty() ? L"Device" : L"SymbolicLink");
  }
  if (!found) {
    // No handle was made for the object, so it has to be released here.
    dir->Release();
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  *directory = NewHandle(dir);
  return STATUS_SUCCESS;
}

// Copies as many whole entries as fit, from the context's index on, and moves the context past
// them. The texts lie in the same buffer and the records point at them, so the buffer must stay in
// place while the records are used.
NTSTATUS NtQueryDirectoryObject(HANDLE handle, PVOID buffer, ULONG length, BOOLEAN single, BOOLEAN restart,
                                PULONG context, PULONG returnLength) {
  KernelRef<KernelObject> ref = ReferenceHandle(handle);
  auto* dir = dynamic_cast<NtDirectory*>(ref.get());
  if (dir == nullptr) return STATUS_INVALID_HANDLE;
  if (context == nullptr || buffer == nullptr) return STATUS_INVALID_PARAMETER;
  ULONG index = restart ? 0 : *context;
  if (index >= dir->entries.size()) return STATUS_NO_MORE_ENTRIES;
  // Records first (ended by an empty one), then the texts.
  auto bytesOf = [](const std::wstring& s) { return static_cast<ULONG>((s.size() + 1) * sizeof(WCHAR)); };
  // The size starts at one record, which pays for the empty one that ends the list.
  ULONG count = 0, need = sizeof(OBJECT_DIRECTORY_INFORMATION);
  for (ULONG i = index; i < dir->entries.size(); ++i) {
    ULONG more = sizeof(OBJECT_DIRECTORY_INFORMATION) + bytesOf(dir->entries[i].first) + bytesOf(dir->entries[i].second);
    if (need + more > length) break;
    need += more;
    ++count;
    if (single) break;
  }
  if (count == 0) {
    // Not even the next entry fits: report its record, the ending record and its two texts. The
    // context stays put, so a larger buffer gets the same entry.
    if (returnLength != nullptr)
      *returnLength = 2 * sizeof(OBJECT_DIRECTORY_INFORMATION) + bytesOf(dir->entries[index].first) +
                      bytesOf(dir->entries[index].second);
    return STATUS_BUFFER_TOO_SMALL;
  }
  auto* records = static_cast<OBJECT_DIRECTORY_INFORMATION*>(buffer);
  // The texts begin after the ending record, which is why count had to be settled first.
  auto* text = reinterpret_cast<std::uint8_t*>(records + count + 1);
  auto put = [&text](UNICODE_STRING& s, const std::wstring& value) {
    std::memcpy(text, value.c_str(), (value.size() + 1) * sizeof(WCHAR));
    s.Buffer = reinterpret_cast<PWSTR>(text);
    s.Length = static_cast<USHORT>(value.size() * sizeof(WCHAR));
    s.MaximumLength = static_cast<USHORT>(s.Length + sizeof(WCHAR));
    text += s.MaximumLength;
  };
  for (ULONG i = 0; i < count; ++i) {
    put(records[i].Name, dir->entries[index + i].first);
    put(records[i].TypeName, dir->entries[index + i].second);
  }
  std::memset(&records[count], 0, sizeof records[count]);
  *context = index + count;
  if (returnLength != nullptr) *returnLength = need;
  // A single query reports success even when entries remain; its caller goes on until
  // STATUS_NO_MORE_ENTRIES.
  return index + count < dir->entries.size() && !single ? STATUS_MORE_ENTRIES : STATUS_SUCCESS;
}

// Opens existing objects only. The checks at the top return before the handle or the status block
// is written.
NTSTATUS NtCreateFile(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK status,
                      PLARGE_INTEGER, ULONG, ULONG shareAccess, ULONG disposition, ULONG, PVOID, ULONG) {
  std::wstring name;
  if (file == nullptr) return STATUS_INVALID_PARAMETER;
  if (!NameOf(attributes, name)) return STATUS_OBJECT_NAME_INVALID;
  if (disposition != FILE_OPEN) return STATUS_ACCESS_DENIED;
  std::wstring path;
  if (name.rfind(L"\\??\\", 0) == 0) path = L"\\\\?\\" + name.substr(4);
  else path = L"\\\\?\\GLOBALROOT" + name;
  HANDLE h = CreateFileW(path.c_str(), access, shareAccess, nullptr, OPEN_EXISTING, 0, nullptr);
  NTSTATUS result = STATUS_SUCCESS;
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    result = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? STATUS_OBJECT_NAME_NOT_FOUND
             : e == ERROR_SHARING_VIOLATION                        ? STATUS_SHARING_VIOLATION
             : e == ERROR_ACCESS_DENIED                            ? STATUS_ACCESS_DENIED
                                                                   : STATUS_UNSUCCESSFUL;
    // Callers of the native call get null on failure, not INVALID_HANDLE_VALUE.
    h = nullptr;
  }
  *file = h;
  if (status != nullptr) {
    status->Status = result;
    status->Information = result == STATUS_SUCCESS ? 1 /* FILE_OPENED */ : 0;
  }
  return result;
}

NTSTATUS NtClose(HANDLE handle) { return CloseHandle(handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE; }
