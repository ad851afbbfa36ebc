// The toolkit's log in tests: every message is kept (and echoed to stderr)
// instead of reaching wxLogGui, which would open a dialog at the next idle.
#pragma once

#include <string>
#include <vector>

#include <wx/log.h>

namespace uitest {

struct LogRecord {
  wxLogLevel level;
  std::string text;
};

// Makes the recorder the active log target (both test environments do).
void InstallLogRecorder();
// Before the toolkit cleans up, which would delete the active target.
void RemoveLogRecorder();
// What was logged since the last ClearLog, oldest first. Messages logged on
// other threads arrive once the main thread flushes the log.
std::vector<LogRecord> LoggedMessages();
void ClearLog();

}  // namespace uitest
