// The store's B-tree against a std::map model: random inserts and deletes of
// items with payloads of 16 to 1000 bytes, commits, cache drops and reopens
// between batches, and a check of every block written.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "image/diff_store.h"
#include "image/diff_store_tree_edit.h"

namespace {

using ModelKey = std::tuple<UINT64, UINT64>;  // object id, key offset
constexpr UINT64 kTestType = DaType("TeSt");

// The blocks counter grows as CheckBlock recurses. The rootLevel field is filled by CheckAgainst
// from the open tree, not from the walk.
struct Checked {
  size_t blocks = 0;
  int rootLevel = 0;
};

// Reads a block as it stands on the device and checks what the tree relies
// on: CRC, own location, owner, level, packing, order and the parent's key.
void CheckBlock(const DaRamDisk& disk, UINT64 location, UINT64 owner, int level, const DaKey* parentKey,
                bool isRoot, std::vector<std::pair<DaKey, std::vector<BYTE>>>* items, Checked* checked) {
  // Locations count from DA_STORE_FILE_OFFSET. This bound is checked first because the lines below
  // read straight from the disk vector, so a stray child location must fail here instead of
  // reading past its end.
  ASSERT_LE(location + DA_STORE_FILE_OFFSET + DA_BLOCK_SIZE, disk.bytes.size());
  const BYTE* block = disk.bytes.data() + DA_STORE_FILE_OFFSET + location;
  ++checked->blocks;
  ASSERT_TRUE(DaBlockCrcMatches(block, DA_BLOCK_SIZE, datree::CRC)) << location;
  ASSERT_TRUE(DaTreeBlockSound(block, DA_BLOCK_SIZE, location)) << location;
  ASSERT_EQ(DaGet64(block + datree::OWNER), owner);
  // The root is passed as level -1 because its height is not known beforehand. Children are passed
  // their parent's level minus one, which puts the leaves at one common depth.
  if (level >= 0) { ASSERT_EQ(int(DaTreeLevel(block)), level); }
  const DWORD count = DaTreeCount(block);
  if (!isRoot) { ASSERT_GT(count, 0u) << "empty block below the root at " << location; }
  // The parent's key must equal the child's first key, not merely bound it, so removing a block's
  // first item has to refresh the entry above it.
  if (parentKey != nullptr && count > 0) { ASSERT_EQ(DaCompareKeys(*parentKey, DaEntryKey(block, 0)), 0); }
  const int myLevel = int(DaTreeLevel(block));
  if (myLevel == 0) {
    for (DWORD i = 0; i < count; ++i) {
      const BYTE* p = block + DA_TREE_HEADER + DaItemPayloadOffset(block, i);
      // Payload offsets count from the end of the block header. Children are visited from left to
      // right, so the items arrive in key order and can be compared with the sorted model position
      // by position.
      items->emplace_back(DaEntryKey(block, i), std::vector<BYTE>(p, p + DaItemPayloadSize(block, i)));
    }
    return;
  }
  if (isRoot) { ASSERT_GT(count, 1u) << "a root node with one child collapses"; }
  for (DWORD i = 0; i < count; ++i) {
    const DaKey key = DaEntryKey(block, i);
    CheckBlock(disk, DaChildLocation(block, i), owner, myLevel - 1, &key, false, items, checked);
    // A fatal assertion returns from the innermost call alone, so each level has to stop by itself
    // once a child has failed.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The seed fixes the content, and payloads with different seeds differ, so an item that ends up
// under the wrong key shows as a mismatch.
std::vector<BYTE> PayloadFor(uint32_t seed, size_t size) {
  std::vector<BYTE> bytes(size);
  std::mt19937 gen(seed);
  for (auto& b : bytes) b = BYTE(gen());
  return bytes;
}

// The store lives on a RAM disk owned by the fixture, so Close and Open simulate a restart: the
// DaStore goes away while disk_ keeps the bytes.
class DiffStoreTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RamStoreAttach(&device_, &disk_, true);
    ASSERT_EQ(DiffAreaFormatDevice(&device_, DA_FLAG_CHECKSUM, 0, 0, nullptr), 0u);
    Open();
  }
  void TearDown() override { Close(); }
  void Open() {
    // A new DaStore for each open means that nothing cached in the old one can hide a block that
    // was never written.
    store_ = new DaStore;
    ASSERT_EQ(DiffAreaOpen(store_, &device_, DA_OPEN_WRITABLE | DA_OPEN_SAVE_META), 0u);
  }
  // Clearing store_ makes a second call harmless, so TearDown can call this whatever state the
  // test left behind.
  void Close() {
    if (store_ != nullptr) {
      DiffAreaClose(store_);
      delete store_;
      store_ = nullptr;
    }
  }
  DaTree* Tree() { return &store_->streamTree; }

  // Compares the on-disk tree with the model.
  void CheckAgainst(const std::map<ModelKey, std::vector<BYTE>>& model, Checked* checked) {
    std::vector<std::pair<DaKey, std::vector<BYTE>>> items;
    // The root location comes from the open tree but the blocks come from disk_, so this holds
    // only after a Commit has written the tree out.
    CheckBlock(disk_, Tree()->rootLocation, DA_STREAM_TREE_ID, -1, nullptr, true, &items, checked);
    if (HasFatalFailure()) return;
    checked->rootLevel = int(Tree()->rootLevel);
    ASSERT_EQ(items.size(), model.size());
    size_t i = 0;
    for (const auto& [key, payload] : model) {
      // The item type is left out of the model key: the test inserts just kTestType, so ordering
      // by object id and offset matches the tree's order.
      ASSERT_EQ(items[i].first.objectId, std::get<0>(key));
      ASSERT_EQ(items[i].first.offset, std::get<1>(key));
      ASSERT_EQ(items[i].second, payload);
      ++i;
    }
  }

  DaRamDisk disk_;
  DaDevice device_;
  DaStore* store_ = nullptr;
};

// Runs 40 batches of 150 operations on the tree and the model alike. The generator has a fixed
// seed, so a failing run repeats exactly.
TEST_F(DiffStoreTreeTest, RandomInsertDeleteMatchesModelAcrossCommitsDropsAndReopens) {
  std::map<ModelKey, std::vector<BYTE>> model;
  std::mt19937 gen(12345);
  int deepest = 0;
  bool shrankBack = false;
  for (int batch = 0; batch < 40; ++batch) {
    // Grow for the first half, shrink for the second, so splits, merges and
    // root collapses all happen.
    const int insertPercent = batch < 20 ? 80 : 20;
    for (int op = 0; op < 150; ++op) {
      // An empty model forces an insert, since the delete branch takes the generator modulo the
      // model's size.
      const bool insert = model.empty() || int(gen() % 100) < insertPercent;
      if (insert) {
        const ModelKey key{gen() % 7, gen() % 100000};
        // Gives 16 to 1000 bytes, as the remainder runs from 0 to 984. The look-up buffer below is
        // sized for that maximum.
        const size_t size = 16 + gen() % 985;
        auto payload = PayloadFor(gen(), size);
        const DWORD rc = TreeInsert(Tree(), DaKey{std::get<0>(key), kTestType, std::get<1>(key)}, payload.data(),
                                    DWORD(size));
        // Random keys can repeat. A repeated insert must be refused and must leave the old payload
        // in place, which is why the model is not updated here.
        if (model.count(key)) {
          ASSERT_EQ(rc, DA_ITEM_EXISTS);
        } else {
          ASSERT_EQ(rc, 0u);
          model[key] = payload;
        }
      } else {
        auto it = model.begin();
        std::advance(it, gen() % model.size());
        const DaKey key{std::get<0>(it->first), kTestType, std::get<1>(it->first)};
        ASSERT_EQ(TreeDelete(Tree(), key), 0u);
        model.erase(it);
        // A second delete of the same key shows that the first one removed the item.
        ASSERT_EQ(TreeDelete(Tree(), key), DA_ITEM_NOT_FOUND);
      }
    }
    ASSERT_EQ(Commit(store_, Tree()), 0u);
    Checked checked;
    CheckAgainst(model, &checked);
    if (HasFatalFailure()) return;
    deepest = std::max(deepest, checked.rootLevel);
    // Counts as shrinking only once the tree has had a root at level 2 or higher, so a tree that
    // never grew cannot satisfy the check after the loop.
    if (deepest >= 2 && checked.rootLevel < deepest) shrankBack = true;
    // Runs after batches 1, 4, 7 and so on, right after a commit, so later operations have to
    // fetch dropped blocks from the device again.
    if (batch % 3 == 1) CacheDropClean(&store_->cache);
    // Reopens after batches 4, 9, 14 and so on; the next batch then goes on from the state found
    // on disk.
    if (batch % 5 == 4) {
      Close();
      Open();
      if (HasFatalFailure()) return;
    }
    // Look-ups through the cache agree with the model too.
    for (int probe = 0; probe < 20 && !model.empty(); ++probe) {
      auto it = model.begin();
      std::advance(it, gen() % model.size());
      BYTE buffer[1000];
      DWORD size = 0;
      ASSERT_EQ(TreeLookup(Tree(), DaKey{std::get<0>(it->first), kTestType, std::get<1>(it->first)}, buffer,
                           sizeof buffer, &size),
                0u);
      ASSERT_EQ(std::vector<BYTE>(buffer, buffer + size), it->second);
    }
  }
  EXPECT_GE(deepest, 2) << "the model test should reach a three-level tree";
  EXPECT_TRUE(shrankBack) << "deletes should collapse the root again";
}

TEST_F(DiffStoreTreeTest, FullRootLeafGrowsATwoLevelTreeAndTheRootItemNamesTheNewRoot) {
  // Growing must keep the old root leaf where it is and put a new node above it, so its location
  // is noted before the first insert.
  const UINT64 oldRoot = Tree()->rootLocation;
  std::vector<BYTE> payload(1000, 0x5A);
  // Three items of 1000 bytes fill a leaf: a fourth does not fit beside them.
  for (UINT64 i = 0; i < 3; ++i)
    ASSERT_EQ(TreeInsert(Tree(), DaKey{1, kTestType, i}, payload.data(), 1000), 0u);
  EXPECT_EQ(Tree()->rootLevel, 0u);
  ASSERT_EQ(TreeInsert(Tree(), DaKey{1, kTestType, 9}, payload.data(), 1000), 0u);
  ASSERT_EQ(Tree()->rootLevel, 1u);
  ASSERT_EQ(Commit(store_, Tree()), 0u);
  UINT64 named = 0;
  // The root tree records where the stream tree starts. The commit has to update that record, or
  // the reopen below would start from the old leaf.
  ASSERT_EQ(FindRootItem(&store_->rootTree, DA_STREAM_TREE_ID, &named), 0u);
  EXPECT_EQ(named, Tree()->rootLocation);
  EXPECT_NE(named, oldRoot);
  // The first entry of the new root points at the old root leaf.
  const BYTE* root = disk_.bytes.data() + DA_STORE_FILE_OFFSET + named;
  EXPECT_EQ(DaChildLocation(root, 0), oldRoot);
  Close();
  Open();
  EXPECT_EQ(Tree()->rootLocation, named);
}

TEST_F(DiffStoreTreeTest, SmallerKeyDescendsIntoFirstChildAndLastDeleteLeavesEmptyRootLeaf) {
  std::vector<BYTE> payload(900, 1);
  // Twenty payloads of 900 bytes are more than one leaf holds, so the tree has at least one node
  // level above its leaves.
  for (UINT64 i = 10; i < 30; ++i) ASSERT_EQ(TreeInsert(Tree(), DaKey{5, kTestType, i}, payload.data(), 900), 0u);
  ASSERT_GE(Tree()->rootLevel, 1u);
  DaPath path;
  // Object id 0 sorts before the stored 5. The search must still go down into child 0 and report
  // index 0 in the leaf, the place where such a key would be inserted.
  ASSERT_EQ(TreeSearch(Tree(), DaKey{0, 0, 0}, &path, 0), DA_KEY_NOT_FOUND);
  EXPECT_EQ(path.levels[1].index, 0u);
  EXPECT_EQ(PathIndex(&path), 0u);
  EXPECT_EQ(path.levels[0].block->location, DaChildLocation(path.levels[1].block->data, 0));
  // The path refers to cached blocks, so it is given back before the deletes start to change and
  // merge them.
  PathRelease(store_, &path);
  for (UINT64 i = 10; i < 30; ++i) ASSERT_EQ(TreeDelete(Tree(), DaKey{5, kTestType, i}), 0u);
  EXPECT_EQ(Tree()->rootLevel, 0u);
  // An empty tree is a root leaf with no items, the one block that may have a count of zero.
  EXPECT_EQ(DaTreeCount(Tree()->root->data), 0u);
  ASSERT_EQ(Commit(store_, Tree()), 0u);
  Close();
  Open();
  EXPECT_EQ(Tree()->rootLevel, 0u);
  EXPECT_EQ(DaTreeCount(Tree()->root->data), 0u);
}

TEST_F(DiffStoreTreeTest, PayloadLargerThanAnEmptyLeafIsRefused) {
  std::vector<BYTE> payload(DaMaxPayload(DA_BLOCK_SIZE) + 1);
  EXPECT_EQ(TreeInsert(Tree(), DaKey{1, kTestType, 0}, payload.data(), DWORD(payload.size())), DA_INVALID_PARAMETER);
  // One byte less is exactly the maximum and fits. The same key is used again, so a refused insert
  // that had left an item behind would show up as DA_ITEM_EXISTS.
  EXPECT_EQ(TreeInsert(Tree(), DaKey{1, kTestType, 0}, payload.data(), DWORD(payload.size() - 1)), 0u);
}

TEST(DiffStoreCacheTest, DirtyBlocksAreNeverEvictedAndCleanOnesAre) {
  DaBlockCache cache;
  // The limit is two blocks, so the 198 clean blocks requested below force evictions.
  CacheInit(&cache, nullptr, 2 * DA_BLOCK_SIZE);
  bool created = false;
  DaBlock* dirty = CacheGet(&cache, 4096, DA_BLOCK_SIZE, &created);
  ASSERT_TRUE(created);
  CacheMarkDirty(dirty);
  // The reference is dropped, so from here on the dirty mark alone keeps the block in the cache.
  CacheRelease(&cache, dirty);
  for (UINT64 i = 2; i < 200; ++i) {
    DaBlock* b = CacheGet(&cache, i * 4096, DA_BLOCK_SIZE, &created);
    ASSERT_NE(b, nullptr);
    CacheRelease(&cache, b);
  }
  DaBlock* again = CacheGet(&cache, 4096, DA_BLOCK_SIZE, &created);
  EXPECT_FALSE(created) << "a dirty block stays cached";
  EXPECT_EQ(again, dirty);
  // Allows one block above the limit of two, since the dirty block cannot make room.
  EXPECT_LE(cache.bytesInUse, 3u * DA_BLOCK_SIZE);
  // A range that overlaps a cached block of another size gives no block.
  EXPECT_EQ(CacheGet(&cache, 4096, 2 * DA_BLOCK_SIZE, &created), nullptr);
  // The second CacheGet took a reference of its own, which is returned before the cache is
  // emptied.
  CacheRelease(&cache, again);
  CacheEmpty(&cache);
  EXPECT_EQ(cache.bytesInUse, 0u);
}

}  // namespace
