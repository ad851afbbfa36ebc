// A differential image (".hdi") from the input beside a fixed full image that
// it names as its base: opened with every version checked, each version read
// through Read and ReadFrame, and the chain's information queries.
#include <filesystem>
#include <string>
#include <vector>

#include "image/codec_table.h"
#include "image/diff_chain.h"
#include "image/hbx_diff_image.h"
#include "image/image_format.h"
#include "platform/memory.h"
#include "platform/strings.h"
#include "support/build_trees.h"
#include "support/fuzz_support.h"
#include "support/image_reads.h"
#include "support/store_checksums.h"

namespace {

constexpr UINT64 kMaxReadBytes = 40ull * HBX_BLOCK_SIZE;
// The seeds' versions touch blocks 0 to 3; more blocks only cost time.
constexpr DWORD kMaxBlocks = 4;
// The seeds' base, copied beside the input under the name their locators hold.
constexpr char kBaseName[] = "diff-base.hpi";

std::wstring ScratchFolder() {
  static const std::wstring folder = [] {
    const std::wstring f = fuzz::ScratchPath("chain");
    std::filesystem::create_directories(WideToUtf8(f));
    std::filesystem::copy_file(testsupport::SourceDir() + "/fuzz/data/" + kBaseName,
                               WideToUtf8(f) + "/" + kBaseName, std::filesystem::copy_options::overwrite_existing);
    return f;
  }();
  return folder;
}

void ReadVersion(const std::wstring& path, int version, BYTE* frameBuffer, std::vector<BYTE>& readBuffer) {
  CHbxDiffImage image(path.c_str(), version, HBX_DIFF_OPEN_CHECK_ALL, 0, 1, 0);
  if (image.Initialize(nullptr) == 0) {
    fuzz::ReadImageBlocks(image, kMaxReadBytes, kMaxBlocks, frameBuffer, readBuffer.data(),
                          static_cast<DWORD>(readBuffer.size()), HBX_BLOCK_SIZE - 4096 + 300);
  }
  image.Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InitImageLibrary();
  if (size < 1 || size > 0x400000) return 0;
  std::vector<uint8_t> file(data + 1, data + size);
  if (data[0] & 1) fuzz::FixStoreChecksums(file);
  static const std::wstring path = ScratchFolder() + L"/chain.hdi";
  if (!fuzz::WriteScratch(path, file.data(), file.size())) return 0;
  fuzz::UseThreadCodec(HBX_COMPRESS_QUICKLZ2, (data[0] & 0x80) != 0);
  static BYTE* frameBuffer = static_cast<BYTE*>(
      VirtualAlloc(nullptr, HBX_FRAME_BUFFER_SIZE, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  static std::vector<BYTE> readBuffer(9000);

  std::vector<ImageVersionEntry> versions;
  (void)AddDiffImageVersions(path.c_str(), &versions);
  ImageBackupInfo info{};
  (void)HbxDiffImageGetVersionInfo(path.c_str(), &info);
  ReadVersion(path, HBX_DIFF_VERSION_NEWEST, frameBuffer, readBuffer);
  if (data[0] & 2) ReadVersion(path, 0, frameBuffer, readBuffer);
  return 0;
}
