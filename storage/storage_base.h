// CStorageBase: the root of every storage object the engine reads or writes
// (disks, partitions, volumes, image files, the verify target's dummy). It
// holds what they all share: type, display name and the open mode flags.
#pragma once

#include "platform/types.h"

constexpr int STORAGE_TYPE_DUMMY = 0;
constexpr int STORAGE_TYPE_DISK = 1;
constexpr int STORAGE_TYPE_PARTITION = 2;
constexpr int STORAGE_TYPE_VOLUME = 3;
constexpr int STORAGE_TYPE_IMAGE = 5;

constexpr size_t STORAGE_NAME_CHARS = 256;

class CStorageBase {
 public:
  explicit CStorageBase(int storageType = STORAGE_TYPE_DUMMY);
  virtual ~CStorageBase();

  CStorageBase(const CStorageBase&) = delete;
  CStorageBase& operator=(const CStorageBase&) = delete;

  // Partitions and volumes say whether they hold the running system.
  virtual int IsSystem();
  virtual const WCHAR* GetName();

  // Copies text into the name, cut to fit and always terminated.
  void SetName(const WCHAR* text);

  int type;
  WCHAR name[STORAGE_NAME_CHARS];
  int readOnly = 0;
  int asyncCapable = 0;  // 0: the engine keeps one transfer outstanding
  int initialized = 0;
};
