/*
 * Builds display strings from plain values and descriptors and keeps no state of its own. Small
 * pieces feed larger ones: FormatSize and FormatVolumeName go into FormatPartitionText, which
 * FormatBackupPartitionText extends, and ImageTaskResultText falls back on TaskResultText.
 * Translated words are looked up during the call, so a text follows the language in force at that
 * moment. A translated format must keep placeholders that match the arguments' types.
 */
#include "ui/controls/display_texts.h"

#include <wx/translation.h>

#include "engine/task_result.h"
#include "platform/time.h"

namespace {

constexpr UINT64 kUnknownSize = 0xFFFFFFFFFFFFFFFFull;
constexpr DWORD kVolumeLayoutStyle = 0xFFFFFFFFu;  // the one-entry layout of a volume image

// |value| without the overflow of -INT64_MIN.
UINT64 Magnitude(INT64 value) {
  // The cast turns -5 into 2^64 - 5, and 0 minus that wraps round to 5; INT64_MIN comes out as
  // 2^63.
  return value < 0 ? 0 - static_cast<UINT64>(value) : static_cast<UINT64>(value);
}

}  // namespace

const wchar_t* FileSystemKindName(DWORD fileSystemKind) {
  static const wchar_t* const kNames[] = {L"N/A", L"RAW", L"FAT", L"FAT32", L"NTFS"};
  // The code is the index, so the order of kNames is fixed by the codes, and the bound must change
  // along with the table.
  return fileSystemKind < 5 ? kNames[fileSystemKind] : L"N/A";
}

const wchar_t* PartitionStyleName(DWORD partitionStyle) {
  if (partitionStyle == 0) return L"MBR";
  if (partitionStyle == 1) return L"GPT";
  return L"N/A";
}

wxString PartitionFileSystemText(const std::wstring& name) {
  return name.empty() || name == L"Unknown" ? _("Unknown") : wxString(name);
}

// Both branches are references to stored strings, so no temporary is made; a wxString value in one
// of them would leave the caller with a dangling reference.
const wxString& YesNoText(bool yes) { return yes ? _("Yes") : _("No"); }

wxString FormatSize(UINT64 bytes) {
  // Tested first, or the marker would be printed as a huge number of GB.
  if (bytes == kUnknownSize) return _("N/A");
  if (bytes < 1024) return wxString::Format("%lld Bytes", static_cast<long long>(bytes));
  // Adding half a unit before the shift rounds to nearest: 1536 bytes give 2048 >> 10, which is 2
  // KB. The unit is chosen before rounding, so 1048575 bytes read 1024 KB.
  if (bytes < 0x100000) return wxString::Format("%lld KB", static_cast<long long>((bytes + 512) >> 10));
  if (bytes < 0x40000000) return wxString::Format("%lld MB", static_cast<long long>((bytes + 0x80000) >> 20));
  // The part below one GB, rounded to whole MiB, becomes tenths: for 1.5 GB it is 512 MiB, and
  // (5120 + 512) >> 10 is 5.
  const UINT64 mib = ((bytes & 0x3FFFFFFF) + 0x80000) >> 20;
  UINT64 tenths = (10 * mib + 512) >> 10;
  UINT64 whole = bytes >> 30;
  // Rounding can reach ten tenths, which carry into the whole part: 1 GB and 973 MiB give (9730 +
  // 512) >> 10 = 10 and read 2.0 GB, not 1.10 GB.
  if (tenths >= 10) {
    whole += tenths / 10;
    tenths %= 10;
  }
  return wxString::Format("%lld.%d GB", static_cast<long long>(whole), static_cast<int>(tenths));
}

wxString FormatMegabytes(UINT64 bytes) {
  // (bytes + 0x80000) >> 20 without wrapping near the top of the range.
  const UINT64 mib = (bytes >> 20) + ((bytes >> 19) & 1);
  return wxString::Format("%u MB", static_cast<unsigned>(static_cast<DWORD>(mib)));
}

wxString FormatVolumeName(const std::wstring& mountPath, const std::wstring& label) {
  if (mountPath.empty()) return wxString::Format("%s ", wxString(label));
  std::wstring shown = mountPath;
  if (shown.back() == L'\\') shown.pop_back();
  return wxString::Format(_("%s (%s)"), wxString(label), wxString(shown));
}

wxString FormatPartitionNumber(const PartitionDesc& p) {
  return wxString::Format(_("Partition %u"), static_cast<unsigned>(p.Index));
}

wxString FormatPartitionText(const PartitionDesc& p) {
  const wxString size = FormatSize(static_cast<UINT64>(p.Entry.PartitionLength.QuadPart));
  if (p.Volume != nullptr) {
    // A volume without a mount path reads "Label ", one without a label
    // " (D:)": neither blank stands beside a comma. One with neither (a
    // volume without a letter) has no name to show, not an empty one. A
    // letter alone follows the number as a label's letter follows the label.
    wxString name = FormatVolumeName(p.Volume->MountPath, p.Volume->Label);
    name.Trim().Trim(false);
    const wxString kind(FileSystemKindName(p.Volume->FileSystemKind));
    const unsigned index = static_cast<unsigned>(p.Index);
    // Reuses the format of a partition without a volume and adds the file system, as in "Partition
    // 3, 500 MB, NTFS".
    if (name.empty()) return wxString::Format(_("Partition %u, %s"), index, size) + _(", ") + kind;
    // A label made only of blanks counts as none, giving for example "Partition 2 (D:), 1.5 GB,
    // NTFS".
    if (wxString(p.Volume->Label).Trim().Trim(false).empty())
      return wxString::Format(_("Partition %u %s, %s, %s"), index, name, size, kind);
    return wxString::Format(_("Partition %u, %s, %s, %s"), index, name, size, kind);
  }
  wxString text = wxString::Format(_("Partition %u, %s"), static_cast<unsigned>(p.Index), size);
  if (p.Type == PT_EXTENDED) text << _(", ") << _("Extended");
  return text;
}

