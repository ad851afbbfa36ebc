/*
 * Builds the drive layout a restore may write and refuses one that would damage data.
 * ReplayPlannedLayout plays the changes on a private copy, then runs ValidateReplayedLayout and
 * CheckShrinkThenMove, and fills its output only after both return 0. The validator sorts the used
 * entries into data, container and link spans, tests each entry alone, then tests the spans
 * against each other. The order matters: the later comparisons and the walk over the extended boot
 * records rely on the positive, in-range extents and the single container established earlier.
 */
#include "engine/layout_replay_check.h"

#include <algorithm>

#include "engine/layout_replay.h"
#include "platform/errors.h"
#include "storage/drive_layout_holder.h"
#include "storage/trace_log.h"

namespace {

constexpr const WCHAR* kTag = L"ImageOps";
// 16384 bytes, which is 32 sectors of 512 bytes or 4 sectors of 4096.
constexpr ULONGLONG kGptEntryArrayBytes = 128 * 128;

enum class EntryKind { Unused, Data, Container, Link };

// A half-open byte range: end is the first byte after the partition. index is the entry's position
// in the record, kept here so that a refusal can still name the entry after the spans have been
// sorted.
struct Span {
  ULONGLONG start;
  ULONGLONG end;
  DWORD index;
};

// Either field is enough, so an entry with a length but a start of 0 counts as used and is refused
// later instead of being skipped.
bool IsUsed(const PARTITION_INFORMATION_EX& entry) {
  return entry.StartingOffset.QuadPart != 0 || entry.PartitionLength.QuadPart != 0;
}

// The position decides between the two container kinds: in the first four slots it is the extended
// partition itself, from index 4 on it is a link to the next group. isGpt is tested first so that
// the Mbr fields of a GPT entry are not read.
EntryKind KindOf(bool isGpt, DWORD index, const PARTITION_INFORMATION_EX& entry) {
  if (!IsUsed(entry)) {
    return EntryKind::Unused;
  }
  if (isGpt || !IsMbrContainerType(entry.Mbr.PartitionType)) {
    return EntryKind::Data;
  }
  return index < 4 ? EntryKind::Container : EntryKind::Link;
}

// Neighbours that only touch do not overlap: a partition ending at byte 1048576 and one starting
// there pass.
bool Overlap(const Span& a, const Span& b) { return a.start < b.end && b.start < a.end; }

bool Inside(const Span& inner, const Span& outer) { return inner.start >= outer.start && inner.end <= outer.end; }

// Returns its code so that a check can refuse in one statement. The refusal keeps the pointer why,
// not a copy of the text, so pass only strings that live as long as the program.
DWORD Refuse(DWORD index, const WCHAR* why, LayoutRefusal* refusal = nullptr, DWORD other = ~0u) {
  Trace(kTag, TRACE_ERROR, L"Replayed layout refused, entry %u: %s\n", index, why);
  // Replaces the whole record, which also sets needs back to 0; a caller that has a value for
  // needs must set it after this call.
  if (refusal != nullptr) *refusal = LayoutRefusal{index, other, why};
  return ERROR_INVALID_PARAMETER;
}

// Each extended boot record takes a sector of its own: the first at the
// extended partition's start, each further one where the link before it
// points. It must lie in front of its logical partition and inside no
// partition, or writing it would overwrite that partition's first sector.
DWORD CheckLinkRecords(const DRIVE_LAYOUT_INFORMATION_EX* layout, const std::vector<Span>& data,
                       LayoutRefusal* refusal) {
  const DWORD count = layout->PartitionCount;
  ULONGLONG record = 0;
  bool found = false;
  for (DWORD i = 0; i < count && i < 4; ++i) {
    if (KindOf(false, i, layout->PartitionEntry[i]) == EntryKind::Container) {
      record = static_cast<ULONGLONG>(layout->PartitionEntry[i].StartingOffset.QuadPart);
      found = true;
    }
  }
  // Each group of four describes one extended boot record. With the container at sector 2048,
  // group 4 is checked against record 2048; if its link starts at sector 10000, group 8 is checked
  // against 10000. A group without a link leaves found false and ends the walk.
  for (DWORD group = 4; found && group < count; group += 4) {
    found = false;
    for (const Span& span : data) {
      if (record >= span.start && record < span.end)
        return Refuse(span.index, L"holds an extended boot record", refusal);
    }
    for (DWORD i = group; i < group + 4 && i < count; ++i) {
      const PARTITION_INFORMATION_EX& entry = layout->PartitionEntry[i];
      const EntryKind kind = KindOf(false, i, entry);
      // A partition that contains the record was refused above, so this catches one that lies
      // wholly in front of it.
      if (kind == EntryKind::Data && static_cast<ULONGLONG>(entry.StartingOffset.QuadPart) <= record) {
        return Refuse(i, L"does not lie behind its link record", refusal);
      }
      if (kind == EntryKind::Link) {
        record = static_cast<ULONGLONG>(entry.StartingOffset.QuadPart);
        found = true;
      }
    }
  }
  return 0;
}

}  // namespace

