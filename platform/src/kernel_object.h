// The layer's internal seam. Every HANDLE is a pointer to a ref-counted
// KernelObject (event, semaphore, thread, port, find handle, file, device)
// that the handle table knows; a handle the table does not know gives
// ERROR_INVALID_HANDLE.
//
// Files and devices are FileObjects: one object per CreateFileW. A subclass
// supplies positioned transfers, size, flush, its sector size and I/O
// controls; the layer around it supplies the handle position, share modes,
// alignment checks of unbuffered handles, overlapped I/O, completion
// routines, completion ports, cancel and fault injection, the same for host
// files and for devices.
//
// Devices: CreateFileW offers every "\\.\..." and "\\?\..." path to the
// registered openers first (newest first). An opener returns a new object
// (holding one reference, which the handle takes over), or null with error 0
// for "not mine", or null with a Windows code to fail the open. CreateFileW
// fills access/share/flags/path afterwards; an opener sets shareKey when
// opens of the same device must respect each other's share modes.
// Subclass methods may be called from several threads at once (the I/O
// executor runs transfers in parallel); they must not call back into waits.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/types.h"

struct WaitBlock;

class KernelObject {
 public:
  enum class Kind { Event, Semaphore, Thread, Port, Find, File };

  explicit KernelObject(Kind kind) : kind_(kind) {}
  virtual ~KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;

  Kind kind() const { return kind_; }
  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Waitable objects answer these under their waitLock.
  virtual bool IsSignaled() const { return false; }
  virtual void ConsumeSignal() {}  // an auto-reset event resets, a semaphore counts down
  // Called when its last handle is closed (the object may live on while
  // transfers still hold references).
  virtual void OnHandleClosed() {}

  // Handles open on this object; kept by the handle table.
  std::atomic<long> handleCount{0};
  // Guards a waitable object's signal state and its waiters.
  std::mutex waitLock;
  // The sleeping waits on this object, oldest first.
  std::vector<WaitBlock*> waiters;

 private:
  Kind kind_;
  std::atomic<long> refs_{1};
};

// Holds one reference.
template <class T>
class KernelRef {
 public:
  KernelRef() = default;
  explicit KernelRef(T* adopted) : p_(adopted) {}
  KernelRef(const KernelRef& o) : p_(o.p_) { if (p_) p_->AddRef(); }
  KernelRef(KernelRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  KernelRef& operator=(KernelRef o) { std::swap(p_, o.p_); return *this; }
  ~KernelRef() { if (p_) p_->Release(); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T* release() { T* p = p_; p_ = nullptr; return p; }

 private:
  T* p_ = nullptr;
};

// The handle table. NewHandle takes over the caller's reference.
HANDLE NewHandle(KernelObject* object);
// A new reference to the handle's object, or null (last error 6) when the
// handle is unknown or of another kind.
KernelRef<KernelObject> ReferenceHandle(HANDLE handle);
template <class T>
KernelRef<T> ReferenceHandleAs(HANDLE handle, KernelObject::Kind kind) {
  KernelRef<KernelObject> ref = ReferenceHandle(handle);
  if (!ref || ref->kind() != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return KernelRef<T>();
  }
  return KernelRef<T>(static_cast<T*>(ref.release()));
}

struct FileIoState;  // overlapped, port and fault bookkeeping of one handle

class FileObject : public KernelObject {
 public:
  FileObject();
  ~FileObject() override;

  // Cancels the transfers that have not started and releases the share
  // claim; running transfers finish and hold the object until then.
  // Subclasses use OnClose.
  void OnHandleClosed() final;
  virtual void OnClose() {}

  // Positioned transfers; moved receives the bytes actually moved. A read
  // at or past the end moves 0 bytes and succeeds.
  virtual DWORD ReadAt(ULONGLONG offset, void* buffer, DWORD length, DWORD& moved) = 0;
  virtual DWORD WriteAt(ULONGLONG offset, const void* buffer, DWORD length, DWORD& moved);
  virtual DWORD GetSize(ULONGLONG& size);
  virtual DWORD SetSize(ULONGLONG size);
  virtual DWORD Flush();
  // The unit that unbuffered transfers must be aligned to.
  virtual DWORD SectorSize() const { return 512; }
  // What GetFileType answers: devices of the machine are disks.
  virtual DWORD FileType() const { return FILE_TYPE_DISK; }
  // Whether offset, length and buffer must be sector aligned (87 if not):
  // unbuffered handles by default; devices may always demand it.
  virtual bool RequiresAlignment() const { return (flags & FILE_FLAG_NO_BUFFERING) != 0; }
  // A lock on the whole file (LockFileEx), kept until Unlock or close; the
  // default takes none (ERROR_INVALID_FUNCTION).
  virtual DWORD Lock(bool exclusive, bool failImmediately);
  virtual DWORD Unlock();
  // What GetFileInformationByHandle answers; the default knows nothing.
  virtual DWORD QueryInformation(BY_HANDLE_FILE_INFORMATION& information);
  // I/O controls; the default knows none.
  virtual DWORD DeviceControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                              DWORD& returned);
  // The device a write of this one is passed on to as a second request (a
  // volume's to its disk), whose offset 0 lies at `shift`; null when none.
  virtual FileObject* ForwardedWriteTarget(ULONGLONG& shift) {
    shift = 0;
    return nullptr;
  }

  // Filled by CreateFileW after the open.
  DWORD access = 0;
  DWORD share = 0;
  DWORD flags = 0;
  std::wstring path;
  // Opens with equal non-empty keys check each other's share modes.
  std::wstring shareKey;

  // The handle's file position (synchronous transfers without a record).
  std::mutex positionLock;
  ULONGLONG position = 0;

  FileIoState& io() { return *io_; }

 private:
  std::unique_ptr<FileIoState> io_;
};

using DeviceOpener = std::function<FileObject*(const std::wstring& path, DWORD access, DWORD share,
                                               DWORD disposition, DWORD flags, DWORD& error)>;
// Returns an id for UnregisterDeviceOpener (tests that install a fake).
int RegisterDeviceOpener(DeviceOpener opener);
void UnregisterDeviceOpener(int id);

// Maps a Windows-style path ("C:\x", "\\?\Volume{...}\x") to a host path;
// false when it does not know the path. Every path call consults the
// translators (newest first) before using the path as a host path.
using PathTranslator = std::function<bool(const std::wstring& path, std::string& hostPath)>;
int RegisterPathTranslator(PathTranslator translator);
void UnregisterPathTranslator(int id);

// A host path from a path of the program: translators first, then '\' as '/'
// and "\\?\" dropped; empty for a drive-letter path that no translator maps.
std::string ToHostPath(const std::wstring& path);

// Opens a file of this machine as a FileObject (one reference), for devices
// that are backed by image files. Share modes are not checked here. Pipes
// and sockets are refused (ERROR_ACCESS_DENIED): no open waits for a peer.
FileObject* OpenHostFile(const std::string& hostPath, DWORD access, DWORD disposition, DWORD flags,
                         DWORD& error);
