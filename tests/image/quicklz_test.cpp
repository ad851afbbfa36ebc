// Our QuickLZ codec: it must decode the blocks the original library wrote,
// its own blocks must keep every rule of the format (a reader that trusts its
// input depends on them), and bad blocks must fail cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "image/quicklz.h"
#include "support/build_trees.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The trailing slash lets the tests append a bare vector name and its extension.
const std::string kVectorDir = testsupport::SourceDir() + "/tests/image/data/quicklz/";

// A file that cannot be opened records a failure and gives an empty buffer. The test goes on,
// because a fatal assertion cannot be used in a function that returns a value.
Bytes ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file.good()) << path;
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A buffer of exactly the requested size on the heap, so that the sanitizer
// reports any access one byte past it.
struct ExactBuffer {
  // A size of 0 still allocates one byte, so get() points at real storage. The contents are left
  // uninitialized.
  explicit ExactBuffer(size_t size) : size(size), data(new uint8_t[size > 0 ? size : 1]) {}
  ExactBuffer(const uint8_t* bytes, size_t size) : ExactBuffer(size) {
    // An empty vector may hand over a null pointer, and memcpy from null is undefined even for
    // zero bytes.
    if (size > 0) std::memcpy(data.get(), bytes, size);
  }
  uint8_t* get() { return data.get(); }
  size_t size;
  std::unique_ptr<uint8_t[]> data;
};

// Work memory for the codec, filled with one byte value. A fill other than 0 stands for memory
// that was used before, which the codec must cope with.
struct State {
  State(size_t size, uint8_t fill = 0) : buffer(size) {
    std::memset(buffer.get(), fill, size);
  }
  void* get() { return buffer.get(); }
  ExactBuffer buffer;
};

// Compresses with the caller's state, or with a zeroed one of its own that lives only for this
// call. A refused input records a failure and comes back as an empty block.
Bytes Compress(int level, const Bytes& input, State* state = nullptr) {
  std::unique_ptr<State> own;
  if (state == nullptr) {
    own = std::make_unique<State>(quicklz::CompressStateSize(level));
    state = own.get();
  }
  // The encoder is given 400 bytes more than the input. Since the buffer has exactly that size, a
  // write beyond the allowance is caught by the sanitizer.
  ExactBuffer out(input.size() + 400);
  const size_t size = quicklz::Compress(level, input.data(), input.size(), out.get(), state->get());
  EXPECT_GT(size, 0u);
  EXPECT_LE(size, input.size() + 400);
  return Bytes(out.get(), out.get() + size);
}

// One decoder state per level, of exactly the advertised size, shared by the
// many decodes below (a state left dirty by a block is tested on its own).
void* DecodeState(int level) {
  // Indexed by level, so only 1 to 3 are used and 0 stays null. Each state is created on first use
  // and kept until the process ends.
  static State* states[4] = {};
  if (states[level] == nullptr) states[level] = new State(quicklz::DecompressStateSize(level));
  return states[level]->get();
}

// Decodes into a buffer of exactly `capacity` bytes; empty on failure.
Bytes Decompress(int level, const Bytes& block, size_t capacity) {
  // The block is copied to a heap buffer of its own length, so that a read past its last byte is
  // noticed as well as a write past the output.
  ExactBuffer in(block.data(), block.size());
  ExactBuffer out(capacity);
  const size_t size =
      quicklz::Decompress(level, in.get(), block.size(), out.get(), capacity, DecodeState(level));
  EXPECT_LE(size, capacity);
  return Bytes(out.get(), out.get() + size);
}

// Gives the decoder's return value alone, for tests that expect a refusal (0) or accept several
// sizes and do not look at the bytes.
size_t DecodedSize(int level, const Bytes& block, size_t capacity) {
  ExactBuffer in(block.data(), block.size());
  ExactBuffer out(capacity);
  return quicklz::Decompress(level, in.get(), block.size(), out.get(), capacity,
                             DecodeState(level));
}

// ---- test data -------------------------------------------------------------

enum class Kind { Text, Binary, Random, Zeros, Run };

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::Text: return "Text";
    case Kind::Binary: return "Binary";
    case Kind::Random: return "Random";
    case Kind::Zeros: return "Zeros";
    case Kind::Run: return "Run";
  }
  return "?";
}

// The same kind, size and seed give the same bytes on every platform: the mt19937 sequence is
// fixed by the C++ standard, and plain remainders are used instead of the library's distributions,
// whose results may differ. The recorded digests depend on this.
Bytes MakeData(Kind kind, size_t size, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  Bytes data;
  // The loops append whole words or records and may overshoot by up to 15 bytes; the spare room
  // avoids a reallocation for that.
  data.reserve(size + 64);
  switch (kind) {
    case Kind::Text: {
      static const char* words[] = {"the ",    "image ",  "volume ", "block ", "of ",
                                    "sector ", "disk ",   "and ",    "is ",    "restore ",
                                    "backup ", "cluster ", "to ",    "file ",  "partition ",
                                    "a ",      "bitmap ", "table ",  "in ",    "written.\n"};
      while (data.size() < size) {
        // The 20 must stay equal to the number of words in the table.
        const char* w = words[rng() % 20];
        data.insert(data.end(), w, w + std::strlen(w));
      }
      break;
    }
    case Kind::Binary:
      // Records of small little-endian fields, pointers and some noise: the
      // shape of executables and file-system metadata.
      while (data.size() < size) {
        // Each record is 4 + 8 + 4 = 16 bytes long, so this is the record's index.
        const uint32_t counter = static_cast<uint32_t>(data.size() / 16);
        const uint64_t pointer = 0x00007FF6A0000000ull + (rng() % 4096) * 8;
        for (int i = 0; i < 4; ++i) data.push_back(uint8_t(counter >> (8 * i)));
        for (int i = 0; i < 8; ++i) data.push_back(uint8_t(pointer >> (8 * i)));
        data.push_back(0x48);
        // About one record in three gets a random byte here. That takes a second draw from the
        // generator, so any change to the draws shifts all the data after it.
        data.push_back(uint8_t(rng() % 3 == 0 ? rng() : 0x8B));
        data.push_back(uint8_t(rng() % 8));
        data.push_back(0);
      }
      break;
    case Kind::Random:
      while (data.size() < size) data.push_back(uint8_t(rng()));
      break;
    case Kind::Zeros:
      data.assign(size, 0);
      break;
    case Kind::Run:
      while (data.size() < size) data.push_back(uint8_t("ab"[data.size() % 2]));
      break;
  }
  // Cuts off what the last word or record added beyond the requested size.
  data.resize(size);
  return data;
}

