// A seeded campaign of random damage. Per file system kind, each trial
// changes 1 to 4 random bytes of one metadata structure of a file system
// made with mkfs and files, backs the disk up whole, checks the image,
// restores it to a blank disk and compares, on every byte the undamaged
// twin uses, the restored disk with the damaged source. The twin's used
// bytes come from outside: dumpe2fs for ext, ntfscat's $Bitmap for NTFS,
// the first FAT read by the small parser here for FAT.
// CI runs a fixed set of trials; by hand
//   engine_damage_campaign_test --gtest_filter='*Ext2' --count 300 --seed 7 --jobs 4
// runs trials 0 to 299 of seed 7 on four threads and names every failure
// by its seed, trial number and damage. Besides bytes changed at random, a
// trial can do one of the damages a faulty driver or tool leaves, which the
// file system's own checksums and counts do not show:
//   freed-bits    ext: block bitmap bits of 1 to 3 files cleared with counts
//                 and checksums agreeing
//   uninit-group  ext: the group of a file's first block flagged BLOCK_UNINIT
//   past-entry    ext, NTFS: entry 1 cut short by 1 to 16 MiB, the file
//                 system left as it was
// chosen with --damage NAME (`--damage past-entry --count 300 --seed 7`).
// --first N starts at trial N instead of 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ext_damage.h"
#include "support/shell_bytes.h"
#include "support/test_support.h"

namespace {

using testsupport::ShellQuote;

constexpr uint64_t kPartitionStart = 2048 * 512;

struct Range {
  uint64_t from, to;  // bytes of the partition, to excluded
};
struct Structure {
  std::string name;
  Range bytes;
};

// The undamaged disk of one kind, its used bytes and its metadata.
struct Twin {
  std::string folder;
  std::vector<Range> used;
  std::vector<Structure> structures;
  std::vector<std::string> files;    // the files the twin keeps
  std::vector<std::string> damages;  // the named damages the kind takes
  std::string error;  // empty when made
};

std::string Shell(const std::string& folder, const std::string& command, int* status = nullptr) {
  return testsupport::RunShell(command, status, folder, testsupport::Errors::kMerge);
}

std::vector<unsigned char> ReadBytes(const std::string& path, uint64_t offset, size_t count) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> bytes(count);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

uint32_t Le(const std::vector<unsigned char>& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<size_t>(i)];
  return v;
}

void AddRange(std::vector<Range>& ranges, uint64_t from, uint64_t to) {
  if (!ranges.empty() && ranges.back().to == from) {
    ranges.back().to = to;
  } else {
    ranges.push_back({from, to});
  }
}

// Files of fixed sizes, some deleted and others written after them so that
// files lie in pieces. `put` writes file $f of the folder files/, `remove`
// deletes it; both are shell functions of the kind's script.
std::string FileScript() {
  std::string s = "mkdir -p files\n";
  for (int k = 0; k < 40; ++k) {
    const int size = (k * 7919 % 97 + 1) * 4093;
    s += "head -c " + std::to_string(size) + " /dev/urandom > files/f" + std::to_string(k) + "\n";
  }
  s += "for k in $(seq 0 29); do f=f$k; put; done\n"
       "for k in $(seq 0 3 29); do f=f$k; remove; done\n"
       "for k in $(seq 30 39); do f=f$k; put; done\n";
  return s;
}

// --- FAT: the twin's first FAT, read here ------------------------------------

