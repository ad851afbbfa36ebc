// The image targets: frames written through the full-image target into a
// real image and read back, its refusals and finalization failures through a
// scripted image, and the differential target over a scripted image.
#include "engine/diff_image_target.h"
#include "engine/image_target.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/buffer_pool.h"
#include "image/codec_table.h"
#include "image/hbx_image.h"
#include "image/image_format.h"
#include "image/image_paths.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "platform/memory.h"
#include "storage/crc32c.h"
#include "storage/trace_log.h"
#include "support/test_support.h"

namespace {

// A DWORD here: products wrap from 4096 MiB on, so a block offset made from a loop counter is
// widened to UINT64 before it is multiplied.
constexpr DWORD MiB = 0x100000;

struct PageBuffer {
  // VirtualAlloc returns zero-filled memory on a page boundary, so page positions in the buffer
  // are page-aligned in memory too. Copying is deleted because two owners would release the same
  // pages twice.
  explicit PageBuffer(size_t size)
      : data(static_cast<BYTE*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE))) {}
  ~PageBuffer() { VirtualFree(data, 0, MEM_RELEASE); }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  BYTE* data;
};

using Folder = testsupport::TempFolder;

// The trace log into the folder, read back at the end.
class Log {
 public:
  // The log's name follows from the executable's path: trovex.exe in the folder gives the
  // trovex.log that Text reads. The trace level is saved before it is raised, and the destructor
  // puts it back so that debug tracing does not carry over into later tests.
  explicit Log(const Folder& folder) : dir_(folder.path()), saved_(g_TraceLevel) {
    const std::wstring exe = (dir_ / "trovex.exe").wstring();
    TraceInitForExecutable(exe.c_str());
    g_TraceLevel = TRACE_DEBUG;
  }
  ~Log() {
    g_TraceLevel = saved_;
    TraceInitForExecutable(L"");
  }
  std::string Text() const {
    std::ifstream in(dir_ / "trovex.log", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path dir_;
  int saved_;
};

// Describes a disk with one partition, number 1, from 1 MiB to the end; the size must be above 1
// MiB, or the length wraps. The layout is static because the result carries a pointer to it: it
// outlives the call, but the next call rewrites it, so results for different sizes must not be
// used side by side.
HBX_IMAGE_CREATE_PARAMS DiskParams(UINT64 size, DWORD compressionId, DWORD algorithm, const char* key) {
  // A drive layout with one entry as raw bytes: a 48-byte header with the entry count at 4, then a
  // 144-byte entry with its start at 8, its length at 16 and its number at 24. memcpy fills it,
  // since a byte array promises no alignment for the wider values.
  static BYTE layout[48 + 144];
  std::memset(layout, 0, sizeof(layout));
  const DWORD count = 1, number = 1;
  const UINT64 start = MiB, length = size - MiB;
  std::memcpy(layout + 4, &count, 4);
  std::memcpy(layout + 48 + 8, &start, 8);
  std::memcpy(layout + 48 + 16, &length, 8);
  std::memcpy(layout + 48 + 24, &number, 4);
  HBX_IMAGE_CREATE_PARAMS p{};
  p.kind = HBX_IMAGE_KIND_DISK;
  p.compressionId = compressionId;
  p.encryptAlgorithm = algorithm;
  if (key != nullptr) std::strncpy(p.key, key, sizeof(p.key) - 1);
  p.sourceSize = size;
  p.tracksPerCylinder = 255;
  p.sectorsPerTrack = 63;
  p.bytesPerSector = 512;
  p.busType = 11;
  p.diskId = L"TARGET-TEST";
  p.partitionSet = 0x80000001u;
  p.driveLayout = layout;
  return p;
}

// Source bytes: text-like runs (compressible) and noise.
std::vector<BYTE> SourceBytes(size_t size) {
  std::vector<BYTE> bytes(size);
  // The fixed seed makes the bytes depend on their position alone: a call for 2 MiB gives the
  // first 2 MiB of what a call for 34 MiB gives. Pages alternate, 0..4095 text and 4096..8191
  // noise, so one frame holds data that shrinks under a codec and data that does not.
  std::mt19937 random(7);
  for (size_t i = 0; i < size; ++i) bytes[i] = (i / 4096) % 2 ? static_cast<BYTE>(random()) : "trovex "[i % 7];
  return bytes;
}

// One frame per block with two plain extents: [0, 64 KiB) and [256 KiB, 1 MiB - 4 KiB).
struct Piece {
  DWORD offset, length;
};
// 65536 + 782336 = 847872 data bytes in a block. Both pieces start and end on 4096-byte
// boundaries, so a page is either wholly stored or wholly a hole, and the last page of the block
// is a hole.
const Piece kPieces[] = {{0, 64 * 1024}, {256 * 1024, MiB - 256 * 1024 - 4096}};

// The frame of the pieces of one block, each at a page of the buffer; the
// data bytes it carries.
DWORD FillPieces(BASIC_FRAME_HEADER& frame, BYTE* buffer, const std::vector<BYTE>& source, UINT64 block,
                 const std::vector<Piece>& pieces, DWORD firstPosition = 0) {
  frame = BASIC_FRAME_HEADER{};
  frame.Key = frame.Offset = block;
  frame.Length = MiB;
  frame.Buffer = buffer;
  DWORD position = firstPosition, bytes = 0;
  for (const Piece& p : pieces) {
    BASIC_FRAME_EXTENT& e = frame.Extents[frame.ExtentCount++];
    // Offset is the place in the block, Position the place in the buffer. The source and stored
    // lengths are equal since the data is plain.
    e.Offset = p.offset;
    e.Position = position;
    e.SourceLength = e.StoredLength = p.length;
    std::memcpy(buffer + position, source.data() + block + p.offset, p.length);
    e.Crc = Crc32c(buffer + position, p.length);
    // Rounds up to whole pages, 5000 to 8192, so that the next piece keeps the alignment of
    // firstPosition. The padding is not counted in bytes: pieces of 5000, 3000, 12288 and 700 take
    // 28672 bytes of the buffer but return 20988.
    position += (p.length + 4095) / 4096 * 4096;
    bytes += p.length;
  }
  return bytes;
}

DWORD FillFrame(BASIC_FRAME_HEADER& frame, BYTE* buffer, const std::vector<BYTE>& source, UINT64 block) {
  return FillPieces(frame, buffer, source, block, {kPieces[0], kPieces[1]});
}

struct ReadContexts {
  // Sets up what reading needs and frees it with the object. The outcome is kept in result because
  // a gtest ASSERT cannot be used in a constructor; the caller checks it before reading.
  ReadContexts(DWORD compressionId, const char* key) {
    IMAGE_CTX_PARAMS p{};
    p.compressionId = compressionId;
    p.codecFlags = CODEC_FLAG_DECOMPRESS;
    if (key != nullptr) {
      p.encryptAlgorithm = 1;
      std::strncpy(p.decryptKey, key, sizeof(p.decryptKey) - 1);
      p.cipherFlags = CIPHER_FLAG_DECRYPT;
    }
    const DWORD bound = GetCompressBound(compressionId);
    // The larger of the codec's bound and one block, so a plain block still fits when the bound is
    // smaller.
    p.workBuffer1Size = p.workBuffer2Size = bound > MiB ? bound : MiB;
    result = ImageCtxInit(&p);
  }
  ~ReadContexts() { ImageCtxUninit(); }
  DWORD result;
};

const char* kKey = "0123456789abcdef";

// Block 1 of a 2 MiB source through a configured target, on this thread.
void WriteOneFrame(CImageStorageTarget& target) {
  // A failed ASSERT returns from this helper alone, so the caller goes on after it. The block at 1
  // MiB lies in the partition that DiskParams(2 * MiB) describes. The contexts are freed here,
  // before the caller finalizes.
  ASSERT_EQ(target.ResetStream(), 0u);
  ASSERT_EQ(target.ThreadCtxInit(), 0u);
  const std::vector<BYTE> source = SourceBytes(2 * MiB);
  PageBuffer buffer(FRAME_BUFFER_SIZE);
  BASIC_FRAME_HEADER frame;
  const DWORD bytes = FillFrame(frame, buffer.data, source, MiB);
  ASSERT_EQ(target.WriteFrame(&frame, bytes, MiB), 0u);
  target.ThreadCtxUninit();
}

class ImageTargetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(ImageLibInit(), 0u); }
};

