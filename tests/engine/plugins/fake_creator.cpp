// The fake snapshot creator: see fake_creator.h. Built as its own shared
// library; it knows the engine only through the plain C contract.
#include "plugins/fake_creator.h"

#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "engine/snapshot_creator_abi.h"

namespace {

// Plays a snapshot provider over plain disk image files: a setup call stores a script of volumes
// and failures, creating a set copies each requested volume's byte range into a second image, and
// a device lookup then names where that copy is found. All state is global to the library and
// guarded by one lock, which each exported or table function takes on entry. Setup comes first,
// because it replaces the script and clears the counters.
struct Volume {
  std::u16string path, device;
  std::string liveFile, copyFile;
  uint64_t liveOffset = 0, copyOffset = 0, length = 0;
  uint8_t scribble = 0;
  bool hasDevice = false;
};

std::mutex g_lock;
std::u16string g_name = u"FakeCreator";
std::vector<Volume> g_volumes;
FakeCreatorConfig g_config;
FakeCreatorCounters g_counters;
TrxSnapLogCallback g_log = nullptr;
std::vector<std::u16string> g_snapshotted;

// Callers already hold g_lock, so the callback must not call back into this library. Without a
// callback the text is dropped.
void Log(const char16_t* text) {
  if (g_log) g_log(text);
}

// Needs the full range: a live file that ends early fails the copy before the copy file is opened.
bool CopyBytes(const Volume& v) {
  std::ifstream in(v.liveFile, std::ios::binary);
  std::vector<char> bytes(v.length);
  in.seekg(static_cast<std::streamoff>(v.liveOffset));
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return false;
  // Opening for input as well as output keeps the existing image; output alone would truncate it
  // and lose everything outside the range.
  std::fstream out(v.copyFile, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(v.copyOffset));
  if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return false;
  out.close();
  // The overwrite comes after the copy, so a reader that goes to the live disk instead of the
  // snapshot gets the pattern and not the original data.
  if (v.scribble) {
    std::fstream live(v.liveFile, std::ios::binary | std::ios::in | std::ios::out);
    std::vector<char> pattern(v.length, static_cast<char>(v.scribble));
    live.seekp(static_cast<std::streamoff>(v.liveOffset));
    live.write(pattern.data(), static_cast<std::streamsize>(pattern.size()));
  }
  return true;
}

uint32_t CreateSnapshotSet(void*, const TrxSnapGuid* provider, const TrxSnapStringList* volumes,
                           const TrxSnapStringList* writers, const TrxSnapStringList*, TrxSnapGuid* setId) {
  std::lock_guard<std::mutex> guard(g_lock);
  ++g_counters.createCalls;
  g_counters.lastVolumeCount = volumes->count;
  g_counters.lastWriterCount = writers->count;
  std::memcpy(g_counters.lastProvider, provider, 16);
  // Scripted failures are used up one per call, after the call is counted. With createFailures at
  // 2, the third call is the first to copy, and its id ends in 3.
  if (g_config.createFailures > 0) {
    --g_config.createFailures;
    return g_config.createFailCode;
  }
  g_snapshotted.clear();
  for (size_t i = 0; i < volumes->count; ++i) {
    const std::u16string asked = volumes->items[i];
    for (const Volume& v : g_volumes) {
      // A requested path that was not set up matches nothing and is passed over without an error.
      if (v.path != asked) continue;
      if (!CopyBytes(v)) return 0x80004005u;
      g_snapshotted.push_back(asked);
    }
  }
  Log(u"snapshot set made");
  std::memset(setId, 0, sizeof *setId);
  setId->Data1 = 0x5EED0000u + static_cast<uint32_t>(g_counters.createCalls);
  ++g_counters.liveSets;
  return 0;
}

uint32_t DestroySnapshotSet(void*, TrxSnapGuid*) {
  std::lock_guard<std::mutex> guard(g_lock);
  ++g_counters.destroyCalls;
  // A scripted failure leaves the set counted as live, so a test can see that it was not released.
  if (g_config.destroyCode == 0) --g_counters.liveSets;
  return g_config.destroyCode;
}

uint32_t GetSnapshotDevice(void*, const TrxSnapGuid*, const char16_t* volume, char16_t* device, size_t capacity) {
  std::lock_guard<std::mutex> guard(g_lock);
  for (const Volume& v : g_volumes) {
    if (v.path != volume || !v.hasDevice) continue;
    // Capacity counts char16_t units including the terminator: a name of 5 characters needs 6.
    if (v.device.size() + 1 > capacity) return 122;
    std::memcpy(device, v.device.c_str(), (v.device.size() + 1) * sizeof(char16_t));
    return 0;
  }
  return 2;
}

TrxSnapCreator g_creator = {sizeof(TrxSnapCreator), nullptr, nullptr, CreateSnapshotSet, DestroySnapshotSet,
                            GetSnapshotDevice};
// Has a valid size but null calls, for testing how a loader treats an incomplete record.
TrxSnapCreator g_broken = {sizeof(TrxSnapCreator), nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void Initialize(TrxSnapLogCallback log, int) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_log = log;
  ++g_counters.initializeCalls;
  Log(u"fake creator ready");
}

__attribute__((visibility("default"))) void Finalize(int) {
  std::lock_guard<std::mutex> guard(g_lock);
  ++g_counters.finalizeCalls;
  // Later log texts are dropped rather than sent to a callback whose owner has finished with the
  // library.
  g_log = nullptr;
}

#ifndef FAKE_CREATOR_WITHOUT_ENTRY
__attribute__((visibility("default"))) const TrxSnapCreator* GetCreator(void) {
  std::lock_guard<std::mutex> guard(g_lock);
  // The record borrows g_name's buffer, so the pointer holds only until the next FakeCreatorSetup
  // assigns a new name.
  g_creator.name = g_name.c_str();
  g_broken.name = g_name.c_str();
  return g_config.brokenRecord ? &g_broken : &g_creator;
}
#endif

__attribute__((visibility("default"))) void FakeCreatorSetup(const FakeCreatorConfig* config) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_config = *config;
  g_name = config->name ? config->name : u"";
  g_volumes.clear();
  for (size_t i = 0; i < config->volumeCount; ++i) {
    const FakeVolumeCopy& c = config->volumes[i];
    Volume v;
    v.path = c.volumePath;
    v.liveFile = c.liveFile ? c.liveFile : "";
    v.copyFile = c.copyFile ? c.copyFile : "";
    v.liveOffset = c.liveOffset;
    v.copyOffset = c.copyOffset;
    v.length = c.length;
    v.scribble = c.scribble;
    // Kept apart from the text so that a null device, answered with 2, differs from an empty one.
    v.hasDevice = c.device != nullptr;
    if (c.device) v.device = c.device;
    g_volumes.push_back(v);
  }
  g_counters = FakeCreatorCounters{};
}

// The function shares its name with the struct, so the parameter needs the struct keyword to mean
// the type.
__attribute__((visibility("default"))) void FakeCreatorCounters(struct FakeCreatorCounters* out) {
  std::lock_guard<std::mutex> guard(g_lock);
  *out = g_counters;
}
}
