// Choosing the Volume Shadow Copy provider and the writers a snapshot set is
// made with. The system's VSS administration is reached through IVssAdmin,
// which nothing installs: without one the machine answers as a machine
// without the service, and tests install a fake.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

constexpr size_t VSS_PROVIDER_NAME_CHARS = 64;

struct VSS_PROVIDER_RECORD {
  GUID providerId;
  WCHAR providerName[VSS_PROVIDER_NAME_CHARS];
  DWORD providerType;
};

// A provider as the system enumerates it; its name may be of any length.
struct VssProviderProperties {
  GUID providerId;
  std::wstring providerName;
  DWORD providerType;
};

// One component a writer offers: its logical path and its name.
struct VSS_COMPONENT_RECORD {
  std::wstring logicalPath;
  std::wstring name;
};

// The steps of asking the system; each gives an HRESULT (0 success).
class IVssAdmin {
 public:
  virtual ~IVssAdmin() = default;
  virtual HRESULT CoInitialize() = 0;
  virtual HRESULT CreateCoordinator() = 0;
  virtual HRESULT QueryProviders(std::vector<VssProviderProperties>* providers) = 0;
  virtual HRESULT GetWriterComponents(const std::wstring& writerId, std::vector<VSS_COMPONENT_RECORD>* out) = 0;
  virtual void CoUninitialize() = 0;
};

extern IVssAdmin* g_VssAdmin;

// What a machine without the service answers (class not registered).
constexpr HRESULT VSS_E_NO_SERVICE = static_cast<HRESULT>(0x80040154);
constexpr HRESULT VSS_E_VOLUME_NOT_SUPPORTED = static_cast<HRESULT>(0x8004230C);
// A snapshot set could not be made.
constexpr DWORD TRX_ERROR_SNAPSHOT_FAILED = 0x700000A1;

// The provider preferred when the system lists it.
extern const GUID kPreferredVssProviderId;
extern const GUID kMicrosoftVssProviderId;
extern const GUID kSystemVssWriterId;

struct VssKnownWriter {
  const WCHAR* name;
  const WCHAR* id;  // braced, as the writer list carries it
};
extern const VssKnownWriter kKnownVssWriters[5];

// The application writer a backup includes: both empty, so none is.
extern std::wstring g_SelectedVssWriterId;
extern std::wstring g_SelectedVssWriterName;

// 0 with the providers (names cut at 63 characters), or the failing step's HRESULT.
HRESULT QueryVssProviders(std::vector<VSS_PROVIDER_RECORD>* providers);
// The preferred provider, else Microsoft's, else GUID_NULL.
GUID SelectVssProvider();
// 0, or the HRESULT of asking a selected writer for its components.
HRESULT GatherVssWriters(std::vector<std::wstring>* writers, std::vector<std::wstring>* components,
                         bool addSystemWriter);

class CVolumeSnapCreator;
// Up to five tries; 0, the code of preparing the writer lists, or 0x700000A1.
DWORD CreateSnapshotWithRetry(CVolumeSnapCreator* creator, const std::vector<std::wstring>& volumes,
                              std::vector<std::wstring>* writers, std::vector<std::wstring>* components,
                              bool addSystemWriter, GUID* snapshotSetId);
