// CHbxDiffImage: the read plan over the versions and the base, and the reads
// built on it (Read, ReadFrame, HasData). Frames carry plain bytes.
#include "image/hbx_diff_image.h"

#include <cstring>
#include <vector>

#include "storage/crc32c.h"
#include "storage/trace_log.h"

namespace {
// Serves reads of a diff image by laying its versions over the base. ReadVersion turns
// versionIndex into the newest version to look at, and NextPiece picks the next stretch that this
// version or an older one holds; whatever no version holds comes from the base. Read copies the
// stretches into one flat buffer, while ReadFrame first plans a single block and then packs only
// the stored bytes into a frame. HasData and GetHeldRanges ask the same versions and base without
// reading any content. The version index must be set and the base attached before a read.
constexpr const WCHAR* kTag = L"ImageBase";

struct Piece {
  UINT64 offset;
  DWORD length;
  DWORD version;  // HBX_EXTENT_BASE for the base
};
}  // namespace

// False has two meanings: there are no versions at all, or the index lies beyond them. Callers
// that must tell these apart test versions.empty() afterwards, because the first case falls back
// to the base and the second is an error.
bool CHbxDiffImage::ReadVersion(DWORD* index) const {
  if (versions.empty()) return false;
  if (versionIndex == HBX_DIFF_VERSION_NEWEST) {
    *index = static_cast<DWORD>(versions.size()) - 1;
    return true;
  }
  if (versionIndex < 0 || static_cast<size_t>(versionIndex) >= versions.size()) return false;
  *index = static_cast<DWORD>(versionIndex);
  return true;
}

// The first piece of [offset, offset + length) that a version holds: the
// candidate with the smallest start (the newest among equal starts), cut
// where a newer candidate begins inside it.
CHbxDiffImage::PlanStep CHbxDiffImage::NextPiece(DWORD top, UINT64 offset, DWORD length, bool frameTexts) {
  const UINT64 end = offset + length;
  std::vector<HBX_EXTENT> all;
  // Counts down from the newest version with an unsigned index: top = 2 visits 2, 1 and 0, and the
  // test before the decrement ends the loop without wrapping.
  for (DWORD v = top + 1; v-- > 0;) {
    UINT64 start = 0;
    DWORD extentLength = 0;
    bool contains = false;
    if (!DiffAreaFindExtent(versions[v], offset, &start, &extentLength, &contains)) continue;
    const UINT64 extentEnd = start + extentLength;
    if (start >= end || extentEnd <= offset) continue;
    // The extent is clipped to the request, so an extent that began before the offset becomes a
    // candidate starting exactly at it.
    const UINT64 from = start > offset ? start : offset;
    const UINT64 to = extentEnd < end ? extentEnd : end;
    Trace(kTag, TRACE_DEBUG,
          frameTexts ? L"Diff image read frame, found in image: %u, extent %I64u - %u\n"
                     : L"DiffImage::Read, found in image: %u, extent %I64u - %u\n",
          v, from, static_cast<DWORD>(to - from));
    const HBX_EXTENT c{from, static_cast<DWORD>(to - from), v};
    all.push_back(c);
    // This version holds the offset itself, so nothing older can show through there. What lies
    // behind this extent is planned by a later call.
    if (contains) break;
  }
  PlanStep step{{0, 0, HBX_EXTENT_BASE}, false};
  if (all.empty()) return step;
  // Candidates come newest first, so a strict comparison keeps the newest.
  size_t best = 0;
  for (size_t i = 1; i < all.size(); ++i)
    if (all[i].Offset < all[best].Offset) best = i;
  HBX_EXTENT chosen = all[best];
  // Example for a request of 0 to 100: version 2 holds 40 to 60 and version 1 holds 0 to 80.
  // Version 1 starts first and is chosen, but is cut to 0 to 40. The next call, at 40, returns
  // version 2 up to 60, and the one at 60 returns version 1 again up to 80.
  for (const HBX_EXTENT& c : all) {
    if (c.Version > chosen.Version && c.Offset > chosen.Offset && c.Offset < chosen.Offset + chosen.Length)
      chosen.Length = static_cast<DWORD>(c.Offset - chosen.Offset);
  }
  Trace(kTag, TRACE_DEBUG, L"GetFrontOffsetExtent, image: %u, extent %I64u - %u\n", chosen.Version, chosen.Offset,
        chosen.Length);
  step.piece = chosen;
  step.found = chosen.Length != 0;
  return step;
}

