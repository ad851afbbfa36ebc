// The seeded round trip: from each seed a random disk (random_disk.h) is
// made with the standard tools, backed up whole and as a random partition
// set by the driver, checked, restored with its layout onto blank disks of
// the same and of a larger size, the set onto a third disk, and one
// partition into another disk's larger partition; every disk is then judged
// from outside: the table dumps, the first sector's bytes and GPT's head and
// tail, fsck, the files each file system was given, no bytes where nothing
// was kept (the data between partitions, the partitions a set left out),
// untouched neighbours; a disk whose table a restore could not write comes
// back whole, byte for byte. A fixed set of seeds runs in CI; by hand
//   engine_random_round_trip_test --seed S [--count N] [--jobs J] [--keep]
// runs N seeds from S, J at a time, and --keep leaves each seed's folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/build_trees.h"
#include "support/random_disk.h"
#include "support/temp_folder.h"
#include "support/tool_runner.h"

namespace {

using namespace randomdisk;
using testsupport::ShellQuote;

enum Disk { kSource = 0, kSame = 1, kLarger = 2, kSetDisk = 3, kOther = 4 };

std::uint64_t g_firstSeed = 0, g_seedCount = 0;
unsigned g_jobs = 1;
bool g_keep = false;

std::string DiskFile(int disk) { return "disk" + std::to_string(disk) + ".img"; }
std::string Hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

// One seed's machine in a folder of its own, and what its checks found.
class RoundTrip {
 public:
  explicit RoundTrip(std::uint64_t seed) : plan_(MakePlan(seed)), folder_("roundtrip") {}

  // "" when every check held; else the findings, the seed and its recipe.
  std::string Run() {
    if (Make()) Exercise();
    if (findings_.empty()) return "";
    std::ostringstream report;
    report << "seed " << plan_.seed << " failed:\n" << findings_ << "--- what the seed made:\n" << plan_.Describe()
           << "--- source table (fdisk -b " << plan_.source.sectorSize << ", I):\n" << plan_.source.TableScript()
           << "--- recipe of the source disk (inputs in " << DiskFile(kSource) << ".d):\n" << Recipe(plan_.source, DiskFile(kSource))
           << "--- rebuild: engine_random_round_trip_test --seed " << plan_.seed << " --count 1 --keep\n";
    if (g_keep) report << "--- kept in " << folder_.path() << ".kept\n";
    return report.str();
  }

  ~RoundTrip() {
    if (g_keep) Keep();
  }

 private:
  void Fail(const std::string& what) { findings_ += "* " + what + "\n"; }

  int Shell(const std::string& command, std::string* out) const {
    int status = -1;
    *out += testsupport::RunShell(command, &status, folder_.path(), testsupport::Errors::kMerge);
    return status;
  }

  // The driver on this machine, bounded so that a hang fails the seed.
  bool Driver(const std::string& args, std::string* out) const {
    const std::string machine = folder_ / "machine.json";
    return Shell("TROVEX_MACHINE=" + ShellQuote(machine) + " TROVEX_NO_HOST_DISKS=1 timeout 300 " +
                     ShellQuote(testsupport::BinaryDir() + "/tests/tools/trovex-driver") + " " + args,
                 out) == 0;
  }

  std::string Read(int disk, std::uint64_t offset, std::uint64_t count) const {
    std::ifstream in(folder_ / DiskFile(disk), std::ios::binary);
    std::string bytes(count, '\0');
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
  }

  bool Zero(int disk, std::uint64_t offset, std::uint64_t count) const {
    const std::string bytes = Read(disk, offset, count);
    return bytes.size() == count && std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
  }

