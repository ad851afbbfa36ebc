// The trace log on Windows: written in a folder closed to other users,
// beside a pretend executable and beside this test program itself.
#include <gtest/gtest.h>

#include <aclapi.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "log_capture.h"
#include "platform/files.h"
#include "platform/security.h"
#include "platform/strings.h"
#include "storage/trace_log.h"
#include "support/temp_folder.h"

namespace {

std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::string kBannerLine = "|N| [trovex] TROVEX, 1.0.0, ";

TEST(TraceLogWindows, AClosedFolderGetsTheLogWithItsFirstLines) {
  testsupport::TempFolder folder("tracewin");
  ASSERT_TRUE(folder.ok());
  ASSERT_TRUE(IsFolderClosedToOthersW(folder.File("").c_str()));
  std::string text;
  {
    LogCapture log(folder.path());
    Trace(L"ImageLib", TRACE_ERROR, L"disk %u: %s\n", 3u, L"gone");
    text = log.Text();
  }
  ASSERT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
  const size_t firstEnd = text.find("\r\n");
  ASSERT_NE(firstEnd, std::string::npos) << text;
  EXPECT_NE(text.substr(0, firstEnd).find(kBannerLine), std::string::npos) << text;
  EXPECT_NE(text.find("|E| [ImageLib] disk 3: gone\r\n", firstEnd), std::string::npos) << text;
}

TEST(TraceLogWindows, AFolderOpenToOthersGetsNone) {
  testsupport::TempFolder folder("tracewin");
  ASSERT_TRUE(folder.ok());
  // Everyone may add and remove files there.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;WD)",
                                                                   SDDL_REVISION_1, &descriptor, nullptr));
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  std::wstring path = folder.File("");
  path.pop_back();
  const DWORD set = SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                          nullptr, dacl, nullptr);
  LocalFree(descriptor);
  ASSERT_EQ(set, static_cast<DWORD>(ERROR_SUCCESS));
  {
    LogCapture log(folder.path());
    Trace(L"ImageLib", TRACE_ERROR, L"not written\n");
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(folder.path()) / "trovex.log"));
}

// The program's own folder in the build tree is an ordinary one of this
// user's (Wine shows its unix mode 0755 as everyone reading): the log that
// TraceInit names beside the program is written.
TEST(TraceLogWindows, TheProgramsOwnFolderGetsTheLog) {
  std::vector<WCHAR> executable(32768);
  const DWORD length = GetModuleFileNameW(nullptr, executable.data(), static_cast<DWORD>(executable.size()));
  ASSERT_GT(length, 0u);
  const std::filesystem::path program(std::wstring(executable.data(), length));
  std::filesystem::path logFile = program;
  logFile.replace_extension(".log");
  std::error_code ignored;
  std::filesystem::remove(logFile, ignored);
  const int savedLevel = g_TraceLevel;
  TraceInit();
  // Where the build tree lies below a folder others can write into (the
  // build tells), the program's folder is open too: no log, none written.
  const bool treeClosed = std::getenv("TROVEX_TREE_OPEN_TO_OTHERS") == nullptr;
  EXPECT_EQ(std::filesystem::path(TraceLogPath()), treeClosed ? logFile : std::filesystem::path());
  Trace(L"ImageLib", TRACE_ERROR, L"beside the program\n");
  TraceInitForExecutable(L"");
  g_TraceLevel = savedLevel;
  if (!treeClosed) {
    EXPECT_FALSE(std::filesystem::exists(logFile));
    return;
  }
  const std::string text = ReadBytes(logFile);
  std::filesystem::remove(logFile, ignored);
  EXPECT_NE(text.find(kBannerLine), std::string::npos) << text;
  EXPECT_NE(text.find("|E| [ImageLib] beside the program\r\n"), std::string::npos) << text;
}

}  // namespace