TEST_F(ImageTargetTest, FramesWrittenThroughTheTargetReadBackFromTheImage) {
  struct Case {
    DWORD codec;
    const char* key;
  };
  const Case cases[] = {{0, nullptr}, {1, nullptr}, {2, kKey}, {4, nullptr}, {4, kKey}, {0, kKey}};
  const UINT64 size = 4 * MiB;
  const std::vector<BYTE> source = SourceBytes(size);
  for (const Case& c : cases) {
    SCOPED_TRACE("codec " + std::to_string(c.codec) + (c.key ? " with key" : ""));
    Folder folder;
    const std::wstring path = folder.File("disk.hpi");
    UINT64 written = 0;
    {
      // Declared after the folder and inside the inner block, so the log, the target and the image
      // are gone before the reader opens the path and before the folder goes.
      Log log(folder);
      CHbxImage image(path.c_str(), 0, 0, 0);
      CImageStorageTarget target(&image, 1);
      const HBX_IMAGE_CREATE_PARAMS params = DiskParams(size, c.codec, c.key ? 1 : 0, c.key);
      ASSERT_EQ(target.Configure(&params), 0u);
      EXPECT_EQ(target.GetCompressionType(), c.codec);
      EXPECT_EQ(target.GetEncryptAlgorithm(), c.key ? 1u : 0u);
      ASSERT_EQ(target.ResetStream(), 0u);
      ASSERT_EQ(target.ThreadCtxInit(), 0u);
      PageBuffer buffer(FRAME_BUFFER_SIZE);
      // Block 2 is left out: a hole that reads as zeros.
      for (UINT64 block : {UINT64(0), UINT64(MiB), UINT64(3 * MiB)}) {
        BASIC_FRAME_HEADER frame;
        const DWORD bytes = FillFrame(frame, buffer.data, source, block);
        ASSERT_EQ(target.WriteFrame(&frame, bytes, block), 0u) << log.Text();
        written += bytes;
      }
      target.ThreadCtxUninit();
      // Three frames of 847872 bytes make 2543616, the value that both this count and the log line
      // must show.
      EXPECT_EQ(target.GetProcessedBytes(), written);
      ASSERT_EQ(target.Finalize(), 0u) << std::string(target.GetErrorText(), target.GetErrorText() + 20);
      const std::string text = log.Text();
      const std::string line = "Processed image data: " + std::to_string(written);
      const size_t at = text.find(line);
      ASSERT_NE(at, std::string::npos) << text;
      // find would also match the start of a longer number, such as 25436160, so the character
      // after the match must not be a digit. The cast is needed since isdigit is undefined for
      // negative char values.
      EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(text[at + line.size()])));
      EXPECT_NE(text.find("CImageStorageTarget::ThreadCtxInit succeeded"), std::string::npos);
    }
    ReadContexts contexts(c.codec, c.key);
    ASSERT_EQ(contexts.result, 0u);
    CHbxImage reader(path.c_str(), 0, 1, 0);
    ASSERT_EQ(reader.Initialize(nullptr), 0u);
    EXPECT_EQ(reader.GetCompressionType(), c.codec);
    EXPECT_EQ(reader.GetEncryptAlgorithm(), c.key ? 1u : 0u);
    PageBuffer back(size);
    DWORD done = 0;
    ASSERT_EQ(reader.Read(0, back.data, static_cast<DWORD>(size), &done), 0u);
    ASSERT_EQ(done, size);
    for (UINT64 block = 0; block < size; block += MiB) {
      for (DWORD at = 0; at < MiB; at += 4096) {
        bool stored = block != 2 * MiB;
        bool inside = false;
        for (const Piece& p : kPieces) inside |= at >= p.offset && at < p.offset + p.length;
        const BYTE* got = back.data + block + at;
        if (stored && inside) {
          ASSERT_EQ(std::memcmp(got, source.data() + block + at, 4096), 0) << block + at;
        } else {
          ASSERT_EQ(got[0], 0) << block + at;
          // With the first byte zero, comparing the page with itself moved by one byte proves that
          // each byte equals the one before it, hence all 4096 are zero.
          ASSERT_EQ(std::memcmp(got, got + 1, 4095), 0) << block + at;
        }
      }
    }
  }
}

