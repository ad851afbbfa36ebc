// CIdentitySectors: the sectors that make a destination look like a file
// system, its first 4 KiB (a FAT or NTFS boot sector and FAT32's copy of
// it, ext's primary superblock), the places where ext's checker looks for a
// backup superblock by itself, and the last sector of the file system
// written (NTFS's copy of its boot sector). A restore keeps these bytes out
// of its writes and writes them after every other byte and a flush; when it
// fails after writing anything there it clears them instead. Before its
// first write it clears the ones of the file system the destination held,
// so at no instant is a half-written destination taken for the image's file
// system or for the one it held before.
#pragma once

#include <array>
#include <mutex>
#include <vector>

#include "engine/identity_places.h"
#include "platform/types.h"

class CIdentitySectors {
 public:
  // One piece of a write that goes to the destination now.
  struct Piece {
    UINT64 offset = 0;
    const BYTE* data = nullptr;
    DWORD length = 0;
  };
  // The head, the probes and the last sector, and a piece around each.
  static constexpr DWORD kMaxPieces = 10;
  using Pieces = std::array<Piece, kMaxPieces>;
  using WriteFn = IdentityWrite;
  using ReadFn = IdentityRead;

  // length: the bytes of the file system written there (0 when not known:
  // only the head is kept); sector: the destination's sector size.
  CIdentitySectors(UINT64 length, DWORD sector);
  ~CIdentitySectors();
  CIdentitySectors(const CIdentitySectors&) = delete;
  CIdentitySectors& operator=(const CIdentitySectors&) = delete;

  // Before the destination's first write: wipes the identifying sectors of
  // the file system it holds (destinationLength bytes of it). Runs once;
  // later calls give the first result. From its first write on the
  // destination counts as written.
  DWORD ClearOwn(const ReadFn& read, const WriteFn& write, UINT64 destinationLength);
  DWORD ClearOwnResult() const;
  // Keeps what of the write falls on the identifying sectors and gives
  // what is left to write now (*count pieces). Any piece given counts the
  // destination as written from then on. *held: the bytes kept.
  void Take(UINT64 offset, const BYTE* data, DWORD length, Pieces* pieces, DWORD* count, DWORD* held);
  bool Written() const;
  // The kept bytes were all written.
  bool Complete() const;
  bool Ready() const { return kept != nullptr && zeros != nullptr; }
  // Writes the kept bytes, the head last; the first failure ends it.
  DWORD WriteKept(const WriteFn& write);
  // After a failure: zeros over the identifying sectors, when anything was
  // written there and they were not all written (else the destination stays
  // as it was, or is complete).
  DWORD Clear(const WriteFn& write);

 private:
  // One run of kept sectors; the first is the head.
  struct Range {
    UINT64 offset = 0;
    DWORD bytes = 0;
    DWORD at = 0;      // in `kept`
    UINT64 seen = 0;  // a bit per sector held
  };
  DWORD WriteRuns(const WriteFn& write, const Range& range);

  mutable std::mutex lock;
  DWORD sector;
  std::vector<Range> ranges;  // by offset
  BYTE* kept = nullptr;
  BYTE* zeros = nullptr;
  DWORD zeroBytes = 0;
  bool written = false;
  bool complete = false;
  bool ownCleared = false;
  DWORD ownResult = 0;
};
