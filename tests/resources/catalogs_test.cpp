// The message catalogs: msgfmt accepts both, both hold the same keys (the
// windows' texts and the about page's rights notice) in msgfmt's layout, the
// translations keep every escape, mnemonic and format of their key in Chinese
// of their own script, and every text the program's sources translate is a
// key. Until the translations are written a catalog holds only its header,
// and the checks of its entries are skipped.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "ui/support/common/mo_catalog.h"

namespace {

// Every English text the windows pass to the translation function.
const char* const kWindowTexts[] = {
    "Can't create the thread!",
    "Please select a destination volume.",
    "%s of the backed up disk has no destination partition: the partition of the same number on the destination "
    "disk cannot be written.\r\n\r\nUncheck it, or restore it alone to a partition of your choice.",
    "The planned partition changes do not fit the destination disk: a partition would lie outside the disk or over "
    "another one.",
    "The restore cannot grow partition %u (file system: %s). Only partitions that hold an NTFS or ext file system can "
    "be made larger.",
    "Disk %u is no longer present. Please refresh the storage and try again.",
    "File %s is the full image that differential images beside it build on; they cannot be restored once it is "
    "replaced. Overwrite it?",
    "%s is in use by the running system (it holds Windows, its boot manager or a page file) and cannot be restored "
    "while that system runs.",
    "(In use by the system)", "%s, %s", "Disk imaging, backup and restore",
    "%s (%s)", "%s is not a valid image file.", "%s partition %u by %s", "%s, %s, %s layout",
    "%u hr %u min %u sec", "%u min %u sec", "%u sec", "&Cancel", "&Finish", "&Help", "&Next >",
    "(Not backed up)", ", ", ", result: ", "/S", "< &Back", "About", "Align to:",
    "All data on \r\n\t%s\r\nwill be erased after restore task started.\r\n\r\nAre you sure you want to start the task?",
    "Are you sure you want to stop the task?", "Average speed:", "Backed up disk", "Backed up volume",
    "Backup", "Backup %s to %s", "Backup & Restore", "Backup Disk", "Backup Jobs", "Backup Partition",
    "Backup Wizard", "Backup destination:", "Backup settings:", "Brief", "Cancel", "Check", "Check Image",
    "Check image: %s", "Checking image completed. No errors found.", "Checking image failed, %s(%u)",
    "Checking image...", "Close", "Compress data", "Compress data: ", "Confirm configuration and start job",
    "Confirmation", "Could not query image information", "Create image for:", "Create image...",
    "Current speed:", "Customize source and select destination", "Cylinder", "Data", "Debug", "Default",
    "Destination", "Destination:", "Detail", "Differential", "Disk ", "Disk %u", "Disk %u, %s",
    "Disk %u, %s, %s", "Disk %u, %s, %s, %s layout", "Disks", "Disks:", "Elapsed time:", "Encryption key:",
    "Estimated remaining time:", "Extended", "Extended partition", "Failure",
    "File %s already exists, overwrite it?", "File System", "Free space following (MiB):",
    "Free space preceding (MiB):", "Full", "Grow", "Help", "Hidden", "Image",
    "Image file should not be on the selected destination disk/partitions.", "Image path:",
    "Invalid encryption key", "Job", "Job summary:", "Language", "Length", "Location", "Logical drive",
    "Maximum size: %d MiB", "MiB", "Minimum size: %d MiB", "Move partition %u backwards by %s",
    "Move partition %u forwards by %s", "N/A", "New disk capacity: %s", "New size (MiB):", "No", "No.",
    "None", "OK", "Operation", "Operations:", "Partition %u", "Partition %u, %s", "Partition %u %s, %s, %s",
    "Partition %u, %s, %s, %s",
    "Please note that Trovex cannot guarantee the integrity of the backup if the system or other applications write to the disk during the backup.\r\n\r\nAre you sure you want to do the backup?",
    "Please remove any existing policies after booting into the restored system.", "Primary partition",
    "Processed data:", "Querying image...", "Refresh Storage", "Remaining data:", "Resize / Move",
    "Resize Workshop", "Resize partition %u", "Resize partitions...", "Restore", "Restore Disk",
    "Restore Jobs", "Restore Partition", "Restore Wizard", "Restore drive layout", "Restore drive layout: %s",
    "Restore image %s to %s", "Restore image...", "Restore image:", "Restore points:", "Result",
    "Scan disks and volumes...", "Select destination image file", "Select image destination",
    "Select restore point", "Select source disk and partitions", "Select source image",
    "Select source image file", "Select the language", "Select trace level:", "Set backup parameters",
    "Settings", "Show", "Shrink", "Source", "Source image path:", "Source:", "Start time", "Status", "Steps:",
    "Storages", "Success", "Task completed successfully.", "Task failed, %s(%u)",
    "Task failed, return code: %u", "The operation '%s'\r\n\r\nwill be merged with existed operation %d.",
    "The select image file is not for disk.", "Timestamp", "To destination:", "Total data:", "Trace Level",
    "Trace Level...", "Type", "Unallocated", "Undo", "Unknown", "Used space", "User abort", "Versions:",
    "Volume", "Volumes", "Yes", "HBX image files (*.hpi)|*.hpi", "HBX image files (*.hpi;*.hdi)|*.hpi;*.hdi",
    "timestamp: %s",
    // What the windows say of a job the engine ended, of a refusal on the
    // destination page, of a layout restore's partitions and of a stop.
    "; ",
    ": ",
    "The restore stopped: a transfer failed(%u), the destination is not complete",
    "disk %u was not changed",
    "volume %s was not changed",
    "User abort: the planned sizes of disk %u were not all made, its partitions are complete at the sizes they have",
    "Disk %u is system disk, could not restore it now",
    "Could not restore to disk %u which has partitions on",
    "Could not restore system volume %s",
    "The encryption key is invalid for image %s",
    "Image %s lies on the restore destination, disk %u",
    "Image %s is disk %u itself",
    "Disk %u is in use by another job",
    "it was not changed",
    "File %s is Disk %d of this computer: a backup to it would replace the disk. Choose another file.",
    "The image's disk(%llu) does not fit disk %u(%llu)",
    "Disk %u holds %llu bytes, the image's layout needs %llu (its partitions end there)",
    "Disk %u, a write failed(%u), no boot record or layout written",
    "Disk %u is not found",
    "Partition %u holds %s, which could not be grown",
    "The destination disk (%s) is smaller than the backed up disk (%s).",
    "The destination partition (%s) is smaller than the source partition (%s).",
    "%s is not offered: it holds the running system.",
    "Partitions restored:",
    "Partitions created without their data:",
    "Partition %u will be made %s; %s becomes unallocated",
    "The restore was stopped.",
    "Stopping...",
    // The words for a failure's code, the states a failed job leaves, and the
    // backup's and restore's refusals the job list shows.
    "the disk stopped answering",
    "the disk is full",
    "an I/O error",
    "access is denied",
    "the disk is write-protected",
    "the disk is not ready",
    "the disk is no longer connected",
    "not enough memory",
    "the transfer was cancelled",
    "error %u",
    "error 0x%08X",
    "disk %u may still show a partition table over incomplete partitions",
    "disk %u has no partition table",
    "disk %u partition %u is incomplete",
    "disk %u partition %u is incomplete and may still look like a file system",
    "disk %u partition %u holds the restored file system but keeps its old size",
    "disk %u partition %u holds the restored file system but keeps its old type",
    "volume %s is incomplete",
    "volume %s is incomplete and may still look like a file system",
    "no image was made",
    "The backup of disk %u stopped: a transfer failed(%u)",
    "Disk %u could not be read: %s(%u)",
    "Volume %s could not be read: %s(%u)",
    "Disk %u partition %u, its boot sector could not be written(%u)",
    "Volume %s, its boot sector could not be written(%u)",
    "Disk %u cannot be backed up: its partition table has %u slots up to the last one in use, and an "
    "image records at most %u",
    "Disk %u: %s, which a restore refuses; the disk is backed up whole, every sector, as a disk without "
    "a partition table",
    "Disk %u was copied whole, every sector, as a disk without a partition table, because a restore could not "
    "use its table: %s",
    "Disk %u cannot be backed up by partitions: %s, which a restore refuses. A backup of the whole disk "
    "copies it sector by sector",
    "Partition %u's file system runs %llu bytes past its entry; a backup of partitions does not keep them",
    "Partition %u's file system runs %llu bytes past its entry; the %llu bytes of it from partition %u on are not "
    "kept",
    "Partition %u's file system runs %llu bytes past its entry; the %llu bytes of it past the disk's end are not "
    "kept",
    "The areas to copy of %s are not in disk order, so not all could be read(%u)",
    "Could not hold the head area of disk %u(%u)",
    "Could not write the head area of disk %u, rc: %u",
    "Disk %u partition %u is restored, but the first sector's table slots without a partition could not "
    "be written back(%u)",
    "User abort. Disk %u partition %u is restored, but the first sector's table slots without a "
    "partition could not be written back",
    "Disk %u is restored, but the first sector's table slots without a partition could not be written "
    "back after its partitions were resized(%u)",
    "User abort. Disk %u is restored, but the first sector's table slots without a partition could not "
    "be written back after its partitions were resized(%u)",
    "Disk %u is restored and its partitions are complete, but the entries of its extended boot records "
    "that its layout does not list could not be written back(%u)",
    "User abort. Disk %u is restored and its partitions are complete, but the entries of its extended "
    "boot records that its layout does not list could not be written back",
    "Disk %u: the first sector of the image could not be written after its table(%u), the disk is left "
    "without a table",
    "Disk %u: the entry array could not be put where the image has it(%u), the disk is left without a table",
    "Could not read which bytes image %s holds(%u)",
    "Disk %u holds %llu bytes, the image's areas outside its partitions need %llu (%llu bytes of them "
    "lie past byte %llu)",
    "partition %u, ",
    "GPT entry %u (%ssectors %llu - %llu)",
    "MBR entry %u (%stype 0x%02X, sectors %llu - %llu)",
    "the link in extended boot record %u (sectors %llu - %llu)",
    "the logical drive of extended boot record %u (%stype 0x%02X, sectors %llu - %llu)",
    "%s holds an extended boot record",
    "%s does not lie behind its link record",
    "%s ends at byte %llu, the disk holds %llu bytes, fewer than the %llu its partition table alone takes",
    "the disk holds %llu bytes, fewer than the %llu its partition table alone takes",
    "%s has an empty or negative extent",
    "%s is not on a sector boundary",
    "%s lies outside the usable area of the disk",
    "%s lies beyond 32-bit sector numbers",
    "%s is a second extended partition",
    "%s lies outside the extended partition",
    "%s overlaps another partition: %s",
    "%s overlaps the extended partition: %s",
    "%s lies outside the usable sectors %llu - %llu of the GPT",
    "%s runs past the disk's end at sector %llu",
    "%s is a GPT's protective entry, but no sound GPT lies behind it",
    "its GPT could not be read again (%u)",
    // What a restore, a backup or a check says when it cannot go on.
    "Could not clean disk %u for restore(%08X)",
    "Could not update drive layout, rc: %u",
    "Could not write MBR, rc: %u",
    "Could not write the first sector of disk %u, rc: %u",
    "Could not create GPT disk, rc: %u",
    "Could not open disk %u partition %u for write(%u)",
    "Disk %u partition %u does not exist",
    "Disk %u partition %u is an extended partition",
    "Disk %u, partition %u(%llu - %llu) does not fit the disk(%llu)",
    "Image partition %u has no destination partition on disk %u",
    "Image partition %u(%llu) is larger than disk %u partition %u(%llu)",
    "Image partitions %u and %u would both be written to disk %u partition %u",
    "Disk %u was not prepared for restore",
    "Disk %u reports no sector size",
    "No destination partition chosen on disk %u",
    "Could not initialize target disk %u(%s)",
    "Could not found restore source partition %u",
    "Restore source partition %u is an extended partition",
    "Image %s holds partitions %s only, not the whole disk with its layout",
    "The requested image is not match parameters: image %s holds partitions %s",
    "no partition",
    "Image %s is not a disk image",
    "Image %s is not a volume image",
    "The image layout does not fit disk %u of %llu bytes(%u)",
    "Could not read backup information of image %s(%u)",
    "Could not read the file systems of image %s(%u)",
    "The drive layout stored in image %s is damaged(%u)",
    "Image %s holds no boot record of its disk(%u)",
    "Could not resize volume on disk %u partition %u with %lld bytes(%u)",
    "Partition %u could not be shrunk by %lld bytes after the restore",
    "Partition %u of disk %u was not resized, and its file system may be damaged",
    "User abort. Partition %u of disk %u was not resized, and its file system may be damaged",
    "Partition %u of disk %u was not resized: it and its file system are at their old size of %llu bytes",
    "User abort. Partition %u of disk %u was not resized: it and its file system are at their old size of %llu bytes",
    "Partition %u of disk %u was not resized: its file system is at its old size of %llu bytes, the partition %llu "
    "bytes",
    "User abort. Partition %u of disk %u was not resized: its file system is at its old size of %llu bytes, the "
    "partition %llu bytes",
    "Partition %u of disk %u was not resized: its file system is at its old size of %llu bytes",
    "User abort. Partition %u of disk %u was not resized: its file system is at its old size of %llu bytes",
    "Volume %s, a write failed(%u)",
    "Could not initialize object for volume %s(%s)(%u)",
    "Could not initialize target volume %s(%s)(%s)",
    "Image %s holds %llu bytes, more than volume %s(%s) of %lld bytes",
    "Image %s lies on the restore destination, volume %s(%s)",
    "Restore volume %s(%s) not found",
    "Could not initialize image, rc: %u. %s",
    "Could not initialize image, rc: %u",
    "Could not initialize image %s, rc: %u. %s",
    "Could not initialize image %s, rc: %u",
    "Could not initialize image %s(%s)",
    "Could not read the extents of image, rc: %u",
    "Could not save image, rc: %u",
    "Could not flush image(%u)",
    "Could not open %s(%u)",
    "%s has no partition table and is too large to be copied whole(%u)",
    "Could not digest data for %s(%u)",
    "No data is stored in image %s",
    "The head copy of the header of image %s is damaged, its tail copy stands in",
    "The tail copy of the header of image %s is damaged",
    "Could not read the header copies of image %s(%u)",
    // Why a differential image's base could not be opened.
    "The base image name %s stored in this differential image is not a file name of its folder.",
    "The base image is missing; %s",
    "The base image could not be opened (rc: %u); %s",
    "%s is not the base of this differential image; %s",
    "it expects %s of image id %s",
    "The base image is not the base of this differential image: its compression or key differs.",
    // Why a check of an image's data failed.
    "Image %s is damaged: a block of its data does not match its checksum(%u)",
    "Image %s is damaged: a block of its data could not be decoded(%u)",
    "The check of image %s stopped: %s(%u)",
    // An image damaged or cut short, and a version it does not hold.
    "Image %s is cut short: the file holds %llu bytes, its header names %llu",
    "Image %s is damaged or cut short: neither copy of its header is whole(%u)",
    "Image %s is damaged: its header does not describe a full image(%u)",
    "Image %s is damaged: the description of its disk is invalid(%u)",
    "Image %s is damaged: its block table does not match its checksum(%u)",
    "Image %s is damaged: its block table is invalid(%u)",
    "Image %s is damaged: the index of a part of its data is invalid(%u)",
    "Image %s is cut short: a block of its data lies past the end of the file(%u)",
    "Image %s holds versions 0 to %u",
    "Image %s holds version 0 only",
    "Image %s holds no versions besides its base",
    "version %d is not in it",
    // The disk and volume objects a restore writes through.
    "Could not initialize object for disk %u",
    "Could not initialize object for volume %s",
    "Could not duplicate new drive layout",
    "Could not duplicate original drive layout",
    "Could not new drive layout for disk %u(%u)",
};

// These are the names EmbeddedCatalog is called with. Only the header and format tests loop over
// this list; the layout, script and source tests name their catalogs themselves, so a third
// language needs changes there too.
const char* const kCatalogs[] = {"TROVEX_ZH_CN", "TROVEX_ZH_TW"};

// The compiled output goes to /dev/null because only msgfmt's verdict counts here. Its format
// check covers just the messages flagged as format strings in the .po file, which is why
// TranslationsKeepFormatsEscapesAndMnemonics compares the conversions of each entry again on the
// embedded catalogs.
TEST(Catalogs, MsgfmtChecksTheFormatsOfBoth) {
  for (const char* po : {"trovex_zh_CN.po", "trovex_zh_TW.po"}) {
    const testsupport::CommandResult result = testsupport::RunProgram(
        {"msgfmt", "--check-format", "-o", "/dev/null", testsupport::SourceDir() + "/resources/" + po},
        testsupport::Errors::kMerge);
    EXPECT_TRUE(result.ok()) << po << ": " << result.output;
  }
}

// Reads the header back from the embedded catalog, not from the .po file, so it also shows that
// the right catalog sits under each name.
TEST(Catalogs, HeadersNameTheLanguageAndUtf8) {
  for (const char* name : kCatalogs) {
    SCOPED_TRACE(name);
    const uitest::MoCatalog catalog = uitest::EmbeddedCatalog(name);
    // An ASSERT leaves the whole test, so when the first catalog cannot be read the second one is
    // not looked at either.
    ASSERT_TRUE(catalog.ok);
    const std::string header = catalog.header();
    // Any name other than TROVEX_ZH_CN is taken as zh_TW, which holds only as long as kCatalogs
    // has these two entries.
    const std::string language = std::string(name) == "TROVEX_ZH_CN" ? "zh_CN" : "zh_TW";
    for (const std::string& line :
         {"Language: " + language, std::string("MIME-Version: 1.0"), std::string("Content-Type: text/plain; charset=UTF-8"),
          std::string("Content-Transfer-Encoding: 8bit"), std::string("Plural-Forms: nplurals=1; plural=0;")}) {
      // The newline belongs to the search so that a field must end where expected: "Language:
      // zh_CN" does not match a header that says "Language: zh_CN.UTF-8".
      EXPECT_NE(header.find(line + "\n"), std::string::npos) << line << " missing from:\n" << header;
    }
  }
}

// msgfmt's hash table: the smallest prime not below 4/3 of the key count.
uint32_t MsgfmtHashSize(uint32_t keys) {
  // The division rounds down before the search starts: 9 keys give 36 / 3 = 12 and end at the
  // prime 13, while 10 keys give 40 / 3 = 13, which is taken at once.
  uint32_t size = keys * 4 / 3;
  // Very small catalogs are raised to 3: 2 keys give 8 / 3 = 2 and thus 3. It also lets the loop
  // below treat even numbers as not prime, since 2 can no longer turn up.
  if (size < 3) size = 3;
  for (;; ++size) {
    bool prime = size % 2 != 0;
    // Only odd divisors up to the square root are tried, as even sizes are already ruled out. For
    // 3, 5 and 7 the loop body never runs, because 3 * 3 is larger, and they stay prime.
    for (uint32_t d = 3; prime && d * d <= size; d += 2) prime = size % d != 0;
    if (prime) return size;
  }
}

// Ties kWindowTexts to both catalogs. A text added to the table must be added to both .po files,
// and one removed must leave both, or the count and the key comparison fail. The table must hold
// no duplicates, since each entry counts towards the expected number of keys.
TEST(Catalogs, BothHoldTheSameKeysInMsgfmtsLayout) {
  // The windows' texts, the header and the rights notice.
  const uint32_t keys = static_cast<uint32_t>(std::size(kWindowTexts)) + 2;
  const uitest::MoCatalog simplified = uitest::EmbeddedCatalog("TROVEX_ZH_CN");
  const uitest::MoCatalog traditional = uitest::EmbeddedCatalog("TROVEX_ZH_TW");
  ASSERT_TRUE(simplified.ok && traditional.ok);
  for (const uitest::MoCatalog* catalog : {&simplified, &traditional}) {
    // The numbers below follow from the MO file's shape: seven 32-bit header fields take 28 bytes,
    // then come the key table and the value table with 8 bytes (length and offset) per entry, then
    // the hash table. With 3 keys the keys start at 28, the values at 28 + 24 = 52 and the hash
    // table at 28 + 48 = 76, and the hash size is 5.
    EXPECT_EQ(catalog->revision, 0u);
    EXPECT_EQ(catalog->count, keys);
    EXPECT_EQ(catalog->keysOffset, 28u);
    EXPECT_EQ(catalog->valuesOffset, 28u + 8 * keys);
    EXPECT_EQ(catalog->hashSize, MsgfmtHashSize(keys));
    EXPECT_EQ(catalog->hashOffset, 28u + 16 * keys);
  }
  // Only the keys are compared here, and as sets, so a difference in the order of the two catalogs
  // does not matter.
  std::set<std::string> simplifiedKeys, traditionalKeys;
  for (const auto& [key, value] : simplified.entries) simplifiedKeys.insert(key);
  for (const auto& [key, value] : traditional.entries) traditionalKeys.insert(key);
  EXPECT_EQ(simplifiedKeys, traditionalKeys);

  // The windows' texts, the header and one more: the rights notice.
  std::set<std::string> rest = simplifiedKeys;
  for (const char* text : kWindowTexts) {
    // Erasing instead of just looking up leaves the unexpected keys behind for the last check. It
    // also catches a text listed twice in kWindowTexts, as the second erase returns 0.
    EXPECT_EQ(rest.erase(text), 1u) << "not a key: " << text;
  }
  // The empty key is the entry that holds the catalog's header, so it is in the catalogs without
  // being a window text.
  EXPECT_EQ(rest.erase(""), 1u);
  // One key may remain, whatever its wording. A second one means that the catalogs hold a text
  // which is missing from kWindowTexts.
  EXPECT_EQ(rest.size(), 1u);
}

// The printf conversions of a text, in order ("%s", "%u", "%d", "%I64u"...).
std::vector<std::string> Conversions(const std::string& text) {
  std::vector<std::string> found;
  // Each round starts at a '%' and resumes behind the conversion just read. In "%02X" the flags
  // loop passes "02", no size matches, and 'X' closes it. A space counts as a flag, so a plain
  // "50% done" would yield "% d".
  for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at)) {
    size_t end = at + 1;
    while (end < text.size() && std::string("-+ #0123456789.").find(text[end]) != std::string::npos) ++end;
    // The longer sizes must come before their own beginnings. Were "l" tried before "ll", "%lld"
    // and "%llu" would both be cut to "%ll" and a signed conversion could not be told from an
    // unsigned one.
    for (const char* size : {"I64", "ll", "hh", "l", "h", "z"}) {
      // `end` may equal text.size() here, when a text stops after its '%' or flags. compare()
      // accepts that position and finds no match, so such a text yields the bare "%".
      if (text.compare(end, std::strlen(size), size) == 0) {
        end += std::strlen(size);
        break;
      }
    }
    if (end < text.size()) ++end;  // the conversion letter, or the second '%'
    found.push_back(text.substr(at, end - at));
    // Going on from `end` keeps "%%" one item. If the search resumed right after the first '%',
    // the second would be read as the start of another conversion.
    at = end;
  }
  return found;
}

