// The extents of an open stream in memory: non-overlapping ranges of
// original offsets in a red-black tree, each with where and how it is stored.
#pragma once

#include "platform/types.h"
#include "storage/rbtree.h"

struct DaInterval {
  RbNode rb;
  UINT64 originalOffset;
  UINT64 storedLocation;
  DWORD originalLength;
  DWORD storedLength;
  DWORD crc;
  DWORD checksum;  // 1: crc is checked on reads
};

struct DaIntervalTree {
  RbNode* top = nullptr;
};

// The node containing offset, else null with *next the first node after it.
DaInterval* IntervalFind(DaIntervalTree* tree, UINT64 offset, DaInterval** next);
// True when some node overlaps [offset, offset + length).
bool IntervalOverlaps(DaIntervalTree* tree, UINT64 offset, DWORD length);
// Links node; an overlapping node makes it fail (DA_INVALID_PARAMETER) unless
// cutting is allowed, when the older nodes are cut around it and, with the
// checksum flag off, a continuing follower is merged into it. The tree owns
// the node on success (it may be freed by a merge).
DWORD IntervalInsert(DaIntervalTree* tree, DaInterval* node, bool allowCut);
void IntervalRemove(DaIntervalTree* tree, DaInterval* node);
// Frees every node.
void IntervalClear(DaIntervalTree* tree);
DaInterval* IntervalFirst(DaIntervalTree* tree);
DaInterval* IntervalNext(DaInterval* node);
