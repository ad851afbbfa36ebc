// The store over a real file through "FileStore": overlapped transfers with
// completion routines, the synchronous path over a plain handle, and the
// device's refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "image/codec_table.h"
#include "image/diff_store.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/timeouts.h"
#include "platform/memory.h"
#include "support/image_fixture.h"
#include "support/test_support.h"

namespace {

// Zero-filled memory starting on a page boundary, both properties of VirtualAlloc. The object owns
// its region and has no copy handling of its own, so keep it in place: a copy would release the
// same region a second time.
struct PageBuffer {
  explicit PageBuffer(size_t n) {
    data = static_cast<BYTE*>(VirtualAlloc(nullptr, n, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  }
  // MEM_RELEASE takes the base address and a size of 0; with a real size the call fails.
  ~PageBuffer() { VirtualFree(data, 0, MEM_RELEASE); }
  BYTE* data;
};

// Every test starts with working image contexts and a 256 KiB file of zeros at path_, not yet
// formatted. A test formats it as it needs or replaces it.
class DiffStoreFileDeviceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(ImageLibInit(), 0u); }
  void SetUp() override {
    IMAGE_CTX_PARAMS p{};
    p.compressionId = HBX_COMPRESS_QUICKLZ2;
    p.codecFlags = CODEC_FLAG_COMPRESS | CODEC_FLAG_DECOMPRESS;
    // Both work buffers are larger than the 0x100000-byte extent that WriteAndReadBack writes in
    // one call.
    p.workBuffer1Size = 0x120000;
    p.workBuffer2Size = 0x120000;
    ASSERT_EQ(ImageCtxInit(&p), 0u);
    path_ = folder_.File(L"store.hdi");
    // The share mode is 0, so this handle has to be closed before a test can open the path again.
    HANDLE file = CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    PageBuffer zeros(0x40000);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, zeros.data, 0x40000, &written, nullptr));
    CloseHandle(file);
  }
  void TearDown() override { ImageCtxUninit(); }

  // Writes through one opening of the store and checks through a second one, so the data has to
  // survive the close. The device stays open and belongs to the caller. A failed ASSERT leaves
  // this helper only; the calling test goes on.
  void WriteAndReadBack(DaDevice* device) {
    DaStore store;
    ASSERT_EQ(DiffAreaOpen(&store, device, DA_OPEN_WRITABLE | DA_OPEN_SAVE_META), 0u);
    DaStream* s = nullptr;
    ASSERT_EQ(DiffAreaCreateStream(&store, L"file", &s), 0u);
    PageBuffer data(0x100000);
    // Half zeros, half noise: it compresses, and still grows the file.
    UINT64 x = 7;
    for (DWORD i = 0; i < 0x100000; ++i) {
      // The product wraps modulo 2^64. The top byte is taken because the low bits of such a
      // generator repeat after short periods.
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      data.data[i] = i < 0x80000 ? 0 : BYTE(x >> 56);
    }
    ASSERT_EQ(DiffAreaWrite(s, 0x200000, data.data, 0x100000), 0u);
    // The two extents stay apart: this one covers 0 to 4999, the one before starts at 0x200000.
    ASSERT_EQ(DiffAreaWrite(s, 0, data.data, 5000), 0u);
    ASSERT_EQ(DiffAreaUpdateAttr(s), 0u);
    ASSERT_EQ(DiffAreaCloseStream(s), 0u);
    DiffAreaClose(&store);

    DaStore again;
    // This opening leaves out DA_OPEN_SAVE_META, as it only reads.
    ASSERT_EQ(DiffAreaOpen(&again, device, DA_OPEN_WRITABLE), 0u);
    ASSERT_EQ(DiffAreaOpenStream(&again, 0, &s), 0u);
    EXPECT_EQ(s->attr.flags, 1u);
    PageBuffer out(0x100000);
    DWORD done = 0;
    ASSERT_EQ(DiffAreaRead(s, 0x200000, out.data, 0x100000, &done), 0u);
    EXPECT_EQ(done, 0x100000u);
    EXPECT_EQ(std::memcmp(out.data, data.data, 0x100000), 0);
    // A read from inside an extent at an odd position: bytes 10 to 4009 of the 5000 written, so
    // the copy has to start at the right place within the stored data.
    ASSERT_EQ(DiffAreaRead(s, 10, out.data, 4000, &done), 0u);
    EXPECT_EQ(std::memcmp(out.data, data.data + 10, 4000), 0);
    EXPECT_EQ(DiffAreaCloseStream(s), 0u);
    DiffAreaClose(&again);
  }

  testsupport::TempFolder folder_;
  std::wstring path_;
};

