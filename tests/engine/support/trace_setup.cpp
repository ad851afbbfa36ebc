// Every engine test writes its trace log into a folder of its own, as the
// product does beside its executable, so the log's lock exists from the start.
#include <gtest/gtest.h>

#include <memory>

#include "storage/trace_log.h"
#include "support/test_support.h"

namespace {

class TraceEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    folder = std::make_unique<testsupport::TempFolder>("engine");
    TraceInitForExecutable(folder->File("engine_test").c_str());
    g_TraceLevel = TRACE_NOTICE;
  }
  void TearDown() override {
    TraceShutdown();
    folder.reset();
  }

 private:
  std::unique_ptr<testsupport::TempFolder> folder;
};

const testing::Environment* const kTraceEnvironment =
    testing::AddGlobalTestEnvironment(new TraceEnvironment);

}  // namespace
