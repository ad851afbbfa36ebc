// Decoder of QuickLZ blocks. Blocks come from image files, so every field is
// checked before it moves a pointer: a bad block yields 0, never a read or a
// write outside the caller's buffers.
#include <cstring>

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
  void Enter(const uint8_t* data, size_t p) {
    entry[Hash1(Load24(data + p))] = static_cast<uint32_t>(p + 1);
  }
};

// The level 2 table a decoder rebuilds: four slots per entry filled in turn;
// slot k holds a position once the entry's counter exceeds k.
struct HashTable2 {
  uint32_t slot[kHash2Entries][kHash2Slots];
  uint32_t count[kHash2Entries];

  void Clear() { std::memset(count, 0, sizeof count); }
  void Enter(const uint8_t* data, size_t p) {
    const uint32_t h = Hash2(Load24(data + p));
    const uint32_t c = count[h];
    slot[h][c & (kHash2Slots - 1)] = static_cast<uint32_t>(p);
    count[h] = c + 1;
  }
};

static_assert(FitsState<HashTable1>(kDecompressState1));
static_assert(FitsState<HashTable2>(kDecompressState2));

// Copies a match forward in byte order; the distance is at least 3,
// so a source that overlaps the destination repeats the earlier bytes.
inline void CopyMatch(uint8_t* dst, size_t distance, size_t length) {
  const uint8_t* from = dst - distance;
  if (distance >= length) {
    std::memcpy(dst, from, length);
    return;
  }
  size_t i = 0;
  if (distance >= 8) {
    for (; i + 8 <= length; i += 8) std::memcpy(dst + i, from + i, 8);
  }
  for (; i < length; ++i) dst[i] = from[i];
}

// The level 1 or 2 table being rebuilt; the other pointer is null.
struct Tables {
  HashTable1* t1 = nullptr;
  HashTable2* t2 = nullptr;

  void Enter(const uint8_t* out, size_t p) {
    if (t1 != nullptr) {
      t1->Enter(out, p);
    } else {
      t2->Enter(out, p);
    }
  }
};

// Reads one level 1 or 2 match code at src; returns the bytes it used, or 0
// when the code is malformed or runs past the block.
template <int Level>
size_t ReadHashedMatch(const uint8_t* src, const uint8_t* end, const Tables& tables, size_t* from,
                       size_t* length) {
  if (end - src < 2) return 0;
  const uint32_t t = uint32_t(src[0]) | (uint32_t(src[1]) << 8);
  uint32_t code;
  if constexpr (Level == 1) {
    code = t & 0xF;
    const uint32_t e = tables.t1->entry[t >> 4];
    if (e == 0) return 0;
    *from = e - 1;
  } else {
    code = (t >> 2) & 7;
    const uint32_t h = t >> 5;
    const uint32_t k = t & 3;
    if (tables.t2->count[h] <= k) return 0;
    *from = tables.t2->slot[h][k];
  }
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
  if ((b & 0x7F) != 3) {
    if (avail < 3) return 0;
    const uint32_t v = Load24(src);
    *distance = (v >> 7) & 0x1FFFF;
    *length = ((v >> 2) & 31) + 2;
    return 3;
  }
  if (avail < 4) return 0;
  const uint32_t v = Load32(src);
  *distance = v >> 15;
  *length = ((v >> 7) & 255) + 3;
  return 4;
}

// Decodes a compressed body into exactly n bytes; 0 on any fault.
template <int Level>
size_t DecodeBody(const uint8_t* src, const uint8_t* end, uint8_t* out, size_t n, Tables tables) {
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
      size_t from = 0, distance = 0, length = 0, used;
      if constexpr (Level == 3) {
        used = ReadDistanceMatch(src, end, &distance, &length);
        if (used == 0 || distance < kMinDistance || distance > pos) return 0;
      } else {
        // The match resolves against every position at least 3 bytes back.
        for (; pending + kMinDistance <= pos; ++pending) tables.Enter(out, pending);
        used = ReadHashedMatch<Level>(src, end, tables, &from, &length);
        if (used == 0 || from + kMinDistance > pos) return 0;
        distance = pos - from;
      }
      if (length > n - pos) return 0;
      src += used;
      CopyMatch(out + pos, distance, length);
      if constexpr (Level != 3) {
        for (; pending <= pos; ++pending) tables.Enter(out, pending);
        pending = pos + length;
      }
      pos += length;
    } else if (pos < literalTail) {
      if (src == end) return 0;
      out[pos++] = *src++;
      control >>= 1;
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
  Tables tables;
  switch (level) {
    case 1:
      tables.t1 = PlaceState<HashTable1>(state, kDecompressState1);
      if (tables.t1 == nullptr) return 0;
      tables.t1->Clear();
      return DecodeBody<1>(body, end, out, n, tables);
    case 2:
      tables.t2 = PlaceState<HashTable2>(state, kDecompressState2);
      if (tables.t2 == nullptr) return 0;
      tables.t2->Clear();
      return DecodeBody<2>(body, end, out, n, tables);
    default:
      return DecodeBody<3>(body, end, out, n, tables);
  }
}

}  // namespace quicklz
