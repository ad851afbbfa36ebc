// Decoder of QuickLZ blocks. Blocks come from image files, so every field is
// checked before it moves a pointer: a bad block yields 0, never a read or a
// write outside the caller's buffers.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "image/quicklz.h"
#include "image/quicklz_format.h"

namespace quicklz {
namespace {

using namespace format;

constexpr size_t kDecompressState1 = 36872;
constexpr size_t kDecompressState2 = 67592;
constexpr size_t kDecompressState3 = 8;

// The level 1 table a decoder rebuilds: position + 1 per entry, 0 while the
// entry is empty.
struct HashTable1 {
  uint32_t entry[kHash1Entries];

  void Clear() { std::memset(entry, 0, sizeof entry); }
  void Enter(uint32_t v, size_t p) { entry[Hash1(v)] = static_cast<uint32_t>(p + 1); }
  // The position code t names, or SIZE_MAX for an empty entry.
  size_t Find(uint32_t t) const { return size_t(entry[t >> 4]) - 1; }
};

// The level 2 table a decoder rebuilds: four slots per entry filled in turn.
// The counter runs 0..7 and folds back to 4, so it says both which slot
// takes the next position and how many are filled; bytes keep it small
// enough to stay in the first-level cache beside the slots.
struct HashTable2 {
  uint32_t slot[kHash2Entries][kHash2Slots];
  uint8_t count[kHash2Entries];