// The extents of block b of the queued tests: whole blocks, two large
// pieces, extents finer than a unit that are joined, and holes.
std::vector<Piece> BlockPieces(UINT64 block) {
  // Blocks repeat in fours, so a 34 MiB source makes 26 frames and eight holes: 9 frames of
  // 1048576 bytes, 9 of 847872 and 8 of 20988, together 17235936. An empty list means that no
  // frame is sent for the block.
  switch (block / MiB % 4) {
    case 0: return {{0, MiB}};
    case 1: return {kPieces[0], kPieces[1]};
    case 2: return {{100, 5000}, {9000, 3000}, {512 * 1024, 3 * 4096}, {MiB - 700, 700}};
    default: return {};
  }
}

// Frames through a target with a write pool, as a backup queues them; every
// request comes home before this returns. The result is the target's error.
DWORD QueueFrames(CImageStorageTarget& target, CBufferPool& pool, const std::vector<BYTE>& source) {
  for (UINT64 block = 0; block < source.size(); block += MiB) {
    if (BlockPieces(block).empty()) continue;
    FrameRequest* request = nullptr;
    // Get returns null while no request is free. Up to 1000 waits of 10 ms bound this at about 10
    // seconds, after which the result is ERROR_TIMEOUT.
    for (int tries = 0; request == nullptr && tries < 1000; ++tries) {
      request = pool.Get();
      if (request == nullptr) WaitForSingleObject(pool.GetEvent(), 10);
    }
    if (request == nullptr) return ERROR_TIMEOUT;
    request->byteCount = FillPieces(request->frame, request->buffer, source, block, BlockPieces(block));
    request->key = block;
    // An accepted request is the target's until it is back in the pool. A refused one is still
    // ours and has to be put back here, or the pool would never be complete.
    if (target.QueueRequest(request) != 0) {
      pool.Put(request);
      break;
    }
  }
  // Waits up to 6000 times 5 ms, about 30 seconds. The error is read only afterwards, because a
  // write in flight can still fail after the last frame was queued.
  for (int waits = 0; !pool.IsComplete() && waits < 6000; ++waits) Sleep(5);
  EXPECT_TRUE(pool.IsComplete());
  EXPECT_EQ(target.GetPendingCount(), 0);
  return target.GetLastErrorCode();
}

std::string FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The bytes after the head region and before its copy at the end: the
// allocation table and the data area (the heads differ in id and times).
std::string StoredBytes(const std::filesystem::path& path) {
  const std::string all = FileBytes(path);
  // Keeps the subtraction below from wrapping. The caller rejects an empty result, so two files
  // cut short do not pass as equal.
  if (all.size() < 2 * HBX_HEAD_REGION_SIZE) return {};
  return all.substr(HBX_HEAD_REGION_SIZE, all.size() - 2 * HBX_HEAD_REGION_SIZE);
}