bool FatTwin(Twin& t, bool wide) {
  const std::string disk = t.folder + "/disk0.img";
  const std::vector<unsigned char> b = ReadBytes(disk, kPartitionStart, 512);
  if (b.size() != 512 || Le(b, 11, 2) != 512) return t.error = "no boot sector", false;
  const uint64_t spc = b[13], reserved = Le(b, 14, 2), fats = b[16], root = Le(b, 17, 2);
  const uint64_t total = Le(b, 19, 2) != 0 ? Le(b, 19, 2) : Le(b, 32, 4);
  const uint64_t fatSectors = Le(b, 22, 2) != 0 ? Le(b, 22, 2) : Le(b, 36, 4);
  const uint64_t firstData = reserved + fats * fatSectors + (root * 32 + 511) / 512;
  const uint64_t clusters = (total - firstData) / spc;
  const std::vector<unsigned char> fat = ReadBytes(disk, kPartitionStart + reserved * 512, fatSectors * 512);
  const int width = wide ? 4 : 2;
  AddRange(t.used, 0, firstData * 512);
  uint64_t lastUsed = 0;
  for (uint64_t n = 2; n < clusters + 2; ++n) {
    uint32_t v = Le(fat, n * width, width);
    if (wide) v &= 0x0FFFFFFF;
    if (v == 0 || v == (wide ? 0x0FFFFFF7u : 0xFFF7u)) continue;
    const uint64_t at = (firstData + (n - 2) * spc) * 512;
    AddRange(t.used, at, at + spc * 512);
    lastUsed = n;
  }
  const uint64_t usedTable = ((lastUsed + 1) * width + 511) / 512 * 512;
  t.structures.push_back({"boot sector", {0, 512}});
  for (uint64_t k = 0; k < fats; ++k) {
    const uint64_t at = (reserved + k * fatSectors) * 512;
    t.structures.push_back({"FAT " + std::to_string(k + 1), {at, at + usedTable}});
  }
  if (wide) {
    t.structures.push_back({"FSInfo sector", {Le(b, 48, 2) * 512, Le(b, 48, 2) * 512 + 512}});
    t.structures.push_back({"backup boot sector", {Le(b, 50, 2) * 512, Le(b, 50, 2) * 512 + 512}});
  }
  return true;
}

// A partition of `mib` MiB at 1 MiB of a 48 MiB disk.
std::string FatScript(const std::string& mkfs, const std::string& type, int mib) {
  const std::string m = std::to_string(mib);
  return "truncate -s 48M disk0.img\n"
         "printf 'label: dos\\nstart=2048, size=" + std::to_string(mib * 2048) + ", type=" +
         type +
         "\\n' | sfdisk -q disk0.img >/dev/null\n" + mkfs +
         " -i 5959ABCD -n TWIN --offset=2048 disk0.img " + std::to_string(mib * 1024) + " >/dev/null\n"
         "put() { mcopy -i disk0.img@@1048576 files/$f ::$f; }\n"
         "remove() { mdel -i disk0.img@@1048576 ::$f; }\n" +
         FileScript() +
         "dd if=disk0.img of=fs.img bs=1M skip=1 count=" + m + " status=none\n"
         "fsck.fat -n fs.img >/dev/null\n";
}

// --- ext: dumpe2fs of the twin -----------------------------------------------

