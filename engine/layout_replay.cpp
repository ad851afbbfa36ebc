/*
 * Replays planned moves and resizes on a drive layout record in memory. An MBR record is read in
 * groups of four entries: the primary table first, then groups that hold a logical partition
 * followed by the link to the next group. PlayChange searches the groups by recursion, applies the
 * change and adjusts the link that leads to a changed logical partition. A change to the extended
 * partition itself goes on to ApplyExtendedResize, which recalculates the chain behind it in one
 * loop.
 */
#include "engine/layout_replay.h"

#include <cstdint>

#include "storage/drive_layout_holder.h"
#include "storage/trace_log.h"

namespace {

constexpr const WCHAR* kTag = L"ImageOps";
constexpr int kLevel = 6;

void TraceEntry(const WCHAR* format, DWORD ordinal, const PARTITION_INFORMATION_EX& entry) {
  Trace(kTag, kLevel, format, ordinal, entry.StartingOffset.QuadPart, entry.PartitionLength.QuadPart);
}

// Offsets and lengths come from image files and plans: sums that leave the
// 64-bit range stop at its ends, which the replay's checks then refuse as
// outside the disk, instead of wrapping into it.
LONGLONG Sum(LONGLONG a, LONGLONG b) {
  LONGLONG r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // A sum overflows only when both operands have the same sign, so the sign of b tells which end
  // was passed.
  return b > 0 ? INT64_MAX : INT64_MIN;
}
LONGLONG Difference(LONGLONG a, LONGLONG b) {
  LONGLONG r = 0;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  // A difference overflows only when the signs differ, so a negative b means the upper end was
  // passed.
  return b < 0 ? INT64_MAX : INT64_MIN;
}

LONGLONG EndOf(const PARTITION_INFORMATION_EX& entry) {
  return Sum(entry.StartingOffset.QuadPart, entry.PartitionLength.QuadPart);
}

// Extended boot record chains deeper than this are not followed: a record
// from an image could otherwise recurse the thread's stack away.
constexpr DWORD kMaxChainDepth = 1024;

bool PlayChange(bool isGpt, PARTITION_INFORMATION_EX* entries, DWORD count, PARTITION_INFORMATION_EX* extendedEntry,
                PARTITION_INFORMATION_EX* linkEntry, const ResizeOperation& change, DWORD flags, DWORD depth);

}  // namespace

bool PlayPartitionChanges(DRIVE_LAYOUT_INFORMATION_EX* layout, size_t layoutSize,
                          const std::vector<ResizeOperation>& changes, DWORD flags) {
  // The entry count comes from the record itself, so it is checked against layoutSize before any
  // entry is read.
  if (layout == nullptr || CheckDriveLayoutRecord(layout, layoutSize) != 0) {
    return true;
  }
  const bool isGpt = layout->PartitionStyle == PARTITION_STYLE_GPT;
  // Changes add up in list order: each one works on the offsets and lengths the earlier ones left
  // behind.
  for (const ResizeOperation& change : changes) {
    PlayPartitionChange(isGpt, layout->PartitionEntry, layout->PartitionCount, nullptr, nullptr, change, flags);
  }
  return true;
}

bool PlayPartitionChange(bool isGpt, PARTITION_INFORMATION_EX* entries, DWORD count,
                         PARTITION_INFORMATION_EX* extendedEntry, PARTITION_INFORMATION_EX* linkEntry,
                         const ResizeOperation& change, DWORD flags) {
  return PlayChange(isGpt, entries, count, extendedEntry, linkEntry, change, flags, 0);
}