  void Clear() { std::memset(count, 0, sizeof count); }
  void Enter(uint32_t v, size_t p) {
    const uint32_t h = Hash2(v);
    const uint32_t c = count[h];
    slot[h][c & (kHash2Slots - 1)] = static_cast<uint32_t>(p);
    count[h] = static_cast<uint8_t>(((c + 1) & 7) | (c & 4));
  }
  size_t Find(uint32_t t) const {
    const uint32_t h = t >> 5;
    const uint32_t k = t & 3;
    return k < count[h] ? slot[h][k] : SIZE_MAX;
  }
};

static_assert(FitsState<HashTable1>(kDecompressState1));
static_assert(FitsState<HashTable2>(kDecompressState2));

// Level 3 keeps no table.
struct NoTable {};

template <int Level>
using TableOf = std::conditional_t<Level == 1, HashTable1,
                                   std::conditional_t<Level == 2, HashTable2, NoTable>>;

// Copies a match forward in byte order; the distance is at least 3, so a
// source that overlaps the destination repeats the earlier bytes. `room` is
// how many bytes of the output may be written from dst on: where it leaves
// a chunk of slack, whole chunks are copied past the match's end (the items
// after it write those bytes again before anything reads them).
inline void CopyMatch(uint8_t* dst, size_t distance, size_t length, size_t room) {
  const uint8_t* from = dst - distance;
  if (distance >= 16 && room >= length + 16) {
    for (size_t i = 0; i < length; i += 16) std::memcpy(dst + i, from + i, 16);
    return;
  }
  if (distance >= 8 && room >= length + 8) {
    for (size_t i = 0; i < length; i += 8) std::memcpy(dst + i, from + i, 8);
    return;
  }
  if (distance >= length) {
    std::memcpy(dst, from, length);
    return;
  }
  for (size_t i = 0; i < length; ++i) dst[i] = from[i];
}

// Reads the length of one level 1 or 2 match code at src; returns the bytes
// the code uses, or 0 when it is malformed or runs past the block. The
// source is looked up afterwards, once the table has caught up.
template <int Level>
size_t ReadHashedLength(const uint8_t* src, const uint8_t* end, uint32_t* t, size_t* length) {
  if (end - src < 2) return 0;
  *t = uint32_t(src[0]) | (uint32_t(src[1]) << 8);
  const uint32_t code = Level == 1 ? (*t & 0xF) : ((*t >> 2) & 7);
  if (code != 0) {
    *length = code + 2;
    return 2;
  }
  if (end - src < 3 || src[2] < kMinMatch) return 0;
  *length = src[2];
  return 3;
}

// Reads one level 3 match code: its first byte says how many bytes follow.
size_t ReadDistanceMatch(const uint8_t* src, const uint8_t* end, size_t* distance,
                         size_t* length) {
  const size_t avail = static_cast<size_t>(end - src);
  if (avail >= 4) {
    // Every form fits one word: decode it from there.
    const uint32_t v = Load32(src);
    switch (v & 3) {
      case 0:
        *distance = (v & 0xFF) >> 2;
        *length = 3;
        return 1;
      case 1:
        *distance = (v & 0xFFFF) >> 2;
        *length = 3;
        return 2;
      case 2:
        *distance = (v & 0xFFFF) >> 6;
        *length = ((v >> 2) & 15) + 3;
        return 2;
      default:
        if ((v & 0x7F) != 3) {
          *distance = (v >> 7) & 0x1FFFF;
          *length = ((v >> 2) & 31) + 2;
          return 3;
        }
        *distance = v >> 15;
        *length = ((v >> 7) & 255) + 3;
        return 4;
    }
  }
  if (avail < 1) return 0;
  const uint32_t b = src[0];
  if ((b & 3) == 0) {
    *distance = b >> 2;
    *length = 3;
    return 1;
  }
  if ((b & 3) != 3) {
    if (avail < 2) return 0;
    const uint32_t v = b | (uint32_t(src[1]) << 8);
    if ((b & 3) == 1) {
      *distance = v >> 2;
      *length = 3;
    } else {
      *distance = v >> 6;
      *length = ((v >> 2) & 15) + 3;
    }
    return 2;
  }
  if (avail < 3) return 0;  // the four-byte form needs 4, so avail == 3 here
  if ((b & 0x7F) == 3) return 0;
  const uint32_t v = Load24(src);
  *distance = (v >> 7) & 0x1FFFF;
  *length = ((v >> 2) & 31) + 2;
  return 3;
}

// Decodes a compressed body into exactly n bytes; 0 on any fault.
template <int Level>
size_t DecodeBody(const uint8_t* src, const uint8_t* end, uint8_t* out, size_t n,
                  TableOf<Level>* table) {
  size_t pos = 0;
  size_t pending = 0;  // next position the table has not seen (levels 1, 2)
  const size_t literalTail = n > kMatchZone ? n - kMatchZone : 0;
  uint32_t control = 1;
  for (;;) {
    if (control == 1) {
      if (end - src < static_cast<ptrdiff_t>(kControlBytes)) return 0;
      control = Load32(src);
      src += kControlBytes;
      if ((control & kMarker) == 0) return 0;
    }
    if (control & 1) {
      control >>= 1;
      size_t distance = 0, length = 0, used;
      if constexpr (Level == 3) {
        used = ReadDistanceMatch(src, end, &distance, &length);
        if (used == 0 || distance < kMinDistance || distance > pos) return 0;
        if (length > n - pos) return 0;
      } else {
        uint32_t t = 0;
        used = ReadHashedLength<Level>(src, end, &t, &length);
        if (used == 0 || length > n - pos) return 0;
        // The match resolves against every position at least 3 bytes back.
        // Each of those has its 4th byte inside the output (pos + 3 <= n),
        // so one word load gives its 3 bytes.
        for (; pending + kMinDistance <= pos; ++pending)
          table->Enter(Load32(out + pending) & 0xFFFFFF, pending);
        const size_t from = table->Find(t);
        if (from == SIZE_MAX || from + kMinDistance > pos) return 0;
        distance = pos - from;
      }
      src += used;
      CopyMatch(out + pos, distance, length, n - pos);
      if constexpr (Level != 3) {
        // The match's own start, and what lay before it, enter now; the 3
        // bytes of each are written, the word past them may not exist.
        for (; pending <= pos; ++pending) {
          const uint32_t v =
              pending + 4 <= n ? Load32(out + pending) & 0xFFFFFF : Load24(out + pending);
          table->Enter(v, pending);
        }
        pending = pos + length;
      }
      pos += length;
    } else if (pos < literalTail) {
      // A run of literals: as many items as the control word's low clear
      // bits, up to the literal tail. Short runs are copied as one chunk
      // where both buffers have the room.
      const size_t run = std::min<size_t>(std::countr_zero(control), literalTail - pos);
      if (static_cast<size_t>(end - src) < run) return 0;
      if (run <= 16 && end - src >= 16 && n - pos >= 16) {
        std::memcpy(out + pos, src, 16);
      } else {
        std::memcpy(out + pos, src, run);
      }
      src += run;
      pos += run;
      control >>= run;
    } else {
      // The end of the block is literals only; control words there carry
      // nothing we need and are stepped over.
      while (pos < n) {
        if (control == 1) {
          if (end - src < static_cast<ptrdiff_t>(kControlBytes)) return 0;
          src += kControlBytes;
          control = kMarker;
        }
        if (src == end) return 0;
        out[pos++] = *src++;
        control >>= 1;
      }
      return n;
    }
  }
}

}  // namespace

size_t DecompressStateSize(int level) {
  switch (level) {
    case 1: return kDecompressState1;
    case 2: return kDecompressState2;
    case 3: return kDecompressState3;
    default: return 0;
  }
}

size_t SizeCompressed(const void* source) {
  size_t total = 0, decoded = 0;
  ReadSizes(static_cast<const uint8_t*>(source), &total, &decoded);
  return total;
}

size_t SizeDecompressed(const void* source) {
  size_t total = 0, decoded = 0;
  ReadSizes(static_cast<const uint8_t*>(source), &total, &decoded);
  return decoded;
}

size_t Decompress(int level, const void* source, size_t storedLength, void* destination,
                  size_t capacity, void* state) {
  if (level < 1 || level > 3 || source == nullptr || destination == nullptr) return 0;
  const auto* block = static_cast<const uint8_t*>(source);
  auto* out = static_cast<uint8_t*>(destination);
  if (storedLength < kShortHeader) return 0;
  const uint8_t flags = block[0];
  if ((flags & kFlagFixedMask) != kFlagAlways || ((flags >> 2) & 3) != level) return 0;
  const size_t header = HeaderLength(flags);
  if (storedLength < header) return 0;
  size_t total = 0, n = 0;
  ReadSizes(block, &total, &n);
  if (total != storedLength || n == 0 || n > capacity) return 0;

  if ((flags & kFlagCompressed) == 0) {
    if (total - header != n) return 0;
    std::memcpy(out, block + header, n);
    return n;
  }

  const uint8_t* body = block + header;
  const uint8_t* end = block + total;
  switch (level) {
    case 1: {
      auto* table = PlaceState<HashTable1>(state, kDecompressState1);
      if (table == nullptr) return 0;
      table->Clear();
      return DecodeBody<1>(body, end, out, n, table);
    }
    case 2: {
      auto* table = PlaceState<HashTable2>(state, kDecompressState2);
      if (table == nullptr) return 0;
      table->Clear();
      return DecodeBody<2>(body, end, out, n, table);
    }
    default: {
      NoTable none;
      return DecodeBody<3>(body, end, out, n, &none);
    }
  }
}

}  // namespace quicklz