  bool Make() {
    std::string out;
    const PlannedDisk& s = plan_.source;
    const bool written = folder_.ok() && WriteInputs(s, folder_.path(), DiskFile(kSource)) &&
                      WriteInputs(plan_.other, folder_.path(), DiskFile(kOther));
    std::ofstream(folder_ / "make0.sh") << Recipe(s, DiskFile(kSource));
    std::ofstream(folder_ / "make4.sh") << Recipe(plan_.other, DiskFile(kOther));
    std::ostringstream blanks;
    blanks << "set -eu\n";
    const std::vector<std::pair<int, std::uint64_t>> sizes = {
        {kSame, s.Bytes()}, {kLarger, plan_.largerSectors * s.sectorSize}, {kSetDisk, s.Bytes()}};
    for (const auto& [disk, bytes] : sizes)
      blanks << "rm -f " << DiskFile(disk) << "; truncate -s " << bytes << " " << DiskFile(disk) << "\n";
    // A set without the areas goes into the partitions of a disk that has
    // the source's table and nothing else.
    if ((plan_.partitionSet & 0x80000000u) == 0)
      blanks << "printf 'I\\n%s\\nw\\n' " << DiskFile(kSource) << ".d/table | fdisk -b " << s.sectorSize << " "
             << DiskFile(kSetDisk) << " >/dev/null 2>&1\n";
    std::ofstream(folder_ / "blanks.sh") << blanks.str();
    std::ostringstream machine;
    machine << "{\"disks\": [";
    for (int d = 0; d <= kOther; ++d)
      machine << (d ? ", " : "") << "{\"image\": \"" << DiskFile(d) << "\""
              << (s.sectorSize != 512 ? ", \"sectorSize\": " + std::to_string(s.sectorSize) : "") << "}";
    machine << "]}\n";
    std::ofstream(folder_ / "machine.json") << machine.str();
    if (!written || Shell("sh make0.sh && sh make4.sh && sh blanks.sh", &out) != 0) {
      Fail("the disks could not be made: " + out);
      return false;
    }
    // The tools made the partitions asked for, or the seed proves nothing.
    const std::vector<std::pair<int, const PlannedDisk*>> made = {{kSource, &s}, {kOther, &plan_.other}};
    for (const auto& [disk, planned] : made) {
      const std::vector<Row> rows = Rows(Dump(disk, planned->sectorSize, false));
      for (const PlannedPartition& p : planned->partitions) {
        // An entry past the disk's end claims more than its file system has.
        const std::uint64_t size = !p.logical() && p.slot == planned->pastEndSlot ? planned->pastEndLast - p.start + 1 : p.sectors;
        if (std::none_of(rows.begin(), rows.end(), [&](const Row& r) { return r.start == p.start && r.size == size; }))
          Fail(DiskFile(disk) + ": the tools did not make partition " + std::to_string(p.number) + " as asked:\n" +
               Dump(disk, planned->sectorSize, false));
      }
    }
    for (size_t i = 0; i < plan_.other.partitions.size(); ++i)
      if (plan_.other.partitions[i].rawNoise)
        noise_[i] = Read(kOther, plan_.other.partitions[i].start * s.sectorSize,
                         plan_.other.partitions[i].sectors * s.sectorSize);
    return findings_.empty();
  }