// ---- the rules an encoder must keep ----------------------------------------

// Walks a block of ours and reports the first broken rule of the format, or
// an empty text. The decoder accepts more than this (it only refuses what is
// unsafe), so the encoder's discipline is checked here.
std::string CheckEncoderRules(int level, const Bytes& block, size_t n) {
  if (block.size() < 3) return "block shorter than a header";
  const uint8_t flags = block[0];
  // Bit 1 of the flags picks the header form: a flag byte and two sizes, of one byte each (3 in
  // total) or four bytes each (9 in total).
  const size_t header = (flags & 2) ? 9 : 3;
  if ((header == 3) != (n < 216)) return "header form does not follow the input size";
  // Bits 2 and 3 hold the level and the high half must be 4. A compressed level 2 block with the
  // long header therefore starts with 0x4B.
  if ((flags & 0xF0) != 0x40 || ((flags >> 2) & 3) != level) return "bad flag bits";
  if (quicklz::SizeCompressed(block.data()) != block.size()) return "total size";
  if (quicklz::SizeDecompressed(block.data()) != n) return "decompressed size";
  // Bit 0 clear marks a stored block, which is the header followed by the n input bytes. None of
  // the item rules below apply to it.
  if ((flags & 1) == 0) return block.size() == header + n ? "" : "stored size";
  const size_t body = block.size() - header;
  if (body < 9) return "body shorter than 9 bytes";
  // An encoder that cannot get below header + n has to store the input instead.
  if (block.size() >= header + n) return "compressed block does not pay";

  const uint8_t* p = block.data() + header;
  const uint8_t* end = block.data() + block.size();
  // Captures p by reference, so each call measures from the current read position.
  auto need = [&](size_t k) { return static_cast<size_t>(end - p) >= k; };
  size_t pos = 0;
  // Bit 31 of a control word is a marker above 31 item bits. After 31 shifts only the marker is
  // left, in bit 0, so the value 1 means the word is used up. Starting at 1 makes the loop load
  // the first word.
  uint32_t control = 1;
  bool tail = false;
  while (pos < n) {
    if (control == 1) {
      if (!need(4)) return "control word past the end";
      std::memcpy(&control, p, 4);
      p += 4;
      // Without the marker the value would shift down to 0 instead of 1, and the end of the word
      // could not be recognized.
      if ((control & 0x80000000u) == 0) return "control word without marker";
    }
    const bool match = control & 1;
    control >>= 1;
    if (!match) {
      if (!need(1)) return "literal past the end";
      // With n = 20 the last place a match may start is 9, so a literal at 9 or later begins the
      // tail, after which only literals may follow.
      if (pos + 11 >= n) tail = true;
      ++p;
      ++pos;
      continue;
    }
    if (tail) return "match after the literal tail began";
    if (pos + 11 > n) return "match starts in the last 11 bytes";
    size_t length = 0;
    if (level == 1 || level == 2) {
      if (!need(2)) return "match past the end";
      // Level 1 packs a 4-bit length code below a 12-bit hash. Level 2 packs a 2-bit slot, a 3-bit
      // length code and an 11-bit hash. There is no distance in either, so this walk can check the
      // lengths but not where a match points.
      const uint32_t t = p[0] | (p[1] << 8);
      const uint32_t code = level == 1 ? (t & 0xF) : ((t >> 2) & 7);
      if (code != 0) {
        // Codes 1 and up mean lengths from 3, up to 17 at level 1 and 9 at level 2. Code 0 says
        // that a third byte holds the length, which is only right for lengths the short form
        // cannot express.
        length = code + 2;
        p += 2;
      } else {
        if (!need(3)) return "match past the end";
        length = p[2];
        if (length < (level == 1 ? 18u : 10u)) return "long form for a short match";
        p += 3;
      }
    } else {
      // At level 3 the low bits of the first byte select one of five forms, from one to four bytes
      // long. The encoder must take the shortest form that can hold the length and distance.
      const uint32_t b = p[0];
      size_t distance = 0, bytes = 0;
      uint32_t v = 0;
      const size_t avail = static_cast<size_t>(end - p);
      // Gathers at most the bytes that are left, so a code cut off at the end of the block is not
      // read beyond it. Whether the chosen form was complete is checked after decoding, by
      // need(bytes).
      for (size_t i = 0; i < 4 && i < avail; ++i) v |= uint32_t(p[i]) << (8 * i);
      if ((b & 3) == 0) {
        distance = (v & 0xFF) >> 2, length = 3, bytes = 1;
      } else if ((b & 3) == 1) {
        distance = (v & 0xFFFF) >> 2, length = 3, bytes = 2;
        // A distance below 64 fits the six bits of the one-byte form, which has the same fixed
        // length of 3.
        if (distance < 64) return "two bytes for a one-byte match";
      } else if ((b & 3) == 2) {
        // Four bits of length give 3 to 18, and ten bits of distance reach 1023.
        length = ((v >> 2) & 15) + 3, distance = (v & 0xFFFF) >> 6, bytes = 2;
      } else if ((b & 0x7F) != 3) {
        // Five bits of length and 17 of distance. A length field of 0 is what marks the four-byte
        // form, so the lengths here run from 3 to 33.
        length = ((v >> 2) & 31) + 2, distance = (v >> 7) & 0x1FFFF, bytes = 3;
        // The two-byte forms reach 16383 for length 3 (14 bits of distance) and 1023 for lengths
        // up to 18 (10 bits). Anything within those limits should have used them.
        if ((length == 3 && distance < 16384) || (length <= 18 && distance < 1024))
          return "three bytes for a two-byte match";
      } else {
        // Eight bits of length reach 258. Up to 33 the three-byte form would have done, with the
        // same 17 bits of distance.
        length = ((v >> 7) & 255) + 3, distance = v >> 15, bytes = 4;
        if (length <= 33) return "four bytes for a three-byte match";
      }
      if (!need(bytes)) return "match past the end";
      // A distance beyond pos would point before the start of the output.
      if (distance < 3 || distance > pos || distance >= 131071) return "bad distance";
      p += bytes;
    }
    // n - 4 cannot wrap around: a match only gets here if pos + 11 <= n, so n is at least 11.
    if (pos + length > n - 4) return "match covers the last 4 bytes";
    pos += length;
  }
  // Once all items are read only the marker may be left, so at most one bit is set. The test
  // clears the lowest set bit and expects nothing to remain.
  if ((control & (control - 1)) != 0) return "unused control bits are not 0";
  const size_t used = static_cast<size_t>(p - (block.data() + header));
  // A body has at least 9 bytes, so a very short one may end in padding. In a longer body every
  // byte must belong to an item.
  if (used != body && !(body == 9 && used < 9)) return "bytes after the last item";
  if (body == 9 && used < 9) {
    for (size_t i = used; i < body; ++i)
      if (block[header + i] != 0) return "padding is not zero";
  }
  return "";
}

