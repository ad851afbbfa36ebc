// CDiskStorageTarget: writes decoded frames to a physical disk, either the
// whole disk with its drive layout or chosen partitions, each write checked
// to land inside its destination. Whatever makes a disk look partitioned (the
// first sector, a GPT's headers and entry arrays) is held back and written
// only in Finalize, after every other byte, so a restore that fails leaves
// no table over broken partitions; in partition mode each destination's
// identifying sectors are held back the same way, and cleared when the
// restore fails; the ones of the file system it held are cleared before its
// first write. Owns the disk object it writes to.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/identity_sectors.h"
#include "engine/storage_target.h"
#include "platform/types.h"
#include "storage/disk_storage.h"
#include "storage/drive_layout_holder.h"

class COverlappedFrameWrite;
struct MbrSlotsToKeep;
class CPartitionStorage;

// Configure's layouts: the image's drive layout, and the layout to write when
// planned partition changes moved or resized partitions (null otherwise).
// Each record comes with its size in bytes; records are checked before use.
// sourceSet, when not 0, names the image partitions the restore reads
// (layout numbers, as a partition set): Configure then refuses, before
// anything is written, an image partition without a destination partition
// of its own (one destination takes one image partition that fits it;
// several take each the partition that holds the same range and is in the
// destination set, one image partition apiece).
struct DiskTargetLayouts {
  const DRIVE_LAYOUT_INFORMATION_EX* imageLayout = nullptr;
  size_t imageLayoutBytes = 0;
  const DRIVE_LAYOUT_INFORMATION_EX* newLayout = nullptr;
  size_t newLayoutBytes = 0;
  DWORD sourceSet = 0;
  // The partitions the image holds data for (its backed-up set; 0: all). A
  // whole-disk restore wipes the ones it lists without their data.
  DWORD imageSet = 0;
};

class CDiskStorageTarget : public CStorageTarget {
 public:
  // destinationSet: bit 31 set means the whole disk with its drive layout.
  CDiskStorageTarget(CDiskStorage* disk, DWORD destinationSet, DWORD force);
  ~CDiskStorageTarget() override;

  // Opens the disk, copies the layouts and checks them against the disk;
  // in partition mode it then opens (locks) the destination partitions,
  // after every refusal. Nothing is written: a refusal here leaves the disk
  // as it was, its volumes mounted.
  DWORD Configure(const DiskTargetLayouts& layouts);
  // Whole disk only: cleans the disk (Clean with the force flag) and sets
  // the layout to write; a no-op in partition mode. Runs once (later calls
  // give the first result). The task calls it through ResetStream from its
  // Start, so the disk is cleaned only once the task exists and has started;
  // a restore operation need not call it itself.
  DWORD PrepareDisk();
  // Refuses to write a boot record or layout after any failed write.
  DWORD Finalize() override;
  // Clears the identifying sectors of every destination partition that was
  // written, unless they were written whole.
  void Abandon(DWORD result) override;
  std::wstring FailureState() const override;
  DWORD ThreadCtxInit() override;
  void ThreadCtxUninit() override;
  DWORD ResetStream() override { return PrepareDisk(); }
  DWORD QueueRequest(FrameRequest* request) override;
  DWORD WriteFrame(BASIC_FRAME_HEADER* frame, DWORD byteCount, UINT64 key) override;
  DWORD ProcessRequest(BASIC_FRAME_HEADER* frame, FrameRequest* request) override;

  bool IsWholeDisk() const { return (destinationSet & 0x80000000u) != 0; }
  DWORD DestinationPartitionNumber() const { return destinationPartition; }
  // Partition mode: the partition is restored, but the first sector's slots
  // without a partition could not be written back after its table write.
  bool SlotsLost() const { return slotsLost; }
  // Whole disk: the disk is restored, but the image's extended boot records
  // could not be written back over the ones its table write made.
  bool RecordsLost() const { return recordsLost; }

