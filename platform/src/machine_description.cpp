// Parses the machine description. Every field but a disk's image has a
// default; every error names its field and disk, and nothing in the file can
// make the parser throw or index out of range.
#include "platform/src/machine_description.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "platform/errors.h"
#include "platform/strings.h"

namespace {

using nlohmann::json;

// Turns the JSON text of a machine description into checked structures, or into one error text
// that says where the input is wrong. LoadMachineDescription reads the file and passes on its
// folder, against which relative paths resolve. ParseMachineDescription then goes through the
// disks, the volume references and the registry, in that order because a reference is checked
// against the number of disks. The helpers report bad input by throwing ParseError through Fail;
// ParseMachineDescription catches it and returns a code, leaving no half-read disks behind.
struct ParseError {
  std::string text;
};

// Being noreturn, it lets callers use a pointer right after its null check and lets Bus end
// without a return. ParseError does not derive from std::exception, so it needs its own catch.
[[noreturn]] void Fail(const std::string& where, const std::string& what) { throw ParseError{where + ": " + what}; }

// Without this a misspelled optional field would silently take its default. Callers check first
// that j is an object, since only objects have keys to iterate.
void OnlyKnownFields(const json& j, const std::string& where, std::initializer_list<const char*> known) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool ok = false;
    for (const char* k : known) ok = ok || it.key() == k;
    if (!ok) Fail(where, "unknown field \"" + it.key() + "\"");
  }
}

