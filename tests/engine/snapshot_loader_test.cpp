// The plug-in loader and the creator factory: only files that nobody but
// root (or, in tests not run as root, this user) could have changed are
// loaded; load failures leave nothing loaded; creators are counted and the
// library finalized when the last comes back.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "engine/creator_factory.h"
#include "engine/support/snapshot_plugin.h"
#include "platform/errors.h"
#include "platform/library.h"
#include "platform/strings.h"
#include "support/test_support.h"

namespace {

using testsupport::RunProgram;

std::wstring Wide(const std::string& s) { return Utf8ToWide(s); }

// Copies the plug-in to `to`, then changes the copy as the arguments say
// (chmod MODE, or chown OWNER).
bool CopyThen(const std::string& from, const std::string& to, const std::string& tool, const std::string& arg) {
  return RunProgram({"cp", from, to}).ok() && RunProgram({tool, arg, to}).ok();
}

TEST(SnapshotLoaderTest, RefusesPathsOthersCouldChange) {
  TrustedPluginCopy copy;
  ASSERT_TRUE(copy.ok());
  const std::string file = copy.folder() + "/trovex_fake_creator.so";
  const std::string open = copy.folder() + "/open";
  ASSERT_EQ(0, mkdir(open.c_str(), 0755));
  ASSERT_EQ(0, chmod(open.c_str(), 0777));
  ASSERT_TRUE(CopyThen(file, open + "/lib.so", "chmod", "755"));
  ASSERT_TRUE(CopyThen(file, copy.folder() + "/gw.so", "chmod", "775"));
  // A sticky folder open to all is safe on the way only when it is root's.
  const std::string sticky = copy.folder() + "/sticky";
  ASSERT_EQ(0, mkdir(sticky.c_str(), 0755));
  ASSERT_EQ(0, chmod(sticky.c_str(), 01777));
  ASSERT_TRUE(CopyThen(file, sticky + "/lib.so", "chmod", "755"));
  const DWORD stickyResult = geteuid() == 0 ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
  // A link from a trusted folder to a file in an open one is judged by where it leads.
  ASSERT_EQ(0, symlink((open + "/lib.so").c_str(), (copy.folder() + "/link.so").c_str()));
  struct Case {
    std::wstring path;
    DWORD error;
  } cases[] = {
      {L"trovex_fake_creator.so", ERROR_BAD_PATHNAME},
      {Wide(copy.folder() + "/missing.so"), ERROR_MOD_NOT_FOUND},
      {Wide(copy.folder() + "/gw.so"), ERROR_ACCESS_DENIED},
      {Wide(open + "/lib.so"), ERROR_ACCESS_DENIED},
      {Wide(copy.folder() + "/link.so"), ERROR_ACCESS_DENIED},
      {L"/tmp/../tmp/x.so", ERROR_MOD_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(nullptr, LoadLibraryW(c.path.c_str()));
    EXPECT_EQ(c.error, GetLastError()) << WideToUtf8(c.path);
  }
  if (geteuid() == 0) {
    // Owned by someone else: refused even though nobody else may write it.
    ASSERT_TRUE(CopyThen(file, copy.folder() + "/other.so", "chown", "65534"));
    SetLastError(0);
    EXPECT_EQ(nullptr, LoadLibraryW(Wide(copy.folder() + "/other.so").c_str()));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  }
  SetLastError(0);
  HMODULE inSticky = LoadLibraryW(Wide(sticky + "/lib.so").c_str());
  EXPECT_EQ(stickyResult, GetLastError());
  EXPECT_EQ(stickyResult == ERROR_SUCCESS, inSticky != nullptr);
  if (inSticky != nullptr) {
    EXPECT_TRUE(FreeLibrary(inSticky));
  }
  // Above the copy: /tmp, root's and sticky; the copy's own folder is closed.
  HMODULE module = LoadLibraryW(copy.path().c_str());
  ASSERT_NE(nullptr, module);
  EXPECT_NE(nullptr, GetProcAddress(module, "GetCreator"));
  SetLastError(0);
  EXPECT_EQ(nullptr, GetProcAddress(module, "NoSuchExport"));
  EXPECT_EQ(ERROR_PROC_NOT_FOUND, GetLastError());
  EXPECT_TRUE(FreeLibrary(module));
  SetLastError(0);
  EXPECT_FALSE(FreeLibrary(module));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST(SnapshotLoaderTest, LoadFailuresLeaveNothingLoaded) {
  TrustedPluginCopy good;
  TrustedPluginCopy noEntry("trovex_fake_creator_noentry.so");
  ASSERT_TRUE(good.ok() && noEntry.ok());
  {
    CCreatorFactory factory(L"FakeCreator", Wide(good.folder() + "/missing.so"));
    EXPECT_EQ(nullptr, factory.GetCreator(false));
    EXPECT_EQ(ERROR_MOD_NOT_FOUND, factory.GetLoadError());
    EXPECT_FALSE(factory.IsLoaded());
  }
  {
    CCreatorFactory factory(L"FakeCreator", noEntry.path());
    EXPECT_EQ(nullptr, factory.GetCreator(false));
    EXPECT_EQ(ERROR_PROC_NOT_FOUND, factory.GetLoadError());
    EXPECT_FALSE(factory.IsLoaded());
  }
  struct Case {
    const char16_t* name;
    bool broken;
  } cases[] = {{u"SomeOtherCreator", false}, {u"FakeCreator", true}, {u"", false}};
  for (const Case& c : cases) {
    FakeCreatorConfig config;
    config.name = c.name;
    config.brokenRecord = c.broken;
    ASSERT_TRUE(SetupFakeCreator(good.path(), config));
    CCreatorFactory factory(L"FakeCreator", good.path());
    EXPECT_EQ(nullptr, factory.GetCreator(false));
    EXPECT_FALSE(factory.IsLoaded());
    // Initialized and finalized again: the library is left as found.
    const FakeCreatorCounters counters = ReadFakeCreatorCounters(good.path());
    EXPECT_EQ(counters.initializeCalls, counters.finalizeCalls);
  }
}

TEST(SnapshotLoaderTest, CreatorsAreCountedAndTheLastOneFinalizes) {
  TrustedPluginCopy copy;
  ASSERT_TRUE(copy.ok());
  ASSERT_TRUE(SetupFakeCreator(copy.path(), FakeCreatorConfig{}));
  CCreatorFactory factory(L"FakeCreator", copy.path());
  CVolumeSnapCreator* first = factory.GetCreator(true);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(L"FakeCreator", first->GetName());
  CVolumeSnapCreator* second = factory.GetCreator(true);
  EXPECT_EQ(first, second);
  EXPECT_EQ(2u, factory.GetReferenceCount());
  EXPECT_EQ(1, ReadFakeCreatorCounters(copy.path()).initializeCalls);

  CCreatorFactory other(L"FakeCreator", copy.path());
  EXPECT_FALSE(other.PutCreator(first));
  EXPECT_TRUE(factory.PutCreator(first));
  EXPECT_TRUE(factory.IsLoaded());
  EXPECT_EQ(0, ReadFakeCreatorCounters(copy.path()).finalizeCalls);
  EXPECT_TRUE(factory.PutCreator(second));
  EXPECT_FALSE(factory.IsLoaded());
  EXPECT_EQ(0u, factory.GetReferenceCount());
  EXPECT_EQ(1, ReadFakeCreatorCounters(copy.path()).finalizeCalls);
}

}  // namespace
