// The interval tree of a stream's extents: look-ups, refusals of overlaps,
// and the cutting and merging done for stores without checksums.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "image/diff_store_format.h"
#include "image/diff_store_interval.h"

namespace {

using Range = std::tuple<UINT64, DWORD, UINT64>;  // original offset, length, stored location

// Makes an extent stored without compression, so both lengths are equal. A successful insert hands
// the node to the tree; a refused one stays with the caller, which is why the first test deletes
// its overlapping node itself.
DaInterval* Node(UINT64 offset, DWORD length, UINT64 stored, DWORD checksum = 0) {
  auto* n = new DaInterval{};
  n->originalOffset = offset;
  n->originalLength = length;
  n->storedLocation = stored;
  n->storedLength = length;
  n->checksum = checksum;
  return n;
}

// Lists the extents in tree order, so a comparison also checks that they are sorted by offset.
std::vector<Range> Ranges(DaIntervalTree* tree) {
  std::vector<Range> out;
  for (DaInterval* n = IntervalFirst(tree); n != nullptr; n = IntervalNext(n))
    out.emplace_back(n->originalOffset, n->originalLength, n->storedLocation);
  return out;
}

TEST(DiffStoreIntervalTest, FindGivesTheContainingNodeOrTheNextOne) {
  DaIntervalTree tree;
  ASSERT_EQ(IntervalInsert(&tree, Node(100, 100, 4096), false), 0u);
  ASSERT_EQ(IntervalInsert(&tree, Node(400, 50, 8192), false), 0u);
  DaInterval* next = nullptr;
  EXPECT_EQ(IntervalFind(&tree, 150, &next)->originalOffset, 100u);
  // Ranges are half open: [100, 200) does not hold 200, so the look-up fails and next names the
  // extent at 400.
  EXPECT_EQ(IntervalFind(&tree, 200, &next), nullptr);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->originalOffset, 400u);
  EXPECT_EQ(IntervalFind(&tree, 450, &next), nullptr);
  EXPECT_EQ(next, nullptr);
  // Overlaps are refused when cutting is not allowed; touching ranges are fine.
  DaInterval* overlap = Node(199, 2, 0);
  // The node covers 199 and 200, and the single shared byte 199 is enough for a refusal.
  EXPECT_EQ(IntervalInsert(&tree, overlap, false), DA_INVALID_PARAMETER);
  delete overlap;
  // This range fills [200, 400) exactly and touches both neighbours.
  EXPECT_EQ(IntervalInsert(&tree, Node(200, 200, 1 << 20, 1), false), 0u);
  IntervalClear(&tree);
  EXPECT_EQ(IntervalFirst(&tree), nullptr);
}

TEST(DiffStoreIntervalTest, NewerExtentsCutOlderOnesAndContinuationsMerge) {
  struct Case {
    const char* name;
    std::vector<Range> before;
    Range added;
    std::vector<Range> after;
  };
  // A cut at the front moves the stored location by the bytes removed: [50, 150) takes 50 bytes
  // from the extent at 100, whose rest starts at 1000 + 50 = 1050. Merging needs both the offsets
  // and the stored locations to continue: 4900 + 100 = 5000 joins, while 6000 does not.
  const std::vector<Case> cases = {
      {"tail cut", {{100, 100, 1000}}, {150, 100, 9000}, {{100, 50, 1000}, {150, 100, 9000}}},
      {"head cut", {{100, 100, 1000}}, {50, 100, 9000}, {{50, 100, 9000}, {150, 50, 1050}}},
      {"hole punched", {{100, 100, 1000}}, {120, 10, 9000}, {{100, 20, 1000}, {120, 10, 9000}, {130, 70, 1030}}},
      {"covered", {{100, 100, 1000}, {300, 10, 2000}}, {50, 300, 9000}, {{50, 300, 9000}}},
      {"merged with its continuation", {{300, 100, 5000}}, {200, 100, 4900}, {{200, 200, 4900}}},
      {"not merged across a stored gap", {{300, 100, 6000}}, {200, 100, 4900}, {{200, 100, 4900}, {300, 100, 6000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaIntervalTree tree;
    // Cutting is allowed here too, but the starting extents are far apart, so they go in
    // unchanged.
    for (const auto& [o, n, s] : c.before) ASSERT_EQ(IntervalInsert(&tree, Node(o, n, s), true), 0u);
    const auto& [o, n, s] = c.added;
    ASSERT_EQ(IntervalInsert(&tree, Node(o, n, s), true), 0u);
    EXPECT_EQ(Ranges(&tree), c.after);
    IntervalClear(&tree);
  }
}

}  // namespace
