// The differential store of a ".hdi" from the input, over a RAM device: the
// super block, the trees, every stream's attributes, diff meta blocks and
// extents read back; then, writable, a new stream written and deleted over
// whatever the store holds.
#include <vector>

#include "image/diff_store.h"
#include "support/fuzz_support.h"
#include "support/store_checksums.h"

namespace {

constexpr DWORD kMaxStreams = 8;
constexpr DWORD kMaxExtents = 64;

void ReadStream(DaStream* stream, std::vector<BYTE>& buffer) {
  UINT64 offset = 0;
  for (DWORD n = 0; n < kMaxExtents; ++n) {
    UINT64 start = 0;
    DWORD length = 0;
    bool contains = false;
    if (!DiffAreaFindExtent(stream, offset, &start, &length, &contains)) break;
    DWORD done = 0;
    const DWORD want = length < buffer.size() ? length : static_cast<DWORD>(buffer.size());
    (void)DiffAreaRead(stream, start, buffer.data(), want, &done);
    if (start + length <= offset) break;  // no progress: a broken tree
    offset = start + length;
  }
}

void WriteStream(DaStore* store, std::vector<BYTE>& buffer) {
  DaStream* stream = nullptr;
  if (DiffAreaCreateStream(store, L"fuzz", &stream) != 0) return;
  for (DWORD i = 0; i < 3; ++i) (void)DiffAreaWrite(stream, (i * 5 + 1) * 0x3000ull, buffer.data(), 0x2000);
  (void)DiffAreaUpdateAttr(stream);
  DiffAreaCloseStream(stream);
  if (store->streamCount > 0) (void)DiffAreaDeleteStream(store, store->streamCount - 1);
  (void)FlushSpaceMap(store);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InitImageLibrary();
  if (size < 1 || size > 0x400000) return 0;
  const uint8_t control = data[0];
  DaRamDisk disk;
  disk.bytes.assign(data + 1, data + size);
  if (control & 1) fuzz::FixStoreChecksums(disk.bytes);
  const bool writable = (control & 2) != 0;
  DaDevice device{};
  RamStoreAttach(&device, &disk, writable);
  static std::vector<BYTE> buffer(0x100000, 0x5A);

  DaStore* store = new DaStore;
  if (DiffAreaOpen(store, &device, writable ? DA_OPEN_WRITABLE | DA_OPEN_SAVE_META : 0) == 0) {
    fuzz::UseThreadCodec(DaGet32(store->super + dasuper::COMPRESSION), DaGet32(store->super + dasuper::ALGORITHM) != 0);
    const DWORD count = store->streamCount < kMaxStreams ? store->streamCount : kMaxStreams;
    for (DWORD i = 0; i < count; ++i) {
      DaStream* stream = nullptr;
      if (DiffAreaOpenStream(store, i, &stream) != 0) continue;
      ReadStream(stream, buffer);
      DiffAreaCloseStream(stream);
    }
    if (writable) WriteStream(store, buffer);
    DiffAreaClose(store);
  }
  delete store;
  DaDeviceClose(&device);
  return 0;
}
