/*
 * Decides which shadow copy provider to use and which writers and components go with a snapshot.
 * Provider selection asks the system through g_VssAdmin and falls back from the preferred one to
 * Microsoft's, then to a null GUID. Writer gathering works from the selected writer's id and name:
 * the known writers that are not selected go into one list, and what to include goes into the
 * other.
 */
#include "engine/vss_selection.h"

#include "platform/strings.h"
#include "platform/uuid.h"
#include "storage/trace_log.h"

IVssAdmin* g_VssAdmin = nullptr;
std::wstring g_SelectedVssWriterId;
std::wstring g_SelectedVssWriterName;

// {5A3D9B1E-7C42-4F0B-9E61-2B8D4C7F1A35}
const GUID kPreferredVssProviderId = {0x5A3D9B1E, 0x7C42, 0x4F0B, {0x9E, 0x61, 0x2B, 0x8D, 0x4C, 0x7F, 0x1A, 0x35}};
// {B5946137-7B9F-4925-AF80-51ABD60B20D5}
const GUID kMicrosoftVssProviderId = {0xB5946137, 0x7B9F, 0x4925, {0xAF, 0x80, 0x51, 0xAB, 0xD6, 0x0B, 0x20, 0xD5}};
// {e8132975-6f93-4464-a53e-1050253ae220}
const GUID kSystemVssWriterId = {0xE8132975, 0x6F93, 0x4464, {0xA5, 0x3E, 0x10, 0x50, 0x25, 0x3A, 0xE2, 0x20}};

// The positions matter: kSqlWriter and kOracleWriter index this table, so reordering it means
// changing them too.
const VssKnownWriter kKnownVssWriters[5] = {
    {L"SqlServerWriter", L"{a65faa63-5ea8-4ebc-9dbd-a0c4db26912a}"},
    {L"Microsoft Exchange Writer", L"{76fe1ac4-15f7-4bcd-987e-8e1acb462fb7}"},
    {L"SPSearch4 VSS Writer", L"{35500004-0201-0000-0000-000000000000}"},
    {L"Microsoft Hyper-V VSS Writer", L"{66841cd4-6ded-4f4b-8f17-fd23f8ddc3de}"},
    {L"Oracle VSS Writer", L"{26d02976-b909-43ad-af7e-62a4f625e372}"},
};

namespace {

constexpr const WCHAR* kTag = L"ImageLib";
constexpr size_t kSqlWriter = 0;
constexpr size_t kOracleWriter = 4;

bool Listed(const std::vector<VSS_PROVIDER_RECORD>& providers, const GUID& id) {
  for (const VSS_PROVIDER_RECORD& p : providers)
    if (IsEqualGUID(p.providerId, id)) return true;
  return false;
}

}  // namespace

// On failure the list is left empty, since records are added only after each step has succeeded.
HRESULT QueryVssProviders(std::vector<VSS_PROVIDER_RECORD>* providers) {
  providers->clear();
  if (g_VssAdmin == nullptr) {
    Trace(kTag, TRACE_ERROR, L"Could not create instance for CLSID_VSSCoordinator(0x%08X)\n",
          static_cast<DWORD>(VSS_E_NO_SERVICE));
    return VSS_E_NO_SERVICE;
  }
  // Only negative values are failures. CoInitialize may give S_FALSE (1) on a thread already
  // initialized, which still has to be balanced by CoUninitialize.
  HRESULT hr = g_VssAdmin->CoInitialize();
  if (hr < 0) {
    Trace(kTag, TRACE_ERROR, L"CoInitialize failed(%08X)\n", static_cast<DWORD>(hr));
    return hr;
  }
  hr = g_VssAdmin->CreateCoordinator();
  if (hr < 0) {
    Trace(kTag, TRACE_ERROR, L"Could not create instance for CLSID_VSSCoordinator(0x%08X)\n", static_cast<DWORD>(hr));
  } else {
    std::vector<VssProviderProperties> listed;
    hr = g_VssAdmin->QueryProviders(&listed);
    if (hr < 0) {
      Trace(kTag, TRACE_ERROR, L"Could not query providers(0x%08X)\n", static_cast<DWORD>(hr));
    } else {
      for (const VssProviderProperties& p : listed) {
        VSS_PROVIDER_RECORD record{};
        record.providerId = p.providerId;
        CopyWide(record.providerName, VSS_PROVIDER_NAME_CHARS, p.providerName);
        record.providerType = p.providerType;
        providers->push_back(record);
      }
      // Turns other success codes into plain 0, because SelectVssProvider takes anything else for
      // a failure.
      hr = 0;
    }
  }
  // Reached on success and on failure of the steps after CoInitialize, which keeps the two calls
  // paired.
  g_VssAdmin->CoUninitialize();
  return hr;
}

