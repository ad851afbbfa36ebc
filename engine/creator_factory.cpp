/*
 * Loads the plug-in library on the first request, wraps the record it exports in one creator
 * object, and lends that same object to later callers while counting the loans. When the count
 * falls back to zero, the library's Finalize is called and the library and object are dropped, so
 * the next request loads it afresh. The count and the pointers are plain members, so GetCreator
 * and PutCreator must not run at the same time.
 */
#include "engine/creator_factory.h"

#include "platform/errors.h"
#include "platform/library.h"
#include "platform/strings.h"
#include "storage/trace_log.h"

CCreatorFactory* g_CreatorFactory = nullptr;

namespace {

// A plug-in's line is read up to this many units.
constexpr size_t kPluginTextUnits = 4096;

// The log callback given to the library's Initialize. Text arrives as UTF-16 units, which need not
// match the width of WCHAR, so it is converted before tracing.
void PluginLog(const char16_t* text) {
  if (text == nullptr) return;
  size_t length = 0;
  while (length < kPluginTextUnits && text[length] != 0) ++length;
  const std::wstring line = Utf16ToWide(std::u16string_view(text, length));
  Trace(L"SSCreator", TRACE_NOTICE, L"%s\n", line.c_str());
}

}  // namespace

CCreatorFactory::CCreatorFactory(const std::wstring& name, const std::wstring& path)
    : creatorName(name), libraryPath(path) {}

CCreatorFactory::~CCreatorFactory() {
  if (module != nullptr || referenceCount != 0)
    DebugTrace(L"Creator %s hModule: %p RefCount: %u\n", creatorName.c_str(), static_cast<const void*>(module),
               referenceCount);
  delete creator;
}

// Returns to the state in which GetCreator loads again. Finalize is not called here: a caller that
// got as far as Initialize calls it first, while the pointer still leads into a loaded module.
void CCreatorFactory::Unload() {
  if (module != nullptr) FreeLibrary(module);
  module = nullptr;
  initialize = nullptr;
  finalize = nullptr;
  delete creator;
  creator = nullptr;
}

CVolumeSnapCreator* CCreatorFactory::GetCreator(bool verbose) {
  loadError = 0;
  if (module == nullptr) {
    module = LoadLibraryExW(libraryPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
      loadError = GetLastError();
      DebugTrace(L"Failed to load library %s, ec: %u\n", libraryPath.c_str(), loadError);
      return nullptr;
    }
    initialize = reinterpret_cast<TrxSnapInitializeFn>(GetProcAddress(module, "Initialize"));
    finalize = reinterpret_cast<TrxSnapFinalizeFn>(GetProcAddress(module, "Finalize"));
    auto getCreator = reinterpret_cast<TrxSnapGetCreatorFn>(GetProcAddress(module, "GetCreator"));
    if (getCreator == nullptr) {
      // Saved before the trace and Unload, whose own system calls could replace the thread's last
      // error.
      loadError = GetLastError();
      DebugTrace(L"Failed to get entry %S in %s, ec: %u\n", "GetCreator", libraryPath.c_str(), loadError);
      Unload();
      return nullptr;
    }
    // Runs once per load: verbose has no effect on a call that finds the library already loaded.
    if (initialize) initialize(&PluginLog, verbose ? 1 : 0);
    creator = CVolumeSnapCreator::FromRecord(getCreator());
    // A creator that is incomplete, or not the one this factory was set up
    // for, could never be given back: the library goes at once.
    if (creator == nullptr || creator->GetName() != creatorName) {
      DebugTrace(L"Library %s gives no creator %s\n", libraryPath.c_str(), creatorName.c_str());
      loadError = ERROR_PROC_NOT_FOUND;
      if (finalize) finalize(0);
      Unload();
      return nullptr;
    }
  }
  // Two successful GetCreator calls make the count 2, so the first PutCreator leaves the library
  // loaded and the second one frees it.
  ++referenceCount;
  return creator;
}

bool CCreatorFactory::PutCreator(CVolumeSnapCreator* given) {
  if (given == nullptr || given != creator || given->GetName() != creatorName) {
    DebugTrace(L"PutCreator(), creator %s not found\n", given ? given->GetName().c_str() : L"");
    return false;
  }
  if (referenceCount > 0) --referenceCount;
  if (referenceCount == 0) {
    if (finalize) finalize(0);
    Unload();
  }
  return true;
}
