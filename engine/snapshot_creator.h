// CVolumeSnapCreator: the engine's side of a snapshot-creator plug-in. It
// wraps the plug-in's C creator record, converts texts to and from UTF-16 at
// the boundary, and never lets a reply size a buffer unchecked.
#pragma once

#include <string>
#include <vector>

#include "engine/snapshot_creator_abi.h"
#include "platform/types.h"

// The creator's name is read up to this many UTF-16 units.
constexpr size_t SNAPSHOT_CREATOR_NAME_UNITS = 256;
// An HRESULT with the failure bit: what a creator would have thrown.
inline bool IsCreatorFailure(DWORD code) { return (code & 0x80000000u) != 0; }

class CVolumeSnapCreator {
 public:
  // Null when the record is incomplete: too small, a missing call, or a
  // name that is missing, empty or not terminated within its bound.
  static CVolumeSnapCreator* FromRecord(const TrxSnapCreator* record);

  const std::wstring& GetName() const { return name; }
  // 0, or the creator's HRESULT.
  DWORD CreateSnapshotSet(const GUID& provider, const std::vector<std::wstring>& volumes,
                          const std::vector<std::wstring>& writers, const std::vector<std::wstring>& components,
                          GUID* snapshotSetId);
  // 0, the creator's code, or its HRESULT (IsCreatorFailure).
  DWORD DestroySnapshotSet(GUID* snapshotSetId);
  // The snapshot's device path, empty when there is none (or the reply was
  // not terminated within the partition path's bound).
  std::wstring GetSnapshotDevice(const GUID& snapshotSetId, const std::wstring& volumePath);

 private:
  explicit CVolumeSnapCreator(const TrxSnapCreator* record, std::wstring creatorName)
      : record(record), name(std::move(creatorName)) {}
  const TrxSnapCreator* record;
  std::wstring name;
};
