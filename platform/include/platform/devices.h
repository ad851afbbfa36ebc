// Disk and storage I/O controls and the records they exchange.
// The layouts are the 64-bit Windows ones byte for byte: the callers store
// some of them (the drive layout) in image files, so every size is pinned.
#pragma once

#include <cstddef>

#include "platform/types.h"

// Gives a caller of DeviceIoControl the code that names a request and the record whose bytes go in
// or come back, with no conversion step between. TrxCtlCode packs the four fields of a code, and
// the asserts use it to check two of the literal codes. Partition and disk records hold a union,
// and their style field tells which member is valid. Records ending in a one-element array are
// headers of longer buffers that the caller sizes, as DriveLayoutSize does for a drive layout. Two
// small predicates sort MBR type bytes into containers and ordinary partitions.
constexpr DWORD TrxCtlCode(DWORD deviceType, DWORD function, DWORD method, DWORD access) {
  return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

constexpr DWORD FILE_DEVICE_CONTROLLER = 0x04;
constexpr DWORD FILE_DEVICE_DISK = 0x07;
constexpr DWORD FILE_DEVICE_MASS_STORAGE = 0x2D;

// Disk controls.
constexpr DWORD IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x00070000;
constexpr DWORD IOCTL_DISK_GET_LENGTH_INFO = 0x0007405C;
constexpr DWORD IOCTL_DISK_GET_DRIVE_LAYOUT_EX = 0x00070050;
// The access field (bits 14 and 15) is 3 here, read and write, while the matching GET code carries
// 0.
constexpr DWORD IOCTL_DISK_SET_DRIVE_LAYOUT_EX = 0x0007C054;
constexpr DWORD IOCTL_DISK_CREATE_DISK = 0x0007C058;
constexpr DWORD IOCTL_DISK_DELETE_DRIVE_LAYOUT = 0x0007C100;
constexpr DWORD IOCTL_DISK_UPDATE_PROPERTIES = 0x00070140;
constexpr DWORD IOCTL_DISK_GROW_PARTITION = 0x0007C0D0;
constexpr DWORD IOCTL_DISK_GET_DISK_ATTRIBUTES = 0x000700F0;
constexpr DWORD IOCTL_DISK_SET_DISK_ATTRIBUTES = 0x0007C0F4;
constexpr DWORD SMART_RCV_DRIVE_DATA = 0x0007C088;
// Storage and SCSI controls.
constexpr DWORD IOCTL_STORAGE_QUERY_PROPERTY = 0x002D1400;
constexpr DWORD IOCTL_STORAGE_GET_DEVICE_NUMBER = 0x002D1080;
constexpr DWORD IOCTL_SCSI_PASS_THROUGH = 0x0004D004;
constexpr DWORD IOCTL_SCSI_GET_ADDRESS = 0x00041018;

// Worked through: 0x07 << 16 is 0x70000, access 3 << 14 is 0xC000 and function 0x15 << 2 is 0x54,
// which add up to 0x7C054.
static_assert(TrxCtlCode(FILE_DEVICE_DISK, 0x0015, 0, 3) == IOCTL_DISK_SET_DRIVE_LAYOUT_EX);
static_assert(TrxCtlCode(FILE_DEVICE_MASS_STORAGE, 0x0500, 0, 0) == IOCTL_STORAGE_QUERY_PROPERTY);

// The fixed DWORD base keeps the field at 4 bytes. The enum is unscoped, so its names, Unknown
// included, are visible wherever this header is included.
enum MEDIA_TYPE : DWORD { Unknown = 0, RemovableMedia = 11, FixedMedia = 12 };

// The product of the four counts is a capacity in bytes: 1000 cylinders x 255 x 63 x 512 is
// 8,225,280,000. It counts whole cylinders, so it can fall short of the exact Length in
// GET_LENGTH_INFORMATION.
struct DISK_GEOMETRY {
  LARGE_INTEGER Cylinders;
  MEDIA_TYPE MediaType;
  DWORD TracksPerCylinder;
  DWORD SectorsPerTrack;
  DWORD BytesPerSector;
};
static_assert(sizeof(DISK_GEOMETRY) == 24);

struct GET_LENGTH_INFORMATION {
  LARGE_INTEGER Length;
};
static_assert(sizeof(GET_LENGTH_INFORMATION) == 8);

enum PARTITION_STYLE : DWORD { PARTITION_STYLE_MBR = 0, PARTITION_STYLE_GPT = 1, PARTITION_STYLE_RAW = 2 };

constexpr BYTE PARTITION_ENTRY_UNUSED = 0x00;
constexpr BYTE PARTITION_FAT_12 = 0x01;
constexpr BYTE PARTITION_FAT_16 = 0x04;
constexpr BYTE PARTITION_EXTENDED = 0x05;
constexpr BYTE PARTITION_HUGE = 0x06;
constexpr BYTE PARTITION_IFS = 0x07;
constexpr BYTE PARTITION_FAT32 = 0x0B;
constexpr BYTE PARTITION_FAT32_XINT13 = 0x0C;
constexpr BYTE PARTITION_XINT13 = 0x0E;
constexpr BYTE PARTITION_XINT13_EXTENDED = 0x0F;
constexpr BYTE PARTITION_LINUX_EXTENDED = 0x85;
constexpr BYTE PARTITION_GPT_PROTECTIVE = 0xEE;

// Windows' own rule: 5 and 0x0F only.
inline bool IsContainerPartition(BYTE type) {
  // 0x85 gives false here but true in IsMbrContainerType, so the two are not interchangeable.
  return type == PARTITION_EXTENDED || type == PARTITION_XINT13_EXTENDED;
}
// An EBR chain may also be opened or continued by a Linux extended entry.
inline bool IsMbrContainerType(BYTE type) {
  return IsContainerPartition(type) || type == PARTITION_LINUX_EXTENDED;
}

// Three single bytes and one byte of padding put HiddenSectors at 4. It counts the sectors before
// the partition: a start at 1 MiB with 512-byte sectors gives 2048.
struct PARTITION_INFORMATION_MBR {
  BYTE PartitionType;
  BOOLEAN BootIndicator;
  BOOLEAN RecognizedPartition;
  DWORD HiddenSectors;
  GUID PartitionId;
};
static_assert(sizeof(PARTITION_INFORMATION_MBR) == 24);
static_assert(offsetof(PARTITION_INFORMATION_MBR, HiddenSectors) == 4);

struct PARTITION_INFORMATION_GPT {
  GUID PartitionType;
  GUID PartitionId;
  DWORD64 Attributes;
  // UTF-16LE, as stored on the disk and in image files (WCHAR is 32-bit here).
  std::uint16_t Name[36];
};
// 16 + 16 + 8 + 72 bytes; a Name of 32-bit characters would take 144 and make the record 184.
static_assert(sizeof(PARTITION_INFORMATION_GPT) == 112);

// PartitionStyle selects Mbr or Gpt; for RAW neither holds data. Mbr fills only 24 of the union's
// 112 bytes, so zero the record first if its bytes are to be stored or compared.
struct PARTITION_INFORMATION_EX {
  PARTITION_STYLE PartitionStyle;
  // Takes the 4 bytes that would otherwise be padding before the 8-byte StartingOffset.
  DWORD Reserved0;
  LARGE_INTEGER StartingOffset;
  LARGE_INTEGER PartitionLength;
  DWORD PartitionNumber;
  BOOLEAN RewritePartition;
  BOOLEAN IsServicePartition;
  BYTE Reserved1[2];
  union {
    PARTITION_INFORMATION_MBR Mbr;
    PARTITION_INFORMATION_GPT Gpt;
  };
};
static_assert(sizeof(PARTITION_INFORMATION_EX) == 144);
static_assert(offsetof(PARTITION_INFORMATION_EX, StartingOffset) == 8);
static_assert(offsetof(PARTITION_INFORMATION_EX, PartitionNumber) == 24);
static_assert(offsetof(PARTITION_INFORMATION_EX, RewritePartition) == 28);
static_assert(offsetof(PARTITION_INFORMATION_EX, Mbr) == 32);

struct DRIVE_LAYOUT_INFORMATION_MBR {
  DWORD Signature;
  DWORD CheckSum;
};

struct DRIVE_LAYOUT_INFORMATION_GPT {
  GUID DiskId;
  LARGE_INTEGER StartingUsableOffset;
  LARGE_INTEGER UsableLength;
  DWORD MaxPartitionCount;
  DWORD Reserved;
};
static_assert(sizeof(DRIVE_LAYOUT_INFORMATION_GPT) == 40);

// The union is as large as its GPT member, 40 bytes, so entries start at 48 for an MBR disk too.
struct DRIVE_LAYOUT_INFORMATION_EX {
  DWORD PartitionStyle;
  DWORD PartitionCount;
  union {
    DRIVE_LAYOUT_INFORMATION_MBR Mbr;
    DRIVE_LAYOUT_INFORMATION_GPT Gpt;
  };
  // First of PartitionCount entries; the buffer must be allocated for them all. 128 entries need
  // 48 + 144 * 128 = 18480 bytes, while sizeof covers just one.
  PARTITION_INFORMATION_EX PartitionEntry[1];
};
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, Mbr) == 8);
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) == 48);
static_assert(sizeof(DRIVE_LAYOUT_INFORMATION_EX) == 48 + 144);