GUID SelectVssProvider() {
  std::vector<VSS_PROVIDER_RECORD> providers;
  if (QueryVssProviders(&providers) != 0) return GUID_NULL;
  if (Listed(providers, kPreferredVssProviderId)) {
    Trace(kTag, TRACE_NOTICE, L"Select Quendle software VSS provider\n");
    return kPreferredVssProviderId;
  }
  if (Listed(providers, kMicrosoftVssProviderId)) {
    Trace(kTag, TRACE_NOTICE, L"Select Microsoft system VSS provider\n");
    return kMicrosoftVssProviderId;
  }
  return GUID_NULL;
}

// Both lists are appended to, not cleared, so a second call with the same lists adds duplicates.
// With the Oracle id selected, writers gets the other four ids and components gets the selected
// name.
HRESULT GatherVssWriters(std::vector<std::wstring>* writers, std::vector<std::wstring>* components,
                         bool addSystemWriter) {
  const std::wstring& selected = g_SelectedVssWriterId;
  // Starts at 5, one past the table, meaning no match. A selected id outside the table keeps that
  // value and is included by its id in the last branch.
  size_t selectedIndex = sizeof kKnownVssWriters / sizeof kKnownVssWriters[0];
  for (size_t i = 0; i < sizeof kKnownVssWriters / sizeof kKnownVssWriters[0]; ++i) {
    if (!selected.empty() && CompareNoCase(selected, kKnownVssWriters[i].id) == 0) {
      selectedIndex = i;
      continue;
    }
    writers->push_back(kKnownVssWriters[i].id);
  }
  if (addSystemWriter) writers->push_back(GuidToString(kSystemVssWriterId, true));
  // With no selection all five known ids are in writers and components stays as it was.
  if (selected.empty()) return 0;
  if (selectedIndex == kSqlWriter) {
    std::vector<VSS_COMPONENT_RECORD> found;
    HRESULT hr = g_VssAdmin ? g_VssAdmin->GetWriterComponents(selected, &found) : VSS_E_NO_SERVICE;
    // The writers list is already filled at this point, so a caller that goes on or retries must
    // allow for that.
    if (hr < 0) return hr;
    for (const VSS_COMPONENT_RECORD& c : found) {
      // The id, path and name form one entry: path "SERVER1" and name "Sales" give
      // "{a65faa63-...}:\SERVER1\Sales". A writer without components adds none.
      std::wstring entry = selected + L":\\" + c.logicalPath + L"\\" + c.name;
      Trace(kTag, TRACE_INFO, L"Include MSSQL component %s\n", entry.c_str());
      components->push_back(entry);
    }
  } else if (selectedIndex == kOracleWriter) {
    Trace(kTag, TRACE_INFO, L"Include Oracel writer %s\n", g_SelectedVssWriterName.c_str());
    // This writer is passed on by its name, unlike the others, which go by id.
    components->push_back(g_SelectedVssWriterName);
  } else {
    Trace(kTag, TRACE_INFO, L"Include writer with Id: %s(%s)\n", selected.c_str(), g_SelectedVssWriterName.c_str());
    components->push_back(selected);
  }
  return 0;
}
