// The layer's extensions that the Windows build answers as unsupported, each
// with the answer that keeps the program safe.
#include "platform/faults.h"
#include "platform/ntfs_reader.h"
#include "platform/volumes.h"

// NTFS metadata is read through the system's volume controls on Windows; the
// in-process reader of the Linux build is not there.
struct NtfsReader::Impl {};

NtfsReader::NtfsReader() = default;
NtfsReader::~NtfsReader() = default;

DWORD NtfsReader::Mount(NtfsReadBytes, ULONGLONG, std::unique_ptr<NtfsReader>* reader) {
  if (reader != nullptr) reader->reset();
  return ERROR_NOT_SUPPORTED;
}

ULONGLONG NtfsReader::ClusterCount() const { return 0; }
DWORD NtfsReader::ClusterSize() const { return 0; }
DWORD NtfsReader::SectorSize() const { return 0; }
DWORD NtfsReader::ReadBitmap(ULONGLONG, BYTE*, size_t) { return ERROR_NOT_SUPPORTED; }
DWORD NtfsReader::FileRuns(const char*, std::vector<NtfsRun>*) { return ERROR_NOT_SUPPORTED; }

// Windows gives an ext partition no volume and has no resize2fs: the file
// system keeps its size, as on a disk of this computer.
DWORD ExtendPartitionFileSystem(DWORD, DWORD, ULONGLONG) { return ERROR_NOT_SUPPORTED; }

// The system's own calls do the transfers here: no fault can be put into
// them, and the caller hears so.
bool ArmFaultOnPath(const std::wstring&, const IoFault&) { return false; }
