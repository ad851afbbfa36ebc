// Reads a GNU compiled message catalog (.mo) as msgfmt writes it, for tests
// that check the catalogs compiled into the program. Bounds are checked: a
// damaged catalog reads as not ok.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "resources/resources.h"

namespace uitest {

struct MoCatalog {
  bool ok = false;
  uint32_t revision = 0;
  uint32_t count = 0;
  uint32_t keysOffset = 0;
  uint32_t valuesOffset = 0;
  uint32_t hashSize = 0;
  uint32_t hashOffset = 0;
  std::map<std::string, std::string> entries;  // key → translation; "" is the header

  bool headerOnly() const { return entries.size() == 1 && entries.count("") == 1; }
  std::string header() const {
    auto it = entries.find("");
    return it == entries.end() ? std::string() : it->second;
  }
};

inline MoCatalog ReadMoCatalog(const unsigned char* data, size_t size) {
  MoCatalog catalog;
  auto word = [&](size_t at, uint32_t* out) {
    if (at > size || size - at < 4) return false;
    *out = uint32_t(data[at]) | uint32_t(data[at + 1]) << 8 | uint32_t(data[at + 2]) << 16 |
           uint32_t(data[at + 3]) << 24;
    return true;
  };
  auto text = [&](size_t table, uint32_t index, std::string* out) {
    uint32_t length = 0, offset = 0;
    if (!word(table + size_t(index) * 8, &length) || !word(table + size_t(index) * 8 + 4, &offset)) return false;
    if (offset > size || size - offset < size_t(length) + 1 || data[offset + length] != 0) return false;
    out->assign(reinterpret_cast<const char*>(data + offset), length);
    return true;
  };
  uint32_t magic = 0;
  if (!word(0, &magic) || magic != 0x950412de) return catalog;
  if (!word(4, &catalog.revision) || !word(8, &catalog.count) || !word(12, &catalog.keysOffset) ||
      !word(16, &catalog.valuesOffset) || !word(20, &catalog.hashSize) || !word(24, &catalog.hashOffset)) {
    return catalog;
  }
  for (uint32_t i = 0; i < catalog.count; ++i) {
    std::string key, value;
    if (!text(catalog.keysOffset, i, &key) || !text(catalog.valuesOffset, i, &value)) return catalog;
    catalog.entries.emplace(std::move(key), std::move(value));
  }
  catalog.ok = catalog.entries.size() == catalog.count;
  return catalog;
}

// The catalog compiled into the program under a resource name; not ok when
// there is none.
inline MoCatalog EmbeddedCatalog(const char* name) {
  TrxResource resource{};
  if (!TrxFindResource(name, &resource)) return {};
  return ReadMoCatalog(resource.data, resource.size);
}

}  // namespace uitest
