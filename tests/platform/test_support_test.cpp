// The shared test support: folders that go with their contents, tools run
// with their arguments untouched, and machine copies that a test may spoil
// without touching the next test's.
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace {

using testsupport::CommandResult;
using testsupport::RunProgram;
using testsupport::RunShell;
using testsupport::ShellQuote;
using testsupport::TempFolder;
using testsupport::TestMachine;

TEST(TestSupport, TempFolderGoesWithItsContents) {
  // Declared outside the inner block so the path outlives the folder object and can be looked up
  // after its destructor has run.
  std::string kept;
  {
    TempFolder folder("support");
    ASSERT_TRUE(folder.ok());
    kept = folder.path();
    std::filesystem::create_directories(folder / "a/b");
    std::ofstream(folder / "a/b/file") << "x";
    EXPECT_EQ(folder.File("a"), Utf8ToWide(folder.path() + "/a"));
    EXPECT_EQ(folder.File(L"a"), folder.File("a"));
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(TestSupport, TempFolderUnderAGivenBaseIsPrivateAndGoes) {
  TempFolder base("base");
  ASSERT_TRUE(base.ok());
  std::string kept;
  {
    TempFolder folder("inner", base.path());
    ASSERT_TRUE(folder.ok());
    kept = folder.path();
    EXPECT_EQ(std::filesystem::path(kept).parent_path().string(), base.path());
    struct stat info {};
    ASSERT_EQ(stat(kept.c_str(), &info), 0);
    // The mask keeps the nine permission bits; 0700 gives the owner full access and leaves group
    // and others none.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    std::ofstream(folder / "file") << "x";
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
  // "missing" was never created under base, so no folder can be made there and ok() is false.
  EXPECT_FALSE(TempFolder("inner", base / "missing").ok());
}

TEST(TestSupport, ArgumentsReachTheProgramVerbatim) {
  // Both kinds of quotes, a variable, backticks and shell operators: a shell reading this text
  // unquoted would change it.
  const std::string odd = "it's a \"b\" $HOME `x` ;|&*";
  CommandResult r = RunProgram({"printf", "%s|%s", odd, ""});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, odd + "|");
  EXPECT_EQ(RunShell("printf %s " + ShellQuote(odd)), odd);
}

TEST(TestSupport, StatusFolderAndErrorStream) {
  TempFolder folder;
  CommandResult r = RunProgram({"sh", "-c", "pwd; echo oops >&2; exit 3"}, testsupport::Errors::kInherit, folder.path());
  EXPECT_EQ(r.status, 3);
  // canonical() resolves links in the temporary path, so it can be compared with what pwd prints.
  // The inherited error stream keeps "oops" out of the output.
  EXPECT_EQ(r.output, std::filesystem::canonical(folder.path()).string() + "\n");
  r = RunProgram({"sh", "-c", "echo oops >&2"}, testsupport::Errors::kMerge);
  EXPECT_EQ(r.output, "oops\n");
  // A program that cannot be started gives -1, which no exit status (0 to 255) can be.
  EXPECT_EQ(RunProgram({"/nonexistent/program"}).status, -1);
  int status = 0;
  RunShell("exit 5", &status);
  EXPECT_EQ(status, 5);
  // The partition tools are found though they live in sbin.
  EXPECT_EQ(RunShell("command -v sfdisk >/dev/null", &status), "");
  EXPECT_EQ(status, 0);
}

TEST(TestSupport, MachinesAreBuiltOnceAndCopiedPerTest) {
  const testsupport::MachineBuild& shared = testsupport::SharedMachine("minimal");
  ASSERT_TRUE(shared.ok) << shared.output;
  // Comparing addresses shows that the second call hands back the same build.
  EXPECT_EQ(&testsupport::SharedMachine("minimal"), &shared);
  const auto before = std::filesystem::last_write_time(shared.folder + "/disk0.img");

  TestMachine a("minimal"), b("minimal");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a.Folder(), b.Folder());
  const std::vector<std::uint8_t> mbr = b.Bytes(0, 0, 512);
  EXPECT_EQ(mbr[510], 0x55);
  EXPECT_EQ(mbr[511], 0xAA);
  {
    // Opening with in and out together keeps the image's contents; out alone would empty it. The
    // block closes the stream, so the two bytes are written out before a.Bytes reads the file.
    std::fstream spoil(a.Image(0), std::ios::in | std::ios::out | std::ios::binary);
    spoil.seekp(510);
    // The length is given because the text starts with a null byte and would count as empty
    // otherwise.
    spoil.write("\0\0", 2);
  }
  EXPECT_EQ(a.Bytes(0, 510, 2), (std::vector<std::uint8_t>{0, 0}));
  EXPECT_EQ(b.Bytes(0, 0, 512), mbr);
  EXPECT_EQ(std::filesystem::last_write_time(shared.folder + "/disk0.img"), before);
  // The copy stays sparse: a 32 MiB disk takes far less room.
  struct stat st {};
  ASSERT_EQ(stat(b.Image(0).c_str(), &st), 0);
  // st_blocks counts units of 512 bytes. The limit of 16 MiB is half the file's nominal size,
  // which the next check confirms.
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 16u << 20);
  EXPECT_EQ(std::filesystem::file_size(b.Image(0)), 32u << 20);
  EXPECT_EQ(b.Present(), 0u);
  EXPECT_EQ(GetMachineDiskCount(), 2u);
}

TEST(TestSupport, APresentedMachineIsTakenBackWithIt) {
  {
    TestMachine m("gpt", testsupport::Presented::kYes);
    ASSERT_TRUE(m.ok()) << m.output();
    EXPECT_EQ(GetMachineDiskCount(), 1u);
    EXPECT_TRUE(m.Exists("machine.json"));
    EXPECT_FALSE(m.Exists("none"));
  }
  // Leaving the block destroys the machine, and its description goes with it: the count falls from
  // 1 to 0.
  EXPECT_EQ(GetMachineDiskCount(), 0u);
}

}  // namespace