// Writes a compressed block by hand: each item is a literal byte or the raw
// bytes of a match code. Control words are placed as the format wants.
struct Item {
  // Sets the item's control bit: 1 for a match, 0 for a literal. The bytes are copied as they are,
  // so a test can also supply codes that are cut short or point nowhere.
  bool match;
  Bytes bytes;
};

// Lays out control words and items and puts a long header in front, whatever the size. Nothing is
// checked: n goes into the header even if the items produce another length, which the tests of bad
// blocks rely on.
Bytes BuildBlock(int level, size_t n, const std::vector<Item>& items) {
  Bytes body;
  // The open control word is kept as an offset, not a pointer, because growing body may move its
  // storage.
  size_t word = 0;
  uint32_t bits = 0, mask = 1;
  auto flush = [&] {
    // The marker goes in even if fewer than 31 items were added. The unused bits stay 0.
    const uint32_t v = bits | 0x80000000u;
    std::memcpy(body.data() + word, &v, 4);
  };
  body.resize(4);
  for (const Item& item : items) {
    // The mask reaches bit 31 after 31 items. The full word is written back and a new one is
    // reserved, but only when another item follows, so no empty control word ends the block.
    if (mask == 0x80000000u) {
      flush();
      word = body.size();
      body.resize(body.size() + 4);
      bits = 0;
      mask = 1;
    }
    if (item.match) bits |= mask;
    mask <<= 1;
    body.insert(body.end(), item.bytes.begin(), item.bytes.end());
  }
  flush();
  while (body.size() < 9) body.push_back(0);
  // Flags for a compressed block with the long header; level 3, for example, gives 0x4F. The two
  // sizes are filled in below, once the padded body's length is known.
  Bytes block = {uint8_t(0x41 | 0x02 | (level << 2)), 0, 0, 0, 0, 0, 0, 0, 0};
  const uint32_t total = static_cast<uint32_t>(9 + body.size());
  const uint32_t decoded = static_cast<uint32_t>(n);
  std::memcpy(&block[1], &total, 4);
  std::memcpy(&block[5], &decoded, 4);
  block.insert(block.end(), body.begin(), body.end());
  return block;
}

// One literal item per character. The results are joined with match items by the operator below.
std::vector<Item> Literals(const std::string& text) {
  std::vector<Item> items;
  for (char c : text) items.push_back({false, {uint8_t(c)}});
  return items;
}

