// Encoder of QuickLZ blocks. Levels 1 and 2 refer to matches by hash slot, so
// the encoder keeps its table exactly as a decoder rebuilds it; level 3
// carries distances and is free to search as it likes.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "image/quicklz.h"
#include "image/quicklz_format.h"

namespace quicklz {
namespace {

using namespace format;

constexpr size_t kCompressState1 = 36872;
constexpr size_t kCompressState2 = 67592;
constexpr size_t kCompressState3 = 528392;

constexpr size_t kMaxMatch12 = 255;
constexpr size_t kMaxMatch3 = 258;

// Level 3: our own search structure, 16 recent positions per bucket with a
// one-byte tag of the bytes at each. The counter runs 0..31 and folds back to
// 16, so it says both how many ways are filled and which way is the oldest.
constexpr size_t kBuckets3 = 4096;
constexpr size_t kWays3 = 16;
struct EncodeTable3 {
  uint32_t slot[kBuckets3][kWays3];
  uint8_t tag[kBuckets3][kWays3];
  uint8_t count[kBuckets3];
};

// Bit k set where tags[k] == tag, for the 16 ways of a level 3 bucket.
inline uint32_t TagHits16(const uint8_t* tags, uint8_t tag) {
#if defined(__SSE2__)
  const __m128i ways = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tags));
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(ways, _mm_set1_epi8(static_cast<char>(tag)))));
#else
  uint32_t hits = 0;
  for (uint32_t k = 0; k < kWays3; ++k) hits |= uint32_t(tags[k] == tag) << k;
  return hits;
#endif
}

// The tag is a function of the bytes alone, so it only turns away candidates
// that could not match: which match is found does not depend on it. Its bits
// come from another multiplier than the bucket's, or every way of a bucket
// would carry the same tag.
inline uint8_t Tag3(uint32_t v) { return static_cast<uint8_t>((v * 0x85EBCA6Bu) >> 24); }

static_assert(FitsState<EncodeTable3>(kCompressState3));

inline uint32_t Hash3(uint32_t v) { return (v * 2654435761u) >> 20; }

// Length of the common prefix of a and b, at most limit bytes.
inline size_t CommonLength(const uint8_t* a, const uint8_t* b, size_t limit) {
  size_t i = 0;
  while (i + 8 <= limit) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (const uint64_t diff = x ^ y) return i + (std::countr_zero(diff) >> 3);
    i += 8;
  }
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}

// Items of a body and their control words: each group's word is reserved
// before its items and written once the group is full or the body ends.
class GroupWriter {
 public:
  explicit GroupWriter(uint8_t* body) : word_(body), out_(body + kControlBytes) {}

  const uint8_t* Out() const { return out_; }

  void Literal(uint8_t value) {
    Next(false);
    *out_++ = value;
  }

  // Starts a match item; the caller writes its bytes with Put.
  void Match() { Next(true); }
  void Put(uint8_t value) { *out_++ = value; }

  uint8_t* Finish() {
    Store32(word_, bits_ | kMarker);
    return out_;
  }

 private:
  void Next(bool match) {
    if (mask_ == kMarker) {
      Store32(word_, bits_ | kMarker);
      word_ = out_;
      out_ += kControlBytes;
      bits_ = 0;
      mask_ = 1;
    }
    if (match) bits_ |= mask_;
    mask_ <<= 1;
  }

  uint8_t* word_;
  uint8_t* out_;
  uint32_t bits_ = 0;
  uint32_t mask_ = 1;
};

// Positions where a match may start: 0 .. n - 11.
inline size_t MatchStarts(size_t n) { return n >= kMatchZone ? n - kMatchZone + 1 : 0; }

// Longest match the end rule allows at pos (never into the last 4 bytes).
inline size_t MatchLimit(size_t n, size_t pos, size_t cap) {
  return std::min(cap, n - kLiteralEnd - pos);
}

