// Transfers on file and device handles: synchronous at the handle position
// or a record's offset, overlapped through the executor, with the access,
// alignment and fault rules applied the same way on every path.
#include <chrono>
#include <thread>

#include "file_io.h"
#include "spin_lock.h"
#include "platform/files.h"
#include "platform/iocp.h"

// Takes the Win32 read, write and control calls from a handle down to the file object's ReadAt,
// WriteAt and DeviceControl. Transfer checks access and alignment, then an overlapped handle goes
// through Submit, which builds a request with its faults already decided, and other handles
// through Synchronous. PerformTransfer and PerformControl apply delay, stall and error before they
// touch the device. Thread-local state tells nested transfers which control, forwarded write or
// time bound they run under. Seeks, sizes and transfers without a record share the file position
// under positionLock.
FileObject::FileObject() : KernelObject(Kind::File), io_(std::make_unique<FileIoState>()) {}

FileObject::~FileObject() = default;

void FileObject::OnHandleClosed() {
  // Closing cancels what has not started and ends stalls; running
  // transfers finish and their completions are still delivered.
  CancelAllTransfers(*this);
  // Done at close and not in the destructor, because running requests hold references to the
  // object and would otherwise keep the share claim in force after the handle is gone.
  ReleaseShare(*this);
  OnClose();
}

DWORD FileObject::WriteAt(ULONGLONG, const void*, DWORD, DWORD& moved) {
  // The count is cleared on refusal too, so callers may use it whatever the result.
  moved = 0;
  return ERROR_INVALID_FUNCTION;
}

DWORD FileObject::GetSize(ULONGLONG& size) {
  size = 0;
  return ERROR_INVALID_FUNCTION;
}

DWORD FileObject::SetSize(ULONGLONG) { return ERROR_INVALID_FUNCTION; }

// Unlike the other defaults this one succeeds, so FlushFileBuffers works on kinds of file that
// have no Flush of their own.
DWORD FileObject::Flush() { return ERROR_SUCCESS; }

DWORD FileObject::DeviceControl(DWORD, const void*, DWORD, void*, DWORD, DWORD& returned) {
  returned = 0;
  return ERROR_INVALID_FUNCTION;
}

