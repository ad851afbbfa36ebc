// The driver's regions agree with an independent tool's used ranges for
// every file system of the generated machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace {

using Ranges = std::vector<std::pair<unsigned long long, unsigned long long>>;

// Neighbouring ranges joined.
Ranges Merge(Ranges in) {
  // Ranges are half-open and must come in ascending order, since only the last one put out is
  // looked at: 0-4 and 4-8 become 0-8, while 0-4 and 6-8 stay apart.
  Ranges out;
  for (const auto& r : in) {
    if (!out.empty() && out.back().second == r.first)
      out.back().second = r.second;
    else
      out.push_back(r);
  }
  return out;
}

// "partition N start S length L bytesPerBit B used a-b c-d ..."
bool DriverRanges(const std::string& output, int partition, unsigned long long* start, unsigned long long* length,
                  Ranges* ranges) {
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string word, unused;
    int number = 0;
    unsigned bytesPerBit = 0;
    // Error output is merged into the text, so lines of any other shape are passed over.
    if (!(words >> word >> number) || word != "partition" || number != partition) continue;
    // `unused` swallows the label in front of each value, the last being "used"; what remains on
    // the line is ranges.
    words >> unused >> *start >> unused >> *length >> unused >> bytesPerBit >> unused;
    while (words >> word) {
      size_t dash = word.find('-');
      ranges->push_back({std::stoull(word.substr(0, dash)), std::stoull(word.substr(dash + 1))});
    }
    return true;
  }
  return false;
}

// Reads a ddrescue-style map of hexadecimal position, size and status, keeping only the "+" lines:
// "0x1000 0x200 +" becomes 4096-4608. Comments and lines of fewer than three words are dropped.
Ranges DomainRanges(const std::string& mapText) {
  Ranges out;
  std::istringstream lines(mapText);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string pos, size, status;
    if (!(words >> pos >> size >> status) || status != "+") continue;
    unsigned long long p = std::stoull(pos, nullptr, 16), s = std::stoull(size, nullptr, 16);
    out.push_back({p, p + s});
  }
  return Merge(out);
}

// Cuts each partition out of the disk image with dd and lets partclone map the copy, so both sides
// count bytes from the partition's start.
TEST(BackupRegionsTest, DriverRegionsAgreeWithTheIndependentToolForEachFileSystem) {
  testsupport::TestMachine m("filesystems");
  ASSERT_TRUE(m.ok()) << m.output();
  const std::string driver = testsupport::BinaryDir() + "/tests/tools/trovex-driver";
  const testsupport::CommandResult regionsRun =
      testsupport::RunProgram({"env", "TROVEX_MACHINE=" + m.Description(), driver, "regions", "0"},
                              testsupport::Errors::kMerge);
  const std::string& regions = regionsRun.output;
  ASSERT_EQ(regionsRun.status, 0) << "build trovex-driver first\n" << regions;
  const struct {
    int partition;
    const char* tool;
    bool exact;  // FAT12 partitions are copied whole
    unsigned tail;  // bytes at the partition's end copied beyond the tool's ranges
  } cases[] = {{1, "fat", false, 0}, {2, "fat", true, 0},  {3, "fat", true, 0},
               // NTFS keeps its boot sector's copy in the partition's last sector.
               {4, "ntfs", true, 4096}, {5, "extfs", true, 0}, {6, "extfs", true, 0}, {7, "extfs", true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE("partition " + std::to_string(c.partition));
    unsigned long long start = 0, length = 0;
    Ranges ours;
    ASSERT_TRUE(DriverRanges(regions, c.partition, &start, &length, &ours)) << regions;
    const std::string part = m / "p.img", map = m / "p.map";
    testsupport::CommandResult cut =
        testsupport::RunProgram({"dd", "if=" + m.Image(0), "of=" + part, "bs=512", "skip=" + std::to_string(start / 512),
                                 "count=" + std::to_string(length / 512), "status=none"},
                                testsupport::Errors::kMerge);
    ASSERT_EQ(cut.status, 0) << cut.output;
    // The same file names serve every partition, so the old map goes first and cannot be taken for
    // this one's.
    std::filesystem::remove(map);
    testsupport::CommandResult made = testsupport::RunProgram(
        {std::string("partclone.") + c.tool, "-q", "-D", "-s", part, "-o", map}, testsupport::Errors::kMerge);
    ASSERT_EQ(made.status, 0) << made.output;
    std::ifstream in(map);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Ranges theirs = DomainRanges(text);
    // With no ranges the loop below would check nothing and pass.
    ASSERT_FALSE(theirs.empty()) << text;
    // The tail goes in last to keep the order Merge needs, and it joins the tool's final range
    // only if that ends exactly at length - tail.
    if (c.tail != 0) theirs = Merge([&] {
      Ranges with = theirs;
      with.push_back({length - c.tail, length});
      return with;
    }());
    // The driver may split a run that the tool gives as one, so its ranges are joined before they
    // are compared.
    if (c.exact) { EXPECT_EQ(Merge(ours), theirs); }
    // Whatever the file system, no used byte is left out.
    for (const auto& used : theirs) {
      bool covered = false;
      // A used range has to lie inside a single joined range: for 0-100, the pair 0-60 and 70-100
      // does not count as cover.
      for (const auto& r : Merge(ours)) covered |= r.first <= used.first && used.second <= r.second;
      EXPECT_TRUE(covered) << used.first << "-" << used.second;
    }
  }
}

}  // namespace
