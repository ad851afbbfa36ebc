// CIdentitySectors: the sectors that make a destination look like a file
// system, its first 4 KiB (a FAT or NTFS boot sector and FAT32's copy of
// it, ext's primary superblock) and the last sector of the file system
// written (NTFS's copy of its boot sector). A restore keeps these bytes out
// of its writes and writes them after every other byte and a flush; when it
// fails after writing anything there it clears them instead, so a
// half-written destination is taken neither for the image's file system
// nor for the one it held before.
#pragma once

#include <array>
#include <functional>
#include <mutex>

#include "platform/types.h"

class CIdentitySectors {
 public:
  // One piece of a write that goes to the destination now.
  struct Piece {
    UINT64 offset = 0;
    const BYTE* data = nullptr;
    DWORD length = 0;
  };
  // A write of the destination at a byte offset; 0 or its error.
  using WriteFn = std::function<DWORD(UINT64 offset, const BYTE* data, DWORD length)>;

  // length: the bytes of the file system written there (0 when not known:
  // no last sector is kept); sector: the destination's sector size.
  CIdentitySectors(UINT64 length, DWORD sector);
  ~CIdentitySectors();
  CIdentitySectors(const CIdentitySectors&) = delete;
  CIdentitySectors& operator=(const CIdentitySectors&) = delete;

  // Keeps what of the write falls on the identifying sectors and gives
  // what is left to write now (at most two pieces; *count of them). Any
  // piece given counts the destination as written from then on. *held: the
  // bytes kept.
  void Take(UINT64 offset, const BYTE* data, DWORD length, std::array<Piece, 2>* pieces, DWORD* count,
            DWORD* held);
  bool Written() const;
  // The kept bytes were all written.
  bool Complete() const;
  bool Ready() const { return head != nullptr && zeros != nullptr; }
  // Writes the kept bytes, the last sector first; the first failure ends it.
  DWORD WriteKept(const WriteFn& write);
  // After a failure: zeros over the identifying sectors, when anything was
  // written there and they were not all written (else the destination stays
  // as it was, or is complete).
  DWORD Clear(const WriteFn& write);

 private:
  DWORD WriteRuns(const WriteFn& write, UINT64 base, const BYTE* bytes, DWORD sectors, UINT64 seenMask);

  mutable std::mutex lock;
  DWORD sector;
  DWORD headBytes;
  UINT64 tailStart = ~0ull;  // ~0: no last sector kept
  BYTE* head = nullptr;      // headBytes, then one sector of the tail
  BYTE* zeros = nullptr;
  UINT64 headSeen = 0;  // a bit per sector of the head held
  bool tailSeen = false;
  bool written = false;
  bool complete = false;
};
