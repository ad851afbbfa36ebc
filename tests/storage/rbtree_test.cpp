// Red-black tree: the invariants (black top, no red-red, equal black height,
// parent links, in-order keys) after ordered and random inserts and erases.
#include "storage/rbtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace {

// The tree links nodes embedded in the caller's items and is given no storage of its own. An item
// must therefore keep its address, and stay alive, from Insert until RbErase.
struct Item {
  RbNode node;  // first, so a node pointer is the item's address
  int key;
};

// The cast holds only while node is the first member of Item.
Item* ItemOf(RbNode* n) { return reinterpret_cast<Item*>(n); }

// Walks down holding the address of the link to fill, so an empty tree needs no special case: link
// is then top itself and parent is null. Linking comes first, then recolouring, which may change
// top.
void Insert(RbNode** top, Item* item) {
  RbNode** link = top;
  RbNode* parent = nullptr;
  while (*link != nullptr) {
    parent = *link;
    link = item->key < ItemOf(parent)->key ? &parent->left : &parent->right;
  }
  RbLinkNode(&item->node, parent, link);
  RbInsertColor(&item->node, top);
}

// Returns the black height of the subtree, or -1 after a failed expectation.
int Check(const RbNode* n, const RbNode* parent, int& count) {
  // An empty subtree counts as one black level, so a lone black node returns 2.
  if (n == nullptr) return 1;
  ++count;
  EXPECT_EQ(RbParent(n), parent);
  if (RbIsRed(n)) {
    EXPECT_FALSE(RbIsRed(n->left)) << ItemOf(const_cast<RbNode*>(n))->key;
    EXPECT_FALSE(RbIsRed(n->right)) << ItemOf(const_cast<RbNode*>(n))->key;
  }
  int l = Check(n->left, n, count);
  int r = Check(n->right, n, count);
  EXPECT_EQ(l, r) << "black heights differ under " << ItemOf(const_cast<RbNode*>(n))->key;
  return l + (RbIsBlack(n) ? 1 : 0);
}

// Walks the tree in both directions, so RbNext and RbPrev have to agree on the order.
std::vector<int> Keys(RbNode* top) {
  std::vector<int> keys;
  for (RbNode* n = RbFirst(top); n != nullptr; n = RbNext(n)) keys.push_back(ItemOf(n)->key);
  std::vector<int> backwards;
  for (RbNode* n = RbLast(top); n != nullptr; n = RbPrev(n)) backwards.push_back(ItemOf(n)->key);
  std::reverse(backwards.begin(), backwards.end());
  EXPECT_EQ(keys, backwards);
  return keys;
}

void ExpectValid(RbNode* top, const std::vector<int>& expectedKeys) {
  // An empty tree has no top to test; the count and the keys must then both be empty.
  if (top != nullptr) {
    EXPECT_TRUE(RbIsBlack(top));
    EXPECT_EQ(RbParent(top), nullptr);
  }
  int count = 0;
  Check(top, nullptr, count);
  EXPECT_EQ(static_cast<size_t>(count), expectedKeys.size());
  EXPECT_EQ(Keys(top), expectedKeys);
}

TEST(RbTree, InOrderInsertsThenEvensErased) {
  // Sized once and never grown, because the tree points into the vector.
  std::vector<Item> items(1000);
  RbNode* top = nullptr;
  // Ascending keys always attach at the far right, so without rebalancing the tree would become a
  // list.
  for (int i = 0; i < 1000; ++i) {
    items[i].key = i + 1;
    Insert(&top, &items[i]);
  }
  std::vector<int> all(1000);
  for (int i = 0; i < 1000; ++i) all[i] = i + 1;
  ExpectValid(top, all);
  std::vector<int> odd;
  for (int i = 0; i < 1000; ++i) {
    if (items[i].key % 2 == 0)
      RbErase(&items[i].node, &top);
    else
      odd.push_back(items[i].key);
  }
  ExpectValid(top, odd);
}

TEST(RbTree, ErasingTheOnlyNodeEmptiesTheTree) {
  Item only{{}, 7};
  RbNode* top = nullptr;
  Insert(&top, &only);
  EXPECT_EQ(top, &only.node);
  EXPECT_TRUE(RbIsBlack(top));
  RbErase(&only.node, &top);
  EXPECT_EQ(top, nullptr);
  EXPECT_EQ(RbFirst(top), nullptr);
}

TEST(RbTree, RandomInsertsAndErasesKeepTheInvariants) {
  // The fixed seed repeats the same sequence in every run.
  std::mt19937 rng(42);
  // Held by pointer, so an item keeps its address when the vector grows or closes a gap.
  std::vector<std::unique_ptr<Item>> items;
  std::multiset<int> model;
  RbNode* top = nullptr;
  for (int round = 0; round < 4000; ++round) {
    // An empty tree always gets an insert; otherwise about two rounds in three insert, so the tree
    // grows.
    bool insert = items.empty() || rng() % 3 != 0;
    if (insert) {
      auto item = std::make_unique<Item>();
      item->key = static_cast<int>(rng() % 500);  // duplicates go right of their equals
      Insert(&top, item.get());
      model.insert(item->key);
      items.push_back(std::move(item));
    } else {
      size_t pick = rng() % items.size();
      // The item leaves the tree and the model before items.erase frees it.
      RbErase(&items[pick]->node, &top);
      // Erasing through the iterator removes one entry; erasing by key would drop all duplicates.
      model.erase(model.find(items[pick]->key));
      items.erase(items.begin() + static_cast<long>(pick));
    }
    // The full check visits every node, so it runs in every 97th round and in each of the last 99.
    if (round % 97 == 0 || round > 3900) {
      ExpectValid(top, std::vector<int>(model.begin(), model.end()));
      if (HasFailure()) return;
    }
  }
  while (!items.empty()) {
    RbErase(&items.back()->node, &top);
    model.erase(model.find(items.back()->key));
    items.pop_back();
  }
  EXPECT_EQ(top, nullptr);
}

TEST(RbTree, OwnerBitSurvivesRebalancing) {
  std::vector<Item> items(64);
  RbNode* top = nullptr;
  for (int i = 0; i < 64; ++i) {
    items[i].key = i;
    Insert(&top, &items[i]);
    // Bit 1 shares its word with the parent link and the colour. It is set right after the insert,
    // so later inserts and erases must carry it along whenever they rewrite that word.
    if (i % 3 == 0) items[i].node.parentAndColour |= 2;
  }
  for (int i = 1; i < 64; i += 4) RbErase(&items[i].node, &top);
  for (int i = 0; i < 64; ++i) {
    // These 16 nodes were erased above; the 48 still linked must have their bit unchanged, set or
    // clear.
    if (i % 4 == 1) continue;
    EXPECT_EQ((items[i].node.parentAndColour & 2) != 0, i % 3 == 0) << i;
  }
}

}  // namespace
