// Identity controls on this computer's disks, sent to the device through
// SG_IO. Only commands that read identity pass: INQUIRY (with its pages) and
// ATA IDENTIFY DEVICE through the SAT pass-through, so no request of a
// caller can change anything on a disk of the host.
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/src/disk_device.h"

namespace {

// Passes identity requests to a real block device of the host and repacks the replies into the
// Windows records. HostDiskIdentityControl selects the handler; the two that send SCSI commands
// share SendReadCommand, while the address comes from an ioctl of its own. Each request opens the
// device afresh by its path through Descriptor, apart from the drive's backing handle, and closes
// it on return. No state is kept between calls.
constexpr unsigned kScsiIoctlGetIdLun = 0x5382;

// Owns one file descriptor and closes it on scope exit, so the early returns below need no
// cleanup. A failed open leaves -1, which users must test through get() before anything else can
// change errno.
class Descriptor {
 public:
  // O_NONBLOCK lets the open succeed on a removable drive that holds no medium; read-only access
  // is enough for these requests.
  explicit Descriptor(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// What the device reported, meaningful only when SendReadCommand returns ERROR_SUCCESS.
struct ScsiResult {
  UCHAR status = 0;
  DWORD moved = 0;
  std::uint8_t sense[32] = {};
  UCHAR senseLength = 0;
};

// ERROR_SUCCESS means only that the command was delivered and answered. The device may still have
// refused it, so callers have to look at result.status as well.
DWORD SendReadCommand(const std::string& device, const UCHAR* cdb, UCHAR cdbLength, void* data, DWORD length,
                      DWORD timeoutSeconds, ScsiResult& result) {
  Descriptor fd(device);
  if (fd.get() < 0) return ErrnoToWin32(errno);
  sg_io_hdr_t io{};
  io.interface_id = 'S';
  io.cmdp = const_cast<UCHAR*>(cdb);
  io.cmd_len = cdbLength;
  io.dxfer_direction = length > 0 ? SG_DXFER_FROM_DEV : SG_DXFER_NONE;
  io.dxferp = data;
  io.dxfer_len = length;
  io.sbp = result.sense;
  io.mx_sb_len = sizeof result.sense;
  // SG_IO counts in milliseconds. A timeout of 0 becomes 6 seconds, or 6000.
  io.timeout = (timeoutSeconds == 0 ? 6 : timeoutSeconds) * 1000;
  // ENOTTY and EINVAL are taken to mean that the device does not accept SG_IO, hence the answer
  // for an unsupported control.
  if (ioctl(fd.get(), SG_IO, &io) != 0) return errno == ENOTTY || errno == EINVAL ? ERROR_INVALID_FUNCTION : ErrnoToWin32(errno);
  if (io.host_status != 0 || io.driver_status > 0x08 /* beyond "sense available" */) return ERROR_IO_DEVICE;
  result.status = io.status;
  // resid is the part that was not transferred: 96 bytes asked with a resid of 60 gives 36 moved.
  // A negative resid counts as 0, so moved cannot exceed length.
  result.moved = length - static_cast<DWORD>(std::max(io.resid, 0));
  result.senseLength = io.sb_len_wr;
  return ERROR_SUCCESS;
}

// Takes 6-byte INQUIRY commands only. The device writes straight into the caller's data area, and
// the request header is sent back last with the status and the actual lengths.
DWORD HostPassThrough(DiskDevice& d, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD& returned) {
  if (in == nullptr || inSize < sizeof(SCSI_PASS_THROUGH) || out == nullptr || outSize < sizeof(SCSI_PASS_THROUGH))
    return ERROR_INVALID_PARAMETER;
  SCSI_PASS_THROUGH spt;
  std::memcpy(&spt, in, sizeof spt);
  if (spt.Length != sizeof(SCSI_PASS_THROUGH) || spt.CdbLength != 6) return ERROR_INVALID_PARAMETER;
  if (spt.Cdb[0] != 0x12 || spt.DataIn != SCSI_IOCTL_DATA_IN) return ERROR_INVALID_FUNCTION;
  // The offset is compared with outSize before the subtraction, which would otherwise wrap around.
  // The lower bound keeps the data clear of the header that is written back over the start of out.
  if (spt.DataBufferOffset < sizeof(SCSI_PASS_THROUGH) || spt.DataBufferOffset > outSize ||
      spt.DataTransferLength > outSize - spt.DataBufferOffset)
    return ERROR_INVALID_PARAMETER;
  if (spt.SenseInfoLength > 0 && (spt.SenseInfoOffset < sizeof(SCSI_PASS_THROUGH) || spt.SenseInfoOffset > outSize ||
                                  spt.SenseInfoLength > outSize - spt.SenseInfoOffset))
    return ERROR_INVALID_PARAMETER;
  auto* bytes = static_cast<std::uint8_t*>(out);
  ScsiResult r;
  DWORD rc = SendReadCommand(d.disk().image, spt.Cdb, spt.CdbLength, bytes + spt.DataBufferOffset, spt.DataTransferLength,
                             spt.TimeOutValue, r);
  if (rc != ERROR_SUCCESS) return rc;
  // A refused command still completes the control successfully; the caller learns of the refusal
  // from ScsiStatus and the sense bytes.
  spt.ScsiStatus = r.status;
  spt.DataTransferLength = r.moved;
  UCHAR sense = std::min<UCHAR>(spt.SenseInfoLength, r.senseLength);
  if (sense > 0) std::memcpy(bytes + spt.SenseInfoOffset, r.sense, sense);
  spt.SenseInfoLength = sense;
  std::memcpy(out, &spt, sizeof spt);
  returned = r.moved > 0 ? static_cast<DWORD>(spt.DataBufferOffset) + r.moved : sizeof(SCSI_PASS_THROUGH);
  return ERROR_SUCCESS;
}

DWORD HostSmartIdentify(DiskDevice& d, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD& returned) {
  // Both records end in a one-byte array that marks where the variable data begins, so that byte
  // is left out of the sizes. The output is 16 bytes of head plus 512 of data, 528 in all.
  constexpr DWORD inputSize = sizeof(SENDCMDINPARAMS) - 1;
  constexpr DWORD outputSize = sizeof(SENDCMDOUTPARAMS) - 1 + IDENTIFY_BUFFER_SIZE;
  if (in == nullptr || inSize < inputSize) return ERROR_INVALID_PARAMETER;
  SENDCMDINPARAMS request;
  std::memcpy(&request, in, inputSize);
  if (request.irDriveRegs.bCommandReg != ID_CMD) return ERROR_INVALID_PARAMETER;
  if (out == nullptr || outSize < outputSize) return ERROR_INSUFFICIENT_BUFFER;
  // ATA PASS-THROUGH (16): PIO data-in, one 512-byte block, IDENTIFY DEVICE.
  const UCHAR cdb[16] = {0x85, 4 << 1, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xA0, ID_CMD, 0};
  auto* bytes = static_cast<std::uint8_t*>(out);
  // Comes after the request has been copied out, so in and out may be the same buffer. The zeroes
  // also leave the driver status reading as no error.
  std::memset(bytes, 0, outputSize);
  ScsiResult r;
  DWORD rc = SendReadCommand(d.disk().image, cdb, sizeof cdb, bytes + offsetof(SENDCMDOUTPARAMS, bBuffer),
                             IDENTIFY_BUFFER_SIZE, 6, r);
  if (rc != ERROR_SUCCESS) return rc;
  // Unlike the pass-through, this reply has no place for a SCSI status, so a refusal or a short
  // transfer becomes an I/O error.
  if (r.status != 0 || r.moved != IDENTIFY_BUFFER_SIZE) return ERROR_IO_DEVICE;
  DWORD size = IDENTIFY_BUFFER_SIZE;
  std::memcpy(bytes, &size, sizeof size);
  returned = outputSize;
  return ERROR_SUCCESS;
}

DWORD HostScsiAddress(DiskDevice& d, void* out, DWORD outSize, DWORD& returned) {
  if (out == nullptr || outSize < sizeof(SCSI_ADDRESS)) return ERROR_INSUFFICIENT_BUFFER;
  Descriptor fd(d.disk().image);
  if (fd.get() < 0) return ErrnoToWin32(errno);
  int idlun[2] = {0, 0};
  if (ioctl(fd.get(), kScsiIoctlGetIdLun, idlun) != 0) return ERROR_INVALID_FUNCTION;
  // One byte each, from the top: host, channel, LUN, target, placed as port, path, target, LUN. An
  // idlun of 0x02000100 gives port 2, path 0, target 0, LUN 1.
  SCSI_ADDRESS a{sizeof(SCSI_ADDRESS), static_cast<UCHAR>(idlun[0] >> 24), static_cast<UCHAR>(idlun[0] >> 16),
                 static_cast<UCHAR>(idlun[0]), static_cast<UCHAR>(idlun[0] >> 8)};
  std::memcpy(out, &a, sizeof a);
  returned = sizeof a;
  return ERROR_SUCCESS;
}

}  // namespace

DWORD HostDiskIdentityControl(DiskDevice& d, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                              DWORD& returned) {
  switch (code) {
    case IOCTL_SCSI_PASS_THROUGH:
      return HostPassThrough(d, in, inSize, out, outSize, returned);
    case SMART_RCV_DRIVE_DATA:
      return HostSmartIdentify(d, in, inSize, out, outSize, returned);
    case IOCTL_SCSI_GET_ADDRESS:
      return HostScsiAddress(d, out, outSize, returned);
    default:
      return ERROR_INVALID_FUNCTION;
  }
}
