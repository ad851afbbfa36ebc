// Keys leave no copy behind: sources and targets wipe theirs when they are
// destroyed, and setting up a thread's cipher leaves none on its stack.
#include <gtest/gtest.h>

#include <cstring>
#include <new>

#include "engine/image_source.h"
#include "engine/storage_source.h"
#include "engine/thread_contexts.h"
#include "engine/verify_target.h"
#include "image/codec_table.h"
#include "image/hbx_image.h"

namespace {

constexpr char kKey[] = "Qz8!wipe-me-now#";  // 16 characters: the padded form as it stands

// Builds T in a buffer of the test's own, destroys it and tells whether the
// bytes where its key stood are all zero. The compiler treats the storage
// of a destroyed object as dead, so only a wipe it may not drop passes.
template <class T, class Make, class KeyOf>
bool KeyGoneAfterDestruction(Make make, KeyOf keyOf) {
  alignas(T) static unsigned char storage[sizeof(T)];
  T* object = make(storage);
  const size_t offset = static_cast<size_t>(reinterpret_cast<const unsigned char*>(keyOf(object)) - storage);
  EXPECT_EQ(std::memcmp(storage + offset, kKey, sizeof kKey - 1), 0) << "the key was never set";
  object->~T();
  const volatile unsigned char* bytes = storage + offset;
  for (size_t i = 0; i < STORAGE_KEY_BYTES; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

TEST(KeyWipe, SourcesAndTargetsWipeTheirKeyWhenDestroyed) {
  // Neither class wipes the key itself: the sources' and targets' base does.
  EXPECT_TRUE(KeyGoneAfterDestruction<CVerifyTarget>(
      [](void* at) {
        auto* t = new (at) CVerifyTarget();
        t->SelectCipher(1, kKey);
        return t;
      },
      [](CVerifyTarget* t) { return t->GetKey(); }))
      << "target";
  CHbxImage image(L"never-opened.hpi", 0, 1, 0);
  EXPECT_TRUE(KeyGoneAfterDestruction<CImageStorageSource>(
      [&](void* at) {
        auto* s = new (at) CImageStorageSource(&image, 0x8000FFFF, 0, nullptr);
        s->SetKey(kKey);
        return s;
      },
      [](CImageStorageSource* s) { return s->GetKey(); }))
      << "source";
}

// The deepest stack this test's callees used, searched for the key text.
// No sanitizer check: the bytes read belong to frames that have returned.
__attribute__((noinline, no_sanitize_address)) bool StackBelowHolds(const unsigned char* top, const char* text,
                                                                    size_t length) {
  constexpr size_t kSearched = 256 * 1024;
  const volatile unsigned char* low = top - kSearched;
  for (size_t i = 0; i + length <= kSearched; ++i) {
    size_t n = 0;
    while (n < length && low[i + n] == static_cast<unsigned char>(text[n])) ++n;
    if (n == length) return true;
  }
  return false;
}

// Runs the set-up one frame deeper than the search starts, so the frames it
// used lie wholly below the search's top. (A sanitizer build keeps even a
// plain memset there; the fault shows in an optimised build without one.)
__attribute__((noinline)) DWORD SetUpContext(bool write, const char* key) {
  return write ? InitImageWriteContext(HBX_COMPRESS_NONE, HBX_ENCRYPT_AES128, key)
               : InitImageReadContext(HBX_COMPRESS_NONE, HBX_ENCRYPT_AES128, key);
}

TEST(KeyWipe, ThreadCipherSetUpLeavesNoKeyOnTheStack) {
  ASSERT_EQ(ImageLibInit(), 0u);
  char* key = new char[STORAGE_KEY_BYTES]();
  std::memcpy(key, kKey, sizeof kKey - 1);
  for (bool write : {true, false}) {
    unsigned char top = 0;
    ASSERT_EQ(SetUpContext(write, key), 0u);
    EXPECT_FALSE(StackBelowHolds(&top, kKey, sizeof kKey - 1)) << (write ? "write context" : "read context");
    ImageCtxUninit();
  }
  delete[] key;
  ImageLibUninit();
}

}  // namespace