// Bytes of a drive-layout record with `count` entries.
constexpr size_t DriveLayoutSize(size_t count) { return 48 + 144 * count; }

struct CREATE_DISK_MBR {
  DWORD Signature;
};
struct CREATE_DISK_GPT {
  GUID DiskId;
  DWORD MaxPartitionCount;
};
// Nothing here needs more than 4-byte alignment, so the union follows the style directly: 4 + 20 =
// 24.
struct CREATE_DISK {
  PARTITION_STYLE PartitionStyle;
  union {
    CREATE_DISK_MBR Mbr;
    CREATE_DISK_GPT Gpt;
  };
};
static_assert(sizeof(CREATE_DISK) == 24);

struct DISK_GROW_PARTITION {
  DWORD PartitionNumber;
  // The amount to add, not the new length. Its 8-byte alignment leaves 4 bytes of padding after
  // PartitionNumber.
  LARGE_INTEGER BytesToGrow;
};
static_assert(sizeof(DISK_GROW_PARTITION) == 16);

constexpr DWORD64 DISK_ATTRIBUTE_OFFLINE = 0x1;
constexpr DWORD64 DISK_ATTRIBUTE_READ_ONLY = 0x2;

struct GET_DISK_ATTRIBUTES {
  // Windows expects the size of the record here, 16; the set record likewise takes its own, 40.
  DWORD Version;
  DWORD Reserved1;
  DWORD64 Attributes;
};
static_assert(sizeof(GET_DISK_ATTRIBUTES) == 16);

