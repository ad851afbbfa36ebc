// Red-black tree rebalancing on caller-owned nodes.
#include "storage/rbtree.h"

namespace {

// Changes only the downward link, or *top when there is no parent; callers set newChild's parent
// themselves.
void ReplaceChild(RbNode* parent, RbNode* oldChild, RbNode* newChild, RbNode** top) {
  if (parent == nullptr)
    *top = newChild;
  else if (parent->left == oldChild)
    parent->left = newChild;
  else
    parent->right = newChild;
}

}  // namespace

// Needs a right child. With node 10, right child 20 and 20's left child 15, 20 rises, 10 becomes
// its left child and 15 becomes 10's right child, so the order 10, 15, 20 holds. Recolouring is
// left to the caller.
void RbRotateLeft(RbNode* node, RbNode** top) {
  RbNode* right = node->right;
  RbNode* parent = RbParent(node);
  node->right = right->left;
  if (right->left != nullptr) RbSetParent(right->left, node);
  right->left = node;
  RbSetParent(right, parent);
  ReplaceChild(parent, node, right, top);
  RbSetParent(node, right);
}

// The mirror image, needing a left child: 20 over 10 becomes 10 over 20, and 10's former right
// child moves to 20's left.
void RbRotateRight(RbNode* node, RbNode** top) {
  RbNode* left = node->left;
  RbNode* parent = RbParent(node);
  node->left = left->right;
  if (left->right != nullptr) RbSetParent(left->right, node);
  left->right = node;
  RbSetParent(left, parent);
  ReplaceChild(parent, node, left, top);
  RbSetParent(node, left);
}

// Expects node already linked in and red. Each pass either moves a red node under a red parent two
// levels up or ends it with rotations.
void RbInsertColor(RbNode* node, RbNode** top) {
  RbNode* parent;
  while ((parent = RbParent(node)) != nullptr && RbIsRed(parent)) {
    RbNode* grandparent = RbParent(parent);  // exists: a red parent is never the top
    if (parent == grandparent->left) {
      RbNode* uncle = grandparent->right;
      if (RbIsRed(uncle)) {
        RbSetColour(uncle, RB_BLACK);
        RbSetColour(parent, RB_BLACK);
        RbSetColour(grandparent, RB_RED);
        node = grandparent;
        continue;
      }
      // An inner grandchild is first turned into an outer one. With grandparent 30, parent 10 and
      // node 20, this puts 20 above 10; the names swap to match, and the last rotation leaves 20
      // over 10 and 30.
      if (parent->right == node) {
        RbRotateLeft(parent, top);
        RbNode* swap = parent;
        parent = node;
        node = swap;
      }
      RbSetColour(parent, RB_BLACK);
      RbSetColour(grandparent, RB_RED);
      RbRotateRight(grandparent, top);
    } else {
      RbNode* uncle = grandparent->left;
      if (RbIsRed(uncle)) {
        RbSetColour(uncle, RB_BLACK);
        RbSetColour(parent, RB_BLACK);
        RbSetColour(grandparent, RB_RED);
        node = grandparent;
        continue;
      }
      if (parent->left == node) {
        RbRotateRight(parent, top);
        RbNode* swap = parent;
        parent = node;
        node = swap;
      }
      RbSetColour(parent, RB_BLACK);
      RbSetColour(grandparent, RB_RED);
      RbRotateLeft(grandparent, top);
    }
  }
  // Recolouring may have reached the top; blackening it adds one black to every path alike.
  RbSetColour(*top, RB_BLACK);
}

