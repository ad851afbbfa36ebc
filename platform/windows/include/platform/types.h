// The Windows base types come from the system's own headers here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/windows_sdk.h"

static_assert(sizeof(WCHAR) == 2, "the Windows build's wide text is UTF-16");
