// The crash report: its path, its once-per-process rule, its UTF-16LE text
// and buffered writes, how it creates its file, and a real fault in a named
// thread of a child process.
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "platform/crash.h"
#include "platform/files.h"
#include "platform/strings.h"
#include "storage/crash_report.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Tests the crash report from its file name to a real fault in a child process. Most tests pass a
// hand-built exception record to RecordExceptionInfo and then read the file back as UTF-16LE;
// others drive the text writer alone, with a sink that collects its writes. A report is written
// once per process, so a test that expects a second one must call ResetCrashReportForTest first.
// The pretended executable path has to be set before the process facts are captured, since the
// report is named after it.
std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The report as text; fails the test unless it starts with the UTF-16LE mark.
std::wstring ReadReport(const fs::path& path) {
  const std::string bytes = ReadBytes(path);
  EXPECT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(bytes.size() % 2, 0u);
  // The checks above do not stop the function, and with fewer than two bytes the unsigned
  // subtraction below would wrap around.
  if (bytes.size() < 2) return L"";
  return Utf16LeToWide(bytes.data() + 2, (bytes.size() - 2) / 2);
}

// Gives each test its own folder and a pretended executable in it, so that reports land there and
// not beside the test program.
class CrashReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = folder_.path();
    executable_ = dir_ / "trovex";
    SetModuleFileNameForTest(Utf8ToWide(executable_.string()).c_str());
    CaptureCrashProcessFacts();
    ResetCrashReportForTest();
  }
  // Undoes SetUp in the same order, so that later tests start without the pretended name and with
  // the once-only rule reset.
  void TearDown() override {
    SetModuleFileNameForTest(nullptr);
    CaptureCrashProcessFacts();
    ResetCrashReportForTest();
  }

  fs::path Report() const { return dir_ / "trovex.dmp.log"; }

  // Calls the handler directly with a made-up record, so no fault takes place and the test carries
  // on. As in a Windows access violation, the first parameter is 1 for a write and 0 for a read,
  // and the second is the address.
  LONG Raise(DWORD code, bool write = false, ULONG_PTR address = 0, const WCHAR* thread = L"ImageTask") {
    EXCEPTION_RECORD record{};
    record.ExceptionCode = code;
    record.NumberParameters = 2;
    record.ExceptionInformation[0] = write ? 1 : 0;
    record.ExceptionInformation[1] = address;
    CONTEXT context{};
    EXCEPTION_POINTERS pointers{&record, &context};
    return RecordExceptionInfo(&pointers, thread);
  }

  testsupport::TempFolder folder_{"crash"};
  fs::path dir_;
  fs::path executable_;
};

TEST(CrashReportPath, FollowsTheExecutablesName) {
  const struct {
    const WCHAR* executable;
    const WCHAR* report;
  } cases[] = {
      {L"/opt/trovex/trovex", L"/opt/trovex/trovex.dmp.log"},
      {L"/opt/trovex/trovex.exe", L"/opt/trovex/trovex.dmp.log"},
      {L"/opt/trovex.d/trovex", L"/opt/trovex.d/trovex.dmp.log"},
      {L"C:\\Program Files\\Trovex\\trovex.exe", L"C:\\Program Files\\Trovex\\trovex.dmp.log"},
  };
  // Only an extension of the file name is replaced: the dot in the folder trovex.d stays, and a
  // name without an extension simply gains .dmp.log.
  for (const auto& c : cases) {
    WCHAR out[MAX_PATH];
    ASSERT_TRUE(MakeCrashReportPath(c.executable, out, MAX_PATH));
    EXPECT_EQ(std::wstring(out), c.report);
  }
  WCHAR small[16];
  // The path alone has 18 characters and cannot fit into 16. An empty name is refused as well.
  EXPECT_FALSE(MakeCrashReportPath(L"/opt/trovex/trovex", small, 16));
  EXPECT_FALSE(MakeCrashReportPath(L"", small, 16));
}

