// Model tests start the toolkit's base library only (a wxInitializer): no GUI
// application, no display. What they log is recorded, what asserts fails.
#include <gtest/gtest.h>

#include <memory>

#include <wx/init.h>

#include "ui/support/common/assert_recorder.h"
#include "ui/support/common/log_recorder.h"

namespace {

class ModelEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    uitest::InstallAssertRecorder();
    initializer_ = std::make_unique<wxInitializer>();
    ASSERT_TRUE(initializer_->IsOk()) << "the toolkit's base library did not start";
    uitest::InstallLogRecorder();
  }
  void TearDown() override {
    uitest::RemoveLogRecorder();
    initializer_.reset();
  }

 private:
  std::unique_ptr<wxInitializer> initializer_;
};

[[maybe_unused]] testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new ModelEnvironment);

}  // namespace
