// libntfs-3g over caller-supplied bytes: a device whose operations read
// through a callback (seek and read included, which the library also uses),
// mounted read-only. The library's headers want the standard ones first.
#include "platform/src/ntfs_glue.h"
#include "platform/ntfs_bitmap_size.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#define TROVEX_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TROVEX_LEAK_CHECKER 1
#endif
#endif
#ifdef TROVEX_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>
#endif

extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/endians.h>
#include <ntfs-3g/ntfstime.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/logging.h>
#include <ntfs-3g/volume.h>
}

namespace ntfsglue {

// Presents caller-supplied bytes to libntfs-3g as a read-only block device and answers volume and
// file queries from the mounted result. Volume::Mount puts the read callback into this structure,
// the library carries it in d_private, and the functions listed in g_ops fetch it back with Of.
// Mounting, unmounting and reading all hold one process-wide lock. The library passes on only
// errno, so the callback's own error code is kept here and preferred when a library call fails.
// This structure must outlive the mount, since the library reads through it until it is unmounted.
struct Volume::Device {
  ReadBytes read;
  std::uint64_t length = 0;
  // Used by DevSeek and DevRead only; DevPread takes its offset from the caller and leaves this
  // alone.
  std::int64_t position = 0;
  std::uint32_t lastError = 0;
};

namespace {

// Windows error codes written as numbers, because the Windows types cannot be included next to the
// library's headers.
constexpr std::uint32_t kNotEnoughMemory = 8;
constexpr std::uint32_t kFileNotFound = 2;
constexpr std::uint32_t kUnrecognizedVolume = 1005;
constexpr std::uint32_t kReadFault = 30;
constexpr std::uint32_t kInvalidParameter = 87;

Volume::Device& Of(ntfs_device* dev) { return *static_cast<Volume::Device*>(dev->d_private); }

int DevOpen(ntfs_device* dev, int flags) {
  // O_ACCMODE isolates the access mode, so other flags do not matter and any mode that could write
  // is refused.
  if ((flags & O_ACCMODE) != O_RDONLY) {
    errno = EROFS;
    return -1;
  }
  NDevSetReadOnly(dev);
  NDevClearDirty(dev);
  NDevSetOpen(dev);
  return 0;
}

int DevClose(ntfs_device* dev) {
  NDevClearOpen(dev);
  return 0;
}

// Cuts a read at the end of the volume: with a length of 1000, a read of 200 at 900 asks the
// callback for 100 bytes, and one at 1000 returns 0 without calling it. The callback must deliver
// all it is asked for, as the whole amount is reported as read.
s64 DevPread(ntfs_device* dev, void* buffer, s64 count, s64 offset) {
  Volume::Device& d = Of(dev);
  if (count < 0 || offset < 0) {
    errno = EINVAL;
    return -1;
  }
  if (static_cast<std::uint64_t>(offset) >= d.length) return 0;
  std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(count), d.length - static_cast<std::uint64_t>(offset));
  if (std::uint32_t rc = d.read(static_cast<std::uint64_t>(offset), buffer, n); rc != 0) {
    d.lastError = rc;
    errno = EIO;
    return -1;
  }
  return static_cast<s64>(n);
}

// Whatever is neither SEEK_SET nor SEEK_CUR counts from the end. A position past the end is
// accepted, and a read there returns 0; one before the start fails and leaves the old position.
s64 DevSeek(ntfs_device* dev, s64 offset, int whence) {
  Volume::Device& d = Of(dev);
  s64 base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? d.position : static_cast<s64>(d.length);
  if (base + offset < 0) {
    errno = EINVAL;
    return -1;
  }
  d.position = base + offset;
  return d.position;
}

s64 DevRead(ntfs_device* dev, void* buffer, s64 count) {
  s64 n = DevPread(dev, buffer, count, Of(dev).position);
  // The position moves by what was really read, so a failed read can be repeated at the same
  // place.
  if (n > 0) Of(dev).position += n;
  return n;
}

s64 DevWrite(ntfs_device*, const void*, s64) {
  errno = EROFS;
  return -1;
}

s64 DevPwrite(ntfs_device*, const void*, s64, s64) {
  errno = EROFS;
  return -1;
}

// Nothing is ever written, so there is nothing to flush and success is the right answer.
int DevSync(ntfs_device*) { return 0; }

int DevStat(ntfs_device* dev, struct stat* st) {
  // Fields other than the mode and the size stay zero. The mode says block device, with no
  // permission bits.
  std::memset(st, 0, sizeof *st);
  st->st_mode = S_IFBLK;
  st->st_size = static_cast<off_t>(Of(dev).length);
  return 0;
}

int DevIoctl(ntfs_device* dev, unsigned long request, void* arg) {
  (void)dev;
  (void)request;
  (void)arg;
  errno = EOPNOTSUPP;
  return -1;
}

// The entries go by position, so their order must follow the library's structure.
ntfs_device_operations g_ops = {DevOpen, DevClose, DevSeek, DevRead, DevWrite, DevPread, DevPwrite,
                                DevSync, DevStat, DevIoctl};

// The library keeps some state per process; one mount at a time is plenty here.
std::mutex& LibraryLock() {
  // Allocated and never freed, so that a Volume destroyed while the program exits still finds a
  // live mutex.
  static auto* m = new std::mutex;
  return *m;
}

std::once_flag g_quiet;

// A mount that fails half-way leaves some of what it allocated (a decoded
// runlist, an opened attribute) with no volume returned through which it
// could be freed. The sanitized builds' leak checker ignores what a mount
// allocates; what a mounted volume allocates later is still checked, and
// ntfs_umount frees the mount's own.
struct IgnoredMountAllocations {
#ifdef TROVEX_LEAK_CHECKER
  IgnoredMountAllocations() { __lsan_disable(); }
  ~IgnoredMountAllocations() { __lsan_enable(); }
#endif
};

ntfs_volume* MountDevice(ntfs_device* dev) {
  // Lives until the mount call has returned, so allocations made after that are tracked again.
  IgnoredMountAllocations ignored;
  return ntfs_device_mount(dev, NTFS_MNT_RDONLY);
}

}  // namespace