// Queued frames are encoded on several threads, placed in queue order and
// written with several in flight: the image is byte for byte the one that
// frames written one by one make, across a chunk boundary, and reads back.
TEST_F(ImageTargetTest, QueuedFramesMakeTheImageThatFramesWrittenOneByOneMake) {
  struct Case {
    DWORD codec;
    const char* key;
  };
  const Case cases[] = {{0, nullptr}, {4, nullptr}, {4, kKey}, {0, kKey}, {1, nullptr}};
  const UINT64 size = 34 * MiB;  // past the 32 MiB of the first chunk
  const std::vector<BYTE> source = SourceBytes(size);
  for (const Case& c : cases) {
    SCOPED_TRACE("codec " + std::to_string(c.codec) + (c.key ? " with key" : ""));
    Folder folder;
    const HBX_IMAGE_CREATE_PARAMS params = DiskParams(size, c.codec, c.key ? 1 : 0, c.key);
    {
      CHbxImage image(folder.File("serial.hpi").c_str(), 0, 0, 0);
      CImageStorageTarget target(&image, 1);
      ASSERT_EQ(target.Configure(&params), 0u);
      ASSERT_EQ(target.ResetStream(), 0u);
      ASSERT_EQ(target.ThreadCtxInit(), 0u);
      PageBuffer buffer(FRAME_BUFFER_SIZE);
      for (UINT64 block = 0; block < size; block += MiB) {
        // Holes are skipped, not written as empty frames, just as in QueueFrames: both paths must
        // send the same frames for the images to match.
        if (BlockPieces(block).empty()) continue;
        BASIC_FRAME_HEADER frame;
        // Off a page boundary: every frame is gathered, where the queued
        // ones that can are written straight from their buffers.
        const DWORD bytes = FillPieces(frame, buffer.data, source, block, BlockPieces(block), 512);
        ASSERT_EQ(target.WriteFrame(&frame, bytes, block), 0u);
      }
      target.ThreadCtxUninit();
      ASSERT_EQ(target.Finalize(), 0u);
    }
    UINT64 processed = 0;
    {
      CHbxImage image(folder.File("queued.hpi").c_str(), 1, 0, 0);
      CImageStorageTarget target(&image, 4);
      ASSERT_TRUE(target.IsAsynchronous());
      ASSERT_EQ(target.Configure(&params), 0u);
      CBufferPool pool;
      ASSERT_TRUE(pool.Fill());
      // The pool is filled before the target gets it. Unlike the serial path, this thread makes no
      // contexts, since the coding happens on the target's threads.
      ASSERT_EQ(target.Asynchronize(&pool), 0u);
      ASSERT_EQ(target.ResetStream(), 0u);
      ASSERT_EQ(QueueFrames(target, pool, source), 0u);
      // Ends the target's work before the count is read and the image finalized, and before the
      // pool, declared after the target, is destroyed ahead of it.
      target.Stop();
      processed = target.GetProcessedBytes();
      ASSERT_EQ(target.Finalize(), 0u);
    }
    const std::string serial = StoredBytes(folder / "serial.hpi");
    ASSERT_FALSE(serial.empty());
    // A plain comparison inside EXPECT_TRUE, because EXPECT_EQ would print megabytes of file
    // content on a mismatch.
    EXPECT_TRUE(serial == StoredBytes(folder / "queued.hpi"));

    ReadContexts contexts(c.codec, c.key);
    ASSERT_EQ(contexts.result, 0u);
    CHbxImage reader(folder.File("queued.hpi").c_str(), 0, 1, 0);
    ASSERT_EQ(reader.Initialize(nullptr), 0u);
    CHbxImage serialReader(folder.File("serial.hpi").c_str(), 0, 1, 0);
    ASSERT_EQ(serialReader.Initialize(nullptr), 0u);
    EXPECT_EQ(reader.GetImageHeader()->StoredSourceBytes, serialReader.GetImageHeader()->StoredSourceBytes);
    // StoredBytes leaves the whole heads out, so the table in them that must still agree is
    // compared here.
    EXPECT_EQ(std::memcmp(reader.GetHeadRegion() + HBX_META_TABLE_OFFSET,
                          serialReader.GetHeadRegion() + HBX_META_TABLE_OFFSET, HBX_META_TABLE_SIZE),
              0);
    PageBuffer back(size);
    DWORD done = 0;
    ASSERT_EQ(reader.Read(0, back.data, static_cast<DWORD>(size), &done), 0u);
    UINT64 expected = 0;
    for (UINT64 block = 0; block < size; block += MiB) {
      // Starts as zeros, so the comparison also covers the gaps between pieces and the blocks
      // without a frame.
      std::vector<BYTE> want(MiB, 0);
      for (const Piece& p : BlockPieces(block)) {
        std::memcpy(want.data() + p.offset, source.data() + block + p.offset, p.length);
        expected += p.length;
      }
      ASSERT_EQ(std::memcmp(back.data + block, want.data(), MiB), 0) << block;
    }
    EXPECT_EQ(processed, expected);
  }
}

// A write that fails while others are in flight fails the target; every
// request still comes home, no later frame is queued, and the half-written
// image is never finalized by the task.
TEST_F(ImageTargetTest, AQueuedWriteThatFailsInFlightFailsTheTargetAndReturnsEveryRequest) {
  for (const ULONGLONG nth : {1ull, 4ull, 9ull}) {
    SCOPED_TRACE("write " + std::to_string(nth));
    Folder folder;
    const UINT64 size = 34 * MiB;
    const std::vector<BYTE> source = SourceBytes(size);
    const std::wstring path = folder.File("faulty.hpi");
    // Armed on the temporary file, whatever its unique name, before it opens.
    ArmFaultOnPath(path + HBX_WRITING_TAG + L"*" + HBX_WRITING_SUFFIX,
                   IoFault::FailNth(nth, ERROR_WRITE_FAULT).Writes());
    CHbxImage image(path.c_str(), 1, 0, 0);
    CImageStorageTarget target(&image, 4);
    const HBX_IMAGE_CREATE_PARAMS params = DiskParams(size, 4, 0, nullptr);
    ASSERT_EQ(target.Configure(&params), 0u);
    CBufferPool pool;
    ASSERT_TRUE(pool.Fill());
    ASSERT_EQ(target.Asynchronize(&pool), 0u);
    ASSERT_EQ(target.ResetStream(), 0u);
    // The code of the failed write must be the one that stays, not the ERROR_OPERATION_ABORTED of
    // frames given up after it.
    EXPECT_EQ(QueueFrames(target, pool, source), static_cast<DWORD>(ERROR_WRITE_FAULT));
    // The target stops before the fault is lifted, so writes still under way finish under the same
    // conditions and the next round starts without the fault.
    target.Stop();
    ClearFaults();
    EXPECT_LT(target.GetProcessedBytes(), size);
  }
}

// The finished image replaces a file at its path only when the task's gate
// lets it: an abort that came first keeps the old file, whose place the
// sealed temporary file never takes.
TEST_F(ImageTargetTest, TheNewImageReplacesTheOldOneOnlyThroughTheCommitGate) {
  // Gives the answer that the round sets and counts how often it is asked: once for either answer,
  // so a refusal is not tried again.
  struct Gate : CCommitGate {
    bool allow = true;
    int asked = 0;
    bool TryCommit() override {
      ++asked;
      return allow;
    }
  };
  for (const bool allow : {true, false}) {
    SCOPED_TRACE(allow ? "committed" : "aborted first");
    Folder folder;
    const std::wstring path = folder.File("disk.hpi");
    std::ofstream(folder / "disk.hpi", std::ios::binary) << "the image from before";
    CHbxImage image(path.c_str(), 0, 0, 0);
    CImageStorageTarget target(&image, 1);
    Gate gate;
    gate.allow = allow;
    target.SetCommitGate(&gate);
    const HBX_IMAGE_CREATE_PARAMS params = DiskParams(2 * MiB, 0, 0, nullptr);
    ASSERT_EQ(target.Configure(&params), 0u);
    WriteOneFrame(target);
    // A refusal by the gate comes back from Finalize as 0x70000001.
    EXPECT_EQ(target.Finalize(), allow ? 0u : 0x70000001u);
    EXPECT_EQ(gate.asked, 1);
    // What a failed backup then does with its image.
    if (!allow) EXPECT_TRUE(image.Delete());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(folder / "disk.hpi.tmp")));
    std::ifstream in(folder / "disk.hpi", std::ios::binary);
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!allow) {
      // Delete has run before this check, so it must have left the file at the path alone.
      EXPECT_EQ(kept, "the image from before");
      continue;
    }
    CHbxImage reader(path.c_str(), 0, 1, 0);
    EXPECT_EQ(reader.Initialize(nullptr), 0u);
  }
}

