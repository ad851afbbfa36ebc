// Jobs of the engine for the windows' tests: images made by the engine's own
// backup from a test machine's disk, a progress interface that records what
// a job reported, runners a test can hold back, and the engine's check of
// an image.
#pragma once

#include <atomic>
#include <future>
#include <string>

#include "engine/create_image.h"
#include "engine/operation_params.h"
#include "engine/task_displayer.h"
#include "engine/verify_image.h"
#include "ui/app/task_runner.h"

namespace uitest {

class JobDisplayer : public CTaskDisplayer {
 public:
  void SetTotal(UINT64 total) override {
    totalBytes.store(total);
    totalCalls.fetch_add(1);
  }
  void SetProgress(const WCHAR*, UINT64 processed) override { processedBytes.store(processed); }
  void Finish(DWORD result) override {
    finishResult.store(result);
    finishCalls.fetch_add(1);
  }
  std::atomic<int> totalCalls{0};
  std::atomic<int> finishCalls{0};
  std::atomic<DWORD> finishResult{~0u};
};

// A runner that keeps what its operation returned; `held`, it waits at the
// start of its thread until the test lets it go, so the engine has made
// nothing yet when the test acts.
template <class Runner>
class TestRunner : public Runner {
 public:
  using Runner::Runner;
  DWORD Run() override {
    if (held) go.get_future().wait();
    ran = Runner::Run();
    return ran;
  }
  void Release() { go.set_value(); }

  bool held = false;
  std::promise<void> go;
  std::atomic<DWORD> ran{~0u};
};

// A full image of the disk (or, with `differential`, a new version of the
// differential image beside the full image at `path`), as the engine writes
// it; a key encrypts it with AES-128.
inline DWORD BackUpDisk(DWORD disk, const std::wstring& path, const char* key = nullptr, DWORD differential = 0,
                        DWORD compression = 0, DWORD partitionSet = 0) {
  CreateImageParams params;
  params.diskNumber = disk;
  params.PartitionSet = partitionSet;
  params.imagePath = path;
  params.differential = differential;
  params.compressionId = compression;
  if (key) {
    params.encryptAlgorithm = 1;
    CopyKeyText(params.key, key);
  }
  JobDisplayer shown;
  g_TaskDisplayer = &shown;
  const DWORD rc = CreateDiskImage(params);
  g_TaskDisplayer = nullptr;
  return rc;
}

// An image of the partitions of a set only (bit n - 1 for partition n).
inline DWORD BackUpPartitions(DWORD disk, DWORD partitionSet, const std::wstring& path) {
  return BackUpDisk(disk, path, nullptr, 0, 0, partitionSet);
}

// The engine's own check of an image, with a key or without.
inline DWORD CheckImage(const std::wstring& path, const char* key = nullptr) {
  VerifyImageParams params;
  params.imagePath = path;
  if (key) CopyKeyText(params.key, key);
  JobDisplayer shown;
  g_TaskDisplayer = &shown;
  const DWORD rc = VerifyImage(params);
  g_TaskDisplayer = nullptr;
  return rc;
}

}  // namespace uitest