bool ExtTwin(Twin& t) {
  const std::string dump = Shell(t.folder, "dumpe2fs fs.img 2>/dev/null");
  std::istringstream in(dump);
  uint64_t blockSize = 0, blocks = 0, firstBlock = 0, perGroup = 0, descSize = 32, groups = 0;
  std::vector<Range> freeBlocks;
  std::vector<uint64_t> bitmaps;
  uint64_t descriptors = 0, backup = 0;
  for (std::string line; std::getline(in, line);) {
    unsigned long long a = 0, b = 0;
    if (std::sscanf(line.c_str(), "Block size: %llu", &a) == 1) blockSize = a;
    if (std::sscanf(line.c_str(), "Block count: %llu", &a) == 1) blocks = a;
    if (std::sscanf(line.c_str(), "First block: %llu", &a) == 1) firstBlock = a;
    if (std::sscanf(line.c_str(), "Blocks per group: %llu", &a) == 1) perGroup = a;
    if (std::sscanf(line.c_str(), "Group descriptor size: %llu", &a) == 1) descSize = a;
    if (line.rfind("Group ", 0) == 0 && line.find("(Blocks") != std::string::npos) ++groups;
    if (std::sscanf(line.c_str(), "  Primary superblock at %llu, Group descriptors at %llu", &a, &b) == 2)
      descriptors = b;
    if (backup == 0 && std::sscanf(line.c_str(), "  Backup superblock at %llu", &a) == 1) backup = a;
    const size_t bm = line.find("Block bitmap at ");
    if (bm != std::string::npos && std::sscanf(line.c_str() + bm, "Block bitmap at %llu", &a) == 1)
      bitmaps.push_back(a);
    if (line.rfind("  Free blocks: ", 0) == 0) {
      std::istringstream list(line.substr(15));
      for (std::string item; std::getline(list, item, ',');) {
        if (std::sscanf(item.c_str(), " %llu-%llu", &a, &b) == 2) {
          freeBlocks.push_back({a, b + 1});
        } else if (std::sscanf(item.c_str(), " %llu", &a) == 1) {
          freeBlocks.push_back({a, a + 1});
        }
      }
    }
  }
  if (blockSize == 0 || blocks == 0 || groups == 0 || bitmaps.size() != groups || descriptors == 0)
    return t.error = "dumpe2fs: " + dump.substr(0, 2000), false;
  uint64_t at = firstBlock;
  for (const Range& f : freeBlocks) {
    if (f.from > at) AddRange(t.used, at * blockSize, f.from * blockSize);
    at = f.to;
  }
  if (at < blocks) AddRange(t.used, at * blockSize, blocks * blockSize);
  t.structures.push_back({"superblock", {1024, 1024 + 0x160}});
  t.structures.push_back(
      {"group descriptors", {descriptors * blockSize, descriptors * blockSize + groups * descSize}});
  if (backup != 0) t.structures.push_back({"backup superblock", {backup * blockSize, backup * blockSize + 0x160}});
  for (size_t g = 0; g < bitmaps.size(); ++g)
    t.structures.push_back({"block bitmap of group " + std::to_string(g),
                            {bitmaps[g] * blockSize, bitmaps[g] * blockSize + perGroup / 8}});
  t.damages = {"freed-bits", "uninit-group", "past-entry"};
  return true;
}

std::string ExtScript(const std::string& type) {
  return "truncate -s 48M disk0.img\n"
         "printf 'label: dos\\nstart=2048, size=65536, type=83\\n' | sfdisk -q disk0.img >/dev/null\n"
         "mkdir -p empty\n"
         "mke2fs -q -F -t " +
         type +
         " -b 1024 -U 59595959-5959-4959-8959-595959595959 -E offset=1048576,root_owner=0:0 -d empty "
         "disk0.img 32768\n"
         "dd if=disk0.img of=fs.img bs=1M skip=1 count=32 status=none\n"
         "put() { debugfs -w -R \"write files/$f $f\" fs.img >/dev/null 2>&1; }\n"
         "remove() { debugfs -w -R \"rm $f\" fs.img >/dev/null 2>&1; }\n" +
         FileScript() +
         "e2fsck -fn fs.img >/dev/null\n"
         "dd if=fs.img of=disk0.img bs=1M seek=1 conv=notrunc status=none\n";
}

// --- NTFS: the twin's $Bitmap as ntfscat reads it ------------------------------