namespace {

bool PlayChange(bool isGpt, PARTITION_INFORMATION_EX* entries, DWORD count, PARTITION_INFORMATION_EX* extendedEntry,
                PARTITION_INFORMATION_EX* linkEntry, const ResizeOperation& change, DWORD flags, DWORD depth) {
  if (entries == nullptr) {
    return false;
  }
  // A GPT table is flat and searched whole. For MBR only the current group is searched here, and
  // later groups are reached through the container entry.
  const DWORD examined = isGpt ? count : (count < 4 ? count : 4);
  bool followed = false;
  for (DWORD i = 0; i < examined; ++i) {
    PARTITION_INFORMATION_EX& entry = entries[i];
    // Number 0 never matches here, because unused entries may carry it and a change with number 0
    // means the extended partition.
    if (entry.PartitionNumber != 0 && entry.PartitionNumber == change.partitionNumber) {
      if ((flags & PLAY_MOVES) != 0 && change.moveOffset != 0) {
        TraceEntry(L"Pre-play move partition %u, %I64d, %I64d\n", change.partitionOrdinal, entry);
        entry.StartingOffset.QuadPart = Sum(entry.StartingOffset.QuadPart, change.moveOffset);
        TraceEntry(L"Post-play move partition %u, %I64d, %I64d\n", change.partitionOrdinal, entry);
      }
      if ((flags & PLAY_RESIZES) != 0 && change.sizeChange != 0) {
        TraceEntry(L"Pre-play resize partition %u, %I64d, %I64d\n", change.partitionOrdinal, entry);
        entry.PartitionLength.QuadPart = Sum(entry.PartitionLength.QuadPart, change.sizeChange);
        TraceEntry(L"Post-play resize partition %u, %I64d, %I64d\n", change.partitionOrdinal, entry);
      }
      // For the first logical partition both pointers name the extended entry itself, which must
      // keep its place. From the second on, linkEntry is the link in the group before.
      if (linkEntry != nullptr && extendedEntry != nullptr && linkEntry != extendedEntry) {
        // The previous extended boot record's link follows its logical
        // partition: it sits one alignment step before the partition.
        TraceEntry(L"Pre-play non-first logical partition's parent, #%u, %I64d, %I64d\n", change.partitionOrdinal,
                   *linkEntry);
        // With the partition now at 5000, an alignment of 63 and the extended partition ending at
        // 10000, the link starts at 4937 and gets length 5063. It must come after the move above,
        // whose new start it uses.
        linkEntry->StartingOffset.QuadPart = Difference(entry.StartingOffset.QuadPart, change.startAlignment);
        linkEntry->PartitionLength.QuadPart = Difference(EndOf(*extendedEntry), linkEntry->StartingOffset.QuadPart);
        TraceEntry(L"Post-play non-first logical partition's parent, #%u, %I64d, %I64d\n", change.partitionOrdinal,
                   *linkEntry);
      }
      return true;
    }
    if (isGpt || followed || !IsMbrContainerType(entry.Mbr.PartitionType)) {
      continue;
    }
    // The next group exists only when the record holds entries past this
    // one; a short or malformed record simply ends the chain here.
    const DWORD rest = count > 4 ? count - 4 : 0;
    // A null extendedEntry means this is the primary table, so a link deeper in the chain is never
    // taken for the extended partition.
    if (extendedEntry == nullptr && change.partitionNumber == 0) {
      bool moved = false;
      if ((flags & PLAY_MOVES) != 0 && change.moveOffset != 0) {
        TraceEntry(L"Pre-play move extended partition %u, %I64d, %I64d\n", change.partitionOrdinal, entry);
        entry.StartingOffset.QuadPart = Sum(entry.StartingOffset.QuadPart, change.moveOffset);
        TraceEntry(L"Post-play move extended partition %u, %I64d, %I64d\n", change.partitionOrdinal, entry);
        moved = true;
      }
      if (change.sizeChange != 0) {
        TraceEntry(L"Pre-play resize extended partition %u, %I64d, %I64d\n", change.partitionOrdinal, entry);
        entry.PartitionLength.QuadPart = Sum(entry.PartitionLength.QuadPart, change.sizeChange);
        TraceEntry(L"Post-play resize extended partition %u, %I64d, %I64d\n", change.partitionOrdinal, entry);
      }
      // Called last because it reads the new start and end of the entry. The groups begin right
      // after the four primary entries.
      ApplyExtendedResize(rest != 0 ? entries + 4 : nullptr, rest, &entry, change.startAlignment, moved);
      return false;
    }
    followed = true;
    // The outermost container stays the extended partition all the way down, while the entry just
    // followed becomes the link for the next group.
    PARTITION_INFORMATION_EX* extended = extendedEntry != nullptr ? extendedEntry : &entry;
    // Each level has four entries fewer: a count of 12 gives a rest of 8, then 4, then 0. If the
    // chain has no match, the loop goes on with the remaining entries of this group.
    if (rest != 0 && depth < kMaxChainDepth &&
        PlayChange(false, entries + 4, rest, extended, &entry, change, flags, depth + 1)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Logical partitions keep their lengths; their starts change only when moved is set. Example with
// moved, a track of 10 and the extended partition from 1000 to 1900: a first logical partition of
// length 300 goes to 1010 and ends at 1310, its link becomes start 1310 with length 590, and the
// next logical partition goes to 1320.
void ApplyExtendedResize(PARTITION_INFORMATION_EX* groups, DWORD count, PARTITION_INFORMATION_EX* extendedEntry,
                         DWORD trackSize, bool moved) {
  if (groups == nullptr || extendedEntry == nullptr) {
    return;
  }
  LONGLONG previousStart = extendedEntry->StartingOffset.QuadPart;
  const LONGLONG extendedEnd = EndOf(*extendedEntry);
  for (DWORD group = 0; group < count; group += 4) {
    PARTITION_INFORMATION_EX& logical = groups[group];
    if (moved) {
      Trace(kTag, kLevel, L"Pre-apply resize extended partition, #%u, %I64d, moved\n", group,
            logical.StartingOffset.QuadPart);
      logical.StartingOffset.QuadPart = Sum(previousStart, trackSize);
      Trace(kTag, kLevel, L"Post-apply resize extended partition, #%u, %I64d, moved\n", group,
            logical.StartingOffset.QuadPart);
    }
    // A last group cut short by the record has no link entry to read.
    if (group + 1 >= count) {
      break;
    }
    PARTITION_INFORMATION_EX& link = groups[group + 1];
    // A zero start or length marks the end of the chain, and such a link is not turned into a real
    // one.
    if (link.StartingOffset.QuadPart != 0 && link.PartitionLength.QuadPart != 0) {
      Trace(kTag, kLevel, L"Pre-apply resize extended partition, #%u, %I64d, %I64d\n", group + 1,
            link.StartingOffset.QuadPart, link.PartitionLength.QuadPart);
      // Uses the logical partition's start as set above, so the move has to come first.
      link.StartingOffset.QuadPart = EndOf(logical);
      link.PartitionLength.QuadPart = Difference(extendedEnd, link.StartingOffset.QuadPart);
      Trace(kTag, kLevel, L"Post-apply resize extended partition, #%u, %I64d, %I64d\n", group + 1,
            link.StartingOffset.QuadPart, link.PartitionLength.QuadPart);
    }
    // The next logical partition is placed relative to this link, as the first was to the extended
    // partition.
    previousStart = link.StartingOffset.QuadPart;
  }
}