// Writes the remaining literals, closes the body and pads it; returns the
// body length, or 0 when it is no shorter than the input.
size_t FinishBody(GroupWriter& w, const uint8_t* in, size_t pos, size_t n, uint8_t* body) {
  while (pos < n) w.Literal(in[pos++]);
  uint8_t* end = w.Finish();
  size_t length = static_cast<size_t>(end - body);
  if (length < kMinBody) {
    std::memset(end, 0, kMinBody - length);
    length = kMinBody;
  }
  return length < n ? length : 0;
}

// When to stop and store the input instead: at once when the body has grown
// longer than the input, and, for large blocks once half of the input is
// behind us, when the body has saved less than 1/32 of what it consumed.
// Incompressible blocks so cost half a pass rather than a whole one; a
// block whose first half does not compress at all is stored even if its
// second half would.
class GiveUp {
 public:
  GiveUp(const uint8_t* body, size_t n)
      : body_(body), longest_(body + n), checkAt_(n >= kLargeBlock ? n / 2 : SIZE_MAX) {}

  bool Now(const uint8_t* out, size_t pos) {
    if (out <= longest_ && pos < checkAt_) return false;
    if (out > longest_) return true;
    checkAt_ = pos + kCheckEvery;
    return static_cast<size_t>(out - body_) > pos - pos / 32;
  }

 private:
  static constexpr size_t kLargeBlock = 64 * 1024;
  static constexpr size_t kCheckEvery = 4096;
  const uint8_t* body_;
  const uint8_t* longest_;
  size_t checkAt_;
};

// Level 1 table of the encoder: the positions a decoder's table holds, with
// the three bytes at each, so a candidate is judged without touching the
// input.
struct EncodeTable1 {
  struct Entry {
    uint32_t position;  // + 1; 0 while empty
    uint32_t value;
  } entry[kHash1Entries];

  void Clear() { std::memset(entry, 0, sizeof entry); }
  void Enter(size_t p, uint32_t h, uint32_t v) { entry[h] = {static_cast<uint32_t>(p + 1), v}; }
};

// Level 2 table of the encoder: the four positions of each entry a decoder's
// table holds, and beside them a tag of the 3 bytes at each. Positions that
// share an entry share the hash, and the hash with the top 13 bits of the 3
// bytes gives back the other 11, so equal tags in one entry mean equal bytes:
// the slots that match are found without a look at the input, and the tags
// every position looks at (16 KiB) stay in the first-level cache. An empty
// slot's tag is above every real one, so it never matches.
struct EncodeTable2 {
  uint16_t tag[kHash2Entries][kHash2Slots];
  uint32_t position[kHash2Entries][kHash2Slots];
  uint8_t next[kHash2Entries];  // the slot that takes the next position, as the decoder's ring

  static constexpr uint16_t kEmpty = 0xFFFF;
  static uint16_t TagOf(uint32_t v) { return static_cast<uint16_t>(v >> 11); }

  void Clear() {
    std::fill(&tag[0][0], &tag[0][0] + kHash2Entries * kHash2Slots, kEmpty);
    // The match search loads every slot's position, filled or not.
    std::memset(position, 0, sizeof position);
    std::memset(next, 0, sizeof next);
  }
  // v: the 3 bytes at p, first byte lowest.
  void Enter(size_t p, uint32_t h, uint32_t v) {
    const uint32_t k = next[h];
    position[h][k] = static_cast<uint32_t>(p);
    tag[h][k] = TagOf(v);
    next[h] = static_cast<uint8_t>((k + 1) & (kHash2Slots - 1));
  }

  // Bit k set where slot k of entry h is filled and starts with the 3 bytes v.
  uint32_t Hits(uint32_t h, uint32_t v) const {
#if defined(__SSE2__)
    const __m128i tags = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(tag[h]));
    const __m128i same = _mm_cmpeq_epi16(tags, _mm_set1_epi16(static_cast<short>(TagOf(v))));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(same, same))) & 0xF;
#else
    uint32_t hits = 0;
    for (uint32_t k = 0; k < kHash2Slots; ++k) hits |= uint32_t(tag[h][k] == TagOf(v)) << k;
    return hits;
#endif
  }
};

static_assert(FitsState<EncodeTable1>(kCompressState1));
static_assert(FitsState<EncodeTable2>(kCompressState2));