// Paths through node are one black short. The parent comes separately because node may be null and
// then has no link to follow.
void RbEraseColor(RbNode* node, RbNode* parent, RbNode** top) {
  while (RbIsBlack(node) && node != *top) {
    if (parent->left == node) {
      RbNode* other = parent->right;
      // A red sibling is rotated above parent, giving node a black sibling for the cases below;
      // the shortage itself remains.
      if (RbIsRed(other)) {
        RbSetColour(other, RB_BLACK);
        RbSetColour(parent, RB_RED);
        RbRotateLeft(parent, top);
        other = parent->right;
      }
      // Reddening the sibling makes both sides equally short, so the shortage moves up to parent.
      // If parent is red, the loop stops and the last line blackens it.
      if (RbIsBlack(other->left) && RbIsBlack(other->right)) {
        RbSetColour(other, RB_RED);
        node = parent;
        parent = RbParent(node);
      } else {
        // Only the near child is red here; this rotation moves the red to the far side, which the
        // final rotation relies on.
        if (RbIsBlack(other->right)) {
          RbSetColour(other->left, RB_BLACK);
          RbSetColour(other, RB_RED);
          RbRotateRight(other, top);
          other = parent->right;
        }
        // The sibling takes over parent's place and colour, while parent, now black, supplies the
        // missing black on node's side.
        RbSetColour(other, RbColour(parent));
        RbSetColour(parent, RB_BLACK);
        RbSetColour(other->right, RB_BLACK);
        RbRotateLeft(parent, top);
        node = *top;
        break;
      }
    } else {
      RbNode* other = parent->left;
      if (RbIsRed(other)) {
        RbSetColour(other, RB_BLACK);
        RbSetColour(parent, RB_RED);
        RbRotateRight(parent, top);
        other = parent->left;
      }
      if (RbIsBlack(other->left) && RbIsBlack(other->right)) {
        RbSetColour(other, RB_RED);
        node = parent;
        parent = RbParent(node);
      } else {
        if (RbIsBlack(other->left)) {
          RbSetColour(other->right, RB_BLACK);
          RbSetColour(other, RB_RED);
          RbRotateLeft(other, top);
          other = parent->left;
        }
        RbSetColour(other, RbColour(parent));
        RbSetColour(parent, RB_BLACK);
        RbSetColour(other->left, RB_BLACK);
        RbRotateRight(parent, top);
        node = *top;
        break;
      }
    }
  }
  // Null when the last node of the tree was erased.
  if (node != nullptr) RbSetColour(node, RB_BLACK);
}

// Only unlinks: node's own links stay stale and its memory stays with the caller. Fetch RbNext
// before erasing during a walk.
void RbErase(RbNode* node, RbNode** top) {
  RbNode* child;
  RbNode* parent;
  uintptr_t colour;
  if (node->left == nullptr || node->right == nullptr) {
    child = node->left != nullptr ? node->left : node->right;
    parent = RbParent(node);
    colour = RbColour(node);
    if (child != nullptr) RbSetParent(child, parent);
    ReplaceChild(parent, node, child, top);
  } else {
    // The successor leaves its own spot and takes node's place, parent and
    // colour; the rebalancing then starts where the successor was.
    RbNode* successor = node->right;
    while (successor->left != nullptr) successor = successor->left;
    child = successor->right;
    parent = RbParent(successor);
    colour = RbColour(successor);
    // The successor is node's own right child and keeps its right subtree, so the rebalancing must
    // start below the successor, not below the departing node.
    if (parent == node) {
      parent = successor;
    } else {
      if (child != nullptr) RbSetParent(child, parent);
      parent->left = child;
      successor->right = node->right;
      RbSetParent(node->right, successor);
    }
    ReplaceChild(RbParent(node), node, successor, top);
    // Copies node's word except for the bit of value 2, which stays the successor's own: 0x1003
    // and 0x2000 give 0x1001.
    successor->parentAndColour = (node->parentAndColour & ~uintptr_t{2}) | (successor->parentAndColour & 2);
    successor->left = node->left;
    RbSetParent(node->left, successor);
  }
  // This is the colour of the spot that vanished; losing a red one changes no path's black count.
  if (colour == RB_BLACK) RbEraseColor(child, parent, top);
}

RbNode* RbFirst(RbNode* top) {
  if (top == nullptr) return nullptr;
  while (top->left != nullptr) top = top->left;
  return top;
}

RbNode* RbLast(RbNode* top) {
  if (top == nullptr) return nullptr;
  while (top->right != nullptr) top = top->right;
  return top;
}

// Without a right subtree, climbs until it leaves a left subtree: in 20 over 10 and 30, 10 leads
// to 20, and 30 gives null.
RbNode* RbNext(const RbNode* node) {
  if (node->right != nullptr) return RbFirst(node->right);
  RbNode* parent;
  while ((parent = RbParent(node)) != nullptr && node == parent->right) node = parent;
  return parent;
}

RbNode* RbPrev(const RbNode* node) {
  if (node->left != nullptr) return RbLast(node->left);
  RbNode* parent;
  while ((parent = RbParent(node)) != nullptr && node == parent->left) node = parent;
  return parent;
}