// Formatting goes through the path and finishes before FileStoreOpen opens the same file for the
// device, so the two never hold it together here.
TEST_F(DiffStoreFileDeviceTest, OverlappedFileStoreFormatsWritesAndReadsBack) {
  ASSERT_EQ(DiffAreaFormatFile(path_.c_str(), DA_FLAG_CHECKSUM | DA_FLAG_COMPRESS, HBX_COMPRESS_QUICKLZ2, 0, nullptr),
            0u);
  DaDevice device;
  ASSERT_EQ(FileStoreOpen(&device, path_.c_str()), 0u);
  EXPECT_STREQ(device.ops->name, "FileStore");
  // The flags are compared whole, so a missing flag fails the test and so does an extra one.
  EXPECT_EQ(device.flags, DA_DEVICE_WRITABLE | DA_DEVICE_BIT32 | DA_DEVICE_GROWABLE | DA_DEVICE_OWNS_HANDLE);
  // Still the 0x40000 bytes made in SetUp: formatting has not grown the file.
  EXPECT_EQ(device.size, 0x40000u);
  WriteAndReadBack(&device);
  // Growth is certain here: the noise half of the extent is 0x80000 bytes, twice the whole file,
  // and does not shrink when compressed.
  EXPECT_GT(device.size, 0x40000u) << "the size follows completed writes";
  DaDeviceClose(&device);
  EXPECT_EQ(device.size, 0u);
}

TEST_F(DiffStoreFileDeviceTest, AttachedPlainHandleUsesSynchronousTransfers) {
  ASSERT_EQ(DiffAreaFormatFile(path_.c_str(), DA_FLAG_CHECKSUM, 0, 0, nullptr), 0u);
  // Opened without FILE_FLAG_OVERLAPPED, so the system completes each transfer before the call
  // returns.
  HANDLE file = CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DaDevice device;
  ASSERT_EQ(FileStoreAttach(&device, file, 0), 0u);
  // The device does not own an attached handle, so DaDeviceClose leaves it open and the test
  // closes it afterwards.
  EXPECT_EQ(device.flags & DA_DEVICE_OWNS_HANDLE, 0u);
  WriteAndReadBack(&device);
  // Refusals: asynchronous I/O on a synchronous device, writes without the flag.
  PageBuffer block(4096);
  struct Seen {
    DWORD status = 0;
    int calls = 0;
  } seen;
  // The lambda captures nothing; its results travel through the user pointer, so seen has to
  // outlive the request.
  auto callback = [](DWORD status, DWORD, void* user) {
    static_cast<Seen*>(user)->status = status;
    static_cast<Seen*>(user)->calls++;
  };
  // The refusal arrives twice: as the return value and through exactly one callback with the same
  // status. A caller must not handle it in both places.
  EXPECT_EQ(device.ops->AsyncIo(&device, block.data, 0x10000, 4096, false, callback, &seen), DA_INVALID_PARAMETER);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.status, DA_INVALID_PARAMETER);
  // The handle itself still has write access, so the DA_READ_ONLY below comes from the device's
  // flag and not from the system.
  device.flags &= ~DA_DEVICE_WRITABLE;
  DWORD done = 0;
  EXPECT_EQ(DaDeviceSyncIo(&device, block.data, 0x10000, 4096, true, &done), DA_READ_ONLY);
  DaDeviceClose(&device);
  CloseHandle(file);  // the image owns it
}