 private:
  // Where one decoded extent goes: the disk (partition null) at a disk
  // offset, or a partition at a partition-relative offset. length 0: the
  // extent was only the first sector, kept for Finalize.
  struct Placement {
    CPartitionStorage* partition = nullptr;
    UINT64 offset = 0;
    const BYTE* data = nullptr;
    DWORD length = 0;
    // Partition mode: the destination's identifying sectors, kept back.
    CIdentitySectors* identity = nullptr;
  };
  // Places the first piece of the `length` bytes at the image offset: the
  // bytes up to the end of the image partition they start in, or up to the
  // next partition's start; `consumed` says how many the piece took (some
  // of them may be held back or dropped, as padding or as bytes a partition
  // restore does not write). `remainder`: the piece follows another piece
  // of its extent.
  DWORD PlaceExtent(UINT64 key, DWORD index, UINT64 offset, const BYTE* data, DWORD length, bool remainder,
                    Placement* out, DWORD* consumed);
  // The end of the image partition holding the offset (that entry in
  // `within`), else the start of the next one (~0 when none follows).
  UINT64 ImagePieceEnd(UINT64 offset, const PARTITION_INFORMATION_EX** within) const;
  // Decodes the frame and hands each placed extent to write(placement)
  // until one of them fails.
  template <class Write>
  DWORD ForEachPlacement(BASIC_FRAME_HEADER* frame, Write&& write);
  DWORD SaveFirstSector(const BYTE* data, DWORD length);
  void FindGptStructures();
  DWORD WriteDiskStructures();
  // Whether the saved first sector's table holds every primary entry of the
  // image's layout as listed, and its disk signature.
  bool FirstSectorHoldsLayout() const;
  // After the table is written: the image's table slots that no partition
  // is listed for, where no moved or resized partition lies.
  DWORD KeepUnlistedSlots(const BYTE* imageTable);
  // The slots into the disk's first sector, written when they change it.
  DWORD PutSlotsBack(const MbrSlotsToKeep& slots);
  // GPT head area (disk_storage_target_gpt.cpp): its buffer, each piece as
  // it comes, the gap and boot code before the table, and the first
  // sector's entries after it.
  DWORD AllocateGptHead();
  void KeepGptHead(UINT64 offset, const BYTE* data, DWORD length);
  DWORD WriteGptHead();
  // After the table: its primary entry array where the image's header
  // has it, when that is not sector 2 and fits the table written.
  DWORD MoveGptEntryArray();
  DWORD WriteGptFirstSector();
  // Whole MBR disk (disk_storage_target_ebr.cpp): where the image's chain
  // of extended boot records lies, each record kept as its extent passes,
  // and after the table write the kept ones written back where they agree
  // with the layout written.
  void FindImageRecords();
  void KeepImageRecords(UINT64 offset, const BYTE* data, DWORD length);
  DWORD WriteImageRecords();
  // Whole disk (disk_storage_target_wipe.cpp): whether the image gives the
  // partition data, and the wipe of those it does not, before the table.
  bool HoldsData(DWORD partitionNumber) const;
  DWORD WipePartitionsWithoutData();
  // The saved first sector without its table and boot mark.
  DWORD WriteBootCodeOnly();
  // The saved first sector whole, unless the disk already holds it.
  DWORD WriteImageFirstSector();
  DWORD SubmitExtent(COverlappedFrameWrite& batch, UINT64 key, const Placement& place);
  DWORD CheckDestinations(DWORD sourceSet);
  void ChooseDestinationPartition();
  DWORD OpenDestinationPartitions();
  void RecordFailure(DWORD rc);
  // The identifying sectors of a destination partition, made when its first
  // extent is placed, after the partition's own are cleared; 0 or why not.
  DWORD IdentityOf(CPartitionStorage* destination, const PARTITION_INFORMATION_EX& imageEntry,
                   CIdentitySectors** identity);
  CIdentitySectors::WriteFn PartitionWriter(CPartitionStorage* partition);
  CIdentitySectors::ReadFn PartitionReader(CPartitionStorage* partition);
  void FlushPartition(CPartitionStorage* partition);
  void FlushDestinations();
  // After every other write and a flush: the kept identifying sectors.
  DWORD WriteIdentities();
  // The partitions written in part, as "disk 1 partition 2 is incomplete".
  std::wstring IncompletePartitions() const;
  void CancelStorageIo() override;
  void RemoveLayout();

  CDiskStorage* disk;
  DWORD destinationSet;
  DWORD force;
  DriveLayoutHolder imageLayout;
  DriveLayoutHolder newLayout;
  bool hasNewLayout = false;
  std::atomic<const PARTITION_INFORMATION_EX*> sourceEntry{nullptr};
  DWORD destinationPartition = 0;
  BYTE* savedFirstSector = nullptr;
  // MBR: the saved first sector holds the image's layout as it is listed.
  bool firstSectorHoldsLayout = false;
  DWORD savedFirstSectorLength = 0;
  // Whole GPT disk: image bytes before the usable area and after it are the
  // table's own, held back for the layout update (and counted with it).
  UINT64 gptHeadEnd = 0;
  UINT64 gptTailStart = ~0ull;
  // The head's first bytes as the image holds them, up to heldHeadLength.
  BYTE* heldHead = nullptr;
  UINT64 heldHeadLength = 0;
  // Whole disk: where the destination's data area ends (its length, or on
  // GPT the start of its backup entries in the layout written).
  UINT64 destinationDataEnd = 0;
  // The image partitions read (layout numbers), 0 for all, and those the
  // image holds.
  DWORD readSet = 0;
  DWORD imageSet = 0;
  std::atomic<UINT64> heldBackBytes{0};
  bool slotsLost = false;
  // The image's extended boot records by disk offset, in chain order, each
  // with the bytes of it that arrived (whole when `held` is its length).
  struct ImageRecord {
    UINT64 offset = 0;
    std::vector<BYTE> bytes;
    std::vector<bool> arrived;
    DWORD held = 0;
  };
  std::mutex recordLock;
  std::vector<ImageRecord> imageRecords;
  bool recordsLost = false;
  bool configured = false;
  bool prepared = false;
  DWORD prepareResult = 0;
  // While a failed or aborted layout update is taken off the disk, the
  // task's cancels leave the disk's handle alone.
  std::mutex cancelLock;
  bool removingLayout = false;
  static constexpr DWORD kIdentitySlots = 17;  // by partition number, 1 to 16
  std::mutex identityLock;
  std::array<std::unique_ptr<CIdentitySectors>, kIdentitySlots> identities;
  // The identifying sectors were all written: the partitions are complete.
  bool identitiesWritten = false;
  // Partitions whose identifying sectors could not be cleared.
  DWORD uncleared = 0;
  // Whole disk: cleaned, and its table written; one partition: what its
  // entry kept when it could not take the image's length or type.
  bool cleaned = false;
  bool tableWritten = false;
  bool layoutLeft = false;  // a failed layout update could not be taken off
  const WCHAR* adoptFailed = nullptr;
};