TEST_F(ImageTargetTest, WithoutCompressionTheWorkBuffersAreOneMegabyte) {
  Folder folder;
  CHbxImage image(folder.File("x.hpi").c_str(), 0, 0, 0);
  CImageStorageTarget target(&image, 1);
  // Runs without Configure: a target that was never configured falls back to buffers of 1 MiB. The
  // sizes start at 0, so a getter that leaves them unset is noticed.
  ASSERT_EQ(target.ThreadCtxInit(), 0u);
  DWORD size1 = 0, size2 = 0;
  EXPECT_NE(TlsGetWorkBuffer(1, &size1), nullptr);
  EXPECT_NE(TlsGetWorkBuffer(2, &size2), nullptr);
  EXPECT_EQ(size1, 0x100000u);
  EXPECT_EQ(size2, 0x100000u);
  target.ThreadCtxUninit();
}

TEST_F(ImageTargetTest, AnUnknownCipherWarnsAndWritesAPlainImage) {
  Folder folder;
  const std::wstring path = folder.File("plain.hpi");
  {
    Log log(folder);
    CHbxImage image(path.c_str(), 0, 0, 0);
    CImageStorageTarget target(&image, 1);
    // Algorithm 2 comes with a codec and a key. Configure must still succeed, with algorithm and
    // key both cleared, so that the image does not claim a cipher it was not written with.
    const HBX_IMAGE_CREATE_PARAMS params = DiskParams(2 * MiB, 1, 2, kKey);
    ASSERT_EQ(target.Configure(&params), 0u);
    EXPECT_EQ(target.GetEncryptAlgorithm(), 0u);
    EXPECT_EQ(target.GetKey()[0], 0);
    EXPECT_NE(log.Text().find("Unsupported encrypt algorithm specified: 2"), std::string::npos);
    WriteOneFrame(target);
    ASSERT_EQ(target.Finalize(), 0u);
  }
  CHbxImage reader(path.c_str(), 0, 1, 0);
  ASSERT_EQ(reader.Initialize(nullptr), 0u);
  EXPECT_EQ(reader.GetEncryptAlgorithm(), 0u);
}

TEST_F(ImageTargetTest, AnImageThatCannotBeCreatedLeavesTheErrorText) {
  Folder folder;
  // A path below a plain file cannot be created.
  std::ofstream(folder / "file.txt") << "x";
  const std::wstring path = folder.File("file.txt/disk.hpi");
  CHbxImage image(path.c_str(), 0, 0, 0);
  CImageStorageTarget target(&image, 1);
  const HBX_IMAGE_CREATE_PARAMS params = DiskParams(2 * MiB, 0, 0, nullptr);
  const DWORD rc = target.Configure(&params);
  EXPECT_NE(rc, 0u);
  const std::wstring text = target.GetErrorText();
  // Checks the start of the text alone, since rfind with position 0 can match nowhere else; the
  // code that follows is left open.
  EXPECT_EQ(text.rfind(L"Could not initialize image " + path + L", rc: ", 0), 0u);
}

// An image whose answers a test scripts, and that counts the calls.
class ScriptedImage : public CBasicImage, public IDiffImageVersions {
 public:
  // One object plays both roles that CDiffImageTarget takes, the image and its versions. The
  // scripted codes default to 0, success, while calls the targets are not expected to make answer
  // ERROR_NOT_SUPPORTED, so a change that starts to use one shows up as a failure.
  ScriptedImage() : CBasicImage(L"scripted.hdi", BASIC_IMAGE_TYPE_DIFF, 0, 0, 0) {}
  DWORD GetCompressionType() override { return compression; }
  DWORD Initialize(const HBX_IMAGE_CREATE_PARAMS* params) override {
    initialized = true;
    initializedWith = params;
    return initializeRc;
  }
  const HBX_IMAGE_HEADER* GetImageHeader() override { return nullptr; }
  bool IsDiskImage() override { return true; }
  DWORD GetBlockSize() override { return MiB; }
  DWORD GetSystemInfo(HBX_SYSTEM_INFO*) override { return ERROR_NOT_SUPPORTED; }
  DWORD GetPartitionStyle() override { return 0; }
  DWORD GetPartitionExtent(DWORD, UINT64*, UINT64*) override { return ERROR_NOT_SUPPORTED; }
  bool GetDataBytes(DWORD, UINT64*) override { return false; }
  DWORD HasData(UINT64, DWORD) override { return 0; }
  DWORD PrepareFrameReadContext(void**, BYTE*) override { return ERROR_NOT_SUPPORTED; }
  DWORD ReadFrame(UINT64, DWORD, BASIC_FRAME_HEADER*) override { return ERROR_NOT_SUPPORTED; }
  DWORD ReadFrame(UINT64, DWORD, BASIC_FRAME_HEADER*, void*) override { return ERROR_NOT_SUPPORTED; }
  DWORD StartWrite() override {
    ++startWrites;
    return 0;
  }
  DWORD WriteFrame(BASIC_FRAME_HEADER& frame) override { return WriteFrame(&frame); }
  DWORD WriteFrame(PBASIC_FRAME_HEADER frame) override {
    ++writes;
    lastKey = frame->Key;
    return writeRc;
  }
  DWORD GetFrameReadContextSize(bool) override { return 0; }
  DWORD AsyncIoPreWrite(BASIC_FRAME_HEADER&, void**) override { return ERROR_NOT_SUPPORTED; }
  DWORD AsyncIo(BASIC_FRAME_HEADER&, void*) override { return ERROR_NOT_SUPPORTED; }
  // Hands out the address of a marker as the block: a test can recognise it in flushedBlock, but
  // it must not be dereferenced as a real block. It is set even when preWriteRc reports a failure.
  DWORD PreWriteFrame(BASIC_FRAME_HEADER&, HBX_PREPARED_BLOCK** block) override {
    *block = reinterpret_cast<HBX_PREPARED_BLOCK*>(&preparedMarker);
    return preWriteRc;
  }
  DWORD FlushFrame(BASIC_FRAME_HEADER&, HBX_PREPARED_BLOCK* block) override {
    flushedBlock = block;
    return flushFrameRc;
  }
  DWORD Read(UINT64, void*, DWORD, DWORD*) override { return ERROR_NOT_SUPPORTED; }
  DWORD Flush() override {
    ++flushes;
    return flushRc;
  }
  DWORD Close() override {
    ++closes;
    return closeRc;
  }
  bool Delete() override { return false; }
  DWORD CreateVersion(const WCHAR* label) override {
    versionLabel = label;
    ++versionsCreated;
    return createVersionRc;
  }
  DWORD FinalizeLatestVersion() override {
    ++finalizes;
    return finalizeRc;
  }

