// A program that faults on purpose inside a named engine-style thread, for
// the crash report's test: argv[1] is the pretend executable path the report
// is named after, argv[2] the thread's name.
#include <cstdio>
#include <string>

#include "platform/files.h"
#include "platform/strings.h"
#include "platform/threads.h"
#include "storage/crash_report.h"

namespace {

struct Job {
  std::wstring name;
};

DWORD Fault(void*) {
  volatile int* nowhere = reinterpret_cast<volatile int*>(0x10);
  return static_cast<DWORD>(*nowhere);
}

DWORD ThreadMain(LPVOID parameter) {
  auto* job = static_cast<Job*>(parameter);
  SetThreadDescription(GetCurrentThread(), job->name.c_str());
  return RunWithCrashReport(job->name.c_str(), Fault, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: crash_child <pretend executable> <thread name>\n");
    return 2;
  }
  SetModuleFileNameForTest(Utf8ToWide(argv[1]).c_str());
  CaptureCrashProcessFacts();
  Job job{Utf8ToWide(argv[2])};
  HANDLE thread = CreateThread(nullptr, 0, ThreadMain, &job, 0, nullptr);
  if (!thread) return 3;
  WaitForSingleObject(thread, INFINITE);
  return 0;  // not reached: the fault ends the process
}
