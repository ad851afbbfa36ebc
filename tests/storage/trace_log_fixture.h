// A trace log in a folder of its own: the fixture points the log at a
// pretend executable in a fresh temp folder and reads the file back as lines.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/strings.h"
#include "storage/trace_log.h"
#include "support/test_support.h"

class TraceLogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = folder_.path();
    savedLevel_ = g_TraceLevel;
    g_TraceLevel = TRACE_NOTICE;
    InitAt(dir_ / "trovex.exe");
  }

  void TearDown() override {
    g_TraceLevel = savedLevel_;
    TraceInitForExecutable(L"");  // later tests of the process write nowhere
  }

  void InitAt(const std::filesystem::path& executable) {
    TraceInitForExecutable(Utf8ToWide(executable.string()).c_str());
  }

  std::filesystem::path Log() const { return std::filesystem::path(WideToUtf8(TraceLogPath())); }

  static std::string ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // The file's lines without the byte-order mark and CR LF ends; a file that
  // does not follow that form fails the test.
  static std::vector<std::string> ReadLines(const std::filesystem::path& path) {
    std::string bytes = ReadBytes(path);
    EXPECT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF") << path;
    if (bytes.size() >= 3) bytes.erase(0, 3);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < bytes.size()) {
      const size_t end = bytes.find("\r\n", start);
      if (end == std::string::npos) {
        ADD_FAILURE() << "line without CR LF: " << bytes.substr(start);
        lines.push_back(bytes.substr(start));
        break;
      }
      lines.push_back(bytes.substr(start, end - start));
      start = end + 2;
    }
    return lines;
  }

  // What follows the prefix "... |L| [tag] " of each line.
  static std::string Message(const std::string& line) {
    const size_t tagEnd = line.find("] ");
    return tagEnd == std::string::npos ? line : line.substr(tagEnd + 2);
  }

  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const std::string& line : ReadLines(Log())) out.push_back(Message(line));
    return out;
  }

  testsupport::TempFolder folder_{"trace"};
  std::filesystem::path dir_;
  int savedLevel_ = TRACE_NOTICE;
};
