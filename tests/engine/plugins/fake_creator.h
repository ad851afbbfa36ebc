// The fake snapshot-creator plug-in of the engine tests: a real shared
// library with the three exports, plus "FakeCreatorSetup" and
// "FakeCreatorCounters" through which a test scripts and watches it. A
// "snapshot" copies a volume's bytes from the live disk image into a second
// disk image whose volume then serves as the snapshot device.
#pragma once

#include <cstddef>
#include <cstdint>

struct FakeVolumeCopy {
  const char16_t* volumePath;  // as the engine lists it, with the trailing backslash
  const char* liveFile;        // host file of the live disk
  uint64_t liveOffset;
  const char* copyFile;        // host file the frozen copy is written into
  uint64_t copyOffset;
  uint64_t length;
  const char16_t* device;      // what GetSnapshotDevice answers; null: none
  uint8_t scribble;            // nonzero: after the copy the live bytes are overwritten with it
};

struct FakeCreatorConfig {
  const char16_t* name = u"FakeCreator";
  const FakeVolumeCopy* volumes = nullptr;
  size_t volumeCount = 0;
  uint32_t createFailures = 0;  // CreateSnapshotSet calls that fail before one succeeds
  uint32_t createFailCode = 0;  // the HRESULT they fail with
  uint32_t destroyCode = 0;     // what DestroySnapshotSet returns
  bool brokenRecord = false;    // GetCreator gives a record without its calls
};

struct FakeCreatorCounters {
  int initializeCalls;
  int finalizeCalls;
  int createCalls;
  int destroyCalls;
  int liveSets;            // sets made and not destroyed
  size_t lastVolumeCount;
  size_t lastWriterCount;
  uint8_t lastProvider[16];
};

using FakeCreatorSetupFn = void (*)(const FakeCreatorConfig* config);
using FakeCreatorCountersFn = void (*)(FakeCreatorCounters* out);