// An '&' before a letter or digit marks the mnemonic of a label.
bool HasMnemonic(const std::string& text) {
  // A lone '&' followed by a space is plain text: "Backup & Restore" has no mnemonic, "&Next >"
  // has one. An '&' at the very end has nothing to mark and ends the loop.
  for (size_t at = text.find('&'); at != std::string::npos && at + 1 < text.size(); at = text.find('&', at + 1)) {
    // The cast is needed because the translations are UTF-8: their bytes from 0x80 up are negative
    // where char is signed, and isalnum is undefined for those.
    if (std::isalnum(static_cast<unsigned char>(text[at + 1]))) return true;
  }
  return false;
}

// Counts occurrences that do not overlap, so "\r\n\r\n" holds two of "\r\n". `part` must not be
// empty, because the search moves on by its length and would stay where it is.
size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Compares every translation with its own key, which is the English text. These texts are used as
// printf formats, where a wrong conversion makes the call read its arguments wrongly, and as
// labels, where a lost '&' takes away the keyboard access.
TEST(Catalogs, TranslationsKeepFormatsEscapesAndMnemonics) {
  for (const char* name : kCatalogs) {
    SCOPED_TRACE(name);
    const uitest::MoCatalog catalog = uitest::EmbeddedCatalog(name);
    ASSERT_TRUE(catalog.ok);
    for (const auto& [key, value] : catalog.entries) {
      // The header entry has no English text to be compared with.
      if (key.empty()) continue;
      SCOPED_TRACE(key);
      // Needed on its own: for a key such as "Backup", with no format, line break or mnemonic, an
      // empty translation would pass all the checks below.
      EXPECT_FALSE(value.empty());
      // The order counts as well as the kinds, since the arguments are passed in the order of the
      // English text. A translation of "%s partition %u by %s" must keep %s, %u, %s. Positional
      // forms do not pass either: "%1$s" is read as "%1$", which differs from "%s".
      EXPECT_EQ(Conversions(value), Conversions(key));
      // Only the number of breaks is compared, not their places, so a translation may divide its
      // sentences differently. A lone "\n" in place of "\r\n" is not counted and makes the numbers
      // differ.
      EXPECT_EQ(Count(value, "\r\n"), Count(key, "\r\n"));
      EXPECT_EQ(Count(value, "\t"), Count(key, "\t"));
      // Checked in one direction only, and without comparing the letter. A Chinese label can carry
      // the mnemonic as a Latin letter in brackets, such as "(&N)" for "&Next >".
      if (HasMnemonic(key)) {
        EXPECT_TRUE(HasMnemonic(value)) << "the mnemonic is lost: " << value;
      }
    }
  }
}

