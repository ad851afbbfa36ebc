/*
 * From one seed, MakePlan draws a source disk, a second disk and the backup settings, using Lay to
 * place the partitions of both disks and AddLimits to push some source disks to a table's limit.
 * WriteInputs then puts the partition table script, files and noise into "<image>.d", and the
 * script text from Recipe reads them back by the same indexed names, so WriteInputs must come
 * before that script is run. One Draw is passed by reference through the planning; every number
 * taken moves it on, so the order of the draws is part of what a seed means.
 */
#include "random_disk.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>

#include "support/shell_bytes.h"

namespace randomdisk {
namespace {

// Sizes and gaps are drawn in MiB and turned into sectors by kMiB / sectorSize: 2048 sectors at
// 512 bytes, 256 at 4096.
constexpr std::uint64_t kMiB = 1ull << 20;

// Our own draws from the engine's raw output, so a seed makes the same disk
// with every standard library.
class Draw {
 public:
  // The engine's output sequence is fixed by the C++ standard, while the results of the library's
  // distributions are not; hence the arithmetic on raw values below.
  explicit Draw(std::uint64_t seed) : engine_(seed) {}
  // Both ends are included, and lo must not exceed hi. Between(8, 12) takes the raw value modulo
  // 5, giving 0 to 4, and adds 8.
  std::uint64_t Between(std::uint64_t lo, std::uint64_t hi) { return lo + engine_() % (hi - lo + 1); }
  // Takes one draw whatever the outcome, so 0 percent never holds and 100 percent holds every
  // time, yet both move the engine on.
  bool Chance(unsigned percent) { return Between(1, 100) <= percent; }
  // Takes one raw value per 8 bytes and stores it low byte first by shifting, so the byte order of
  // the machine does not matter. A count of 10 uses two values, the second for its lowest 2 bytes;
  // a count of 0 uses none.
  std::string Bytes(size_t count) {
    std::string out(count, '\0');
    for (size_t i = 0; i < count; i += 8) {
      const std::uint64_t v = engine_();
      for (size_t k = 0; k < 8 && i + k < count; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
    }
    return out;
  }
  std::string Hex(int digits) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < digits; ++i) out += kDigits[Between(0, 15)];
    return out;
  }
  // The fixed 4 and 8 open the third and fourth groups, as the version and variant digits of a
  // random GUID.
  std::string Guid() {
    std::string g = Hex(8) + "-" + Hex(4) + "-4" + Hex(3) + "-8" + Hex(3) + "-" + Hex(12);
    return g;
  }
  template <class T>
  void Shuffle(std::vector<T>& items) {
    // Swaps from the back: slot i - 1 receives one of the first i items, itself included, and is
    // then settled. A list of n items costs n - 1 draws; an empty or single-item list costs none.
    for (size_t i = items.size(); i > 1; --i) std::swap(items[i - 1], items[Between(0, i - 1)]);
  }

