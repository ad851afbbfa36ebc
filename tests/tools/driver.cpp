// trovex-driver: runs exactly one engine operation on the machine named by
// TROVEX_MACHINE, for tests, benchmarks and the demo. It prints what the
// operation gives, then the result code and its text, and exits 0 only on
// success. It never shows a key.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver_support.h"
#include "engine/create_image.h"
#include "engine/frame_stages.h"
#include "engine/task_displayer.h"
#include "engine/task_result.h"
#include "image/image_paths.h"
#include "image/image_version_info.h"
#include "platform/memory.h"
#include "platform/machine.h"
#include "platform/strings.h"
#include "platform/timeouts.h"
#include "storage/disk_storage.h"
#include "storage/trace_log.h"

namespace {

std::string Narrow(const std::wstring& text) { return WideToUtf8(text); }

// Bytes from 0x80 up pass through as they are, so UTF-8 text stays UTF-8. The loop variable must
// be unsigned: as a signed char such a byte would be negative and fall into the control character
// branch.
std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Returns 2 so that a caller can write "return Usage();" and a bad command line stays distinct
// from a failed operation, which exits with 1.
int Usage() {
  std::fprintf(stderr,
               "usage: trovex-driver layout DISK\n"
               "       trovex-driver regions DISK [SET]\n"
               "       trovex-driver backup DISK IMAGE [--set MASK] [--compress ID] [--key TEXT]\n"
               "       trovex-driver backup DISK --differential BASE-IMAGE [--set MASK] [--key TEXT] [--notify]\n"
               "       trovex-driver info IMAGE\n"
               "       trovex-driver verify IMAGE [--version N] [--key TEXT]\n"
               "       trovex-driver restore-disk IMAGE DISK [options]   (restore-disk alone lists them)\n"
               "       trovex-driver restore-volume IMAGE VOLUME-NAME [--version N] [--key TEXT]\n"
               "%s",
               kVersionUsage);
  return 2;
}

// openVolumes as a backup opens them: NTFS bitmaps come from the volume.
DWORD OpenDisk(DWORD number, CDiskStorage& disk, int openVolumes = 0) {
  DWORD rc = disk.Initialize();
  if (rc == 0) rc = disk.Open(openVolumes, 0);
  return rc;
}

// The JSON starts only once the disk is open, so a failure leaves nothing but main's result line
// on standard output.
DWORD Layout(DWORD number) {
  CDiskStorage disk(number, 1, L"Disk", nullptr);
  DWORD rc = OpenDisk(number, disk);
  if (rc != 0) return rc;
  std::printf("{\"disk\": %u, \"length\": %lld, \"bytesPerSector\": %u, \"style\": %d, \"partitions\": [", number,
              static_cast<long long>(disk.length), disk.geometry.BytesPerSector, disk.partitionStyle);
  for (DWORD i = 0; i < disk.LayoutCount(); ++i) {
    const PARTITION_INFORMATION_EX& e = *disk.LayoutEntry(i);
    // The Mbr member shares a union with the GPT fields, so it is read only when the entry's style
    // is MBR; other entries print type 0.
    std::printf("%s{\"number\": %u, \"start\": %lld, \"length\": %lld, \"mbrType\": %u}", i ? ", " : "",
                e.PartitionNumber, static_cast<long long>(e.StartingOffset.QuadPart),
                static_cast<long long>(e.PartitionLength.QuadPart),
                e.PartitionStyle == PARTITION_STYLE_MBR ? e.Mbr.PartitionType : 0u);
  }
  std::printf("]}\n");
  return 0;
}

// Each region with its used byte ranges, neighbouring used units merged.
DWORD Regions(DWORD number, DWORD set) {
  CDiskStorage disk(number, 1, L"Disk", nullptr);
  DWORD rc = OpenDisk(number, disk, 1);
  if (rc != 0) return rc;
  std::vector<StorageRegion*> regions;
  // The last argument is the set without bit 31, the partition bits alone: 0x80000006 is passed on
  // as 0x00000006.
  rc = disk.DigestUsedData(regions, set, 0, set & 0x7FFFFFFF);
  if (rc == 0) {
    for (const StorageRegion* r : regions) {
      std::printf("partition %d start %llu length %llu bytesPerBit %u used", r->partitionNumber,
                  static_cast<unsigned long long>(r->start), static_cast<unsigned long long>(r->length),
                  r->bytesPerBit);
      UINT64 units = r->bitmap.bitCount;
      // The header has no step because each path through the body moves u itself: by one past a
      // clear bit, or to the end of a run of set bits.
      for (UINT64 u = 0; u < units;) {
        if (!r->bitmap.TestBit(static_cast<uint32_t>(u))) {
          ++u;
          continue;
        }
        // end is one past the last used unit, so the printed ranges are half open. With 4096 bytes
        // per bit, set bits 2, 3 and 4 give end 5 and the range 8192-20480.
        UINT64 end = u + 1;
        while (end < units && r->bitmap.TestBit(static_cast<uint32_t>(end))) ++end;
        UINT64 from = u * r->bytesPerBit, to = end * r->bytesPerBit;
        // The last unit can reach past a region whose length is no multiple of the unit. For a
        // length of 10000 and 4096 bytes per bit, unit 2 would end at 12288 and is cut to 10000.
        if (to > r->length) to = r->length;
        std::printf(" %llu-%llu", static_cast<unsigned long long>(from), static_cast<unsigned long long>(to));
        u = end;
      }
      std::printf("\n");
    }
  }
  // The regions belong to this function. They are deleted after a failed digest too, since the
  // list may already hold some.
  for (StorageRegion* r : regions) delete r;
  return rc;
}

// A set of 0 or 0xFFFFFFFF adds nothing to the partition list, and a null key leaves the
// encryption fields at their defaults.
DWORD Backup(DWORD number, const std::string& image, DWORD set, DWORD compress, const char* key) {
  CreateImageParams params;
  params.diskNumber = number;
  params.imagePath = ImagePathArgument(image.c_str());
  params.compressionId = compress;
  // A set chooses partitions the way the windows' list does.
  if (set != 0 && set != 0xFFFFFFFF) {
    // Bit 31 becomes an entry with partition number 0, and bit n-1 one with number n: 0x80000006
    // gives the entries 0, 2 and 3. The loop ends at 31 because the bit of a partition 32 would be
    // bit 31 itself.
    if (set & 0x80000000) params.partitions.push_back({0, 0});
    for (DWORD n = 1; n <= 31; ++n)
      if (set & (1u << (n - 1))) params.partitions.push_back({n, 0});
  }
  if (key) {
    params.encryptAlgorithm = 1;
    CopyKeyText(params.key, key);
  }
  ConsoleDisplayer displayer;
  // The global points at a local object, so it must be set before the engine runs and cleared
  // before this function returns, or it would dangle.
  g_TaskDisplayer = &displayer;
  DWORD rc = CreateDiskImage(params);
  g_TaskDisplayer = nullptr;
  // Done whatever the result was. A plain memset could be dropped by the compiler, as the record
  // is not read again.
  SecureZeroMemory(params.key, sizeof params.key);
  std::printf("total %llu processed %llu\n", static_cast<unsigned long long>(displayer.GetTotalBytes()),
              static_cast<unsigned long long>(displayer.GetProcessedBytes()));
  std::wstring message = displayer.GetMessageText();
  if (!message.empty()) std::printf("message: %s\n", Narrow(message).c_str());
  // For the benchmarks: where the frames spent the run.
  if (std::getenv("TROVEX_STAGES") != nullptr) std::printf("stages: %s\n", Narrow(FrameStageClock().Summary()).c_str());
  return rc;
}

DWORD Info(const std::string& image) {
  ImageBackupInfo info;
  DWORD rc = HbxImageGetVersionInfo(ImagePathArgument(image.c_str()).c_str(), &info);
  if (rc != 0) return rc;
  std::printf("{\"diskId\": %s, \"sourceSize\": %llu, \"tracksPerCylinder\": %u, \"sectorsPerTrack\": %u, "
              "\"bytesPerSector\": %u, \"partitionSet\": %u, \"volumeName\": %s, \"versions\": [",
              JsonText(Narrow(info.DiskId)).c_str(), static_cast<unsigned long long>(info.SourceSize),
              info.TracksPerCylinder, info.SectorsPerTrack, info.BytesPerSector, info.PartitionSet,
              JsonText(Narrow(info.VolumeName)).c_str());
  // Each entry with the --version that picks it from this file: a ".hdi"'s
  // versions count from 0 after its full image, which has none here (it is
  // picked from its ".hpi").
  const bool chain = HbxIsDiffImagePath(ImagePathArgument(image.c_str()).c_str());
  for (size_t i = 0; i < info.Versions.size(); ++i) {
    const ImageVersionEntry& v = info.Versions[i];
    // In a ".hdi", entry 1 prints version 0 and entry 3 prints version 2. The kind is tested first
    // because i is unsigned: at entry 0, i - 1 would wrap to a huge number.
    const std::string version = !chain ? "0" : v.Kind == 0 ? "null" : std::to_string(i - 1);
    std::printf("%s{\"kind\": %u, \"version\": %s, \"name\": %s, \"creationTime\": %llu, \"dataBytes\": %llu}",
                i ? ", " : "", v.Kind, version.c_str(), JsonText(Narrow(v.Name)).c_str(),
                static_cast<unsigned long long>(v.CreationTime), static_cast<unsigned long long>(v.DataBytes));
  }
  std::printf("]}\n");
  return 0;
}

}  // namespace

