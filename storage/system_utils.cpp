/*
 * Maps version facts handed in by the caller to a compact OS code, and checks the length and
 * opening brace of a GUID text before the platform's parser sees it. Both functions are
 * independent, keep no state and report failure as 0.
 */
#include "storage/system_utils.h"

#include <string>

#include "platform/memory.h"
#include "platform/uuid.h"

OsVersionCode OsVersionCodeFor(DWORD major, DWORD minor, WORD productType, WORD architecture) {
  const bool amd64 = architecture == PROCESSOR_ARCHITECTURE_AMD64;
  if (!amd64 && architecture != kProcessorArchitectureIntel) return 0;
  const bool workstation = productType == kProductTypeWorkstation;
  OsVersionCode code = 0;
  if (major == 5 && minor == 0) code = workstation ? 1 : 2;
  else if (major == 5 && minor == 1) code = 3;
  // 64-bit XP reports itself as a 5.2 workstation.
  else if (major == 5 && minor == 2) code = (workstation && amd64) ? 0x80000003u : 4;
  else if (major == 6 && minor == 0) code = workstation ? 5 : 6;
  else if (major == 6 && minor == 1) code = workstation ? 7 : 8;
  else if (major == 6 && minor == 2) code = workstation ? 9 : 10;
  // An unknown version must leave before bit 31 is added, or it would give 0x80000000 on AMD64.
  // Version 6.1 on an AMD64 workstation gives 7 and so 0x80000007.
  if (code == 0) return 0;
  return amd64 ? (code | kOsVersion64Bit) : code;
}

int ParseGuidString(const WCHAR* text, GUID* guid) {
  if (text == nullptr || guid == nullptr) return 0;
  // Exactly 38 characters: look no further than the 39th.
  for (int i = 0; i < 38; ++i)
    if (text[i] == L'\0') return 0;
  if (text[38] != L'\0' || text[0] != L'{') return 0;
  GUID parsed{};
  if (!GuidFromString(std::wstring(text, 38), &parsed)) return 0;
  *guid = parsed;
  return 1;
}
