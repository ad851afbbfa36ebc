// Every engine test writes its trace log into a folder of its own, as the
// product does beside its executable, so the log's lock exists from the start.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/threads.h"
#include "storage/trace_log.h"

namespace {

class TraceEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() /
                                   ("trovex-engine-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(folder);
    TraceInitForExecutable((folder / "engine_test").wstring().c_str());
    g_TraceLevel = TRACE_NOTICE;
  }
  void TearDown() override {
    TraceShutdown();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

 private:
  std::filesystem::path folder;
};

const testing::Environment* const kTraceEnvironment =
    testing::AddGlobalTestEnvironment(new TraceEnvironment);

}  // namespace
