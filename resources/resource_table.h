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

// Adds a table searched after the program's own (pictures only the tests
// use, kept out of the program). Null takes it away.
void TrxAddResourceTable(const TrxResourceEntry* table);