struct SET_DISK_ATTRIBUTES {
  DWORD Version;
  BOOLEAN Persist;
  BYTE Reserved1[3];
  DWORD64 Attributes;
  // Only bits set here change. Attributes 0 with mask DISK_ATTRIBUTE_OFFLINE brings a disk online
  // and leaves its read-only bit alone.
  DWORD64 AttributesMask;
  DWORD Reserved2[4];
};
static_assert(sizeof(SET_DISK_ATTRIBUTES) == 40);

// Storage property query.
enum STORAGE_PROPERTY_ID : DWORD { StorageDeviceProperty = 0, StorageAdapterProperty = 1 };
enum STORAGE_QUERY_TYPE : DWORD { PropertyStandardQuery = 0, PropertyExistsQuery = 1 };

struct STORAGE_PROPERTY_QUERY {
  STORAGE_PROPERTY_ID PropertyId;
  STORAGE_QUERY_TYPE QueryType;
  BYTE AdditionalParameters[1];
};
// Nine bytes of fields, rounded up to 12 by the DWORD alignment.
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12);

enum STORAGE_BUS_TYPE : DWORD {
  BusTypeUnknown = 0,
  BusTypeScsi = 1,
  BusTypeAtapi = 2,
  BusTypeAta = 3,
  BusType1394 = 4,
  BusTypeSsa = 5,
  BusTypeFibre = 6,
  BusTypeUsb = 7,
  BusTypeRAID = 8,
  BusTypeiScsi = 9,
  BusTypeSas = 10,
  BusTypeSata = 11,
  BusTypeSd = 12,
  BusTypeMmc = 13,
  BusTypeVirtual = 14,
  BusTypeFileBackedVirtual = 15,
  BusTypeSpaces = 16,
  BusTypeNvme = 17,
};

// The fields every storage descriptor begins with. Query with this record first to learn Size,
// then again with a buffer that large.
struct STORAGE_DESCRIPTOR_HEADER {
  DWORD Version;
  DWORD Size;
};
static_assert(sizeof(STORAGE_DESCRIPTOR_HEADER) == 8);

struct STORAGE_DEVICE_DESCRIPTOR {
  DWORD Version;
  DWORD Size;
  BYTE DeviceType;
  BYTE DeviceTypeModifier;
  BOOLEAN RemovableMedia;
  BOOLEAN CommandQueueing;
  // This and the next three offsets count from the start of the descriptor, and 0 means the string
  // is absent. Check them against the bytes returned before following them.
  DWORD VendorIdOffset;
  DWORD ProductIdOffset;
  DWORD ProductRevisionOffset;
  DWORD SerialNumberOffset;
  STORAGE_BUS_TYPE BusType;
  DWORD RawPropertiesLength;
  BYTE RawDeviceProperties[1];
};
static_assert(sizeof(STORAGE_DEVICE_DESCRIPTOR) == 40);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) == 28);

