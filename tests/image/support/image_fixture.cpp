// Helpers of the full-image tests (see image_fixture.h).
#include "image/support/image_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "image/codec_table.h"
#include "platform/memory.h"
#include "platform/strings.h"
#include "storage/crc32c.h"

namespace imagetest {

// Needs size and extents set first, and each extent must end at or before size, because bytes are
// written by absolute offset.
void SparseSource::Fill(uint32_t seed) {
  bytes.assign(size, 0);
  std::mt19937 random(seed);
  // Only the extents matter. Alternate 64 KiB stretches of text-like
  // (compressible) and random bytes, so some extents compress and some do not.
  static const char kText[] = "The quick brown fox jumps over the lazy dog. 0123456789 ";
  for (const SourceExtent& e : extents) {
    for (uint64_t at = e.offset; at < e.offset + e.length; ++at) {
      // The choice goes by absolute offset, not by position in the extent: 0 to 0xFFFF is text,
      // 0x10000 to 0x1FFFF is random. An extent that starts at 0x18000 therefore begins with 32
      // KiB of random bytes, then turns to text.
      if ((at >> 16) % 2 == 0)
        bytes[at] = static_cast<uint8_t>(kText[(at * 7 + (at >> 12)) % (sizeof(kText) - 1)]);
      else
        bytes[at] = static_cast<uint8_t>(random());
    }
  }
}

// Copies out of bytes, so Fill must have run, or bytes must otherwise hold size bytes. Building
// from the extents keeps the answer right even if a test puts content outside them.
std::vector<uint8_t> SparseSource::Expected() const {
  std::vector<uint8_t> out(size, 0);
  for (const SourceExtent& e : extents)
    std::memcpy(out.data() + e.offset, bytes.data() + e.offset, e.length);
  return out;
}

// A constructor returns no code, so the outcome of ImageCtxInit is kept in result for the test to
// check. A null key leaves the cipher fields zero.
ThreadContexts::ThreadContexts(DWORD compressionId, const char* key, DWORD workBufferBytes) {
  IMAGE_CTX_PARAMS p{};
  p.compressionId = compressionId;
  p.codecFlags = CODEC_FLAG_COMPRESS | CODEC_FLAG_DECOMPRESS;
  if (key != nullptr) {
    p.encryptAlgorithm = HBX_ENCRYPT_AES128;
    // At most size - 1 characters are copied into a zeroed struct, so a longer key is cut and
    // still ends in a null.
    std::strncpy(p.encryptKey, key, sizeof(p.encryptKey) - 1);
    std::strncpy(p.decryptKey, key, sizeof(p.decryptKey) - 1);
    p.cipherFlags = CIPHER_FLAG_ENCRYPT | CIPHER_FLAG_DECRYPT;
  }
  const DWORD bound = GetCompressBound(compressionId);
  // An explicit size is taken as it is, even below the bound, which lets a test ask for small
  // buffers. Zero picks the larger of the codec's bound and 1 MiB.
  p.workBuffer1Size = workBufferBytes != 0 ? workBufferBytes : bound > 0x100000 ? bound : 0x100000;
  p.workBuffer2Size = p.workBuffer1Size;
  result = ImageCtxInit(&p);
}

ThreadContexts::~ThreadContexts() { ImageCtxUninit(); }

// The result points at a static layout buffer, so it stays usable after the return, but the next
// call rewrites it: two results alive at once both see the later call's partition.
HBX_IMAGE_CREATE_PARAMS DiskParams(uint64_t sourceSize, DWORD compressionId, const char* key) {
  // One partition from 1 MiB to the end, as a simple MBR disk lists it.
  static BYTE layout[48 + 144];
  std::memset(layout, 0, sizeof(layout));
  const DWORD count = 1, number = 1;
  // A source of 1 MiB or less gets a length of 0; the plain subtraction would wrap to a huge
  // unsigned value.
  const UINT64 start = 0x100000, length = sourceSize > start ? sourceSize - start : 0;
  // The partition count sits at byte 4 and the first entry begins at byte 48, with its start,
  // length and number at 8, 16 and 24 within it.
  std::memcpy(layout + 4, &count, 4);
  std::memcpy(layout + 48 + 8, &start, 8);
  std::memcpy(layout + 48 + 16, &length, 8);
  std::memcpy(layout + 48 + 24, &number, 4);
  HBX_IMAGE_CREATE_PARAMS p{};
  p.kind = HBX_IMAGE_KIND_DISK;
  p.compressionId = compressionId;
  if (key != nullptr) {
    p.encryptAlgorithm = 1;
    std::strncpy(p.key, key, sizeof(p.key) - 1);
  }
  p.sourceSize = sourceSize;
  p.tracksPerCylinder = 255;
  p.sectorsPerTrack = 63;
  p.bytesPerSector = 512;
  p.osVersionCode = 0x0A00;
  p.bootManagerPartition = 0x8001;
  p.systemPartition = 1;
  p.systemFlag = 1;
  p.busType = 11;
  p.diskId = L"TEST-DISK-0001";
  p.partitionSet = 0x80000001u;
  p.driveLayout = layout;
  return p;
}

DWORD WriteSource(CBasicImage& image, const SparseSource& source) {
  // Extents cut at block boundaries, then one frame per block.
  std::vector<SourceExtent> pieces;
  for (const SourceExtent& e : source.extents) {
    uint64_t at = e.offset;
    const uint64_t end = e.offset + e.length;
    // An extent at 0xFF000 of length 0x3000 becomes two pieces: 0x1000 bytes up to 0x100000, then
    // 0x2000 bytes from there.
    while (at < end) {
      const uint64_t blockEnd = at / 0x100000 * 0x100000 + 0x100000;
      const uint64_t pieceEnd = std::min(end, blockEnd);
      pieces.push_back({at, static_cast<uint32_t>(pieceEnd - at)});
      at = pieceEnd;
    }
  }
  // Extents do not overlap, so the pieces of one block add up to 1 MiB at most and fit.
  PageBuffer buffer(0x101000);
  DWORD rc = image.StartWrite();
  size_t next = 0;
  while (rc == 0 && next < pieces.size()) {
    BASIC_FRAME_HEADER frame{};
    // The key is the piece's offset rounded down to its block. Blocks that no extent touches get
    // no frame.
    frame.Key = pieces[next].offset / 0x100000 * 0x100000;
    frame.Offset = frame.Key;
    frame.Length = 0x100000;
    frame.Buffer = buffer.data;
    DWORD position = 0;
    // Gathers the pieces that start in this block, and relies on the ascending order: an
    // out-of-order piece would end the frame early or give a wrong offset.
    while (next < pieces.size() && pieces[next].offset < frame.Key + 0x100000) {
      BASIC_FRAME_EXTENT& x = frame.Extents[frame.ExtentCount++];
      x.Offset = static_cast<DWORD>(pieces[next].offset - frame.Key);
      x.Position = position;
      // Equal lengths, since the frame carries the source bytes as they are. Position packs them
      // back to back in the buffer, while Offset keeps their place in the block.
      x.SourceLength = x.StoredLength = pieces[next].length;
      std::memcpy(buffer.data + position, source.bytes.data() + pieces[next].offset, x.SourceLength);
      position += x.SourceLength;
      ++next;
    }
    rc = image.WriteFrame(frame);
  }
  if (rc == 0) rc = image.Flush();
  // Close runs even after a failed write, and its code is returned only when nothing failed before
  // it.
  const DWORD closed = image.Close();
  return rc != 0 ? rc : closed;
}

PageBuffer::PageBuffer(size_t size)
    : data(static_cast<uint8_t*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE))),
      size(size) {}
