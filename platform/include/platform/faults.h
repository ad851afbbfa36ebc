// Fault injection in the file layer, for tests of every layer above. A rule
// is armed on an open handle, or on a path before the code under test opens
// it (every later open of that path carries the rule; counts are shared by
// those handles; '*' in the path stands for any run of characters, for a
// file whose name is chosen as it is created). Rules apply to synchronous
// and overlapped transfers alike. A rule on controls matches the device
// control requests sent on the handle (DeviceIoControl), counted apart from
// the transfers: it fails one with its code before the device acts on it, or
// holds it as a stall holds a transfer. The sector writes a control makes
// itself (a table's) are the handle's writes. A machine description may name
// rules for a disk; they are armed on every handle opened on it.
//
//   ArmFault(handle, IoFault::FailNth(3, ERROR_CRC).Reads());
//   ArmFaultOnPath(L"/tmp/x/disk0.img", IoFault::FailAt(1 << 20, ERROR_IO_DEVICE));
//   ArmFault(handle, IoFault::Stall());   // until CancelIo/CancelIoEx or ClearFaults
//   ArmFaultOnPath(L"\\\\.\\PhysicalDrive1", IoFault::FailNth(2, ERROR_IO_DEVICE).Controls());
//   ClearFaults();
#pragma once

#include <string>

#include "platform/types.h"

// Both is the transfers; controls are only matched by rules that name them.
enum class FaultOps : int { Reads = 1, Writes = 2, Both = 3, Controls = 4 };

struct IoFault {
  FaultOps ops = FaultOps::Both;  // which transfers are counted and matched
  ULONGLONG nth = 0;              // 1-based: only the n-th matching transfer (0: any)
  ULONGLONG offset = ~0ull;       // only transfers touching this byte (~0: any)
  DWORD control = 0;              // only control requests of this code (0: any)
  LONG times = 1;                 // how often the rule fires (-1: always)
  DWORD error = 0;                // fail with this code, moving no bytes
  DWORD maxBytes = ~0u;           // cut the transfer to at most this many bytes
  DWORD delayMs = 0;              // wait this long before the transfer
  bool stall = false;             // hold the transfer until it is cancelled

  static IoFault FailNth(ULONGLONG n, DWORD code) {
    IoFault f;
    f.nth = n;
    f.error = code;
    return f;
  }
  static IoFault FailAt(ULONGLONG byteOffset, DWORD code) {
    IoFault f;
    f.offset = byteOffset;
    f.error = code;
    return f;
  }
  static IoFault CutShort(DWORD bytes) {
    IoFault f;
    f.maxBytes = bytes;
    return f;
  }
  static IoFault Delay(DWORD ms) {
    IoFault f;
    f.delayMs = ms;
    return f;
  }
  // Fires never: armed on a path, it only counts (PathFaultMatches).
  static IoFault Count() {
    IoFault f;
    f.times = 0;
    return f;
  }
  static IoFault Stall() {
    IoFault f;
    f.stall = true;
    return f;
  }
  IoFault& Reads() { ops = FaultOps::Reads; return *this; }
  IoFault& Writes() { ops = FaultOps::Writes; return *this; }
  IoFault& Controls() { ops = FaultOps::Controls; return *this; }
  IoFault& Code(DWORD controlCode) { control = controlCode; return *this; }
  IoFault& Nth(ULONGLONG n) { nth = n; return *this; }
  IoFault& At(ULONGLONG byteOffset) { offset = byteOffset; return *this; }
  IoFault& Times(LONG count) { times = count; return *this; }
  IoFault& Always() { times = -1; return *this; }
};

// Returns false (ERROR_INVALID_HANDLE) when the handle is not a file or device.
bool ArmFault(HANDLE file, const IoFault& fault);
// The path as the code under test will pass it ('/' and '\' are the same),
// or a pattern of such paths with '*'. False where the build injects no
// faults (Windows, whose own calls do the transfers).
bool ArmFaultOnPath(const std::wstring& path, const IoFault& fault);
// Removes every rule, releases every stalled transfer (they end with 995)
// and lets held transfers start.
void ClearFaults();
// While held, overlapped transfers are accepted but none starts, so a test
// can cancel transfers that have not started or watch a wait run out.
void HoldTransfers(bool hold);
// Transfers the rules armed on a path have matched so far, summed.
ULONGLONG PathFaultMatches(const std::wstring& path);
// Transfers a handle has counted so far (all rules count the same way).
ULONGLONG FaultTransferCount(HANDLE file, FaultOps ops);
