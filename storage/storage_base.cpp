// CStorageBase: shared state of all storage objects.
#include "storage/storage_base.h"

CStorageBase::CStorageBase(int storageType) : type(storageType) { name[0] = L'\0'; }

CStorageBase::~CStorageBase() = default;

int CStorageBase::IsSystem() { return 0; }

const WCHAR* CStorageBase::GetName() { return name; }

// A null text gives an empty name. At most 255 characters are copied, which keeps the last slot
// for the terminator.
void CStorageBase::SetName(const WCHAR* text) {
  size_t i = 0;
  if (text != nullptr)
    for (; i + 1 < STORAGE_NAME_CHARS && text[i] != L'\0'; ++i) name[i] = text[i];
  name[i] = L'\0';
}
