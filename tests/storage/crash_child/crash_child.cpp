// A program that faults on purpose inside a named engine-style thread, for
// the crash report's test: argv[1] is the pretend executable path the report
// is named after, argv[2] the thread's name, argv[3] "overflow" to run out of
// stack instead of reading a bad address.
#include <cstdio>
#include <string>

#include "platform/files.h"
#include "platform/strings.h"
#include "platform/threads.h"
#include "storage/crash_report.h"

namespace {

struct Job {
  std::wstring name;
  bool overflow;
};

DWORD Fault(void*) {
  volatile int* nowhere = reinterpret_cast<volatile int*>(0x10);
  return static_cast<DWORD>(*nowhere);
}

int Recurse(volatile int depth) {
  volatile char pad[4096];
  pad[0] = static_cast<char>(depth);
  return Recurse(depth + 1) + pad[0];
}

DWORD Overflow(void*) { return static_cast<DWORD>(Recurse(0)); }

DWORD ThreadMain(LPVOID parameter) {
  auto* job = static_cast<Job*>(parameter);
  SetThreadDescription(GetCurrentThread(), job->name.c_str());
  return RunWithCrashReport(job->name.c_str(), job->overflow ? Overflow : Fault, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: crash_child <pretend executable> <thread name>\n");
    return 2;
  }
  SetModuleFileNameForTest(Utf8ToWide(argv[1]).c_str());
  CaptureCrashProcessFacts();
  Job job{Utf8ToWide(argv[2]), argc > 3 && std::string(argv[3]) == "overflow"};
  HANDLE thread = CreateThread(nullptr, 0, ThreadMain, &job, 0, nullptr);
  if (!thread) return 3;
  WaitForSingleObject(thread, INFINITE);
  return 0;  // not reached: the fault ends the process
}