bool NtfsTwin(Twin& t) {
  const std::vector<unsigned char> b = ReadBytes(t.folder + "/fs.img", 0, 512);
  const uint64_t cluster = static_cast<uint64_t>(Le(b, 11, 2)) * b[13];
  const std::vector<unsigned char> bits = ReadBytes(t.folder + "/bitmap.bin", 0, 1 << 20);
  if (cluster == 0 || bits.empty()) return t.error = "no NTFS twin", false;
  for (uint64_t c = 0; c < bits.size() * 8; ++c)
    if ((bits[c / 8] >> (c % 8)) & 1) AddRange(t.used, c * cluster, (c + 1) * cluster);
  const uint64_t mft = (static_cast<uint64_t>(Le(b, 0x34, 4)) << 32 | Le(b, 0x30, 4)) * cluster;
  const uint64_t mirror = (static_cast<uint64_t>(Le(b, 0x3C, 4)) << 32 | Le(b, 0x38, 4)) * cluster;
  t.structures.push_back({"boot sector", {0, 512}});
  const char* names[] = {"$MFT", "$MFTMirr", "$LogFile", "$Volume", "$AttrDef", "root", "$Bitmap", "$Boot",
                         "$BadClus", "$Secure", "$UpCase", "$Extend"};
  for (uint64_t k = 0; k < 12; ++k)
    t.structures.push_back({std::string(names[k]) + " record", {mft + k * 1024, mft + (k + 1) * 1024}});
  t.structures.push_back({"$MFTMirr", {mirror, mirror + 4096}});
  // $Bitmap's data, where ntfscluster says it lies.
  std::istringstream runs(Shell(t.folder, "ntfscluster -F '$Bitmap' fs.img 2>/dev/null"));
  for (std::string line; std::getline(runs, line);) {
    std::istringstream fields(line);
    unsigned long long vcn = 0, lcn = 0, length = 0;
    if (fields >> vcn >> lcn >> length)
      t.structures.push_back({"$Bitmap data", {lcn * cluster, lcn * cluster + (bits.size() + 511) / 512 * 512}});
  }
  t.damages = {"past-entry"};
  return true;
}

std::string NtfsScript() {
  return "truncate -s 48M disk0.img\n"
         "printf 'label: dos\\nstart=2048, size=65536, type=7\\n' | sfdisk -q disk0.img >/dev/null\n"
         "truncate -s 32M fs.img\n"
         "mkntfs -q -F -Q -H 255 -S 63 -p 2048 -c 4096 -L TWIN fs.img >/dev/null 2>&1\n"
         "put() { ntfscp -q -f fs.img files/$f $f >/dev/null 2>&1; }\n"
         "remove() { :; }\n" +  // no tool of ours deletes NTFS files

         FileScript() +
         "ntfscat fs.img '$Bitmap' > bitmap.bin\n"
         "dd if=fs.img of=disk0.img bs=1M seek=1 conv=notrunc status=none\n";
}

// --- the kinds -------------------------------------------------------------------

struct Kind {
  const char* name;
  std::string script;
  std::function<bool(Twin&)> read;
};

const Kind& KindNamed(const std::string& name) {
  static const std::vector<Kind> kinds = {
      {"FAT16", FatScript("mkfs.vfat -F 16 -s 4", "6", 32), [](Twin& t) { return FatTwin(t, false); }},
      {"FAT32", FatScript("mkfs.vfat -F 32 -s 1", "c", 40), [](Twin& t) { return FatTwin(t, true); }},
      {"ext2", ExtScript("ext2"), ExtTwin},
      {"ext3", ExtScript("ext3"), ExtTwin},
      {"ext4", ExtScript("ext4"), ExtTwin},
      {"NTFS", NtfsScript(), NtfsTwin},
  };
  for (const Kind& k : kinds)
    if (name == k.name) return k;
  return kinds.front();
}

// The twin of a kind, in a folder of `root`; trials copy its disk.
Twin MakeTwin(const std::string& name, const testsupport::TempFolder& root) {
  const Kind& kind = KindNamed(name);
  Twin t;
  t.folder = root / ("twin-" + name);
  Shell(root.path(), "mkdir -p " + ShellQuote(t.folder));
  std::ofstream(t.folder + "/make.sh") << "set -eu\nexport E2FSPROGS_FAKE_TIME=1700000000\n" << kind.script;
  int status = -1;
  const std::string out = Shell(t.folder, "sh make.sh", &status);
  if (status != 0) {
    t.error = "making the twin: " + out;
  } else {
    kind.read(t);
  }
  // The files FileScript leaves: those from 30 on, and those below not a multiple of 3.
  for (int k = 0; k < 40; ++k)
    if (k >= 30 || k % 3 != 0) t.files.push_back("f" + std::to_string(k));
  return t;
}

