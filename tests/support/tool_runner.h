// Running host tools from tests: argument vectors, or a shell where pipes
// are wanted, with sbin on the PATH. POSIX only.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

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

}  // namespace testsupport
