// The toolkit's assertions in tests. Debian's wxWidgets keeps them on, and
// its default handler opens a dialog and waits; here each one fails the
// running test with its place and text instead, unless a test expects it.
#pragma once

#include <string>
#include <vector>

namespace uitest {

struct AssertRecord {
  std::string file;
  int line = 0;
  std::string function;
  std::string condition;
  std::string message;
};

// Installed by both test environments before the toolkit starts.
void InstallAssertRecorder();

// While one lives, assertions are collected by it instead of failing the
// test (for a test of a condition the program asserts on purpose).
class ExpectAsserts {
 public:
  ExpectAsserts();
  ~ExpectAsserts();
  ExpectAsserts(const ExpectAsserts&) = delete;
  ExpectAsserts& operator=(const ExpectAsserts&) = delete;

  std::vector<AssertRecord> caught() const;

 private:
  ExpectAsserts* outer_;
};

}  // namespace uitest
