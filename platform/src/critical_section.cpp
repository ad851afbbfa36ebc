// Critical sections as recursive mutexes built inside the caller's record,
// with the spin count honoured: an enter that finds the section taken tries
// again that many times before it sleeps.
#include <mutex>
#include <new>

#include "platform/sync.h"
#include "spin_lock.h"

namespace {
struct Section {
  std::recursive_mutex lock;
  unsigned spins = 0;
};
static_assert(sizeof(Section) <= sizeof(CRITICAL_SECTION::opaque));
static_assert(alignof(Section) <= alignof(CRITICAL_SECTION));

Section& Of(LPCRITICAL_SECTION section) { return *std::launder(reinterpret_cast<Section*>(section->opaque)); }

// The high bit asks for the wait event to be made at once; the rest counts.
constexpr DWORD kSpinCountMask = 0x00FFFFFF;
}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION section) { new (section->opaque) Section; }

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount) {
  InitializeCriticalSection(section);
  Of(section).spins = spinCount & kSpinCountMask;
  return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
  Section& s = Of(section);
  LockSpinning(s.lock, s.spins);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) { return Of(section).lock.try_lock() ? TRUE : FALSE; }

void LeaveCriticalSection(LPCRITICAL_SECTION section) { Of(section).lock.unlock(); }

void DeleteCriticalSection(LPCRITICAL_SECTION section) { Of(section).~Section(); }
