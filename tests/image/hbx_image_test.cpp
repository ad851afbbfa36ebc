// CHbxImage edge cases: how extents are stored, empty images, read edges,
// stored frames cut at both ends, header answers, backup information, paths,
// and the temporary name that protects an image already at the path.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include "image/codec_table.h"
#include "image/hbx_image.h"
#include "image/image_info.h"
#include "image/image_paths.h"
#include "image/head_region.h"
#include "image/support/image_fixture.h"
#include "support/test_support.h"
#include "platform/faults.h"
#include "platform/memory.h"
#include "platform/strings.h"

namespace {

using testsupport::TempFolder;

using namespace imagetest;
constexpr uint64_t MiB = 0x100000;

// The library is initialised once for the suite, while each test gets a fixture object, and so a
// temporary folder, of its own.
class HbxImageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(0u, ImageLibInit()); }
  static void TearDownTestSuite() { ImageLibUninit(); }

  // Writes one frame per entry of frames (each a list of extents) into a new
  // image and finalizes it.
  DWORD WriteFrames(const std::wstring& path, const HBX_IMAGE_CREATE_PARAMS& params, const SparseSource& source) {
    CHbxImage writer(path.c_str(), 0, 0, 0);
    DWORD rc = writer.Initialize(&params);
    // A failed Initialize is returned as it is, without writing. The writer goes out of scope on
    // return, so the caller can open the path at once.
    if (rc == 0) rc = WriteSource(writer, source);
    return rc;
  }

  TempFolder folder;
};

// The fixed fill seed gives the same content for the same size and extents.
SparseSource Source(uint64_t size, std::vector<SourceExtent> extents) {
  SparseSource s;
  s.size = size;
  s.extents = std::move(extents);
  s.Fill(3);
  return s;
}

// The writer rounds starts down and ends up to 4096-byte units and then joins what touches. In the
// case "512 into a unit", the 512 bytes at MiB + 512 become the unit at MiB. In "units that
// touch", the pieces lie in units 0 and 1 of the block and come out as one extent of 8192 bytes.
// In "units apart", unit 1 stays empty between them, so two extents remain.
TEST_F(HbxImageTest, ExtentsAreStoredOnWholeUnitsAndFineOnesAreJoined) {
  ThreadContexts contexts(0, nullptr);
  struct Case {
    const char* what;
    std::vector<SourceExtent> extents;
    std::vector<std::pair<uint64_t, uint32_t>> stored;  // source offset, length
  } cases[] = {
      {"touching", {{MiB, 4096}, {MiB + 4096, 4096}}, {{MiB, 8192}}},
      {"512 into a unit", {{MiB + 512, 512}}, {{MiB, 4096}}},
      {"two clusters in one unit", {{MiB, 512}, {MiB + 2048, 512}}, {{MiB, 4096}}},
      {"units that touch", {{MiB + 3584, 512}, {MiB + 4096 + 512, 100}}, {{MiB, 8192}}},
      {"units apart", {{MiB, 512}, {MiB + 8192, 512}}, {{MiB, 4096}, {MiB + 8192, 4096}}},
  };
  int serial = 0;
  for (const Case& c : cases) {
    const std::wstring path = folder.File(L"join" + std::to_wstring(++serial) + L".hpi");
    const SparseSource source = Source(4 * MiB, c.extents);
    ASSERT_EQ(0u, WriteFrames(path, DiskParams(source.size, 0, nullptr), source)) << c.what;
    CHbxImage reader(path.c_str(), 0, 1, 0);
    ASSERT_EQ(0u, reader.Initialize(nullptr));
    // Sized for the most stored extents a block can hold, as the call is given no capacity.
    HBX_EXTENT_DESC extents[128];
    DWORD count = 0;
    ASSERT_EQ(0u, reader.GetBlockExtents(MiB, extents, &count));
    ASSERT_EQ(c.stored.size(), count) << c.what;
    uint64_t total = 0;
    for (DWORD i = 0; i < count; ++i) {
      EXPECT_EQ(c.stored[i].first, extents[i].sourceOffset) << c.what;
      EXPECT_EQ(c.stored[i].second, extents[i].sourceLength) << c.what;
      total += extents[i].sourceLength;
    }
    // Alignment and joined gaps count as stored bytes of partition 1.
    UINT64 bytes = 0;
    // Bit 0 of the set stands for partition 1, which covers 1 MiB to 4 MiB in these images, so the
    // extents at 1 MiB are counted there.
    EXPECT_TRUE(reader.GetDataBytes(0x1, &bytes));
    EXPECT_EQ(total, bytes) << c.what;
    const std::vector<uint8_t> expected = source.Expected();
    PageBuffer buffer(2 * MiB);
    DWORD done = 0;
    ASSERT_EQ(0u, reader.Read(MiB, buffer.data, static_cast<DWORD>(MiB), &done));
    // Compares the whole block, so the bytes added by rounding and joining must carry what the
    // source has there.
    EXPECT_EQ(0, std::memcmp(buffer.data, expected.data() + MiB, MiB)) << c.what;
  }
}

TEST_F(HbxImageTest, ImageWithoutFramesIsAValidEmptyImage) {
  ThreadContexts contexts(0, nullptr);
  const std::wstring path = folder.File(L"empty.hpi");
  ASSERT_EQ(0u, WriteFrames(path, DiskParams(8 * MiB, 0, nullptr), Source(8 * MiB, {})));
  CheckLayout(folder / "empty.hpi", 0, false);
  // The smallest image is a head region, one 4096-byte BAT and the tail copy: 65536 + 4096 + 65536
  // = 135168 bytes, with no data area in between.
  EXPECT_EQ(0x10000u + 4096 + 0x10000, std::filesystem::file_size(folder / "empty.hpi"));
  CHbxImage reader(path.c_str(), 0, 1, 0);
  ASSERT_EQ(0u, reader.Initialize(nullptr));
  PageBuffer buffer(MiB);
  // A non-zero pattern beforehand shows that the zeros found later were written by Read and were
  // not there by chance.
  std::memset(buffer.data, 0xEE, MiB);
  DWORD done = 0;
  ASSERT_EQ(0u, reader.Read(0, buffer.data, static_cast<DWORD>(MiB), &done));
  EXPECT_EQ(MiB, done);
  EXPECT_EQ(0, buffer.data[0] | buffer.data[MiB - 1]);
  BASIC_FRAME_HEADER frame{};
  PageBuffer frameBuffer(0x101000);
  frame.Buffer = frameBuffer.data;
  // A plain read turns a hole into zeros, but a frame read reports that there is nothing to hand
  // over.
  EXPECT_EQ(HBX_ERROR_NO_DATA, reader.ReadFrame(0, static_cast<DWORD>(MiB), &frame));
  EXPECT_EQ(0u, reader.HasData(0, static_cast<DWORD>(MiB)));
}