TEST_F(CrashReportTest, ConsoleBreaksWriteNothingAndKeepTheFlag) {
  EXPECT_EQ(Raise(DBG_CONTROL_C), EXCEPTION_CONTINUE_SEARCH);
  EXPECT_EQ(Raise(DBG_CONTROL_BREAK), EXCEPTION_CONTINUE_SEARCH);
  EXPECT_FALSE(fs::exists(Report()));
  // The two breaks did not use up the single report, so this exception still gets one.
  EXPECT_EQ(Raise(EXCEPTION_INT_DIVIDE_BY_ZERO), EXCEPTION_CONTINUE_SEARCH);
  EXPECT_TRUE(fs::exists(Report()));
}

TEST_F(CrashReportTest, OnlyTheFirstExceptionWritesAReport) {
  EXPECT_EQ(Raise(EXCEPTION_ACCESS_VIOLATION, false, 0x20, L"PushThread"), EXCEPTION_CONTINUE_SEARCH);
  ASSERT_TRUE(fs::exists(Report()));
  // With the first report removed, a file found afterwards could only come from the second
  // exception.
  fs::remove(Report());
  EXPECT_EQ(Raise(EXCEPTION_ACCESS_VIOLATION, false, 0x30, L"PollThread"), EXCEPTION_CONTINUE_SEARCH);
  EXPECT_FALSE(fs::exists(Report()));
}

TEST_F(CrashReportTest, ReportNamesThreadFaultMachineAndModules) {
  Raise(EXCEPTION_ACCESS_VIOLATION, true, 0x00007F12DEADBEEFull, L"Thread worker");
  const std::wstring text = ReadReport(Report());
  // Every line ends in CR LF.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\n') { ASSERT_TRUE(i > 0 && text[i - 1] == L'\r') << i; }
  }
  const std::wregex threadLine(LR"(^Exception handler called in thread "Thread worker", id: \d+\.\r\n)");
  EXPECT_TRUE(std::regex_search(text, threadLine)) << WideToUtf8(text.substr(0, 200));
  // The pattern takes even seconds only: 14:05:32 matches, 14:05:33 does not.
  EXPECT_TRUE(std::regex_search(text, std::wregex(LR"(\r\nError occurred at \d+/\d+/\d{4} \d\d:\d\d:\d[02468]\.\r\n)")));
  // The user the process runs as.
  const passwd* account = getpwuid(geteuid());
  // getpwuid returns null for a user without an entry, so the test stops here before it reads the
  // name.
  ASSERT_NE(account, nullptr);
  EXPECT_NE(text.find(Utf8ToWide(executable_.string()) + L", run by " + Utf8ToWide(account->pw_name) + L".\r\n"),
            std::wstring::npos);
  EXPECT_TRUE(std::regex_search(text, std::wregex(LR"(\r\n\d+ processor\(s\), type \d+\.\r\n)")));
  EXPECT_TRUE(std::regex_search(text, std::wregex(LR"(\r\n\d+% memory in use\.\r\n)")));
  for (const WCHAR* memory : {L" MBytes physical memory.\r\n", L" MBytes physical memory free.\r\n",
                              L" MBytes paging file.\r\n", L" MBytes paging file free.\r\n",
                              L" MBytes user address space.\r\n", L" MBytes user address space free.\r\n"}) {
    EXPECT_NE(text.find(memory), std::wstring::npos) << WideToUtf8(memory);
  }
  EXPECT_NE(text.find(L"Write to location 00007f12deadbeef caused an access violation.\r\n"), std::wstring::npos);

  // The test program itself is one of the modules.
  EXPECT_NE(text.find(L"Module 1\r\n"), std::wstring::npos);
  // Resolves the link to the real path of the running program, the form in which the module list
  // shows it.
  const std::wstring self = Utf8ToWide(fs::canonical("/proc/self/exe").string());
  // The line break in front and the next line behind make this match a whole path line in the
  // module list.
  const size_t selfAt = text.find(L"\r\n" + self + L"\r\nImage Base: 0x");
  ASSERT_NE(selfAt, std::wstring::npos);
  const std::wregex moduleBlock(
      LR"(Image Base: 0x[0-9a-f]{16}  Image Size: 0x[0-9a-f]{8,}\r\nChecksum:   0x[0-9a-f]{8}  Time Stamp: 0x[0-9a-f]{8}\r\n)"
      LR"(File Size:  \d+ *  File Time:  \d+/\d+/\d{4} \d\d:\d\d:\d\d\r\nVersion Information:\r\n)");
  // The search is limited to 600 characters from this module's path, which keeps it close to its
  // own block.
  EXPECT_TRUE(std::regex_search(text.substr(selfAt, 600), moduleBlock)) << WideToUtf8(text.substr(selfAt, 600));

  const std::wstring end = L"\r\n===== [end of trovex.dmp.log] =====\r\n";
  // Guards the subtraction below, which would wrap around for a shorter text.
  ASSERT_GE(text.size(), end.size());
  EXPECT_EQ(text.substr(text.size() - end.size()), end);
}