// A short read counts as a failure, so on success the whole piece has been filled.
DWORD CHbxDiffImage::ReadVersionPiece(const HBX_EXTENT& piece, BYTE* out) {
  DWORD done = 0;
  const DWORD rc = DiffAreaRead(versions[piece.Version], piece.Offset, out, piece.Length, &done);
  if (rc != 0) return rc;
  return done == piece.Length ? 0 : DA_SHORT_IO;
}

DWORD CHbxDiffImage::Read(UINT64 offset, void* buffer, DWORD length, DWORD* done) {
  *done = 0;
  Trace(kTag, TRACE_DEBUG, L"DiffImage::Read, %I64u - %u\n", offset, length);
  if (versionIndex == HBX_DIFF_VERSION_NONE) {
    Trace(kTag, TRACE_FATAL, L"Diff image read, version index not set\n");
    return HBX_ERROR_VERSION_NOT_SET;
  }
  if (base == nullptr) return ERROR_INVALID_HANDLE;
  DWORD top = 0;
  if (!ReadVersion(&top)) {
    // Without versions the diff has nothing of its own, so the base answers the request directly
    // and applies its own limits to it.
    if (!versions.empty()) return ERROR_INVALID_PARAMETER;  // an index beyond the opened versions
    return base->Read(offset, buffer, length, done);
  }
  if (offset >= diskSize) return HBX_ERROR_BEYOND_END;
  // The check above keeps this subtraction from wrapping. A request that crosses the end of the
  // disk is shortened, and the caller learns the real size from done.
  if (length > diskSize - offset) length = static_cast<DWORD>(diskSize - offset);
  BYTE* out = static_cast<BYTE*>(buffer);
  // Moves out and done forward but not offset and length, which the loop must adjust itself. The
  // base has to deliver every byte asked for; a short answer becomes ERROR_HANDLE_EOF.
  auto fromBase = [&](UINT64 at, DWORD n) -> DWORD {
    DWORD got = 0;
    const DWORD rc = base->Read(at, out, n, &got);
    if (rc != 0 || got != n) {
      const DWORD code = rc != 0 ? rc : ERROR_HANDLE_EOF;
      Trace(kTag, TRACE_ERROR, L"DiffImage::Read, base image: %I64u - %u failed(%u)\n", at, n, code);
      return code;
    }
    Trace(kTag, TRACE_DEBUG, L"DiffImage::Read, base image: %I64u - %u successfully\n", at, n);
    out += n;
    *done += n;
    return 0;
  };
  while (length > 0) {
    const PlanStep step = NextPiece(top, offset, length, false);
    // No version holds anything in the remainder, so one base read finishes the request.
    if (!step.found) return fromBase(offset, length);
    const HBX_EXTENT& p = step.piece;
    // With offset 0, length 100 and a piece of 20 bytes at 40, the base fills the first 40 bytes,
    // the version the next 20, and the loop goes on at 60 with 40 left.
    if (p.Offset > offset) {
      const DWORD gap = static_cast<DWORD>(p.Offset - offset);
      const DWORD rc = fromBase(offset, gap);
      if (rc != 0) return rc;
      offset += gap;
      length -= gap;
    }
    const DWORD rc = ReadVersionPiece(p, out);
    if (rc != 0) {
      Trace(kTag, TRACE_ERROR, L"DiffImage::Read, image: %u, %I64u - %u failed(0x%08X)\n", p.Version, p.Offset,
            p.Length, rc);
      return rc;
    }
    Trace(kTag, TRACE_DEBUG, L"DiffImage::Read, image: %u, %I64u - %u successfully\n", p.Version, p.Offset, p.Length);
    out += p.Length;
    *done += p.Length;
    offset += p.Length;
    length -= p.Length;
  }
  return 0;
}