// The table a level 1 or 2 decoder rebuilds lags behind it: a literal's
// position enters once the 3 bytes after it are out, a match's start right
// after the match, and the rest of a match never. The encoder keeps the very
// same table, so every slot it names resolves to the same position there.
// Every position that enters was looked up a moment before, so its hash and
// bytes are kept in a ring of four rather than computed again.
template <class Table>
class LaggingTable {
 public:
  explicit LaggingTable(Table* table) : table_(table) {}

  void Seen(size_t pos, uint32_t h, uint32_t v) {
    hash_[pos & 3] = h;
    value_[pos & 3] = v;
  }

  // Enters the positions a decoder has entered when it reaches pos.
  void CatchUp(size_t pos) {
    for (; pending_ + kMinDistance <= pos; ++pending_) Enter(pending_);
  }

  // After a match at pos of length bytes.
  void Matched(size_t pos, size_t length) {
    for (; pending_ <= pos; ++pending_) Enter(pending_);
    pending_ = pos + length;
  }

 private:
  void Enter(size_t p) { table_->Enter(p, hash_[p & 3], value_[p & 3]); }

  Table* table_;
  size_t pending_ = 0;
  uint32_t hash_[4] = {};
  uint32_t value_[4] = {};
};

size_t EncodeLevel1(const uint8_t* in, size_t n, uint8_t* body, EncodeTable1* table) {
  table->Clear();
  LaggingTable<EncodeTable1> lagging(table);
  GroupWriter w(body);
  GiveUp giveUp(body, n);
  const size_t starts = MatchStarts(n);
  size_t pos = 0;
  while (pos < starts) {
    if (giveUp.Now(w.Out(), pos)) return 0;
    lagging.CatchUp(pos);
    const uint32_t v = Load32(in + pos) & 0xFFFFFF;
    const uint32_t h = Hash1(v);
    lagging.Seen(pos, h, v);
    const EncodeTable1::Entry e = table->entry[h];
    if (e.position == 0 || e.value != v) {
      w.Literal(in[pos++]);
      continue;
    }
    const size_t from = e.position - 1;
    const size_t limit = MatchLimit(n, pos, kMaxMatch12);
    const size_t length =
        kMinMatch + CommonLength(in + from + kMinMatch, in + pos + kMinMatch, limit - kMinMatch);
    w.Match();
    if (length <= 17) {
      const uint32_t t = (h << 4) | static_cast<uint32_t>(length - 2);
      w.Put(uint8_t(t));
      w.Put(uint8_t(t >> 8));
    } else {
      const uint32_t t = h << 4;
      w.Put(uint8_t(t));
      w.Put(uint8_t(t >> 8));
      w.Put(uint8_t(length));
    }
    lagging.Matched(pos, length);
    pos += length;
  }
  return FinishBody(w, in, pos, n, body);
}

