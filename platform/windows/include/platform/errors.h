// Windows error codes and the thread's last error: the system's own.
#pragma once

#include "platform/types.h"

#ifndef STATUS_SUCCESS
constexpr NTSTATUS STATUS_SUCCESS = 0;
#endif
