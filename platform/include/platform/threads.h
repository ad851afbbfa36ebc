// Threads with names and exit codes, thread-local slots, sleeps and the
// asynchronous procedure calls that alertable waits deliver. A thread handle
// is signalled when its thread has ended.
#pragma once

#include "platform/sync.h"
#include "platform/types.h"

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);
using PAPCFUNC = void (*)(ULONG_PTR parameter);

constexpr DWORD CREATE_SUSPENDED = 0x4;
constexpr DWORD STILL_ACTIVE = 259;
constexpr DWORD TLS_OUT_OF_INDEXES = 0xFFFFFFFFu;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD creationFlags, LPDWORD threadId);
DWORD ResumeThread(HANDLE thread);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
DWORD GetThreadId(HANDLE thread);
// Names the thread (also visible to the host's debugger, cut to 15 bytes there).
HRESULT SetThreadDescription(HANDLE thread, PCWSTR description);
// The calling thread's name: the one SetThreadDescription gave, else "".
const WCHAR* GetCurrentThreadName();

// A pseudo handle meaning "the calling thread" (not to be closed).
HANDLE GetCurrentThread();
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();

// Queues routine(parameter) to the thread; it runs during the thread's next
// alertable wait. Works for threads made by CreateThread and for the caller.
DWORD QueueUserAPC(PAPCFUNC routine, HANDLE thread, ULONG_PTR parameter);

void Sleep(DWORD milliseconds);
// Alertable: returns WAIT_IO_COMPLETION after running queued completions, else 0.
DWORD SleepEx(DWORD milliseconds, BOOL alertable);
BOOL SwitchToThread();

DWORD TlsAlloc();
LPVOID TlsGetValue(DWORD index);
BOOL TlsSetValue(DWORD index, LPVOID value);
BOOL TlsFree(DWORD index);