// On success the volume owns the device and the mount, and error is 0. The device is filled in
// before the library sees it, because mounting already reads through it.
std::unique_ptr<Volume> Volume::Mount(ReadBytes read, std::uint64_t length, std::uint32_t& error) {
  // The log handler is a setting of the whole process, so it is silenced once, before the first
  // mount.
  std::call_once(g_quiet, [] { ntfs_log_set_handler(ntfs_log_handler_null); });
  std::unique_ptr<Volume> v(new Volume);
  v->device_ = std::make_unique<Device>();
  v->device_->read = std::move(read);
  v->device_->length = length;
  std::lock_guard<std::mutex> guard(LibraryLock());
  static char name[] = "trovexvolume";
  ntfs_device* dev = ntfs_device_alloc(name, 0, &g_ops, v->device_.get());
  if (dev == nullptr) {
    error = kNotEnoughMemory;
    return nullptr;
  }
  ntfs_volume* vol = MountDevice(dev);
  if (vol == nullptr) {
    // Saved at once, as later calls may change errno.
    int e = errno;
    // A failed callback explains the failure better than errno, so its code comes first. Without
    // one, anything but a lack of memory counts as an unrecognized volume.
    error = v->device_->lastError != 0 ? v->device_->lastError : e == ENOMEM ? kNotEnoughMemory : kUnrecognizedVolume;
    // A failed mount leaves the device with the caller, unlike ntfs_umount.
    ntfs_device_free(dev);
    return nullptr;
  }
  // The free count below walks all of $Bitmap: one that claims more bytes
  // than the clusters need is a damaged volume, which Windows leaves unmounted.
  if (vol->lcnbmp_na == nullptr || vol->lcnbmp_na->data_size < 0 ||
      !NtfsBitmapSizeFits(static_cast<std::uint64_t>(vol->lcnbmp_na->data_size),
                          static_cast<std::uint64_t>(vol->nr_clusters), vol->cluster_size)) {
    ntfs_umount(vol, FALSE);  // frees the device too
    error = kUnrecognizedVolume;
    return nullptr;
  }
  // Set only after the checks have passed. The failure paths above have cleaned up already, and
  // with this still null the destructor does not unmount a second time.
  v->volume_ = vol;
  Facts& f = v->facts_;
  f.totalClusters = static_cast<std::uint64_t>(vol->nr_clusters);
  f.clusterSize = vol->cluster_size;
  f.sectorSize = vol->sector_size;
  f.mftRecordSize = vol->mft_record_size;
  f.mftLcn = vol->mft_lcn;
  f.mftMirrLcn = vol->mftmirr_lcn;
  f.mftZoneStart = vol->mft_zone_start;
  f.mftZoneEnd = vol->mft_zone_end;
  f.mftValidData = vol->mft_na != nullptr ? static_cast<std::uint64_t>(vol->mft_na->initialized_size) : 0;
  if (vol->vol_name != nullptr) f.label = vol->vol_name;
  // If the count fails, freeClusters stays 0 and the mount still succeeds.
  if (ntfs_volume_get_free_space(vol) == 0 && vol->free_clusters >= 0)
    f.freeClusters = static_cast<std::uint64_t>(vol->free_clusters);
  error = 0;
  return v;
}

// The body runs before device_ is destroyed, so the device is still there for whatever the library
// does while unmounting.
Volume::~Volume() {
  if (volume_ != nullptr) {
    std::lock_guard<std::mutex> guard(LibraryLock());
    ntfs_umount(static_cast<ntfs_volume*>(volume_), FALSE);  // frees the device too
  }
}

