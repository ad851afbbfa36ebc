// Replaying planned moves and resizes on drive layouts (MBR chains and GPT),
// and the checks that a replayed layout passes before a restore writes it.
#include <gtest/gtest.h>

#include <cstring>
#include <tuple>
#include <vector>

#include "engine/layout_replay.h"
#include "engine/layout_replay_check.h"
#include "platform/errors.h"
#include "storage/drive_layout_holder.h"

namespace {

// Builds Windows drive layout records in plain byte buffers, runs planned changes over them and
// compares the resulting offsets, lengths or error codes. MakeLayout turns a list of entries into
// a record, MbrWithChain and GptThree supply the two standard disks, and Change builds one planned
// operation. The first group of tests calls PlayPartitionChanges and reads the changed record in
// place. The second calls ValidateReplayedLayout on a record, or goes through ReplayPlannedLayout,
// which takes a source holder and fills a separate one. Tests share no mutable state, since each
// builds its own record.
constexpr LONGLONG M = 0x100000;
constexpr ULONGLONG kDisk = 1000 * M;

// Short form of one partition entry. Number 0 marks an extended partition, a link in the chain or
// an empty slot, so Change(0, ...) addresses the extended partition. The type matters for MBR
// only: 5 is an extended container, 7 an ordinary partition.
struct Entry {
  LONGLONG start;
  LONGLONG length;
  DWORD number;
  BYTE type;
};

// Sized exactly by the entries, so a read past the record trips the
// address sanitizer.
struct Layout {
  std::vector<BYTE> bytes;
  DRIVE_LAYOUT_INFORMATION_EX* get() { return reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(bytes.data()); }
  // The index is not checked against the buffer, so it must stay below the number of entries the
  // layout was built with.
  PARTITION_INFORMATION_EX& at(size_t i) { return get()->PartitionEntry[i]; }
  LONGLONG start(size_t i) { return at(i).StartingOffset.QuadPart; }
  LONGLONG length(size_t i) { return at(i).PartitionLength.QuadPart; }
};

// The buffer starts zeroed, so whatever is not set here, such as GPT type and name fields, stays
// zero. The style goes into the header and into each entry, because both carry one.
Layout MakeLayout(DWORD style, const std::vector<Entry>& entries) {
  Layout layout;
  layout.bytes.assign(DriveLayoutSize(entries.size()), 0);
  layout.get()->PartitionStyle = style;
  layout.get()->PartitionCount = static_cast<DWORD>(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    PARTITION_INFORMATION_EX& e = layout.at(i);
    e.PartitionStyle = static_cast<PARTITION_STYLE>(style);
    e.StartingOffset.QuadPart = entries[i].start;
    e.PartitionLength.QuadPart = entries[i].length;
    e.PartitionNumber = entries[i].number;
    // The MBR and GPT details share a union, so the type byte is written only for MBR; in a GPT
    // entry it would land in the GPT fields.
    if (style == PARTITION_STYLE_MBR) {
      e.Mbr.PartitionType = entries[i].type;
    }
  }
  return layout;
}

// One primary, an extended partition 101M..401M with two logical drives,
// each one MiB after its extended boot record.
Layout MbrWithChain() {
  // Entries come in groups of four, one group per boot record: 0 to 3 are the MBR, 4 to 7 the
  // first extended boot record, 8 to 11 the second. Entry 5 is the link to the second record at
  // 202M, and its 199 MiB reach the container's end at 401M. The tests index entries by these
  // positions.
  return MakeLayout(PARTITION_STYLE_MBR, {{1 * M, 100 * M, 1, 7},
                                          {101 * M, 300 * M, 0, 5},
                                          {0, 0, 0, 0},
                                          {0, 0, 0, 0},
                                          {102 * M, 100 * M, 5, 7},
                                          {202 * M, 199 * M, 0, 5},
                                          {0, 0, 0, 0},
                                          {0, 0, 0, 0},
                                          {203 * M, 100 * M, 6, 7},
                                          {0, 0, 0, 0},
                                          {0, 0, 0, 0},
                                          {0, 0, 0, 0}});
}

Layout GptThree() {
  // Partition 2 ends at 301M, which leaves a gap of 99 MiB before partition 3; the shrink and move
  // cases depend on that distance.
  return MakeLayout(PARTITION_STYLE_GPT, {{1 * M, 100 * M, 1, 0}, {101 * M, 200 * M, 2, 0}, {400 * M, 100 * M, 3, 0}});
}

// The default alignment of 1 MiB equals the gap that MbrWithChain keeps between an extended boot
// record and its drive, so a replayed chain keeps the same spacing.
ResizeOperation Change(DWORD number, LONGLONG move, LONGLONG size, DWORD alignment = M) {
  ResizeOperation change;
  change.partitionNumber = number;
  change.partitionOrdinal = number;
  change.startAlignment = alignment;
  change.endAlignment = alignment;
  change.moveOffset = move;
  change.sizeChange = size;
  return change;
}

TEST(LayoutReplay, GptMovesAndResizesByFlags) {
  struct FlagCase {
    DWORD flags;
    LONGLONG start;
    LONGLONG length;
  };
  // With both flags partition 2 ends at 151M + 250M = 401M, 1 MiB inside partition 3, and the call
  // still returns true: overlaps are refused by the validation, not by the replay.
  for (const FlagCase& c : {FlagCase{PLAY_MOVES | PLAY_RESIZES, 151 * M, 250 * M}, FlagCase{PLAY_MOVES, 151 * M, 200 * M},
                            FlagCase{PLAY_RESIZES, 101 * M, 250 * M}, FlagCase{0, 101 * M, 200 * M}}) {
    Layout layout = GptThree();
    EXPECT_TRUE(PlayPartitionChanges(layout.get(), layout.bytes.size(), {Change(2, 50 * M, 50 * M)}, c.flags));
    EXPECT_EQ(layout.start(1), c.start) << c.flags;
    EXPECT_EQ(layout.length(1), c.length) << c.flags;
    EXPECT_EQ(layout.start(0), 1 * M);
    EXPECT_EQ(layout.start(2), 400 * M);
  }
}

TEST(LayoutReplay, UnknownPartitionChangesNothing) {
  for (Layout layout : {MbrWithChain(), GptThree()}) {
    // Comparing the whole buffer also catches a change to the header or to an unused slot, which
    // checks of single offsets would miss.
    const std::vector<BYTE> before = layout.bytes;
    PlayPartitionChanges(layout.get(), layout.bytes.size(), {Change(9, 5 * M, 5 * M)}, PLAY_MOVES | PLAY_RESIZES);
    EXPECT_EQ(layout.bytes, before);
  }
}

TEST(LayoutReplay, MovingTheSecondLogicalMovesTheFirstLink) {
  Layout layout = MbrWithChain();
  PlayPartitionChanges(layout.get(), layout.bytes.size(), {Change(6, 50 * M, 0)}, PLAY_MOVES);
  EXPECT_EQ(layout.start(8), 253 * M);
  // The first extended boot record's link: one alignment step before the
  // moved partition, up to the end of the extended partition.
  EXPECT_EQ(layout.start(5), 252 * M);
  EXPECT_EQ(layout.length(5), 401 * M - 252 * M);
  // The first logical drive shares its boot record with the link that changed, yet it must stay,
  // as must the container.
  EXPECT_EQ(layout.start(4), 102 * M);
  EXPECT_EQ(layout.start(1), 101 * M);
}

TEST(LayoutReplay, MovingTheFirstLogicalLeavesTheContainer) {
  Layout layout = MbrWithChain();
  // The first extended boot record sits at the container's own start, so there is no separate link
  // to pull along, unlike for the second drive.
  PlayPartitionChanges(layout.get(), layout.bytes.size(), {Change(5, 10 * M, 0)}, PLAY_MOVES);
  EXPECT_EQ(layout.start(4), 112 * M);
  EXPECT_EQ(layout.start(1), 101 * M);
  EXPECT_EQ(layout.length(1), 300 * M);
}

TEST(LayoutReplay, ExtendedResizeIsAppliedEvenWithoutTheResizeFlag) {
  Layout layout = MbrWithChain();
  // The container grows from 300 to 400 MiB and so ends at 501M. The link keeps its start at 202M
  // but must stretch to that new end, giving 299 MiB.
  PlayPartitionChanges(layout.get(), layout.bytes.size(), {Change(1, 0, 20 * M), Change(0, 0, 100 * M)}, PLAY_MOVES);
  EXPECT_EQ(layout.length(0), 100 * M);  // an ordinary resize waits for the file system
  EXPECT_EQ(layout.length(1), 400 * M);
  EXPECT_EQ(layout.start(5), 202 * M);
  EXPECT_EQ(layout.length(5), 501 * M - 202 * M);
  // The last boot record has no link. Its empty slot must not be taken for one and given an offset
  // or a length.
  EXPECT_EQ(layout.start(9), 0);
  EXPECT_EQ(layout.length(9), 0);
}

TEST(LayoutReplay, MovingTheExtendedPartitionRelaysItsChain) {
  Layout layout = MbrWithChain();
  // Only the container is named in the plan, but both logical drives and the link must shift by
  // the same 10 MiB, or they would be left outside or misplaced in it.
  PlayPartitionChanges(layout.get(), layout.bytes.size(), {Change(0, 10 * M, 0)}, PLAY_MOVES);
  EXPECT_EQ(layout.start(1), 111 * M);
  EXPECT_EQ(layout.start(4), 112 * M);
  EXPECT_EQ(layout.start(5), 212 * M);
  EXPECT_EQ(layout.length(5), 411 * M - 212 * M);
  EXPECT_EQ(layout.start(8), 213 * M);
  EXPECT_EQ(ValidateReplayedLayout(layout.get(), layout.bytes.size(), kDisk, 512), 0u);
}

TEST(LayoutReplay, MalformedRecordsAreReadOnlyWithinTheirBytes) {
  // Containers in records whose count is not a multiple of four, and a count
  // that the buffer does not hold.
  const std::vector<std::vector<Entry>> shapes = {
      {{1 * M, 10 * M, 0, 5}},
      {{1 * M, 10 * M, 1, 7}, {11 * M, 10 * M, 0, 5}},
      {{1 * M, 10 * M, 0, 5}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {2 * M, 1 * M, 5, 7}},
      {{1 * M, 10 * M, 0, 5}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {2 * M, 1 * M, 5, 7}, {4 * M, 3 * M, 0, 5}},
  };
  // There are no expectations in this loop; a read outside the buffer is the failure. Number 0
  // matches the container, 5 the logical drive where there is one, and 6 nothing, so the search
  // runs to its end.
  for (const auto& shape : shapes) {
    for (DWORD number : {0u, 5u, 6u}) {
      Layout layout = MakeLayout(PARTITION_STYLE_MBR, shape);
      PlayPartitionChanges(layout.get(), layout.bytes.size(), {Change(number, 1 * M, 1 * M)}, PLAY_MOVES | PLAY_RESIZES);
    }
  }
  Layout lying = MakeLayout(PARTITION_STYLE_MBR, {{1 * M, 10 * M, 0, 5}});
  // The header now claims 400 entries in a buffer sized for one. The change does match that one
  // real entry, so unchanged bytes show that the record is turned down whole, not cut to what
  // fits.
  lying.get()->PartitionCount = 400;
  const std::vector<BYTE> before = lying.bytes;
  PlayPartitionChanges(lying.get(), lying.bytes.size(), {Change(0, 1 * M, 1 * M)}, PLAY_MOVES);
  EXPECT_EQ(lying.bytes, before);
}

TEST(LayoutReplay, AChainOfContainersDoesNotMultiplyTheWork) {
  // Every entry of every group a container: followed naively, each group
  // would lead to the next one four times over.
  std::vector<Entry> entries(4 * 64, Entry{1 * M, 10 * M, 0, 5});
  Layout layout = MakeLayout(PARTITION_STYLE_MBR, entries);
  // No entry has number 77, so a search cannot end early on a match. Finishing at all is the pass:
  // four branches per group over 64 groups would never end.
  PlayPartitionChanges(layout.get(), layout.bytes.size(), {Change(77, 1 * M, 0)}, PLAY_MOVES);
  SUCCEED();
}

TEST(LayoutReplay, ADeepChainIsFollowedOnlySoFar) {
  // A primary extended partition, then 60000 extended boot records, each a
  // logical drive and a link: deep enough to exhaust a thread's stack if
  // every link were followed.
  const DWORD groups = 60000;
  std::vector<Entry> entries(4 * (groups + 1), Entry{0, 0, 0, 0});
  entries[0] = {1 * M, 2 * M * (groups + 1), 0, 5};
  for (DWORD g = 1; g <= groups; ++g) {
    // Group g holds drive number 4 + g at 2g MiB in entry 4g, and its link follows 1 MiB later.
    // Group 10, for example, is drive 14 at 20M in entry 40.
    entries[4 * g] = {2 * M * g, M, 4 + g, 7};
    entries[4 * g + 1] = {2 * M * g + M, M, 0, 5};
  }
  Layout layout = MakeLayout(PARTITION_STYLE_MBR, entries);
  // One probe sits near the top of the chain and one at its very bottom. The first must move and
  // the second must not, which fixes that a depth limit exists between them without fixing its
  // value.
  PlayPartitionChanges(layout.get(), layout.bytes.size(), {Change(4 + 10, 512, 0), Change(4 + groups, 512, 0)},
                       PLAY_MOVES);
  EXPECT_EQ(layout.start(40), 20 * M + 512);
  EXPECT_EQ(layout.start(4 * groups), 2 * M * groups);
}

// One row of the validation table. The expected value is a Win32 code: 0 when the layout is
// accepted, 87 (ERROR_INVALID_PARAMETER) when it is refused.
struct CheckCase {
  const char* name;
  DWORD style;
  std::vector<Entry> entries;
  DWORD bytesPerSector;
  DWORD expected;
};

TEST(ReplayedLayoutCheck, ByTable) {
  // A GPT keeps a backup header and partition array at the disk's end: 1 + 32 sectors of 512
  // bytes. At the front the protective MBR adds one more, so sector 34 is the first usable. With
  // 4096-byte sectors the 16 KiB array takes 4 sectors, which makes it sector 6.
  const LONGLONG gptTail = 33 * 512;
  // n GPT partitions of 10 MiB side by side; the last one over its neighbour.
  auto gpt = [](DWORD n, bool lastOverlaps) {
    std::vector<Entry> entries;
    for (DWORD i = 0; i < n; ++i) entries.push_back({(1 + 10 * i) * M, 10 * M, i + 1, 0});
    // Only the start moves back. Of twenty partitions the last begins at 190M, while its neighbour
    // runs from 181M to 191M.
    if (lastOverlaps) entries.back().start -= M;
    return entries;
  };
  // Many rows come in pairs on either side of a limit, such as a partition ending exactly at the
  // backup array and one a sector longer. In the row near the 64-bit end, start plus length is
  // 2^63, one more than a signed value holds, so a wrapped sum would look like a small end.
  const std::vector<CheckCase> cases = {
      {"gpt of six", PARTITION_STYLE_GPT, gpt(6, false), 512, 0},
      {"gpt of twenty", PARTITION_STYLE_GPT, gpt(20, false), 512, 0},
      {"gpt of twenty, overlap past the fourth", PARTITION_STYLE_GPT, gpt(20, true), 512, 87},
      {"gpt fits", PARTITION_STYLE_GPT, {{1 * M, 100 * M, 1, 0}, {101 * M, 200 * M, 2, 0}}, 512, 0},
      {"gpt overlap", PARTITION_STYLE_GPT, {{1 * M, 101 * M, 1, 0}, {101 * M, 200 * M, 2, 0}}, 512, 87},
      {"gpt overlap out of order", PARTITION_STYLE_GPT, {{300 * M, 10 * M, 1, 0}, {1 * M, 300 * M, 2, 0}}, 512, 87},
      {"gpt past the disk end", PARTITION_STYLE_GPT, {{900 * M, 101 * M, 1, 0}}, 512, 87},
      {"gpt up to the backup array", PARTITION_STYLE_GPT, {{900 * M, 100 * M - gptTail, 1, 0}}, 512, 0},
      {"gpt over the backup array", PARTITION_STYLE_GPT, {{900 * M, 100 * M - gptTail + 512, 1, 0}}, 512, 87},
      {"gpt over the primary array", PARTITION_STYLE_GPT, {{33 * 512, 1 * M, 1, 0}}, 512, 87},
      {"gpt first usable sector", PARTITION_STYLE_GPT, {{34 * 512, 1 * M, 1, 0}}, 512, 0},
      {"gpt 4K first usable sector", PARTITION_STYLE_GPT, {{6 * 4096, 1 * M, 1, 0}}, 4096, 0},
      {"gpt 4K over the array", PARTITION_STYLE_GPT, {{5 * 4096, 1 * M, 1, 0}}, 4096, 87},
      {"unaligned start", PARTITION_STYLE_GPT, {{1 * M + 1, 100 * M, 1, 0}}, 512, 87},
      {"negative length", PARTITION_STYLE_GPT, {{1 * M, -100 * M, 1, 0}}, 512, 87},
      {"start near the 64-bit end", PARTITION_STYLE_GPT, {{0x7FFFFFFFFFFFFE00, 0x200, 1, 0}}, 512, 87},
      {"zero sector size", PARTITION_STYLE_GPT, {{1 * M, 1 * M, 1, 0}}, 0, 87},
      {"mbr over the boot record", PARTITION_STYLE_MBR, {{0, 1 * M, 1, 7}}, 512, 87},
      {"mbr from sector one", PARTITION_STYLE_MBR, {{512, 1 * M, 1, 7}, {0, 0, 0, 0}}, 512, 0},
      {"mbr to the disk end", PARTITION_STYLE_MBR, {{1 * M, 999 * M, 1, 7}}, 512, 0},
      {"mbr primary in the extended", PARTITION_STYLE_MBR, {{1 * M, 100 * M, 1, 7}, {50 * M, 100 * M, 0, 5}}, 512, 87},
      {"mbr two extended", PARTITION_STYLE_MBR, {{1 * M, 10 * M, 0, 5}, {20 * M, 10 * M, 0, 5}}, 512, 87},
      {"mbr logical outside the extended",
       PARTITION_STYLE_MBR,
       {{1 * M, 10 * M, 0, 5}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {20 * M, 10 * M, 5, 7}},
       512,
       87},
      {"mbr logical without extended",
       PARTITION_STYLE_MBR,
       {{1 * M, 10 * M, 1, 7}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {20 * M, 10 * M, 5, 7}},
       512,
       87},
  };
  for (const CheckCase& c : cases) {
    Layout layout = MakeLayout(c.style, c.entries);
    EXPECT_EQ(ValidateReplayedLayout(layout.get(), layout.bytes.size(), kDisk, c.bytesPerSector), c.expected)
        << c.name;
  }
  Layout chain = MbrWithChain();
  EXPECT_EQ(ValidateReplayedLayout(chain.get(), chain.bytes.size(), kDisk, 512), 0u);
  // The container ends at 401M, so a 400 MiB disk is 1 MiB too short for the same chain.
  EXPECT_EQ(ValidateReplayedLayout(chain.get(), chain.bytes.size(), 400 * M, 512), 87u);
}

// A logical partition moved with no room in front of it for its extended
// boot record: the link would be written over the partition's first sector.
TEST(ReplayedLayoutCheck, ALinkRecordMayNotFallInsideAPartition) {
  // The alignment is the room left for the boot record. Drive 6 moves to 253M: with a 1 MiB step
  // its link points to 252M, with none to 253M, the drive's own first sector. The last row shows
  // that a gap of 63 sectors is enough.
  const std::vector<std::tuple<const char*, ResizeOperation, DWORD>> plans = {
      {"second logical moved, one step in front", Change(6, 50 * M, 0), 0},
      {"second logical moved, no step in front", Change(6, 50 * M, 0, 0), 87},
      {"extended partition moved, no step in front", Change(0, 10 * M, 0, 0), 87},
      {"extended partition moved, one track in front", Change(0, 10 * M, 0, 63 * 512), 0},
  };
  for (const auto& [name, change, expected] : plans) {
    DriveLayoutHolder source;
    Layout layout = MbrWithChain();
    ASSERT_EQ(source.AssignBytes(layout.bytes.data(), layout.bytes.size()), 0u);
    DriveLayoutHolder out;
    EXPECT_EQ(ReplayPlannedLayout(source, {change}, PLAY_MOVES, kDisk, 512, out), expected) << name;
  }
  // The same faults in a layout given as it is.
  Layout over = MbrWithChain();
  // Drive 6 now starts at 202M, where its boot record lies. It overlaps no partition and stays in
  // the container, so the record's sector is the only reason to refuse it.
  over.at(8).StartingOffset.QuadPart = over.at(5).StartingOffset.QuadPart;
  EXPECT_EQ(ValidateReplayedLayout(over.get(), over.bytes.size(), kDisk, 512), 87u);
  Layout first = MbrWithChain();
  // The same for the first drive: the record at the container's start, 101M, is now covered, while
  // the primary ends just there and is not overlapped.
  first.at(4).StartingOffset.QuadPart = first.at(1).StartingOffset.QuadPart;
  EXPECT_EQ(ValidateReplayedLayout(first.get(), first.bytes.size(), kDisk, 512), 87u);
}

TEST(ReplayedLayoutCheck, ShortRecordIsInvalidData) {
  Layout layout = GptThree();
  // The count asks for one entry more than the buffer holds. Such a record gives 13
  // (ERROR_INVALID_DATA), apart from the 87 of a readable record with an impossible layout, and an
  // empty plan does not skip that check.
  layout.get()->PartitionCount = 4;
  EXPECT_EQ(ValidateReplayedLayout(layout.get(), layout.bytes.size(), kDisk, 512), 13u);
  EXPECT_EQ(CheckShrinkThenMove(layout.get(), layout.bytes.size(), {}, PLAY_MOVES), 13u);
  EXPECT_EQ(ValidateReplayedLayout(nullptr, 0, kDisk, 512), 13u);
}

TEST(ReplayedLayoutCheck, ShrinkThenMoveIntoTheFreedSpaceIsRefused) {
  struct PlanCase {
    const char* name;
    std::vector<ResizeOperation> plan;
    DWORD flags;
    DWORD expected;
  };
  // Partition 2 (101M..301M) gives up its last 100 MiB; partition 3 sits at 400M.
  const std::vector<PlanCase> cases = {
      {"shrink alone", {Change(2, 0, -100 * M)}, PLAY_MOVES, 0},
      {"shrink alone, resized", {Change(2, 0, -100 * M)}, PLAY_MOVES | PLAY_RESIZES, 0},
      {"move into the freed space", {Change(2, 0, -100 * M), Change(3, -150 * M, 0)}, PLAY_MOVES, 87},
      {"move into it, resized", {Change(2, 0, -100 * M), Change(3, -150 * M, 0)}, PLAY_MOVES | PLAY_RESIZES, 87},
      {"move short of it", {Change(2, 0, -100 * M), Change(3, -99 * M, 0)}, PLAY_MOVES | PLAY_RESIZES, 0},
      {"grow then move", {Change(2, 0, 50 * M), Change(3, 50 * M, 0)}, PLAY_MOVES | PLAY_RESIZES, 0},
  };
  for (const PlanCase& c : cases) {
    DriveLayoutHolder source;
    Layout layout = GptThree();
    ASSERT_EQ(source.AssignBytes(layout.bytes.data(), layout.bytes.size()), 0u);
    DriveLayoutHolder out;
    const DWORD result = ReplayPlannedLayout(source, c.plan, c.flags, kDisk, 512, out);
    EXPECT_EQ(result, c.expected) << c.name;
    // The output holder doubles as a signal: it is filled on success and empty after a refusal.
    EXPECT_EQ(out.Empty(), c.expected != 0) << c.name;
  }
}

TEST(ReplayedLayoutCheck, ReplayKeepsTheSourceAndChecksTheResult) {
  DriveLayoutHolder source;
  Layout layout = GptThree();
  ASSERT_EQ(source.AssignBytes(layout.bytes.data(), layout.bytes.size()), 0u);
  DriveLayoutHolder out;
  ASSERT_EQ(ReplayPlannedLayout(source, {Change(3, 100 * M, 0)}, PLAY_MOVES, kDisk, 512, out), 0u);
  EXPECT_EQ(out.layout->PartitionEntry[2].StartingOffset.QuadPart, 500 * M);
  EXPECT_EQ(source.layout->PartitionEntry[2].StartingOffset.QuadPart, 400 * M);
  // Moved past the disk's end: refused, nothing kept.
  EXPECT_EQ(ReplayPlannedLayout(source, {Change(3, 600 * M, 0)}, PLAY_MOVES, kDisk, 512, out), 87u);
  EXPECT_TRUE(out.Empty());
  DriveLayoutHolder empty;
  EXPECT_EQ(ReplayPlannedLayout(empty, {}, PLAY_MOVES, kDisk, 512, out), 13u);
}

// Offsets near the ends of the 64-bit range, as a crafted image record or
// plan holds them: the sums stop at the range's ends (no signed overflow)
// and the check refuses the result.
TEST(ReplayedLayoutCheck, OffsetsAtTheRangeEndsDoNotWrap) {
  constexpr LONGLONG kHuge = 0x2800000000000000;
  Layout layout = MakeLayout(PARTITION_STYLE_MBR, {{kHuge, kHuge, 1, 7}, {1 * M, 10 * M, 0, 5}, {0, 0, 0, 0},
                                                   {0, 0, 0, 0}, {2 * M, 1 * M, 5, 7}, {kHuge, kHuge, 0, 5}});
  // 0x28... plus 0x7A... is 0xA2..., above the signed maximum, so both the start and the length
  // must stop at INT64_MAX. Signed overflow would be undefined behaviour in C++.
  PlayPartitionChanges(layout.get(), layout.bytes.size(), {Change(1, 0x7A00000000000000, 0x7A00000000000000)},
                       PLAY_MOVES | PLAY_RESIZES);
  EXPECT_EQ(layout.start(0), INT64_MAX);
  EXPECT_EQ(layout.length(0), INT64_MAX);
  // Runs on the record the first plan already changed: drive 5 goes from 2M to a far negative
  // start, with an alignment step of nearly 2 GiB taken into account as well.
  PlayPartitionChanges(layout.get(), layout.bytes.size(), {Change(5, -0x7A00000000000000, 0, 0x7FFFFFFF)},
                       PLAY_MOVES);
  EXPECT_EQ(ValidateReplayedLayout(layout.get(), layout.bytes.size(), kDisk, 512), 87u);
}

}  // namespace