// Characters that exist in one script only, so that a text of the other
// script in a catalog shows.
const char* const kSimplifiedOnly[] = {"备", "盘", "区", "时", "间", "错", "误", "设", "择", "选", "项", "还",
                                       "图", "档", "这", "个", "们", "务", "动", "统", "计", "压", "缩", "验",
                                       "证", "确", "认", "将", "数", "录", "开", "关", "态", "总", "处", "请",
                                       "键", "钥", "码", "进", "级", "调", "试", "详", "细", "帮", "为", "与"};
// The entries follow the order of kSimplifiedOnly, each being the traditional form of the one at
// the same place: 備 for 备, 盤 for 盘. A character that both scripts use must not be added to either
// table, or a correct translation would be reported.
const char* const kTraditionalOnly[] = {"備", "盤", "區", "時", "間", "錯", "誤", "設", "擇", "選", "項", "還",
                                        "圖", "檔", "這", "個", "們", "務", "動", "統", "計", "壓", "縮", "驗",
                                        "證", "確", "認", "將", "數", "錄", "開", "關", "態", "總", "處", "請",
                                        "鍵", "鑰", "碼", "進", "級", "調", "試", "詳", "細", "幫", "為", "與"};

// Looks in each catalog for characters of the other script's table. Comparing bytes is enough,
// because in UTF-8 the bytes of one character cannot match in the middle of others. A wrong
// character that is not in the tables goes unnoticed.
TEST(Catalogs, EachCatalogIsWrittenInItsOwnScript) {
  struct Case {
    const char* catalog;
    const char* const* foreign;
    // The length travels with the pointer, since an array stored as a pointer no longer knows its
    // size.
    size_t foreignCount;
  };
  // The tables are crossed on purpose: the simplified catalog is searched for traditional
  // characters and the traditional one for simplified.
  for (const Case& c : {Case{"TROVEX_ZH_CN", kTraditionalOnly, std::size(kTraditionalOnly)},
                        Case{"TROVEX_ZH_TW", kSimplifiedOnly, std::size(kSimplifiedOnly)}}) {
    SCOPED_TRACE(c.catalog);
    const uitest::MoCatalog catalog = uitest::EmbeddedCatalog(c.catalog);
    ASSERT_TRUE(catalog.ok);
    for (const auto& [key, value] : catalog.entries) {
      if (key.empty()) continue;
      for (size_t i = 0; i < c.foreignCount; ++i) {
        EXPECT_EQ(value.find(c.foreign[i]), std::string::npos)
            << "\"" << c.foreign[i] << "\" of the other script in: " << value;
      }
    }
  }
}