// Covers at most one block of the base. Stretches that nobody stores are left out of the extents,
// where Read would ask the base for them. The caller continues at Offset + Length, as the frame
// may cover less than was asked.
DWORD CHbxDiffImage::ReadFrame(UINT64 offset, DWORD length, BASIC_FRAME_HEADER* frame) {
  frame->ExtentCount = 0;
  if (versionIndex == HBX_DIFF_VERSION_NONE) {
    Trace(kTag, TRACE_FATAL, L"Diff image read frame, version index not set\n");
    return HBX_ERROR_VERSION_NOT_SET;
  }
  if (base == nullptr) return ERROR_INVALID_HANDLE;
  DWORD top = 0;
  const bool anyVersion = ReadVersion(&top);
  if (!anyVersion && !versions.empty()) return ERROR_INVALID_PARAMETER;
  const DWORD blockSize = base->GetBlockSize();
  if (blockSize == 0 || blockSize > HBX_BLOCK_SIZE || frame->Buffer == nullptr || offset >= diskSize)
    return ERROR_INVALID_PARAMETER;
  const UINT64 key = AlignDown(offset, blockSize);
  frame->Key = key;
  frame->Offset = offset;
  // With blocks of 4096, a request for 9000 bytes at 5000 has key 4096 and is cut to 3192 bytes,
  // the end of that block.
  if (length > key + blockSize - offset) length = static_cast<DWORD>(key + blockSize - offset);
  if (length > diskSize - offset) length = static_cast<DWORD>(diskSize - offset);
  HBX_EXTENT_DESC baseExtents[BASIC_FRAME_MAX_EXTENTS];
  DWORD baseCount = 0;
  // Fetched once for the whole block; addBase then clips this list to each gap between version
  // pieces.
  DWORD rc = base->GetBlockExtents(key, baseExtents, &baseCount);
  if (rc != 0) return rc;

  std::vector<Piece> pieces;
  auto addBase = [&](UINT64 at, UINT64 end) {
    for (DWORD i = 0; i < baseCount; ++i) {
      const UINT64 s = baseExtents[i].sourceOffset, e = s + baseExtents[i].sourceLength;
      const UINT64 from = s > at ? s : at, to = e < end ? e : end;
      if (from >= to) continue;
      Trace(kTag, TRACE_DEBUG, L"GetExtentsFromBase, get extent %I64u - %u\n", from, static_cast<DWORD>(to - from));
      pieces.push_back({from, static_cast<DWORD>(to - from), HBX_EXTENT_BASE});
    }
  };
  UINT64 o = offset;
  DWORD n = length;
  while (n > 0) {
    const PlanStep step = anyVersion ? NextPiece(top, o, n, true) : PlanStep{{0, 0, HBX_EXTENT_BASE}, false};
    if (!step.found) {
      addBase(o, o + n);
      break;
    }
    const HBX_EXTENT& p = step.piece;
    // The gap goes in before the piece, which keeps the list in ascending order. The merging of
    // touching pieces below depends on that.
    if (p.Offset > o) addBase(o, p.Offset);
    Trace(kTag, TRACE_DEBUG, L"Diff image read frame, get extent %I64u - %u from version %u\n", p.Offset, p.Length,
          p.Version);
    pieces.push_back({p.Offset, p.Length, p.Version});
    // Takes off the gap as well as the piece: from 0 with 100 left, a piece of 20 at 40 leaves 40,
    // starting at 60.
    n -= static_cast<DWORD>(p.Offset + p.Length - o);
    o = p.Offset + p.Length;
  }
  if (pieces.empty()) return HBX_ERROR_NO_DATA;

  // One frame extent per run of touching pieces; past 128 runs the frame
  // stops and the caller asks for the rest in a further frame.
  DWORD position = 0;
  UINT64 covered = offset + length;
  for (const Piece& p : pieces) {
    // Only the position on the disk counts, not the source: a base piece that ends where a version
    // piece begins shares one extent with it.
    const bool extend = frame->ExtentCount > 0 &&
                        key + frame->Extents[frame->ExtentCount - 1].Offset +
                                frame->Extents[frame->ExtentCount - 1].SourceLength == p.offset;
    if (!extend) {
      if (frame->ExtentCount == BASIC_FRAME_MAX_EXTENTS) {
        // The frame ends where the first run without a slot begins, so Length tells the caller
        // where to resume and no stored byte is skipped.
        covered = p.offset;
        break;
      }
      frame->Extents[frame->ExtentCount++] = {0, static_cast<DWORD>(p.offset - key), position, 0, 0, 0};
    }
    BYTE* out = frame->Buffer + position;
    if (p.version == HBX_EXTENT_BASE) {
      DWORD got = 0;
      rc = base->Read(p.offset, out, p.length, &got);
      if (rc == 0 && got != p.length) rc = ERROR_HANDLE_EOF;
      if (rc != 0) {
        Trace(kTag, TRACE_ERROR, L"Diff image read frame, read from base, %I64u - %u failed(%u)\n", p.offset,
              p.length, rc);
        return rc;
      }
      Trace(kTag, TRACE_DEBUG, L"Diff image read frame, read from base, %I64u - %u successfully\n", p.offset,
            p.length);
    } else {
      rc = ReadVersionPiece({p.offset, p.length, p.version}, out);
      if (rc != 0) {
        Trace(kTag, TRACE_ERROR, L"Diff image read frame, read version: %u, %I64u - %u failed(0x%08X)\n", p.version,
              p.offset, p.length, rc);
        return rc;
      }
      Trace(kTag, TRACE_DEBUG, L"Diff image read frame, read version: %u, %I64u - %u successfully\n", p.version,
            p.offset, p.length);
    }
    BASIC_FRAME_EXTENT& e = frame->Extents[frame->ExtentCount - 1];
    e.SourceLength += p.length;
    e.StoredLength = e.SourceLength;
    position += p.length;
  }
  // Done last because an extent may have grown over several pieces, and its checksum must cover
  // all of them.
  for (DWORD i = 0; i < frame->ExtentCount; ++i)
    frame->Extents[i].Crc = Crc32c(frame->Buffer + frame->Extents[i].Position, frame->Extents[i].SourceLength);
  frame->Length = static_cast<DWORD>(covered - offset);
  return 0;
}

