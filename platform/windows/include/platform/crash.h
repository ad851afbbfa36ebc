// Exception filters and the calls a crash report is written with: the
// exception records are the system's, the report calls the program's own.
#pragma once

#include "platform/types.h"

#include "../../../include/platform/crash_report.h"