// Readers of one version run on several threads over the image's one
// synchronous handle: each transfer must land at its own offset.
TEST_F(DiffStoreFileDeviceTest, SynchronousTransfersOfManyThreadsKeepTheirOffsets) {
  // Page p is filled with the value p + 1, that is 1 to 64. Each page differs from the others, and
  // none looks like untouched zero memory.
  constexpr DWORD kPages = 64;
  {
    std::vector<BYTE> pages(kPages * 4096);
    for (DWORD p = 0; p < kPages; ++p) std::memset(pages.data() + p * 4096, int(p + 1), 4096);
    // CREATE_ALWAYS replaces the fixture's zeros. No store is formatted here, as the test reads
    // the raw device.
    HANDLE file = CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, pages.data(), DWORD(pages.size()), &written, nullptr));
    CloseHandle(file);
  }
  HANDLE file = CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DaDevice device;
  ASSERT_EQ(FileStoreAttach(&device, file, 0), 0u);
  std::atomic<int> misplaced{0}, failed{0};
  std::vector<std::thread> readers;
  // Since 7 and 64 share no factor, every thread visits all 64 pages in each run of 64 steps. The
  // start is shifted by 13 pages per thread: thread 1 reads pages 13, 20, 27, while thread 0 reads
  // 0, 7, 14.
  for (DWORD t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. Each thread has
    // its own buffer and only counts into the atomics; the checks wait until all have ended.
    readers.emplace_back([&, t] {
      PageBuffer page(4096);
      for (DWORD i = 0; i < 2000; ++i) {
        const DWORD p = (i * 7 + t * 13) % kPages;
        DWORD done = 0;
        if (DaDeviceSyncIo(&device, page.data, UINT64(p) * 4096, 4096, false, &done) != 0 || done != 4096) {
          // The first and last byte are both compared, so a transfer that starts off the page
          // boundary shows up as well as one that lands on another page.
          ++failed;
        } else if (page.data[0] != BYTE(p + 1) || page.data[4095] != BYTE(p + 1)) {
          ++misplaced;
        }
      }
    });
  }
  // The threads use the device, the handle and the counters by reference, so all of them are
  // joined before the counters are judged and the device is closed.
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(misplaced.load(), 0);
  DaDeviceClose(&device);
  CloseHandle(file);
}

// 2 is ERROR_FILE_NOT_FOUND, passed on unchanged. The second call also shows that formatting needs
// an existing file and does not create one.
TEST_F(DiffStoreFileDeviceTest, MissingFileGivesTheSystemError) {
  DaDevice device;
  EXPECT_EQ(FileStoreOpen(&device, folder_.File(L"absent.hdi").c_str()), 2u);
  EXPECT_EQ(DiffAreaFormatFile(folder_.File(L"absent.hdi").c_str(), DA_FLAG_CHECKSUM, 0, 0, nullptr), 2u);
}

// Three faults run one after another on the same open device. Each is cleared before the next
// step, since a fault left armed would disturb the following open.
TEST_F(DiffStoreFileDeviceTest, StalledTransferIsCancelledAfterTheTimeOutAndShortReadsAreRefused) {
  ASSERT_EQ(DiffAreaFormatFile(path_.c_str(), DA_FLAG_CHECKSUM, 0, 0, nullptr), 0u);
  DaDevice device;
  ASSERT_EQ(FileStoreOpen(&device, path_.c_str()), 0u);
  SystemTimeouts shortened;
  // Shortened to 300 ms so that the stalled read ends soon; the setting is global and is reset
  // right after the check.
  shortened.ioTransferMs = 300;
  SetSystemTimeoutsForTest(shortened);
  ASSERT_TRUE(ArmFault(device.file, IoFault::Stall().Reads()));
  PageBuffer block(4096);
  DWORD done = 0;
  // The caller gets ERROR_IO_PENDING as the final status of the cancelled read, with no bytes
  // counted as done.
  EXPECT_EQ(DaDeviceSyncIo(&device, block.data, 0x10000, 4096, false, &done), ERROR_IO_PENDING);
  EXPECT_EQ(done, 0u);
  ResetSystemTimeoutsForTest();
  ClearFaults();
  // A super block that comes back short is a short read, not a bad store.
  ASSERT_TRUE(ArmFault(device.file, IoFault::CutShort(512).Reads()));
  DaStore store;
  EXPECT_EQ(DiffAreaOpen(&store, &device, DA_OPEN_WRITABLE), DA_SHORT_IO);
  ClearFaults();
  // A failing write of the new stream's blocks comes back from the create.
  DaStore again;
  // The same device opens normally now: neither the cancelled read nor the refused open has
  // spoiled it.
  ASSERT_EQ(DiffAreaOpen(&again, &device, DA_OPEN_WRITABLE | DA_OPEN_SAVE_META), 0u);
  // The first write fails with 112, ERROR_DISK_FULL, and the create has to return that very code.
  ASSERT_TRUE(ArmFault(device.file, IoFault::FailNth(1, 112).Writes()));
  DaStream* s = nullptr;
  EXPECT_EQ(DiffAreaCreateStream(&again, L"x", &s), 112u);
  // A failed create must not leave a half-made stream counted in the store.
  EXPECT_EQ(again.streamCount, 0u);
  ClearFaults();
  DiffAreaClose(&again);
  DaDeviceClose(&device);
}

}  // namespace
