// The table that the build generates from resources/: one entry a resource,
// ended by an entry whose name is null.
#pragma once

#include <cstddef>

struct TrxResourceEntry {
  const char* name;
  const unsigned char* data;
  const std::size_t* size;
};

extern const TrxResourceEntry g_TrxResources[];