// --- one trial -------------------------------------------------------------------

struct Damage {
  std::string structure;
  std::vector<std::pair<uint64_t, unsigned char>> bytes;  // partition offset, new value
  std::string script;  // a named damage: shell lines run on disk0.img instead
  std::string Text() const {
    std::ostringstream out;
    out << structure << ":";
    if (!script.empty()) out << " " << what;
    for (const auto& [at, v] : bytes) out << " +" << at << "=0x" << std::hex << static_cast<int>(v) << std::dec;
    return out.str();
  }
  std::string what;  // a named damage's choices, in words
};

Damage ChooseDamage(const Twin& t, const std::string& disk, uint64_t seed, uint64_t trial) {
  std::seed_seq sequence{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32), static_cast<uint32_t>(trial),
                         59u};
  std::mt19937_64 random(sequence);
  const Structure& s = t.structures[random() % t.structures.size()];
  Damage d{s.name, {}};
  const int count = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < count; ++i) {
    const uint64_t at = s.bytes.from + random() % (s.bytes.to - s.bytes.from);
    const std::vector<unsigned char> old = ReadBytes(disk, kPartitionStart + at, 1);
    const unsigned char change = static_cast<unsigned char>(1 + random() % 255);
    d.bytes.emplace_back(at, static_cast<unsigned char>((old.empty() ? 0 : old[0]) ^ change));
  }
  return d;
}

// A named damage, its choices drawn from the seed and trial. The file system
// is taken out of disk0.img, damaged with debugfs and put back.
Damage ChooseNamedDamage(const Twin& t, const std::string& name, uint64_t seed, uint64_t trial) {
  std::seed_seq sequence{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32), static_cast<uint32_t>(trial),
                         61u};
  std::mt19937_64 random(sequence);
  Damage d{name, {}, {}, {}};
  const std::string take = "dd if=disk0.img of=fs.img bs=1M skip=1 count=32 status=none\n";
  const std::string back = "dd if=fs.img of=disk0.img bs=1M seek=1 conv=notrunc status=none\n";
  if (name == "freed-bits") {
    const size_t count = 1 + random() % 3;
    d.script = take + testsupport::kShellExtDamage;
    for (size_t i = 0; i < count; ++i) {
      const std::string& f = t.files[random() % t.files.size()];
      d.script += "free_file fs.img /" + f + "\n";
      d.what += (i == 0 ? "" : ",") + f;
    }
    d.script += back;
  } else if (name == "uninit-group") {
    const std::string& f = t.files[random() % t.files.size()];
    d.script = take + testsupport::kShellExtDamage + "b=$(debugfs -R 'bmap /" + f +
               " 0' fs.img 2>/dev/null)\n"
               "uninit_group fs.img $(( (b - $(dumpe2fs -h fs.img 2>/dev/null | sed -n 's/^First block: *//p')) / "
               "$(dumpe2fs -h fs.img 2>/dev/null | sed -n 's/^Blocks per group: *//p') ))\n" +
               back;
    d.what = "the group of " + f;
  } else if (name == "past-entry") {
    const uint64_t cut = 2048 + random() % (15 * 2048 + 1);
    d.script = testsupport::ShellPutBytes("disk0.img") + "put32 " + std::to_string(446 + 12) + " " +
               std::to_string(65536 - cut) + "\n";
    d.what = std::to_string(cut) + " sectors cut";
  }
  return d;
}

