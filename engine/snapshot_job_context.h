// The optional job context of an image operation: who runs the job may name
// the task's abort event, fix the backup time, and ask the disk source to
// tell the volume filter driver when a snapshot backup has completed.
// Nothing in the program installs one: g_JobContext stays null.
#pragma once

#include <string>

#include "platform/types.h"

struct CJobContext {
  std::wstring abortEventName;  // empty: an unnamed abort event
  FILETIME backupTime{};        // zero: now
  int notify = 0;               // send the backup-done control after success
};

extern CJobContext* g_JobContext;

// The name to hand to the task's Start: null without a named event.
const WCHAR* JobAbortEventName();
