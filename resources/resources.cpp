/*
 * Looks a resource up by walking the program's own table and then, on a miss, one optional added
 * table, so an entry of the program hides an added one of the same name.
 */
#include "resources/resources.h"

#include <atomic>

#include "resources/resource_table.h"

namespace {

// ASCII only: resource names are file stems of letters, digits and '_'.
bool SameNameIgnoringCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    char x = *a >= 'a' && *a <= 'z' ? char(*a - 'a' + 'A') : *a;
    char y = *b >= 'a' && *b <= 'z' ? char(*b - 'a' + 'A') : *b;
    if (x != y) return false;
  }
  // Equal only if both ended together: "AB" against "ABC" leaves the terminator facing 'C'.
  return *a == *b;
}

// Stored with release and loaded with acquire, so a thread that sees the pointer also sees the
// entries filled in before it was stored.
std::atomic<const TrxResourceEntry*> g_added{nullptr};

bool FindIn(const TrxResourceEntry* table, const char* name, TrxResource* out) {
  for (const TrxResourceEntry* entry = table; entry->name != nullptr; ++entry) {
    if (SameNameIgnoringCase(entry->name, name)) {
      out->data = entry->data;
      out->size = *entry->size;
      return true;
    }
  }
  return false;
}

}  // namespace

void TrxAddResourceTable(const TrxResourceEntry* table) { g_added.store(table, std::memory_order_release); }

bool TrxFindResource(const char* name, TrxResource* out) {
  if (name == nullptr || out == nullptr) return false;
  if (FindIn(g_TrxResources, name, out)) return true;
  const TrxResourceEntry* added = g_added.load(std::memory_order_acquire);
  return added != nullptr && FindIn(added, name, out);
}
