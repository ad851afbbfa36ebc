/*
 * Sends each wxWidgets assertion to a shared list while an ExpectAsserts is alive, otherwise to
 * gtest as a failure at the asserting line. One mutex guards the list and the pointer to the
 * innermost ExpectAsserts, since any thread may assert.
 */
#include "ui/support/common/assert_recorder.h"

#include <gtest/gtest.h>

#include <mutex>

#include <wx/debug.h>
#include <wx/string.h>

namespace uitest {
namespace {

std::mutex g_mutex;
ExpectAsserts* g_expecting = nullptr;
std::vector<AssertRecord> g_caught;

// Called on whichever thread asserted; gtest records failures from any thread.
void RecordAssert(const wxString& file, int line, const wxString& function, const wxString& condition,
                  const wxString& message) {
  AssertRecord record{file.ToStdString(), line, function.ToStdString(), condition.ToStdString(),
                      message.ToStdString()};
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_expecting != nullptr) {
      g_caught.push_back(record);
      return;
    }
  }
  ADD_FAILURE_AT(record.file.c_str(), line)
      << "wxWidgets assertion in " << record.function << ": " << record.condition
      << (record.message.empty() ? "" : " (" + record.message + ")");
}

}  // namespace

void InstallAssertRecorder() { wxSetAssertHandler(RecordAssert); }

ExpectAsserts::ExpectAsserts() {
  std::lock_guard<std::mutex> lock(g_mutex);
  outer_ = g_expecting;
  g_expecting = this;
  // Only the outermost object empties the list: an inner one made after one caught assertion sees
  // two after the next.
  if (outer_ == nullptr) g_caught.clear();
}

ExpectAsserts::~ExpectAsserts() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Hands collection back to the outer object, so nested ones must end in reverse order.
  g_expecting = outer_;
}

std::vector<AssertRecord> ExpectAsserts::caught() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_caught;
}

}  // namespace uitest