std::uint32_t Volume::ReadBitmap(std::uint64_t first, std::uint8_t* out, std::size_t bytes) {
  auto* vol = static_cast<ntfs_volume*>(volume_);
  // Cleared first, so bytes past the end of the bitmap read as zero without a special case.
  std::memset(out, 0, bytes);
  // Rounded up to whole bytes: 20 clusters take 3 bytes, so a request for 8 bytes from byte 1
  // reads 2 and leaves the other 6 clear.
  std::uint64_t valid = (facts_.totalClusters + 7) / 8;
  if (first >= valid) return 0;
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, valid - first));
  std::lock_guard<std::mutex> guard(LibraryLock());
  s64 got = ntfs_attr_pread(vol->lcnbmp_na, static_cast<s64>(first), static_cast<s64>(want), out);
  // A short read counts as a failure too, since the missing part would look like free clusters.
  if (got < 0 || static_cast<std::size_t>(got) != want) return device_->lastError != 0 ? device_->lastError : kReadFault;
  // The bitmap's last byte may carry bits past the last cluster.
  if (first + want == valid && facts_.totalClusters % 8 != 0)
    out[want - 1] &= static_cast<std::uint8_t>((1u << (facts_.totalClusters % 8)) - 1);
  return 0;
}

namespace {

// Closes in the reverse order of opening, because the attribute refers to its inode.
struct Opened {
  ntfs_inode* ni = nullptr;
  ntfs_attr* na = nullptr;
  ~Opened() {
    if (na != nullptr) ntfs_attr_close(na);
    if (ni != nullptr) ntfs_inode_close(ni);
  }
};

// 0, 2 when the path or its data is missing.
std::uint32_t OpenData(ntfs_volume* vol, const std::string& path, Opened& o, bool& isDirectory) {
  o.ni = ntfs_pathname_to_inode(vol, nullptr, path.c_str());
  if (o.ni == nullptr) return errno == ENOMEM ? kNotEnoughMemory : kFileNotFound;
  isDirectory = (o.ni->mrec->flags & MFT_RECORD_IS_DIRECTORY) != 0;
  // The attribute stays null for a directory, so callers must look at isDirectory before they use
  // it.
  if (isDirectory) return 0;
  o.na = ntfs_attr_open(o.ni, AT_DATA, AT_UNNAMED, 0);
  if (o.na == nullptr) return errno == ENOMEM ? kNotEnoughMemory : kFileNotFound;
  return 0;
}

}  // namespace

std::uint32_t Volume::FileRuns(const std::string& path, std::vector<Run>& runs, std::uint64_t& size, bool& isDirectory) {
  runs.clear();
  size = 0;
  isDirectory = false;
  auto* vol = static_cast<ntfs_volume*>(volume_);
  std::lock_guard<std::mutex> guard(LibraryLock());
  // Declared after the lock guard, so the inode and attribute are closed while the lock is still
  // held.
  Opened o;
  if (std::uint32_t rc = OpenData(vol, path, o, isDirectory); rc != 0 || isDirectory) return rc;
  size = static_cast<std::uint64_t>(o.na->data_size);
  // Resident data sits inside the file's own record and has no clusters; the size is still
  // reported.
  if (!NAttrNonResident(o.na)) return 0;
  if (ntfs_attr_map_whole_runlist(o.na) != 0) return device_->lastError != 0 ? device_->lastError : kReadFault;
  // An element of length 0 ends the library's list.
  for (runlist_element* r = o.na->rl; r != nullptr && r->length > 0; ++r) {
    if (r->lcn < LCN_HOLE) break;  // unmapped or the end marker
    runs.push_back({r->vcn, r->lcn < 0 ? -1 : r->lcn, r->length});
  }
  return 0;
}

std::uint32_t Volume::ReadFile(const std::string& path, std::uint64_t offset, void* buffer, std::size_t count,
                               std::size_t& moved) {
  moved = 0;
  auto* vol = static_cast<ntfs_volume*>(volume_);
  std::lock_guard<std::mutex> guard(LibraryLock());
  Opened o;
  bool dir = false;
  if (std::uint32_t rc = OpenData(vol, path, o, dir); rc != 0) return rc;
  if (dir) return kInvalidParameter;
  // Reading at or past the end succeeds with nothing moved.
  if (offset >= static_cast<std::uint64_t>(o.na->data_size)) return 0;
  s64 got = ntfs_attr_pread(o.na, static_cast<s64>(offset), static_cast<s64>(count), buffer);
  if (got < 0) return device_->lastError != 0 ? device_->lastError : kReadFault;
  moved = static_cast<std::size_t>(got);
  return 0;
}

}  // namespace ntfsglue