  DWORD compression = 2;
  DWORD initializeRc = 0, writeRc = 0, preWriteRc = 0, flushFrameRc = 0, flushRc = 0, closeRc = 0;
  DWORD createVersionRc = 0, finalizeRc = 0;
  bool initialized = false;
  // Starts as an address that is neither null nor usable, so a test can tell Initialize(nullptr)
  // from no call.
  const HBX_IMAGE_CREATE_PARAMS* initializedWith = reinterpret_cast<const HBX_IMAGE_CREATE_PARAMS*>(1);
  int startWrites = 0, writes = 0, flushes = 0, closes = 0, versionsCreated = 0, finalizes = 0;
  UINT64 lastKey = 0;
  int preparedMarker = 0;
  HBX_PREPARED_BLOCK* flushedBlock = nullptr;
  std::wstring versionLabel;
};

// Carries no buffer and no checksum, so it suits images that do not look at the data; a caller
// that needs a buffer sets it afterwards.
BASIC_FRAME_HEADER OneExtentFrame(UINT64 key, DWORD length) {
  BASIC_FRAME_HEADER frame{};
  frame.Key = key;
  frame.Offset = key;
  frame.Length = MiB;
  frame.ExtentCount = 1;
  frame.Extents[0].SourceLength = frame.Extents[0].StoredLength = length;
  return frame;
}

TEST_F(ImageTargetTest, AWriteThatDoesNotCompleteIsAFailureThatCountsNoBytes) {
  // ERROR_IO_PENDING stands among the failures because WriteFrame is synchronous: no one would
  // wait for the rest, and counting the bytes would report data that may never arrive.
  for (DWORD code : {ERROR_IO_PENDING, ERROR_DISK_FULL, ERROR_WRITE_FAULT}) {
    ScriptedImage image;
    image.writeRc = code;
    CImageStorageTarget full(&image, 1);
    CDiffImageTarget diff(&image, &image, 1);
    BASIC_FRAME_HEADER frame = OneExtentFrame(MiB, 4096);
    EXPECT_EQ(full.WriteFrame(&frame, 4096, MiB), code);
    EXPECT_EQ(diff.WriteFrame(&frame, 4096, MiB), code);
    EXPECT_EQ(full.GetProcessedBytes(), 0u);
    EXPECT_EQ(diff.GetProcessedBytes(), 0u);
  }
}

TEST_F(ImageTargetTest, FullTargetFinalizeReportsFlushAndCloseFailures) {
  struct Case {
    DWORD flushRc, closeRc, expected;
    int closes;
    const wchar_t* text;
  };
  // In the second row the flush fails and Close is not called, so an image that did not reach the
  // disk is not closed as a good one. The numbers in the texts are the Windows codes, 112 for
  // ERROR_DISK_FULL and 5 for ERROR_ACCESS_DENIED.
  const Case cases[] = {
      {0, 0, 0, 1, L""},
      {ERROR_DISK_FULL, 0, ERROR_DISK_FULL, 0, L"Could not flush image(112)"},
      {0, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, 1, L"Could not save image, rc: 5"},
  };
  for (const Case& c : cases) {
    ScriptedImage image;
    image.flushRc = c.flushRc;
    image.closeRc = c.closeRc;
    CImageStorageTarget target(&image, 1);
    EXPECT_EQ(target.Finalize(), c.expected);
    EXPECT_EQ(image.flushes, 1);
    EXPECT_EQ(image.closes, c.closes);
    EXPECT_EQ(std::wstring(target.GetErrorText()), c.text);
  }
}