// Empty when the trial passes, else what went wrong.
std::string RunTrial(const Twin& t, const std::string& folder, uint64_t seed, uint64_t trial, const std::string& named,
                     Damage* damage) {
  Shell(folder, "cp --sparse=always " + ShellQuote(t.folder + "/disk0.img") + " disk0.img && truncate -s 48M disk1.img && "
                "printf '{\"disks\": [{\"image\": \"disk0.img\"}, {\"image\": \"disk1.img\"}]}\\n' > machine.json");
  const std::string disk0 = folder + "/disk0.img", disk1 = folder + "/disk1.img";
  *damage = named.empty() ? ChooseDamage(t, disk0, seed, trial) : ChooseNamedDamage(t, named, seed, trial);
  if (!damage->script.empty()) {
    std::ofstream(folder + "/damage.sh") << "set -eu\n" << damage->script;
    int status = -1;
    const std::string out = Shell(folder, "sh damage.sh", &status);
    if (status != 0) return "could not damage the copy: " + out;
  } else {
    std::fstream out(disk0, std::ios::binary | std::ios::in | std::ios::out);
    for (const auto& [at, v] : damage->bytes) {
      out.seekp(static_cast<std::streamoff>(kPartitionStart + at));
      out.put(static_cast<char>(v));
    }
    if (!out) return "could not damage the copy";
  }
  const std::string driver = "env TROVEX_MACHINE=" + ShellQuote(folder + "/machine.json") + " TROVEX_NO_HOST_DISKS=1 " +
                             ShellQuote(testsupport::BinaryDir() + "/tests/tools/trovex-driver") + " ";
  const char* steps[][2] = {{"backup", "backup 0 whole.hpi"},
                            {"verify", "verify whole.hpi"},
                            {"restore", "restore-disk whole.hpi 1 --layout --force"}};
  for (const auto& step : steps) {
    int status = -1;
    const std::string out = Shell(folder, "timeout 120 " + driver + step[1], &status);
    if (status != 0) return std::string(step[0]) + " failed (" + std::to_string(status) + "): " + out.substr(0, 600);
  }
  uint64_t differ = 0, firstDiffer = 0;
  for (const Range& r : t.used) {
    const size_t length = static_cast<size_t>(r.to - r.from);
    const std::vector<unsigned char> a = ReadBytes(disk0, kPartitionStart + r.from, length);
    const std::vector<unsigned char> b = ReadBytes(disk1, kPartitionStart + r.from, length);
    if (a == b) continue;
    for (size_t i = 0; i < length; i += 512) {
      const size_t n = std::min<size_t>(512, length - i);
      if (b.size() < i + n || !std::equal(a.begin() + i, a.begin() + i + n, b.begin() + i)) {
        if (differ == 0) firstDiffer = r.from + i;
        differ += 512;
      }
    }
  }
  if (differ != 0)
    return std::to_string(differ / 1024) + " KiB of the twin's used bytes not restored, the first at " +
           std::to_string(firstDiffer);
  return {};
}

// --- the campaign ------------------------------------------------------------------

struct Options {
  bool given = false;
  uint64_t count = 0, seed = 0, first = 0;
  unsigned jobs = 1;
  std::string damage;  // a named damage for every trial
};

Options CommandLine() {
  Options o;
  const std::vector<std::string> args = testing::internal::GetArgvs();
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "--count") o.count = std::stoull(args[i + 1]), o.given = true;
    if (args[i] == "--seed") o.seed = std::stoull(args[i + 1]), o.given = true;
    if (args[i] == "--jobs") o.jobs = static_cast<unsigned>(std::max(1ull, std::stoull(args[i + 1])));
    if (args[i] == "--damage") o.damage = args[i + 1];
    if (args[i] == "--first") o.first = std::stoull(args[i + 1]);
  }
  return o;
}