struct STORAGE_DEVICE_NUMBER {
  DWORD DeviceType;
  // For a disk, the N of \\.\PhysicalDriveN.
  DWORD DeviceNumber;
  DWORD PartitionNumber;
};
static_assert(sizeof(STORAGE_DEVICE_NUMBER) == 12);

// SCSI pass-through and address.
constexpr BYTE SCSI_IOCTL_DATA_OUT = 0;
constexpr BYTE SCSI_IOCTL_DATA_IN = 1;
constexpr BYTE SCSI_IOCTL_DATA_UNSPECIFIED = 2;

struct SCSI_PASS_THROUGH {
  // Size of this record, 56, without the sense and data bytes that follow it.
  USHORT Length;
  UCHAR ScsiStatus;
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
  UCHAR CdbLength;
  UCHAR SenseInfoLength;
  // Direction of the transfer, one of the SCSI_IOCTL_DATA_ values; 0 means data goes out to the
  // device.
  UCHAR DataIn;
  ULONG DataTransferLength;
  ULONG TimeOutValue;
  // Offset from the start of this record, not a pointer. With 32 sense bytes placed at 56, data
  // can begin at 88.
  ULONG_PTR DataBufferOffset;
  ULONG SenseInfoOffset;
  UCHAR Cdb[16];
};
static_assert(sizeof(SCSI_PASS_THROUGH) == 56);
static_assert(offsetof(SCSI_PASS_THROUGH, DataTransferLength) == 12);
static_assert(offsetof(SCSI_PASS_THROUGH, DataBufferOffset) == 24);
static_assert(offsetof(SCSI_PASS_THROUGH, Cdb) == 36);

struct SCSI_ADDRESS {
  ULONG Length;
  UCHAR PortNumber;
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
};
static_assert(sizeof(SCSI_ADDRESS) == 8);

// ATA commands through the SMART interface.
constexpr BYTE ID_CMD = 0xEC;
// ATA identify data is 256 words of 16 bits.
constexpr DWORD IDENTIFY_BUFFER_SIZE = 512;

#pragma pack(push, 1)
struct IDEREGS {
  BYTE bFeaturesReg;
  BYTE bSectorCountReg;
  BYTE bSectorNumberReg;
  BYTE bCylLowReg;
  BYTE bCylHighReg;
  BYTE bDriveHeadReg;
  // Takes the ATA command itself, such as ID_CMD.
  BYTE bCommandReg;
  BYTE bReserved;
};
static_assert(sizeof(IDEREGS) == 8);

// One-byte packing makes this 33 bytes; natural alignment would round it to 36.
struct SENDCMDINPARAMS {
  DWORD cBufferSize;
  IDEREGS irDriveRegs;
  BYTE bDriveNumber;
  BYTE bReserved[3];
  DWORD dwReserved[4];
  BYTE bBuffer[1];
};
static_assert(sizeof(SENDCMDINPARAMS) == 33);

struct DRIVERSTATUS {
  BYTE bDriverError;
  BYTE bIDEError;
  BYTE bReserved[2];
  DWORD dwReserved[2];
};
static_assert(sizeof(DRIVERSTATUS) == 12);

// bBuffer starts at 16, so an identify reply needs 16 + 512 = 528 bytes.
struct SENDCMDOUTPARAMS {
  DWORD cBufferSize;
  DRIVERSTATUS DriverStatus;
  BYTE bBuffer[1];
};
static_assert(sizeof(SENDCMDOUTPARAMS) == 17);
#pragma pack(pop)

// Well-known GPT partition types.
constexpr GUID PARTITION_BASIC_DATA_GUID = {0xEBD0A0A2, 0xB9E5, 0x4433, {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};
// On a little-endian host these structs match the bytes of a GPT entry: the first field here is
// stored as 28 73 2A C1, and the last eight bytes keep their order.
constexpr GUID PARTITION_SYSTEM_GUID = {0xC12A7328, 0xF81F, 0x11D2, {0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}};
constexpr GUID PARTITION_MSFT_RESERVED_GUID = {0xE3C9E316, 0x0B5C, 0x4DB8, {0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE}};
constexpr GUID PARTITION_MSFT_RECOVERY_GUID = {0xDE94BBA4, 0x06D1, 0x4D40, {0xA1, 0x6A, 0xBF, 0xD5, 0x01, 0x79, 0xD6, 0xAC}};