// The translated texts of a source file: the string literal (adjacent ones
// joined, escapes decoded) in each _("...") and wxTRANSLATE("..."), outside
// comments. A call whose argument is not a literal is reported as "" with
// `literal` false, since no catalog check could see its text.
struct SourceText {
  // Counted from 1; the line of the call's opening parenthesis, which the failure messages show
  // behind the file's path.
  int line;
  // False as soon as the argument is anything other than string literals up to the closing
  // parenthesis, as in _(name) or _("Disk " + name).
  bool literal;
  // The decoded text as the program would pass it. For an argument that only begins with a literal
  // it holds that beginning: _("Disk " + name) leaves "Disk " here.
  std::string text;
};

// Makes one pass from left to right, where `i` is the next character to read and `line` its line.
// Comments, string literals and character literals are each consumed whole, so that a _( inside
// them is not taken for a call and a quote inside a comment does not open a literal.
std::vector<SourceText> TranslatedTexts(const std::string& code) {
  std::vector<SourceText> found;
  int line = 1;
  size_t i = 0;
  // Counts the newlines it passes, because a call may be spread over several lines and the main
  // loop resumes behind it without seeing them.
  auto skipSpace = [&](size_t at) {
    while (at < code.size() && std::isspace(static_cast<unsigned char>(code[at]))) {
      if (code[at] == '\n') ++line;
      ++at;
    }
    return at;
  };
  // Reads the literal starting at code[at] == '"' into `out`; the index after it.
  auto readLiteral = [&](size_t at, std::string* out) {
    // The first ++at steps over the opening quote. The loop stops on the closing quote or at the
    // end of the code.
    for (++at; at < code.size() && code[at] != '"'; ++at) {
      if (code[at] != '\\' || at + 1 >= code.size()) {
        *out += code[at];
        continue;
      }
      const char e = code[++at];
      switch (e) {
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case '0': *out += '\0'; break;
        default: *out += e; break;
      }
    }
    // For a literal that never closes this is one past code.size(). The callers compare with < or
    // >= before they read, so the scan just ends.
    return at + 1;
  };
  auto isIdentifier = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  while (i < code.size()) {
    const char c = code[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (code.compare(i, 2, "//") == 0) {
      // Stops on the newline, not behind it, so that the next round counts the line. A comment on
      // a last line without a newline ends the scan.
      i = code.find('\n', i);
      if (i == std::string::npos) break;
    } else if (code.compare(i, 2, "/*") == 0) {
      const size_t end = code.find("*/", i + 2);
      // The jump over the comment hides its newlines from the main loop, so they are counted here.
      // An unclosed comment gives npos, which min() cuts to the end of the code.
      for (size_t k = i; k < std::min(end, code.size()); ++k) line += code[k] == '\n';
      i = end == std::string::npos ? code.size() : end + 2;
    } else if (c == '"') {
      std::string ignored;
      // A literal outside a call is read only to find its end, with the same handling of escapes,
      // and its text is dropped.
      i = readLiteral(i, &ignored);
    } else if (c == '\'') {
      // Starts looking for the closing quote behind the character itself: 2 places on for a plain
      // one, 3 for an escaped one, so that the middle quote of '\'' is not taken as the end.
      // Without this branch the character '"' would open a string literal and swallow the code
      // after it.
      i = code.find('\'', i + (code[i + 1] == '\\' ? 3 : 2)) + 1;
    } else if (isIdentifier(c)) {
      // Names are read whole, so that the last character of my_ is not mistaken for the function
      // _.
      size_t end = i;
      while (end < code.size() && isIdentifier(code[end])) ++end;
      const std::string word = code.substr(i, end - i);
      i = end;
      if (word != "_" && word != "wxTRANSLATE") continue;
      size_t at = skipSpace(i);
      if (at >= code.size() || code[at] != '(') continue;
      SourceText text{line, true, ""};
      at = skipSpace(at + 1);
      // Covers _(name) and an empty _(). The call is still recorded, so that the test can report
      // where it stands.
      if (at >= code.size() || code[at] != '"') {
        text.literal = false;
      }
      while (at < code.size() && code[at] == '"') at = skipSpace(readLiteral(at, &text.text));
      // Adjacent literals have been joined by now, so anything but the closing parenthesis means
      // that the text is completed at run time, or that more arguments follow.
      if (text.literal && (at >= code.size() || code[at] != ')')) text.literal = false;
      found.push_back(text);
      // Goes on where reading stopped, so an argument that is no literal is scanned itself: in
      // _(full ? _("Full") : _("Brief")) the outer call is reported as not literal and both inner
      // texts are still found.
      i = at;
    } else {
      ++i;
    }
  }
  return found;
}

// Tries the scanner on a small sample, since EveryTextTheSourcesTranslateIsAKey is only as good as
// what the scanner finds.
TEST(Catalogs, SourceScannerFindsTranslatedLiterals) {
  const std::string code =
      "// _(\"in a comment\")\n"
      "auto a = _(\"Backup\"); auto b = wxTRANSLATE( \"Disk \" \"%u\" );\n"
      "/* _(\"also a comment\") */ auto c = my_(\"not ours\");\n"
      "auto d = _(\"All data on \\r\\n\\t%s\");\n"
      "auto e = _(name); auto f = \"_(\\\"inside a literal\\\")\"; char g = '\"';\n";
  const std::vector<SourceText> texts = TranslatedTexts(code);
  // Two texts from the second line, one from the fourth and _(name) from the fifth. The two
  // comments, my_ and the _( inside a string literal must add nothing.
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0].text, "Backup");
  EXPECT_EQ(texts[0].line, 2);
  EXPECT_EQ(texts[1].text, "Disk %u");
  EXPECT_EQ(texts[2].text, "All data on \r\n\t%s");
  EXPECT_EQ(texts[2].line, 4);
  EXPECT_FALSE(texts[3].literal);
}