TEST_F(CrashReportTest, ReadFaultAndOtherExceptionsShowNoWriteLine) {
  Raise(EXCEPTION_ACCESS_VIOLATION, false, 0x10);
  EXPECT_NE(ReadReport(Report()).find(L"Read from location 0000000000000010 caused"), std::wstring::npos);
  ResetCrashReportForTest();
  // The record carries a write flag and an address here too, but they have that meaning only for
  // an access violation, so the report must not mention them.
  Raise(EXCEPTION_ILLEGAL_INSTRUCTION, true, 0x10);
  EXPECT_EQ(ReadReport(Report()).find(L"caused an access violation"), std::wstring::npos);
}

TEST_F(CrashReportTest, FileIsPrivateReplacedAndNeverReachedThroughALink) {
  {
    std::ofstream old(Report(), std::ios::binary);
    // The old file is made much longer than a report, so that leftovers would show if it were
    // overwritten without being emptied.
    old << std::string(100000, 'o');
  }
  fs::permissions(Report(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
  Raise(EXCEPTION_ACCESS_VIOLATION);
  // The old file was readable by group and others; the report must end up readable and writable by
  // its owner alone.
  EXPECT_EQ(fs::status(Report()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string bytes = ReadBytes(Report());
  EXPECT_EQ(bytes.find("oooo"), std::string::npos);  // old content gone
  EXPECT_LT(bytes.size(), 100000u);

  // A link planted at the report's place is not followed.
  fs::remove(Report());
  const fs::path target = dir_ / "victim";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, Report());
  // Without the reset the once-only rule would suppress the report, and the target would stay
  // intact for the wrong reason.
  ResetCrashReportForTest();
  Raise(EXCEPTION_ACCESS_VIOLATION);
  EXPECT_EQ(ReadBytes(target), "keep");
}

// A pipe at the report's name neither holds the crashing process nor takes
// the report; a folder open to other users gets no report at all.
TEST_F(CrashReportTest, NeitherAPipeNorAFolderOpenToOthersTakesTheReport) {
  EXPECT_TRUE(testsupport::ReturnsDespitePlantedPipe(Report().string(), [&] { Raise(EXCEPTION_ACCESS_VIOLATION); }));
  EXPECT_TRUE(fs::is_fifo(Report()));
  fs::remove(Report());
  fs::permissions(dir_, fs::perms(0777));
  // The reset leaves the folder's mode as the only reason for the missing report.
  ResetCrashReportForTest();
  Raise(EXCEPTION_ACCESS_VIOLATION);
  EXPECT_FALSE(fs::exists(Report()));
  fs::permissions(dir_, fs::perms(0700));
}

TEST_F(CrashReportTest, MissingFolderWritesNothing) {
  SetModuleFileNameForTest(Utf8ToWide((dir_ / "gone" / "trovex").string()).c_str());
  CaptureCrashProcessFacts();
  EXPECT_EQ(Raise(EXCEPTION_ACCESS_VIOLATION), EXCEPTION_CONTINUE_SEARCH);
  // The missing folder must not be created for the sake of the report.
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
}

// Stands in for the file write. The sink is a plain function without a user argument, so the
// writes are kept in a static list that each test must clear first.
struct CapturedWrites {
  static std::vector<std::string> writes;
  static BOOL Sink(HANDLE, LPCVOID data, DWORD length) {
    // Copies the bytes, one entry per call, so that the tests can check the size of each write as
    // well as the whole.
    writes.emplace_back(static_cast<const char*>(data), length);
    return TRUE;
  }
};
std::vector<std::string> CapturedWrites::writes;

TEST(CrashReportText, LongTextReachesTheFileWholeInSeveralWrites) {
  CapturedWrites::writes.clear();
  auto text = std::make_unique<CReportText>(nullptr, CapturedWrites::Sink);
  std::wstring expected;
  // Forty lines of 302 characters make 12080, and the changing letter would reveal a lost or
  // swapped piece.
  for (int i = 0; i < 40; ++i) {
    const std::wstring line = std::wstring(300, static_cast<WCHAR>(L'a' + i % 26)) + L"\r\n";
    text->WriteReportText(L"%s", line);
    expected += line;
  }
  // A character outside the 16-bit range takes a surrogate pair.
  text->WriteReportText(L"%s", L"\U0001F600");
  expected += L"\U0001F600";
  text->Flush();
  ASSERT_GE(CapturedWrites::writes.size(), 2u);
  std::string all;
  for (const std::string& w : CapturedWrites::writes) {
    // An odd size would mean that a write had split a 16-bit unit.
    EXPECT_EQ(w.size() % 2, 0u);
    // The buffer is emptied once it passes its mark, so it can hold at most the mark and one more
    // call, at two bytes a character, with one unit to spare.
    EXPECT_LE(w.size(), 2 * (CReportText::kFlushAbove + CReportText::kCallChars) + 2);
    all += w;
  }
  // The expected text has 12081 characters where the last one fits a single WCHAR, which gives
  // 24164 bytes. There is no byte order mark, as the writer does not add one by itself.
  EXPECT_EQ(all.size(), 2 * expected.size() + 2);  // the surrogate pair adds one unit
  EXPECT_EQ(Utf16LeToWide(all.data(), all.size() / 2), expected);
  // The first write came once the buffer had passed its mark.
  EXPECT_GT(CapturedWrites::writes[0].size(), 2 * CReportText::kFlushAbove);
}

TEST(CrashReportText, OnePieceIsCutAt1023Characters) {
  CapturedWrites::writes.clear();
  auto text = std::make_unique<CReportText>(nullptr, CapturedWrites::Sink);
  text->WriteReportText(L"%s", std::wstring(5000, L'x'));
  text->Flush();
  ASSERT_EQ(CapturedWrites::writes.size(), 1u);
  // Of the 5000 characters, 1023 are kept and the rest is dropped, not carried into a second
  // write: 2046 bytes in all.
  EXPECT_EQ(CapturedWrites::writes[0].size(), 2u * 1023);
}

TEST_F(CrashReportTest, FaultInANamedThreadOfAChildWritesItsReport) {
  // The overflow case expects only the end of its line, because the faulting stack address is not
  // known beforehand.
  const struct {
    const char* thread;
    const char* mode;
    const WCHAR* faultLine;
  } cases[] = {
      {"PollThread", "read", L"Read from location 0000000000000010 caused an access violation.\r\n"},
      // The report is written on the thread's own signal stack.
      {"PushThread", "overflow", L" caused an access violation.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The report of the previous case is removed, so the one checked below must come from this
    // child.
    fs::remove(Report());
    // The paths are quoted for the shell in case they contain spaces. The child's output goes to a
    // file that is shown if no report appears.
    const std::string command = "'" + testsupport::BinaryDir() + "/tests/storage/storage_crash_child' '" +
                                executable_.string() + "' " + c.thread + " " + c.mode + " > '" +
                                (dir_ / "child.out").string() + "' 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_NE(status, 0);  // the child died of its fault
    ASSERT_TRUE(fs::exists(Report())) << ReadBytes(dir_ / "child.out");
    const std::wstring text = ReadReport(Report());
    EXPECT_NE(text.find(L"Exception handler called in thread \"" + Utf8ToWide(c.thread) + L"\", id: "),
              std::wstring::npos)
        << WideToUtf8(text.substr(0, 300));
    EXPECT_NE(text.find(c.faultLine), std::wstring::npos);
    // The report is named after the pretended path, but the module list shows the program that
    // really ran.
    EXPECT_NE(text.find(L"storage_crash_child\r\nImage Base: 0x"), std::wstring::npos);
    EXPECT_NE(text.find(L"===== [end of trovex.dmp.log] ====="), std::wstring::npos);
    EXPECT_EQ(fs::status(Report()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
}

}  // namespace