size_t EncodeLevel2(const uint8_t* in, size_t n, uint8_t* body, EncodeTable2* table) {
  table->Clear();
  LaggingTable<EncodeTable2> lagging(table);
  GroupWriter w(body);
  GiveUp giveUp(body, n);
  const size_t starts = MatchStarts(n);
  size_t pos = 0;
  while (pos < starts) {
    if (giveUp.Now(w.Out(), pos)) return 0;
    lagging.CatchUp(pos);
    const uint32_t v = Load32(in + pos) & 0xFFFFFF;
    const uint32_t h = Hash2(v);
    lagging.Seen(pos, h, v);
    uint32_t hits = table->Hits(h, v);
    if (hits == 0) {
      w.Literal(in[pos++]);
      continue;
    }
    // Every candidate is measured at once, without a branch on its bytes:
    // the first 8 bytes after the 3 known ones decide most lengths, and only
    // a candidate that matches all of them is followed further. The longest
    // wins, the lowest slot among equals, as a search slot by slot would.
    const size_t limit = MatchLimit(n, pos, kMaxMatch12);
    const uint64_t here = Load64(in + pos + kMinMatch);
    uint32_t bestKey = 0;
    uint32_t longer = 0;
    for (uint32_t k = 0; k < kHash2Slots; ++k) {
      const uint32_t hit = (hits >> k) & 1;
      // Loaded whatever the slot holds, so the choice is a select, not a branch.
      const uint32_t stored = table->position[h][k];
      const size_t from = hit ? stored : pos;
      const uint64_t diff = Load64(in + from + kMinMatch) ^ here;
      const uint32_t same = static_cast<uint32_t>(std::countr_zero(diff)) >> 3;  // 8 when equal
      longer |= (uint32_t(diff == 0) & hit) << k;
      const uint32_t length = static_cast<uint32_t>(std::min<size_t>(kMinMatch + same, limit));
      const uint32_t key = ((length << 2) | (kHash2Slots - 1 - k)) & (0u - hit);
      bestKey = std::max(bestKey, key);
    }
    size_t best = bestKey >> 2;
    uint32_t bestSlot = kHash2Slots - 1 - (bestKey & 3);
    if (longer != 0 && best < limit) {
      for (; longer != 0; longer &= longer - 1) {
        const uint32_t k = static_cast<uint32_t>(std::countr_zero(longer));
        const size_t from = table->position[h][k];
        const size_t length = kMinMatch + CommonLength(in + from + kMinMatch, in + pos + kMinMatch,
                                                       limit - kMinMatch);
        if (length > best || (length == best && k < bestSlot)) {
          best = length;
          bestSlot = k;
        }
      }
    }
    w.Match();
    if (best <= 9) {
      const uint32_t t = (h << 5) | (static_cast<uint32_t>(best - 2) << 2) | bestSlot;
      w.Put(uint8_t(t));
      w.Put(uint8_t(t >> 8));
    } else {
      const uint32_t t = (h << 5) | bestSlot;
      w.Put(uint8_t(t));
      w.Put(uint8_t(t >> 8));
      w.Put(uint8_t(best));
    }
    lagging.Matched(pos, best);
    pos += best;
  }
  return FinishBody(w, in, pos, n, body);
}

inline void Enter3(EncodeTable3* table, size_t pos, uint32_t h, uint32_t v) {
  const uint32_t c = table->count[h];
  table->slot[h][c & (kWays3 - 1)] = static_cast<uint32_t>(pos);
  table->tag[h][c & (kWays3 - 1)] = Tag3(v);
  table->count[h] = static_cast<uint8_t>(c + 1 == 2 * kWays3 ? kWays3 : c + 1);
}

// Shortest of the five match forms that holds this distance and length.
void PutDistanceMatch(GroupWriter& w, size_t distance, size_t length) {
  const uint32_t d = static_cast<uint32_t>(distance);
  const uint32_t l = static_cast<uint32_t>(length);
  w.Match();
  if (l == 3 && d < 64) {
    w.Put(uint8_t(d << 2));
  } else if (l == 3 && d < 16384) {
    const uint32_t v = (d << 2) | 1;
    w.Put(uint8_t(v));
    w.Put(uint8_t(v >> 8));
  } else if (l <= 18 && d < 1024) {
    const uint32_t v = (d << 6) | ((l - 3) << 2) | 2;
    w.Put(uint8_t(v));
    w.Put(uint8_t(v >> 8));
  } else if (l <= 33) {
    const uint32_t v = (d << 7) | ((l - 2) << 2) | 3;
    w.Put(uint8_t(v));
    w.Put(uint8_t(v >> 8));
    w.Put(uint8_t(v >> 16));
  } else {
    const uint32_t v = (d << 15) | ((l - 3) << 7) | 3;
    w.Put(uint8_t(v));
    w.Put(uint8_t(v >> 8));
    w.Put(uint8_t(v >> 16));
    w.Put(uint8_t(v >> 24));
  }
}