// An image whose first frame takes as long as the test wants to code: the
// frames queued after it must still be coded meanwhile, and be placed after
// it, in their order, once it is done.
class GatedImage : public ScriptedImage {
 public:
  // Runs on the target's coding threads. The wait gives up the mutex, so while frame 0 is held the
  // other coder can enter, count and return. notify_all is needed because AwaitEncoded and a held
  // coder wait on the same condition variable for different things.
  DWORD EncodeFrame(BASIC_FRAME_HEADER& frame, HBX_PREPARED_BLOCK** block) override {
    std::unique_lock<std::mutex> guard(lock);
    if (frame.Key == 0) changed.wait(guard, [this] { return released; });
    ++encoded;
    changed.notify_all();
    *block = reinterpret_cast<HBX_PREPARED_BLOCK*>(&preparedMarker);
    return 0;
  }
  // Records the order of placing, and fails if the block made by EncodeFrame did not come along.
  DWORD PlaceFrame(BASIC_FRAME_HEADER& frame, HBX_PREPARED_BLOCK** block) override {
    std::lock_guard<std::mutex> guard(lock);
    placed.push_back(frame.Key);
    return *block != nullptr ? 0 : ERROR_INVALID_PARAMETER;
  }
  // Overridden so that threads do not write the base class's flushedBlock without the lock.
  DWORD FlushFrame(BASIC_FRAME_HEADER&, HBX_PREPARED_BLOCK*) override { return 0; }
  // False when fewer frames than count were coded within the wait.
  bool AwaitEncoded(int count) {
    // The time limit turns coders that wait for frame 0 into a false result instead of a hang.
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(20), [&] { return encoded >= count; });
  }
  void Release() {
    std::lock_guard<std::mutex> guard(lock);
    released = true;
    changed.notify_all();
  }
  std::vector<UINT64> Placed() {
    std::lock_guard<std::mutex> guard(lock);
    return placed;
  }

 private:
  std::mutex lock;
  std::condition_variable changed;
  bool released = false;
  int encoded = 0;
  std::vector<UINT64> placed;
};

TEST_F(ImageTargetTest, CodersDoNotWaitForTheFrameBeforeThemToBePlaced) {
  for (const DWORD codec : {0u, 4u}) {
    SCOPED_TRACE("codec " + std::to_string(codec));
    GatedImage image;
    CImageStorageTarget target(&image, 2);
    const HBX_IMAGE_CREATE_PARAMS params = DiskParams(16 * MiB, codec, 0, nullptr);
    ASSERT_EQ(target.Configure(&params), 0u);
    CBufferPool pool;
    ASSERT_TRUE(pool.Fill());
    ASSERT_EQ(target.Asynchronize(&pool), 0u);
    const int frames = 8;
    for (int i = 0; i < frames; ++i) {
      // Taken without waiting: no request can come back while frame 0 is held, because placing
      // follows the queue order. The pool must therefore hold at least eight.
      FrameRequest* request = pool.Get();
      ASSERT_NE(request, nullptr);
      request->frame = OneExtentFrame(static_cast<UINT64>(i) * MiB, 4096);
      request->frame.Buffer = request->buffer;
      request->byteCount = 4096;
      ASSERT_EQ(target.QueueRequest(request), 0u);
    }
    // Two coders: one holds the first frame, the other codes all the rest.
    EXPECT_TRUE(image.AwaitEncoded(frames - 1));
    // Reached even when the wait above failed, as that is an EXPECT: leaving with frame 0 held
    // would block its coder for good.
    image.Release();
    for (int step = 0; step < 2000 && !pool.IsComplete(); ++step) Sleep(10);
    ASSERT_TRUE(pool.IsComplete());
    target.Stop();
    std::vector<UINT64> expected;
    for (int i = 0; i < frames; ++i) expected.push_back(static_cast<UINT64>(i) * MiB);
    // Frame 0 was coded last and must still be placed first.
    EXPECT_EQ(image.Placed(), expected);
    EXPECT_EQ(target.GetLastErrorCode(), 0u);
    EXPECT_EQ(target.GetProcessedBytes(), static_cast<UINT64>(frames) * 4096);
  }
}

TEST_F(ImageTargetTest, FullTargetProcessRequestFlushesThePreparedBlock) {
  ScriptedImage image;
  CImageStorageTarget target(&image, 1);
  FrameRequest request{};
  request.frame = OneExtentFrame(2 * MiB, 8192);
  request.frame.ExtentCount = 2;
  request.frame.Extents[1].SourceLength = 4096;
  // A stale value that ProcessRequest has to overwrite, as it must the 12288 completed bytes left
  // from the first call when the second one fails. The count comes from the extents, 8192 + 4096,
  // since byteCount stays 0 here.
  request.firstError = 9;
  request.sequence = 0;
  // Prepares the frame, then flushes the very block that the image handed out, and clears the
  // pointer so that it is not used twice. Sequence numbers start at 0 and rise by one, because
  // frames are placed in that order.
  EXPECT_EQ(target.ProcessRequest(&request.frame, &request), 0u);
  EXPECT_EQ(image.flushedBlock, reinterpret_cast<HBX_PREPARED_BLOCK*>(&image.preparedMarker));
  EXPECT_EQ(request.preparedBlock, nullptr);
  EXPECT_EQ(request.firstError, 0u);
  EXPECT_EQ(request.bytesCompleted, 8192u + 4096u);

  image.flushFrameRc = ERROR_WRITE_FAULT;
  request.sequence = 1;
  EXPECT_EQ(target.ProcessRequest(&request.frame, &request), ERROR_WRITE_FAULT);
  EXPECT_EQ(request.bytesCompleted, 0u);
}