// Runs the trials (seed, trial number) and fails the test with one line per
// failed trial; prints a tally either way.
void Campaign(const std::string& kind, const std::vector<std::pair<uint64_t, uint64_t>>& fixed,
              const std::string& fixedDamage = "") {
  const Options o = CommandLine();
  const std::string named = o.given || !o.damage.empty() ? o.damage : fixedDamage;
  std::vector<std::pair<uint64_t, uint64_t>> trials = fixed;
  if (o.given) {
    trials.clear();
    for (uint64_t i = o.first; i < o.first + o.count; ++i) trials.emplace_back(o.seed, i);
  }
  testsupport::TempFolder root("campaign");
  const Twin twin = MakeTwin(kind, root);
  ASSERT_TRUE(twin.error.empty()) << twin.error;
  ASSERT_FALSE(twin.used.empty());
  if (!named.empty() && std::find(twin.damages.begin(), twin.damages.end(), named) == twin.damages.end()) {
    std::printf("%s: no damage %s for this kind\n", kind.c_str(), named.c_str());
    return;
  }
  std::atomic<size_t> next{0};
  std::mutex lock;
  std::vector<std::string> failures;
  std::map<std::string, std::pair<int, int>> byStructure;  // passed, failed
  auto work = [&]() {
    for (size_t i; (i = next++) < trials.size();) {
      const auto [seed, trial] = trials[i];
      const std::string folder = root / ("trial-" + std::to_string(seed) + "-" + std::to_string(trial));
      Shell(root.path(), "mkdir -p " + ShellQuote(folder));
      Damage damage;
      const std::string failure = RunTrial(twin, folder, seed, trial, named, &damage);
      Shell(root.path(), "rm -rf " + ShellQuote(folder));
      std::lock_guard<std::mutex> hold(lock);
      (failure.empty() ? byStructure[damage.structure].first : byStructure[damage.structure].second)++;
      if (!failure.empty())
        failures.push_back(kind + " seed " + std::to_string(seed) + " trial " + std::to_string(trial) + ", " +
                           damage.Text() + ": " + failure);
    }
  };
  std::vector<std::thread> threads;
  for (unsigned j = 0; j < o.jobs; ++j) threads.emplace_back(work);
  for (std::thread& th : threads) th.join();
  std::printf("%s: %zu trials, %zu failed\n", kind.c_str(), trials.size(), failures.size());
  for (const auto& [name, tally] : byStructure)
    std::printf("  %-24s %d passed, %d failed\n", name.c_str(), tally.first, tally.second);
  for (const std::string& f : failures) ADD_FAILURE() << f;
}

// The fixed trials CI runs: (seed, trial number) pairs. NTFS's trials 1 and
// 4 change bytes of $Bitmap's data, 2 and 3 of $MFTMirr's record.
TEST(DamageCampaignTest, Fat16) { Campaign("FAT16", {{59, 0}, {59, 1}, {59, 2}}); }
TEST(DamageCampaignTest, Fat32) { Campaign("FAT32", {{59, 0}, {59, 1}, {59, 2}}); }
TEST(DamageCampaignTest, Ext2) { Campaign("ext2", {{59, 0}, {59, 1}, {59, 2}}); }
TEST(DamageCampaignTest, Ext3) { Campaign("ext3", {{59, 0}, {59, 1}, {59, 2}}); }
TEST(DamageCampaignTest, Ext4) { Campaign("ext4", {{59, 0}, {59, 1}, {59, 2}}); }
TEST(DamageCampaignTest, Ntfs) { Campaign("NTFS", {{59, 0}, {59, 1}, {59, 2}, {59, 3}, {59, 4}}); }
// One trial of each named damage.
TEST(DamageCampaignTest, Ext2FreedBits) { Campaign("ext2", {{59, 0}}, "freed-bits"); }
TEST(DamageCampaignTest, Ext4FreedBits) { Campaign("ext4", {{59, 0}}, "freed-bits"); }
TEST(DamageCampaignTest, Ext4UninitGroup) { Campaign("ext4", {{59, 0}}, "uninit-group"); }
TEST(DamageCampaignTest, Ext3PastEntry) { Campaign("ext3", {{59, 0}}, "past-entry"); }
TEST(DamageCampaignTest, NtfsPastEntry) { Campaign("NTFS", {{59, 0}}, "past-entry"); }

}  // namespace