// A field given as null counts as absent, so {"bus": null} keeps the default bus. The pointer
// leads into j and is valid only as long as j is.
const json* Field(const json& j, const char* name) {
  auto it = j.find(name);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

bool Bool(const json& j, const char* name, const std::string& where, bool fallback) {
  const json* f = Field(j, name);
  if (f == nullptr) return fallback;
  // Nothing is converted: 1 or "true" is refused.
  if (!f->is_boolean()) Fail(where + "." + name, "must be true or false");
  return f->get<bool>();
}

std::string Text(const json& j, const char* name, const std::string& where, const std::string& fallback = {}) {
  const json* f = Field(j, name);
  if (f == nullptr) return fallback;
  if (!f->is_string()) Fail(where + "." + name, "must be a string");
  return f->get<std::string>();
}

std::uint64_t Number(const json& j, const std::string& where, std::uint64_t max) {
  // Fractions such as 4.0 and negative numbers are refused here, before the conversion to unsigned
  // could change them.
  if (!j.is_number_unsigned() && !(j.is_number_integer() && j.get<std::int64_t>() >= 0))
    Fail(where, "must be a non-negative integer");
  std::uint64_t v = j.get<std::uint64_t>();
  // The limit is applied to the 64-bit value, before callers narrow it. With a limit of 0xFFFF,
  // 65536 fails here and cannot turn into 0 in a cast.
  if (v > max) Fail(where, "must be at most " + std::to_string(max));
  return v;
}

std::vector<std::wstring> TextList(const json& j, const char* name, const std::string& where) {
  std::vector<std::wstring> out;
  const json* f = Field(j, name);
  if (f == nullptr) return out;
  if (!f->is_array()) Fail(where + "." + name, "must be a list of strings");
  for (size_t i = 0; i < f->size(); ++i) {
    if (!(*f)[i].is_string()) Fail(where + "." + name + "[" + std::to_string(i) + "]", "must be a string");
    out.push_back(Utf8ToWide((*f)[i].get<std::string>()));
  }
  return out;
}

std::vector<std::uint8_t> Hex(const std::string& text, const std::string& where) {
  std::vector<std::uint8_t> out;
  // Holds the first digit of a pair, or -1 between pairs. "1A" stores 1, then pushes 1 * 16 + 10 =
  // 26.
  int high = -1;
  for (char c : text) {
    // Separators are skipped wherever they stand, even inside a pair, so "1-A" reads the same as
    // "1A".
    if (c == ' ' || c == ':' || c == '-') continue;
    // The cast matters because isdigit is undefined for negative values, which a plain char can
    // have in non-ASCII text.
    int v = isdigit(static_cast<unsigned char>(c)) ? c - '0'
            : (c >= 'a' && c <= 'f')              ? c - 'a' + 10
            : (c >= 'A' && c <= 'F')              ? c - 'A' + 10
                                                  : -1;
    if (v < 0) Fail(where, "must be hexadecimal bytes");
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) Fail(where, "has an odd number of hexadecimal digits");
  return out;
}

STORAGE_BUS_TYPE Bus(const std::string& name, const std::string& where) {
  static const std::pair<const char*, STORAGE_BUS_TYPE> names[] = {
      {"unknown", BusTypeUnknown}, {"scsi", BusTypeScsi},   {"atapi", BusTypeAtapi}, {"ata", BusTypeAta},
      {"ide", BusTypeAta},         {"1394", BusType1394},   {"ssa", BusTypeSsa},     {"fibre", BusTypeFibre},
      {"usb", BusTypeUsb},         {"raid", BusTypeRAID},   {"iscsi", BusTypeiScsi}, {"sas", BusTypeSas},
      {"sata", BusTypeSata},       {"sd", BusTypeSd},       {"mmc", BusTypeMmc},     {"virtual", BusTypeVirtual},
      {"filebacked", BusTypeFileBackedVirtual},             {"spaces", BusTypeSpaces}, {"nvme", BusTypeNvme},
  };
  // The match is exact, so "USB" is refused while "usb" is known. "ide" and "ata" give the same
  // bus.
  for (const auto& [n, bus] : names)
    if (name == n) return bus;
  Fail(where, "unknown bus \"" + name + "\"");
}

void ParseIdentity(const json& j, const std::string& where, MachineIdentity& id) {
  if (!j.is_object()) Fail(where, "must be an object");
  OnlyKnownFields(j, where, {"vendor", "product", "revision", "serial", "model", "inquiry", "vpd00", "vpd80", "vpd83",
                             "ataIdentify", "scsiAddress"});
  id.vendor = Text(j, "vendor", where);
  // "model" is the fallback for "product"; when both are given, "product" wins.
  id.product = Text(j, "product", where, Text(j, "model", where));
  id.revision = Text(j, "revision", where);
  id.serial = Text(j, "serial", where);
  // A page given as false is not answered; as hex, answered with those bytes.
  for (auto [name, page] : {std::pair{"inquiry", &id.inquiry}, std::pair{"vpd00", &id.vpd00},
                            std::pair{"vpd80", &id.vpd80}, std::pair{"vpd83", &id.vpd83},
                            std::pair{"ataIdentify", &id.ataIdentify}}) {
    // Uses find and not Field, so a page given as null is not taken as absent but ends in the
    // error below.
    auto it = j.find(name);
    if (it == j.end()) continue;
    std::string w = where + "." + name;
    if (it->is_boolean() && !it->get<bool>()) {
      *page = std::vector<std::uint8_t>{};  // explicit "no answer", told apart by being empty
    } else if (it->is_string() && it->get<std::string>() == "generated") {
      // left unset: generated from the text fields
    } else if (it->is_string()) {
      *page = Hex(it->get<std::string>(), w);
      // An empty page already means "no answer", so a string without digits may not produce one by
      // accident; false is the way to ask for it.
      if ((*page)->empty()) Fail(w, "must not be empty");
      if ((*page)->size() > 4096) Fail(w, "must be at most 4096 bytes");
    } else {
      Fail(w, "must be hexadecimal bytes, \"generated\" or false");
    }
  }
  // A page that is unset or explicitly unanswered has no length to check, so only given bytes must
  // fill the whole buffer.
  if (id.ataIdentify && !id.ataIdentify->empty() && id.ataIdentify->size() != IDENTIFY_BUFFER_SIZE)
    Fail(where + ".ataIdentify", "must be 512 bytes");
  if (const json* a = Field(j, "scsiAddress")) {
    if (a->is_boolean() && !a->get<bool>()) {
      id.answersScsiAddress = false;
    } else {
      if (!a->is_array() || a->size() != 4) Fail(where + ".scsiAddress", "must be [port, path, target, lun]");
      SCSI_ADDRESS s{sizeof(SCSI_ADDRESS), 0, 0, 0, 0};
      // The pointers follow the order of the list: [2, 0, 1, 0] sets PortNumber to 2 and TargetId
      // to 1. The limit of 254 keeps each number within a UCHAR.
      UCHAR* parts[] = {&s.PortNumber, &s.PathId, &s.TargetId, &s.Lun};
      for (size_t i = 0; i < 4; ++i)
        *parts[i] = static_cast<UCHAR>(Number((*a)[i], where + ".scsiAddress[" + std::to_string(i) + "]", 254));
      id.scsiAddress = s;
    }
  }
}

// Declared ahead because ParsePartition needs it before its definition.
std::string Resolve(const std::string& folder, const std::string& path);

void ParsePartition(const json& j, const std::string& where, const std::string& folder, MachinePartition& p) {
  if (!j.is_object()) Fail(where, "must be an object");
  OnlyKnownFields(j, where, {"number", "volume", "letters", "mountFolders", "hostRoot", "mounted", "inUse"});
  const json* n = Field(j, "number");
  if (n == nullptr) Fail(where + ".number", "is missing");
  p.number = static_cast<DWORD>(Number(*n, where + ".number", 0xFFFF));
  if (p.number == 0) Fail(where + ".number", "must be 1 or more");
  // Assigned only when the field is given, so an absent one keeps the default of MachinePartition.
  if (Field(j, "volume")) p.volume = Bool(j, "volume", where, true);
  p.letters = TextList(j, "letters", where);
  for (size_t i = 0; i < p.letters.size(); ++i) {
    const std::wstring& l = p.letters[i];
    // The length is tested first, so an empty or one-character string is never indexed past its
    // end. Both "c:" and "c:\" pass and are stored as "C:".
    bool ok = (l.size() == 2 || (l.size() == 3 && l[2] == L'\\')) && l[1] == L':' &&
              ((l[0] >= L'A' && l[0] <= L'Z') || (l[0] >= L'a' && l[0] <= L'z'));
    if (!ok) Fail(where + ".letters[" + std::to_string(i) + "]", "must be a drive letter such as \"C:\"");
    p.letters[i] = std::wstring(1, static_cast<WCHAR>(towupper(l[0]))) + L":";
  }
  p.mountFolders = TextList(j, "mountFolders", where);
  for (size_t i = 0; i < p.mountFolders.size(); ++i) {
    std::wstring& f = p.mountFolders[i];
    // Four characters is the shortest folder below a root, such as "C:\x". A bare root like "C:\"
    // has three and is refused.
    if (f.size() < 4 || f[1] != L':' || f[2] != L'\\')
      Fail(where + ".mountFolders[" + std::to_string(i) + "]", "must be a folder such as \"C:\\\\mnt\\\\data\\\\\"");
    // "C:\mnt" and "C:\mnt\" are stored alike, always with the closing backslash.
    if (f.back() != L'\\') f += L'\\';
  }
  p.hostRoot = Text(j, "hostRoot", where);
  // An empty path must not reach Resolve, which would turn it into the description's folder and
  // make an absent hostRoot look set.
  if (!p.hostRoot.empty()) p.hostRoot = Resolve(folder, p.hostRoot);
  p.mounted = Bool(j, "mounted", where, true);
  p.inUse = Bool(j, "inUse", where, false);
  if ((!p.letters.empty() || !p.mountFolders.empty()) && p.volume == false)
    Fail(where, "letters and mount folders need a volume");
}

// Absolute paths ignore the folder. Normalising works on the text alone and reads no links: folder
// "/m" with "img/../d.img" gives "/m/d.img".
std::string Resolve(const std::string& folder, const std::string& path) {
  std::filesystem::path p(path);
  if (p.is_relative() && !folder.empty()) p = std::filesystem::path(folder) / p;
  return p.lexically_normal().string();
}

IoFault ParseFault(const json& j, const std::string& where, std::uintmax_t diskSize) {
  if (!j.is_object()) Fail(where, "must be an object");
  OnlyKnownFields(j, where, {"on", "offset", "nth", "code", "error", "stall", "times"});
  IoFault f;
  // Read first because it decides which other fields are allowed: "offset" belongs to reads and
  // writes, "code" to controls.
  const std::string on = Text(j, "on", where);
  if (on == "read") f.ops = FaultOps::Reads;
  else if (on == "write") f.ops = FaultOps::Writes;
  else if (on == "control") f.ops = FaultOps::Controls;
  else if (on.empty()) Fail(where + ".on", "is missing");
  else Fail(where + ".on", "must be \"read\", \"write\" or \"control\", not \"" + on + "\"");
  if (const json* o = Field(j, "offset")) {
    if (f.ops == FaultOps::Controls) Fail(where + ".offset", "is for reads and writes, not controls");
    f.offset = Number(*o, where + ".offset", UINT64_MAX);
    // Offsets count from 0, so on a disk of 1048576 bytes the last one accepted is 1048575.
    if (f.offset >= diskSize) Fail(where + ".offset", "lies past the disk's end (" + std::to_string(diskSize) + " bytes)");
  }
  if (const json* c = Field(j, "code")) {
    if (f.ops != FaultOps::Controls) Fail(where + ".code", "is for controls");
    f.control = static_cast<DWORD>(Number(*c, where + ".code", 0xFFFFFFFFu));
    if (f.control == 0) Fail(where + ".code", "must not be 0");
  }
  if (const json* n = Field(j, "nth")) {
    f.nth = Number(*n, where + ".nth", UINT32_MAX);
    if (f.nth == 0) Fail(where + ".nth", "must be 1 or more");
  }
  if (const json* t = Field(j, "times")) {
    if (t->is_string() && t->get<std::string>() == "always") {
      // Number refuses negatives, so -1 can only come from "always" and cannot be mistaken for a
      // count.
      f.times = -1;
    } else {
      if (!t->is_number()) Fail(where + ".times", "must be a count or \"always\"");
      f.times = static_cast<LONG>(Number(*t, where + ".times", 0x7FFFFFFF));
      if (f.times == 0) Fail(where + ".times", "must be 1 or more");
    }
  }
  const json* error = Field(j, "error");
  f.stall = Bool(j, "stall", where, false);
  // "stall": false is refused rather than ignored; a rule that returns an error leaves the field
  // out.
  if (Field(j, "stall") != nullptr && !f.stall) Fail(where + ".stall", "must be true when given");
  if (error != nullptr && f.stall) Fail(where, "takes either \"error\" or \"stall\", not both");
  // Past this check exactly one of error and stall is present.
  if (error == nullptr && !f.stall) Fail(where, "needs \"error\" or \"stall\"");
  if (error != nullptr) {
    f.error = static_cast<DWORD>(Number(*error, where + ".error", 0xFFFFFFFFu));
    if (f.error == 0) Fail(where + ".error", "must be an error code, not 0");
  }
  return f;
}

void ParseDisk(const json& j, const std::string& where, const std::string& folder, MachineDisk& d) {
  if (!j.is_object()) Fail(where, "must be an object");
  OnlyKnownFields(j, where, {"image", "sectorSize", "bus", "friendlyName", "description", "identity", "offline",
                             "readOnly", "removable", "partitions", "faults"});
  const json* image = Field(j, "image");
  if (image == nullptr) Fail(where + ".image", "is missing");
  if (!image->is_string() || image->get<std::string>().empty()) Fail(where + ".image", "must be a file name");
  d.image = Resolve(folder, image->get<std::string>());
  std::error_code ec;
  // With the error code argument a missing or unreadable path gives false and does not throw.
  // Folders and device nodes are refused too.
  if (!std::filesystem::is_regular_file(d.image, ec)) Fail(where + ".image", "no such file: " + d.image);
  if (const json* s = Field(j, "sectorSize")) {
    d.sectorSize = static_cast<DWORD>(Number(*s, where + ".sectorSize", 65536));
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, but 1000 & 999 is
    // 992. The lower bound also keeps out 0, which would pass the bit test.
    if (d.sectorSize < 512 || (d.sectorSize & (d.sectorSize - 1)) != 0)
      Fail(where + ".sectorSize", "must be a power of two from 512 on");
  }
  // Comes after the sector size, which the image must hold at least once. The size also bounds the
  // fault offsets further down.
  std::uintmax_t size = std::filesystem::file_size(d.image, ec);
  if (ec || size < d.sectorSize) Fail(where + ".image", "smaller than one sector: " + d.image);
  if (Field(j, "bus")) d.bus = Bus(Text(j, "bus", where), where + ".bus");
  d.friendlyName = Utf8ToWide(Text(j, "friendlyName", where));
  d.description = Utf8ToWide(Text(j, "description", where));
  if (const json* id = Field(j, "identity")) ParseIdentity(*id, where + ".identity", d.identity);
  d.offline = Bool(j, "offline", where, false);
  d.readOnly = Bool(j, "readOnly", where, false);
  // The default depends on the bus, so this must stay after the bus is read: a USB disk is
  // removable unless the description says otherwise.
  d.removable = Bool(j, "removable", where, d.bus == BusTypeUsb);
  if (const json* parts = Field(j, "partitions")) {
    if (!parts->is_array()) Fail(where + ".partitions", "must be a list");
    std::set<DWORD> numbers;
    for (size_t i = 0; i < parts->size(); ++i) {
      std::string w = where + ".partitions[" + std::to_string(i) + "]";
      MachinePartition p;
      ParsePartition((*parts)[i], w, folder, p);
      // The set only finds repeated numbers; the partitions keep the order of the list.
      if (!numbers.insert(p.number).second) Fail(w + ".number", "partition " + std::to_string(p.number) + " is listed twice");
      d.partitions.push_back(std::move(p));
    }
  }
  if (const json* faults = Field(j, "faults")) {
    if (!faults->is_array()) Fail(where + ".faults", "must be a list");
    for (size_t i = 0; i < faults->size(); ++i)
      d.faults.push_back(ParseFault((*faults)[i], where + ".faults[" + std::to_string(i) + "]", size));
  }
}

MachineVolumeRef ParseVolumeRef(const json& j, const char* name, size_t disks) {
  MachineVolumeRef r;
  const json* f = Field(j, name);
  // An absent reference is no error and returns the default MachineVolumeRef.
  if (f == nullptr) return r;
  std::string where = name;
  if (!f->is_object()) Fail(where, "must be {\"disk\": n, \"partition\": n}");
  OnlyKnownFields(*f, where, {"disk", "partition"});
  const json* disk = Field(*f, "disk");
  const json* part = Field(*f, "partition");
  if (disk == nullptr || part == nullptr) Fail(where, "needs both disk and partition");
  r.disk = static_cast<int>(Number(*disk, where + ".disk", 0xFFFF));
  // Disks count from 0 and partitions from 1: with two disks, 0 and 1 are valid here and 2 is
  // refused.
  if (static_cast<size_t>(r.disk) >= disks) Fail(where + ".disk", "no disk " + std::to_string(r.disk));
  r.partition = static_cast<DWORD>(Number(*part, where + ".partition", 0xFFFF));
  if (r.partition == 0) Fail(where + ".partition", "must be 1 or more");
  return r;
}

void ParseRegistry(const json& j, std::vector<MachineRegistryValue>& out) {
  if (!j.is_object()) Fail("registry", "must be an object of keys");
  // The json type keeps object members sorted by key, so values come out in that order and not in
  // the order of the file.
  for (auto key = j.begin(); key != j.end(); ++key) {
    std::string where = "registry[\"" + key.key() + "\"]";
    if (!key->is_object()) Fail(where, "must be an object of values");
    for (auto value = key->begin(); value != key->end(); ++value) {
      std::string w = where + "[\"" + value.key() + "\"]";
      MachineRegistryValue v;
      v.key = Utf8ToWide(key.key());
      v.name = Utf8ToWide(value.key());
      const json& x = *value;
      if (x.is_string()) {
        v.type = REG_SZ;
        v.text = Utf8ToWide(x.get<std::string>());
      } else if (x.is_number()) {
        std::uint64_t n = Number(x, w, UINT64_MAX);
        // A bare number takes the smallest type that holds it: 4294967295 becomes REG_DWORD and
        // 4294967296 becomes REG_QWORD. {"qword": 5} forces the wide type for a small value.
        v.type = n > 0xFFFFFFFFu ? REG_QWORD : REG_DWORD;
        v.number = n;
      } else if (x.is_object() && x.size() == 1) {
        const std::string& kind = x.begin().key();
        const json& data = x.begin().value();
        if (kind == "dword" || kind == "qword") {
          v.type = kind == "dword" ? REG_DWORD : REG_QWORD;
          v.number = Number(data, w + "." + kind, kind == "dword" ? 0xFFFFFFFFull : UINT64_MAX);
        } else if ((kind == "expand" || kind == "sz") && data.is_string()) {
          v.type = kind == "expand" ? REG_EXPAND_SZ : REG_SZ;
          v.text = Utf8ToWide(data.get<std::string>());
        } else if (kind == "multi" && data.is_array()) {
          v.type = REG_MULTI_SZ;
          // Gets x and not data because TextList looks the list up by name; this way its errors
          // also name the entry.
          v.texts = TextList(x, "multi", w);
        } else if (kind == "binary" && data.is_string()) {
          v.type = REG_BINARY;
          // Unlike an identity page, a binary value may be empty: "" gives a value with no bytes.
          v.bytes = Hex(data.get<std::string>(), w + ".binary");
        } else {
          Fail(w, "unknown value form \"" + kind + "\"");
        }
      } else {
        Fail(w, "must be a string, a number or one of {dword, qword, sz, expand, multi, binary}");
      }
      out.push_back(std::move(v));
    }
  }
}

}  // namespace

