/*
 * Builds seven disk image files with shell tools, presents them to the engine as a machine's
 * disks, and checks what a restore left on them. Make has to succeed first, since the methods that
 * run commands or read disks work on the files its script leaves in the temporary folder. Commands
 * go through Run, which points child processes at machine.json, while ReadDisk reads the image
 * files directly. CompareRestoredDisk holds a destination against its source, and CheckFileSystem
 * puts one partition through the file system's own tools. WriteVolumeImage goes another way and
 * writes an image file straight through the image library.
 */
#include "restore_machine.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include "image/codec_table.h"
#include "image/hbx_image.h"
#include "platform/machine.h"
#include "platform/memory.h"
#include "storage/crc32c.h"
#include "support/build_trees.h"

namespace restoretest {
namespace {

// With set -e the script stops at the first failing command, so machine.json, written last, is
// complete only when the disks were made. A partition of 16384 sectors is 8 MiB, which matches the
// 8192 one-KiB blocks given to mkfs.vfat and mke2fs. NTFS is made in a separate 8 MiB file that dd
// lays at the partition's start, with notrunc keeping the rest of the disk. On disk 0 it is a
// logical drive at sector 36864, inside the extended partition covering sectors 34816 to 75775.
const char kMakeScript[] = R"SH(set -eu
export MTOOLS_SKIP_CHECK=1 E2FSPROGS_FAKE_TIME=1700000000
rm -rf files; mkdir -p files/dir
printf 'hello from trovex\n' > files/hello.txt
head -c 300000 /dev/urandom > files/dir/big.bin
ntfs() { # OFFSET(sectors) DISK
  truncate -s 8M ntfs.img
  mkntfs -q -F -Q -H 255 -S 63 -p "$1" -L NTFS -T ntfs.img >/dev/null 2>&1
  ntfscp -q -f ntfs.img files/hello.txt hello.txt >/dev/null 2>&1
  dd if=ntfs.img of="$2" bs=512 seek="$1" conv=notrunc status=none; rm -f ntfs.img
}
fat() { # OFFSET DISK
  mkfs.vfat -F 16 -s 2 -i 00000F16 -n TRXFAT --offset="$1" "$2" 8192 >/dev/null 2>&1
  mcopy -i "$2@@$(($1 * 512))" -s -m files/hello.txt files/dir ::/
}
truncate -s 40M disk0.img
sfdisk -q --no-reread --no-tell-kernel disk0.img >/dev/null <<'T'
label: dos
label-id: 0x5e570e00
start=2048, size=16384, type=6
start=18432, size=16384, type=83
start=34816, size=40960, type=5
start=36864, size=16384, type=7
T
fat 2048 disk0.img
mke2fs -q -F -t ext2 -b 1024 -E offset=$((18432 * 512)) -L mbrext -d files disk0.img 8192
ntfs 36864 disk0.img
truncate -s 40M disk3.img
sfdisk -q --no-reread --no-tell-kernel disk3.img >/dev/null <<'T'
label: gpt
label-id: 5E570E00-1111-4222-8333-444455556666
start=2048, size=16384, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, uuid=5E570E00-0001-4000-8000-000000000001, name="fat"
start=18432, size=16384, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, uuid=5E570E00-0002-4000-8000-000000000002, name="ntfs"
start=34816, size=16384, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, uuid=5E570E00-0003-4000-8000-000000000003, name="ext4"
T
fat 2048 disk3.img
ntfs 18432 disk3.img
mke2fs -q -F -t ext4 -b 1024 -E offset=$((34816 * 512)) -L gptext -d files disk3.img 8192
for d in 1 4 6; do truncate -s 40M disk$d.img; done
for d in 2 5; do truncate -s 64M disk$d.img; done
printf '{"disks": [' > machine.json
for d in 0 1 2 3 4 5 6; do printf '%s{"image": "disk%s.img"}' "$([ $d = 0 ] || echo ', ')" $d >> machine.json; done
printf ']}\n' >> machine.json
)SH";

using testsupport::ShellQuote;

// Runs a shell command in `folder`, standard error merged into `out`; its
// exit status.
int Shell(const std::string& command, std::string* out, const std::string& folder) {
  // Output is appended, so a log passed through several commands keeps what each one printed.
  int status = -1;
  *out += testsupport::RunShell(command, &status, folder, testsupport::Errors::kMerge);
  return status;
}

// Every line of the dump that describes the table, with the disk's file
// name taken out of the partition lines.
std::string TableDump(const RestoreMachine& m, DWORD disk, bool keepSizeLines) {
  // The image's name begins each partition line, so disk0.img1 and disk1.img1 both become P1 and
  // the dumps of two disks can be compared as text. The last-lba line depends on the disk's size,
  // which is why it can be left out.
  std::string out;
  const std::string name = "disk" + std::to_string(disk) + ".img";
  m.Run("sfdisk -d " + name + " | grep -v '^device:'" + (keepSizeLines ? "" : " | grep -v '^last-lba:'") +
            " | sed 's/^" + name + "/P/'",
        &out);
  return out;
}

}  // namespace

