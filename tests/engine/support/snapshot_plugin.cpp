#include "engine/support/snapshot_plugin.h"

#include <sys/stat.h>

#include <fstream>

#include "platform/library.h"
#include "support/build_trees.h"

std::string BuiltPluginPath(const std::string& pluginFile) {
  return testsupport::BinaryDir() + "/tests/engine/plugins/" + pluginFile;
}

// In the temporary folder, wherever the build tree is: the loader accepts a
// sticky folder of root's such as /tmp above the copy, not one of another user.
TrustedPluginCopy::TrustedPluginCopy(const std::string& pluginFile) : folder_("trusted") {
  if (!folder_.ok() || chmod(folder_.path().c_str(), 0755) != 0) return;
  const std::string target = folder_ / pluginFile;
  {
    std::ifstream in(BuiltPluginPath(pluginFile), std::ios::binary);
    std::ofstream out(target, std::ios::binary);
    out << in.rdbuf();
    if (!in || !out) return;
  }
  if (chmod(target.c_str(), 0755) != 0) return;
  path_ = folder_.File(pluginFile);
  ok_ = true;
}

bool SetupFakeCreator(const std::wstring& path, const FakeCreatorConfig& config) {
  HMODULE module = LoadLibraryW(path.c_str());
  if (!module) return false;
  auto setup = reinterpret_cast<FakeCreatorSetupFn>(GetProcAddress(module, "FakeCreatorSetup"));
  if (setup) setup(&config);
  // This load is kept for the rest of the process, so the setup survives
  // the factory's own loads and frees.
  return setup != nullptr;
}

FakeCreatorCounters ReadFakeCreatorCounters(const std::wstring& path) {
  FakeCreatorCounters counters{};
  HMODULE module = LoadLibraryW(path.c_str());
  if (!module) return counters;
  auto read = reinterpret_cast<FakeCreatorCountersFn>(GetProcAddress(module, "FakeCreatorCounters"));
  if (read) read(&counters);
  FreeLibrary(module);
  return counters;
}
