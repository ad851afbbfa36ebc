// The resources compiled into the program: every picture of resources/pictures
// and every compiled catalog is inside it byte for byte, under its name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "resources/resources.h"
#include "support/build_trees.h"

namespace {

// Checks the resources embedded in the program against the files they were built from. The
// expected list is gathered at run time from the source and build trees, then each name is looked
// up with TrxFindResource and its bytes are compared with the file on disk. Further tests look at
// the header of the compiled catalogs, at names in other letter cases, and at look-ups that must
// fail without changing the caller's result.
std::vector<unsigned char> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Copies the block into a vector, so that one comparison with ReadFile covers both length and
// content.
std::vector<unsigned char> Bytes(const TrxResource& resource) {
  return std::vector<unsigned char>(resource.data, resource.data + resource.size);
}

struct Source {
  std::string name;
  std::filesystem::path file;
};

// What the build promises to embed: pictures under their stems, catalogs
// compiled by msgfmt under their upper-cased stems.
std::vector<Source> ExpectedResources() {
  std::vector<Source> expected;
  for (const auto& entry : std::filesystem::directory_iterator(testsupport::SourceDir() + "/resources/pictures")) {
    if (entry.is_regular_file()) expected.push_back({entry.path().stem().string(), entry.path()});
  }
  for (const auto& entry : std::filesystem::directory_iterator(testsupport::SourceDir() + "/resources")) {
    if (entry.path().extension() != ".po") continue;
    std::string name = entry.path().stem().string();
    // The lambda takes unsigned char because std::toupper is undefined for negative values, which
    // a plain char may hold. A file trovex_zh_cn.po gives the name TROVEX_ZH_CN, while its .mo
    // file keeps the lower-case stem.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    expected.push_back({name, std::filesystem::path(testsupport::BinaryDir() + "/resources") /
                                  (entry.path().stem().string() + ".mo")});
  }
  return expected;
}

TEST(Resources, EveryPictureAndCatalogIsEmbeddedByteForByte) {
  const std::vector<Source> expected = ExpectedResources();
  // With an empty list the loop below would pass without checking anything.
  ASSERT_FALSE(expected.empty());
  for (const Source& source : expected) {
    SCOPED_TRACE(source.name);
    TrxResource resource{};
    ASSERT_TRUE(TrxFindResource(source.name.c_str(), &resource));
    EXPECT_EQ(Bytes(resource), ReadFile(source.file));
  }
}

TEST(Resources, CatalogsAreCompiledMessageCatalogs) {
  for (const char* name : {"TROVEX_ZH_CN", "TROVEX_ZH_TW"}) {
    SCOPED_TRACE(name);
    TrxResource resource{};
    ASSERT_TRUE(TrxFindResource(name, &resource));
    // A .mo header is seven 4-byte fields, 28 bytes; this also guards the indexing below.
    ASSERT_GE(resource.size, 28u);
    // The little-endian magic number of a GNU .mo file, revision 0.
    EXPECT_EQ(resource.data[0], 0xde);
    EXPECT_EQ(resource.data[1], 0x12);
    EXPECT_EQ(resource.data[2], 0x04);
    EXPECT_EQ(resource.data[3], 0x95);
    // The OR of the four bytes is 0 only if each of them is 0.
    EXPECT_EQ(resource.data[4] | resource.data[5] | resource.data[6] | resource.data[7], 0);
  }
}

TEST(Resources, NamesIgnoreCase) {
  TrxResource upper{}, lower{}, mixed{};
  ASSERT_TRUE(TrxFindResource("TROVEX_ZH_CN", &upper));
  ASSERT_TRUE(TrxFindResource("trovex_zh_cn", &lower));
  ASSERT_TRUE(TrxFindResource("trovex_zh_CN", &mixed));
  // Pointers are compared, not contents: every spelling must lead to the same embedded block.
  EXPECT_EQ(upper.data, lower.data);
  EXPECT_EQ(upper.data, mixed.data);
  EXPECT_EQ(upper.size, mixed.size);
}

TEST(Resources, UnknownNamesAndNullArgumentsFindNothing) {
  // The size 9 is a marker that the failed look-ups below must leave in place.
  TrxResource resource{reinterpret_cast<const unsigned char*>("untouched"), 9};
  for (const char* name : {"", "TROVEX_ZH", "TROVEX_ZH_CN_", "TROVEX_ZH_CN.mo", "BMP_NO_SUCH_PICTURE"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(TrxFindResource(name, &resource));
    EXPECT_EQ(resource.size, 9u) << "a failed look-up must leave the result alone";
  }
  EXPECT_FALSE(TrxFindResource(nullptr, &resource));
  EXPECT_FALSE(TrxFindResource("TROVEX_ZH_CN", nullptr));
}

}  // namespace
