/*
 * Gives the fuzz targets their process-wide and per-thread setup. Scratch paths are noted as they
 * are handed out and deleted at exit. A ThreadCodec ties the thread's contexts to its lifetime,
 * and UseThreadCodec keeps one such object per thread between inputs.
 */
#include "support/fuzz_support.h"

#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "image/codec_table.h"
#include "image/image_format.h"
#include "platform/strings.h"
#include "platform/threads.h"
#include "storage/trace_log.h"

namespace fuzz {

namespace {

// The scratch files and folders handed out, removed when the process ends.
struct ScratchFiles {
  std::vector<std::filesystem::path> paths;
  ~ScratchFiles() {
    std::error_code ignored;
    for (const auto& p : paths) std::filesystem::remove_all(p, ignored);
  }
};

}  // namespace

std::wstring ScratchPath(const char* name) {
  // Destroyed at normal process exit, which deletes the paths; after an abort they stay behind.
  // The process id in the name keeps parallel runs apart.
  static ScratchFiles scratch;
  const std::filesystem::path folder = std::filesystem::temp_directory_path();
  const std::string file = "trovex-fuzz-" + std::to_string(GetCurrentProcessId()) + "-" + name;
  scratch.paths.push_back(folder / file);
  return Utf8ToWide((folder / file).string());
}

bool WriteScratch(const std::wstring& path, const void* data, size_t size) {
  std::ofstream out(WideToUtf8(path), std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

ThreadCodec::ThreadCodec(DWORD compressionId, const char* key) {
  IMAGE_CTX_PARAMS p{};
  p.compressionId = compressionId;
  p.codecFlags = CODEC_FLAG_COMPRESS | CODEC_FLAG_DECOMPRESS;
  if (key != nullptr) {
    p.encryptAlgorithm = HBX_ENCRYPT_AES128;
    // The copy stops one byte short and p starts zeroed, so a longer key is cut but still ends in
    // a null.
    std::strncpy(p.encryptKey, key, sizeof(p.encryptKey) - 1);
    std::strncpy(p.decryptKey, key, sizeof(p.decryptKey) - 1);
    p.cipherFlags = CIPHER_FLAG_ENCRYPT | CIPHER_FLAG_DECRYPT;
  }
  p.workBuffer1Size = p.workBuffer2Size = 0x120000;
  result = ImageCtxInit(&p);
}

ThreadCodec::~ThreadCodec() { ImageCtxUninit(); }

void InitImageLibrary() {
  // A static initializer runs once, even when several threads arrive together.
  static const bool done = [] {
    // The readers' error lines are expected by the thousand here.
    g_TraceLevel = TRACE_FATAL;
    return ImageLibInit() == 0;
  }();
  (void)done;
}

}  // namespace fuzz

namespace fuzz {

void UseThreadCodec(DWORD compressionId, bool encrypted) {
  static thread_local DWORD current = ~0u;
  static thread_local ThreadCodec* contexts = nullptr;
  const DWORD choice = compressionId * 2 + (encrypted ? 1 : 0);
  if (choice == current) return;
  // The old object must go first: its destructor undoes the thread's contexts, whichever object
  // made them, and would otherwise tear down the new ones.
  delete contexts;
  contexts = new ThreadCodec(compressionId, encrypted ? "fuzzing-key-0001" : nullptr);
  current = choice;
}

}  // namespace fuzz
