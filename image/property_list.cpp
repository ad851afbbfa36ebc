// Property lists: writing packs the strings in entry order after the entry
// table; reading trusts nothing of what it finds.
#include "image/property_list.h"

#include <cstring>

#include "platform/strings.h"

namespace {

// Keeps a key/value list in one flat block: this head, a table with a fixed number of entries,
// then the string bytes. PropertyListInit must run first, because PropertyListAdd relies on the
// head to find the next free entry and the end of the strings. PropertyListGet works on a block of
// unknown origin and checks the head and each entry it visits before using them.
struct Head {
  DWORD used;
  WORD capacity;
  WORD count;
};
// Offsets and lengths are in bytes, with offsets counted from the start of the list.
struct Entry {
  WORD keyOffset;
  WORD keyBytes;
  WORD valueOffset;
  WORD valueBytes;
};
// Both structs are copied to and from the list as raw bytes, so padding would shift every field
// after it.
static_assert(sizeof(Head) == PROPERTY_LIST_HEAD_SIZE);
static_assert(sizeof(Entry) == PROPERTY_ENTRY_SIZE);

Head LoadHead(const BYTE* list) {
  Head head;
  std::memcpy(&head, list, sizeof(head));
  return head;
}

}  // namespace

bool PropertyListInit(BYTE* list, DWORD room, WORD capacity) {
  // The whole table is reserved up front, so strings never move: capacity 2 gives 8 + 8 x 2 = 24
  // bytes used.
  const DWORD used = PROPERTY_LIST_HEAD_SIZE + PROPERTY_ENTRY_SIZE * capacity;
  if (used > room) return false;
  std::memset(list, 0, used);
  const Head head{used, capacity, 0};
  std::memcpy(list, &head, sizeof(head));
  return true;
}

DWORD PropertyListUsedSize(const BYTE* list) { return LoadHead(list).used; }

bool PropertyListAdd(BYTE* list, DWORD room, const WCHAR* key, const WCHAR* value) {
  Head head = LoadHead(list);
  if (head.count >= head.capacity) return false;
  const std::u16string k = WideToUtf16(key != nullptr ? key : L"");
  const std::u16string v = WideToUtf16(value != nullptr ? value : L"");
  // Measured on the converted text, since the UTF-16 length can differ from the wide one where a
  // wide character has 32 bits.
  const size_t keyBytes = k.size() * 2, valueBytes = v.size() * 2;
  // With 24 bytes used, "ab" and "xyz" take 4 and 6 bytes: the key goes to 24, the value to 28,
  // and end is 34.
  const size_t end = static_cast<size_t>(head.used) + keyBytes + valueBytes;
  // The 0xFFFF bound makes the WORD casts below lossless. Nothing has been written yet, so a
  // refusal leaves the list intact.
  if (end > room || end > 0xFFFF) return false;
  const Entry entry{static_cast<WORD>(head.used), static_cast<WORD>(keyBytes),
                    static_cast<WORD>(head.used + keyBytes), static_cast<WORD>(valueBytes)};
  WideToUtf16Le(key != nullptr ? key : L"", list + entry.keyOffset, k.size());
  WideToUtf16Le(value != nullptr ? value : L"", list + entry.valueOffset, v.size());
  std::memcpy(list + PROPERTY_LIST_HEAD_SIZE + PROPERTY_ENTRY_SIZE * head.count, &entry, sizeof(entry));
  head.count += 1;
  head.used = static_cast<DWORD>(end);
  std::memcpy(list, &head, sizeof(head));
  return true;
}

bool PropertyListGet(const BYTE* list, DWORD size, const WCHAR* key, std::wstring* value) {
  if (size < PROPERTY_LIST_HEAD_SIZE) return false;
  const Head head = LoadHead(list);
  // The smaller of the claimed and the actual size bounds every access below, whichever of them is
  // wrong.
  const DWORD limit = head.used < size ? head.used : size;
  if (head.count > head.capacity ||
      PROPERTY_LIST_HEAD_SIZE + PROPERTY_ENTRY_SIZE * static_cast<DWORD>(head.count) > limit)
    return false;
  const std::u16string wanted = WideToUtf16(key);
  for (WORD i = 0; i < head.count; ++i) {
    Entry e;
    std::memcpy(&e, list + PROPERTY_LIST_HEAD_SIZE + PROPERTY_ENTRY_SIZE * i, sizeof(e));
    // The sums are made in DWORD, so two large WORDs cannot wrap past the limit. Odd lengths are
    // no whole UTF-16 units. One bad entry ahead of the match fails the whole lookup.
    if (static_cast<DWORD>(e.keyOffset) + e.keyBytes > limit ||
        static_cast<DWORD>(e.valueOffset) + e.valueBytes > limit || (e.keyBytes | e.valueBytes) & 1)
      return false;
    if (e.keyBytes != wanted.size() * 2) continue;
    std::u16string stored(e.keyBytes / 2, u'\0');
    // Built byte by byte, low byte first, so neither the alignment of the offset nor the byte
    // order of the machine matters.
    for (size_t c = 0; c < stored.size(); ++c)
      stored[c] = static_cast<char16_t>(list[e.keyOffset + 2 * c] | (list[e.keyOffset + 2 * c + 1] << 8));
    if (stored != wanted) continue;
    std::u16string text(e.valueBytes / 2, u'\0');
    for (size_t c = 0; c < text.size(); ++c)
      text[c] = static_cast<char16_t>(list[e.valueOffset + 2 * c] | (list[e.valueOffset + 2 * c + 1] << 8));
    *value = Utf16ToWide(text);
    // The first match wins; PropertyListAdd does not look for an existing key, so a later
    // duplicate is never returned.
    return true;
  }
  return false;
}
