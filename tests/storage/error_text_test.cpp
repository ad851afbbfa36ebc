// SetErrorText: the owner's text, its cut, and the error line it may log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/error_text.h"
#include "tests/storage/trace_log_fixture.h"

namespace {

using ErrorTextTest = TraceLogFixture;

// Runs a formatter that writes into an array owned by the caller and, when its flag is set, also
// adds an error line to the trace log. Array and log are checked separately, so each can be seen
// to change or stay as it was.
TEST_F(ErrorTextTest, WithoutLogOnlyTheTextChanges) {
  const std::string before = ReadBytes(Log());
  WCHAR text[kErrorTextChars] = L"old";
  SetErrorText(text, false, L"Read disk %u failed(%u)", 2u, 23u);
  EXPECT_EQ(std::wstring(text), L"Read disk 2 failed(23)");
  EXPECT_EQ(ReadBytes(Log()), before);
}

TEST_F(ErrorTextTest, LoggedLineIsAnErrorWhateverTheLevel) {
  g_TraceLevel = TRACE_FATAL;
  WCHAR text[kErrorTextChars];
  SetErrorText(text, true, L"Open %s failed(%u)", L"image.hpi", 5u);
  const std::vector<std::string> lines = ReadLines(Log());
  // The line under test is at index 1; index 0 holds another log line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("|E| [ImageLib] Open image.hpi failed(5)"), std::string::npos) << lines[1];
}

TEST_F(ErrorTextTest, LongTextIsCutTo255Characters) {
  WCHAR text[kErrorTextChars + 8];
  for (WCHAR& c : text) c = L'#';
  SetErrorText(text, true, L"%s", std::wstring(400, L'e'));
  EXPECT_EQ(std::wstring(text), std::wstring(255, L'e'));
  EXPECT_EQ(text[kErrorTextChars], L'#');  // nothing written past the owner's array
  EXPECT_EQ(Messages().back(), std::string(255, 'e'));
}

TEST_F(ErrorTextTest, EqualErrorLinesCountAsRepetitions) {
  WCHAR text[kErrorTextChars];
  SetErrorText(text, true, L"Write failed(%u)", 112u);
  SetErrorText(text, true, L"Write failed(%u)", 112u);
  Trace(L"ImageOps", TRACE_NOTICE, L"Image closed\n");
  const std::vector<std::string> messages = Messages();
  // Three calls follow the line at index 0: the first text, a count of 1 in place of the equal
  // second call, then the different message behind that count.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1], "Write failed(112)");
  EXPECT_EQ(messages[2], "Last message repeated 1 times");
  EXPECT_EQ(messages[3], "Image closed");
}

}  // namespace