  // The table as fdisk dumps it in sfdisk's form, without the file's name;
  // a GPT's size lines left out where the disks' sizes differ.
  std::string Dump(int disk, std::uint32_t sectorSize, bool withoutSizes) const {
    std::string out;
    const std::string file = "dump" + std::to_string(disk) + ".txt";
    Shell("rm -f " + file + "; printf 'O\\n%s\\nq\\n' " + file + " | fdisk -b " + std::to_string(sectorSize) + " " +
              DiskFile(disk) + " >/dev/null 2>&1",
          &out);
    std::istringstream in(testsupport::ReadTextFile(folder_ / file));
    std::string text;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("device:", 0) == 0) continue;
      if (withoutSizes && line.rfind("last-lba:", 0) == 0) continue;
      if (line.rfind(DiskFile(disk), 0) == 0) line = "P" + line.substr(DiskFile(disk).size());
      text += line + "\n";
    }
    return text;
  }

  struct Row {
    int node = 0;
    std::uint64_t start = 0, size = 0;
  };
  static std::vector<Row> Rows(const std::string& dump) {
    std::vector<Row> rows;
    std::istringstream in(dump);
    for (std::string line; std::getline(in, line);) {
      Row r;
      if (std::sscanf(line.c_str(), "P%d : start= %llu, size= %llu", &r.node, reinterpret_cast<unsigned long long*>(&r.start),
                      reinterpret_cast<unsigned long long*>(&r.size)) == 3)
        rows.push_back(r);
    }
    return rows;
  }

  static std::uint64_t DumpValue(const std::string& dump, const std::string& key) {
    const size_t at = dump.find(key + ": ");
    return at == std::string::npos ? 0 : std::strtoull(dump.c_str() + at + key.size() + 2, nullptr, 10);
  }

  // fsck and the files (or a swap area's label and id) of a planned file
  // system found at `start` of a disk.
  void CheckFileSystem(const std::string& where, int disk, size_t index, std::uint64_t start, std::uint64_t sectors) {
    const PlannedPartition& p = plan_.source.partitions[index];
    const std::uint32_t ss = plan_.source.sectorSize;
    const std::string tag = "check" + std::to_string(disk) + "-" + std::to_string(index);
    const std::string part = tag + ".img", got = tag + ".out";
    std::ostringstream script;
    script << "set -u; rm -rf " << part << " " << got << "; mkdir " << got << "; dd if=" << DiskFile(disk) << " of=" << part
           << " bs=" << ss << " skip=" << start << " count=" << sectors << " conv=sparse status=none || exit 9\n";
    switch (p.fs) {
      case Fs::kFat16:
      case Fs::kFat32:
        script << "fsck.fat -n " << part << " >" << got << "/fsck 2>&1; s=$?\n";
        for (size_t f = 0; f < p.files.size(); ++f)
          script << "MTOOLS_SKIP_CHECK=1 mcopy -n -i " << part << " ::/" << p.files[f].name << " " << got << "/" << f << " 2>/dev/null\n";
        break;
      case Fs::kNtfs:
        script << "ntfsfix -n " << part << " >" << got << "/fsck 2>&1; s=$?\n";
        for (size_t f = 0; f < p.files.size(); ++f)
          script << "ntfscat " << part << " " << p.files[f].name << " >" << got << "/" << f << " 2>/dev/null\n";
        break;
      case Fs::kSwap:
        script << "blkid -p -o export " << part << " >" << got << "/fsck 2>&1; s=$?\n";
        break;
      default:
        script << "e2fsck -fn " << part << " >" << got << "/fsck 2>&1; s=$?\n";
        for (size_t f = 0; f < p.files.size(); ++f)
          script << "debugfs -R 'dump /" << p.files[f].name << " " << got << "/" << f << "' " << part << " >/dev/null 2>&1\n";
    }
    script << "rm -f " << part << "; exit $s\n";
    std::ofstream(folder_ / (tag + ".sh")) << script.str();
    std::string out;
    const int status = Shell("sh " + tag + ".sh", &out);
    const std::string fsck = testsupport::ReadTextFile(folder_ / (got + "/fsck"));
    const std::string what = where + ": partition " + std::to_string(p.number) + " (" + FsName(p.fs) + ")";
    if (status != 0) Fail(what + " does not check clean (" + std::to_string(status) + "): " + out + fsck.substr(0, 600));
    if (p.fs == Fs::kSwap) {
      std::string uuid = p.uuid;
      std::transform(uuid.begin(), uuid.end(), uuid.begin(), [](unsigned char c) { return std::tolower(c); });
      if (fsck.find("TYPE=swap") == std::string::npos || fsck.find("UUID=" + uuid) == std::string::npos ||
          fsck.find("LABEL=" + p.label) == std::string::npos)
        Fail(what + " is not the swap area made: " + fsck);
    }
    for (size_t f = 0; f < p.files.size(); ++f) {
      std::ifstream in(folder_ / (got + "/" + std::to_string(f)), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      if (!in || bytes.str() != p.files[f].bytes)
        Fail(what + ": file " + p.files[f].name + " (" + std::to_string(p.files[f].bytes.size()) + " bytes) reads back " +
             std::to_string(bytes.str().size()) + " bytes, not as made");
    }
    std::string ignored;
    Shell("rm -rf " + got, &ignored);
  }

  // A whole-disk restore with the layout (or the set's restore, judged on
  // the partitions it chose): the table, the first sector, GPT's head and
  // tail, each chosen file system, and no bytes where the image keeps none.
  void CheckRestoredDisk(const std::string& where, int disk, bool sameSize, std::uint32_t chosen) {
    const PlannedDisk& s = plan_.source;
    const std::string source = Dump(kSource, s.sectorSize, !sameSize), restored = Dump(disk, s.sectorSize, !sameSize);
    if (source != restored) Fail(where + ": the table differs:\n" + source + "-- restored:\n" + restored);
    const std::string first = Read(kSource, 0, s.sectorSize), back = Read(disk, 0, s.sectorSize);
    const bool layout = (chosen & 0x80000000u) != 0;
    if (layout && (!s.gpt || sameSize) && first != back) Fail(where + ": the first sector differs");
    if (layout && s.gpt && (first.substr(0, 440) != back.substr(0, 440) || first.substr(512) != back.substr(512)))
      Fail(where + ": the boot code of the first sector differs");
    if (layout && !s.loader.bytes.empty() && Read(disk, s.loader.offset, s.loader.bytes.size()) != s.loader.bytes)
      Fail(where + ": the loader at byte " + std::to_string(s.loader.offset) + " before the first partition differs");
    if (layout && s.gpt && sameSize) {
      const std::uint64_t head = DumpValue(source, "first-lba") * s.sectorSize;
      const std::uint64_t tail = (DumpValue(source, "last-lba") + 1) * s.sectorSize;
      if (head == 0 || Read(kSource, 0, head) != Read(disk, 0, head)) Fail(where + ": GPT's head area differs");
      if (tail <= head || Read(kSource, tail, s.Bytes() - tail) != Read(disk, tail, s.Bytes() - tail))
        Fail(where + ": GPT's tail area differs");
    }
    if (s.gpt && s.sectorSize == 512) {
      std::string verify;
      Shell("sgdisk -v " + DiskFile(disk), &verify);
      if (verify.find("No problems found") == std::string::npos) Fail(where + ": sgdisk -v: " + verify);
    }
    for (size_t i = 0; i < s.partitions.size(); ++i) {
      const PlannedPartition& p = s.partitions[i];
      if (chosen & (1u << (p.number - 1)))
        CheckFileSystem(where, disk, i, p.start, p.sectors);
      else if (!Zero(disk, p.start * s.sectorSize, p.sectors * s.sectorSize))
        Fail(where + ": partition " + std::to_string(p.number) + " was not chosen but holds data");
    }
    for (const PlannedDisk::Noise& n : s.gapData)
      if (!Zero(disk, n.offset, n.bytes.size()))
        Fail(where + ": the data between partitions at byte " + std::to_string(n.offset) + " came back; no image keeps it");
  }

  // A disk whose table a restore could not write, copied whole: every
  // byte of the source at the start of the disk, zeros after it, and each
  // file system as made.
  void CheckCopiedWhole(const std::string& where, int disk, bool sameSize) {
    const PlannedDisk& s = plan_.source;
    if (Read(kSource, 0, s.Bytes()) != Read(disk, 0, s.Bytes())) Fail(where + ": the disk copied whole differs from the source");
    if (!sameSize && !Zero(disk, s.Bytes(), (plan_.largerSectors - s.sectors) * s.sectorSize))
      Fail(where + ": the larger disk holds data past the source's length");
    for (size_t i = 0; i < s.partitions.size(); ++i)
      CheckFileSystem(where, disk, i, s.partitions[i].start, s.partitions[i].sectors);
  }

  // What the backup of a disk copied whole says, from the plan: the entry
  // past the disk's end, its sectors and the disk's last one.
  std::string PastEndEntry() const {
    const PlannedDisk& s = plan_.source;
    std::uint64_t start = 0;
    for (const PlannedPartition& p : s.partitions)
      if (!p.logical() && p.slot == s.pastEndSlot) start = p.start;
    return "GPT entry " + std::to_string(s.pastEndSlot) + " (sectors " + std::to_string(start) + " - " +
           std::to_string(s.pastEndLast) + ") runs past the disk's end at sector " + std::to_string(s.sectors - 1);
  }

  // A set of the areas and of every partition listed takes the whole disk.
  // The entry past the end is neither listed nor numbered: the others are
  // partitions 1 to n - 1, and a set that names more names one missing.
  bool SetTakesWholeDisk() const {
    const std::uint32_t listed = (1u << (plan_.source.partitions.size() - 1)) - 1;
    return plan_.partitionSet == (0x80000000u | listed);
  }

  // A source whose table a restore could not write: the whole disk and a
  // set that takes it are copied whole, with the note that says why; a set
  // of partitions is refused naming the entry.
  void ExerciseCopiedWhole(const std::string& options, const std::string& key) {
    const std::uint32_t set = plan_.partitionSet;
    const std::string note = "was copied whole, every sector, as a disk without a partition table, because a restore "
                             "could not use its table: " + PastEndEntry();
    std::string out;
    if (!Driver("backup 0 whole.hpi" + options, &out)) return Fail("the whole-disk backup failed:\n" + out);
    if (out.find(note) == std::string::npos) Fail("the whole-disk backup does not note the whole copy:\n" + out);
    out.clear();
    const bool setWhole = SetTakesWholeDisk();
    const bool setMade = Driver("backup 0 set.hpi --set " + Hex(set) + options, &out);
    if (setWhole && (!setMade || out.find(note) == std::string::npos))
      Fail("the backup of set " + Hex(set) + ", the whole disk, is not a whole copy with its note:\n" + out);
    if (!setWhole && (setMade || out.find("cannot be backed up by partitions: " + PastEndEntry()) == std::string::npos))
      Fail("the backup of set " + Hex(set) + " is not refused naming the entry past the end:\n" + out);
    std::vector<std::pair<int, bool>> restores = {{kSame, true}, {kLarger, false}};
    if (setWhole && setMade) restores.push_back({kSetDisk, true});
    for (const auto& [disk, same] : restores) {
      const std::string image = disk == kSetDisk ? "set.hpi" : "whole.hpi";
      out.clear();
      if (!Driver("verify " + image + key, &out)) Fail("verify " + image + " failed:\n" + out);
      out.clear();
      const std::string where = "copied whole onto " + DiskFile(disk);
      if (!Driver("restore-disk " + image + " " + std::to_string(disk) + " --layout" + key, &out))
        Fail(where + ": the restore failed:\n" + out);
      else
        CheckCopiedWhole(where, disk, same);
    }
  }

  // One partition into the other disk's larger one: it holds the file
  // system, shrunk to the image partition's size, and nothing else changed.
  void CheckSingle(const std::string& before) {
    const PlannedPartition& p = plan_.source.partitions[plan_.single];
    const PlannedPartition& q = plan_.other.partitions[plan_.otherTarget];
    const std::uint32_t ss = plan_.source.sectorSize;
    std::vector<Row> expected = Rows(before), got = Rows(Dump(kOther, ss, false));
    for (Row& r : expected)
      if (r.start == q.start) r.size = p.sectors;
    const auto same = [](const Row& a, const Row& b) { return a.node == b.node && a.start == b.start && a.size == b.size; };
    if (expected.size() != got.size() || !std::equal(expected.begin(), expected.end(), got.begin(), same))
      Fail("partition into a larger one: the other disk's table is not its own with the target shrunk:\n" + before +
           "-- now:\n" + Dump(kOther, ss, false));
    CheckFileSystem("partition into a larger one", kOther, plan_.single, q.start, p.sectors);
    for (const auto& [index, bytes] : noise_) {
      const PlannedPartition& n = plan_.other.partitions[index];
      if (Read(kOther, n.start * ss, n.sectors * ss) != bytes)
        Fail("partition into a larger one: neighbour partition " + std::to_string(n.number) + " changed");
    }
  }

  void Exercise() {
    const std::uint32_t set = plan_.partitionSet;
    const std::string key = plan_.key.empty() ? "" : " --key " + plan_.key;
    const std::string options = " --compress " + std::to_string(plan_.codec) + key;
    if (plan_.source.CopiedWhole()) return ExerciseCopiedWhole(options, key);
    std::string out;
    if (!Driver("backup 0 whole.hpi" + options, &out)) return Fail("the whole-disk backup failed:\n" + out);
    out.clear();
    if (!Driver("backup 0 set.hpi --set " + Hex(set) + options, &out)) return Fail("the backup of set " + Hex(set) + " failed:\n" + out);
    for (const char* image : {"whole.hpi", "set.hpi"}) {
      out.clear();
      if (!Driver(std::string("verify ") + image + key, &out)) Fail(std::string("verify ") + image + " failed:\n" + out);
    }
    const struct {
      int disk;
      bool same;
      const char* where;
    } wholes[] = {{kSame, true, "whole onto a blank disk of the same size"},
                  {kLarger, false, "whole onto a larger blank disk"}};
    for (const auto& w : wholes) {
      out.clear();
      if (!Driver("restore-disk whole.hpi " + std::to_string(w.disk) + " --layout" + key, &out))
        Fail(std::string(w.where) + ": the restore failed:\n" + out);
      else
        CheckRestoredDisk(w.where, w.disk, w.same, 0xFFFFFFFFu);
    }
    out.clear();
    const bool layout = (set & 0x80000000u) != 0;
    const std::string where = "set " + Hex(set) + (layout ? " with its layout onto a blank disk" : " into the source's table");
    if (!Driver("restore-disk set.hpi " + std::to_string(kSetDisk) + (layout ? " --layout" : "") + key, &out))
      Fail(where + ": the restore failed:\n" + out);
    else
      CheckRestoredDisk(where, kSetDisk, true, set);
    const std::string before = Dump(kOther, plan_.source.sectorSize, false);
    const unsigned from = plan_.source.partitions[plan_.single].number, to = plan_.other.partitions[plan_.otherTarget].number;
    out.clear();
    if (!Driver("restore-disk whole.hpi " + std::to_string(kOther) + " --source-set " + Hex(1u << (from - 1)) +
                    " --dest-set " + Hex(1u << (to - 1)) + key,
                &out))
      Fail("partition " + std::to_string(from) + " into partition " + std::to_string(to) + " of the other disk failed:\n" + out);
    else
      CheckSingle(before);
  }

  void Keep() {
    std::string out;
    const std::string kept = folder_.path() + ".kept";
    Shell("cp -a " + ShellQuote(folder_.path()) + " " + ShellQuote(kept), &out);
    std::fprintf(stderr, "seed %llu kept in %s\n", static_cast<unsigned long long>(plan_.seed), kept.c_str());
  }

  RoundTripPlan plan_;
  testsupport::TempFolder folder_;
  std::string findings_;
  std::map<size_t, std::string> noise_;
};