// The writer grows the file ahead of its data; the sealed file still ends
// right after its tail header.
TEST_F(HbxImageTest, TheFileEndsAtItsTailHeaderAfterGrowingAheadOfTheData) {
  ThreadContexts contexts(0, nullptr);
  const std::wstring path = folder.File(L"grown.hpi");
  const uint64_t size = 24 * MiB;
  // The source is full of data and codec 0 stores it uncompressed, so the data area must be at
  // least 24 MiB long.
  ASSERT_EQ(0u, WriteFrames(path, DiskParams(size, 0, nullptr), Source(size, {{0, size}})));
  CHbxImage reader(path.c_str(), 0, 1, 0);
  ASSERT_EQ(0u, reader.Initialize(nullptr));
  const HBX_IMAGE_HEADER* header = reader.GetImageHeader();
  ASSERT_NE(header, nullptr);
  EXPECT_GE(header->DataLength, size);
  // Space reserved ahead must be cut off again when the image is sealed, since the tail copy is
  // looked for in the last 0x10000 bytes of the file.
  EXPECT_EQ(std::filesystem::file_size(folder / "grown.hpi"),
            header->DataAreaOffset + header->DataLength + HBX_HEAD_REGION_SIZE);
}

TEST_F(HbxImageTest, ReadAtTheEnd) {
  ThreadContexts contexts(0, nullptr);
  const std::wstring path = folder.File(L"end.hpi");
  const uint64_t size = 2 * MiB + 1000;
  const SparseSource source = Source(size, {{2 * MiB, 1000}});
  ASSERT_EQ(0u, WriteFrames(path, DiskParams(size, 0, nullptr), source));
  CHbxImage reader(path.c_str(), 0, 1, 0);
  ASSERT_EQ(0u, reader.Initialize(nullptr));
  PageBuffer buffer(MiB);
  // Starts at a value no read below should leave, so each call has to set the count itself.
  DWORD done = 7;
  EXPECT_EQ(0u, reader.Read(size - 1, buffer.data, 4096, &done));
  // Of the 4096 bytes asked for, one lies before the end, and the short read counts as a success.
  EXPECT_EQ(1u, done);
  EXPECT_EQ(source.bytes[size - 1], buffer.data[0]);
  // Starting exactly at the end is an error, not a read of zero bytes, and the count is reset to
  // 0.
  EXPECT_EQ(HBX_ERROR_BEYOND_END, reader.Read(size, buffer.data, 4096, &done));
  EXPECT_EQ(0u, done);
  // A length of zero inside the disk succeeds.
  EXPECT_EQ(0u, reader.Read(0, buffer.data, 0, &done));
}

// A stored extent can be passed on compressed only when the whole of it is wanted. Where the range
// cuts into one, the reader has to decode it and return the wanted part as plain bytes, with equal
// stored and source lengths.
TEST_F(HbxImageTest, StoredFramesCutAtTheirEdgesCarryDecodedBytes) {
  ThreadContexts contexts(4, nullptr);
  const std::wstring path = folder.File(L"cut.hpi");
  // Text-like content at even 64 KiB stretches compresses well.
  const SparseSource source = Source(4 * MiB, {{0, 128 * 1024}, {512 * 1024, 8192}, {600 * 1024, 4096}});
  ASSERT_EQ(0u, WriteFrames(path, DiskParams(source.size, 4, nullptr), source));
  CHbxImage reader(path.c_str(), 0, 1, 0);
  ASSERT_EQ(0u, reader.Initialize(nullptr));
  HBX_EXTENT_DESC extents[128];
  DWORD count = 0;
  ASSERT_EQ(0u, reader.GetBlockExtents(0, extents, &count));
  ASSERT_EQ(3u, count);
  // The cases need a compressed first extent. With one stored plainly, a cut and an uncut extent
  // would look the same.
  ASSERT_LT(extents[0].storedCount, extents[0].sourceLength) << "the first extent is compressed";
  const std::vector<uint8_t> expected = source.Expected();
  PageBuffer buffer(0x101000);
  struct Case {
    // The source extents cover 0 to 128 KiB, 512 to 520 KiB and 600 to 604 KiB. An offset of
    // 100000 therefore cuts the first one, and an end at 516 KiB cuts the second one in half and
    // leaves the third outside.
    uint64_t offset;
    DWORD length;
    DWORD extentCount;
    bool headPlain, tailPlain;
  } cases[] = {
      {100000, static_cast<DWORD>(MiB - 100000), 3, true, false},  // head cut into a compressed extent
      {0, 516 * 1024, 2, false, true},                             // tail cut
      {1000, 2000, 1, true, true},                                 // one extent cut at both ends
      {100000, 516 * 1024 - 100000, 2, true, true},
  };
  for (const Case& c : cases) {
    BASIC_FRAME_HEADER frame{};
    frame.Buffer = buffer.data;
    ASSERT_EQ(0u, reader.ReadFrame(c.offset, c.length, &frame)) << c.offset;
    ASSERT_EQ(c.extentCount, frame.ExtentCount) << c.offset;
    for (DWORD i = 0; i < frame.ExtentCount; ++i) {
      const BASIC_FRAME_EXTENT& e = frame.Extents[i];
      // A cut touches the first extent at the front of the range or the last one at its end; with
      // a single extent both flags apply to it. Extents in between are whole.
      const bool plain = (i == 0 && c.headPlain) || (i + 1 == frame.ExtentCount && c.tailPlain);
      if (plain) {
        EXPECT_EQ(e.SourceLength, e.StoredLength);
        // Position is the place in the frame buffer and Offset the place in the block. This is
        // block 0, so Offset also indexes the source bytes directly.
        EXPECT_EQ(0, std::memcmp(buffer.data + e.Position, expected.data() + e.Offset, e.SourceLength))
            << c.offset << " extent " << i;
      } else {
        PageBuffer out(MiB);
        DWORD produced = e.SourceLength;
        // An uncut extent may still be stored without compression, and then its bytes are copied
        // instead of decoded.
        if (e.StoredLength < e.SourceLength)
          ASSERT_EQ(0u, TlsDecompress(buffer.data + e.Position, e.StoredLength, out.data, &produced));
        else
          std::memcpy(out.data, buffer.data + e.Position, e.SourceLength);
        EXPECT_EQ(0, std::memcmp(out.data, expected.data() + e.Offset, e.SourceLength)) << c.offset << " " << i;
      }
      EXPECT_GE(e.Offset, c.offset);
      // The extent may not reach outside the range asked for, even though the stored one does.
      EXPECT_LE(e.Offset + e.SourceLength, c.offset + c.length);
    }
  }
}

