#include "resources/resources.h"

#include "resources/resource_table.h"

namespace {

// ASCII only: resource names are file stems of letters, digits and '_'.
bool SameNameIgnoringCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    char x = *a >= 'a' && *a <= 'z' ? char(*a - 'a' + 'A') : *a;
    char y = *b >= 'a' && *b <= 'z' ? char(*b - 'a' + 'A') : *b;
    if (x != y) return false;
  }
  return *a == *b;
}

}  // namespace

bool TrxFindResource(const char* name, TrxResource* out) {
  if (name == nullptr || out == nullptr) return false;
  for (const TrxResourceEntry* entry = g_TrxResources; entry->name != nullptr; ++entry) {
    if (SameNameIgnoringCase(entry->name, name)) {
      out->data = entry->data;
      out->size = *entry->size;
      return true;
    }
  }
  return false;
}
