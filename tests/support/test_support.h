// What every test folder shares: a temporary folder removed with its
// contents (temp_folder.h), running tools (tool_runner.h), and test machines
// made by tools/make-machine.sh once under the build tree and handed to each
// test as its own writable copy.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/strings.h"
#include "support/build_trees.h"
#include "support/temp_folder.h"
#include "support/tool_runner.h"

namespace testsupport {

// Every test program starts without this computer's disks, whatever the
// environment says.
inline const bool kHostDisksForbidden = (ForbidHostDisks(), true);

// A folder of disk images made by a fixture script and its machine.json.
struct MachineBuild {
  bool ok = false;
  std::string folder;
  std::string output;  // what the script printed, for failure messages
};

// Runs tools/make-machine.sh KIND into `folder` (made when missing).
inline MachineBuild BuildMachineInto(const std::string& kind, const std::string& folder) {
  MachineBuild build;
  build.folder = folder;
  CommandResult r = RunProgram({"sh", SourceDir() + "/tools/make-machine.sh", kind, folder},
                               Errors::kMerge);
  build.ok = r.ok();
  build.output = r.output;
  return build;
}

namespace detail {

inline std::string FileStamp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a: the script's text decides the folder
  for (unsigned char c : text.str()) hash = (hash ^ c) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return hex;
}

}  // namespace detail

// The KIND machine, built at most once per test program (and reused by later
// programs while the script is unchanged) under the build tree. Never write
// into it: TestMachine hands out copies.
inline const MachineBuild& SharedMachine(const std::string& kind) {
  static std::mutex lock;
  static std::map<std::string, MachineBuild> built;
  std::lock_guard<std::mutex> hold(lock);
  auto found = built.find(kind);
  if (found != built.end()) return found->second;
  const std::string script = SourceDir() + "/tools/make-machine.sh";
  const std::string root = BinaryDir() + "/test-machines";
  const std::string folder = root + "/" + kind + "-" + detail::FileStamp(script);
  std::error_code ignored;
  MachineBuild build;
  if (std::filesystem::exists(folder + "/machine.json", ignored)) {
    build = {true, folder, ""};
  } else {
    // Built aside and renamed into place, so a program running beside this
    // one sees either nothing or a whole machine.
    std::filesystem::create_directories(root, ignored);
    std::string pattern = root + "/." + kind + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      build.output = "cannot make a folder under " + root;
    } else {
      build = BuildMachineInto(kind, pattern);
      if (build.ok && std::rename(pattern.c_str(), folder.c_str()) != 0 &&
          !std::filesystem::exists(folder + "/machine.json", ignored)) {
        build.ok = false;
        build.output += "cannot move the machine to " + folder;
      }
      std::filesystem::remove_all(pattern, ignored);
      build.folder = folder;
    }
  }
  return built.emplace(kind, build).first->second;
}

// Whether a TestMachine is handed to the platform layer as it is made.
enum class Presented { kNo, kYes };

// A test's own copy of the KIND machine in a temporary folder: the test may
// write its images. Present() (or Presented::kYes) hands the description to
// the platform layer, and the destructor takes it back.
class TestMachine {
 public:
  explicit TestMachine(const std::string& kind, Presented presented = Presented::kNo) : folder_("machine") {
    const MachineBuild& shared = SharedMachine(kind);
    output_ = shared.output;
    if (shared.ok && folder_.ok()) {
      CommandResult copy = RunProgram({"cp", "-R", "--sparse=always", shared.folder + "/.", folder_.path()},
                                      Errors::kMerge);
      ok_ = copy.ok();
      if (!ok_) output_ += copy.output;
    }
    if (ok_ && presented == Presented::kYes) {
      std::wstring error;
      ok_ = Present(&error) == 0;
      if (!ok_) output_ += WideToUtf8(error);
    }
    if (!ok_) ADD_FAILURE() << "test machine " << kind << " not made: " << output_;
  }
  ~TestMachine() {
    if (presented_) UseMachineDescription(nullptr);
  }
  TestMachine(const TestMachine&) = delete;
  TestMachine& operator=(const TestMachine&) = delete;

  bool ok() const { return ok_; }
  const std::string& output() const { return output_; }  // why it is not ok
  const std::string& Folder() const { return folder_.path(); }
  std::string Description() const { return folder_ / "machine.json"; }
  std::string Image(int disk) const { return folder_ / ("disk" + std::to_string(disk) + ".img"); }
  std::string operator/(const std::string& name) const { return folder_ / name; }
  std::wstring File(const std::string& name) const { return folder_.File(name); }
  bool Exists(const std::string& name) const {
    std::error_code ignored;
    return std::filesystem::exists(folder_ / name, ignored);
  }

  // Makes the platform layer present this machine; again after edits to
  // machine.json, or to undo what earlier tests changed in its state.
  DWORD Present(std::wstring* error = nullptr) {
    presented_ = true;
    return UseMachineDescription(Utf8ToWide(Description()).c_str(), error);
  }
  // Present() that reports a load failure, with its text, as a test failure.
  bool Reload() {
    std::wstring error;
    const bool loaded = Present(&error) == 0;
    if (!loaded) ADD_FAILURE() << "machine.json not loaded: " << WideToUtf8(error);
    return loaded;
  }

  // Bytes of a disk image as they are on the host's file system.
  std::vector<std::uint8_t> Bytes(int disk, std::uint64_t offset, size_t length) const {
    std::vector<std::uint8_t> out(length);
    std::ifstream in(Image(disk), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(length));
    return out;
  }

 private:
  TempFolder folder_;
  std::string output_;
  bool ok_ = false;
  bool presented_ = false;
};

// A folder of fixtures made once by a shell script (run as `sh script
// FOLDER`), for a suite to make in SetUpTestSuite and copy from in each test.
class ScriptedFolder {
 public:
  explicit ScriptedFolder(const std::string& script) {
    const std::string file = folder_ / "make.sh";
    std::ofstream(file) << script;
    output_ = RunShell("sh " + ShellQuote(file) + " " + ShellQuote(folder_.path()) + " 2>&1", &status_);
  }
  bool ok() const { return status_ == 0; }
  // What the script printed, for a failure's message.
  const std::string& output() const { return output_; }
  std::string operator/(const std::string& name) const { return folder_ / name; }

 private:
  TempFolder folder_;
  int status_ = -1;
  std::string output_;
};

}  // namespace testsupport
