// NTFS through the layer's libntfs-3g reader over bytes from the input (a
// volume given by its non-zero pieces, the rest reading as zeros):
// mount, cluster bitmap, and the runs of the files the probes ask for.
#include <cstring>
#include <memory>
#include <vector>

#include "platform/ntfs_reader.h"
#include "support/fuzz_support.h"
#include "support/sparse_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputBytes in(data, size);
  const uint8_t control = in.Take<uint8_t>();
  // A volume of 4 MiB or 8 MiB given by its non-zero pieces.
  const ULONGLONG length = (control & 1) ? 8ull << 20 : 4ull << 20;
  const std::vector<fuzz::SparsePiece> pieces = fuzz::ParseSparse(in.data(), in.size(), length);
  NtfsReadBytes read = [&pieces, length](ULONGLONG offset, void* buffer, size_t n) -> DWORD {
    if (offset > length || n > length - offset) return 38;  // ERROR_HANDLE_EOF
    fuzz::ReadSparse(pieces, offset, buffer, n);
    return 0;
  };
  std::unique_ptr<NtfsReader> reader;
  if (NtfsReader::Mount(read, length, &reader) != 0) return 0;
  const ULONGLONG clusters = reader->ClusterCount();
  (void)reader->ClusterSize();
  (void)reader->SectorSize();
  std::vector<BYTE> bitmap(4096);
  (void)reader->ReadBitmap(0, bitmap.data(), bitmap.size());
  (void)reader->ReadBitmap(clusters / 8, bitmap.data(), bitmap.size());
  std::vector<NtfsRun> runs;
  for (const char* path : {"/pagefile.sys", "/hiberfil.sys", "/$MFT", "/dir/big.bin"}) {
    runs.clear();
    (void)reader->FileRuns(path, &runs);
  }
  return 0;
}