// tests/tools/verify_command.cpp
int RunVerifyCommand(int argc, char** argv);
// tests/tools/restore_command.cpp
int RunRestoreDiskCommand(int argc, char** argv);
int RunRestoreVolumeCommand(int argc, char** argv);
// tests/tools/differential_command.cpp
int RunDifferentialBackupCommand(int argc, char** argv);

// The order matters: the machine and the time-out are settled before any command runs, then the
// commands with their own parsers are picked out, and what is left is parsed here.
int main(int argc, char** argv) {
  // A machine description that does not load leaves a machine without
  // disks: say why instead of failing on a missing disk.
  if (const std::wstring error = GetMachineLoadError(); !error.empty()) {
    std::fprintf(stderr, "trovex-driver: %s\n", Narrow(error).c_str());
    return 2;
  }
  // Tests of stalls shorten the engine's transfer time-out, as the
  // in-process tests do, so a disk that stops answering fails in seconds.
  if (const char* ms = std::getenv("TROVEX_IO_TIMEOUT_MS"); ms != nullptr) {
    DWORD value = 0;
    if (!ParseNumber(ms, &value) || value == 0) {
      std::fprintf(stderr, "trovex-driver: TROVEX_IO_TIMEOUT_MS must be a number of milliseconds\n");
      return 2;
    }
    // Only the transfer time-out changes; the other fields keep the defaults the structure starts
    // with.
    SystemTimeouts timeouts;
    timeouts.ioTransferMs = value;
    SetSystemTimeoutsForTest(timeouts);
  }
  // Dropping the program name makes the command's own name argv[0], which is what these functions
  // count their arguments from.
  if (argc >= 2 && std::string(argv[1]) == "verify") return RunVerifyCommand(argc - 1, argv + 1);
  if (argc >= 2 && std::string(argv[1]) == "restore-disk") return RunRestoreDiskCommand(argc - 1, argv + 1);
  // Must come before the plain backup branch below, which would take "--differential" as the image
  // path.
  if (argc >= 4 && std::string(argv[1]) == "backup" && std::string(argv[3]) == "--differential")
    return RunDifferentialBackupCommand(argc - 1, argv + 1);
  if (argc >= 2 && std::string(argv[1]) == "restore-volume") return RunRestoreVolumeCommand(argc - 1, argv + 1);
  // Stands after the commands above so that "restore-disk" alone still reaches the function that
  // lists its options.
  if (argc < 3) return Usage();
  const std::string command = argv[1];
  DWORD rc = 0;
  DWORD disk = 0;
  // Handled apart from the others because its argument is an image path, not a disk number.
  if (command == "info") {
    if (argc != 3) return Usage();
    rc = Info(argv[2]);
  } else {
    if (!ParseNumber(argv[2], &disk)) return Usage();
    if (command == "layout" && argc == 3) {
      rc = Layout(disk);
    } else if (command == "regions" && (argc == 3 || argc == 4)) {
      DWORD set = 0xFFFFFFFF;
      if (argc == 4 && !ParseNumber(argv[3], &set)) return Usage();
      rc = Regions(disk, set);
    } else if (command == "backup" && argc >= 4) {
      DWORD set = 0, compress = 0;
      const char* key = nullptr;
      for (int i = 4; i < argc; ++i) {
        std::string option = argv[i];
        // Each option of a plain backup takes a value, so one at the end of the line is refused.
        if (i + 1 >= argc) return Usage();
        // The body is empty because the condition does the work: ParseNumber stores the value. If
        // it refuses the text, the chain falls through to the usage message.
        if (option == "--set" && ParseNumber(argv[i + 1], &set)) {
        } else if (option == "--compress" && ParseNumber(argv[i + 1], &compress)) {
        } else if (option == "--key") {
          // Points into argv, which lives as long as the process, so no copy is needed here.
          key = argv[i + 1];
        } else {
          return Usage();
        }
        // Skips the value just used; with the loop's own step, i moves on by two.
        ++i;
      }
      rc = Backup(disk, argv[3], set, compress, key);
    } else {
      return Usage();
    }
  }
  std::printf("result: 0x%08X %s\n", rc, Narrow(TaskResultPlainText(rc)).c_str());
  return rc == 0 ? 0 : 1;
}
