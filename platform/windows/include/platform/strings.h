// The program's own text helpers (wchar_t is UTF-16 here, and they give the
// same bytes as on every build); the code-page conversion calls are the
// system's.
#pragma once

#include "../../../include/platform/text.h"
