// The fake creator plug-in from the tests' side: where it is built, a copy
// in a folder the loader trusts, and its setup and counter exports.
#pragma once

#include <string>

#include "engine/plugins/fake_creator.h"
#include "support/test_support.h"

// A temporary folder holding a copy of a plug-in with the modes
// the loader asks for (0755, owned by the running user); removed at the end.
class TrustedPluginCopy {
 public:
  explicit TrustedPluginCopy(const std::string& pluginFile = "trovex_fake_creator.so");
  const std::string& folder() const { return folder_.path(); }
  const std::wstring& path() const { return path_; }
  bool ok() const { return ok_; }

 private:
  testsupport::TempFolder folder_;
  std::wstring path_;
  bool ok_ = false;
};

std::string BuiltPluginPath(const std::string& pluginFile);

// Loads the copy as the engine does and calls its setup; false when it
// cannot be loaded. Counters come from the same loaded library.
bool SetupFakeCreator(const std::wstring& path, const FakeCreatorConfig& config);
FakeCreatorCounters ReadFakeCreatorCounters(const std::wstring& path);