class RandomRoundTrip : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(RandomRoundTrip, EveryByteComesBack) {
  const std::string failure = RoundTrip(GetParam()).Run();
  if (!failure.empty()) ADD_FAILURE() << failure;
}

// The fixed seeds: together they make every kind the generator has, in
// each table style and sector size (logical drives out of chain order, GPT
// slots far up the array, GPT heads of both lengths, each file system,
// loaders, data between partitions, every compression, keys, sets with and
// without the areas, the larger partition as a primary, a logical drive
// and a GPT entry, each file system restored into it, NTFS of 4096-byte
// sectors without geometry, an MBR partition ending on sector 0xFFFFFFFF,
// GPT entries past the disk's end with a set of partitions and with the
// areas). Under
// ThreadSanitizer every driver run is many times slower: two small ones.
#if defined(__SANITIZE_THREAD__)
const std::uint64_t kSeeds[] = {82, 93};
#else
const std::uint64_t kSeeds[] = {22, 23, 28, 37, 43, 63, 75, 78, 82, 83, 86, 93, 104, 108, 110, 122, 143, 149, 157};
#endif
INSTANTIATE_TEST_SUITE_P(Seeds, RandomRoundTrip, ::testing::ValuesIn(kSeeds),
                         [](const ::testing::TestParamInfo<std::uint64_t>& info) {
                           return "seed" + std::to_string(info.param);
                         });

