// The driver's progress interface: it keeps the totals and the finish result
// of the one operation a command runs, for the command to print.
#pragma once

#include "engine/task_displayer.h"
#include "platform/types.h"

class ConsoleDisplayer : public CTaskDisplayer {
 public:
  void SetTotal(UINT64 total) override { totalBytes.store(total); }
  void SetProgress(const WCHAR*, UINT64 processed) override { processedBytes.store(processed); }
  void Finish(DWORD result) override { finished = result; }
  DWORD finished = 0;
};
