// Identity controls of a physical drive: SCSI pass-through (INQUIRY and its
// pages), SMART IDENTIFY DEVICE and the SCSI address, answered from the
// bytes the machine holds for the disk. Every offset and length of a
// pass-through request is checked against the buffers before use.
#include <cstring>

#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/src/disk_device.h"

namespace {

// Plays the part of a SCSI and ATA device using identity data stored with the machine's disk,
// without touching any hardware. DiskIdentityControl selects the handler; PassThrough validates
// the request, asks InquiryData for the stored page and then builds either a good reply or a check
// condition with sense data. Identity items are optional, and a control whose data is absent fails
// as though the drive did not support it. Nothing here changes the machine, so the controls may
// come in any order.
constexpr UCHAR kScsiInquiry = 0x12;
constexpr UCHAR kStatusGood = 0x00;
constexpr UCHAR kStatusCheckCondition = 0x02;
constexpr UCHAR kSenseIllegalRequest = 0x05;
constexpr UCHAR kAscInvalidOpcode = 0x20;
constexpr UCHAR kAscInvalidFieldInCdb = 0x24;

// The page a CDB asks for, or null when the disk does not answer it.
const std::vector<std::uint8_t>* InquiryData(const MachineIdentity& id, const UCHAR* cdb, UCHAR& asc) {
  // Set before the page checks, so each later null return reports a bad CDB field; only an unknown
  // opcode replaces it.
  asc = kAscInvalidFieldInCdb;
  if (cdb[0] != kScsiInquiry) {
    asc = kAscInvalidOpcode;
    return nullptr;
  }
  const std::optional<std::vector<std::uint8_t>>* page = nullptr;
  // Bit 0 of byte 1 asks for a vital product data page, named by byte 2. Without that bit, byte 2
  // has to be 0 and the standard inquiry data is meant.
  if ((cdb[1] & 1) == 0) {
    if (cdb[2] != 0) return nullptr;
    page = &id.inquiry;
  } else if (cdb[2] == 0x00) {
    page = &id.vpd00;
  } else if (cdb[2] == 0x80) {
    page = &id.vpd80;
  } else if (cdb[2] == 0x83) {
    page = &id.vpd83;
  }
  // A page that is unknown, absent or empty is refused alike, so PassThrough never gets an empty
  // vector.
  if (page == nullptr || !page->has_value() || (*page)->empty()) return nullptr;
  return &**page;
}

DWORD PassThrough(DiskDevice& d, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD& returned) {
  const MachineIdentity& id = d.disk().identity;
  if (!id.inquiry || id.inquiry->empty()) return ERROR_INVALID_FUNCTION;  // no SCSI answers at all
  if (in == nullptr || inSize < sizeof(SCSI_PASS_THROUGH) || out == nullptr || outSize < sizeof(SCSI_PASS_THROUGH))
    return ERROR_INVALID_PARAMETER;
  SCSI_PASS_THROUGH spt;
  std::memcpy(&spt, in, sizeof spt);
  if (spt.Length != sizeof(SCSI_PASS_THROUGH) || spt.CdbLength == 0 || spt.CdbLength > 16)
    return ERROR_INVALID_PARAMETER;
  bool dataIn = spt.DataIn == SCSI_IOCTL_DATA_IN && spt.DataTransferLength > 0;
  // Testing the offset first keeps the subtraction from wrapping. With outSize 100 and offset 80,
  // a length of 20 fits and 21 is refused. A zero length skips the test, as no bytes are then
  // copied.
  if (dataIn && (spt.DataBufferOffset < sizeof(SCSI_PASS_THROUGH) || spt.DataBufferOffset > outSize ||
                 spt.DataTransferLength > outSize - spt.DataBufferOffset))
    return ERROR_INVALID_PARAMETER;
  if (spt.SenseInfoLength > 0 && (spt.SenseInfoOffset < sizeof(SCSI_PASS_THROUGH) || spt.SenseInfoOffset > outSize ||
                                  spt.SenseInfoLength > outSize - spt.SenseInfoOffset))
    return ERROR_INVALID_PARAMETER;

  auto* bytes = static_cast<std::uint8_t*>(out);
  UCHAR asc = 0;
  const std::vector<std::uint8_t>* data = InquiryData(id, spt.Cdb, asc);
  DWORD moved = 0;
  // A known page requested with another data direction also takes the else branch, with the
  // bad-field code that InquiryData left in asc.
  if (data != nullptr && spt.DataIn == SCSI_IOCTL_DATA_IN) {
    DWORD allocation = (static_cast<DWORD>(spt.Cdb[3]) << 8) | spt.Cdb[4];
    // The smallest of three limits wins. CDB bytes 3 and 4 hold the allocation length, high byte
    // first: 0x00 and 0xFF allow 255, so with a transfer length of 96 and a 64-byte page, 64 bytes
    // move.
    moved = std::min<DWORD>({allocation, spt.DataTransferLength, static_cast<DWORD>(data->size())});
    std::memcpy(bytes + spt.DataBufferOffset, data->data(), moved);
    spt.ScsiStatus = kStatusGood;
    spt.SenseInfoLength = 0;
  } else {
    spt.ScsiStatus = kStatusCheckCondition;
    if (spt.SenseInfoLength > 0) {
      // Fixed-format sense data: the 10 at byte 7 counts the bytes after it, making 18, and byte
      // 12 carries the reason. A smaller sense area gets a truncated copy.
      std::uint8_t sense[18] = {0x70, 0, kSenseIllegalRequest, 0, 0, 0, 0, 10, 0, 0, 0, 0, asc};
      UCHAR n = std::min<UCHAR>(spt.SenseInfoLength, sizeof sense);
      std::memcpy(bytes + spt.SenseInfoOffset, sense, n);
      spt.SenseInfoLength = n;
    }
  }
  spt.DataTransferLength = moved;
  // The header goes back only now, when status, transfer length and sense length have their final
  // values.
  std::memcpy(out, &spt, sizeof spt);
  returned = moved > 0 ? static_cast<DWORD>(spt.DataBufferOffset) + moved : sizeof(SCSI_PASS_THROUGH);
  // The count has to reach the end of the sense bytes, or a caller that trusts it would miss them.
  // Sense at offset 60 with 18 bytes gives 78.
  if (spt.SenseInfoLength > 0) returned = std::max<DWORD>(returned, spt.SenseInfoOffset + spt.SenseInfoLength);
  return ERROR_SUCCESS;
}

DWORD SmartIdentify(DiskDevice& d, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD& returned) {
  const MachineIdentity& id = d.disk().identity;
  constexpr DWORD inputSize = sizeof(SENDCMDINPARAMS) - 1;
  constexpr DWORD outputSize = sizeof(SENDCMDOUTPARAMS) - 1 + IDENTIFY_BUFFER_SIZE;
  if (in == nullptr || inSize < inputSize) return ERROR_INVALID_PARAMETER;
  SENDCMDINPARAMS request;
  std::memcpy(&request, in, inputSize);
  // Demands exactly one full identify block, because the copy below takes IDENTIFY_BUFFER_SIZE
  // bytes without looking at the vector's size.
  if (!id.ataIdentify || id.ataIdentify->size() != IDENTIFY_BUFFER_SIZE) return ERROR_INVALID_FUNCTION;
  if (request.irDriveRegs.bCommandReg != ID_CMD) return ERROR_INVALID_PARAMETER;
  if (out == nullptr || outSize < outputSize) return ERROR_INSUFFICIENT_BUFFER;
  auto* bytes = static_cast<std::uint8_t*>(out);
  // The request was copied out earlier, so clearing out does no harm when it is also the input
  // buffer.
  std::memset(bytes, 0, outputSize);
  DWORD size = IDENTIFY_BUFFER_SIZE;
  std::memcpy(bytes, &size, sizeof size);
  std::memcpy(bytes + offsetof(SENDCMDOUTPARAMS, bBuffer), id.ataIdentify->data(), IDENTIFY_BUFFER_SIZE);
  returned = outputSize;
  return ERROR_SUCCESS;
}

}  // namespace

DWORD DiskIdentityControl(DiskDevice& d, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                          DWORD& returned) {
  switch (code) {
    case IOCTL_SCSI_PASS_THROUGH:
      return PassThrough(d, in, inSize, out, outSize, returned);
    case SMART_RCV_DRIVE_DATA:
      return SmartIdentify(d, in, inSize, out, outSize, returned);
    case IOCTL_SCSI_GET_ADDRESS: {
      const auto& address = d.disk().identity.scsiAddress;
      // Support is decided before the buffer is examined, so a disk without an address gives
      // ERROR_INVALID_FUNCTION even for a null output.
      if (!address) return ERROR_INVALID_FUNCTION;
      if (out == nullptr || outSize < sizeof(SCSI_ADDRESS)) return ERROR_INSUFFICIENT_BUFFER;
      std::memcpy(out, &*address, sizeof(SCSI_ADDRESS));
      returned = sizeof(SCSI_ADDRESS);
      return ERROR_SUCCESS;
    }
    default:
      return ERROR_INVALID_FUNCTION;
  }
}