// MEM_RELEASE frees the whole reservation and requires a size of 0.
PageBuffer::~PageBuffer() { VirtualFree(data, 0, MEM_RELEASE); }

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteHostFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

namespace {

// The checksum field lies inside the range it covers, so the sum is taken with those four bytes as
// zero. This works on a copy to leave the caller's data unchanged.
uint32_t CrcWithFieldZero(const uint8_t* data, size_t size, size_t field) {
  std::vector<uint8_t> copy(data, data + size);
  std::memset(copy.data() + field, 0, 4);
  return Crc32c(copy.data(), size);
}

}  // namespace

// Walks the file front to back: a 64 KiB head, the chunk table, the data area and a 64 KiB tail.
// The ASSERT checks guard the reads that follow them and leave the function on failure; the EXPECT
// checks let the walk go on.
void CheckLayout(const std::string& path, DWORD compressionId, bool encrypted) {
  const std::vector<uint8_t> file = ReadHostFile(path);
  // Room for head and tail, which the fixed offsets below rely on.
  ASSERT_GE(file.size(), 0x20000u);
  HBX_IMAGE_HEADER h;
  std::memcpy(&h, file.data(), sizeof(h));
  ASSERT_EQ(HBX_IMAGE_MAGIC, h.Magic);
  EXPECT_EQ(1u, h.Flags & 1);
  EXPECT_EQ(h.Crc, CrcWithFieldZero(file.data(), 4096, 16));
  EXPECT_EQ(reinterpret_cast<const HBX_META_TABLE*>(file.data() + 0x8000)->Crc,
            CrcWithFieldZero(file.data() + 0x8000, 0x8000, 12));
  ASSERT_EQ(h.DataAreaOffset + h.DataLength + 0x10000, file.size());
  EXPECT_EQ(0, std::memcmp(file.data(), file.data() + file.size() - 0x10000, 0x10000)) << "head equals tail";
  EXPECT_EQ(0x10000u + h.BatSize, h.DataAreaOffset);
  EXPECT_EQ(h.BatCrc, Crc32c(file.data() + 0x10000, h.BatSize));
  EXPECT_EQ(compressionId, h.CompressionId);
  EXPECT_EQ(encrypted ? 1u : 0u, h.EncryptAlgorithm);

  const auto* bat = reinterpret_cast<const HBX_BAT_ENTRY*>(file.data() + 0x10000);
  // One entry for each 32 MiB of source, rounded up: 0x2000000 bytes give 1 entry, 0x2000001 give
  // 2.
  const uint64_t entries = (h.SourceSize + 0x1FFFFFF) / 0x2000000;
  uint64_t expectedPosition = 0;  // chunks follow each other without gaps
  for (uint64_t i = 0; i < entries; ++i) {
    const HBX_BAT_ENTRY& e = bat[i];
    // Both fields must be zero to mean an absent chunk, since the first stored chunk also has
    // position 0 but a count above it.
    if (e.Position == 0 && e.Count == 0) continue;
    const uint64_t meta = static_cast<uint64_t>(e.Position) * 4096;
    ASSERT_EQ(expectedPosition, meta) << "chunk " << i;
    const uint8_t* block = file.data() + h.DataAreaOffset + meta;
    // This sum covers the chunk's 64 KiB of metadata only; each extent has its own below.
    EXPECT_EQ(e.Crc, Crc32c(block, 0x10000)) << "chunk " << i;
    const auto* x = reinterpret_cast<const HBX_CHUNK_META_ENTRY*>(block);
    uint64_t stored = 0;
    uint64_t lastSourceEnd = 0;
    uint32_t bitmap = 0;
    for (DWORD k = 0; k < e.Count; ++k) {
      const uint32_t units = ChunkEntrySourceUnits(x[k]);
      const uint32_t count = ChunkEntryStoredCount(x[k]);
      const uint32_t sourceBytes = units * 4096;
      EXPECT_EQ(stored, static_cast<uint64_t>(x[k].StoredOffset) * 4096) << "extents packed in order";
      EXPECT_GE(x[k].SourceOffset, lastSourceEnd) << "ascending source order";
      lastSourceEnd = x[k].SourceOffset + units;
      // Source offsets count 4096-byte units within the chunk, so 256 of them make a 1 MiB block
      // and 32 blocks fill the bitmap. Offset 600 sets bit 2.
      bitmap |= 1u << (x[k].SourceOffset / 256);
      // Compares the blocks of the first and last unit: offset 250 with 10 units ends at unit 259,
      // in the next block, and fails.
      EXPECT_EQ(x[k].SourceOffset / 256, (x[k].SourceOffset + units - 1) / 256) << "inside one block";
      if (count < sourceBytes) {
        EXPECT_NE(0u, compressionId);
        // For 8192 source bytes a stored count of 4096 passes, but 5000 does not: it would still
        // take two units in the file.
        EXPECT_LE(count + 4096, sourceBytes) << "compressed only when it saves a unit";
      } else {
        EXPECT_EQ(sourceBytes, count);
      }
      // The cipher works on 16-byte blocks, so a count of 5000 takes 5008 bytes when encrypted.
      // The checksum is over these bytes as they lie in the file, and so needs no key.
      const uint32_t inFile = encrypted ? (count + 15) / 16 * 16 : count;
      const uint8_t* bytes = block + 0x10000 + stored;
      EXPECT_EQ(x[k].Crc, Crc32c(bytes, inFile)) << "extent " << k;
      // Rounds up to whole units: 5008 bytes take 8192, and the 3184 after them must be zero.
      const uint32_t space = (inFile + 4095) / 4096 * 4096;
      for (uint32_t pad = inFile; pad < space; ++pad) {
        if (bytes[pad] != 0) {
          ADD_FAILURE() << "padding not zero";
          break;
        }
      }
      stored += space;
    }
    EXPECT_EQ(bitmap, e.BlockBitmap) << "chunk " << i;
    // The next stored chunk must begin right here, and after the last one this must equal the data
    // length.
    expectedPosition = meta + 0x10000 + stored;
  }
  EXPECT_EQ(expectedPosition, h.DataLength);
}

}  // namespace imagetest
