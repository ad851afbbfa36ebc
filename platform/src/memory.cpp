// Page allocations as anonymous mappings: zeroed, page aligned, reserved
// without access and committed read-write, as Windows hands them out; the
// wipe of secrets over explicit_bzero.
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "platform/errors.h"
#include "platform/memory.h"

namespace {

// Backs the Windows page calls with mmap, mprotect and munmap, and answers the system information
// queries. Every new mapping is recorded here under its base address; later commits and decommits
// are checked against that record, and a release removes it. VirtualAlloc and VirtualFree hold the
// lock for their whole run, so the map and the real mappings change together. FindReservation
// takes no lock itself and relies on its caller holding it.
struct Reservations {
  std::mutex lock;
  std::map<uintptr_t, size_t> sizes;  // base -> bytes
};

// Allocated once and never deleted, so static destructors that free pages at exit still find it
// alive.
Reservations& TheReservations() {
  static auto* r = new Reservations;
  return *r;
}

size_t PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// The mask works because a page size is a power of two: with 4096-byte pages, 1 gives 4096, 4096
// stays, and 4097 gives 8192.
size_t RoundUp(size_t n) { return (n + PageSize() - 1) & ~(PageSize() - 1); }

int Protection(DWORD protect) {
  if (protect == PAGE_READONLY) return PROT_READ;
  if (protect == PAGE_NOACCESS) return PROT_NONE;
  return PROT_READ | PROT_WRITE;
}

// The reservation holding [address, address + size), or 0.
uintptr_t FindReservation(Reservations& r, uintptr_t address, size_t size) {
  // upper_bound finds the first base above the address, so the entry before it is the only
  // candidate. With base 0x10000 and 0x3000 bytes, 0x1000 bytes at 0x12000 fit exactly, but 0x2000
  // do not. A range spanning two adjacent reservations is not found.
  auto it = r.sizes.upper_bound(address);
  if (it == r.sizes.begin()) return 0;
  --it;
  if (address + size <= it->first + it->second) return it->first;
  return 0;
}

}  // namespace

LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect) {
  if (size == 0 || (allocationType & (MEM_COMMIT | MEM_RESERVE)) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Reservations& r = TheReservations();
  std::lock_guard<std::mutex> guard(r.lock);
  if (address != nullptr && (allocationType & MEM_RESERVE) == 0) {
    // Commit inside an existing reservation.
    uintptr_t start = reinterpret_cast<uintptr_t>(address) & ~(PageSize() - 1);
    // Covers every page the range touches: 2 bytes at 0x10FFF start at page 0x10000 and need
    // 0x1001 bytes, rounded up to 0x2000.
    size_t length = RoundUp(reinterpret_cast<uintptr_t>(address) + size - start);
    if (FindReservation(r, start, length) == 0) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return nullptr;
    }
    if (mprotect(reinterpret_cast<void*>(start), length, Protection(protect)) != 0) {
      SetLastError(ErrnoToWin32(errno));
      return nullptr;
    }
    return reinterpret_cast<LPVOID>(start);
  }
  size_t length = RoundUp(size);
  // A reservation without commit gets no access, so touching it faults until a later commit
  // changes the protection.
  int prot = (allocationType & MEM_COMMIT) ? Protection(protect) : PROT_NONE;
  void* p = mmap(nullptr, length, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  r.sizes[reinterpret_cast<uintptr_t>(p)] = length;
  return p;
}

BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD freeType) {
  Reservations& r = TheReservations();
  std::lock_guard<std::mutex> guard(r.lock);
  uintptr_t base = reinterpret_cast<uintptr_t>(address);
  if (freeType == MEM_RELEASE) {
    // Release takes only the exact base of a reservation and a size of zero; the length comes from
    // the map.
    auto it = r.sizes.find(base);
    if (size != 0 || it == r.sizes.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    munmap(address, it->second);
    r.sizes.erase(it);
    return TRUE;
  }
  if (freeType == MEM_DECOMMIT) {
    uintptr_t start = base & ~(PageSize() - 1);
    uintptr_t reservation = FindReservation(r, start, 1);
    if (reservation == 0) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    // Size zero means from this page to the end of the reservation: 0x4000 bytes at 0x10000,
    // decommitted from 0x11000, leave 0x3000.
    size_t length = size == 0 ? r.sizes[reservation] - (start - reservation) : RoundUp(base + size - start);
    if (FindReservation(r, start, length) == 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // Dropping the private pages makes them read as zero after the next commit; removing access
    // makes use before then fault. The map entry stays, so the range can be committed again.
    madvise(reinterpret_cast<void*>(start), length, MADV_DONTNEED);
    mprotect(reinterpret_cast<void*>(start), length, PROT_NONE);
    return TRUE;
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

PVOID SecureZeroMemory(PVOID ptr, SIZE_T cnt) {
  if (ptr != nullptr && cnt != 0) explicit_bzero(ptr, cnt);
  return ptr;
}

void GetSystemInfo(LPSYSTEM_INFO info) {
  if (info == nullptr) return;
  *info = SYSTEM_INFO{};
#if defined(__aarch64__)
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM64;
#else
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
#endif
  info->dwPageSize = static_cast<DWORD>(PageSize());
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x7FFFFFFEFFFFull);
  long processors = sysconf(_SC_NPROCESSORS_ONLN);
  info->dwNumberOfProcessors = processors > 0 ? static_cast<DWORD>(processors) : 1;
  // Shifting a 64-bit value by 64 is undefined, hence the separate case; 8 processors give 0xFF.
  info->dwActiveProcessorMask =
      info->dwNumberOfProcessors >= 64 ? ~DWORD_PTR{0} : (DWORD_PTR{1} << info->dwNumberOfProcessors) - 1;
  info->dwProcessorType = 8664;
  info->dwAllocationGranularity = 65536;
}

void GetNativeSystemInfo(LPSYSTEM_INFO info) { GetSystemInfo(info); }
