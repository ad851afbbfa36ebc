// What every test folder shares: a temporary folder removed with its
// contents, running tools (argument vectors, or a shell where pipes are
// wanted), and test machines made by tools/make-machine.sh once under the
// build tree and handed to each test as its own writable copy.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/strings.h"

extern char** environ;

namespace testsupport {

// Every test program starts without this computer's disks, whatever the
// environment says.
inline const bool kHostDisksForbidden = (ForbidHostDisks(), true);

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempFolder {
 public:
  explicit TempFolder(const std::string& tag = "test") : TempFolder(tag, DefaultBase()) {}
  // One under `base` instead: for files whose every folder up to the root
  // must be closed to other users, which a shared /tmp is not.
  TempFolder(const std::string& tag, const std::string& base) {
    std::string pattern = base + "/trovex-" + tag + "-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // A path inside the folder in the program's wide form.
  std::wstring File(const std::string& name) const { return Utf8ToWide(*this / name); }
  std::wstring File(const std::wstring& name) const { return Utf8ToWide(path_) + L"/" + name; }

 private:
  static std::string DefaultBase() {
    const char* base = std::getenv("TMPDIR");
    return base && *base ? base : "/tmp";
  }

  std::string path_;
};

// The whole text of a file; empty when it cannot be read.
inline std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the first `from` in a text file (a machine.json a test edits);
// false, the file unchanged, when the text is not there.
inline bool ReplaceInFile(const std::string& path, const std::string& from, const std::string& to) {
  std::string text = ReadTextFile(path);
  const size_t at = text.find(from);
  if (at == std::string::npos) return false;
  text.replace(at, from.size(), to);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  return true;
}

// Makes a pipe at path and runs body, which opens that name, on a thread of
// its own. True when body returns within the wait; a body blocked on the
// pipe is then freed by opening its other end, so the test fails instead of
// hanging.
inline bool ReturnsDespitePlantedPipe(const std::string& path, const std::function<void()>& body) {
  if (mkfifo(path.c_str(), 0600) != 0) {
    ADD_FAILURE() << "no pipe at " << path;
    return false;
  }
  auto run = std::async(std::launch::async, body);
  if (run.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return true;
  const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  char sink[4096];
  while (run.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
    if (reader >= 0) while (read(reader, sink, sizeof sink) > 0) {}
  if (reader >= 0) close(reader);
  return false;
}

// The names in a folder that begin with prefix, sorted.
inline std::vector<std::string> NamesStartingWith(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// One argument for a POSIX shell, taken literally.
inline std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The partition and file-system tools live in sbin, which a plain user's
// PATH may lack.
inline std::string ToolSearchPath() {
  const char* path = std::getenv("PATH");
  return std::string(path && *path ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
}

struct CommandResult {
  int status = -1;     // exit status; -1 when it could not start or was killed
  std::string output;  // standard output, with standard error when merged
  bool ok() const { return status == 0; }
};

// Where a program's standard error goes: the test's own, into output, or
// nowhere.
enum class Errors { kInherit, kMerge, kDiscard };

namespace detail {

inline std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::stringstream dirs(ToolSearchPath());
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

}  // namespace detail

// Runs a program with these arguments, no shell in between, in `folder` when
// one is given; argv[0] is looked up on the PATH (with sbin).
inline CommandResult RunProgram(const std::vector<std::string>& argv, Errors errors = Errors::kInherit,
                                const std::string& folder = {}) {
  CommandResult result;
  if (argv.empty()) return result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  if (errors == Errors::kMerge) posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  if (errors == Errors::kDiscard) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string program = detail::FindProgram(argv[0]);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned == 0) {
    char chunk[4096];
    for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) != 0;) {
      if (n > 0) result.output.append(chunk, static_cast<size_t>(n));
      else if (errno != EINTR) break;
    }
  }
  close(fds[0]);
  if (spawned != 0) return result;
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return result;
}

// Runs a shell command line (for pipes, redirections and globs), with sbin
// on the PATH; its standard output, and its exit status through `status`.
inline std::string RunShell(const std::string& command, int* status = nullptr, const std::string& folder = {},
                            Errors errors = Errors::kInherit) {
  CommandResult r =
      RunProgram({"/bin/sh", "-c", "PATH=" + ShellQuote(ToolSearchPath()) + "; " + command}, errors, folder);
  if (status) *status = r.status;
  return r.output;
}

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
  CommandResult r = RunProgram({"sh", std::string(TROVEX_SOURCE_DIR) + "/tools/make-machine.sh", kind, folder},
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
  const std::string script = std::string(TROVEX_SOURCE_DIR) + "/tools/make-machine.sh";
  const std::string root = std::string(TROVEX_BINARY_DIR) + "/test-machines";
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

}  // namespace testsupport
