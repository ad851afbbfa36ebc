// Points the trace log at a file in a test's own folder, at the debug level,
// for the life of the object, and reads the text back. Afterwards the log
// writes nowhere, so later tests of the process leave no files behind.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "storage/trace_log.h"

class LogCapture {
 public:
  explicit LogCapture(const std::filesystem::path& dir) : dir_(dir), savedLevel_(g_TraceLevel) {
    std::filesystem::remove(dir_ / "trovex.log");
    std::wstring exe = (dir_ / "trovex.exe").wstring();
    TraceInitForExecutable(exe.c_str());
    g_TraceLevel = TRACE_DEBUG;
  }
  ~LogCapture() {
    g_TraceLevel = savedLevel_;
    TraceInitForExecutable(L"");
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    std::ifstream in(dir_ / "trovex.log", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path dir_;
  int savedLevel_;
};
