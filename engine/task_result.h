// TaskResultCode: the 32-bit result of every engine operation. 0 is success,
// Windows codes pass unchanged, the program's own are 0x70000000 + n.
#pragma once

#include "platform/types.h"

using TaskResultCode = DWORD;

constexpr TaskResultCode TASK_RESULT_SUCCESS = 0;
constexpr TaskResultCode TASK_RESULT_FAILURE = 0x70000000;
constexpr TaskResultCode TASK_RESULT_USER_ABORT = 0x70000001;
constexpr TaskResultCode TASK_RESULT_INVALID_FORMAT = 0x70000002;
constexpr TaskResultCode TASK_RESULT_END_OF_DATA = 0x70000008;
constexpr TaskResultCode TASK_RESULT_COMPRESSION = 0x7000000E;
constexpr TaskResultCode TASK_RESULT_EXTENDED_PARTITION = 0x7000000F;
constexpr TaskResultCode TASK_RESULT_INVALID_KEY = 0x70000013;
constexpr TaskResultCode TASK_RESULT_RESTORE_REFUSED = 0x70000041;

// "Success", "User abort" or "Failure", untranslated, for the command-line
// driver; the windows print the translated TaskResultText.
const WCHAR* TaskResultPlainText(TaskResultCode result);
