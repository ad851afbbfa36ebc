// Loads the machine the layer presents and keeps it for the process: the
// description named in process or by TROVEX_MACHINE, else this computer.
#include "platform/src/machine.h"

#include <cstdlib>

#include "platform/errors.h"
#include "platform/machine.h"
#include "platform/strings.h"
#include "platform/src/file_io.h"

namespace {

// Keeps one machine snapshot for the process, built on first use and replaced when its source
// changes. CurrentMachine calls Load under the loader's lock, Load picks the description file or
// the host's block devices, and Build adds the state that changes per disk. Callers share
// ownership, so a snapshot they hold outlives its replacement. Layout listeners have a lock of
// their own and do not wait for a load.
struct Loader {
  std::mutex lock;
  std::shared_ptr<MachineState> current;
  std::string chosenPath;  // set in process; empty: the environment decides
  bool chosen = false;
  std::wstring lastError;
  std::string sysRoot = "/sys";
  bool hostForbidden = false;
  std::mutex listenerLock;
  std::vector<std::pair<int, std::function<void(DWORD)>>> listeners;
  int nextListener = 1;
};

// Allocated once and never freed, so calls made while static objects are destroyed at exit still
// find it.
Loader& TheLoader() {
  static auto* l = new Loader;
  return *l;
}

std::shared_ptr<MachineState> Build(MachineDescription description, bool thisComputer) {
  auto state = std::make_shared<MachineState>();
  state->description = std::move(description);
  state->thisComputer = thisComputer;
  // Entry i of state->disks belongs to entry i of description.disks, so both must keep the same
  // order. The parameter was moved from, hence the loop over the state's copy.
  for (const MachineDisk& d : state->description.disks) {
    auto runtime = std::make_unique<MachineDiskRuntime>();
    runtime->attributes = (d.offline ? DISK_ATTRIBUTE_OFFLINE : 0) | (d.readOnly ? DISK_ATTRIBUTE_READ_ONLY : 0);
    for (const IoFault& f : d.faults) runtime->faults.push_back(NewMachineFaultRule(f));
    state->disks.push_back(std::move(runtime));
  }
  return state;
}

// Under the loader's lock.
DWORD Load(Loader& l, std::string& error) {
  std::string path = l.chosenPath;
  if (!l.chosen) {
    const char* env = std::getenv("TROVEX_MACHINE");
    path = env != nullptr ? env : "";
  }
  if (path.empty()) {
    MachineDescription host;
    const char* forbid = std::getenv("TROVEX_NO_HOST_DISKS");
    // Only the first character counts: "1" or "yes" forbids the host's disks, while unset, empty
    // or "0" does not. When forbidden, the load still succeeds, with no disks.
    if (!l.hostForbidden && !(forbid != nullptr && *forbid != 0 && *forbid != '0'))
      host.disks = EnumerateHostDisks(l.sysRoot);
    l.current = Build(std::move(host), true);
    return ERROR_SUCCESS;
  }
  MachineDescription d;
  DWORD rc = LoadMachineDescription(path, d, error);
  // A machine that failed to load has no disks, never this computer's.
  l.current = Build(rc == ERROR_SUCCESS ? std::move(d) : MachineDescription{}, false);
  return rc;
}

}  // namespace

std::shared_ptr<MachineState> CurrentMachine() {
  Loader& l = TheLoader();
  std::lock_guard<std::mutex> guard(l.lock);
  if (!l.current) {
    std::string error;
    // A failure is not retried: Load sets a machine without disks, later calls return that one,
    // and the text stays in lastError.
    Load(l, error);
    l.lastError = Utf8ToWide(error);
  }
  return l.current;
}

DWORD UseMachineDescription(LPCWSTR path, std::wstring* error) {
  Loader& l = TheLoader();
  std::lock_guard<std::mutex> guard(l.lock);
  l.chosen = path != nullptr;
  l.chosenPath = path != nullptr ? WideToUtf8(path) : std::string();
  l.current.reset();
  std::string text;
  DWORD rc = ERROR_SUCCESS;
  if (l.chosen) rc = Load(l, text);  // otherwise loaded lazily, so the host is never read unasked
  l.lastError = Utf8ToWide(text);
  if (error != nullptr) *error = l.lastError;
  return rc;
}

std::wstring GetMachineLoadError() {
  // Makes sure a load has happened, and must come before the lock, which CurrentMachine takes
  // itself and which is not recursive.
  CurrentMachine();
  Loader& l = TheLoader();
  std::lock_guard<std::mutex> guard(l.lock);
  return l.lastError;
}

DWORD GetMachineDiskCount() { return static_cast<DWORD>(CurrentMachine()->description.disks.size()); }

void ForbidHostDisks() {
  Loader& l = TheLoader();
  std::lock_guard<std::mutex> guard(l.lock);
  l.hostForbidden = true;
  // Only a snapshot of the host is dropped; a described machine stays in use.
  if (l.current && l.current->thisComputer) l.current.reset();
}

void SetMachineSysRootForTest(const char* sysRoot) {
  Loader& l = TheLoader();
  std::lock_guard<std::mutex> guard(l.lock);
  l.sysRoot = sysRoot != nullptr ? sysRoot : "/sys";
}

int RegisterDiskLayoutListener(std::function<void(DWORD disk)> listener) {
  Loader& l = TheLoader();
  std::lock_guard<std::mutex> guard(l.listenerLock);
  l.listeners.emplace_back(l.nextListener, std::move(listener));
  return l.nextListener++;
}

void UnregisterDiskLayoutListener(int id) {
  Loader& l = TheLoader();
  std::lock_guard<std::mutex> guard(l.listenerLock);
  std::erase_if(l.listeners, [id](const auto& e) { return e.first == id; });
}

void NotifyDiskLayoutChanged(DWORD disk) {
  Loader& l = TheLoader();
  std::vector<std::function<void(DWORD)>> copy;
  {
    std::lock_guard<std::mutex> guard(l.listenerLock);
    // Listeners run from a copy after the unlock, so they may register or unregister without
    // deadlock. One removed meanwhile may still get this call.
    for (auto& e : l.listeners) copy.push_back(e.second);
  }
  for (auto& f : copy) f(disk);
}
