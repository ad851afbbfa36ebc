/*
 * Collects log messages in one global LogRecorder: wxWidgets calls DoLogRecord on the active
 * target, and the free functions copy or empty its list, which without a recorder counts as empty.
 */
#include "ui/support/common/log_recorder.h"

#include <cstdio>
#include <mutex>

namespace uitest {
namespace {

class LogRecorder : public wxLog {
 public:
  std::vector<uitest::LogRecord> Records() {
    // Flush comes before the lock because it can log through DoLogRecord, which takes the same
    // non-recursive mutex and would deadlock.
    Flush();
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  void Clear() {
    Flush();
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
  }

 protected:
  void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo&) override {
    std::string text = message.ToStdString(wxConvUTF8);
    std::fprintf(stderr, "[wx log %lu] %s\n", static_cast<unsigned long>(level), text.c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back({level, text});
  }

 private:
  std::mutex mutex_;
  std::vector<uitest::LogRecord> records_;
};

LogRecorder* g_recorder = nullptr;

}  // namespace

void InstallLogRecorder() {
  if (g_recorder == nullptr) g_recorder = new LogRecorder;
  wxLog* previous = wxLog::SetActiveTarget(g_recorder);
  // SetActiveTarget hands the old target to the caller; on a second install that is the recorder
  // itself, which must survive.
  if (previous != g_recorder) delete previous;
  // Everything up to the program's own "Info" level is kept.
  wxLog::SetLogLevel(wxLOG_Info);
  // Without verbose mode wxLogInfo is dropped whatever the level.
  wxLog::SetVerbose(true);
}

void RemoveLogRecorder() {
  if (g_recorder == nullptr) return;
  // Detached first, so that wxWidgets keeps no pointer to the deleted recorder.
  if (wxLog::GetActiveTarget() == g_recorder) wxLog::SetActiveTarget(nullptr);
  delete g_recorder;
  g_recorder = nullptr;
}

std::vector<LogRecord> LoggedMessages() {
  return g_recorder != nullptr ? g_recorder->Records() : std::vector<LogRecord>{};
}

void ClearLog() {
  if (g_recorder != nullptr) g_recorder->Clear();
}

}  // namespace uitest
