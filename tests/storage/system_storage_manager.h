// The live storage manager for one test: created with the object, destroyed
// and g_SystemStorage cleared with it, so no test leaves a manager behind.
#pragma once

#include "storage/system_storage.h"

struct SystemStorageForTest {
  SystemStorageForTest() : storage(CSystemStorage::Create()) {}
  ~SystemStorageForTest() {
    if (storage != nullptr) {
      storage->Destroy();
      delete storage;
    }
    g_SystemStorage = nullptr;
  }
  SystemStorageForTest(const SystemStorageForTest&) = delete;
  SystemStorageForTest& operator=(const SystemStorageForTest&) = delete;
  CSystemStorage* storage;
};
