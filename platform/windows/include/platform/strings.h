// The program's own text helpers; the conversion calls are the system's.
// wchar_t is UTF-16 here, so the UTF-16 forms are plain copies.
#pragma once

#include "../../../include/platform/text.h"
