#include "engine/support/snapshot_plugin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "platform/library.h"

namespace {
std::atomic<int> g_copies{0};
}

std::string BuiltPluginPath(const std::string& pluginFile) {
  return std::string(TROVEX_BINARY_DIR) + "/tests/engine/plugins/" + pluginFile;
}

TrustedPluginCopy::TrustedPluginCopy(const std::string& pluginFile) {
  folder_ = std::string(TROVEX_BINARY_DIR) + "/tests/engine/trusted-" + std::to_string(getpid()) + "-" +
            std::to_string(g_copies++);
  if (mkdir(folder_.c_str(), 0755) != 0 || chmod(folder_.c_str(), 0755) != 0) return;
  const std::string target = folder_ + "/" + pluginFile;
  {
    std::ifstream in(BuiltPluginPath(pluginFile), std::ios::binary);
    std::ofstream out(target, std::ios::binary);
    out << in.rdbuf();
    if (!in || !out) return;
  }
  if (chmod(target.c_str(), 0755) != 0) return;
  path_ = std::wstring(target.begin(), target.end());
  ok_ = true;
}

TrustedPluginCopy::~TrustedPluginCopy() {
  if (!folder_.empty()) std::system(("rm -rf '" + folder_ + "'").c_str());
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
