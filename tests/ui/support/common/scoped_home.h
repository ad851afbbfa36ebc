// A HOME of the test's own for the life of the object, so that what the
// program writes to ~/.trovex goes to an empty folder that is removed after.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace uitest {

class ScopedHome {
 public:
  ScopedHome() : folder_("home") {
    if (const char* home = std::getenv("HOME")) previous_ = home;
    setenv("HOME", folder_.path().c_str(), 1);
  }
  ~ScopedHome() {
    if (previous_) {
      setenv("HOME", previous_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

  const std::string& path() const { return folder_.path(); }
  std::string operator/(const std::string& name) const { return folder_ / name; }

 private:
  testsupport::TempFolder folder_;
  std::optional<std::string> previous_;
};

}  // namespace uitest