TEST_F(HbxImageTest, HeaderAnswersAndKeyCheck) {
  char key[64] = "abc";
  // Padding changes the key text in place, and the padded form is what the image is created with.
  PadCipherKey(key, 1);
  ThreadContexts contexts(2, key);
  const std::wstring path = folder.File(L"answers.hpi");
  HBX_IMAGE_CREATE_PARAMS params = DiskParams(4 * MiB, 2, key);
  params.tracksPerCylinder = 0;  // substituted, not divided by
  ASSERT_EQ(0u, WriteFrames(path, params, Source(4 * MiB, {{MiB, 8192}})));
  CHbxImage reader(path.c_str(), 0, 1, 0);
  ASSERT_EQ(0u, reader.Initialize(nullptr));
  EXPECT_EQ(255u, reader.GetGeometry().TracksPerCylinder);
  EXPECT_EQ(63u, reader.GetGeometry().SectorsPerTrack);
  EXPECT_EQ(512u, reader.GetGeometry().BytesPerSector);
  EXPECT_EQ(2u, reader.GetCompressionType());
  EXPECT_EQ(1u, reader.GetEncryptAlgorithm());
  EXPECT_TRUE(reader.CheckEncryptKey(key));
  // The check compares against the padded key, so a caller has to pad the user's text in the same
  // way before asking.
  EXPECT_FALSE(reader.CheckEncryptKey("abc"));  // without the padding used at creation
  EXPECT_TRUE(reader.IsDiskImage());
  EXPECT_EQ(0x100000u, reader.GetBlockSize());
  HBX_SYSTEM_INFO info{};
  EXPECT_EQ(0u, reader.GetSystemInfo(&info));
  EXPECT_EQ(0x0A00u, info.osVersionCode);
  EXPECT_EQ(1u, info.bootManagerPartition);
  EXPECT_EQ(1u, info.bootManagerFlag);
  EXPECT_EQ(1u, info.systemPartition);
  EXPECT_EQ(1u, info.systemFlag);
  EXPECT_EQ(0u, reader.GetPartitionStyle());
  UINT64 offset = 0, length = 0;
  EXPECT_EQ(0u, reader.GetPartitionExtent(1, &offset, &length));
  EXPECT_EQ(MiB, offset);
  EXPECT_EQ(3 * MiB, length);
  // The layout has a single partition. A number it does not hold gives a not-found code and not a
  // range of length zero.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, reader.GetPartitionExtent(2, &offset, &length));

  HBX_BACKUP_INFO backup{};
  ASSERT_EQ(0u, reader.GetBackupInfo(&backup));
  EXPECT_STREQ(L"TEST-DISK-0001", backup.DiskId);
  // Bit 31 stands for the area outside the partitions and bit 0 for partition 1, so both were
  // backed up.
  EXPECT_EQ(0x80000001u, backup.PartitionSet);
  EXPECT_EQ(4 * MiB, backup.SourceSize);
  ASSERT_NE(nullptr, backup.Layout);
  EXPECT_EQ(1u, DriveLayoutCount(backup.Layout));
  EXPECT_EQ(0, backup.VolumeName[0]);
  // The layout handed out belongs to the caller, who frees it after each successful call.
  FreeDriveLayout(backup.Layout);

  // The free function reads the head into a buffer supplied by the caller, here 0x10000 bytes, the
  // size of one head region.
  BYTE* buffer = static_cast<BYTE*>(VirtualAlloc(nullptr, 0x10000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_EQ(0u, HbxImageGetBackupInfo(path.c_str(), &backup, buffer));
  EXPECT_STREQ(L"TEST-DISK-0001", backup.DiskId);
  FreeDriveLayout(backup.Layout);
  buffer = static_cast<BYTE*>(VirtualAlloc(nullptr, 0x10000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  // The file does not exist, yet the code is not a not-found one: the name's extension is judged
  // before the file is opened.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, HbxImageGetBackupInfo(folder.File(L"x.img").c_str(), &backup, buffer));
}

TEST_F(HbxImageTest, VolumeImageKeepsItsPropertiesAndCountsAsItWrites) {
  ThreadContexts contexts(0, nullptr);
  const std::wstring path = folder.File(L"volume.hpi");
  HBX_IMAGE_CREATE_PARAMS params = DiskParams(4 * MiB, 0, nullptr);
  // A volume image has no drive layout, so the disk-only answers below must be refused or left
  // empty.
  params.kind = HBX_IMAGE_KIND_VOLUME;
  params.volumeName = L"\\\\?\\Volume{0a1b2c3d-0000-0000-0000-000000000001}\\";
  params.label = nullptr;
  params.mountPoint = L"D:\\";
  ASSERT_EQ(0u, WriteFrames(path, params, Source(4 * MiB, {{1000, 100}, {2 * MiB, 8192}})));
  CHbxImage reader(path.c_str(), 0, 1, 0);
  ASSERT_EQ(0u, reader.Initialize(nullptr));
  EXPECT_FALSE(reader.IsDiskImage());
  // The label is null and gets no item, which leaves two entries in the meta table.
  EXPECT_EQ(2u, reinterpret_cast<const HBX_META_TABLE*>(reader.GetHeadRegion() + 0x8000)->Count);
  UINT64 bytes = 0;
  reader.GetDataBytes(0, &bytes);
  // The 100 bytes at 1000 take up a whole unit, so the total is 4096 + 8192 = 12288. The header's
  // count must have grown by the same rounded amounts.
  EXPECT_EQ(4096u + 8192u, bytes);
  EXPECT_EQ(bytes, reader.GetImageHeader()->StoredSourceBytes);
  UINT64 offset = 0, length = 0;
  // Partition 1 is refused as a wrong parameter, unlike the unknown partition of a disk image,
  // because a volume has no partitions to look in.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, reader.GetPartitionExtent(1, &offset, &length));
  HBX_BACKUP_INFO backup{};
  ASSERT_EQ(0u, reader.GetBackupInfo(&backup));
  EXPECT_EQ(0u, backup.PartitionSet);
  EXPECT_EQ(nullptr, backup.Layout);
  EXPECT_STREQ(params.volumeName, backup.VolumeName);
  EXPECT_EQ(0, backup.DiskId[0]);
}

TEST_F(HbxImageTest, RefusedCreateParametersAndFrames) {
  ThreadContexts contexts(0, nullptr);
  {
    // A layout larger than the meta table's room.
    std::vector<BYTE> layout(48 + 144 * 200, 0);
    const DWORD count = 200;
    std::memcpy(layout.data() + 4, &count, 4);
    HBX_IMAGE_CREATE_PARAMS params = DiskParams(4 * MiB, 0, nullptr);
    params.driveLayout = layout.data();
    CHbxImage image(folder.File(L"big-layout.hpi").c_str(), 0, 0, 0);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, image.Initialize(&params));
  }
  {
    HBX_IMAGE_CREATE_PARAMS params = DiskParams(4 * MiB, 0, nullptr);
    // The image kinds used here are disk and volume; a value outside them is refused before
    // anything is written.
    params.kind = 2;
    CHbxImage image(folder.File(L"kind.hpi").c_str(), 0, 0, 0);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, image.Initialize(&params));
  }
  const HBX_IMAGE_CREATE_PARAMS params = DiskParams(4 * MiB, 0, nullptr);
  // One writer takes all the cases in turn, so their order matters. The refused frames must leave
  // it able to accept the good one at 2 MiB, and after that the block at 1 MiB lies behind it and
  // is refused.
  CHbxImage image(folder.File(L"frames.hpi").c_str(), 0, 0, 0);
  ASSERT_EQ(0u, image.Initialize(&params));
  PageBuffer buffer(0x101000);
  struct Case {
    const char* what;
    UINT64 key;
    std::vector<std::pair<DWORD, DWORD>> extents;  // offset, length
    DWORD expected;
  } cases[] = {
      {"key inside a block", 4096, {{0, 4096}}, ERROR_INVALID_PARAMETER},
      {"past the source", 4 * MiB, {{0, 4096}}, ERROR_INVALID_PARAMETER},
      {"past the block", MiB, {{MiB - 4096, 8192}}, ERROR_INVALID_PARAMETER},
      {"overlapping", MiB, {{0, 8192}, {4096, 4096}}, ERROR_INVALID_PARAMETER},
      {"good", 2 * MiB, {{0, 4096}}, 0},
      {"backwards", MiB, {{0, 4096}}, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    BASIC_FRAME_HEADER frame{};
    frame.Key = c.key;
    frame.Buffer = buffer.data;
    DWORD position = 0;
    for (const auto& [offset, length] : c.extents) {
      // Source bytes are packed one after another in the buffer, so Position advances by the
      // lengths while Offset follows the case.
      frame.Extents[frame.ExtentCount++] = {0, offset, position, length, length, 0};
      position += length;
    }
    EXPECT_EQ(c.expected, image.WriteFrame(frame)) << c.what;
  }
  BASIC_FRAME_HEADER frame{};
  // The pointer starts out non-null so that the call below can be seen to clear it.
  void* context = &frame;
  // Passing a pointer selects another overload than the reference used above, and that one is not
  // supported.
  EXPECT_EQ(ERROR_NOT_SUPPORTED, image.WriteFrame(&frame));
  EXPECT_EQ(ERROR_NOT_SUPPORTED, image.ReadFrame(0, 4096, &frame, nullptr));
  EXPECT_EQ(ERROR_NOT_SUPPORTED, image.AsyncIo(frame, nullptr));
  EXPECT_EQ(ERROR_NOT_SUPPORTED, image.AsyncIoPreWrite(frame, &context));
  EXPECT_EQ(0u, image.PrepareFrameReadContext(&context, nullptr));
  EXPECT_EQ(nullptr, context);
  EXPECT_EQ(0u, image.GetFrameReadContextSize(true));
}

TEST_F(HbxImageTest, ImageAtThePathSurvivesAFailedBackupAndIsReplacedByAFinishedOne) {
  ThreadContexts contexts(0, nullptr);
  const std::wstring path = folder.File(L"keep.hpi");
  WriteHostFile(folder / "keep.hpi", {'o', 'l', 'd'});
  const SparseSource source = Source(4 * MiB, {{0, 8192}});
  {
    // The first write fails, as a full volume would.
    ArmFaultOnPath(path + HBX_WRITING_TAG + L"*" + HBX_WRITING_SUFFIX, IoFault::FailNth(1, ERROR_DISK_FULL).Writes());
    CHbxImage image(path.c_str(), 0, 0, 0);
    const HBX_IMAGE_CREATE_PARAMS params = DiskParams(4 * MiB, 0, nullptr);
    ASSERT_EQ(0u, image.Initialize(&params));
    EXPECT_EQ(ERROR_DISK_FULL, WriteSource(image, source));
    // Delete on a writer that has not finished removes its temporary file and leaves the image at
    // the path alone.
    EXPECT_TRUE(image.Delete());
    ClearFaults();
  }
  // The old file still has its three bytes, because the path is replaced only once an image is
  // complete.
  EXPECT_EQ(3u, std::filesystem::file_size(folder / "keep.hpi"));
  EXPECT_EQ(testsupport::NamesStartingWith(folder.path(), "keep.hpi."), std::vector<std::string>{});
  ASSERT_EQ(0u, WriteFrames(path, DiskParams(4 * MiB, 0, nullptr), source));
  // After a finished backup the temporary name is gone as well, since that file now stands at the
  // final path.
  EXPECT_EQ(testsupport::NamesStartingWith(folder.path(), "keep.hpi."), std::vector<std::string>{});
  CHbxImage reader(path.c_str(), 0, 1, 0);
  EXPECT_EQ(0u, reader.Initialize(nullptr));
  // On a reader, Delete removes the image itself.
  EXPECT_TRUE(reader.Delete());
  EXPECT_FALSE(std::filesystem::exists(folder / "keep.hpi"));
  CHbxImage gone(path.c_str(), 0, 1, 0);
  // A file that is already missing counts as deleted.
  EXPECT_TRUE(gone.Delete());  // already gone
}

// Writers to one path each get a new file of their own; a crash leftover of
// ours goes with the next backup, anything else of the user's stays.
TEST_F(HbxImageTest, EachWriterHasItsOwnTemporaryFileAndOnlyOurLeftoversAreRemoved) {
  ThreadContexts contexts(0, nullptr);
  const std::wstring path = folder.File(L"disk.hpi");
  const std::vector<uint8_t> mine = {'u', 's', 'e', 'r'};
  // None of these has the exact form of a leftover for this path. They lack the tag, have four
  // digits instead of sixteen, use upper-case digits, go on after the suffix, or belong to another
  // image.
  const char* const kept[] = {"disk.hpi.tmp", "disk.hpi.trovex-0123.tmp", "disk.hpi.trovex-0123456789ABCDEF.tmp",
                              "disk.hpi.trovex-0123456789abcdef.tmp.bak", "other.hpi.trovex-0123456789abcdef.tmp"};
  for (const char* name : kept) WriteHostFile(folder / name, mine);
  // Sixteen lower-case hex digits between the tag and the suffix make this a leftover, which the
  // next writer to this path removes.
  WriteHostFile(folder / "disk.hpi.trovex-00000000deadbeef.tmp", mine);  // a crashed backup's

  const SparseSource source = Source(4 * MiB, {{0, 8192}});
  const HBX_IMAGE_CREATE_PARAMS params = DiskParams(4 * MiB, 0, nullptr);
  // Two writers are open on one path at the same time, so neither can use a name derived from the
  // path alone.
  CHbxImage first(path.c_str(), 0, 0, 0), second(path.c_str(), 0, 0, 0);
  ASSERT_EQ(0u, first.Initialize(&params));
  EXPECT_FALSE(std::filesystem::exists(folder / "disk.hpi.trovex-00000000deadbeef.tmp"));
  // The second writer's clean-up must not take the first one's live file.
  ASSERT_EQ(0u, second.Initialize(&params));
  // The writing paths are taken while both writers are open, before finishing moves the files to
  // the final path.
  const std::wstring firstName = GetFileNamePart(first.GetWritingPath());
  const std::wstring secondName = GetFileNamePart(second.GetWritingPath());
  EXPECT_NE(firstName, secondName);
  EXPECT_TRUE(IsWritingNameOf(path.c_str(), firstName.c_str())) << WideToUtf8(firstName);
  EXPECT_TRUE(IsWritingNameOf(path.c_str(), secondName.c_str())) << WideToUtf8(secondName);
  // The first writer's file has the same form as a leftover, so the clean-up needs more than the
  // name to tell that it is still in use.
  EXPECT_TRUE(std::filesystem::exists(first.GetWritingPath()));
  EXPECT_EQ(0u, WriteSource(first, source));
  // Both backups finish. The second one replaces the image the first one put at the path.
  EXPECT_EQ(0u, WriteSource(second, source));
  for (const char* name : kept) EXPECT_EQ(ReadHostFile(folder / name), mine) << name;
  // Exactly the three kept names with this prefix may remain: both live files were renamed and the
  // leftover was removed.
  EXPECT_EQ(testsupport::NamesStartingWith(folder.path(), "disk.hpi.trovex-"),
            (std::vector<std::string>{"disk.hpi.trovex-0123.tmp", "disk.hpi.trovex-0123456789ABCDEF.tmp",
                                      "disk.hpi.trovex-0123456789abcdef.tmp.bak"}));
  CHbxImage reader(path.c_str(), 0, 1, 0);
  EXPECT_EQ(0u, reader.Initialize(nullptr));
}

TEST_F(HbxImageTest, NewImageMakesItsMissingFolders) {
  ThreadContexts contexts(0, nullptr);
  // Neither a nor a/b exists yet, so the writer has to create both before it can open its
  // temporary file.
  const std::wstring path = folder.File(L"a/b/deep.hpi");
  ASSERT_EQ(0u, WriteFrames(path, DiskParams(4 * MiB, 0, nullptr), Source(4 * MiB, {{0, 4096}})));
  EXPECT_TRUE(std::filesystem::exists(folder / "a/b/deep.hpi"));
}

// Paths past 260 characters are held whole: an image whose path is another
// image's path and more is itself, never the other one; a file name that
// leaves no room for the temporary name beside it is refused before any
// file or folder is made.
TEST_F(HbxImageTest, LongPathsAreHeldWholeAndAFileNameTooLongForItsTemporaryNameIsRefused) {
  ThreadContexts contexts(0, nullptr);
  // Two folder names of 80 characters make the path long while each single name stays well within
  // a file system's limit.
  const std::wstring deep = folder.File(std::string(80, 'f') + "/" + std::string(80, 'g'));
  // The 5 stands for the slash and the four characters of the extension, which brings the path to
  // exactly 259 characters, the most a 260-character buffer can hold with its terminator.
  const std::wstring first = deep + L"/" + std::wstring(259 - deep.size() - 5, L'n') + L".hpi";
  // Cut at 259 characters, this path would be the first one. The two images have different disk
  // sizes, so opening the wrong one shows in GetDiskSize.
  const std::wstring second = first + L"_copy.hpi";
  ASSERT_EQ(259u, first.size());
  ASSERT_EQ(0u, WriteFrames(first, DiskParams(4 * MiB, 0, nullptr), Source(4 * MiB, {{0, 4096}})));
  ASSERT_EQ(0u, WriteFrames(second, DiskParams(8 * MiB, 0, nullptr), Source(8 * MiB, {{0, 4096}})));
  CHbxImage reader(second.c_str(), 0, 1, 0);
  ASSERT_EQ(0u, reader.Initialize(nullptr));
  EXPECT_EQ(second, reader.GetPath());
  EXPECT_EQ(8 * MiB, reader.GetDiskSize()) << "the image at the shorter path was opened";

  // The name has exactly HBX_FILE_NAME_CHARS characters with its extension, so the tag and suffix
  // of the temporary name no longer fit.
  const std::wstring tooLong = folder.File("new/" + std::string(HBX_FILE_NAME_CHARS - 4, 'n') + ".hpi");
  const HBX_IMAGE_CREATE_PARAMS params = DiskParams(4 * MiB, 0, nullptr);
  CHbxImage writer(tooLong.c_str(), 0, 0, 0);
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE), writer.Initialize(&params));
  // The length check has to come before folders are created, or the refused path would leave an
  // empty folder behind.
  EXPECT_FALSE(std::filesystem::exists(folder / "new"));
}

TEST_F(HbxImageTest, ConcurrentReadersShareOneImage) {
  const std::wstring path = folder.File(L"shared.hpi");
  std::vector<SourceExtent> extents;
  // Extents of 100 KiB start every 300 KiB, shifted by 512 bytes, so reads meet compressed data,
  // holes and unit borders. The last one ends at 7168512, inside the 8 MiB source.
  for (uint64_t i = 0; i < 24; ++i) extents.push_back({i * 300 * 1024 + 512, 100 * 1024});
  const SparseSource source = Source(8 * MiB, extents);
  {
    // These contexts serve the writer and end with this scope; the reading threads set up their
    // own.
    ThreadContexts contexts(4, nullptr);
    ASSERT_EQ(0u, WriteFrames(path, DiskParams(source.size, 4, nullptr), source));
  }
  const std::vector<uint8_t> expected = source.Expected();
  CHbxImage reader(path.c_str(), 0, 1, 0);
  ASSERT_EQ(0u, reader.Initialize(nullptr));
  std::atomic<int> mismatches{0}, failures{0};
  auto work = [&](int id) {
    // Decompression works with per-thread contexts, so each thread makes its own while the reader
    // object is shared.
    ThreadContexts contexts(4, nullptr);
    PageBuffer buffer(MiB);
    for (int round = 0; round < 6; ++round) {
      // Threads start 4096 bytes apart and step by 700001, so they overlap on the same blocks at
      // shifting offsets. The bound keeps each read whole, and so a count other than 200000 is a
      // failure.
      for (uint64_t at = (id * 4096) % MiB; at + 200000 < source.size; at += 700001) {
        DWORD done = 0;
        const DWORD rc = reader.Read(at, buffer.data, 200000, &done);
        if (rc != 0 || done != 200000) {
          ADD_FAILURE() << "rc " << rc << " at " << at;
          failures++;
          // A failed read leaves nothing meaningful in the buffer, so its bytes are not compared.
          continue;
        }
        if (std::memcmp(buffer.data, expected.data() + at, 200000) != 0) mismatches++;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(work, i);
  // The counters are read after all the threads have ended.
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(0, mismatches.load());
}

// Splits a frame write into its two halves. PreWriteFrame runs on the test's thread and returns
// the prepared block, and FlushFrame then writes that block from another thread.
TEST_F(HbxImageTest, OverlappedFilesAndFlushOnAnotherThread) {
  ThreadContexts contexts(1, nullptr);
  const std::wstring path = folder.File(L"overlapped.hpi");
  const SparseSource source = Source(4 * MiB, {{4096, 65536}, {MiB + 100, 5000}, {3 * MiB, 8192}});
  {
    CHbxImage writer(path.c_str(), 1, 0, 0);
    const HBX_IMAGE_CREATE_PARAMS params = DiskParams(source.size, 1, nullptr);
    ASSERT_EQ(0u, writer.Initialize(&params));
    PageBuffer buffer(0x101000);
    for (const SourceExtent& e : source.extents) {
      BASIC_FRAME_HEADER frame{};
      // Rounds down to the block start. The extent at MiB + 100 gets the key MiB and the offset
      // 100 in the line that fills Extents.
      frame.Key = e.offset / MiB * MiB;
      frame.Buffer = buffer.data;
      frame.ExtentCount = 1;
      frame.Extents[0] = {0, static_cast<DWORD>(e.offset - frame.Key), 0, e.length, e.length, 0};
      std::memcpy(buffer.data, source.bytes.data() + e.offset, e.length);
      HBX_PREPARED_BLOCK* block = nullptr;
      ASSERT_EQ(0u, writer.PreWriteFrame(frame, &block));
      // Positions are fixed at pre-write time; the write may run elsewhere.
      DWORD rc = ~0u;
      // Joined at once: the frame, its buffer and rc are locals captured by reference, and the
      // buffer is filled again for the next extent. The thread creates no contexts of its own.
      std::thread([&] { rc = writer.FlushFrame(frame, block); }).join();
      ASSERT_EQ(0u, rc);
    }
    ASSERT_EQ(0u, writer.Flush());
    // The writes were checked one by one, but the image is complete only after Flush, and closing
    // it must succeed too before the file is opened for reading.
    ASSERT_EQ(0u, writer.Close());
  }
  CheckLayout(folder / "overlapped.hpi", 1, false);
  CHbxImage reader(path.c_str(), 1, 1, 0);
  ASSERT_EQ(0u, reader.Initialize(nullptr));
  const std::vector<uint8_t> expected = source.Expected();
  PageBuffer buffer(4 * MiB);
  DWORD done = 0;
  // One read covers the whole disk, holes and all four blocks included.
  ASSERT_EQ(0u, reader.Read(0, buffer.data, static_cast<DWORD>(4 * MiB), &done));
  EXPECT_EQ(0, std::memcmp(buffer.data, expected.data(), 4 * MiB));
}

// A block is read back only while it holds at most 128 stored extents: the
// writer joins frames of one block up to that and refuses a frame beyond it,
// rather than write a chunk its reader refuses whole.
TEST_F(HbxImageTest, OneBlockTakesAtMost128StoredExtentsOverItsFrames) {
  // 100 + 28 is exactly the limit of 128 and must be accepted; 100 + 29 is one too many.
  for (const DWORD second : {28u, 29u}) {
    SCOPED_TRACE(std::to_string(100 + second) + " extents in block 1");
    ThreadContexts contexts(0, nullptr);
    const std::wstring path = folder.File(L"split.hpi");
    CHbxImage writer(path.c_str(), 0, 0, 0);
    const HBX_IMAGE_CREATE_PARAMS params = DiskParams(4 * MiB, 0, nullptr);
    ASSERT_EQ(0u, writer.Initialize(&params));
    PageBuffer buffer(0x101000);
    // The same byte everywhere is enough, as this test looks at extent counts and not at content.
    std::memset(buffer.data, 0x5A, 0x101000);
    // Units 0, 2, ... 198 of block 1 in the first frame; the second frame of
    // the same block starts at the unit touching the last one (199), which
    // stays an extent of its own, and goes on at 201, 203, ...
    DWORD rc = 0;
    DWORD unit = 0;
    for (const DWORD count : {100u, second}) {
      BASIC_FRAME_HEADER frame{};
      // Both frames have the same key. A writer must accept a repeated block, though it refuses
      // one that lies behind it.
      frame.Key = MiB;
      frame.Buffer = buffer.data;
      for (DWORD i = 0; i < count; ++i, unit += 2)
        frame.Extents[frame.ExtentCount++] = {0, unit * 4096, i * 4096, 4096, 4096, 0};
      rc = writer.WriteFrame(frame);
      if (rc != 0) break;
      // Unit 199 touches unit 198 from the first frame. With 28 extents the second frame ends at
      // 199 + 2 * 27 = 253, and with 29 at 255, still inside the block's 256 units, so the refusal
      // comes from the count alone.
      unit = 199;
    }
    if (second == 29) {
      // The refusal has to come at write time, because the reader would reject the chunk with all
      // its blocks.
      EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), rc);
      EXPECT_TRUE(writer.Delete());
      continue;
    }
    ASSERT_EQ(0u, rc);
    // Flush alone completes the image: the reader opens it while the writer object still exists.
    ASSERT_EQ(0u, writer.Flush());
    CHbxImage reader(path.c_str(), 0, 1, 0);
    ASSERT_EQ(0u, reader.Initialize(nullptr));
    HBX_EXTENT_DESC extents[BASIC_FRAME_MAX_EXTENTS];
    DWORD stored = 0;
    ASSERT_EQ(0u, reader.GetBlockExtents(MiB, extents, &stored));
    EXPECT_EQ(128u, stored);
    PageBuffer back(4096);
    DWORD done = 0;
    // Reads the last unit of the second frame, which shows that the extent at the limit can be
    // reached.
    ASSERT_EQ(0u, reader.Read(MiB + 253 * 4096, back.data, 4096, &done));
    EXPECT_EQ(0x5A, back.data[0]);
  }
}

// Deleting through an image object may remove only a file that object created. Neither a failed
// Initialize nor none at all gives it one, so the file at the path stays and Delete still reports
// success.
TEST_F(HbxImageTest, DeletingAnImageThatFailedToStartKeepsTheOldOne) {
  ThreadContexts contexts(0, nullptr);
  const std::wstring path = folder.File(L"old.hpi");
  WriteHostFile(folder / "old.hpi", {'o', 'l', 'd'});
  HBX_IMAGE_CREATE_PARAMS params = DiskParams(4 * MiB, 0, nullptr);
  // An unknown kind makes Initialize fail before a temporary file exists.
  params.kind = 7;
  CHbxImage image(path.c_str(), 0, 0, 0);
  EXPECT_EQ(ERROR_INVALID_PARAMETER, image.Initialize(&params));
  EXPECT_TRUE(image.Delete());
  EXPECT_EQ(3u, std::filesystem::file_size(folder / "old.hpi"));
  CHbxImage never(path.c_str(), 0, 0, 0);
  EXPECT_TRUE(never.Delete());
  EXPECT_TRUE(std::filesystem::exists(folder / "old.hpi"));
}

TEST_F(HbxImageTest, BaseImageCheckAndHeadRead) {
  ThreadContexts contexts(0, nullptr);
  const std::wstring path = folder.File(L"base.hpi");
  ASSERT_EQ(0u, WriteFrames(path, DiskParams(4 * MiB, 0, nullptr), Source(4 * MiB, {{0, 4096}})));
  EXPECT_EQ(0u, IsValidBaseImage(path.c_str()));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, IsValidBaseImage(folder.File(L"missing.hpi").c_str()));
  std::vector<uint8_t> bytes = ReadHostFile(folder / "base.hpi");
  // The header CRC is not recomputed, yet the expected code is the version one, so the type is
  // judged before the CRC.
  bytes[20 + 2] = 0;  // clear the full-image bit of the type
  WriteHostFile(folder / "notbase.hpi", bytes);
  EXPECT_EQ(HBX_ERROR_VERSION, IsValidBaseImage(folder.File(L"notbase.hpi").c_str()));
  // The type is put back first, so the flipped byte is the only damage left and the CRC check
  // decides. The tail copy is still intact, but this check does not fall back on it.
  bytes[20 + 2] = 1;
  bytes[100] ^= 1;  // header CRC
  WriteHostFile(folder / "badcrc.hpi", bytes);
  EXPECT_EQ(ERROR_CRC, IsValidBaseImage(folder.File(L"badcrc.hpi").c_str()));
}

TEST(DriveLayoutHelpers, ExtentsBySetAndClone) {
  // Partitions 1 at 1 MiB and 2 at 5 MiB, and an empty slot.
  std::vector<BYTE> layout(48 + 144 * 3, 0);
  const DWORD count = 3;
  std::memcpy(layout.data() + 4, &count, 4);
  // Within an entry, the start is at byte 8, the length at 16 and the partition number at 24.
  auto put = [&](int i, DWORD number, UINT64 start, UINT64 length) {
    std::memcpy(layout.data() + 48 + 144 * i + 8, &start, 8);
    std::memcpy(layout.data() + 48 + 144 * i + 16, &length, 8);
    std::memcpy(layout.data() + 48 + 144 * i + 24, &number, 4);
  };
  put(0, 1, MiB, 4 * MiB);
  // Number 0 and length 0 mark an unused slot, which must be skipped and must not be taken for the
  // first partition because of its start at 0.
  put(1, 0, 0, 0);
  put(2, 2, 5 * MiB, 3 * MiB);
  PARTITION_EXTENT_RECORD records[4];
  // On the way in this is the room in records, on the way out the number filled.
  DWORD n = 4;
  // Bit 31 asks for the area before the first partition and bit 1 for partition 2. That gives two
  // records, 0 to 1 MiB under number 0 and then 5 to 8 MiB, and partition 1 is left out.
  EXPECT_TRUE(GetPartitionExtentsBySet(layout.data(), 16 * MiB, 0x80000002u, records, &n));
  ASSERT_EQ(2u, n);
  EXPECT_EQ(0u, records[0].number);
  EXPECT_EQ(MiB, records[0].length);  // the area in front of the first partition
  EXPECT_EQ(2u, records[1].number);
  EXPECT_EQ(5 * MiB, records[1].offset);
  // The set 0x80000003 needs three records but there is room for one, so the call fails and the
  // count does not go past the room given.
  n = 1;
  EXPECT_FALSE(GetPartitionExtentsBySet(layout.data(), 16 * MiB, 0x80000003u, records, &n));
  EXPECT_EQ(1u, n);
  n = 4;
  EXPECT_TRUE(GetPartitionExtentsBySet(layout.data(), 512 * 1024, 0x80000000u, records, &n));
  // The first partition starts at 1 MiB but the source ends at 512 KiB, so the leading area is cut
  // to the source.
  EXPECT_EQ(512u * 1024, records[0].length);  // a source smaller than the first start
  BYTE* copy = CloneDriveLayout(layout.data());
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(0, std::memcmp(copy, layout.data(), layout.size()));
  FreeDriveLayout(copy);
}

// A 32-bit set has bits for partitions 1 to 31 and uses bit 31 for the rest, so a partition
// numbered 40 has no bit and its data is counted with the area outside partitions.
TEST_F(HbxImageTest, PartitionsAbove31CountOutsidePartitions) {
  ThreadContexts contexts(0, nullptr);
  std::vector<BYTE> layout(48 + 144, 0);
  const DWORD count = 1, number = 40;
  const UINT64 start = MiB, length = 2 * MiB;
  std::memcpy(layout.data() + 4, &count, 4);
  std::memcpy(layout.data() + 48 + 8, &start, 8);
  std::memcpy(layout.data() + 48 + 16, &length, 8);
  std::memcpy(layout.data() + 48 + 24, &number, 4);
  HBX_IMAGE_CREATE_PARAMS params = DiskParams(4 * MiB, 0, nullptr);
  params.driveLayout = layout.data();
  params.partitionSet = 0xFFFFFFFFu;
  const std::wstring path = folder.File(L"p40.hpi");
  // The first extent lies inside partition 40, which covers 1 to 3 MiB, and the second right
  // behind it.
  ASSERT_EQ(0u, WriteFrames(path, params, Source(4 * MiB, {{MiB, 8192}, {3 * MiB, 4096}})));
  CHbxImage reader(path.c_str(), 0, 1, 0);
  ASSERT_EQ(0u, reader.Initialize(nullptr));
  UINT64 bytes = 0;
  reader.GetDataBytes(0x7FFFFFFFu, &bytes);
  EXPECT_EQ(0u, bytes);
  reader.GetDataBytes(0x80000000u, &bytes);
  // Both extents end up under bit 31, 12288 bytes together, and nothing is lost from the header's
  // total.
  EXPECT_EQ(8192u + 4096u, bytes);
  EXPECT_EQ(8192u + 4096u, reader.GetImageHeader()->StoredSourceBytes);
}

// The extension is compared without regard to case, and both kinds of slash separate folders.
// These functions work on the text of the path, so most of the files named here need not exist.
TEST(ImagePaths, Table) {
  EXPECT_TRUE(HbxIsFullImagePath(L"C:\\x\\disk.HPI"));
  EXPECT_FALSE(HbxIsFullImagePath(L"C:\\x\\disk.hdi"));
  EXPECT_TRUE(HbxIsDiffImagePath(L"disk.hdi"));
  EXPECT_FALSE(HbxIsDiffImagePath(L"nodot"));
  EXPECT_STREQ(L"disk.hpi", GetFileNamePart(L"C:\\x\\disk.hpi"));
  EXPECT_STREQ(L"disk.hpi", GetFileNamePart(L"/tmp/x/disk.hpi"));
  EXPECT_STREQ(L"disk.hpi", GetFileNamePart(L"disk.hpi"));
  std::wstring out;
  EXPECT_TRUE(MakeSiblingPath(L"C:\\x\\new.hdi", L"base.hpi", &out));
  EXPECT_EQ(L"C:\\x\\base.hpi", out);
  // Without a folder part there is nothing to put the sibling's name behind, so the call fails
  // instead of returning the bare name.
  EXPECT_FALSE(MakeSiblingPath(L"nofolder.hdi", L"base.hpi", &out));
  // Paths are formed whole at any length, never cut into another name.
  const std::wstring deep = L"/" + std::wstring(300, L'f') + L"/";
  // The folder part has 302 characters and the name 250, so the result of 552 would not fit a
  // 260-character buffer.
  EXPECT_TRUE(MakeSiblingPath((deep + L"new.hdi").c_str(), std::wstring(250, L'n').c_str(), &out));
  EXPECT_EQ(deep + std::wstring(250, L'n'), out);
  EXPECT_TRUE(IsRemotePath(L"\\\\host\\share\\x.hpi"));
  // A remote path needs a host and a share; a host alone, with or without a trailing slash, does
  // not count.
  EXPECT_FALSE(IsRemotePath(L"\\\\host"));
  EXPECT_FALSE(IsRemotePath(L"\\\\host\\"));
  EXPECT_FALSE(IsRemotePath(L"C:\\x.hpi"));
  // There is no folder to create in a bare file name, nor in a network path that has a host but no
  // share.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, CreateFileDirectory(L"nofolder.hpi"));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, CreateFileDirectory(L"\\\\host\\x.hpi"));
}

}  // namespace