std::vector<Item> operator+(std::vector<Item> a, const std::vector<Item>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The 12-bit table index that level 1 codes carry, made from three bytes. It has to agree with the
// codec's own hash, or the hand-made matches would name the wrong entry. For "abc", v is 0x636261
// and the result is 0x636 ^ 0x261 = 0x457. The casts keep characters above 0x7F from being
// sign-extended.
uint32_t Hash1(const char* s) {
  const uint32_t v = uint8_t(s[0]) | (uint8_t(s[1]) << 8) | (uint8_t(s[2]) << 16);
  return ((v >> 12) ^ v) & 0xFFF;
}

// The 11-bit index of level 2, under the same condition of agreeing with the codec. "abc" gives
// 0x0CB.
uint32_t Hash2(const char* s) {
  const uint32_t v = uint8_t(s[0]) | (uint8_t(s[1]) << 8) | (uint8_t(s[2]) << 16);
  return ((v >> 9) ^ (v >> 13) ^ v) & 0x7FF;
}

// Short form only, so length must be 3 to 17; a 2 would produce code 0, which announces the long
// form. Hash 0x457 with length 6 gives 0x4574, stored as 0x74, 0x45.
Item Match1(uint32_t hash, uint32_t length) {
  const uint32_t t = (hash << 4) | (length - 2);
  return {true, {uint8_t(t), uint8_t(t >> 8)}};
}

// Short form only: length 3 to 9 and slot 0 to 3, as larger values would spill into the
// neighbouring field. Hash 0x0CB, slot 0 and length 6 give 0x1970.
Item Match2(uint32_t hash, uint32_t slot, uint32_t length) {
  const uint32_t t = (hash << 5) | ((length - 2) << 2) | slot;
  return {true, {uint8_t(t), uint8_t(t >> 8)}};
}

// Level 3 match of length 3..18 and distance below 1024 (two-byte form).
Item Match3(uint32_t distance, uint32_t length) {
  // Distance 3 and length 6 give 0xC0 | 0x0C | 2 = 0xCE, with a second byte of 0.
  const uint32_t v = (distance << 6) | ((length - 3) << 2) | 2;
  return {true, {uint8_t(v), uint8_t(v >> 8)}};
}

// Makes the header's total agree with a changed length, so that the decoder gets past its size
// check and has to find the fault in the body. The short header has one byte for it, so the total
// must then be below 256.
void PatchTotal(Bytes* block, size_t total) {
  if ((*block)[0] & 2) {
    const uint32_t v = static_cast<uint32_t>(total);
    std::memcpy(block->data() + 1, &v, 4);
  } else {
    (*block)[1] = static_cast<uint8_t>(total);
  }
}

// Each name stands for one input (.bin) and three blocks made from it (.q1 to .q3, by level).
const char* const kVectorNames[] = {"mixed-1048576", "one-byte", "pattern-4096", "random-262144",
                                    "run-3000",      "tail-17",  "text-100",     "text-215",
                                    "text-216",      "zeros-65536"};

// ---- the original library's blocks -----------------------------------------

TEST(QuickLzVectors, EveryBlockDecodesToItsInputAtEveryLevel) {
  for (const char* name : kVectorNames) {
    const Bytes input = ReadFile(kVectorDir + name + ".bin");
    for (int level = 1; level <= 3; ++level) {
      SCOPED_TRACE(std::string(name) + " level " + std::to_string(level));
      const Bytes block = ReadFile(kVectorDir + name + ".q" + std::to_string(level));
      // Even the shorter header takes 3 bytes. Stopping here keeps the size functions from reading
      // an empty buffer when a vector file could not be loaded.
      ASSERT_GE(block.size(), 3u);
      EXPECT_EQ(quicklz::SizeCompressed(block.data()), block.size());
      EXPECT_EQ(quicklz::SizeDecompressed(block.data()), input.size());
      EXPECT_EQ(Decompress(level, block, input.size()), input);
      // A capacity one byte short of the header's size is refused.
      EXPECT_EQ(DecodedSize(level, block, input.size() - 1), 0u);
    }
  }
}

// Each level encodes matches differently, so the decoder has to compare the level bits of the
// header with the level it was asked for.
TEST(QuickLzVectors, BlocksOfOneLevelAreRefusedAtTheOthers) {
  const Bytes input = ReadFile(kVectorDir + "text-216.bin");
  for (int written = 1; written <= 3; ++written) {
    const Bytes block = ReadFile(kVectorDir + "text-216.q" + std::to_string(written));
    for (int asked = 1; asked <= 3; ++asked) {
      if (asked != written) {
        EXPECT_EQ(DecodedSize(asked, block, input.size()), 0u);
      }
    }
  }
}

TEST(QuickLzVectors, OurBlocksOfTheSameInputsKeepTheRulesAndAComparableSize) {
  for (const char* name : kVectorNames) {
    const Bytes input = ReadFile(kVectorDir + name + ".bin");
    for (int level = 1; level <= 3; ++level) {
      SCOPED_TRACE(std::string(name) + " level " + std::to_string(level));
      // Read for its size alone. The allowance of a tenth plus 16 bytes leaves small blocks some
      // room as well.
      const Bytes theirs = ReadFile(kVectorDir + name + ".q" + std::to_string(level));
      const Bytes ours = Compress(level, input);
      EXPECT_EQ(CheckEncoderRules(level, ours, input.size()), "");
      EXPECT_EQ(Decompress(level, ours, input.size()), input);
      // Not byte-equal, but a search that works lands near the original.
      EXPECT_LE(ours.size(), theirs.size() + theirs.size() / 10 + 16);
    }
  }
}

// Our encoder's bytes are fixed: images written before must read the same,
// and speed work on the encoder must not move a single byte. A digest per
// level over many inputs catches any change; the figures were recorded from
// the encoder as it stood before its speed work.
uint64_t Fnv1a(uint64_t h, const Bytes& bytes) {
  // Takes the running value, so the digests of several blocks can be chained. The result then
  // depends on the order of the blocks as well as on their bytes.
  for (uint8_t b : bytes) h = (h ^ b) * 0x100000001B3ull;
  return h;
}

TEST(QuickLzCompress, OutputIsByteForByteTheRecordedOne) {
  // One digest per level, over all inputs in the order built below. Adding, removing or reordering
  // inputs, or changing what MakeData produces, changes these values without any change in the
  // encoder.
  const uint64_t recorded[] = {0xffb7e7d87122edf1ull, 0x7f756a97cdcfcc02ull, 0x09b1222168497d78ull};
  std::vector<Bytes> inputs;
  for (const char* name : kVectorNames) inputs.push_back(ReadFile(kVectorDir + name + ".bin"));
  for (Kind kind : {Kind::Text, Kind::Binary, Kind::Zeros, Kind::Run})
    for (size_t size : {11, 12, 100, 216, 4099, 65536, 1 << 20})
      inputs.push_back(MakeData(kind, size, static_cast<uint32_t>(size)));
  for (int level = 1; level <= 3; ++level) {
    uint64_t digest = 0xCBF29CE484222325ull;
    for (const Bytes& input : inputs) digest = Fnv1a(digest, Compress(level, input));
    EXPECT_EQ(digest, recorded[level - 1]) << "level " << level << std::hex << ": 0x" << digest;
  }
}

// ---- round trips ------------------------------------------------------------

struct RoundTripCase {
  int level;
  Kind kind;
  size_t size;
};

class QuickLzRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(QuickLzRoundTrip, DecodesToTheInputAndKeepsTheRules) {
  const RoundTripCase c = GetParam();
  const Bytes input = MakeData(c.kind, c.size, static_cast<uint32_t>(c.size));
  const Bytes block = Compress(c.level, input);
  EXPECT_EQ(CheckEncoderRules(c.level, block, input.size()), "");
  EXPECT_EQ(Decompress(c.level, block, input.size()), input);
  // Random bytes offer nothing to match, so the block is the input behind a 9-byte header.
  if (c.size >= 4096 && c.kind == Kind::Random) {
    EXPECT_EQ(block[0] & 1, 0) << "incompressible input is stored";
    EXPECT_EQ(block.size(), input.size() + 9);
  }
  // A match covers at most 255 bytes with 3 at levels 1 and 2, so 4096 equal bytes need about 17
  // codes, some 51 bytes, while the limit is 204. A search that misses long matches would fail
  // here.
  if (c.size >= 4096 && (c.kind == Kind::Zeros || c.kind == Kind::Run)) {
    EXPECT_LT(block.size(), input.size() / 20);
  }
  if (c.size >= 4096 && (c.kind == Kind::Text || c.kind == Kind::Binary)) {
    EXPECT_LT(block.size(), input.size() * 3 / 4);
  }
}

// All combinations of 3 levels, 5 kinds and 14 sizes, 210 cases. The sizes sit around the limits:
// 215 and 216 are on either side of the header change, and 14 is the first size with room for a
// level 3 match, which can start at 3 at the earliest and needs 11 bytes from there.
std::vector<RoundTripCase> RoundTripCases() {
  std::vector<RoundTripCase> cases;
  const size_t sizes[] = {1, 2, 9, 10, 11, 12, 14, 15, 100, 215, 216, 4096, 65537, 1 << 20};
  for (int level = 1; level <= 3; ++level)
    for (Kind kind : {Kind::Text, Kind::Binary, Kind::Random, Kind::Zeros, Kind::Run})
      for (size_t size : sizes) cases.push_back({level, kind, size});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Matrix, QuickLzRoundTrip, testing::ValuesIn(RoundTripCases()),
                         [](const testing::TestParamInfo<RoundTripCase>& info) {
                           // GoogleTest wants unique names made of letters, digits and
                           // underscores, such as L1_Text_4096.
                           return "L" + std::to_string(info.param.level) + "_" +
                                  KindName(info.param.kind) + "_" +
                                  std::to_string(info.param.size);
                         });

// A large block is given up when its first half saves next to nothing; a
// block that starts incompressible but pays over its first half is kept.
TEST(QuickLzCompress, GivesUpOnlyWhenTheFirstHalfDoesNotPay) {
  struct Case {
    size_t randomBytes;
    size_t zeroBytes;
    bool compressed;
  };
  // In the first three cases half the input is 500000 bytes. With 300000 or 420000 random bytes
  // that half already contains zeros that save space; with 700000 it is all random, so the block
  // is stored although the zeros behind it would compress well. In the last case the first half,
  // 30000 bytes, is all random too, but the block is kept.
  const Case cases[] = {
      {300000, 700000, true},
      {420000, 580000, true},
      {700000, 300000, false},
      {1 << 20, 0, false},
      {40000, 20000, true},  // small blocks are never given up early
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.randomBytes) + " + " + std::to_string(c.zeroBytes));
    Bytes input = MakeData(Kind::Random, c.randomBytes);
    // Appends the zeros behind the random part.
    input.resize(c.randomBytes + c.zeroBytes, 0);
    for (int level = 1; level <= 3; ++level) {
      const Bytes block = Compress(level, input);
      EXPECT_EQ((block[0] & 1) == 1, c.compressed) << "level " << level;
      EXPECT_EQ(CheckEncoderRules(level, block, input.size()), "");
      EXPECT_EQ(Decompress(level, block, input.size()), input);
    }
  }
}

