// Fault rules on handles and paths: which transfer fails, is cut short,
// waits or stalls. Every transfer of a file passes EvaluateFaults once, every
// control request EvaluateControlFaults.
#include <atomic>
#include <mutex>

#include "file_io.h"
#include "platform/strings.h"

namespace {

// Decides what the armed fault rules do to each transfer or control request. A rule reaches a file
// in one of three ways: by handle, by path pattern when the file is opened, or as a disk's rule
// met at shifted offsets. Evaluate then counts the operation, drops rules of retired generations
// and merges what the matching rules ask into one FaultAction. A single mutex guards the path list
// and the rules and counters in each file's FileIoState, so rules shared between files count
// correctly.
struct PathRule {
  std::wstring path;
  std::shared_ptr<FaultRule> rule;
};

struct Faults {
  std::mutex lock;
  std::vector<PathRule> pathRules;
  // Atomic because FaultGeneration reads it without the mutex, also from the wait conditions of
  // stalled transfers.
  std::atomic<ULONGLONG> generation{0};
};

Faults& TheFaults() {
  // Never destroyed, so threads still running while the process exits find a live mutex.
  static auto* faults = new Faults;
  return *faults;
}

// Paths compare with '/' and '\' as one separator and without case.
std::wstring PathKey(const std::wstring& path) {
  std::wstring key = path;
  for (WCHAR& c : key) {
    if (c == L'\\') c = L'/';
    // Only ASCII letters are folded, 'A' + 32 being 'a'; other letters must match in case.
    if (c >= L'A' && c <= L'Z') c = c + 32;
  }
  return key;
}

// A rule's path may hold '*' for any run of characters, for files whose
// name is only chosen when they are created.
bool PathMatches(const std::wstring& pattern, const std::wstring& key) {
  // star remembers the latest '*' and resume the place in the key where its run ends for now. For
  // "a*b" and "acb", 'b' fails against 'c', so the run grows by one character and 'b' is tried
  // again at index 2, where it matches.
  size_t p = 0, k = 0, star = std::wstring::npos, resume = 0;
  while (k < key.size()) {
    if (p < pattern.size() && pattern[p] == L'*') {
      star = p++;
      resume = k;
    } else if (p < pattern.size() && pattern[p] == key[k]) {
      ++p;
      ++k;
    } else if (star != std::wstring::npos) {
      p = star + 1;
      k = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

enum class Op { Read, Write, Control };

bool Matches(const IoFault& f, Op op, ULONGLONG offset, DWORD length, DWORD code) {
  // A control request has no offset to compare: the rule must include Controls, and its code must
  // be 0 (any code) or equal.
  if (op == Op::Control)
    return (static_cast<int>(f.ops) & static_cast<int>(FaultOps::Controls)) != 0 && (f.control == 0 || f.control == code);
  int bit = op == Op::Write ? static_cast<int>(FaultOps::Writes) : static_cast<int>(FaultOps::Reads);
  if ((static_cast<int>(f.ops) & bit) == 0) return false;
  if (f.offset != ~0ull) {
    // An empty transfer counts as one byte, so a rule at exactly its offset still matches.
    ULONGLONG span = length == 0 ? 1 : length;
    // Subtracting avoids the overflow that offset + span could have. A rule at 4096 misses a
    // transfer of 4096 bytes at 0, since 4096 - 0 >= 4096, and meets the one that starts at 4096.
    if (f.offset < offset || f.offset - offset >= span) return false;
  }
  return true;
}

void Apply(const std::vector<std::shared_ptr<FaultRule>>& rules, Op op, ULONGLONG offset, DWORD length, DWORD code,
           FaultAction& action) {
  for (const auto& rule : rules) {
    const IoFault& f = rule->fault;
    if (!Matches(f, op, offset, length, code)) continue;
    // Counted before the nth and times checks, so nth numbers the matching operations and not the
    // firings. With nth 3 the first two matches pass and the third fires.
    ++rule->matched;
    if (f.nth != 0 && rule->matched != f.nth) continue;
    // A negative times sets no limit, while 0 lets the rule count matches without firing.
    if (f.times >= 0 && rule->fired >= f.times) continue;
    ++rule->fired;
    // Rules combine: the first error stays, the smallest maxBytes wins, delays add up and one
    // stall is enough. As the file's own rules are applied before the machine's, their error takes
    // precedence.
    if (f.error != 0 && action.error == 0) action.error = f.error;
    if (f.maxBytes < action.maxBytes) action.maxBytes = f.maxBytes;
    action.delayMs += f.delayMs;
    action.stall = action.stall || f.stall;
  }
}

FaultAction Evaluate(FileObject& file, Op op, ULONGLONG offset, DWORD length, DWORD code, bool withMachine = true) {
  FaultAction action;
  Faults& faults = TheFaults();
  std::lock_guard<std::mutex> guard(faults.lock);
  FileIoState& io = file.io();
  if (op == Op::Write) ++io.writes;
  else if (op == Op::Read) ++io.reads;
  else ++io.controls;
  const ULONGLONG generation = faults.generation.load();
  // Machine rules are not filtered by generation, which is how they survive ClearFaults.
  std::erase_if(io.faults, [generation](const auto& rule) { return rule->generation != generation; });
  Apply(io.faults, op, offset, length, code, action);
  // The offset is moved to where the data lies on the disk: with a shift of 1048576, file offset
  // 512 is tested as 1049088.
  if (withMachine) Apply(io.machineFaults, op, offset + io.machineShift, length, code, action);
  return action;
}

}  // namespace

FaultAction EvaluateFaults(FileObject& file, bool isWrite, ULONGLONG offset, DWORD length) {
  return Evaluate(file, isWrite ? Op::Write : Op::Read, offset, length, 0);
}

FaultAction EvaluateControlFaults(FileObject& file, DWORD code) { return Evaluate(file, Op::Control, 0, 0, code); }

FaultAction EvaluateForwardedFaults(FileObject& outer, bool isWrite, ULONGLONG offset, DWORD length) {
  ULONGLONG shift = 0;
  FileObject* target = outer.ForwardedWriteTarget(shift);
  if (target == nullptr || !isWrite) return FaultAction{};
  return Evaluate(*target, Op::Write, offset + shift, length, 0, false);
}

std::shared_ptr<FaultRule> NewMachineFaultRule(const IoFault& fault) {
  auto rule = std::make_shared<FaultRule>();
  rule->fault = fault;
  return rule;
}

void AttachMachineFaults(FileObject& file, const std::vector<std::shared_ptr<FaultRule>>& rules, ULONGLONG shift) {
  std::lock_guard<std::mutex> guard(TheFaults().lock);
  FileIoState& io = file.io();
  io.machineShift = shift;
  for (const auto& rule : rules) io.machineFaults.push_back(rule);
}

void AttachPathFaults(FileObject& file, const std::wstring& path) {
  Faults& faults = TheFaults();
  std::lock_guard<std::mutex> guard(faults.lock);
  const std::wstring key = PathKey(path);
  for (const PathRule& p : faults.pathRules) {
    // The rule itself is shared, not copied, so its counts run on across every file whose path
    // matches. A rule armed later does not reach a file already opened.
    if (PathMatches(p.path, key)) file.io().faults.push_back(p.rule);
  }
}

ULONGLONG FaultGeneration() { return TheFaults().generation.load(); }

bool ArmFault(HANDLE handle, const IoFault& fault) {
  KernelRef<FileObject> file = ReferenceHandleAs<FileObject>(handle, KernelObject::Kind::File);
  if (!file) return false;
  auto rule = std::make_shared<FaultRule>();
  rule->fault = fault;
  std::lock_guard<std::mutex> guard(TheFaults().lock);
  // Read under the same lock that ClearFaults bumps it under, so a rule is either retired by that
  // call or wholly belongs to the new generation.
  rule->generation = TheFaults().generation.load();
  file->io().faults.push_back(std::move(rule));
  return true;
}

bool ArmFaultOnPath(const std::wstring& path, const IoFault& fault) {
  auto rule = std::make_shared<FaultRule>();
  rule->fault = fault;
  std::lock_guard<std::mutex> guard(TheFaults().lock);
  rule->generation = TheFaults().generation.load();
  TheFaults().pathRules.push_back({PathKey(path), std::move(rule)});
  return true;
}

ULONGLONG PathFaultMatches(const std::wstring& path) {
  Faults& faults = TheFaults();
  std::lock_guard<std::mutex> guard(faults.lock);
  const std::wstring key = PathKey(path);
  ULONGLONG n = 0;
  for (const PathRule& p : faults.pathRules) {
    // Compares with the pattern's text and does not expand '*': ask with the same path the rule
    // was armed with. Several rules on one path add up.
    if (p.path == key) n += p.rule->matched;
  }
  return n;
}

void ClearFaults() {
  HoldTransfers(false);
  Faults& faults = TheFaults();
  {
    std::lock_guard<std::mutex> guard(faults.lock);
    faults.pathRules.clear();
  }
  {
    // WaitLock is taken before the fault lock; keep this order wherever both are needed. The new
    // generation and the wake-up happen under it together, because stalls wait for the generation
    // to change.
    std::lock_guard<std::mutex> guard(WaitLock());
    // Rules of older generations are dropped by the next transfer of their file.
    std::lock_guard<std::mutex> rules(faults.lock);
    faults.generation.fetch_add(1);
    NotifyConditionWaitersLocked();
  }
}

ULONGLONG FaultTransferCount(HANDLE handle, FaultOps ops) {
  KernelRef<FileObject> file = ReferenceHandleAs<FileObject>(handle, KernelObject::Kind::File);
  if (!file) return 0;
  // The counters rise at evaluation whether or not a rule matched, so an overlapped transfer
  // counts from its submission, and a forwarded write also counts on its target.
  std::lock_guard<std::mutex> guard(TheFaults().lock);
  ULONGLONG n = 0;
  if (static_cast<int>(ops) & static_cast<int>(FaultOps::Reads)) n += file->io().reads;
  if (static_cast<int>(ops) & static_cast<int>(FaultOps::Writes)) n += file->io().writes;
  if (static_cast<int>(ops) & static_cast<int>(FaultOps::Controls)) n += file->io().controls;
  return n;
}
