// The display texts in English (no catalog loaded), as tables: sizes at the
// edges of their units, megabytes, volume names, partition and disk texts
// for live disks and disks described from images, times in two time zones,
// planned resizes, result codes and the name tables.
#include "ui/controls/display_texts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>

#include <wx/arrstr.h>
#include <wx/translation.h>

#include "resources/resources.h"
#include "support/time_zone.h"

namespace {

// Converts to UTF-8 bytes, so that results compare with plain char literals, the Chinese ones
// below included, and a failure prints readable text.
std::string Text(const wxString& s) { return s.utf8_string(); }

// The unit is chosen from the exact byte count and only then is the number rounded, so the last
// value of a unit can read 1024: 1048575 bytes are still below 1 MiB and show as "1024 KB". Bytes
// to MB round to the nearest whole, halves up: 1535 / 1024 is 1.499 and gives 1, 1536 / 1024 is
// 1.5 and gives 2. From 1 GiB on there is one decimal. All bits set means an unknown size, while
// the value one below it is still formatted as a number.
TEST(DisplayTextsTest, SizesAtTheEdgesOfTheirUnits) {
  const struct {
    UINT64 bytes;
    const char* text;
  } cases[] = {
      {0, "0 Bytes"},
      {1023, "1023 Bytes"},
      {1024, "1 KB"},
      {1535, "1 KB"},
      {1536, "2 KB"},
      {1048575, "1024 KB"},
      {0x100000, "1 MB"},
      {0x3FFFFFFF, "1024 MB"},
      {0x40000000, "1.0 GB"},
      {0x60000000, "1.5 GB"},
      {0x80000000ull - 0x100000, "2.0 GB"},
      {0x80000000ull - 0x80000, "2.0 GB"},
      {0x40000000ull + (972ull << 20), "1.9 GB"},  // tenths rounded: 972 MiB is 0.949 GiB
      {0x40000000ull + (973ull << 20), "2.0 GB"},
      {20ull << 30, "20.0 GB"},
      {0xFFFFFFFFFFFFFFFEull, "17179869184.0 GB"},
      {0xFFFFFFFFFFFFFFFFull, "N/A"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(FormatSize(c.bytes)), c.text) << c.bytes;
  // FormatMegabytes keeps to MB whatever the size. It rounds to the nearest, so 0x7FFFF, one byte
  // short of half a MiB, gives 0 and 0x80000 gives 1. All bits set is no marker here as it is in
  // FormatSize: it rounds to 2^44 MiB, whose low 32 bits are zero.
  const struct {
    UINT64 bytes;
    const char* text;
  } megabytes[] = {
      {0, "0 MB"},
      {0x7FFFF, "0 MB"},
      {0x80000, "1 MB"},
      {100ull << 20, "100 MB"},
      {(0x100000000ull << 20) + (5ull << 20), "5 MB"},  // cut to 32 bits
      {0xFFFFFFFFFFFFFFFFull, "0 MB"},                  // no wrap before the cut
  };
  for (const auto& c : megabytes) EXPECT_EQ(Text(FormatMegabytes(c.bytes)), c.text) << c.bytes;
}

TEST(DisplayTextsTest, NameTablesAndVolumeNames) {
  // The index is the file system kind, and the loop runs one past the last named kind, so 5 checks
  // the first value outside the table. Kinds 2 and 4 return below as FAT and NTFS.
  const char* kinds[] = {"N/A", "RAW", "FAT", "FAT32", "NTFS", "N/A"};
  for (DWORD k = 0; k < 6; ++k) EXPECT_EQ(Text(FileSystemKindName(k)), kinds[k]);
  EXPECT_EQ(Text(FileSystemKindName(0xFFFFFFFFu)), "N/A");
  EXPECT_EQ(Text(PartitionStyleName(0)), "MBR");
  EXPECT_EQ(Text(PartitionStyleName(1)), "GPT");
  EXPECT_EQ(Text(PartitionStyleName(2)), "N/A");
  EXPECT_EQ(Text(PartitionStyleName(0xFFFFFFFFu)), "N/A");
  // The space between label and mount path stays even when one of them is empty, which leaves
  // "Data " with a trailing space and " (D:)" with a leading one. Only the path's last backslash
  // is dropped; those inside a folder mount path remain.
  EXPECT_EQ(Text(FormatVolumeName(L"", L"Data")), "Data ");
  EXPECT_EQ(Text(FormatVolumeName(L"D:\\", L"")), " (D:)");
  EXPECT_EQ(Text(FormatVolumeName(L"C:\\", L"System")), "System (C:)");
  EXPECT_EQ(Text(FormatVolumeName(L"C:\\mnt\\data\\", L"Data")), "Data (C:\\mnt\\data)");
  EXPECT_EQ(Text(YesNoText(true)), "Yes");
  EXPECT_EQ(Text(YesNoText(false)), "No");
}

// Sets Index and leaves Entry.PartitionNumber alone, since the number in the texts comes from
// Index. Without a volume the texts have neither a name nor a file system.
PartitionDesc Partition(int type, DWORD index, UINT64 length, const VolumeDesc* volume = nullptr) {
  PartitionDesc p;
  p.Type = type;
  p.Index = index;
  p.Entry.PartitionLength.QuadPart = static_cast<LONGLONG>(length);
  p.Volume = volume;
  return p;
}

TEST(DisplayTextsTest, PartitionTexts) {
  VolumeDesc ntfs;
  ntfs.MountPath = L"C:\\";
  ntfs.Label = L"System";
  ntfs.FileSystemKind = 4;
  VolumeDesc odd;
  odd.Label = L"Odd";
  odd.FileSystemKind = 9;
  const PartitionDesc extended = Partition(PT_EXTENDED, 3, 20ull << 30);
  const PartitionDesc primary = Partition(PT_PRIMARY, 1, 100ull << 20, &ntfs);
  const PartitionDesc bare = Partition(PT_LOGICAL, 12, 1536);
  const PartitionDesc unknown = Partition(PT_PRIMARY, 2, 0x40000000, &odd);
  // A FAT volume with a letter and no label, and one with neither (a
  // system volume mounted without a letter).
  VolumeDesc unlabelled;
  unlabelled.MountPath = L"D:\\";
  unlabelled.FileSystemKind = 2;
  VolumeDesc nameless;
  nameless.FileSystemKind = 2;
  const PartitionDesc lettered = Partition(PT_PRIMARY, 4, 8ull << 20, &unlabelled);
  const PartitionDesc unnamed = Partition(PT_PRIMARY, 5, 8ull << 20, &nameless);
  // Parts that are missing take their comma with them: the bare partition goes straight from
  // number to size. A letter without a label follows the number after a space, "Partition 4 (D:)",
  // but a label makes the name a part of its own, "Partition 1, System (C:)". A kind outside the
  // table, 9 here, still shows as "N/A".
  const struct {
    const PartitionDesc& p;
    const char *number, *text, *notBackedUp;
  } cases[] = {
      {extended, "Partition 3", "Partition 3, 20.0 GB, Extended", "Partition 3, 20.0 GB, Extended"},
      {primary, "Partition 1", "Partition 1, System (C:), 100 MB, NTFS", "Partition 1, System (C:), 100 MB, NTFS(Not backed up)"},
      {bare, "Partition 12", "Partition 12, 2 KB", "Partition 12, 2 KB(Not backed up)"},
      {unknown, "Partition 2", "Partition 2, Odd, 1.0 GB, N/A", "Partition 2, Odd, 1.0 GB, N/A(Not backed up)"},
      {lettered, "Partition 4", "Partition 4 (D:), 8 MB, FAT", "Partition 4 (D:), 8 MB, FAT(Not backed up)"},
      {unnamed, "Partition 5", "Partition 5, 8 MB, FAT", "Partition 5, 8 MB, FAT(Not backed up)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Text(FormatPartitionNumber(c.p)), c.number);
    EXPECT_EQ(Text(FormatPartitionText(c.p)), c.text);
    // The flag says whether the image holds the partition. With false the note is appended without
    // a space before it, except on the extended partition, whose two expected texts are therefore
    // equal.
    EXPECT_EQ(Text(FormatBackupPartitionText(c.p, true)), c.text);
    EXPECT_EQ(Text(FormatBackupPartitionText(c.p, false)), c.notBackedUp);
  }
}

// The style has two special values: -2 leaves the layout holder empty, and -1 is stored as
// 0xFFFFFFFF. The check inside is an EXPECT because a fatal ASSERT cannot be used in a function
// that returns a value.
DiskDesc Disk(int number, const wchar_t* description, UINT64 length, int style) {
  DiskDesc d;
  d.Number = number;
  d.Description = description;
  d.Length = length;
  if (style != -2) {
    EXPECT_EQ(d.Layout.Allocate(0), 0u);
    d.Layout.layout->PartitionStyle = static_cast<DWORD>(style);
  }
  return d;
}

TEST(DisplayTextsTest, DiskTextsForLiveDisksAndDisksFromImages) {
  // Must stay equal to the -2 that Disk() compares with, or a layout would be allocated and the
  // empty holder would go untested.
  constexpr int kNoLayout = -2;
  // Each column extends the one before it: number, then description, then size, then layout. With
  // number -1 the description stands in for the number and is not repeated in the name. Style 2
  // reads "N/A layout", while -1 drops the layout part altogether.
  const struct {
    DiskDesc disk;
    const char *number, *name, *text, *layout;
  } cases[] = {
      {Disk(0, L"Trovex Disk", 1ull << 30, 0), "Disk 0", "Disk 0, Trovex Disk", "Disk 0, Trovex Disk, 1.0 GB",
       "Disk 0, Trovex Disk, 1.0 GB, MBR layout"},
      {Disk(7, L"Stick", 64ull << 20, 1), "Disk 7", "Disk 7, Stick", "Disk 7, Stick, 64 MB",
       "Disk 7, Stick, 64 MB, GPT layout"},
      {Disk(2, L"Blank", 16ull << 20, 2), "Disk 2", "Disk 2, Blank", "Disk 2, Blank, 16 MB",
       "Disk 2, Blank, 16 MB, N/A layout"},
      // A disk described from an image has no number: never 4294967295.
      {Disk(-1, L"Backed up disk", 3ull << 30, 1), "Backed up disk", "Backed up disk", "Backed up disk, 3.0 GB",
       "Backed up disk, 3.0 GB, GPT layout"},
      {Disk(-1, L"Backed up volume", 3ull << 30, -1), "Backed up volume", "Backed up volume",
       "Backed up volume, 3.0 GB", "Backed up volume, 3.0 GB"},
      // An empty layout holder is never read.
      {Disk(-1, L"Backed up disk", 1024, kNoLayout), "Backed up disk", "Backed up disk", "Backed up disk, 1 KB",
       "Backed up disk, 1 KB, N/A layout"},
      {Disk(1, L"Gone", 0, kNoLayout), "Disk 1", "Disk 1, Gone", "Disk 1, Gone, 0 Bytes",
       "Disk 1, Gone, 0 Bytes, N/A layout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Text(FormatDiskNumber(c.disk)), c.number);
    EXPECT_EQ(Text(FormatDiskName(c.disk)), c.name);
    EXPECT_EQ(Text(FormatDiskText(c.disk)), c.text);
    EXPECT_EQ(Text(FormatDiskLayoutText(c.disk)), c.layout);
  }
}

// A FILETIME counts 100 ns ticks from 1601, and 11644473600 is the number of seconds from then to
// 1970. Second 0 thus becomes 116444736000000000 ticks, split into high half 0x019DB1DE and low
// half 0xD53E8000.
FILETIME FileTimeOf(std::time_t seconds) {
  const UINT64 ticks = (static_cast<UINT64>(seconds) + 11644473600ull) * 10000000ull;
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// A time shows with the offset its zone had at that time: Berlin is CET +1 in
// winter and CEST +2 in summer, Sydney AEDT +11 in January and AEST +10 in
// July, whatever the season when the list is shown.
TEST(DisplayTextsTest, FileTimesInLocalTime) {
  // In a POSIX zone string the sign is reversed: "CET-1" lies one hour east of UTC, so 22:13:20
  // becomes 23:13:20. The named zones carry daylight saving rules, which is why the same two
  // instants are checked in both hemispheres.
  const struct {
    const char* zone;
    std::time_t at;
    const char* text;
  } cases[] = {
      {"UTC0", 1700000000, "2023-11-14 22:13:20"},
      {"CET-1", 1700000000, "2023-11-14 23:13:20"},
      {"UTC0", 0, "1970-01-01 00:00:00"},
      {"UTC0", 951782400, "2000-02-29 00:00:00"},
      {"Europe/Berlin", 1705320000, "2024-01-15 13:00:00"},  // 2024-01-15 12:00 UTC
      {"Europe/Berlin", 1721044800, "2024-07-15 14:00:00"},  // 2024-07-15 12:00 UTC
      {"Australia/Sydney", 1705320000, "2024-01-15 23:00:00"},
      {"Australia/Sydney", 1721044800, "2024-07-15 22:00:00"},
  };
  testsupport::ScopedTimeZone zone("UTC0");
  for (const auto& c : cases) {
    // Has to come before the formatting, because FormatFileTime gets no zone as an argument.
    zone.Set(c.zone);
    EXPECT_EQ(Text(FormatFileTime(FileTimeOf(c.at))), c.text) << c.zone;
  }
}

TEST(DisplayTextsTest, ImageKindsLocationsAndResults) {
  EXPECT_EQ(Text(ImageKindText(true)), "Differential");
  EXPECT_EQ(Text(ImageKindText(false)), "Full");
  // The first field of an extent is its disk number. Numbers appear in order of first use and
  // without repeats, not sorted: disks 1, 0, 1, 2 give "Disk 1, 0, 2". No extents leave just the
  // prefix with its space.
  const struct {
    std::vector<VolumeExtent> extents;
    const char* text;
  } locations[] = {
      {{}, "Disk "},
      {{{0, 1048576, 1}}, "Disk 0"},
      {{{0, 1048576, 1}, {1, 0, 1}}, "Disk 0, 1"},
      {{{1, 0, 1}, {0, 0, 1}, {1, 5, 1}, {2, 0, 1}}, "Disk 1, 0, 2"},
  };
  for (const auto& c : locations) EXPECT_EQ(Text(FormatVolumeLocation(c.extents)), c.text);
  // Both functions know success and the user's abort; only the image variant has a text of its own
  // for 0x70000013. Other codes, including the neighbouring 0x70000000, fall back to "Failure".
  const struct {
    DWORD code;
    const char *task, *image;
  } results[] = {
      {0, "Success", "Success"},
      {0x70000001, "User abort", "User abort"},
      {0x70000013, "Failure", "Invalid encryption key"},
      {0x70000000, "Failure", "Failure"},
      {87, "Failure", "Failure"},
  };
  for (const auto& c : results) {
    EXPECT_EQ(Text(TaskResultText(c.code)), c.task) << c.code;
    EXPECT_EQ(Text(ImageTaskResultText(c.code)), c.image) << c.code;
  }
}

ResizeOperation Step(DWORD ordinal, INT64 move, INT64 change) {
  ResizeOperation op;
  op.partitionOrdinal = ordinal;
  op.partitionNumber = 99;  // the text names the ordinal, not the number
  op.moveOffset = move;
  op.sizeChange = change;
  return op;
}

// The sign picks the word and the magnitude is rounded as in FormatMegabytes. A negative move
// reads "forwards", a positive one "backwards". A part is left out only when its value is exactly
// zero: a move of 0x7FFFF bytes is still named, as 0 MB.
TEST(DisplayTextsTest, ResizeSteps) {
  constexpr INT64 MiB = 1 << 20;
  // This value has no positive counterpart in INT64, so a plain signed negation would overflow;
  // the magnitude needs unsigned arithmetic.
  constexpr INT64 kMin = std::numeric_limits<INT64>::min();
  const struct {
    ResizeOperation op;
    const char* text;
  } cases[] = {
      {Step(2, -100 * MiB, 50 * MiB), "Move partition 2 forwards by 100 MB, Grow partition 2 by 50 MB"},
      {Step(2, 0, 0), ""},
      {Step(3, 0, -MiB), "Shrink partition 3 by 1 MB"},
      {Step(4, 7 * MiB, 0), "Move partition 4 backwards by 7 MB"},
      {Step(5, 0x7FFFF, -0x80000), "Move partition 5 backwards by 0 MB, Shrink partition 5 by 1 MB"},
      // |INT64_MIN| is 2^63 bytes, 2^43 MiB, 0 once cut to 32 bits.
      {Step(6, kMin, kMin), "Move partition 6 forwards by 0 MB, Shrink partition 6 by 0 MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(FormatResizeStep(c.op)), c.text);
}

// The program's Simplified Chinese catalog, from the resources, for the
// domain "trovex".
class ResourceCatalogLoader : public wxTranslationsLoader {
 public:
  wxMsgCatalog* LoadCatalog(const wxString& domain, const wxString& lang) override {
    TrxResource resource{};
    if (domain != "trovex" || lang != "zh_CN" || !TrxFindResource("TROVEX_ZH_CN", &resource)) return nullptr;
    // The buffer only points at the resource's bytes and does not free them.
    wxScopedCharBuffer data = wxScopedCharBuffer::CreateNonOwned(reinterpret_cast<const char*>(resource.data),
                                                                 resource.size);
    return wxMsgCatalog::CreateFromData(data, domain);
  }
  wxArrayString GetAvailableTranslations(const wxString&) const override { return wxArrayString(1, "zh_CN"); }
};

// wxTranslations::Set and SetLoader take ownership, hence the bare new without a delete. The
// loader and language must be in place before AddCatalog, which uses both to find the catalog.
TEST(DisplayTextsTest, TranslatedFormatsAreFilledAndFixedOnesStay) {
  auto* translations = new wxTranslations;
  wxTranslations::Set(translations);
  translations->SetLoader(new ResourceCatalogLoader);
  translations->SetLanguage("zh_CN");
  ASSERT_TRUE(translations->AddCatalog("trovex"));
  DiskDesc live = Disk(0, L"Trovex Disk", 1ull << 30, 0);
  DiskDesc image = Disk(-1, L"Backed up disk", 1ull << 30, 0);
  EXPECT_EQ(Text(FormatDiskText(live)), "磁盘 0，Trovex Disk，1.0 GB");
  // The caller's description as it stands, with the language's own comma.
  EXPECT_EQ(Text(FormatDiskText(image)), "Backed up disk，1.0 GB");
  EXPECT_EQ(Text(FormatPartitionText(Partition(PT_PRIMARY, 2, 1536))), "分区 2，2 KB");
  // A volume with a letter and no label, and one with both.
  VolumeDesc lettered;
  lettered.MountPath = L"D:\\";
  lettered.FileSystemKind = 2;
  EXPECT_EQ(Text(FormatPartitionText(Partition(PT_PRIMARY, 2, 8ull << 20, &lettered))), "分区 2 (D:)，8 MB，FAT");
  // With a label the volume name moves from behind the number to a part of its own, after the
  // full-width comma of the translated format.
  lettered.Label = L"Data";
  EXPECT_EQ(Text(FormatPartitionText(Partition(PT_PRIMARY, 2, 8ull << 20, &lettered))), "分区 2，Data (D:)，8 MB，FAT");
  EXPECT_EQ(Text(FormatSize(0xFFFFFFFFFFFFFFFFull)), "不适用");
  EXPECT_EQ(Text(FormatSize(1023)), "1023 Bytes");
  EXPECT_EQ(Text(FileSystemKindName(3)), "FAT32");
  // Deletes the translations and returns the process to English, which the other tests here
  // expect. The check after it shows that the texts are looked up on each call and not kept from
  // the first one.
  wxTranslations::Set(nullptr);
  EXPECT_EQ(Text(FormatDiskText(live)), "Disk 0, Trovex Disk, 1.0 GB");
}

}  // namespace
