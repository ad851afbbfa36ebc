// Disk images for the verify tests (see verify_images.h).
#include "engine/support/verify_images.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "image/codec_table.h"
#include "image/hbx_diff_image.h"
#include "image/hbx_image.h"
#include "image/image_format.h"
#include "platform/devices.h"
#include "platform/memory.h"
#include "platform/strings.h"
#include "storage/crc32c.h"

namespace verifytest {

// Each entry's place follows from its index alone: two partitions give 48 + 2 * 144 = 336 bytes,
// with the second entry at byte 192. The buffer starts zeroed, so whatever is not set here reads
// as 0.
std::vector<BYTE> MakeLayout(const std::vector<Partition>& partitions) {
  std::vector<BYTE> layout(48 + 144 * partitions.size(), 0);
  const DWORD count = static_cast<DWORD>(partitions.size());
  std::memcpy(layout.data() + 4, &count, 4);
  for (size_t i = 0; i < partitions.size(); ++i) {
    const Partition& p = partitions[i];
    // The slot stays all zero but is still part of the count and keeps its 144 bytes, so later
    // entries do not move up. Order carries meaning here, four slots per boot record.
    if (p.length == 0) continue;  // an unused slot
    PARTITION_INFORMATION_EX entry{};
    entry.PartitionStyle = PARTITION_STYLE_MBR;
    entry.StartingOffset.QuadPart = static_cast<LONGLONG>(p.offset);
    entry.PartitionLength.QuadPart = static_cast<LONGLONG>(p.length);
    entry.PartitionNumber = p.number;
    entry.Mbr.PartitionType = p.type;
    // Extended partitions and links carry number 0 and are therefore marked as not recognized.
    entry.Mbr.RecognizedPartition = p.number != 0;
    std::memcpy(layout.data() + 48 + 144 * i, &entry, sizeof entry);
  }
  return layout;
}

uint64_t DataBytes(const ImageSpec& spec) {
  uint64_t sum = 0;
  for (const DataExtent& e : spec.data) sum += e.length;
  return sum;
}

// Each extent goes out as a frame of its own with a single extent entry. Unlike WriteImage,
// nothing here cuts at block boundaries, so an extent has to lie within one 1 MiB block.
DWORD AddDiffVersion(const std::wstring& diffPath, const std::vector<DataExtent>& extents, BYTE fill) {
  constexpr uint64_t kBlock = 1ull << 20;
  CHbxDiffImage writer(diffPath.c_str(), HBX_DIFF_VERSION_NONE, HBX_DIFF_OPEN_STORE_ONLY, 0, 0, 0);
  DWORD rc = writer.Initialize(nullptr);
  if (rc == 0) rc = writer.CreateVersion(L"version");
  BYTE* buffer = static_cast<BYTE*>(VirtualAlloc(nullptr, 0x101000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  for (const DataExtent& e : extents) {
    // Leaves the loop instead of returning, so the buffer is still freed and the writer closed
    // after a failure.
    if (rc != 0) break;
    BASIC_FRAME_HEADER frame{};
    // The key is the offset rounded down to its block: an extent at 0x104000 gets key 0x100000,
    // and its entry holds 0x4000 as the offset within the block.
    frame.Key = e.offset & ~(kBlock - 1);
    frame.Offset = e.offset;
    frame.Length = e.length;
    frame.Buffer = buffer;
    frame.ExtentCount = 1;
    frame.Extents[0] = {0, static_cast<DWORD>(e.offset - frame.Key), 0, e.length, e.length, 0};
    std::memset(buffer, fill, e.length);
    rc = writer.WriteFrame(frame);
  }
  VirtualFree(buffer, 0, MEM_RELEASE);
  if (rc == 0) rc = writer.FinalizeLatestVersion();
  // Close runs after a failure too, but its code is returned only when no earlier step failed.
  const DWORD closed = writer.Close();
  return rc != 0 ? rc : closed;
}

namespace {
// The choice between text and random depends on the disk position, not on the extent: 0x100000 to
// 0x10FFFF is text, 0x110000 to 0x11FFFF random. An extent that crosses such a border holds both.
void FillBytes(BYTE* out, uint64_t at, uint32_t length, std::mt19937& random) {
  static const char kText[] = "Every extent is read back and decoded once. ";
  for (uint32_t i = 0; i < length; ++i, ++at)
    out[i] = ((at >> 16) % 2 == 0) ? static_cast<BYTE>(kText[at % (sizeof(kText) - 1)])
                                   : static_cast<BYTE>(random());
}

// Makes this thread's contexts for writing, and the slots they live in.
struct WriterContexts {
  // The library is initialized before the context and both are undone in reverse order by the
  // destructor. The constructor cannot return a code, so the caller has to look at result before
  // writing.
  WriterContexts(DWORD compressionId, const std::string& key) {
    ImageLibInit();
    IMAGE_CTX_PARAMS p{};
    p.compressionId = compressionId;
    p.codecFlags = CODEC_FLAG_COMPRESS | CODEC_FLAG_DECOMPRESS;
    if (!key.empty()) {
      p.encryptAlgorithm = HBX_ENCRYPT_AES128;
      std::strncpy(p.encryptKey, key.c_str(), sizeof(p.encryptKey) - 1);
      PadCipherKey(p.encryptKey, HBX_ENCRYPT_AES128);
      // Copied only after padding, so both directions work with the same key bytes.
      std::memcpy(p.decryptKey, p.encryptKey, sizeof(p.decryptKey));
      p.cipherFlags = CIPHER_FLAG_ENCRYPT | CIPHER_FLAG_DECRYPT;
    }
    const DWORD bound = GetCompressBound(compressionId);
    // At least 1 MiB, a whole block, even when the codec's bound is smaller.
    p.workBuffer1Size = std::max<DWORD>(bound, 0x100000);
    p.workBuffer2Size = p.workBuffer1Size;
    result = ImageCtxInit(&p);
  }
  ~WriterContexts() {
    ImageCtxUninit();
    ImageLibUninit();
  }
  DWORD result = 0;
};
}  // namespace

// Builds the layout and the create parameters, cuts the data into pieces of at most one block,
// then packs all pieces of a block into one frame. The contexts are declared first so that they
// outlive the image object that writes with them.
DWORD WriteImage(const std::wstring& path, const ImageSpec& spec) {
  WriterContexts contexts(spec.compressionId, spec.key);
  if (contexts.result != 0) return contexts.result;
  const std::vector<BYTE> layout =
      MakeLayout(spec.partitions.empty() ? std::vector<Partition>{{1, 1ull << 20, spec.size - (1ull << 20)}}
                                         : spec.partitions);
  HBX_IMAGE_CREATE_PARAMS p{};
  p.kind = HBX_IMAGE_KIND_DISK;
  p.compressionId = spec.compressionId;
  if (!spec.key.empty()) {
    p.encryptAlgorithm = 1;
    std::strncpy(p.key, spec.key.c_str(), sizeof(p.key) - 1);
    // The create operation pads the key before the image takes its digest.
    PadCipherKey(p.key, HBX_ENCRYPT_AES128);
  }
  p.sourceSize = spec.size;
  p.tracksPerCylinder = 255;
  p.sectorsPerTrack = 63;
  p.bytesPerSector = 512;
  p.osVersionCode = 0x0A00;
  p.busType = 11;
  p.diskId = L"VERIFY-DISK";
  // Only an extent that starts at 0 can contain sector 0, so the start and a non-zero length are
  // enough to test.
  const bool bootRecord =
      std::any_of(spec.data.begin(), spec.data.end(), [](const DataExtent& e) { return e.offset == 0 && e.length > 0; });
  p.partitionSet = spec.partitionSet != 0 ? spec.partitionSet : bootRecord ? 0x8000FFFF : 0x0000FFFF;
  p.driveLayout = layout.data();
  CHbxImage image(path.c_str(), 0, 0, 0);
  DWORD rc = image.Initialize(&p);
  if (rc != 0) return rc;

  // Extents cut at block boundaries, one frame per block, in ascending order.
  std::vector<DataExtent> pieces;
  // Sorted as a copy, since the spec is const. The grouping below needs ascending offsets: out of
  // order, one block would be spread over several frames.
  std::vector<DataExtent> sorted = spec.data;
  std::sort(sorted.begin(), sorted.end(),
            [](const DataExtent& a, const DataExtent& b) { return a.offset < b.offset; });
  for (const DataExtent& e : sorted) {
    for (uint64_t at = e.offset; at < e.offset + e.length;) {
      // (at | 0xFFFFF) + 1 is the next block boundary. An extent of 0x10000 bytes at 0x1F8000 is
      // cut at 0x200000 into two pieces of 0x8000.
      const uint64_t end = std::min<uint64_t>(e.offset + e.length, (at | 0xFFFFF) + 1);
      pieces.push_back({at, static_cast<uint32_t>(end - at)});
      at = end;
    }
  }
  BYTE* buffer = static_cast<BYTE*>(VirtualAlloc(nullptr, 0x101000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  // The fixed seed makes the same spec produce the same content on every run.
  std::mt19937 random(7);
  rc = image.StartWrite();
  for (size_t next = 0; rc == 0 && next < pieces.size();) {
    BASIC_FRAME_HEADER frame{};
    frame.Key = pieces[next].offset & ~0xFFFFFull;
    frame.Offset = frame.Key;
    frame.Length = 0x100000;
    frame.Buffer = buffer;
    DWORD position = 0;
    while (next < pieces.size() && pieces[next].offset < frame.Key + 0x100000) {
      // Offset is the place within the block, Position the place in the packed buffer. Pieces of
      // 0x2000 bytes at block offsets 0 and 0x80000 get positions 0 and 0x2000.
      BASIC_FRAME_EXTENT& x = frame.Extents[frame.ExtentCount++];
      x.Offset = static_cast<DWORD>(pieces[next].offset - frame.Key);
      x.Position = position;
      x.SourceLength = x.StoredLength = pieces[next].length;
      FillBytes(buffer + position, pieces[next].offset, x.SourceLength, random);
      // The frame is handed over as plain bytes: stored and source length are equal, and the CRC
      // covers the content as filled in.
      x.Crc = Crc32c(buffer + position, x.SourceLength);
      position += x.SourceLength;
      ++next;
    }
    rc = image.WriteFrame(frame);
  }
  VirtualFree(buffer, 0, MEM_RELEASE);
  if (rc == 0) rc = image.Flush();
  const DWORD closed = image.Close();
  return rc != 0 ? rc : closed;
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Walks the allocation table, then the meta entries of each chunk that holds data. The structures
// are read in place, so the bytes must be a complete image.
std::vector<StoredExtent> ListStoredExtents(const std::vector<uint8_t>& file) {
  std::vector<StoredExtent> out;
  HBX_IMAGE_HEADER h;
  std::memcpy(&h, file.data(), sizeof(h));
  const bool encrypted = h.EncryptAlgorithm != 0;
  const auto* bat = reinterpret_cast<const HBX_BAT_ENTRY*>(file.data() + HBX_BAT_OFFSET);
  // One table entry covers 32 MiB of the disk, rounded up: a 48 MiB disk has two.
  const uint64_t entries = (h.SourceSize + 0x1FFFFFF) / 0x2000000;
  for (uint64_t i = 0; i < entries; ++i) {
    // Both fields have to be zero for an empty chunk; position 0 with a count is the chunk at the
    // start of the data area.
    if (bat[i].Position == 0 && bat[i].Count == 0) continue;
    const uint64_t meta = h.DataAreaOffset + static_cast<uint64_t>(bat[i].Position) * 4096;
    const auto* x = reinterpret_cast<const HBX_CHUNK_META_ENTRY*>(file.data() + meta);
    for (DWORD k = 0; k < bat[i].Count; ++k) {
      const uint32_t count = ChunkEntryStoredCount(x[k]);
      StoredExtent e{};
      // The chunk's data follows its 0x10000-byte meta block and is counted in units of 4096
      // bytes.
      e.filePosition = meta + 0x10000 + static_cast<uint64_t>(x[k].StoredOffset) * 4096;
      // Encrypted data fills whole 16-byte cipher blocks, so a count of 1001 occupies 1008 bytes.
      e.storedCount = encrypted ? (count + 15) / 16 * 16 : count;
      e.sourceBytes = ChunkEntrySourceUnits(x[k]) * 4096;
      e.metaEntryPosition = meta + k * sizeof(HBX_CHUNK_META_ENTRY);
      e.chunkIndex = i;
      out.push_back(e);
    }
  }
  return out;
}

// Works from the inside out, because each CRC covers the one before it: extent, meta block,
// allocation table, header. Another order would seal a stale value.
void ResealExtent(std::vector<uint8_t>& file, const StoredExtent& extent) {
  auto* entry = reinterpret_cast<HBX_CHUNK_META_ENTRY*>(file.data() + extent.metaEntryPosition);
  entry->Crc = Crc32c(file.data() + extent.filePosition, extent.storedCount);
  HBX_IMAGE_HEADER* h = reinterpret_cast<HBX_IMAGE_HEADER*>(file.data());
  auto* bat = reinterpret_cast<HBX_BAT_ENTRY*>(file.data() + HBX_BAT_OFFSET);
  HBX_BAT_ENTRY& chunk = bat[extent.chunkIndex];
  chunk.Crc = Crc32c(file.data() + h->DataAreaOffset + static_cast<uint64_t>(chunk.Position) * 4096, 0x10000);
  h->BatCrc = Crc32c(file.data() + HBX_BAT_OFFSET, h->BatSize);
  // The header's CRC lies inside the range it covers and is taken with the field at zero.
  h->Crc = 0;
  h->Crc = Crc32c(file.data(), HBX_HEADER_SIZE);
  // Comes last, so that the tail copy receives the finished head region.
  std::memcpy(file.data() + file.size() - HBX_HEAD_REGION_SIZE, file.data(), HBX_HEAD_REGION_SIZE);
}

}  // namespace verifytest
