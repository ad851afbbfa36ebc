// Intrusive red-black tree: nodes live inside the caller's records, the tree
// keeps no key, no count and allocates nothing. The caller walks from the top
// with its own ordering, links a new node with RbLinkNode, then calls RbInsertColor.
#pragma once

#include <cstdint>

struct RbNode {
  uintptr_t parentAndColour;  // parent address; bit 0 colour (0 red, 1 black); bit 1 the owner's
  RbNode* right;
  RbNode* left;
};

constexpr uintptr_t RB_RED = 0;
constexpr uintptr_t RB_BLACK = 1;

inline RbNode* RbParent(const RbNode* node) {
  return reinterpret_cast<RbNode*>(node->parentAndColour & ~uintptr_t{3});
}
inline uintptr_t RbColour(const RbNode* node) { return node->parentAndColour & 1; }
inline bool RbIsRed(const RbNode* node) { return node != nullptr && RbColour(node) == RB_RED; }
inline bool RbIsBlack(const RbNode* node) { return node == nullptr || RbColour(node) == RB_BLACK; }
inline void RbSetParent(RbNode* node, RbNode* parent) {
  node->parentAndColour = (node->parentAndColour & 3) | reinterpret_cast<uintptr_t>(parent);
}
inline void RbSetColour(RbNode* node, uintptr_t colour) {
  node->parentAndColour = (node->parentAndColour & ~uintptr_t{1}) | colour;
}

// Links node as a red leaf under parent (null for an empty tree) at *link,
// which is parent's left or right pointer or the top pointer.
inline void RbLinkNode(RbNode* node, RbNode* parent, RbNode** link) {
  node->parentAndColour = reinterpret_cast<uintptr_t>(parent);
  node->left = nullptr;
  node->right = nullptr;
  *link = node;
}

void RbRotateLeft(RbNode* node, RbNode** top);
void RbRotateRight(RbNode* node, RbNode** top);
// Restores the invariants after a red leaf was linked.
void RbInsertColor(RbNode* node, RbNode** top);
// Unlinks node; a node with two children is replaced by its in-order successor.
void RbErase(RbNode* node, RbNode** top);
// Fix-up after a black node was removed: child took its place under parent.
void RbEraseColor(RbNode* child, RbNode* parent, RbNode** top);

// In-order walk; null past either end.
RbNode* RbFirst(RbNode* top);
RbNode* RbLast(RbNode* top);
RbNode* RbNext(const RbNode* node);
RbNode* RbPrev(const RbNode* node);