// Frames are placed in the order they were queued: once one fails, or goes
// back unserved, no later frame is placed after the gap.
TEST_F(ImageTargetTest, AFrameThatFailsOnThePoolStopsThePlacingOfTheFramesAfterIt) {
  for (const bool served : {true, false}) {
    SCOPED_TRACE(served ? "pre-write failed" : "went back unserved");
    ScriptedImage image;
    image.preWriteRc = ERROR_INVALID_PARAMETER;
    CImageStorageTarget target(&image, 1);
    FrameRequest first{};
    first.frame = OneExtentFrame(0, 4096);
    first.sequence = 0;
    DWORD rc = ERROR_OPERATION_ABORTED;
    if (served) {
      rc = target.ProcessRequest(&first.frame, &first);
      EXPECT_EQ(rc, ERROR_INVALID_PARAMETER);
    }
    // Records the error in both rounds. In the second it is the one sign the target gets of frame
    // 0, which never went through ProcessRequest.
    target.CompleteRequest(&first, rc);
    EXPECT_EQ(target.GetLastErrorCode(), rc);
    // The image would accept the next frame now, so the refusal that follows comes from the gap at
    // sequence 0 and not from the script.
    image.preWriteRc = 0;
    FrameRequest second{};
    second.frame = OneExtentFrame(MiB, 4096);
    second.sequence = 1;
    EXPECT_EQ(target.ProcessRequest(&second.frame, &second), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(image.flushedBlock, nullptr);
  }
}

TEST_F(ImageTargetTest, AQueueWithoutAWritePoolRefusesAndKeepsRefusing) {
  ScriptedImage image;
  CImageStorageTarget full(&image, 1);
  CDiffImageTarget diff(&image, &image, 1);
  for (CStorageTarget* target : {static_cast<CStorageTarget*>(&full), static_cast<CStorageTarget*>(&diff)}) {
    FrameRequest request{};
    request.frame = OneExtentFrame(0, 4096);
    // The refusal becomes the target's stored error and the request does not count as pending; the
    // second call below gets the same code back.
    const DWORD rc = target->QueueRequest(&request);
    EXPECT_NE(rc, 0u);
    EXPECT_EQ(target->GetLastErrorCode(), rc);
    EXPECT_EQ(target->GetPendingCount(), 0);
    EXPECT_EQ(target->QueueRequest(&request), rc);
  }
}

TEST_F(ImageTargetTest, DiffTargetOpensTheImageAndStartsANamedVersion) {
  ScriptedImage image;
  CDiffImageTarget target(&image, &image, 1);
  // Asks for codec 1 while the scripted image reports 2, so the check below can tell which of them
  // the target uses.
  HBX_IMAGE_CREATE_PARAMS params = DiskParams(2 * MiB, 1, 1, kKey);
  ASSERT_EQ(target.Configure(&params, L"nightly"), 0u);
  EXPECT_TRUE(image.initialized);
  EXPECT_EQ(image.initializedWith, nullptr);  // an existing image is opened, not created
  EXPECT_EQ(image.versionLabel, L"nightly");
  EXPECT_EQ(target.GetEncryptAlgorithm(), 1u);
  EXPECT_STREQ(target.GetKey(), kKey);
  // The compression comes from the image, not from the parameters.
  EXPECT_EQ(target.GetCompressionType(), 2u);
  EXPECT_EQ(target.ResetStream(), 0u);
  // Zero, because a differential target begins its writing with CreateVersion in Configure, not
  // with StartWrite.
  EXPECT_EQ(image.startWrites, 0);

  BASIC_FRAME_HEADER frame = OneExtentFrame(3 * MiB, 4096);
  EXPECT_EQ(target.WriteFrame(&frame, 4096, 3 * MiB), 0u);
  EXPECT_EQ(target.GetProcessedBytes(), 4096u);
  FrameRequest request{};
  request.frame = OneExtentFrame(4 * MiB, 8192);
  request.byteCount = 8192;
  EXPECT_EQ(target.ProcessRequest(&request.frame, &request), 0u);
  // lastKey is set by WriteFrame alone, so it shows that the differential target serves a request
  // with a whole frame write, not with the prepare and flush steps of the full target.
  EXPECT_EQ(image.lastKey, 4 * MiB);
  EXPECT_EQ(request.bytesCompleted, 8192u);
}

TEST_F(ImageTargetTest, DiffTargetThatCannotOpenTheImageStartsNoVersion) {
  ScriptedImage image;
  image.initializeRc = ERROR_FILE_NOT_FOUND;
  CDiffImageTarget target(&image, &image, 1);
  HBX_IMAGE_CREATE_PARAMS params = DiskParams(2 * MiB, 0, 0, nullptr);
  EXPECT_EQ(target.Configure(&params, L"v"), ERROR_FILE_NOT_FOUND);
  // Opening comes first and its failure ends Configure, so no version is started in an image that
  // could not be opened. The 2 in the text below is ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(image.versionsCreated, 0);
  EXPECT_EQ(std::wstring(target.GetErrorText()), L"Could not initialize image scripted.hdi, rc: 2");

  ScriptedImage refusing;
  refusing.createVersionRc = ERROR_DISK_FULL;
  CDiffImageTarget second(&refusing, &refusing, 1);
  EXPECT_EQ(second.Configure(&params, L"v"), ERROR_DISK_FULL);
}

TEST_F(ImageTargetTest, DiffTargetFinalizeAlwaysClosesAndReportsTheFirstFailure) {
  struct Case {
    DWORD finalizeRc, closeRc, expected;
  };
  // Close runs in all four rows, even after a failed finalize, whereas the full target skips it
  // after a failed flush. When both fail, the code of the finalize wins: 112, not 29.
  const Case cases[] = {
      {0, 0, 0},
      {ERROR_DISK_FULL, 0, ERROR_DISK_FULL},
      {0, ERROR_WRITE_FAULT, ERROR_WRITE_FAULT},
      {ERROR_DISK_FULL, ERROR_WRITE_FAULT, ERROR_DISK_FULL},
  };
  for (const Case& c : cases) {
    ScriptedImage image;
    image.finalizeRc = c.finalizeRc;
    image.closeRc = c.closeRc;
    CDiffImageTarget target(&image, &image, 1);
    EXPECT_EQ(target.Finalize(), c.expected) << c.finalizeRc << " " << c.closeRc;
    EXPECT_EQ(image.finalizes, 1);
    EXPECT_EQ(image.closes, 1);
  }
}

}  // namespace