// Runs while the machine's files still exist, as folder_ is destroyed only after this body.
RestoreMachine::~RestoreMachine() { UseMachineDescription(nullptr); }

bool RestoreMachine::Make() {
  if (!folder_.ok()) {
    log = "cannot make a temporary folder";
    return false;
  }
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before sh opens it.
  std::ofstream(folder_ / "make.sh") << kMakeScript;
  if (Shell("sh make.sh", &log, folder_.path()) != 0) return false;
  return UseMachineDescription(Wide("machine.json").c_str()) == 0;
}

// The variables are set and exported as statements of their own, so they reach every command of a
// pipeline or list. Written as a prefix to the command, they would apply to its first program
// only.
int RestoreMachine::Run(const std::string& command, std::string* out) const {
  return Shell("TROVEX_MACHINE=" + ShellQuote(folder_ / "machine.json") +
                   " TROVEX_NO_HOST_DISKS=1; export TROVEX_MACHINE TROVEX_NO_HOST_DISKS; " + command,
               out, folder_.path());
}

// Keeps the lines that begin with "partition " and drops other output, error text included. The
// exit status is not passed on; a driver that prints no such line gives an empty list, which
// CompareRestoredDisk reports as "no regions".
std::vector<std::string> RestoreMachine::Regions(DWORD disk) const {
  std::string out;
  Run(testsupport::BinaryDir() + "/tests/tools/trovex-driver regions " + std::to_string(disk), &out);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("partition ", 0) == 0) lines.push_back(line);
  return lines;
}

// The size is read before the file is cut to nothing, because it is needed to grow the file back.
// The regrown part reads as zeros, so a 40 MiB disk is 40 MiB of zeros afterwards.
void RestoreMachine::Blank(DWORD disk) const {
  std::string out;
  const std::string name = "disk" + std::to_string(disk) + ".img";
  Shell("size=$(stat -c %s " + name + "); truncate -s 0 " + name + "; truncate -s $size " + name, &out, folder_.path());
}

// Works on what Make left: disk6.img must exist, and machine.json must hold its entry in the exact
// text the script prints. The exit 1 in the loop is needed because a for loop's status is that of
// its last round, so an earlier failed mkfs.vfat would go unseen.
bool MakeRunningSystemSpare(RestoreMachine& machine) {
  if (machine.Run("printf 'label: dos\\nlabel-id: 0x5fa4e001\\nstart=2048, size=16384, type=6\\nstart=18432, "
                  "size=16384, type=6\\nstart=34816, size=16384, type=6\\n' | "
                  "sfdisk -q --no-reread --no-tell-kernel disk6.img && for at in 2048 18432 34816; do "
                  "mkfs.vfat -F 16 -s 2 --offset=$at disk6.img 8192 >/dev/null || exit 1; done",
                  &machine.log) != 0)
    return false;
  std::string text = testsupport::ReadTextFile(machine.Folder() + "/machine.json");
  const std::string plain = R"({"image": "disk6.img"})";
  const size_t disk = text.find(plain);
  if (disk == std::string::npos) return false;
  text.replace(disk, plain.size(),
               R"({"image": "disk6.img", "partitions": [{"number": 1, "volume": true, "letters": ["C:"]}, )"
               R"({"number": 2, "volume": true, "letters": ["D:"]}, {"number": 3, "volume": true, "letters": ["E:"]}]})");
  // Written before the text is changed again, so this description has the letters but no system
  // volume or registry.
  std::ofstream(machine.Folder() + "/machine-letters.json") << text;
  // The entry inserted above also contains "]}", so the search runs from the end, where the last
  // match closes the disk list and the root object. The replacement closes the list, adds two
  // members and ends with the root's brace.
  const size_t end = text.rfind("]}");
  if (end == std::string::npos) return false;
  text.replace(end, 2,
               R"(], "systemVolume": {"disk": 6, "partition": 1}, "registry": {"HKEY_LOCAL_MACHINE\\SYSTEM\\)"
               R"(CurrentControlSet\\Control\\Session Manager\\Memory Management": )"
               R"({"ExistingPageFiles": {"multi": ["\\??\\D:\\pagefile.sys"]}}}})");
  std::ofstream(machine.Folder() + "/machine-running.json") << text;
  return true;
}