// --seed S --count N: each seed in turn on --jobs threads; each failure
// reported with its recipe, then how many failed.
class ChosenSeeds : public ::testing::Test {
 public:
  void TestBody() override {
    std::atomic<std::uint64_t> next{0};
    std::mutex lock;
    std::vector<std::uint64_t> failed;
    auto work = [&] {
      for (std::uint64_t i; (i = next++) < g_seedCount;) {
        const std::uint64_t seed = g_firstSeed + i;
        const auto began = std::chrono::steady_clock::now();
        const std::string failure = RoundTrip(seed).Run();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
        std::lock_guard<std::mutex> hold(lock);
        std::printf("seed %llu: %s (%.1f s)\n", static_cast<unsigned long long>(seed), failure.empty() ? "ok" : "FAILED",
                    took.count());
        if (!failure.empty()) {
          failed.push_back(seed);
          ADD_FAILURE() << failure;
        }
        std::fflush(stdout);
      }
    };
    std::vector<std::thread> threads;
    for (unsigned j = 0; j < std::max(1u, g_jobs); ++j) threads.emplace_back(work);
    for (std::thread& t : threads) t.join();
    std::sort(failed.begin(), failed.end());
    std::printf("%zu of %llu seeds failed:", failed.size(), static_cast<unsigned long long>(g_seedCount));
    for (std::uint64_t s : failed) std::printf(" %llu", static_cast<unsigned long long>(s));
    std::printf("\n");
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  bool chosen = false;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--seed" || a == "--count" || a == "--jobs") && i + 1 < argc) {
      const unsigned long long v = std::strtoull(argv[++i], nullptr, 0);
      if (a == "--seed") g_firstSeed = v, chosen = true;
      if (a == "--count") g_seedCount = v;
      if (a == "--jobs") g_jobs = static_cast<unsigned>(v);
    } else if (a == "--keep") {
      g_keep = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(rest.size());
  rest.push_back(nullptr);  // the test framework moves the list's end along
  ::testing::InitGoogleTest(&count, rest.data());
  if (chosen) {
    if (g_seedCount == 0) g_seedCount = 1;
    ::testing::RegisterTest("RandomRoundTripChosen", "Seeds", nullptr, nullptr, __FILE__, __LINE__,
                            []() -> ::testing::Test* { return new ChosenSeeds; });
    ::testing::GTEST_FLAG(filter) = "RandomRoundTripChosen.*";
  }
  return RUN_ALL_TESTS();
}
