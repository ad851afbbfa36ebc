// Exception filters for threads, and the calls a crash report is written
// with. A fault (segmentation, bus, arithmetic, illegal instruction, abort)
// on a thread that runs inside RunWithExceptionFilter calls that thread's
// filter with a Windows-style exception record, on an alternate stack; the
// process then ends as the fault would have ended it. Filters run in signal
// context: they may use only the Crash* calls below, FormatW with wide-string
// and integer arguments, and their own fixed buffers.
#pragma once

#include "platform/types.h"

constexpr DWORD EXCEPTION_ACCESS_VIOLATION = 0xC0000005u;
constexpr DWORD EXCEPTION_IN_PAGE_ERROR = 0xC0000006u;
constexpr DWORD EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001Du;
constexpr DWORD EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008Eu;
constexpr DWORD EXCEPTION_FLT_INVALID_OPERATION = 0xC0000090u;
constexpr DWORD EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094u;
constexpr DWORD EXCEPTION_INT_OVERFLOW = 0xC0000095u;
constexpr DWORD STATUS_FATAL_APP_EXIT = 0x40000015u;  // abort
constexpr DWORD DBG_CONTROL_C = 0x40010005u;
constexpr DWORD DBG_CONTROL_BREAK = 0x40010008u;

constexpr DWORD EXCEPTION_MAXIMUM_PARAMETERS = 15;
constexpr LONG EXCEPTION_EXECUTE_HANDLER = 1;
constexpr LONG EXCEPTION_CONTINUE_SEARCH = 0;

struct EXCEPTION_RECORD {
  DWORD ExceptionCode;
  DWORD ExceptionFlags;
  EXCEPTION_RECORD* ExceptionRecord;
  PVOID ExceptionAddress;
  DWORD NumberParameters;
  // For an access violation: [0] nonzero for a write, [1] the address.
  ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};

// The registers a report may show of the faulting thread.
struct CONTEXT {
  DWORD64 Rip;
  DWORD64 Rsp;
  DWORD64 Rbp;
};

struct EXCEPTION_POINTERS {
  EXCEPTION_RECORD* ExceptionRecord;
  CONTEXT* ContextRecord;
};
using PEXCEPTION_POINTERS = EXCEPTION_POINTERS*;

#include "platform/crash_report.h"