wxString FormatBackupPartitionText(const PartitionDesc& p, bool backedUp) {
  wxString text = FormatPartitionText(p);
  // The partitions inside an extended one carry their own note, so the container gets none.
  if (!backedUp && p.Type != PT_EXTENDED) text << _("(Not backed up)");
  return text;
}

wxString FormatDiskNumber(const DiskDesc& d) {
  if (d.Number < 0) return wxString(d.Description);
  return wxString::Format(_("Disk %u"), static_cast<unsigned>(d.Number));
}

wxString FormatDiskName(const DiskDesc& d) {
  if (d.Number < 0) return wxString(d.Description);
  return wxString::Format(_("Disk %u, %s"), static_cast<unsigned>(d.Number), wxString(d.Description));
}

wxString FormatDiskText(const DiskDesc& d) {
  const wxString size = FormatSize(d.Length);
  // Translated, so that the comma is the language's own.
  if (d.Number < 0) return wxString::Format(_("%s, %s"), wxString(d.Description), size);
  return wxString::Format(_("Disk %u, %s, %s"), static_cast<unsigned>(d.Number), wxString(d.Description), size);
}

wxString FormatDiskLayoutText(const DiskDesc& d) {
  const wxString size = FormatSize(d.Length);
  // 2 is neither the MBR nor the GPT code, so a disk without a layout reads "N/A layout". Empty()
  // has to be asked before the layout pointer is followed.
  const DWORD style = d.Layout.Empty() ? 2 : d.Layout.layout->PartitionStyle;
  const wxString styleName = PartitionStyleName(style);
  // The layout of a volume image names no partition style, so that part of the text is left out.
  if (d.Number < 0 && !d.Layout.Empty() && style == kVolumeLayoutStyle)
    return wxString::Format(_("%s, %s"), wxString(d.Description), size);
  if (d.Number < 0) return wxString::Format(_("%s, %s, %s layout"), wxString(d.Description), size, styleName);
  return wxString::Format(_("Disk %u, %s, %s, %s layout"), static_cast<unsigned>(d.Number), wxString(d.Description),
                          size, styleName);
}

wxString FormatFileTime(const FILETIME& time) {
  SYSTEMTIME utc{}, t{};
  // The offset in force at that time, so a summer backup reads in summer time all year.
  if (!FileTimeToSystemTime(&time, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &t)) t = SYSTEMTIME{};
  // If either conversion failed, t is all zeros and the text is "   0-00-00 00:00:00", the year
  // being padded with blanks.
  return wxString::Format("%4d-%02d-%02d %02d:%02d:%02d", static_cast<int>(t.wYear), static_cast<int>(t.wMonth),
                          static_cast<int>(t.wDay), static_cast<int>(t.wHour), static_cast<int>(t.wMinute),
                          static_cast<int>(t.wSecond));
}

wxString ImageKindText(bool differential) { return differential ? _("Differential") : _("Full"); }

wxString FormatVolumeLocation(const std::vector<VolumeExtent>& extents) {
  wxString text = _("Disk ");
  bool written = false;
  for (size_t i = 0; i < extents.size(); ++i) {
    bool seen = false;
    // Names a disk once, at its first extent: extents on disks 0, 1 and 0 read "Disk 0, 1".
    for (size_t j = 0; j < i && !seen; ++j) seen = extents[j].DiskNumber == extents[i].DiskNumber;
    if (seen) continue;
    if (written) text << _(", ");
    text << wxString::Format("%u", static_cast<unsigned>(extents[i].DiskNumber));
    written = true;
  }
  return text;
}

wxString FormatResizeStep(const ResizeOperation& op) {
  const unsigned index = op.partitionOrdinal;
  wxString text;
  // A move and a size change are independent, and the text may hold both: "Move partition 2
  // forwards by 100 MB, Shrink partition 2 by 50 MB". With both at zero it stays empty. Forwards
  // means a negative offset.
  if (op.moveOffset != 0) {
    const wxString amount = FormatMegabytes(Magnitude(op.moveOffset));
    text = op.moveOffset < 0 ? wxString::Format(_("Move partition %u forwards by %s"), index, amount)
                             : wxString::Format(_("Move partition %u backwards by %s"), index, amount);
  }
  if (op.sizeChange != 0) {
    const wxString& word = op.sizeChange < 0 ? _("Shrink") : _("Grow");
    const wxString piece =
        wxString::Format(_("%s partition %u by %s"), word, index, FormatMegabytes(Magnitude(op.sizeChange)));
    if (!text.empty()) text << _(", ");
    text << piece;
  }
  return text;
}

wxString TaskResultText(DWORD result) {
  if (result == 0) return _("Success");
  if (result == TASK_RESULT_USER_ABORT) return _("User abort");
  // Any code not recognised above counts as a failure.
  return _("Failure");
}

wxString ImageTaskResultText(DWORD result) {
  // Tested here because TaskResultText has no wording of its own for a wrong key.
  if (result == TASK_RESULT_INVALID_KEY) return _("Invalid encryption key");
  return TaskResultText(result);
}
