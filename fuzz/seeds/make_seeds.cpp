// Makes the seeds that need the image library: stored blocks of every codec,
// frames as images hand them to the decoder, and differential images over
// the fixed base of fuzz/data. Run once; its output is committed.
//
//   fuzz_make_seeds SOURCE_DIR CORPUS_FOLDER   (after make-disk-seeds.sh)
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "image/codec_table.h"
#include "image/diff_chain.h"
#include "image/hbx_diff_image.h"
#include "image/hbx_image.h"
#include "image/image_format.h"
#include "platform/memory.h"
#include "platform/strings.h"
#include "platform/src/partition_table.h"
#include "support/fuzz_support.h"
#include "support/sparse_disk.h"

namespace {

namespace fs = std::filesystem;
// Must stay the same text as the literal in fuzz::UseThreadCodec, or contexts made there could not
// decrypt what is sealed here.
constexpr char kKey[] = "fuzzing-key-0001";

// Makes the parent folders first, and replaces a file of the same name, so a second run writes
// over the seeds of the first.
void Save(const fs::path& path, const std::vector<uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Some text, some runs, some noise: every codec has something to do.
std::vector<uint8_t> Sample(size_t size, uint32_t seed) {
  std::vector<uint8_t> s(size);
  for (size_t i = 0; i < size; ++i) {
    // Steps for every byte, also in the text and zero parts, so the noise depends on the seed and
    // the position alone. The unsigned product wraps, which keeps the output the same on each run.
    seed = seed * 1103515245 + 12345;
    // Parts of 512 bytes take turns: bytes 0 to 511 are text, 512 to 1023 zeros, 1024 to 1535
    // noise, then text again. A sample of 100 bytes is therefore text only.
    const size_t part = (i / 512) % 3;
    s[i] = part == 0 ? static_cast<uint8_t>("the quick brown fox "[i % 20]) : part == 1 ? 0 : static_cast<uint8_t>(seed >> 16);
  }
  return s;
}

// Compresses through the calling thread's contexts, so a ThreadCodec must be alive in the caller.
// Returns an empty vector when the codec reports an error.
std::vector<uint8_t> Pack(const std::vector<uint8_t>& plain) {
  // The extra 0x1000 bytes leave room for data that grows when packed, as the noise parts may. The
  // length goes in as this capacity and comes back as the packed size.
  std::vector<uint8_t> packed(plain.size() + 0x1000);
  DWORD length = static_cast<DWORD>(packed.size());
  if (TlsCompress(plain.data(), static_cast<DWORD>(plain.size()), packed.data(), &length) != 0) return {};
  packed.resize(length);
  return packed;
}

void CodecSeeds(const fs::path& corpus) {
  for (DWORD codec = HBX_COMPRESS_LZO; codec <= HBX_COMPRESS_QUICKLZ3; ++codec) {
    for (size_t size : {100u, 5000u, 70000u}) {
      // Not named again below, but Pack works through the contexts it sets up. It ends with each
      // round, so the next codec starts with contexts of its own.
      fuzz::ThreadCodec contexts(codec, nullptr);
      const std::vector<uint8_t> plain = Sample(size, codec * 7 + static_cast<uint32_t>(size));
      const std::vector<uint8_t> packed = Pack(plain);
      // The seed is one byte for the codec, counted from LZO as 0, then the plain size as a u32 in
      // host byte order, then the packed bytes.
      std::vector<uint8_t> seed{static_cast<uint8_t>(codec - HBX_COMPRESS_LZO)};
      const uint32_t expected = static_cast<uint32_t>(size);
      seed.insert(seed.end(), reinterpret_cast<const uint8_t*>(&expected), reinterpret_cast<const uint8_t*>(&expected) + 4);
      seed.insert(seed.end(), packed.begin(), packed.end());
      Save(corpus / "codec" / ("codec" + std::to_string(codec) + "-" + std::to_string(size)), seed);
    }
  }
}

// A frame of three extents: plain, compressed, and (with a key) encrypted.
void FrameSeeds(const fs::path& corpus) {
  for (DWORD codec : {HBX_COMPRESS_LZ4, HBX_COMPRESS_QUICKLZ2, HBX_COMPRESS_LZO}) {
    for (bool encrypted : {false, true}) {
      fuzz::ThreadCodec contexts(codec, encrypted ? kKey : nullptr);
      BASIC_FRAME_HEADER frame{};
      frame.Key = 0x300000;
      frame.Offset = frame.Key;
      frame.Length = 0x100000;
      std::vector<uint8_t> buffer;
      DWORD offset = 0;
      for (int i = 0; i < 3; ++i) {
        const std::vector<uint8_t> plain = Sample(4096 * (i + 1), 11 * i + codec);
        std::vector<uint8_t> stored = i == 0 ? plain : Pack(plain);
        BASIC_FRAME_EXTENT& e = frame.Extents[frame.ExtentCount++];
        const bool seal = encrypted && i == 2;
        // StoredLength is taken before sealing, so it stays the length without cipher padding.
        // Position is the end of the buffer so far: 0 for the first extent, 4096 for the second.
        e = {seal ? BASIC_FRAME_FLAG_ENCRYPTED : 0u, offset, static_cast<DWORD>(buffer.size()),
             static_cast<DWORD>(plain.size()), static_cast<DWORD>(stored.size()), 0};
        if (seal) {
          const DWORD bound = TlsCipherBound(static_cast<DWORD>(stored.size()));
          // Grows the input to the padded size as well, filling with zeros, while the call below
          // still gets the unpadded length.
          stored.resize(bound);
          std::vector<uint8_t> sealed(bound);
          TlsEncrypt(stored.data(), e.StoredLength, sealed.data());
          stored = sealed;
        }
        buffer.insert(buffer.end(), stored.begin(), stored.end());
        // Leaves a hole of 4096 source bytes after each extent. With plain sizes of 4096, 8192 and
        // 12288 the extents start at 0, 8192 and 20480.
        offset += static_cast<DWORD>(plain.size()) + 4096;
      }
      // The low bits carry the codec and the top bit says that the frame has an encrypted extent.
      const uint8_t choice = static_cast<uint8_t>(codec | (encrypted ? 0x80 : 0));
      std::vector<uint8_t> seed{choice};
      const auto* head = reinterpret_cast<const uint8_t*>(&frame);
      // Stops before the Buffer pointer, which means nothing outside this process. The whole
      // extent array is written, used or not, so the buffer's bytes begin at a fixed place, 3096
      // bytes after the choice byte.
      seed.insert(seed.end(), head, head + offsetof(BASIC_FRAME_HEADER, Buffer));
      seed.insert(seed.end(), buffer.begin(), buffer.end());
      Save(corpus / "decode_frame" / ("frame" + std::to_string(codec) + (encrypted ? "-aes" : "")), seed);
    }
  }
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> ReadHostBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Two versions over the base, the second left open; codec 4 as backups use.
bool ChainSeed(const fs::path& source, const fs::path& corpus, bool encrypted) {
  const fs::path folder = fs::temp_directory_path() / "trovex-fuzz-seeds";
  // Clears what an earlier run left, since copy_file fails when its target exists. The chain is
  // then built over a copy, apart from the base in the source tree.
  fs::remove_all(folder);
  fs::create_directories(folder);
  fs::copy_file(source / "fuzz/data/diff-base.hpi", folder / "diff-base.hpi");
  fuzz::ThreadCodec contexts(HBX_COMPRESS_QUICKLZ2, encrypted ? kKey : nullptr);
  std::wstring diffPath;
  const std::wstring base = Utf8ToWide((folder / "diff-base.hpi").string());
  const DWORD created = HbxCreateDiffImage(base.c_str(), &diffPath, HBX_COMPRESS_QUICKLZ2,
                                           encrypted ? HBX_ENCRYPT_AES128 : 0, encrypted ? kKey : nullptr);
  if (created != 0) {
    std::fprintf(stderr, "HbxCreateDiffImage: %u\n", created);
    return false;
  }
  BYTE* buffer = static_cast<BYTE*>(VirtualAlloc(nullptr, HBX_FRAME_BUFFER_SIZE, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  for (int v = 0; v < 2; ++v) {
    // Each version gets a writer of its own, so the second is added to an image that was closed
    // and opened again.
    CHbxDiffImage writer(diffPath.c_str(), HBX_DIFF_VERSION_NONE, HBX_DIFF_OPEN_STORE_ONLY, 0, 0, 0);
    DWORD rc = writer.Initialize(nullptr);
    if (rc == 0) rc = writer.CreateVersion(v == 0 ? L"first" : L"second");
    if (rc != 0) {
      std::fprintf(stderr, "opening version %d: %u\n", v, rc);
      return false;
    }
    for (uint64_t key : {0ull, 0x200000ull}) {
      BASIC_FRAME_HEADER frame{};
      // The versions hold different blocks: the first 0 and 0x200000, the second 0x100000 and
      // 0x300000.
      frame.Key = key + v * 0x100000ull;
      frame.Offset = frame.Key;
      frame.Length = 0x100000;
      frame.Buffer = buffer;
      frame.ExtentCount = 2;
      const std::vector<uint8_t> plain = Sample(0x6000, static_cast<uint32_t>(key) + v);
      std::memcpy(buffer, plain.data(), plain.size());
      // The two extents use up the 0x6000 sample bytes: the first 0x2000 stand for source 0x1000
      // to 0x2FFF, the other 0x4000 for 0x8000 to 0xBFFF. What lies between and around them stays
      // a hole.
      frame.Extents[0] = {0, 0x1000, 0, 0x2000, 0x2000, 0};
      frame.Extents[1] = {0, 0x8000, 0x2000, 0x4000, 0x4000, 0};
      if (DWORD w = writer.WriteFrame(frame); w != 0) {
        std::fprintf(stderr, "WriteFrame: %u\n", w);
        return false;
      }
    }
    if (v == 0 && writer.FinalizeLatestVersion() != 0) return false;
    if (writer.Close() != 0) return false;
  }
  VirtualFree(buffer, 0, MEM_RELEASE);
  // Read only after the last writer has closed the image.
  std::vector<uint8_t> file = ReadHostBytes(WideToUtf8(diffPath));
  const uint8_t control = encrypted ? 0x81 : 0x01;
  // Both targets take a control byte before the image, so the same bytes serve twice and only
  // file[0] changes between the saves.
  file.insert(file.begin(), control);
  const std::string name = encrypted ? "chain-aes" : "chain";
  Save(corpus / "hbx_diff_image" / name, file);
  file[0] = encrypted ? 0x83 : 0x03;  // writable store
  Save(corpus / "diff_store" / name, file);
  return true;
}

// The layout records the partition manager reads from the partition-table
// seeds, each with one planned change: [control][u32 sectors][u8 changes]
// [changes][record], as drive_layout_fuzz takes them.
void LayoutSeeds(const fs::path& corpus) {
  // The iterator throws when the folder is missing, so the partition-table seeds must exist before
  // this runs.
  for (const auto& entry : fs::directory_iterator(corpus / "partition_table")) {
    const std::vector<uint8_t> seed = ReadHostBytes(entry.path());
    if (seed.size() < 5) continue;
    // The first 5 bytes of such a seed are not disk content. The disk is exactly as long as the
    // rest, in sectors of 512 bytes.
    fuzz::SparseDisk disk(seed.data() + 5, seed.size() - 5, seed.size() - 5, 512);
    std::vector<uint8_t> layout;
    // A table that the reader rejects has no layout record to offer, so it gives no seed.
    if (ReadDriveLayout(disk, layout) != 0) continue;
    std::vector<uint8_t> out{0};
    const uint32_t sectors = static_cast<uint32_t>((seed.size() - 5) / 512);
    out.insert(out.end(), reinterpret_cast<const uint8_t*>(&sectors), reinterpret_cast<const uint8_t*>(&sectors) + 4);
    out.push_back(1);
    // Partition 2 moved by 8 sectors and grown by 8, on 8-sector alignment.
    const uint8_t change[] = {2, 2, 8, 0, 0, 0, 8, 0, 0, 0};
    out.insert(out.end(), change, change + sizeof(change));
    // In bytes these are 8192, 4096 and 4096. Added one by one after the 10 bytes above, they make
    // a change of 34 bytes without struct padding.
    const int64_t lengthBefore = 16 * 512, move = 8 * 512, grow = 8 * 512;
    for (int64_t v : {lengthBefore, move, grow})
      out.insert(out.end(), reinterpret_cast<const uint8_t*>(&v), reinterpret_cast<const uint8_t*>(&v) + 8);
    out.insert(out.end(), layout.begin(), layout.end());
    Save(corpus / "drive_layout" / entry.path().filename(), out);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fuzz_make_seeds SOURCE_DIR CORPUS_FOLDER\n");
    return 2;
  }
  fuzz::InitImageLibrary();
  const fs::path source = argv[1], corpus = argv[2];
  CodecSeeds(corpus);
  FrameSeeds(corpus);
  // The base is plain, and a chain takes its base's codec and key.
  if (!ChainSeed(source, corpus, false)) std::fprintf(stderr, "chain seed failed\n");
  // Needs only the partition-table seeds already in the corpus, so it runs even when the chain
  // seed failed.
  LayoutSeeds(corpus);
  return 0;
}