// The extern declaration in the header gives this const array external linkage; without it the
// name would be private to this file.
const WCHAR kLayoutDiskTooSmall[] = L"disk too small";

DWORD ValidateReplayedLayout(const DRIVE_LAYOUT_INFORMATION_EX* layout, size_t layoutSize, ULONGLONG diskLength,
                             DWORD bytesPerSector, LayoutRefusal* refusal) {
  // Has to come first: the loops below index PartitionEntry up to PartitionCount and rely on the
  // buffer holding that many entries.
  if (layout == nullptr || CheckDriveLayoutRecord(layout, layoutSize) != 0) {
    return ERROR_INVALID_DATA;
  }
  // The sector size is a divisor from here on.
  if (bytesPerSector == 0) {
    return ERROR_INVALID_PARAMETER;
  }
  const bool isGpt = layout->PartitionStyle == PARTITION_STYLE_GPT;
  const ULONGLONG sector = bytesPerSector;
  // Rounded up to whole sectors. For 512-byte sectors this gives 32, so a GPT disk is usable from
  // byte 34 * 512 = 17408 and loses 33 * 512 = 16896 bytes at its end; for 4096-byte sectors it
  // gives 4, with 24576 and 20480 bytes.
  const ULONGLONG arraySectors = (kGptEntryArrayBytes + sector - 1) / sector;
  // GPT: protective MBR, head and entry array in front; entry array and
  // backup head at the end. MBR: the master boot record in sector 0.
  const ULONGLONG firstUsable = isGpt ? (2 + arraySectors) * sector : sector;
  const ULONGLONG tail = isGpt ? (1 + arraySectors) * sector : 0;
  // Also protects the subtraction below, which would wrap around on a disk smaller than tail. A
  // layout without entries passes whatever the disk's size.
  if (diskLength < firstUsable + tail) {
    if (layout->PartitionCount == 0) return 0;
    DWORD used = 0;
    while (used < layout->PartitionCount && !IsUsed(layout->PartitionEntry[used])) ++used;
    const DWORD rc = Refuse(used < layout->PartitionCount ? used : ~0u, kLayoutDiskTooSmall, refusal);
    // Set after Refuse, which overwrites the record. For GPT with 512-byte sectors this is 17408 +
    // 16896 = 34304 bytes.
    if (refusal != nullptr) refusal->needs = firstUsable + tail;
    return rc;
  }
  const ULONGLONG usableEnd = diskLength - tail;

  std::vector<Span> data;
  std::vector<Span> nested;
  const Span* container = nullptr;
  // The loop's span ends with its iteration, so container points to this copy; a null container
  // means that no extended partition was seen.
  Span containerSpan{};
  for (DWORD i = 0; i < layout->PartitionCount; ++i) {
    const PARTITION_INFORMATION_EX& entry = layout->PartitionEntry[i];
    const EntryKind kind = KindOf(isGpt, i, entry);
    if (kind == EntryKind::Unused) {
      continue;
    }
    const LONGLONG start = entry.StartingOffset.QuadPart;
    const LONGLONG length = entry.PartitionLength.QuadPart;
    // Tested while still signed: after the casts below a negative value would look like a huge
    // offset.
    if (start <= 0 || length <= 0) {
      return Refuse(i, L"has an empty or negative extent", refusal);
    }
    const ULONGLONG begin = static_cast<ULONGLONG>(start);
    const ULONGLONG size = static_cast<ULONGLONG>(length);
    if (begin % sector != 0 || size % sector != 0) {
      return Refuse(i, L"is not on a sector boundary", refusal);
    }
    // Written without begin + size, which a crafted entry could overflow. size is compared first
    // so that usableEnd - size cannot wrap. A partition ending exactly at usableEnd passes.
    if (begin < firstUsable || size > usableEnd || begin > usableEnd - size) {
      return Refuse(i, L"lies outside the usable area of the disk", refusal);
    }
    // An MBR slot holds the start and the count in 32 bits each: a partition
    // may end on sector 0xFFFFFFFF, as fdisk's last one on a disk past 2 TiB does.
    if (!isGpt && (begin / sector > 0xFFFFFFFFull || size / sector > 0xFFFFFFFFull)) {
      return Refuse(i, L"lies beyond 32-bit sector numbers", refusal);
    }
    const Span span{begin, begin + size, i};
    switch (kind) {
      case EntryKind::Data:
        data.push_back(span);
        // Past the four MBR slots come logical drives; a GPT has none.
        if (!isGpt && i >= 4) {
          nested.push_back(span);
        }
        break;
      case EntryKind::Container:
        if (container != nullptr) {
          return Refuse(i, L"is a second extended partition", refusal);
        }
        containerSpan = span;
        container = &containerSpan;
        break;
      case EntryKind::Link:
        // Links stay out of data: a link's extent covers the logical partition that follows it and
        // would be reported as an overlap.
        nested.push_back(span);
        break;
      case EntryKind::Unused:
        break;
    }
  }
  for (const Span& span : nested) {
    // A logical partition or link in a record that has no extended partition is refused here too.
    if (container == nullptr || !Inside(span, *container)) {
      return Refuse(span.index, L"lies outside the extended partition", refusal);
    }
  }
  // Once sorted by start, comparing neighbours is enough. If a partition reaches into a later one,
  // it also reaches into the one right behind it, because that one starts no later and no length
  // is zero. The refusal names the later-starting partition first and the earlier one as other.
  std::sort(data.begin(), data.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  for (size_t i = 1; i < data.size(); ++i) {
    if (Overlap(data[i - 1], data[i])) {
      return Refuse(data[i].index, L"overlaps another partition", refusal, data[i - 1].index);
    }
  }
  if (container != nullptr) {
    for (const Span& span : data) {
      // The container is not in data because logical partitions lie inside it by design, so only
      // the primary partitions, index below 4, are held against it.
      if (span.index < 4 && Overlap(span, *container)) {
        return Refuse(span.index, L"overlaps the extended partition", refusal, container->index);
      }
    }
    return CheckLinkRecords(layout, data, refusal);
  }
  return 0;
}

DWORD CheckShrinkThenMove(const DRIVE_LAYOUT_INFORMATION_EX* replayed, size_t layoutSize,
                          const std::vector<ResizeOperation>& changes, DWORD flags) {
  if (replayed == nullptr || CheckDriveLayoutRecord(replayed, layoutSize) != 0) {
    return ERROR_INVALID_DATA;
  }
  const bool isGpt = replayed->PartitionStyle == PARTITION_STYLE_GPT;
  const DWORD count = replayed->PartitionCount;
  const bool resized = (flags & PLAY_RESIZES) != 0;
  for (const ResizeOperation& change : changes) {
    if (change.partitionNumber == 0 || change.sizeChange >= 0) {
      continue;
    }
    for (DWORD i = 0; i < count; ++i) {
      const PARTITION_INFORMATION_EX& shrunk = replayed->PartitionEntry[i];
      if (KindOf(isGpt, i, shrunk) != EntryKind::Data || shrunk.PartitionNumber != change.partitionNumber) {
        continue;
      }
      // The bytes between the new end and the former end, in unsigned
      // arithmetic so a crafted record cannot overflow the sums.
      const ULONGLONG start = static_cast<ULONGLONG>(shrunk.StartingOffset.QuadPart);
      const ULONGLONG length = static_cast<ULONGLONG>(shrunk.PartitionLength.QuadPart);
      // Negating in unsigned arithmetic also works for the smallest INT64, whose positive value
      // does not fit the signed type.
      const ULONGLONG cut = 0 - static_cast<ULONGLONG>(change.sizeChange);
      // Say a partition at 100 shrinks from 500 to 400. With resizes played the entry holds 400,
      // so 100 + 400 + 100 = 600; without them it still holds 500, so 100 + 500 = 600. Both give
      // the freed range 500 to 600.
      const ULONGLONG formerEnd = start + length + (resized ? cut : 0);
      const Span freed{formerEnd - cut, formerEnd, i};
      for (DWORD j = 0; j < count; ++j) {
        const PARTITION_INFORMATION_EX& other = replayed->PartitionEntry[j];
        // Containers and links are skipped because they enclose logical partitions: shrinking a
        // logical one would otherwise always collide with its own container.
        if (j == i || KindOf(isGpt, j, other) != EntryKind::Data) {
          continue;
        }
        const ULONGLONG otherStart = static_cast<ULONGLONG>(other.StartingOffset.QuadPart);
        const Span span{otherStart, otherStart + static_cast<ULONGLONG>(other.PartitionLength.QuadPart), j};
        if (Overlap(span, freed)) {
          return Refuse(j, L"placed in the space a shrunk partition gave up");
        }
      }
    }
  }
  return 0;
}

DWORD ReplayPlannedLayout(const DriveLayoutHolder& source, const std::vector<ResizeOperation>& changes, DWORD flags,
                          ULONGLONG diskLength, DWORD bytesPerSector, DriveLayoutHolder& out) {
  // Emptied before anything can fail, so an early return leaves no old layout behind. For the same
  // reason source and out must be different holders.
  out.Free();
  if (source.Empty()) {
    return ERROR_INVALID_DATA;
  }
  DriveLayoutHolder copy;
  DWORD result = copy.Assign(source);
  if (result != 0) {
    return result;
  }
  PlayPartitionChanges(copy.layout, copy.Size(), changes, flags);
  result = ValidateReplayedLayout(copy.layout, copy.Size(), diskLength, bytesPerSector);
  if (result == 0) {
    // Needs the same flags as the replay, since they tell whether the lengths in the copy are
    // already the shrunk ones.
    result = CheckShrinkThenMove(copy.layout, copy.Size(), changes, flags);
  }
  if (result != 0) {
    return result;
  }
  return out.Assign(copy);
}