// What a restore of the version writes: every extent of the version and of
// the older ones, and what the base stores.
DWORD CHbxDiffImage::GetHeldRanges(UINT64 offset, DWORD length, std::vector<IMAGE_HELD_RANGE>* ranges) {
  ranges->clear();
  if (versionIndex == HBX_DIFF_VERSION_NONE) return HBX_ERROR_VERSION_NOT_SET;
  if (base == nullptr) return ERROR_INVALID_HANDLE;
  // The base's ranges come first and those of the versions are appended, so the list may overlap
  // and be out of order until JoinHeldRanges at the end.
  DWORD rc = base->GetHeldRanges(offset, length, ranges);
  if (rc != 0) return rc;
  DWORD top = 0;
  if (!ReadVersion(&top)) return versions.empty() ? 0 : ERROR_INVALID_PARAMETER;
  const UINT64 end = offset + length;
  for (DWORD v = 0; v <= top; ++v) {
    UINT64 at = offset, start = 0;
    DWORD extentLength = 0;
    bool contains = false;
    // For a request of 0 to 100, extents at 10 to 30 and 50 to 120 give 20 bytes at 10 and 50
    // bytes at 50; the search position then stands at 120 and the loop ends.
    while (at < end && DiffAreaFindExtent(versions[v], at, &start, &extentLength, &contains) && start < end) {
      const UINT64 extentEnd = start + extentLength;
      if (extentEnd <= at) break;  // a store that answers backwards: stop rather than loop
      const UINT64 from = start > at ? start : at, to = extentEnd < end ? extentEnd : end;
      ranges->push_back({from, to - from});
      at = extentEnd;
    }
  }
  JoinHeldRanges(ranges);
  return 0;
}

DWORD CHbxDiffImage::HasData(UINT64 offset, DWORD length) {
  // 1, or the base's error as it is: a block whose base cannot be read is
  // not a block without data, and its reader meets the error again.
  if (base != nullptr) {
    const DWORD inBase = base->HasData(offset, length);
    if (inBase != 0) return inBase;
  }
  if (versionIndex == HBX_DIFF_VERSION_NONE) {
    Trace(kTag, TRACE_FATAL, L"Diff image block has data, version index not set\n");
    return HBX_ERROR_VERSION_NOT_SET;
  }
  DWORD top = 0;
  if (!ReadVersion(&top)) return 0;
  for (DWORD v = top + 1; v-- > 0;) {
    UINT64 start = 0;
    DWORD extentLength = 0;
    bool contains = false;
    // An extent that starts later in the range counts too: for 50 bytes at 100, one from 140 to
    // 160 is a hit.
    if (DiffAreaFindExtent(versions[v], offset, &start, &extentLength, &contains) && start < offset + length &&
        start + extentLength > offset)
      return 1;
  }
  return 0;
}