size_t EncodeLevel3(const uint8_t* in, size_t n, uint8_t* body, EncodeTable3* table) {
  std::memset(table->count, 0, sizeof table->count);
  GroupWriter w(body);
  GiveUp giveUp(body, n);
  const size_t starts = MatchStarts(n);
  size_t pos = 0;
  while (pos < starts) {
    if (giveUp.Now(w.Out(), pos)) return 0;
    const uint32_t v = Load32(in + pos) & 0xFFFFFF;
    const uint32_t h = Hash3(v);
    const uint32_t filled = std::min<uint32_t>(table->count[h], kWays3);
    const size_t limit = MatchLimit(n, pos, kMaxMatch3);
    const uint8_t tag = Tag3(v);
    size_t best = 0;
    size_t bestDistance = 0;
    for (uint32_t hits = TagHits16(table->tag[h], tag) & ((1u << filled) - 1);
         hits != 0 && best < limit; hits &= hits - 1) {
      const uint32_t k = static_cast<uint32_t>(std::countr_zero(hits));
      const size_t from = table->slot[h][k];
      const size_t distance = pos - from;
      // A candidate can only match as far as the best so far if it holds
      // that match's last byte too.
      if (distance < kMinDistance || distance >= kMaxDistance3 ||
          (best != 0 && in[from + best - 1] != in[pos + best - 1]) ||
          (Load32(in + from) & 0xFFFFFF) != v)
        continue;
      const size_t length =
          kMinMatch + CommonLength(in + from + kMinMatch, in + pos + kMinMatch, limit - kMinMatch);
      if (length > best || (length == best && distance < bestDistance)) {
        best = length;
        bestDistance = distance;
      }
    }
    Enter3(table, pos, h, v);
    if (best == 0) {
      w.Literal(in[pos++]);
      continue;
    }
    PutDistanceMatch(w, bestDistance, best);
    // Level 3 decoders keep no table, so positions inside a match help later
    // searches at no cost to the format. A match ends 4 bytes before the
    // input does, so each of them has a whole word to load.
    for (size_t p = pos + 1; p < pos + best; ++p) {
      const uint32_t u = Load32(in + p) & 0xFFFFFF;
      Enter3(table, p, Hash3(u), u);
    }
    pos += best;
  }
  return FinishBody(w, in, pos, n, body);
}

void WriteHeader(uint8_t* out, uint8_t flags, size_t total, size_t length) {
  out[0] = flags;
  if (flags & kFlagLongHeader) {
    Store32(out + 1, static_cast<uint32_t>(total));
    Store32(out + 5, static_cast<uint32_t>(length));
  } else {
    out[1] = static_cast<uint8_t>(total);
    out[2] = static_cast<uint8_t>(length);
  }
}

}  // namespace

size_t CompressStateSize(int level) {
  switch (level) {
    case 1: return kCompressState1;
    case 2: return kCompressState2;
    case 3: return kCompressState3;
    default: return 0;
  }
}

size_t Compress(int level, const void* source, size_t length, void* destination, void* state) {
  if (level < 1 || level > 3 || source == nullptr || destination == nullptr ||
      state == nullptr || length == 0 || length > kMaxInput)
    return 0;
  const auto* in = static_cast<const uint8_t*>(source);
  auto* out = static_cast<uint8_t*>(destination);
  const bool shortHeader = length < kShortInputLimit;
  const size_t header = shortHeader ? kShortHeader : kLongHeader;
  uint8_t* body = out + header;

  size_t bodyLength = 0;
  switch (level) {
    case 1: {
      auto* table = PlaceState<EncodeTable1>(state, kCompressState1);
      if (table == nullptr) return 0;
      bodyLength = EncodeLevel1(in, length, body, table);
      break;
    }
    case 2: {
      auto* table = PlaceState<EncodeTable2>(state, kCompressState2);
      if (table == nullptr) return 0;
      bodyLength = EncodeLevel2(in, length, body, table);
      break;
    }
    default: {
      auto* table = PlaceState<EncodeTable3>(state, kCompressState3);
      if (table == nullptr) return 0;
      bodyLength = EncodeLevel3(in, length, body, table);
      break;
    }
  }

  uint8_t flags = static_cast<uint8_t>(kFlagAlways | (level << 2));
  if (!shortHeader) flags |= kFlagLongHeader;
  if (bodyLength != 0) {
    flags |= kFlagCompressed;
  } else {
    std::memcpy(body, in, length);
    bodyLength = length;
  }
  const size_t total = header + bodyLength;
  WriteHeader(out, flags, total, length);
  return total;
}

}  // namespace quicklz