// One of these bits is enough.
bool HasReadAccess(DWORD access) { return (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0; }

bool HasWriteAccess(DWORD access) { return (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) != 0; }

DWORD CheckAlignment(const FileObject& file, ULONGLONG offset, const void* buffer, DWORD length) {
  if (!file.RequiresAlignment()) return ERROR_SUCCESS;
  // A device that reports no sector size is held to 512.
  const ULONGLONG sector = file.SectorSize() == 0 ? 512 : file.SectorSize();
  // Offset, length and buffer address must each be a multiple. With 4096-byte sectors, offset 8192
  // passes but a length of 512 fails.
  if (offset % sector != 0 || length % sector != 0 || reinterpret_cast<uintptr_t>(buffer) % sector != 0)
    return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

namespace {
// The overlapped control running on this thread, or null; Stall watches its cancellation for the
// transfers the control makes.
thread_local IoRequest* tControl = nullptr;

// The write a device passes on to another, while it runs on this thread:
// the second request meets the rules decided for it, and a stall there is
// ended by whatever ends the outer request.
struct ForwardedWrite {
  FileObject* outer;
  FileObject* target;
  FaultAction action;
  // True until the first write to the target takes the action. Later writes to it within the same
  // outer write are evaluated as transfers of their own.
  bool pending;
};
thread_local ForwardedWrite* tForward = nullptr;
// Stalls of synchronous transfers have no time limit unless a BoundedSyncTransfers is in scope.
thread_local DWORD tSyncBound = INFINITE;
}  // namespace

// The previous value is kept and put back by the destructor, so scopes may nest. Create and
// destroy the object on the same thread, since the pointer is thread-local.
ControlOnThread::ControlOnThread(IoRequest* request) : outer_(tControl) { tControl = request; }

ControlOnThread::~ControlOnThread() { tControl = outer_; }

// An inner scope replaces the outer bound, even with a longer one, until it ends.
BoundedSyncTransfers::BoundedSyncTransfers(DWORD ms) : outer_(tSyncBound) { tSyncBound = ms; }

BoundedSyncTransfers::~BoundedSyncTransfers() { tSyncBound = outer_; }

namespace {

// Holds a transfer or control a rule stalls until it is cancelled or the
// rules are cleared; it then ends as aborted.
DWORD Stall(FileObject& file, IoRequest* request) {
  const ULONGLONG generation = FaultGeneration();
  if (request != nullptr) {
    // The two calls must stay paired around the wait, since they tell the pool that this worker is
    // blocked and then that it is back.
    TransferStalled(true);
    WaitUntil([request, generation] { return request->cancelled || FaultGeneration() != generation; }, INFINITE);
    TransferStalled(false);
    return ERROR_OPERATION_ABORTED;
  }
  // Held until CancelSynchronousIo on this thread or CancelIoEx on the
  // handle; inside an overlapped control, also until that is cancelled.
  SyncTransfer stuck{&file};
  ThreadContext& thread = *CurrentThreadContext();
  IoRequest* control = tControl;
  // A second request is also the outer device's: a cancel of every
  // transfer on the outer handle reaches it.
  FileObject* outer = tForward != nullptr && tForward->target == &file ? tForward->outer : nullptr;
  {
    // Registered under WaitLock, which guards the stuck lists, and before the wait, so a cancel
    // can find the entry.
    std::lock_guard<std::mutex> guard(WaitLock());
    thread.stuck = &stuck;
    file.io().stuck.push_back(&stuck);
    if (outer != nullptr) outer->io().stuck.push_back(&stuck);
  }
  // Only a thread running an overlapped control is a worker here; a plain synchronous caller has
  // no pool to tell.
  if (control != nullptr) TransferStalled(true);
  // Ends on a cancel of this transfer, a cancel of the surrounding control or cleared rules; the
  // result is false if tSyncBound runs out first.
  const bool ended = WaitUntil([&stuck, control, generation] {
    return stuck.cancelled || (control != nullptr && control->cancelled) || FaultGeneration() != generation;
  }, tSyncBound);
  if (control != nullptr) TransferStalled(false);
  {
    // Taken off again under the same lock, so nobody who walks a list meets a pointer to a
    // finished frame.
    std::lock_guard<std::mutex> guard(WaitLock());
    thread.stuck = nullptr;
    std::erase(file.io().stuck, &stuck);
    if (outer != nullptr) std::erase(outer->io().stuck, &stuck);
  }
  // ERROR_TIMEOUT is the 1460 that BoundedSyncTransfers promises.
  return ended ? ERROR_OPERATION_ABORTED : ERROR_TIMEOUT;
}

}  // namespace

DWORD PerformTransfer(FileObject& file, IoRequest::Op op, ULONGLONG offset, void* buffer, DWORD length, DWORD& moved,
                      IoRequest* request) {
  moved = 0;
  const bool isWrite = op == IoRequest::Op::Write;
  FaultAction action;
  // An overlapped request brings its action along; evaluating again here would count the transfer
  // twice.
  if (request != nullptr) {
    action = request->faults;
  } else if (isWrite && tForward != nullptr && tForward->pending && tForward->target == &file) {
    // The second request of a write passed on: its rules were decided with the outer one.
    action = tForward->action;
    // Used up here, so the decided action applies to one write only.
    tForward->pending = false;
  } else {
    action = EvaluateFaults(file, isWrite, offset, length);
  }
  // The order matters when rules combine: the delay comes first, then a stall hides an error, and
  // an error hides a byte limit.
  if (action.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(action.delayMs));
  if (action.stall) return Stall(file, request);
  if (action.error != 0) return action.error;
  // A cut-short transfer is still carried out: with length 4096 and maxBytes 1000, 1000 bytes are
  // asked of the device and its own result is returned.
  DWORD wanted = length < action.maxBytes ? length : action.maxBytes;
  if (!isWrite) return file.ReadAt(offset, buffer, wanted, moved);
  ULONGLONG shift = 0;
  FileObject* target = file.ForwardedWriteTarget(shift);
  if (target == nullptr) return file.WriteAt(offset, buffer, wanted, moved);
  // An overlapped write had its forward rules decided at submission. A synchronous one decides
  // them now, with the length left after the cut above.
  ForwardedWrite forward{&file, target,
                         request != nullptr ? request->forwardFaults : EvaluateForwardedFaults(file, true, offset, wanted),
                         true};
  ForwardedWrite* previous = tForward;
  // Points at a local for the length of WriteAt, in which the device may call PerformTransfer on
  // the target. The old value is put back afterwards, so a chain of forwarding devices nests.
  tForward = &forward;
  const DWORD rc = file.WriteAt(offset, buffer, wanted, moved);
  tForward = previous;
  return rc;
}

DWORD PerformControl(FileObject& file, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                     DWORD& returned, IoRequest* request) {
  returned = 0;
  // As with transfers, the rules are met once: at submission for an overlapped control, here for a
  // synchronous one. A stall or an error leaves returned at 0.
  const FaultAction action = request != nullptr ? request->faults : EvaluateControlFaults(file, code);
  if (action.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(action.delayMs));
  if (action.stall) return Stall(file, request);
  if (action.error != 0) return action.error;
  return file.DeviceControl(code, in, inSize, out, outSize, returned);
}

namespace {

// OffsetHigh 1 and Offset 0x200 give 0x100000200; widening before the shift keeps the high bits.
ULONGLONG RecordOffset(const OVERLAPPED* o) { return (static_cast<ULONGLONG>(o->OffsetHigh) << 32) | o->Offset; }

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Starts an overlapped transfer or control on an overlapped handle.
BOOL Submit(KernelRef<FileObject> file, IoRequest::Op op, void* buffer, DWORD length, OVERLAPPED* overlapped,
            LPOVERLAPPED_COMPLETION_ROUTINE routine, DWORD code = 0, const void* in = nullptr, DWORD inSize = 0) {
  auto request = std::make_shared<IoRequest>();
  // The request's own reference keeps the file object alive until the transfer is over, even when
  // the handle is closed first.
  request->file = file;
  request->op = op;
  request->overlapped = overlapped;
  request->offset = RecordOffset(overlapped);
  request->buffer = buffer;
  request->length = length;
  request->code = code;
  request->in = in;
  request->inSize = inSize;
  request->routine = routine;
  // Kept because a completion routine has to run on the thread that submitted the transfer.
  request->submitter = CurrentThreadContext();
  request->faults = op == IoRequest::Op::Control
                        ? EvaluateControlFaults(*file.get(), code)
                        : EvaluateFaults(*file.get(), op == IoRequest::Op::Write, request->offset, length);
  if (op == IoRequest::Op::Write)
    request->forwardFaults = EvaluateForwardedFaults(*file.get(), true, request->offset, length);
  // With a completion routine hEvent is left alone, as ReadFileEx ignores it. Otherwise the low
  // bit, which on Windows only asks that no completion packet be queued, is masked off to get the
  // handle: 0x45 means event 0x44.
  if (routine == nullptr && overlapped->hEvent != nullptr)
    ResetEvent(reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(overlapped->hEvent) & ~uintptr_t{1}));
  {
    SpinGuard guard(WaitLock());
    // Must be set before the request can run, or it would overwrite the status of a transfer that
    // finished quickly. The same goes for the event reset above.
    overlapped->Internal = static_cast<ULONG_PTR>(STATUS_PENDING);
    overlapped->InternalHigh = 0;
    // Listed before it is handed on, as ExecuteAsync expects, so a cancel can find it from the
    // start.
    file->io().pending.push_back(request);
  }
  // A transfer with a completion routine runs on the submitting thread when
  // nothing armed delays or holds it: its routine still waits for that
  // thread's alertable wait, as when a device finishes a request at once,
  // and a worker's hand-off there and back costs two wake-ups per transfer.
  // Transfers with an event or a port stay on the workers, since their
  // callers keep several in flight from one thread.
  const bool onCaller = routine != nullptr && op != IoRequest::Op::Control && !request->faults.stall &&
                        request->faults.delayMs == 0 && !request->forwardFaults.stall &&
                        request->forwardFaults.delayMs == 0;
  // TryExecuteOnCaller does nothing when transfers are held, so the request can then still be
  // queued as usual.
  if (!onCaller || !TryExecuteOnCaller(request)) ExecuteAsync(std::move(request));
  if (routine != nullptr) {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  // Reported as pending even if a worker has already finished; the caller learns the outcome from
  // the record, event or port.
  return Fail(ERROR_IO_PENDING);
}

// A transfer on a handle that is not overlapped: done before returning. With
// a record, at its offset, and the record and its event are filled in.
BOOL Synchronous(FileObject& file, IoRequest::Op op, void* buffer, DWORD length, LPDWORD done, OVERLAPPED* overlapped) {
  DWORD moved = 0;
  DWORD error;
  if (overlapped != nullptr) {
    // With a record the file position is neither used nor moved.
    error = PerformTransfer(file, op, RecordOffset(overlapped), buffer, length, moved, nullptr);
  } else {
    // Held across the whole transfer, so two threads reading through one handle get successive
    // ranges and a seek waits its turn.
    std::lock_guard<std::mutex> guard(file.positionLock);
    error = PerformTransfer(file, op, file.position, buffer, length, moved, nullptr);
    // Advances by what was moved, not by what was asked: from 100, a request for 50 that moves 20
    // leaves the position at 120.
    file.position += moved;
  }
  if (done != nullptr) *done = moved;
  if (overlapped != nullptr) {
    // Status and count are stored before the event is set, so a thread woken by it reads final
    // values.
    overlapped->Internal = EncodeStatus(error);
    overlapped->InternalHigh = moved;
    if (overlapped->hEvent != nullptr)
      SetEvent(reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(overlapped->hEvent) & ~uintptr_t{1}));
  }
  if (error != 0) return Fail(error);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL Transfer(HANDLE handle, IoRequest::Op op, void* buffer, DWORD length, LPDWORD done, OVERLAPPED* overlapped,
              LPOVERLAPPED_COMPLETION_ROUTINE routine, bool extended) {
  if (done != nullptr) *done = 0;
  KernelRef<FileObject> file = ReferenceHandleAs<FileObject>(handle, KernelObject::Kind::File);
  if (!file) return FALSE;
  // A null buffer is accepted for an empty transfer.
  if (buffer == nullptr && length > 0) return Fail(ERROR_INVALID_USER_BUFFER);
  const bool isWrite = op == IoRequest::Op::Write;
  if (isWrite ? !HasWriteAccess(file->access) : !HasReadAccess(file->access)) return Fail(ERROR_ACCESS_DENIED);
  const bool overlappedHandle = (file->flags & FILE_FLAG_OVERLAPPED) != 0;
  if (extended && (overlapped == nullptr || routine == nullptr)) return Fail(ERROR_INVALID_PARAMETER);
  // An overlapped handle keeps no position for its transfers, so a record with the offset is
  // required.
  if (overlappedHandle && overlapped == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  ULONGLONG offset = overlapped != nullptr ? RecordOffset(overlapped) : file->position;
  DWORD aligned = CheckAlignment(*file.get(), offset, buffer, length);
  if (aligned != 0) return Fail(aligned);
  // The reference is moved into the request, so file must not be used after this.
  if (overlappedHandle) return Submit(std::move(file), op, buffer, length, overlapped, routine);
  if (extended) {
    // Completion routines on a handle without overlapped I/O: the transfer
    // is done at once and its routine still waits for an alertable wait.
    DWORD moved = 0;
    BOOL ok = Synchronous(*file.get(), op, buffer, length, &moved, overlapped);
    // A failed transfer is reported to the routine; the call itself still returns TRUE.
    DWORD error = ok ? 0 : GetLastError();
    // Reading nothing although bytes were asked for means the end of the file, which a routine is
    // told as an error code.
    if (ok && op == IoRequest::Op::Read && moved == 0 && length > 0) error = ERROR_HANDLE_EOF;
    // Everything is captured by value, since this frame is gone by the time the routine runs.
    QueueApc(CurrentThreadContext(), [routine, error, moved, overlapped] { routine(error, moved, overlapped); });
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  return Synchronous(*file.get(), op, buffer, length, done, overlapped);
}

}  // namespace

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD length, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
  return Transfer(file, IoRequest::Op::Read, buffer, length, bytesRead, overlapped, nullptr, false);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD length, LPDWORD bytesWritten, LPOVERLAPPED overlapped) {
  return Transfer(file, IoRequest::Op::Write, const_cast<void*>(buffer), length, bytesWritten, overlapped, nullptr,
                  false);
}

BOOL ReadFileEx(HANDLE file, LPVOID buffer, DWORD length, LPOVERLAPPED overlapped, LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  return Transfer(file, IoRequest::Op::Read, buffer, length, nullptr, overlapped, routine, true);
}

BOOL WriteFileEx(HANDLE file, LPCVOID buffer, DWORD length, LPOVERLAPPED overlapped,
                 LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  return Transfer(file, IoRequest::Op::Write, const_cast<void*>(buffer), length, nullptr, overlapped, routine, true);
}

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
  KernelRef<FileObject> file = ReferenceHandleAs<FileObject>(device, KernelObject::Kind::File);
  if (!file) return FALSE;
  // A null buffer is allowed only with size 0, for input and output alike.
  if ((in == nullptr && inSize > 0) || (out == nullptr && outSize > 0)) return Fail(ERROR_INVALID_PARAMETER);
  if ((file->flags & FILE_FLAG_OVERLAPPED) != 0) {
    if (overlapped == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    // The real count is not known yet; it arrives with the completion.
    if (bytesReturned != nullptr) *bytesReturned = 0;
    // The output buffer travels as the request's buffer, the input separately.
    return Submit(std::move(file), IoRequest::Op::Control, out, outSize, overlapped, nullptr, code, in, inSize);
  }
  DWORD returned = 0;
  DWORD error = PerformControl(*file.get(), code, in, inSize, out, outSize, returned, nullptr);
  // Written on failure too, as a control may return an error together with partial data.
  if (bytesReturned != nullptr) *bytesReturned = returned;
  if (overlapped != nullptr) {
    overlapped->Internal = EncodeStatus(error);
    overlapped->InternalHigh = returned;
    if (overlapped->hEvent != nullptr) SetEvent(overlapped->hEvent);
  }
  if (error != 0) return Fail(error);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetFilePointerEx(HANDLE handle, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD moveMethod) {
  KernelRef<FileObject> file = ReferenceHandleAs<FileObject>(handle, KernelObject::Kind::File);
  if (!file) return FALSE;
  LONGLONG base;
  // Held from reading the base to storing the result, so two relative seeks at once both take
  // effect.
  std::lock_guard<std::mutex> guard(file->positionLock);
  if (moveMethod == FILE_BEGIN) {
    base = 0;
  } else if (moveMethod == FILE_CURRENT) {
    base = static_cast<LONGLONG>(file->position);
  } else if (moveMethod == FILE_END) {
    ULONGLONG size = 0;
    DWORD error = file->GetSize(size);
    if (error != 0) return Fail(error);
    base = static_cast<LONGLONG>(size);
  } else {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  LONGLONG target;
  // Checked before anything is stored: from position 100 a move by -200 gives -100 and fails, with
  // the position unchanged. A target past the end of the file is allowed.
  if (__builtin_add_overflow(base, distance.QuadPart, &target) || target < 0) return Fail(ERROR_NEGATIVE_SEEK);
  file->position = static_cast<ULONGLONG>(target);
  if (newPosition != nullptr) newPosition->QuadPart = target;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distanceLow, PLONG distanceHigh, DWORD moveMethod) {
  LARGE_INTEGER distance;
  if (distanceHigh != nullptr) {
    // With a high part the low one is taken as plain bits: low -1 and high -1 join to -1, while
    // low -1 and high 0 mean 4294967295.
    distance.LowPart = static_cast<DWORD>(distanceLow);
    distance.HighPart = *distanceHigh;
  } else {
    // Without a high part the distance is sign extended, so -10 stays a move backwards.
    distance.QuadPart = distanceLow;
  }
  LARGE_INTEGER position;
  if (!SetFilePointerEx(file, distance, &position, moveMethod)) return INVALID_SET_FILE_POINTER;
  if (distanceHigh != nullptr) *distanceHigh = position.HighPart;
  // A valid low part can equal INVALID_SET_FILE_POINTER, and the cleared last error is how a
  // caller tells the two apart.
  SetLastError(ERROR_SUCCESS);
  return position.LowPart;
}

BOOL GetFileSizeEx(HANDLE handle, PLARGE_INTEGER size) {
  if (size == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  KernelRef<FileObject> file = ReferenceHandleAs<FileObject>(handle, KernelObject::Kind::File);
  if (!file) return FALSE;
  ULONGLONG bytes = 0;
  DWORD error = file->GetSize(bytes);
  if (error != 0) return Fail(error);
  size->QuadPart = static_cast<LONGLONG>(bytes);
  return TRUE;
}

DWORD GetFileSize(HANDLE handle, LPDWORD sizeHigh) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle, &size)) return INVALID_FILE_SIZE;
  if (sizeHigh != nullptr) *sizeHigh = static_cast<DWORD>(size.HighPart);
  // Cleared for the same reason as in SetFilePointer: a size of 0xFFFFFFFF bytes looks like
  // INVALID_FILE_SIZE.
  SetLastError(ERROR_SUCCESS);
  return size.LowPart;
}

BOOL SetEndOfFile(HANDLE handle) {
  KernelRef<FileObject> file = ReferenceHandleAs<FileObject>(handle, KernelObject::Kind::File);
  if (!file) return FALSE;
  if (!HasWriteAccess(file->access)) return Fail(ERROR_ACCESS_DENIED);
  // Keeps the position from moving between reading it and cutting or extending the file there.
  std::lock_guard<std::mutex> guard(file->positionLock);
  DWORD error = file->SetSize(file->position);
  return error == 0 ? TRUE : Fail(error);
}

DWORD GetFileType(HANDLE handle) {
  KernelRef<FileObject> file = ReferenceHandleAs<FileObject>(handle, KernelObject::Kind::File);
  if (!file) return FILE_TYPE_UNKNOWN;
  // Lets a caller tell a file whose type really is unknown from a bad handle.
  SetLastError(ERROR_SUCCESS);
  return file->FileType();
}

BOOL FlushFileBuffers(HANDLE handle) {
  KernelRef<FileObject> file = ReferenceHandleAs<FileObject>(handle, KernelObject::Kind::File);
  if (!file) return FALSE;
  // Flushing needs write access, as on Windows, even if nothing was written.
  if (!HasWriteAccess(file->access)) return Fail(ERROR_ACCESS_DENIED);
  DWORD error = file->Flush();
  return error == 0 ? TRUE : Fail(error);
}