 private:
  std::mt19937_64 engine_;
};

// The result is in MiB, not sectors. The FAT sizes depend on the cluster sizes Recipe passes: on
// 512-byte sectors FAT16 gets two sectors per cluster, so 8 MiB makes about 8192 clusters, and
// FAT32 gets one, so 34 MiB makes about 69,600.
std::uint64_t SizeMiB(Fs fs, std::uint32_t sectorSize, Draw& draw) {
  switch (fs) {
    // FAT16 needs 4085 clusters: on 4096-byte sectors a cluster is 4 KiB.
    case Fs::kFat16: return sectorSize == 512 ? draw.Between(8, 12) : draw.Between(18, 20);
    // FAT32 needs 65525 clusters of one 512-byte sector.
    case Fs::kFat32: return draw.Between(34, 36);
    // Swap holds no files, so it needs no room beyond its own header and pages.
    case Fs::kSwap: return draw.Between(1, 2);
    // ext3 and ext4 want 2048 blocks for a journal: 4 KiB blocks on 4096-byte sectors.
    default: return sectorSize == 512 ? draw.Between(6, 10) : draw.Between(8, 10);
  }
}

// Five files of at most 160 KiB come to 800 KiB, well inside the smallest file system SizeMiB
// gives. The index in the name keeps names unique within a partition.
std::vector<RandomFile> MakeFiles(Fs fs, Draw& draw) {
  std::vector<RandomFile> files;
  if (fs == Fs::kSwap) return files;
  const int count = static_cast<int>(draw.Between(1, 5));
  for (int i = 0; i < count; ++i) {
    RandomFile f;
    // ntfscp makes no folders: NTFS files stay in the root.
    const bool inFolder = fs != Fs::kNtfs && draw.Chance(35);
    f.name = std::string(inFolder ? "dir/" : "") + "f" + std::to_string(i) + ".bin";
    // The small range reaches down to an empty file and covers files around one 512-byte sector.
    const std::uint64_t size = draw.Chance(15) ? draw.Between(0, 600) : draw.Between(1, 160 * 1024);
    f.bytes = draw.Bytes(size);
    files.push_back(f);
  }
  return files;
}

// Draws again until a kind is allowed. The flags belong to the caller and last for one disk, which
// gets at most one FAT32 and one swap. FAT32 is kept to 512-byte sectors because 65525 clusters of
// 4096 bytes would need about 256 MiB. The loop ends because the other five kinds are accepted
// whenever drawn.
Fs DrawFs(std::uint32_t sectorSize, bool& fat32Used, bool& swapUsed, Draw& draw) {
  for (;;) {
    // The bounds are the first and last values of Fs, so a kind added to the enum needs a new
    // upper bound here and where MakePlan draws neighbours.
    const Fs fs = static_cast<Fs>(draw.Between(0, 6));
    if (fs == Fs::kFat32 && (sectorSize != 512 || fat32Used)) continue;
    if (fs == Fs::kSwap && swapUsed) continue;
    if (fs == Fs::kFat32) fat32Used = true;
    if (fs == Fs::kSwap) swapUsed = true;
    return fs;
  }
}

void Name(PlannedPartition& p, Draw& draw) {
  // Eight characters fit the label limits of FAT, NTFS, ext and swap alike. On GPT the same text
  // is also the entry's name.
  p.label = "R" + draw.Hex(7);
  p.uuid = draw.Guid();
  p.partUuid = draw.Guid();
}

// Primaries by slot, then logical drives by chain; GPT entries by slot.
void Number(PlannedDisk& d) {
  // Sorts pointers, so the numbers land in d.partitions while its disk order stays as it is.
  // Primaries in slots 3 and 1 with logical drives at chain 1 and 0 get the numbers 2, 1, 4 and 3.
  // The extended partition gets no number, and logical drives follow the primaries without a jump
  // to 5.
  std::vector<PlannedPartition*> order;
  for (PlannedPartition& p : d.partitions) order.push_back(&p);
  std::stable_sort(order.begin(), order.end(), [](const PlannedPartition* a, const PlannedPartition* b) {
    if (a->logical() != b->logical()) return !a->logical();
    return a->logical() ? a->chain < b->chain : a->slot < b->slot;
  });
  unsigned n = 0;
  for (PlannedPartition* p : order) p->number = ++n;
}

// Noise of up to 64 KiB in the `room` sectors from `at`, now and then.
void MaybeNoise(PlannedDisk& d, std::uint64_t at, std::uint64_t room, Draw& draw) {
  if (room == 0 || !draw.Chance(65)) return;
  // `at` and `room` count sectors, while the stored offset and length are bytes. The offset is
  // therefore a multiple of the sector size, which Recipe needs to divide it back; the length need
  // not be one.
  const std::uint64_t bytes = std::min<std::uint64_t>(room * d.sectorSize, draw.Between(1, 64 * 1024));
  d.gapData.push_back({at * d.sectorSize, draw.Bytes(bytes)});
}

// A disk of the given partitions (file systems, or raw noise where `raw`),
// laid out from 1 MiB with random gaps; logical drives when `logicals` > 0 on
// MBR (the last `logicals` of the list).
void Lay(PlannedDisk& d, std::vector<PlannedPartition> parts, size_t logicals, Draw& draw) {
  // The caller must have set gpt and sectorSize. `logicals` must be 0 on GPT and no more than the
  // number of parts, and on MBR the primaries plus a container must fit four slots. Partitions are
  // appended to d, so a disk is laid out once.
  const std::uint64_t align = kMiB / d.sectorSize;
  const size_t primaries = parts.size() - logicals;
  // Top-level items in disk order: primaries (index) and the container (-1).
  std::vector<int> top;
  for (size_t i = 0; i < primaries; ++i) top.push_back(static_cast<int>(i));
  if (logicals > 0) top.push_back(-1);
  draw.Shuffle(top);
  std::vector<int> slots;
  if (d.gpt) {
    // Used entries in random slots, now and then far up the array.
    std::vector<int> all(128);
    std::iota(all.begin(), all.end(), 1);
    draw.Shuffle(all);
    // Half the time just slots 1 to 8 stay, still in shuffled order. Eight are enough for the five
    // partitions MakePlan asks for at most.
    const bool low = draw.Chance(50);
    for (int s : all)
      if (!low || s <= 8) slots.push_back(s);
  } else {
    slots = {1, 2, 3, 4};
    draw.Shuffle(slots);
  }
  // The cursor is the next free sector and only moves up, so items cannot overlap. No gap is drawn
  // before the first item, which starts exactly at 1 MiB.
  std::uint64_t cursor = align;
  size_t slotAt = 0;
  for (size_t t = 0; t < top.size(); ++t) {
    if (t > 0) {
      const std::uint64_t gap = align * draw.Between(0, 2);
      MaybeNoise(d, cursor, gap, draw);
      cursor += gap;
    }
    if (top[t] >= 0) {
      PlannedPartition p = parts[static_cast<size_t>(top[t])];
      // A primary keeps the default chain of -1; its slot of 1 or more is what makes logical()
      // false.
      p.slot = slots[slotAt++];
      p.start = cursor;
      cursor += p.sectors;
      d.partitions.push_back(p);
      continue;
    }
    d.extendedSlot = slots[slotAt++];
    d.extendedStart = cursor;
    // The first record sits at the container's start; each later one in
    // the megabyte before its drive.
    std::uint64_t free = cursor + 1;
    // Skips the container's first megabyte. With the container at sector 2048 and no gap, the
    // first drive starts at 6144: 2048 holds the first record, 2049 to 4095 may take noise, and
    // 4096 to 6143 is the megabyte kept for a record.
    cursor += align;
    // chain[l] is the place in the chain of the drive that comes l-th on disk. With {2, 0, 1} the
    // drive nearest the container's start is reached last, so chain order and disk order differ.
    std::vector<int> chain(logicals);
    std::iota(chain.begin(), chain.end(), 0);
    draw.Shuffle(chain);
    for (size_t l = 0; l < logicals; ++l) {
      const std::uint64_t gap = align * draw.Between(0, 1);
      cursor += gap + align;
      // Noise stops short of the megabyte before the drive, where its record may lie. After the
      // first drive the room is just the gap, and with no gap nothing is written.
      MaybeNoise(d, free, cursor - align - free, draw);
      PlannedPartition p = parts[primaries + l];
      p.slot = 0;
      p.chain = chain[l];
      p.start = cursor;
      cursor += p.sectors;
      free = cursor;
      d.partitions.push_back(p);
    }
    const std::uint64_t tail = align * draw.Between(0, 1);
    MaybeNoise(d, cursor, tail, draw);
    cursor += tail;
    // The container covers the tail as well, so it may run up to 1 MiB past its last drive.
    d.extendedSectors = cursor - d.extendedStart;
  }
  // At least 1 MiB stays free at the end. On GPT the backup header and entry array need that room.
  d.sectors = cursor + align * draw.Between(1, 3);
  // front() below and back() in AddLimits rely on disk order. Number comes after the loop because
  // it needs the slots and chains set.
  std::sort(d.partitions.begin(), d.partitions.end(),
            [](const PlannedPartition& a, const PlannedPartition& b) { return a.start < b.start; });
  Number(d);
  // Everything before the first partition is the first track, which a
  // whole-disk image keeps: an extended partition that comes first holds
  // no gap data ahead of its first logical drive.
  const std::uint64_t firstTrack = d.partitions.front().start * d.sectorSize;
  d.gapData.erase(std::remove_if(d.gapData.begin(), d.gapData.end(),
                                 [&](const PlannedDisk::Noise& n) { return !d.gpt && n.offset < firstTrack; }),
                  d.gapData.end());
  // A loader in the megabyte before the first partition: behind the master
  // boot record, or in the middle of a GPT head that reaches that far.
  const std::uint64_t from = d.gpt ? (d.firstLba == 0 ? align / 2 : 0) : 1;
  // Where GPT's usable area starts early, `from` is 0 and neither a draw nor a loader is made. At
  // 512 bytes the other GPT case starts at sector 1024, and MBR at sector 1.
  if (from != 0 && draw.Chance(70))
    d.loader = {from * d.sectorSize, draw.Bytes(std::min<std::uint64_t>((align - from) * d.sectorSize, draw.Between(1, 32 * 1024)))};
}

// The shapes at the tables' limits, from draws of their own so that every
// seed's disk is otherwise the one it made before they were added.
void AddLimits(RoundTripPlan& plan, std::uint64_t seed) {
  // The product wraps modulo 2^64, which is defined for unsigned values. Call this after Lay,
  // since it moves the last partition and changes the disk's length.
  Draw draw(seed * 0xD1B54A32D192ED03ull + 101);
  PlannedDisk& d = plan.source;
  for (PlannedPartition& p : d.partitions)
    if (p.fs == Fs::kNtfs) p.fileGeometry = draw.Chance(50);
  const std::uint64_t align = kMiB / d.sectorSize;
  PlannedPartition& last = d.partitions.back();
  // A logical drive moved to the far end would leave its container, so just a primary lying after
  // the container, if there is one, qualifies.
  const bool lastIsPrimary = !last.logical() && (d.extendedSlot == 0 || d.extendedStart < last.start);
  if (!d.gpt && d.sectorSize == 512 && lastIsPrimary && draw.Chance(25)) {
    // fdisk's last partition on a disk past 2 TiB ends on sector 0xFFFFFFFF.
    last.start = (1ull << 32) - last.sectors;
    d.sectors = (1ull << 32) + align * draw.Between(1, 3);
    // MakePlan reckoned this from the shorter disk, so it is set again to stay above the new
    // length.
    plan.largerSectors = d.sectors + draw.Between(8, 32) * align;
  } else if (d.gpt && draw.Chance(12)) {
    d.pastEndSlot = last.slot;
    // The disk's last sector is sectors - 1, so even the smallest draw lies beyond it. The
    // partition's planned size is left alone, and its contents stay on the disk.
    d.pastEndLast = d.sectors + draw.Between(1, 200000);
  }
}

std::string Decimal(std::uint64_t v) { return std::to_string(v); }

bool WriteFile(const std::string& path, const std::string& bytes) {
  // Names such as "dir/f0.bin" need their folder made first.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

const char* FsName(Fs fs) {
  switch (fs) {
    case Fs::kFat16: return "fat16";
    case Fs::kFat32: return "fat32";
    case Fs::kNtfs: return "ntfs";
    case Fs::kExt2: return "ext2";
    case Fs::kExt3: return "ext3";
    case Fs::kExt4: return "ext4";
    case Fs::kSwap: return "swap";
  }
  return "?";
}

// MBR types are hex digits without a prefix, as the script format takes them. On GPT, FAT16, FAT32
// and NTFS share one GUID, so the type alone does not tell them apart. A noise partition also gets
// the type of its `fs`, though nothing formats it.
std::string TypeOf(Fs fs, bool gpt) {
  switch (fs) {
    case Fs::kFat16: return gpt ? "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7" : "6";
    case Fs::kFat32: return gpt ? "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7" : "c";
    case Fs::kNtfs: return gpt ? "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7" : "7";
    case Fs::kSwap: return gpt ? "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F" : "82";
    default: return gpt ? "0FC63DAF-8483-4772-8E79-3D69D8477DE4" : "83";
  }
}

std::string PlannedDisk::TableScript() const {
  std::ostringstream s;
  s << "label: " << (gpt ? "gpt" : "dos") << "\nlabel-id: " << diskId << "\nsector-size: " << sectorSize << "\n";
  // The 128 entries of 128 bytes fill 32 sectors of 512 bytes or 4 of 4096. With the protective
  // MBR and the header before them, the first usable sector is 34 or 6.
  if (gpt && firstLba != 0) s << "first-lba: " << firstLba << "\n";
  auto line = [&](int node, std::uint64_t start, std::uint64_t size, const std::string& type, const std::string& extra) {
    s << "disk" << node << " : start=" << start << ", size=" << size << ", type=" << type << extra << "\n";
  };
  if (gpt) {
    // The node number in a line's name chooses the GPT entry, so unused slots between the used
    // ones stay empty.
    std::vector<const PlannedPartition*> bySlot;
    for (const PlannedPartition& p : partitions) bySlot.push_back(&p);
    std::sort(bySlot.begin(), bySlot.end(), [](auto* a, auto* b) { return a->slot < b->slot; });
    for (const PlannedPartition* p : bySlot)
      line(p->slot, p->start, p->sectors, TypeOf(p->fs, true), ", uuid=" + p->partUuid + ", name=\"" + p->label + "\"");
    return s.str();
  }
  // A logical drive has slot 0 and so matches no pass here, and an extendedSlot of 0 likewise
  // writes no container.
  for (int slot = 1; slot <= 4; ++slot) {
    if (slot == extendedSlot) line(slot, extendedStart, extendedSectors, "5", "");
    for (const PlannedPartition& p : partitions)
      if (p.slot == slot) line(slot, p.start, p.sectors, TypeOf(p.fs, false), "");
  }
  std::vector<const PlannedPartition*> byChain;
  for (const PlannedPartition& p : partitions)
    if (p.logical()) byChain.push_back(&p);
  std::sort(byChain.begin(), byChain.end(), [](auto* a, auto* b) { return a->chain < b->chain; });
  // Logical drives are nodes 5 and up, listed in chain order, not disk order. They follow the
  // container's line because they lie inside it.
  int node = 5;
  for (const PlannedPartition* p : byChain) line(node++, p->start, p->sectors, TypeOf(p->fs, false), "");
  return s.str();
}

RoundTripPlan MakePlan(std::uint64_t seed) {
  // A draw added, removed or moved in this function changes what existing seeds make from that
  // point on.
  Draw draw(seed * 0x9E3779B97F4A7C15ull + 57);
  RoundTripPlan plan;
  plan.seed = seed;
  PlannedDisk& d = plan.source;
  d.gpt = draw.Chance(45);
  d.sectorSize = draw.Chance(30) ? 4096 : 512;
  // The last digit is 1 here and 2 on the other disk, so two MBR ids cannot be equal, and neither
  // can be zero.
  d.diskId = d.gpt ? draw.Guid() : "0x" + draw.Hex(7) + "1";
  // GPT's head ends right after the entry array, or (fdisk's choice) at 1 MiB.
  if (d.gpt && draw.Chance(50)) d.firstLba = d.sectorSize == 512 ? 34 : 6;
  const size_t count = draw.Between(2, 5);
  // Five partitions give 2 to 4 logical drives, leaving 1 to 3 primaries; two partitions give
  // exactly one. The upper bound of count - 1 keeps at least one primary.
  size_t logicals = 0;
  // A container takes a slot: at most three primaries beside it.
  if (!d.gpt && draw.Chance(75)) logicals = draw.Between(count > 4 ? count - 3 : 1, std::min<size_t>(4, count - 1));
  bool fat32 = false, swap = false;
  std::vector<PlannedPartition> parts;
  for (size_t i = 0; i < count; ++i) {
    PlannedPartition p;
    p.fs = DrawFs(d.sectorSize, fat32, swap, draw);
    p.sectors = SizeMiB(p.fs, d.sectorSize, draw) * (kMiB / d.sectorSize);
    Name(p, draw);
    p.files = MakeFiles(p.fs, draw);
    parts.push_back(p);
  }
  // Without an extended partition an MBR holds four.
  if (!d.gpt && logicals == 0 && parts.size() > 4) parts.resize(4);
  Lay(d, parts, logicals, draw);
  // A whole sector is drawn, but Recipe leaves out bytes 440 to 511, which hold the disk id, table
  // and signature.
  d.bootCode = draw.Bytes(d.sectorSize);
  plan.largerSectors = d.sectors + draw.Between(8, 32) * (kMiB / d.sectorSize);

  plan.partitionSet = draw.Chance(50) ? 0x80000000u : 0;
  // Repeats until at least one partition is chosen, because bit 31 by itself names none.
  // Partitions 1 and 3 give 0x5, or 0x80000005 with the areas.
  while ((plan.partitionSet & 0x7FFFFFFFu) == 0)
    for (const PlannedPartition& p : d.partitions)
      if (draw.Chance(50)) plan.partitionSet |= 1u << (p.number - 1);

  plan.codec = static_cast<unsigned>(draw.Between(0, 5));
  if (draw.Chance(30)) plan.key = "key-" + draw.Hex(static_cast<int>(draw.Between(1, 40)));

  // Another disk whose partition of the same kind is larger, with
  // neighbours of noise the restore must leave alone.
  plan.single = draw.Between(0, d.partitions.size() - 1);
  const PlannedPartition& chosen = d.partitions[plan.single];
  PlannedDisk& o = plan.other;
  o.gpt = draw.Chance(50);
  // target.sectors below is reckoned from a count in the source's sectors, so both disks must use
  // the same sector size.
  o.sectorSize = d.sectorSize;
  o.diskId = o.gpt ? draw.Guid() : "0x" + draw.Hex(7) + "2";
  std::vector<PlannedPartition> around;
  PlannedPartition target;
  target.fs = chosen.fs;
  target.sectors = chosen.sectors + draw.Between(1, 8) * (kMiB / d.sectorSize);
  Name(target, draw);
  // An old file system of the same kind, which the restore replaces.
  target.files = MakeFiles(target.fs, draw);
  const size_t neighbours = draw.Between(0, 2);
  for (size_t i = 0; i < neighbours; ++i) {
    PlannedPartition n;
    // With rawNoise set, the kind decides just the type in the table, so the limits of DrawFs do
    // not apply.
    n.fs = static_cast<Fs>(draw.Between(0, 6));
    n.sectors = draw.Between(1, 2) * (kMiB / d.sectorSize);
    n.rawNoise = true;
    Name(n, draw);
    around.push_back(n);
  }
  around.insert(around.begin() + static_cast<long>(draw.Between(0, around.size())), target);
  size_t otherLogicals = 0;
  if (!o.gpt && draw.Chance(50)) otherLogicals = draw.Between(1, around.size());
  Lay(o, around, otherLogicals, draw);
  // Lay copies the partitions and puts them in a new order, so the target's index has to be looked
  // up again. It is the one partition without rawNoise.
  for (size_t i = 0; i < o.partitions.size(); ++i)
    if (!o.partitions[i].rawNoise) plan.otherTarget = i;
  // Lay also drew gap noise and a loader for this disk. They are dropped after the drawing, and
  // Recipe and WriteInputs skip whatever is empty.
  o.bootCode.clear();
  o.gapData.clear();
  o.loader = {};
  AddLimits(plan, seed);
  return plan;
}

// Partition places are given in sectors, but noise and loader places in bytes.
std::string RoundTripPlan::Describe() const {
  std::ostringstream s;
  auto disk = [&](const char* what, const PlannedDisk& d) {
    s << what << ": " << (d.gpt ? "GPT" : "MBR") << ", " << d.sectorSize << "-byte sectors, " << d.sectors
      << " sectors\n";
    for (const PlannedPartition& p : d.partitions) {
      s << "  partition " << p.number << " (" << (p.logical() ? "logical, chain " + std::to_string(p.chain)
                                                               : "slot " + std::to_string(p.slot))
        << ") " << (p.rawNoise ? "noise" : FsName(p.fs)) << " at " << p.start << " +" << p.sectors << ", "
        << p.files.size() << " files" << (p.fileGeometry ? ", 0 heads" : "") << "\n";
    }
    if (d.pastEndSlot) s << "  GPT entry " << d.pastEndSlot << " runs past the disk's end to sector " << d.pastEndLast << "\n";
    if (d.extendedSlot) s << "  extended in slot " << d.extendedSlot << " at " << d.extendedStart << " +" << d.extendedSectors << "\n";
    for (const PlannedDisk::Noise& n : d.gapData) s << "  noise at byte " << n.offset << " +" << n.bytes.size() << "\n";
    if (!d.loader.bytes.empty()) s << "  loader at byte " << d.loader.offset << " +" << d.loader.bytes.size() << "\n";
  };
  disk("source", source);
  char set[16];
  std::snprintf(set, sizeof set, "0x%08X", partitionSet);
  s << "backups: compression " << codec << (key.empty() ? ", no key" : ", key " + key) << "\n";
  s << "larger destination: " << largerSectors << " sectors; partition set " << set << "; partition "
    << source.partitions[single].number << " into partition " << other.partitions[otherTarget].number << " of\n";
  disk("other", other);
  return s.str();
}

// Builds text and runs nothing. The paths are relative, so the script has to run in the folder
// given to WriteInputs, with the same plain file name as `image`.
std::string Recipe(const PlannedDisk& d, const std::string& image) {
  const std::string dir = image + ".d", ss = Decimal(d.sectorSize);
  std::ostringstream s;
  // set -e ends the script at the first failing command. That matters because several tools below
  // have their output discarded and show a failure by exit status alone. The fixed time keeps the
  // clock out of the ext file systems.
  s << "set -eu\nexport MTOOLS_SKIP_CHECK=1 E2FSPROGS_FAKE_TIME=1700000000\n";
  // Removing the file first makes the new image all holes that read as zeros, which the sparse
  // copy further down depends on.
  s << "rm -f " << image << "; truncate -s " << d.Bytes() << " " << image << "\n";
  s << "printf 'I\\n%s\\nw\\n' " << dir << "/table | fdisk -b " << ss << " " << image << " >/dev/null 2>&1\n";
  for (size_t i = 0; i < d.partitions.size(); ++i) {
    const PlannedPartition& p = d.partitions[i];
    const std::string part = dir + "/p" + std::to_string(i) + ".img", files = dir + "/f" + std::to_string(i);
    // With bs set to the sector size, seek takes the partition's start as it stands. notrunc keeps
    // the rest of the image, which dd would otherwise cut off.
    if (p.rawNoise) {
      s << "dd if=" << dir << "/noise" << i << " of=" << image << " bs=" << ss << " seek=" << p.start
        << " conv=notrunc status=none\n";
      continue;
    }
    // Each file system is made in a file of exactly the partition's length and copied into place
    // afterwards.
    s << "rm -f " << part << "; truncate -s " << p.sectors * d.sectorSize << " " << part << "\n";
    const std::string ext = p.fs == Fs::kExt2 ? "ext2" : p.fs == Fs::kExt3 ? "ext3" : "ext4";
    switch (p.fs) {
      case Fs::kFat16:
      case Fs::kFat32:
        // -h and, for NTFS, -p record the partition's start in the boot sector, since the tool
        // sees a bare file and cannot find it out. FAT's volume id is the first 8 digits of the
        // uuid.
        s << "mkfs.vfat -F " << (p.fs == Fs::kFat16 ? "16 -s " + std::string(d.sectorSize == 512 ? "2" : "1") : "32 -s 1")
          << " -S " << ss << " -i " << p.uuid.substr(0, 8) << " -n " << p.label << " -h " << p.start << " " << part
          << " >/dev/null\n";
        // The pattern needs at least one file, which MakeFiles gives every kind but swap. -s takes
        // the "dir" folder along.
        s << "mcopy -i " << part << " -s -m " << files << "/* ::/\n";
        break;
      case Fs::kNtfs:
        s << "mkntfs -q -F -Q -s " << ss << " -p " << p.start << (p.fileGeometry ? "" : " -H 255 -S 63") << " -L "
          << p.label << " " << part << " >/dev/null 2>&1\n";
        for (const RandomFile& f : p.files) s << "ntfscp -q -f " << part << " " << files << "/" << f.name << " " << f.name << "\n";
        break;
      case Fs::kSwap:
        s << "mkswap -L " << p.label << " -U " << p.uuid << " " << part << " >/dev/null 2>&1\n";
        break;
      default:
        // -d fills the file system from the folder while making it. A block cannot be smaller than
        // a sector, hence 4096 on the larger sectors.
        s << "mke2fs -q -F -t " << ext << " -b " << (d.sectorSize == 512 ? 1024 : 4096) << " -L " << p.label
          << " -U " << p.uuid << " -d " << files << " " << part << "\n";
    }
    // sparse seeks over blocks of zeros instead of writing them. This gives the right contents
    // because nothing but zeros lies there yet.
    s << "dd if=" << part << " of=" << image << " bs=" << ss << " seek=" << p.start
      << " conv=notrunc,sparse status=none; rm -f " << part << "\n";
  }
  for (size_t i = 0; i < d.gapData.size(); ++i)
    s << "dd if=" << dir << "/gap" << i << " of=" << image << " bs=" << ss << " seek=" << d.gapData[i].offset / d.sectorSize
      << " conv=notrunc status=none\n";
  if (!d.loader.bytes.empty())
    s << "dd if=" << dir << "/loader of=" << image << " bs=" << ss << " seek=" << d.loader.offset / d.sectorSize
      << " conv=notrunc status=none\n";
  // TableScript gives this entry its planned end inside the disk. The end past it is passed to
  // gpt_end here, once fdisk has written the table.
  if (d.pastEndSlot != 0)
    s << testsupport::kShellGptEntryEnd << "gpt_end " << image << " " << d.pastEndSlot << " " << d.pastEndLast << " "
      << ss << "\n";
  // Written after fdisk, in pieces that leave its bytes alone: 440 bytes, then on larger sectors
  // everything from byte 512, which is 3584 bytes at a sector size of 4096.
  if (!d.bootCode.empty()) {
    s << "dd if=" << dir << "/boot of=" << image << " bs=440 count=1 conv=notrunc status=none\n";
    if (d.sectorSize > 512)
      s << "dd if=" << dir << "/boot of=" << image << " iflag=skip_bytes,count_bytes oflag=seek_bytes skip=512 seek=512 count="
        << d.sectorSize - 512 << " conv=notrunc status=none\n";
  }
  return s.str();
}

// The names and indexes here must match those in Recipe. After a failed write, ok stays false and
// the later writes are skipped.
bool WriteInputs(const PlannedDisk& d, const std::string& folder, const std::string& image) {
  const std::string dir = folder + "/" + image + ".d";
  bool ok = WriteFile(dir + "/table", d.TableScript());
  for (size_t i = 0; i < d.partitions.size(); ++i) {
    const PlannedPartition& p = d.partitions[i];
    if (p.rawNoise) {
      // The noise comes from the partition's place and size, so the plan need not hold megabytes
      // of it and the same plan gives the same bytes again.
      Draw draw(p.start * 31 + p.sectors);
      ok = ok && WriteFile(dir + "/noise" + std::to_string(i), draw.Bytes(p.sectors * d.sectorSize));
    }
    for (const RandomFile& f : p.files) ok = ok && WriteFile(dir + "/f" + std::to_string(i) + "/" + f.name, f.bytes);
  }
  for (size_t i = 0; i < d.gapData.size(); ++i) ok = ok && WriteFile(dir + "/gap" + std::to_string(i), d.gapData[i].bytes);
  if (!d.bootCode.empty()) ok = ok && WriteFile(dir + "/boot", d.bootCode);
  if (!d.loader.bytes.empty()) ok = ok && WriteFile(dir + "/loader", d.loader.bytes);
  return ok;
}

}  // namespace randomdisk