// Returns fewer bytes when the file ends early, and none when it cannot be opened, because the
// vector is cut to the count actually read.
std::vector<unsigned char> ReadDisk(const RestoreMachine& machine, DWORD disk, unsigned long long offset,
                                    size_t count) {
  std::ifstream in(machine.Image(disk), std::ios::binary);
  std::vector<unsigned char> bytes(count);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

// Stops at the first difference, going from the table to sector 0 to the used ranges. An empty
// source table counts as a difference, which keeps two empty dumps from passing as equal.
std::string CompareRestoredDisk(const RestoreMachine& m, DWORD source, DWORD destination, bool gpt, bool sameSize) {
  const std::string a = TableDump(m, source, sameSize || !gpt), b = TableDump(m, destination, sameSize || !gpt);
  if (a.empty() || a != b) return "tables differ:\n" + a + "--\n" + b;
  // A larger GPT disk is left out because the protective MBR in sector 0 records the disk's size.
  if ((!gpt || sameSize) && ReadDisk(m, source, 0, 512) != ReadDisk(m, destination, 0, 512))
    return "sector 0 differs";
  const std::vector<std::string> regions = m.Regions(source);
  if (regions.empty()) return "no regions";
  for (const std::string& line : regions) {
    // A line holds four numbers, each after a word, then one more word and the ranges. The words
    // are read only to step over them, which leaves the stream at the first range.
    std::istringstream in(line);
    std::string word;
    int partition = 0;
    unsigned long long start = 0, length = 0, perBit = 0;
    in >> word >> partition >> word >> start >> word >> length >> word >> perBit >> word;
    // A larger GPT disk has its own head and tail (sizes, backup location, CRCs).
    if (gpt && !sameSize && (partition == 0 || partition == -1)) continue;
    for (std::string range; in >> range;) {
      // Ranges are byte offsets from the region's start, with the end excluded: 0-4096 in a region
      // starting at 1048576 compares the 4096 bytes from 1048576 on.
      const size_t dash = range.find('-');
      const unsigned long long from = std::stoull(range.substr(0, dash)), to = std::stoull(range.substr(dash + 1));
      if (ReadDisk(m, source, start + from, to - from) != ReadDisk(m, destination, start + from, to - from))
        return "used bytes differ: " + line.substr(0, 60) + " " + range;
    }
  }
  return "";
}

// Copies the partition into a file of its own, so that the tools find the file system at byte 0,
// and judges the check's exit status before the file contents. The check tools run with -n and so
// repair nothing. Any kind other than "fat" and "ext" is treated as NTFS.
std::string CheckFileSystem(const RestoreMachine& m, DWORD disk, const std::string& kind,
                            unsigned long long startSector, unsigned long long sectors) {
  const std::string part = "part-" + std::to_string(disk) + "-" + std::to_string(startSector);
  std::string out;
  if (m.Run("dd if=disk" + std::to_string(disk) + ".img of=" + part + " bs=512 skip=" +
                std::to_string(startSector) + " count=" + std::to_string(sectors) + " status=none",
            &out) != 0)
    return out;
  std::string check, text;
  int status = 0;
  if (kind == "fat") {
    status = m.Run("fsck.fat -n " + part, &check);
    // The && chain prints big-same only if cmp finds the extracted big.bin equal to the one the
    // script made. After the line from hello.txt, that gives the exact text expected below.
    m.Run("MTOOLS_SKIP_CHECK=1 mtype -i " + part + " ::/hello.txt && MTOOLS_SKIP_CHECK=1 mcopy -n -i " + part +
              " ::/dir/big.bin " + part + ".big && cmp " + part + ".big files/dir/big.bin && echo big-same",
          &text);
  } else if (kind == "ext") {
    status = m.Run("e2fsck -fn " + part, &check);
    m.Run("debugfs -R 'cat /hello.txt' " + part + " 2>/dev/null && debugfs -R 'dump /dir/big.bin " + part +
              ".big' " + part + " 2>/dev/null && cmp " + part + ".big files/dir/big.bin && echo big-same",
          &text);
  } else {
    // The script puts only hello.txt on its NTFS volumes, so here big-same just follows a
    // successful ntfscat and lets the three kinds share one expected text.
    status = m.Run("ntfsfix -n " + part, &check);
    // A grown volume is left marked for a check, as a resize leaves it; the
    // used bytes of restored volumes are compared on their own.
    m.Run("ntfscat -f " + part + " hello.txt 2>/dev/null && echo big-same", &text);
  }
  // Removed before the results are judged, so a failed check leaves no copies in the folder
  // either.
  m.Run("rm -f " + part + " " + part + ".big", &out);
  if (status != 0) return kind + " check failed: " + check;
  if (text != "hello from trovex\nbig-same\n") return kind + " files differ: " + text;
  return "";
}

constexpr unsigned long long kVolumeBlock = 1ull << 20;

DWORD WriteVolumeImage(const RestoreMachine& m, DWORD disk, unsigned long long offset, unsigned long long length,
                       const std::wstring& path) {
  return WriteVolumeImage(m.Image(disk), offset, length, path);
}

DWORD WriteVolumeImage(const std::string& diskImage, unsigned long long offset, unsigned long long length,
                       const std::wstring& path) {
  HBX_IMAGE_CREATE_PARAMS p{};
  p.kind = HBX_IMAGE_KIND_VOLUME;
  p.sourceSize = length;
  p.bytesPerSector = 512;
  p.volumeName = L"\\\\?\\Volume{5e570e00-0000-4000-8000-000000000001}\\";
  // The writer gathers blocks in this thread's work buffers.
  IMAGE_CTX_PARAMS context{};
  context.codecFlags = CODEC_FLAG_COMPRESS;
  context.workBuffer1Size = context.workBuffer2Size = 0x200000;
  if (ImageLibInit() != 0 || ImageCtxInit(&context) != 0) return ERROR_NOT_ENOUGH_MEMORY;
  // Declared before image and so destroyed after it, which keeps the library's context up until
  // image is gone, whichever return is taken.
  struct Uninit {
    ~Uninit() { ImageCtxUninit(); }
  } uninit;
  CHbxImage image(path.c_str(), 0, 0, 0);
  DWORD rc = image.Initialize(&p);
  if (rc != 0) return rc;
  BYTE* buffer = static_cast<BYTE*>(VirtualAlloc(nullptr, 0x101000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  rc = image.StartWrite();
  // A length of 8 MiB gives eight frames, with keys 0, 1048576 and so on up to 7340032. Keys count
  // from the start of the volume, while the file is read at offset + at.
  for (unsigned long long at = 0; rc == 0 && at < length; at += kVolumeBlock) {
    std::vector<unsigned char> bytes(kVolumeBlock);
    std::ifstream in(diskImage, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset + at));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A read can be short at the end of the file. The extent then takes the real count, while the
    // frame's Length stays a whole block.
    bytes.resize(static_cast<size_t>(in.gcount()));
    BASIC_FRAME_HEADER frame{};
    frame.Key = frame.Offset = at;
    frame.Length = kVolumeBlock;
    frame.Buffer = buffer;
    std::memcpy(buffer, bytes.data(), bytes.size());
    BASIC_FRAME_EXTENT& x = frame.Extents[frame.ExtentCount++];
    // The two lengths are equal because the buffer holds the bytes as read, uncompressed; the CRC
    // covers exactly those bytes.
    x.SourceLength = x.StoredLength = static_cast<DWORD>(bytes.size());
    x.Crc = Crc32c(buffer, bytes.size());
    rc = image.WriteFrame(frame);
  }
  VirtualFree(buffer, 0, MEM_RELEASE);
  if (rc == 0) rc = image.Flush();
  // Close also runs after a failed write or flush, but the earlier error is the one returned.
  const DWORD closed = image.Close();
  return rc != 0 ? rc : closed;
}

}  // namespace restoretest
