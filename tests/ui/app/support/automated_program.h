// A program started by a test and driven through its automation folder
// (ui/app/automation_hook.h): commands in, the windows' state out as JSON;
// and the finders the tests use on that state.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace uitest {

using nlohmann::json;

// The running program and its automation folder. `command` is run with this
// process's environment, but for `settings` ("NAME=value", each taking the
// place of the variable of that name) and with no LC_* variable, so the
// program's language is the one the settings give; its errors go to
// `errors`.
class AutomatedProgram {
 public:
  AutomatedProgram(const std::vector<std::string>& command, std::vector<std::string> settings, std::string folder,
                   std::string errors)
      : folder_(std::move(folder)), errors_(std::move(errors)) {
    std::vector<std::string> names;
    for (const std::string& setting : settings) names.push_back(setting.substr(0, setting.find('=')));
    std::vector<char*> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
      const std::string text = *variable;
      const std::string name = text.substr(0, text.find('='));
      if (std::find(names.begin(), names.end(), name) == names.end() && name.rfind("LC_", 0) != 0)
        environment.push_back(*variable);
    }
    settings_ = std::move(settings);
    for (std::string& setting : settings_) environment.push_back(setting.data());
    environment.push_back(nullptr);
    std::vector<char*> arguments;
    for (const std::string& argument : command) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    const int errorFile = ::open(errors_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    child_ = ::fork();
    if (child_ == 0) {
      ::dup2(errorFile, STDERR_FILENO);
      ::execve(arguments[0], arguments.data(), environment.data());
      ::_exit(127);
    }
    ::close(errorFile);
  }
  ~AutomatedProgram() {
    if (child_ > 0 && Exit(std::chrono::seconds(0)) < 0) {}
  }
  AutomatedProgram(const AutomatedProgram&) = delete;
  AutomatedProgram& operator=(const AutomatedProgram&) = delete;

  // Sends one command and returns the answer, or "" when none came within
  // `seconds`.
  std::string Command(const std::string& line, int seconds = 30) {
    using Clock = std::chrono::steady_clock;
    const std::string reply = folder_ + "/reply";
    std::filesystem::remove(reply);
    std::ofstream(folder_ + "/command.tmp", std::ios::binary) << line;
    std::filesystem::rename(folder_ + "/command.tmp", folder_ + "/command");
    for (const auto until = Clock::now() + std::chrono::seconds(seconds); Clock::now() < until;) {
      if (std::filesystem::exists(reply)) return testsupport::ReadTextFile(reply);
      if (Ended()) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  }

  json State(int seconds = 30) {
    const std::string text = Command("state", seconds);
    return json::parse(text, nullptr, false);
  }

  // Asks for the state until `test` holds for it; the last state is kept.
  bool WaitFor(const std::function<bool(const json&)>& test, int seconds = 30) {
    using Clock = std::chrono::steady_clock;
    for (const auto until = Clock::now() + std::chrono::seconds(seconds); Clock::now() < until;) {
      last = State(std::max(1, static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(
                                                      until - Clock::now()).count())));
      if (last.is_discarded()) return false;
      if (test(last)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Whether the program has ended (its status is then kept).
  bool Ended() {
    if (child_ <= 0) return true;
    if (::waitpid(child_, &status_, WNOHANG) != child_) return false;
    child_ = -1;
    return true;
  }

  // Waits up to `limit` for the program to end, killing it after: its exit
  // status, or -1.
  int Exit(std::chrono::seconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + limit;
    while (!Ended()) {
      if (Clock::now() >= until) {
        ::kill(child_, SIGKILL);
        ::waitpid(child_, &status_, 0);
        child_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

  std::string Errors() const { return testsupport::ReadTextFile(errors_); }
  const std::string& Folder() const { return folder_; }

  json last;

 private:
  std::string folder_;
  std::string errors_;
  std::vector<std::string> settings_;
  pid_t child_ = -1;
  int status_ = 0;
};

// Whether `window` of the state lies in the top-level window titled `title`.
inline bool Within(const json& state, const json& window, const std::string& title) {
  std::map<std::string, const json*> byAddress;
  for (const json& w : state["windows"]) byAddress[w["ptr"]] = &w;
  for (const json* w = &window; w != nullptr;) {
    if (w->contains("title")) return (*w)["title"] == title;
    if (!w->contains("parent")) return false;
    auto up = byAddress.find((*w)["parent"]);
    w = up == byAddress.end() ? nullptr : up->second;
  }
  return false;
}

// The first window in the top-level window titled `title` that `test` picks.
inline const json* Find(const json& state, const std::string& title, const std::function<bool(const json&)>& test) {
  if (!state.contains("windows")) return nullptr;
  for (const json& w : state["windows"])
    if (Within(state, w, title) && test(w)) return &w;
  return nullptr;
}

inline std::function<bool(const json&)> WithId(int id, const char* cls = nullptr) {
  return [id, cls](const json& w) { return w["id"] == id && (cls == nullptr || w["class"] == cls); };
}

inline std::function<bool(const json&)> WithClass(const char* cls) {
  return [cls](const json& w) { return w["class"] == cls; };
}

inline bool HasWindow(const json& state, const std::string& title) {
  return Find(state, title, [](const json& w) { return w.contains("title"); }) != nullptr;
}

// The message of the innermost open message box, or "".
inline std::string OpenMessage(const json& state) {
  if (!state.contains("dialogs") || state["dialogs"].empty()) return "";
  const json& top = state["dialogs"].back();
  return top.contains("message") ? top["message"].get<std::string>() : "";
}

// A point of `rect` as a click command takes it: its middle, or `dx`, `dy`
// from its corner.
inline std::string Point(const json& rect, int dx = -1, int dy = -1) {
  const int x = rect[0].get<int>() + (dx < 0 ? rect[2].get<int>() / 2 : dx);
  const int y = rect[1].get<int>() + (dy < 0 ? rect[3].get<int>() / 2 : dy);
  return std::to_string(x) + " " + std::to_string(y);
}

}  // namespace uitest