TEST(QuickLzCompress, EveryCallStartsFromAnEmptyState) {
  const Bytes first = MakeData(Kind::Text, 50000, 7);
  const Bytes second = MakeData(Kind::Binary, 50000, 8);
  for (int level = 1; level <= 3; ++level) {
    SCOPED_TRACE(level);
    // One state starts out zeroed, the other full of 0xA5 and then used for a different input.
    // Equal output for the second input shows that nothing from earlier is taken for a valid
    // entry.
    State clean(quicklz::CompressStateSize(level));
    State dirty(quicklz::CompressStateSize(level), 0xA5);
    const Bytes reference = Compress(level, second, &clean);
    // The result is dropped; the call is only there to leave its entries in the state.
    Compress(level, first, &dirty);
    EXPECT_EQ(Compress(level, second, &dirty), reference);
    // A decoder state left over from another block does not leak into the next.
    ExactBuffer out(second.size());
    // Filled with a pattern that no decode produced, to show that the decoder does not count on
    // zeroed memory.
    State used(quicklz::DecompressStateSize(level), 0x5A);
    EXPECT_EQ(quicklz::Decompress(level, reference.data(), reference.size(), out.get(),
                                  second.size(), used.get()),
              second.size());
    EXPECT_EQ(Bytes(out.get(), out.get() + second.size()), second);
  }
}

