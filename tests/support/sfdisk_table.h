// The independent oracle of the partition tests: what sfdisk --json says of a
// disk image, and the Windows view of it that the program's records must
// match (partition numbers, the running index, logical drives below their
// extended partition).
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace testsupport {

struct OraclePartition {
  int node = 0;  // the tool's partition number (logical drives from 5 on MBR)
  std::uint64_t start = 0, size = 0;
  std::string type, uuid, name;
};

struct OracleTable {
  std::string label, id;
  std::uint64_t firstLba = 0, lastLba = 0, sectorSize = 512;
  std::vector<OraclePartition> partitions;
};

inline int NodeNumber(const std::string& node) {
  size_t i = node.size();
  while (i > 0 && std::isdigit(static_cast<unsigned char>(node[i - 1]))) --i;
  return std::atoi(node.c_str() + i);
}

inline std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// An empty table (no label) when sfdisk finds none.
inline OracleTable SfdiskTable(const std::string& image) {
  OracleTable t;
  auto j = nlohmann::json::parse(RunProgram({"sfdisk", "--json", image}, Errors::kDiscard).output, nullptr, false);
  if (j.is_discarded() || !j.contains("partitiontable")) return t;
  auto& pt = j["partitiontable"];
  t.label = pt.value("label", "");
  t.id = Upper(pt.value("id", ""));
  t.firstLba = pt.value("firstlba", 0ull);
  t.lastLba = pt.value("lastlba", 0ull);
  t.sectorSize = pt.value("sectorsize", 512ull);
  for (auto& p : pt["partitions"]) {
    OraclePartition o;
    o.node = NodeNumber(p.value("node", ""));
    o.start = p.value("start", 0ull);
    o.size = p.value("size", 0ull);
    o.type = Upper(p.value("type", ""));
    o.uuid = Upper(p.value("uuid", ""));
    o.name = p.value("name", "");
    t.partitions.push_back(o);
  }
  return t;
}

inline bool IsExtendedType(const std::string& type) { return type == "5" || type == "F" || type == "85"; }

// One partition as Windows and the program number it.
struct OracleRecord {
  bool extended = false, logical = false;
  std::uint64_t start = 0, size = 0;  // bytes
  std::string type;
  std::uint32_t number = 0;  // Windows' partition number: 0 for an extended partition
  std::uint32_t index = 0;   // the running index, extended partitions included
  std::vector<OracleRecord> children;
};

// The top-level records with their logical drives. Windows numbers the
// primaries in slot order and then the logical drives in chain order; the
// running index counts the top level in start order (as the storage layer
// walks a disk) or in slot order (as a layout read from an image is listed),
// each extended partition followed by its logical drives.
inline std::vector<OracleRecord> OracleRecords(const OracleTable& t, bool indexByStart) {
  std::vector<OracleRecord> top, logicals;
  std::uint32_t number = 0;
  for (const OraclePartition& p : t.partitions) {
    OracleRecord r;
    r.start = p.start * t.sectorSize;
    r.size = p.size * t.sectorSize;
    r.type = p.type;
    r.extended = t.label == "dos" && IsExtendedType(p.type);
    r.logical = t.label == "dos" && p.node >= 5;
    r.number = r.extended ? 0 : ++number;
    (r.logical ? logicals : top).push_back(r);
  }
  if (indexByStart)
    std::stable_sort(top.begin(), top.end(), [](const OracleRecord& a, const OracleRecord& b) { return a.start < b.start; });
  std::uint32_t index = 0;
  for (OracleRecord& r : top) {
    r.index = ++index;
    if (!r.extended) continue;
    for (OracleRecord l : logicals) {
      l.index = ++index;
      r.children.push_back(l);
    }
  }
  return top;
}

}  // namespace testsupport
