/*
 * Adapts a plug-in's C snapshot calls to the engine's own types. FromRecord checks the record
 * before a wrapper exists, so the other methods call through its function pointers without testing
 * them again. GUIDs and texts are converted on the way in, and replies are converted back after
 * the call. The wrapper keeps the record pointer rather than a copy, so the plug-in's record must
 * outlive it.
 */
#include "engine/snapshot_creator.h"

#include <cstring>
#include <new>

#include "platform/strings.h"
#include "storage/partition_storage.h"

namespace {

// ToAbi and FromAbi copy raw bytes, which needs both types to have the same size.
static_assert(sizeof(TrxSnapGuid) == sizeof(GUID));

TrxSnapGuid ToAbi(const GUID& guid) {
  TrxSnapGuid out;
  std::memcpy(&out, &guid, sizeof out);
  return out;
}

GUID FromAbi(const TrxSnapGuid& guid) {
  GUID out;
  std::memcpy(&out, &guid, sizeof out);
  return out;
}

// Keeps the UTF-16 copies alive while the plug-in looks at them.
struct AbiList {
  explicit AbiList(const std::vector<std::wstring>& texts) {
    for (const std::wstring& t : texts) units.push_back(WideToUtf16(t));
    // Pointers are taken only once units is complete: a growing vector moves its strings, and a
    // short string's characters move with it.
    for (const std::u16string& u : units) pointers.push_back(u.c_str());
    list.items = pointers.empty() ? nullptr : pointers.data();
    list.count = pointers.size();
  }
  std::vector<std::u16string> units;
  std::vector<const char16_t*> pointers;
  TrxSnapStringList list{};
};

}  // namespace

CVolumeSnapCreator* CVolumeSnapCreator::FromRecord(const TrxSnapCreator* record) {
  if (record == nullptr || record->size < sizeof(TrxSnapCreator) || record->name == nullptr ||
      record->CreateSnapshotSet == nullptr || record->DestroySnapshotSet == nullptr ||
      record->GetSnapshotDevice == nullptr)
    return nullptr;
  size_t length = 0;
  while (length < SNAPSHOT_CREATOR_NAME_UNITS && record->name[length] != 0) ++length;
  // A name of 255 units passes; 256 units without a zero do not.
  if (length == 0 || length == SNAPSHOT_CREATOR_NAME_UNITS) return nullptr;
  return new (std::nothrow) CVolumeSnapCreator(record, Utf16ToWide(std::u16string_view(record->name, length)));
}

DWORD CVolumeSnapCreator::CreateSnapshotSet(const GUID& provider, const std::vector<std::wstring>& volumes,
                                            const std::vector<std::wstring>& writers,
                                            const std::vector<std::wstring>& components, GUID* snapshotSetId) {
  AbiList volumeList(volumes), writerList(writers), componentList(components);
  const TrxSnapGuid providerId = ToAbi(provider);
  TrxSnapGuid setId{};
  DWORD rc = record->CreateSnapshotSet(record->context, &providerId, &volumeList.list, &writerList.list,
                                       &componentList.list, &setId);
  // The caller's GUID is left untouched when the creator fails.
  if (rc == 0 && snapshotSetId) *snapshotSetId = FromAbi(setId);
  return rc;
}

DWORD CVolumeSnapCreator::DestroySnapshotSet(GUID* snapshotSetId) {
  TrxSnapGuid setId = ToAbi(*snapshotSetId);
  // The creator may change the id, and its value is copied back even when the call fails.
  DWORD rc = record->DestroySnapshotSet(record->context, &setId);
  *snapshotSetId = FromAbi(setId);
  return rc;
}

std::wstring CVolumeSnapCreator::GetSnapshotDevice(const GUID& snapshotSetId, const std::wstring& volumePath) {
  const TrxSnapGuid setId = ToAbi(snapshotSetId);
  const std::u16string volume = WideToUtf16(volumePath);
  // One unit more than a partition keeps, zero-filled: a reply that fills
  // it was not terminated in time.
  char16_t device[PARTITION_PATH_CHARS + 1] = {};
  if (record->GetSnapshotDevice(record->context, &setId, volume.c_str(), device, PARTITION_PATH_CHARS) != 0)
    return {};
  size_t length = 0;
  while (length < PARTITION_PATH_CHARS && device[length] != 0) ++length;
  if (length == PARTITION_PATH_CHARS) return {};
  return Utf16ToWide(std::u16string_view(device, length));
}