TEST(QuickLzCompress, StatesAtAnyAlignmentAndOfExactlyTheAdvertisedSize) {
  EXPECT_EQ(quicklz::CompressStateSize(1), 36872u);
  EXPECT_EQ(quicklz::CompressStateSize(2), 67592u);
  EXPECT_EQ(quicklz::CompressStateSize(3), 528392u);
  // Codes of levels 1 and 2 name a hash entry, so the decoder has to rebuild the encoder's table
  // and needs a state just as large. Level 3 codes carry the distance itself, hence the 8 bytes.
  EXPECT_EQ(quicklz::DecompressStateSize(1), 36872u);
  EXPECT_EQ(quicklz::DecompressStateSize(2), 67592u);
  EXPECT_EQ(quicklz::DecompressStateSize(3), 8u);
  const Bytes input = MakeData(Kind::Text, 100000);
  for (int level = 1; level <= 3; ++level) {
    // The state begins this many bytes into its allocation, which puts it off its natural
    // alignment.
    for (size_t shift : {1, 3, 4}) {
      SCOPED_TRACE(std::to_string(level) + "/" + std::to_string(shift));
      // The state ends exactly at the end of its allocation.
      ExactBuffer compressState(quicklz::CompressStateSize(level) + shift);
      ExactBuffer out(input.size() + 400);
      const size_t size = quicklz::Compress(level, input.data(), input.size(), out.get(),
                                            compressState.get() + shift);
      // Fatal, because the decode below uses size as the length of its input.
      ASSERT_GT(size, 0u);
      ExactBuffer decompressState(quicklz::DecompressStateSize(level) + shift);
      ExactBuffer back(input.size());
      EXPECT_EQ(quicklz::Decompress(level, out.get(), size, back.get(), input.size(),
                                    decompressState.get() + shift),
                input.size());
      EXPECT_EQ(Bytes(back.get(), back.get() + input.size()), input);
    }
  }
}

TEST(QuickLzCompress, RefusesWhatItCannotEncode) {
  // Level 3 has the largest state of the three, so this one is big enough for each level asked for
  // here.
  State state(quicklz::CompressStateSize(3));
  uint8_t one = 'x';
  // The last call below asks for 0xFFFFFE70 bytes, the smallest size that reaches 2^32 once the
  // 400 bytes of headroom are added, which is more than a 32-bit size can hold.
  uint8_t out[512];
  EXPECT_EQ(quicklz::Compress(0, &one, 1, out, state.get()), 0u);
  EXPECT_EQ(quicklz::Compress(4, &one, 1, out, state.get()), 0u);
  EXPECT_EQ(quicklz::Compress(1, &one, 0, out, state.get()), 0u);
  EXPECT_EQ(quicklz::Compress(1, nullptr, 1, out, state.get()), 0u);
  EXPECT_EQ(quicklz::Compress(1, &one, 1, nullptr, state.get()), 0u);
  EXPECT_EQ(quicklz::Compress(1, &one, 1, out, nullptr), 0u);
  // Refused before any byte of the (far shorter) buffers is touched.
  EXPECT_EQ(quicklz::Compress(2, &one, 0xFFFFFFFFull - 399, out, state.get()), 0u);
}

// A null state is fine at this level, since each match gives its distance and no table is needed.
// Level 2 must refuse it, as the header test checks.
TEST(QuickLzCompress, LevelThreeDecodesWithoutAState) {
  const Bytes input = MakeData(Kind::Text, 5000);
  const Bytes block = Compress(3, input);
  Bytes out(input.size());
  EXPECT_EQ(quicklz::Decompress(3, block.data(), block.size(), out.data(), out.size(), nullptr),
            input.size());
  EXPECT_EQ(out, input);
}

// ---- bad blocks -------------------------------------------------------------

TEST(QuickLzDecompress, HeaderFaultsAreRefused) {
  const Bytes input = MakeData(Kind::Text, 4096);
  const Bytes good = Compress(2, input);
  const Bytes shortGood = Compress(2, MakeData(Kind::Text, 150));
  const Bytes stored = Compress(2, MakeData(Kind::Random, 4096));
  // The cases below depend on these three shapes: compressed with a long header, compressed with a
  // short header, and stored.
  ASSERT_EQ(good[0] & 3, 3);
  ASSERT_EQ(shortGood[0] & 3, 1);
  ASSERT_EQ(stored[0] & 1, 0);

  struct Case {
    const char* name;
    Bytes block;
    size_t capacity;
  };
  // Takes the block by value, so every case gets its own altered copy and the good block stays
  // intact.
  auto with = [](Bytes b, size_t index, uint8_t value) {
    b[index] = value;
    return b;
  };
  // Offset 5 is where the long header keeps the decoded size, so this only suits blocks with that
  // header.
  auto decodedSize = [](Bytes b, uint32_t n) {
    std::memcpy(b.data() + 5, &n, 4);
    return b;
  };
  // Here the total is patched to match, so the only fault is that a stored block must be exactly
  // header + n bytes long. In goodPlusOne the total is left alone and disagrees with the length
  // passed in.
  Bytes storedLonger = stored;
  storedLonger.push_back(0);
  PatchTotal(&storedLonger, storedLonger.size());
  Bytes goodPlusOne = good;
  goodPlusOne.push_back(0);
  const std::vector<Case> cases = {
      {"bit 7 set", with(good, 0, good[0] | 0x80), input.size()},
      {"bit 6 clear", with(good, 0, good[0] & ~0x40), input.size()},
      {"streaming bits", with(good, 0, good[0] | 0x10), input.size()},
      {"level bits 1", with(good, 0, (good[0] & ~0x0C) | 0x04), input.size()},
      {"level bits 0", with(good, 0, good[0] & ~0x0C), input.size()},
      {"decoded size 0", decodedSize(good, 0), input.size()},
      {"decoded size above capacity", decodedSize(good, 4097), 4096},
      {"capacity short", good, input.size() - 1},
      {"stored length beyond the header's", goodPlusOne, input.size()},
      {"stored block longer than its input", storedLonger, 4096},
      {"short header cut", Bytes(shortGood.begin(), shortGood.begin() + 2), 150},
      {"long header cut", Bytes(good.begin(), good.begin() + 8), input.size()},
      {"empty", Bytes(), input.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodedSize(2, c.block, c.capacity), 0u);
  }
  // The header's total must be the stored length: one byte less is refused.
  State state(quicklz::DecompressStateSize(2));
  ExactBuffer out(input.size());
  EXPECT_EQ(quicklz::Decompress(2, good.data(), good.size() - 1, out.get(), input.size(),
                                state.get()),
            0u);
  // Each of these calls spoils a single argument and keeps the others valid, so a refusal can only
  // come from that one.
  EXPECT_EQ(quicklz::Decompress(2, nullptr, good.size(), out.get(), input.size(), state.get()),
            0u);
  EXPECT_EQ(quicklz::Decompress(2, good.data(), good.size(), nullptr, input.size(), state.get()),
            0u);
  EXPECT_EQ(quicklz::Decompress(2, good.data(), good.size(), out.get(), input.size(), nullptr),
            0u);
  EXPECT_EQ(quicklz::Decompress(0, good.data(), good.size(), out.get(), input.size(), state.get()),
            0u);
}

