// Interval tree of a stream's extents.
#include "image/diff_store_interval.h"

#include <new>

#include "image/diff_store_format.h"

namespace {

// Keeps a stream's extents in a red-black tree ordered by original offset. The extents in it never
// overlap, and lookups depend on that: an insert either refuses an overlap or first cuts the older
// extents back. Nodes in the tree belong to it, and there is no locking here, so callers hold the
// stream's lock. The cast needs the tree link to be the first member of DaInterval.
DaInterval* From(RbNode* n) { return reinterpret_cast<DaInterval*>(n); }
UINT64 End(const DaInterval* n) { return n->originalOffset + n->originalLength; }

// Does not look for overlaps; the caller has already cleared the range.
void Link(DaIntervalTree* tree, DaInterval* node) {
  RbNode** link = &tree->top;
  RbNode* parent = nullptr;
  while (*link != nullptr) {
    parent = *link;
    link = node->originalOffset < From(*link)->originalOffset ? &(*link)->left : &(*link)->right;
  }
  RbLinkNode(&node->rb, parent, link);
  RbInsertColor(&node->rb, &tree->top);
}

}  // namespace

DaInterval* IntervalFind(DaIntervalTree* tree, UINT64 offset, DaInterval** next) {
  RbNode* n = tree->top;
  DaInterval* after = nullptr;
  while (n != nullptr) {
    DaInterval* i = From(n);
    if (offset < i->originalOffset) {
      // Each turn left finds a nearer start, so the last one kept is the closest extent after
      // offset. With extents at 0 and 8192 of 4096 bytes each, offset 5000 gives the second.
      after = i;
      n = n->left;
    } else if (offset >= End(i)) {
      n = n->right;
    } else {
      if (next) *next = nullptr;
      return i;
    }
  }
  if (next) *next = after;
  return nullptr;
}

bool IntervalOverlaps(DaIntervalTree* tree, UINT64 offset, DWORD length) {
  if (length == 0) return false;
  DaInterval* next = nullptr;
  if (IntervalFind(tree, offset, &next) != nullptr) return true;
  // If no extent holds the start, only the next one can reach into the range. Touching ends do not
  // overlap.
  return next != nullptr && next->originalOffset < offset + length;
}

// On success the tree owns the node; on failure the caller still does.
DWORD IntervalInsert(DaIntervalTree* tree, DaInterval* node, bool allowCut) {
  if (node->originalLength == 0) return DA_INVALID_PARAMETER;
  if (IntervalOverlaps(tree, node->originalOffset, node->originalLength)) {
    if (!allowCut) return DA_INVALID_PARAMETER;
    const UINT64 start = node->originalOffset, end = End(node);
    DaInterval* next = nullptr;
    DaInterval* first = IntervalFind(tree, start, &next);
    DaInterval* cur = first != nullptr ? first : next;
    while (cur != nullptr && cur->originalOffset < end) {
      // Fetched now because cur may be unlinked and freed below.
      DaInterval* following = IntervalNext(cur);
      const UINT64 cs = cur->originalOffset, ce = End(cur);
      if (ce > end) {  // the part after stays, its stored bytes advanced alike
        auto* tail = new (std::nothrow) DaInterval(*cur);
        if (tail == nullptr) return DA_NO_MEMORY;
        tail->originalOffset = end;
        tail->originalLength = DWORD(ce - end);
        // Writing 4096 to 8192 over an extent from 0 to 12288 leaves a head of 4096 bytes and a
        // tail at 8192, whose stored location moves on by 8192.
        tail->storedLocation = cur->storedLocation + (end - cs);
        tail->storedLength = tail->originalLength;
        if (cs < start) {
          cur->originalLength = DWORD(start - cs);
          cur->storedLength = cur->originalLength;
        } else {
          IntervalRemove(tree, cur);
          delete cur;
        }
        Link(tree, tail);
        // An extent reaching past the end is the last that can overlap.
        break;
      }
      if (cs < start) {
        cur->originalLength = DWORD(start - cs);
        cur->storedLength = cur->originalLength;
      } else {
        IntervalRemove(tree, cur);
        delete cur;
      }
      cur = following;
    }
  }
  Link(tree, node);
  if (node->checksum == 0) {
    DaInterval* next = IntervalNext(node);
    // Joins the following extent when both the original and the stored ranges continue without a
    // gap and lengths match byte for byte. The sum must still fit the 32-bit length.
    if (next != nullptr && next->checksum == 0 && next->originalOffset == End(node) &&
        next->storedLocation == node->storedLocation + node->storedLength &&
        node->storedLength == node->originalLength && next->storedLength == next->originalLength &&
        UINT64(node->originalLength) + next->originalLength <= 0xFFFFFFFFull) {
      node->originalLength += next->originalLength;
      node->storedLength += next->storedLength;
      IntervalRemove(tree, next);
      delete next;
    }
  }
  return 0;
}

void IntervalRemove(DaIntervalTree* tree, DaInterval* node) { RbErase(&node->rb, &tree->top); }

void IntervalClear(DaIntervalTree* tree) {
  while (tree->top != nullptr) {
    DaInterval* n = From(RbFirst(tree->top));
    IntervalRemove(tree, n);
    delete n;
  }
}

DaInterval* IntervalFirst(DaIntervalTree* tree) {
  RbNode* n = RbFirst(tree->top);
  return n ? From(n) : nullptr;
}

DaInterval* IntervalNext(DaInterval* node) {
  RbNode* n = RbNext(&node->rb);
  return n ? From(n) : nullptr;
}
