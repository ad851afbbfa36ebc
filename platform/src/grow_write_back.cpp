// The ordered write-back of a grown file system, with its undo.
#include "platform/src/grow_write_back.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/errors.h"

namespace {

constexpr DWORD kChunk = 1u << 20;

// Write order: what the old file system never reads, what it reads, the commit.
enum Phase : int { kUnread = 0, kRead = 1, kCommit = 2 };

struct Piece {
  ULONGLONG at;
  DWORD length;
  Phase phase;
};

Phase PhaseOf(ULONGLONG at, DWORD length, const GrowCommit& c) {
  if (at < c.commitOffset + c.commitLength && c.commitOffset < at + length) return kCommit;
  return at >= c.oldEnd ? kUnread : kRead;
}

// A write that moves fewer bytes than asked leaves its piece part-written:
// a failure like any other.
DWORD WriteAll(VolumeBytes& partition, ULONGLONG at, const std::uint8_t* data, DWORD length) {
  DWORD moved = 0;
  if (DWORD rc = partition.WriteAt(at, data, length, moved); rc != ERROR_SUCCESS) return rc;
  return moved == length ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

// The pieces in which the copy differs from the partition, runs of changed
// units of one phase, at most a chunk each; the partition's bytes of every
// changed chunk go to `undo` at their own offsets.
DWORD PlanPieces(VolumeBytes& partition, ScratchFile& copy, ULONGLONG end, const GrowCommit& commit, DWORD unit,
                 ScratchFile& undo, std::vector<Piece>& pieces) {
  std::vector<std::uint8_t> grown(kChunk), old(kChunk);
  for (ULONGLONG at = 0; at < end; at += kChunk) {
    const DWORD n = static_cast<DWORD>(std::min<ULONGLONG>(kChunk, end - at));
    if (DWORD rc = copy.Read(at, grown.data(), n); rc != ERROR_SUCCESS) return rc;
    if (DWORD rc = partition.ReadExact(at, old.data(), n); rc != ERROR_SUCCESS) return rc;
    bool changed = false;
    for (DWORD u = 0; u < n; u += unit) {
      const DWORD length = std::min(unit, n - u);
      if (std::memcmp(grown.data() + u, old.data() + u, length) == 0) continue;
      changed = true;
      const ULONGLONG offset = at + u;
      const Phase phase = PhaseOf(offset, length, commit);
      Piece* last = pieces.empty() ? nullptr : &pieces.back();
      if (last != nullptr && last->at + last->length == offset && last->phase == phase &&
          last->length + length <= kChunk)
        last->length += length;
      else
        pieces.push_back({offset, length, phase});
    }
    if (changed) {
      if (DWORD rc = undo.Write(at, old.data(), n); rc != ERROR_SUCCESS) return rc;
    }
  }
  return ERROR_SUCCESS;
}

// Puts back the old bytes of the first `count` pieces as written, the newest
// first, and every one of them even when one fails. False when a piece the
// old file system reads may not hold its old bytes.
bool PutBack(VolumeBytes& partition, ScratchFile& undo, const std::vector<Piece>& pieces, size_t count) {
  std::vector<std::uint8_t> old(kChunk);
  bool whole = true;
  for (size_t i = count; i-- > 0;) {
    const Piece& p = pieces[i];
    const DWORD rc = undo.Read(p.at, old.data(), p.length);
    if ((rc != ERROR_SUCCESS || WriteAll(partition, p.at, old.data(), p.length) != ERROR_SUCCESS) &&
        p.phase != kUnread)
      whole = false;
  }
  return partition.Flush() == ERROR_SUCCESS && whole;
}

}  // namespace

DWORD WriteBackGrownCopy(VolumeBytes& partition, ScratchFile& copy, ULONGLONG end, const GrowCommit& commit,
                         DWORD unit) {
  if (unit == 0 || unit > kChunk || (kChunk % unit) != 0) return ERROR_INVALID_PARAMETER;
  ScratchFile undo;
  if (DWORD rc = undo.Create(end); rc != ERROR_SUCCESS) return rc;
  std::vector<Piece> pieces;
  if (DWORD rc = PlanPieces(partition, copy, end, commit, unit, undo, pieces); rc != ERROR_SUCCESS) return rc;
  std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.phase < b.phase; });

  std::vector<std::uint8_t> grown(kChunk);
  size_t begun = 0;  // pieces whose write was started, the failed one with them
  DWORD failure = ERROR_SUCCESS;
  for (const Piece& p : pieces) {
    // What comes before the commit is on the disk before the commit is.
    const bool firstCommit = p.phase == kCommit && (begun == 0 || pieces[begun - 1].phase != kCommit);
    if (firstCommit && (failure = partition.Flush()) != ERROR_SUCCESS) break;
    if ((failure = copy.Read(p.at, grown.data(), p.length)) != ERROR_SUCCESS) break;
    ++begun;
    if ((failure = WriteAll(partition, p.at, grown.data(), p.length)) != ERROR_SUCCESS) break;
  }
  if (failure == ERROR_SUCCESS) failure = partition.Flush();
  if (failure == ERROR_SUCCESS) return ERROR_SUCCESS;
  return PutBack(partition, undo, pieces, begun) ? failure : ERROR_DISK_CORRUPT;
}