TEST(QuickLzDecompress, BodyFaultsAreRefused) {
  // 20 bytes: "abcabcabc" then literals; the match at 3 may reach 16 at most.
  const std::string text = "abcabcabcdefghijklmn";
  // The well-formed case adds up as 3 literals, a match of 6 and 11 more literals, 20 bytes in
  // all.
  const size_t n = text.size();
  const auto head = Literals("abc");
  const auto rest = Literals(text.substr(9));

  struct Case {
    const char* name;
    int level;
    Bytes block;
    bool valid;
  };
  // "abc", one match, then the rest: the shape of every case below.
  auto block = [&](int level, const Item& match, size_t size = 0) {
    return BuildBlock(level, size != 0 ? size : n, head + std::vector<Item>{match} + rest);
  };
  // Ends right after the match and announces any size, so a match can be made to overshoot the
  // output or leave it unfinished.
  auto cut = [&](int level, const Item& match, size_t size) {
    return BuildBlock(level, size, head + std::vector<Item>{match});
  };
  const uint32_t abc1 = Hash1("abc");
  Bytes noMarker = block(3, Match3(3, 6));
  // Byte 3 of the body is the top byte of the first control word, and its highest bit is the
  // marker.
  noMarker[9 + 3] &= 0x7F;
  Bytes truncated = block(1, Match1(abc1, 6));
  truncated.resize(truncated.size() - 3);
  // With the total corrected, the header is consistent and the missing literals are only found
  // while decoding the body.
  PatchTotal(&truncated, truncated.size());
  // Before the first byte is decoded no table entry can be filled, so even the right hash must be
  // refused.
  const Bytes matchFirst =
      BuildBlock(1, n, std::vector<Item>{Match1(abc1, 3)} + Literals(text.substr(3)));
  // Distance 2 lies inside the output and would repeat "ab", but the format's distances start at
  // 3.
  const Bytes aba = BuildBlock(3, n, Literals("aba") + std::vector<Item>{Match3(2, 6)} + rest);
  // Length code 0 sends the decoder to the third byte, which gives 2, one less than the shortest
  // match.
  const Item longTwo = {true, {uint8_t(abc1 << 4), uint8_t(abc1 >> 4), 2}};
  // Some figures: a match of 7 at position 3 ends at 10 in an output of 9, and one of 6 ends at 9
  // in an output of 8. "bca" would start at position 1 and needs byte 3, which is not decoded yet
  // when the match is read. The bytes 3, 0x80 announce a four-byte code and bring the body to
  // exactly 9, so no padding completes it.
  const std::vector<Case> cases = {
      {"level 1 well formed", 1, block(1, Match1(abc1, 6)), true},
      {"level 1 empty entry", 1, block(1, Match1(Hash1("xyz"), 6)), false},
      {"level 1 match at the start", 1, matchFirst, false},
      {"level 1 long length below 3", 1, block(1, longTwo), false},
      {"level 1 match past the end", 1, cut(1, Match1(abc1, 7), 9), false},
      {"level 1 body cut", 1, truncated, false},
      {"level 2 well formed", 2, block(2, Match2(Hash2("abc"), 0, 6)), true},
      {"level 2 slot not yet filled", 2, block(2, Match2(Hash2("abc"), 1, 6)), false},
      {"level 2 empty entry", 2, block(2, Match2(Hash2("bca"), 0, 6)), false},
      {"level 3 well formed", 3, block(3, Match3(3, 6)), true},
      {"level 3 before the start", 3, block(3, Match3(4, 6)), false},
      {"level 3 distance 2", 3, aba, false},
      {"level 3 distance 0", 3, block(3, {true, {0}}), false},
      {"level 3 match past the end", 3, cut(3, Match3(3, 6), 8), false},
      {"level 3 four-byte form cut", 3, cut(3, {true, {3, 0x80}}, n), false},
      {"control word without marker", 3, noMarker, false},
      {"too few items", 3, cut(3, Match3(3, 6), n), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capacity is n even for blocks that announce 8 or 9 bytes, so these are refused for their
    // body and not for lack of room.
    const Bytes out = Decompress(c.level, c.block, n);
    if (c.valid) {
      EXPECT_EQ(std::string(out.begin(), out.end()), text);
    } else {
      EXPECT_TRUE(out.empty());
    }
  }
}

// Five positions share one hash entry: level 1 keeps the newest, level 2's
// ring puts the fifth into slot 0, and a match names the slot itself.
TEST(QuickLzDecompress, MatchesResolveToTheSlotsAsTheyWereFilled) {
  const std::string head = "abc1abc2abc3abc4abc5";
  // The match starts at 20 and ends at 24 of 35 bytes, well before the last 4, which no match may
  // cover.
  const std::string tail = "-----------";
  struct Case {
    int level;
    Item match;
    const char* copied;
  };
  // "abc" occurs at 0, 4, 8, 12 and 16. At level 2 the first four fill slots 0 to 3 and the one at
  // 16 replaces slot 0, so slot 0 copies "abc5" while slot 1 still copies "abc2". The digit copied
  // along tells which position was used.
  const Case cases[] = {
      {1, Match1(Hash1("abc"), 4), "abc5"},
      {2, Match2(Hash2("abc"), 0, 4), "abc5"},
      {2, Match2(Hash2("abc"), 1, 4), "abc2"},
      {2, Match2(Hash2("abc"), 2, 4), "abc3"},
      {2, Match2(Hash2("abc"), 3, 4), "abc4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.level) + " " + c.copied);
    const std::string expected = head + c.copied + tail;
    const Bytes block = BuildBlock(c.level, expected.size(),
                                   Literals(head) + std::vector<Item>{c.match} + Literals(tail));
    const Bytes out = Decompress(c.level, block, expected.size());
    EXPECT_EQ(std::string(out.begin(), out.end()), expected);
  }
}

// Every prefix of a block, with its header made to agree, decodes to the input
// or fails; it never reads past what it was given.
TEST(QuickLzDecompress, EveryTruncationFailsCleanly) {
  std::vector<std::pair<int, Bytes>> blocks;
  const Bytes text = MakeData(Kind::Text, 300);
  for (int level = 1; level <= 3; ++level) {
    blocks.emplace_back(level, Compress(level, text));
    for (const char* name : {"tail-17", "text-216", "one-byte", "pattern-4096"})
      blocks.emplace_back(level, ReadFile(kVectorDir + name + ".q" + std::to_string(level)));
  }
  for (const auto& [level, block] : blocks) {
    const size_t n = quicklz::SizeDecompressed(block.data());
    const Bytes expected = Decompress(level, block, n);
    // The whole block has to decode first, or the comparison below would accept empty results for
    // the wrong reason.
    ASSERT_EQ(expected.size(), n);
    const size_t header = (block[0] & 2) ? 9 : 3;
    for (size_t length = 0; length < block.size(); ++length) {
      SCOPED_TRACE(length);
      Bytes cut(block.begin(), block.begin() + length);
      // A cut inside the header has no complete size fields, and patching one could write past the
      // end of the copy.
      if (length >= header) PatchTotal(&cut, length);
      const Bytes out = Decompress(level, cut, n);
      // A full result is allowed, but one that is partial or different counts as a failure.
      EXPECT_TRUE(out.empty() || out == expected);
    }
  }
}

// Flips each bit of the block in turn, header included. Damaged data may still decode to other
// bytes, so only the size is checked here, and the exact buffers expose any access outside them.
TEST(QuickLzDecompress, FlippedBitsNeverEscapeTheBuffers) {
  for (int level = 1; level <= 3; ++level) {
    const Bytes input = MakeData(Kind::Text, 400, 3);
    const Bytes block = Compress(level, input);
    for (size_t i = 0; i < block.size(); ++i) {
      for (int bit = 0; bit < 8; ++bit) {
        Bytes bad = block;
        bad[i] ^= uint8_t(1 << bit);
        // A changed header may announce a shorter block, which is then
        // all that may come out.
        const size_t size = DecodedSize(level, bad, input.size());
        EXPECT_TRUE(size == 0 || size == quicklz::SizeDecompressed(bad.data()));
      }
    }
  }
}

// A small deterministic fuzz loop: random bodies behind valid headers, and
// real blocks with a few bytes changed.
TEST(QuickLzDecompress, RandomBlocksFailOrDecodeWithinBounds) {
  // The fixed seed repeats the same blocks on every run, so a failure can be reproduced.
  std::mt19937 rng(20261215);
  for (int round = 0; round < 6000; ++round) {
    const int level = 1 + round % 3;
    const size_t n = 1 + rng() % 600;
    // 9 bytes of header and 4 of control word are the least, which also ensures that the marker
    // byte set below exists.
    Bytes block(13 + rng() % 400);
    for (auto& b : block) b = uint8_t(rng());
    // The flags of a compressed block with a long header, the same as in BuildBlock, so that the
    // header passes and the random body is what gets tested.
    block[0] = uint8_t(0x43 | (level << 2));
    const uint32_t total = static_cast<uint32_t>(block.size());
    const uint32_t decoded = static_cast<uint32_t>(n);
    std::memcpy(&block[1], &total, 4);
    std::memcpy(&block[5], &decoded, 4);
    // Give the first control word its marker so the body is read at all.
    block[9 + 3] |= 0x80;
    EXPECT_LE(DecodedSize(level, block, n), n);
  }
  for (int level = 1; level <= 3; ++level) {
    const Bytes input = MakeData(Kind::Binary, 3000, 11);
    const Bytes good = Compress(level, input);
    for (int round = 0; round < 1500; ++round) {
      Bytes bad = good;
      const int changes = 1 + int(rng() % 4);
      // Only bytes from offset 9 on are changed. An input of 3000 bytes has the long header, so
      // the header stays valid and a successful decode must give the full size. The same byte may
      // be hit more than once.
      for (int k = 0; k < changes; ++k) bad[9 + rng() % (bad.size() - 9)] = uint8_t(rng());
      const size_t size = DecodedSize(level, bad, input.size());
      EXPECT_TRUE(size == 0 || size == input.size());
    }
  }
}

}  // namespace