DWORD ParseMachineDescription(const std::string& text, const std::string& folder, MachineDescription& out,
                              std::string& error) {
  // Cleared before anything can fail, so contents from an earlier call never survive.
  out = MachineDescription{};
  out.folder = folder;
  // The last argument turns parse exceptions off; bad text gives a discarded value instead.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    error = "machine description: not valid JSON";
    return ERROR_INVALID_DATA;
  }
  try {
    if (!j.is_object()) Fail("machine description", "must be an object");
    OnlyKnownFields(j, "machine description", {"disks", "systemVolume", "bootManagerVolume", "registry"});
    const json* disks = Field(j, "disks");
    if (disks == nullptr || !disks->is_array() || disks->empty()) Fail("disks", "must be a list of at least one disk");
    for (size_t i = 0; i < disks->size(); ++i) {
      MachineDisk d;
      ParseDisk((*disks)[i], "disks[" + std::to_string(i) + "]", folder, d);
      CompleteMachineIdentity(d, i);
      out.disks.push_back(std::move(d));
    }
    // References are checked against the disks read so far, so this must follow the loop.
    out.systemVolume = ParseVolumeRef(j, "systemVolume", out.disks.size());
    out.bootManagerVolume = ParseVolumeRef(j, "bootManagerVolume", out.disks.size());
    if (const json* r = Field(j, "registry")) ParseRegistry(*r, out.registry);
  } catch (const ParseError& e) {
    error = e.text;
    out = MachineDescription{};
    return ERROR_INVALID_DATA;
  } catch (const std::exception& e) {
    // Catches what the checks above do not raise themselves, such as a type error of the json
    // library or a failed allocation, so the caller still gets a code and a text.
    error = std::string("machine description: ") + e.what();
    out = MachineDescription{};
    return ERROR_INVALID_DATA;
  }
  // Removes text left in the caller's string by an earlier failure.
  error.clear();
  return ERROR_SUCCESS;
}

DWORD LoadMachineDescription(const std::string& path, MachineDescription& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "machine description: cannot read " + path;
    // Any failure to open the file gives this code, whatever the cause, and `out` is left as it
    // was.
    return ERROR_FILE_NOT_FOUND;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string folder = std::filesystem::path(path).parent_path().string();
  // A bare file name such as "m.json" has no parent folder, so "." stands in and its images are
  // looked up in the current directory.
  return ParseMachineDescription(text.str(), folder.empty() ? "." : folder, out, error);
}