// Scans the sources themselves, so a new _("...") without a catalog entry fails here even if
// nobody added it to kWindowTexts. One catalog is enough, as BothHoldTheSameKeysInMsgfmtsLayout
// compares the keys of the two.
TEST(Catalogs, EveryTextTheSourcesTranslateIsAKey) {
  const uitest::MoCatalog catalog = uitest::EmbeddedCatalog("TROVEX_ZH_CN");
  ASSERT_TRUE(catalog.ok);
  size_t checked = 0;
  // Only .cpp and .h files below these two folders are read; a translated text anywhere else is
  // not seen by this test.
  for (const char* folder : {"ui", "resources"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(testsupport::SourceDir() + "/" + folder)) {
      const std::string extension = entry.path().extension().string();
      if (extension != ".cpp" && extension != ".h") continue;
      std::ifstream in(entry.path());
      std::stringstream code;
      // The file is scanned as one string because calls, joined literals and comments may run over
      // several lines.
      code << in.rdbuf();
      for (const SourceText& text : TranslatedTexts(code.str())) {
        SCOPED_TRACE(entry.path().string() + ":" + std::to_string(text.line));
        ++checked;
        // This check is needed beside the next one: _(name) yields an empty text, and the empty
        // key exists in the catalog as its header, so the lookup alone would pass.
        EXPECT_TRUE(text.literal) << "translate a literal, so that its catalog entry can be checked";
        EXPECT_EQ(catalog.entries.count(text.text), 1u) << "not in the catalogs: \"" << text.text << "\"";
      }
    }
  }
  // The number is printed and not checked. It lets a reader of the log notice when the scan
  // suddenly finds far fewer texts, or none.
  std::printf("%zu translated texts checked\n", checked);
}

}  // namespace
