// Trace cost: a message above the trace level must cost one comparison, a
// written one a file open, append and close. Prints nanoseconds per call.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/strings.h"
#include "storage/trace_log.h"

namespace {

template <class F>
double NanosPerCall(int calls, F&& f) {
  // The average includes the loop and the call of f, a small fixed share that matters mainly for
  // the filtered case.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) f(i);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<double, std::nano>(elapsed).count() / calls;
}

}  // namespace

int main() {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "trovex-trace-bench";
  std::filesystem::create_directories(dir);
  TraceInitForExecutable(Utf8ToWide((dir / "trovex").string()).c_str());
  // Set between the two levels used below, so that TRACE_DEBUG messages are filtered and
  // TRACE_NOTICE messages pass.
  g_TraceLevel = TRACE_NOTICE;

  const double filtered = NanosPerCall(10000000, [](int i) {
    Trace(L"ImageLib", TRACE_DEBUG, L"block %u of %s\n", static_cast<unsigned>(i), L"disk");
  });
  const double repeated = NanosPerCall(20000, [](int) { Trace(L"ImageLib", TRACE_NOTICE, L"same text\n"); });
  // The counter makes each text differ from the one before, unlike the repeated case above, so the
  // two figures can be told apart.
  const double written = NanosPerCall(20000, [](int i) {
    Trace(L"ImageLib", TRACE_NOTICE, L"block %u of %s\n", static_cast<unsigned>(i), L"disk");
  });
  std::printf("filtered Trace:   %8.2f ns/call\n", filtered);
  std::printf("repeated Trace:   %8.0f ns/call\n", repeated);
  std::printf("written Trace:    %8.0f ns/call\n", written);

  // Comes before the directory is removed, so tracing has ended when its files go. A failed
  // removal is ignored and does not change the exit code.
  TraceShutdown();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
