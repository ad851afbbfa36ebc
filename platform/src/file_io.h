// Internal: the bookkeeping of one file handle's transfers (pending
// requests for cancel, the completion-port association, fault rules) and
// the pieces that synchronous and overlapped paths share.
#pragma once

#include <list>
#include <memory>
#include <vector>

#include "kernel_object.h"
#include "platform/faults.h"
#include "wait_core.h"

#include <deque>

class PortObject : public KernelObject {
 public:
  PortObject() : KernelObject(Kind::Port) {}

  void OnHandleClosed() override {
    {
      std::lock_guard<std::mutex> guard(lock);
      closed = true;
    }
    changed.NotifyAll();
  }

  struct Packet {
    DWORD bytes;
    ULONG_PTR key;
    OVERLAPPED* overlapped;
    DWORD error;
  };
  std::mutex lock;
  WakeWord changed;
  std::deque<Packet> packets;
  bool closed = false;
};

// What the armed rules ask of one transfer.
struct FaultAction {
  DWORD error = 0;
  DWORD maxBytes = ~0u;
  DWORD delayMs = 0;
  bool stall = false;
};

// One overlapped transfer or control. State changes under WaitLock.
struct IoRequest {
  enum class Op { Read, Write, Control };
  enum class State { Queued, Running, Done };

  KernelRef<FileObject> file;
  Op op = Op::Read;
  OVERLAPPED* overlapped = nullptr;
  ULONGLONG offset = 0;
  void* buffer = nullptr;
  DWORD length = 0;
  DWORD code = 0;  // control code
  const void* in = nullptr;
  DWORD inSize = 0;
  LPOVERLAPPED_COMPLETION_ROUTINE routine = nullptr;
  std::shared_ptr<ThreadContext> submitter;
  State state = State::Queued;
  bool cancelled = false;
  // Decided when submitted, so "the n-th transfer" follows submission order.
  FaultAction faults;
  // A write passed on to another device: the rules of that device's request,
  // decided with the request's own, so a stall there keeps it off the
  // submitting thread as one of the request's own would.
  FaultAction forwardFaults;
};

struct FaultRule {
  IoFault fault;
  ULONGLONG matched = 0;  // transfers seen that match ops and offset
  LONG fired = 0;
  ULONGLONG generation = 0;  // ClearFaults retires older rules
};

struct FileIoState {
  // Guarded by WaitLock.
  std::list<std::shared_ptr<IoRequest>> pending;
  std::vector<SyncTransfer*> stuck;  // synchronous transfers held by a stall
  KernelRef<PortObject> port;
  ULONG_PTR key = 0;
  // Guarded by the fault lock.
  std::vector<std::shared_ptr<FaultRule>> faults;
  // The machine description's rules of the disk the file lies on, met at
  // disk offsets: the file's own plus `machineShift` (a volume's start).
  std::vector<std::shared_ptr<FaultRule>> machineFaults;
  ULONGLONG machineShift = 0;
  ULONGLONG reads = 0;
  ULONGLONG writes = 0;
  ULONGLONG controls = 0;
};

FaultAction EvaluateFaults(FileObject& file, bool isWrite, ULONGLONG offset, DWORD length);
// The rules a write passed on by `outer` meets on the device it lands on, at
// that device's offsets; the machine's rules were met by the outer request
// already and are not counted twice.
FaultAction EvaluateForwardedFaults(FileObject& outer, bool isWrite, ULONGLONG offset, DWORD length);
// The rules met by one control request sent on the file.
FaultAction EvaluateControlFaults(FileObject& file, DWORD code);
// Attaches the rules armed on this path to a newly opened file.
void AttachPathFaults(FileObject& file, const std::wstring& path);
// A rule the machine description names for a disk: it outlives ClearFaults,
// as the disk does, and its counts are shared by every handle of the disk.
std::shared_ptr<FaultRule> NewMachineFaultRule(const IoFault& fault);
// Attaches a disk's rules to a file opened on it (a volume's handle too),
// whose offset 0 lies at `shift` on the disk.
void AttachMachineFaults(FileObject& file, const std::vector<std::shared_ptr<FaultRule>>& rules, ULONGLONG shift);
// Bumped by ClearFaults so stalled transfers let go.
ULONGLONG FaultGeneration();

// Runs one transfer with its faults applied. A synchronous transfer
// (request null) meets the rules now and its stall lasts until the thread or
// the handle is cancelled; an overlapped one brings the action decided at
// submission, and its stall watches the request's cancellation.
DWORD PerformTransfer(FileObject& file, IoRequest::Op op, ULONGLONG offset, void* buffer, DWORD length,
                      DWORD& moved, IoRequest* request);
// Runs one control request with its faults applied, the same way.
DWORD PerformControl(FileObject& file, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                     DWORD& returned, IoRequest* request);

// Marks the overlapped control a worker runs on this thread: the transfers
// the control makes itself (a table's sector writes) stall until it is
// cancelled, by its record, its thread's CancelIo or its handle, as an
// overlapped transfer's stall does.
class ControlOnThread {
 public:
  explicit ControlOnThread(IoRequest* request);
  ~ControlOnThread();
  ControlOnThread(const ControlOnThread&) = delete;
  ControlOnThread& operator=(const ControlOnThread&) = delete;

 private:
  IoRequest* outer_;
};

// Bounds the stalls of the synchronous transfers this thread makes for its
// scope: one ends with 1460 after `ms`, as a disk's driver fails a request
// its disk does not answer. For the layer's own writes that stand for a
// driver's work (a file system grown in place), which nobody above can time.
class BoundedSyncTransfers {
 public:
  explicit BoundedSyncTransfers(DWORD ms);
  ~BoundedSyncTransfers();
  BoundedSyncTransfers(const BoundedSyncTransfers&) = delete;
  BoundedSyncTransfers& operator=(const BoundedSyncTransfers&) = delete;

 private:
  DWORD outer_;
};

// 87 when an unbuffered handle's transfer is not sector aligned.
DWORD CheckAlignment(const FileObject& file, ULONGLONG offset, const void* buffer, DWORD length);

// Queues a request to the executor (the request is already on the file's
// pending list).
void ExecuteAsync(std::shared_ptr<IoRequest> request);
// Runs a queued request on the calling thread unless transfers are held;
// false (nothing done) when held.
bool TryExecuteOnCaller(const std::shared_ptr<IoRequest>& request);

// Called by a worker around a stall, so the pool makes another worker.
void TransferStalled(bool stalled);

// Cancels every transfer of the file, as closing its handle does.
void CancelAllTransfers(FileObject& file);

// Posts a completion packet; false when the port is closed.
bool PostToPort(PortObject& port, DWORD bytes, ULONG_PTR key, OVERLAPPED* overlapped, DWORD error);

// How a finished overlapped record holds its code (0 is success).
inline ULONG_PTR EncodeStatus(DWORD error) { return error == 0 ? 0 : (0xE0000000ull | error); }
inline DWORD DecodeStatus(ULONG_PTR status) { return static_cast<DWORD>(status & 0x0FFFFFFFull); }

// Share modes of open files, by share key.
DWORD ClaimShare(FileObject& file);
void ReleaseShare(FileObject& file);
// 32 when an open of key does not allow deleting.
DWORD CheckDeleteShare(const std::wstring& key);

bool HasReadAccess(DWORD access);
bool HasWriteAccess(DWORD access);
