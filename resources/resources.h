// The program's resources (pictures, icons, the cursor and the message
// catalogs) are compiled into it; this finds one by its resource name.
#pragma once

#include <cstddef>

struct TrxResource {
  const unsigned char* data;
  size_t size;
};

// Looks `name` up, ignoring case as resource names do ("trovex_zh_CN" finds
// "TROVEX_ZH_CN"). False, with `out` untouched, when there is no such
// resource or an argument is null.
bool TrxFindResource(const char* name, TrxResource* out);
