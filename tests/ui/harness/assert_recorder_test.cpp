// Toolkit assertions fail the test that raised them, unless expected; the
// toolkit's log goes to the recorder, never to a dialog.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <thread>

#include <wx/debug.h>
#include <wx/log.h>

#include "ui/support/common/assert_recorder.h"
#include "ui/support/common/log_recorder.h"

namespace {

// The macro passes only when its statement adds exactly one non-fatal failure whose text contains
// the string, here the message that the handler appends in parentheses.
TEST(AssertRecorder, AnAssertionFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(wxFAIL_MSG("a window in a state it should never reach"),
                          "a window in a state it should never reach");
}

TEST(AssertRecorder, AnAssertionOnAnotherThreadFailsTheTestToo) {
  // The plain macro intercepts failures of the current thread only; joining inside the statement
  // makes sure the worker has reported before the check.
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(std::thread([] { wxASSERT_MSG(1 + 1 == 3, "worker thread"); }).join(),
                                         "worker thread");
}

TEST(AssertRecorder, ExpectedAssertionsAreCollectedInstead) {
  uitest::ExpectAsserts expect;
  wxASSERT_MSG(false, "HbxIsDiffImagePath(DiffPath)");
  wxFAIL_MSG("second");
  // Stops the test before the indexing below reads past a short list.
  ASSERT_EQ(expect.caught().size(), 2u);
  EXPECT_EQ(expect.caught()[0].message, "HbxIsDiffImagePath(DiffPath)");
  EXPECT_EQ(expect.caught()[1].message, "second");
}

TEST(LogRecorder, KeepsEveryMessageUpToInfo) {
  // The record outlives a test, so earlier messages must go before the count.
  uitest::ClearLog();
  wxLogError("Cannot do %s", "this");
  wxLogInfo("Task completed successfully.");
  wxLogDebug("not kept: above the program's level");
  const auto logged = uitest::LoggedMessages();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].level, wxLOG_Error);
  EXPECT_EQ(logged[0].text, "Cannot do this");
  EXPECT_EQ(logged[1].text, "Task completed successfully.");
}

}  // namespace
