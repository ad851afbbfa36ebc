// CCreatorFactory: loads the snapshot-creator plug-in library and hands out
// its creator, counting the creators handed out so that the library is
// finalized and freed when the last one comes back. Nothing in the program
// installs one; g_CreatorFactory stays null unless a caller sets it.
#pragma once

#include <string>

#include "engine/snapshot_creator.h"
#include "platform/types.h"

class CCreatorFactory {
 public:
  // creatorName is the name the plug-in's creator carries; libraryPath is
  // absolute (the loader refuses anything else).
  CCreatorFactory(const std::wstring& creatorName, const std::wstring& libraryPath);
  ~CCreatorFactory();
  CCreatorFactory(const CCreatorFactory&) = delete;
  CCreatorFactory& operator=(const CCreatorFactory&) = delete;

  // The creator, or null when the library cannot be loaded, lacks
  // "GetCreator", or gives no usable creator of the expected name. verbose
  // is handed to the library's Initialize.
  CVolumeSnapCreator* GetCreator(bool verbose);
  // Gives a creator back; false when it is not this factory's.
  bool PutCreator(CVolumeSnapCreator* creator);

  DWORD GetReferenceCount() const { return referenceCount; }
  bool IsLoaded() const { return module != nullptr; }
  // The load failure of the last GetCreator that failed to load, else 0.
  DWORD GetLoadError() const { return loadError; }

 private:
  void Unload();

  std::wstring creatorName;
  std::wstring libraryPath;
  HMODULE module = nullptr;
  DWORD referenceCount = 0;
  TrxSnapInitializeFn initialize = nullptr;
  TrxSnapFinalizeFn finalize = nullptr;
  CVolumeSnapCreator* creator = nullptr;
  DWORD loadError = 0;
};

extern CCreatorFactory* g_CreatorFactory;
