// The four process-wide thread-local slots and what each thread keeps in
// them: its codec object, its cipher object and two page-aligned work buffers.
#include <atomic>
#include <cstdlib>


#include "image/codec_table.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/threads.h"

namespace {

// Keeps each thread's codec, cipher and work buffers behind four TLS indexes that the whole
// process shares. ImageLibInit allocates the indexes, ImageCtxInit fills the calling thread's
// slots, the Tls calls look objects up there, and ImageCtxUninit frees what the calling thread
// holds. ImageLibUninit gives back the indexes alone, so each thread must run ImageCtxUninit first
// or its objects can no longer be reached. A replacement is built in full before the old object is
// freed, so a failed creation leaves the old one in use.
constexpr DWORD kNoSlot = 0xFFFFFFFF;

// kSlotCount sizes g_Slots. A new slot also needs its own kNoSlot initializer, since an omitted
// one would be 0 and pass for a real index, and a place in ImageLibUninit's list.
enum SlotName { kCodecSlot, kCipherSlot, kBuffer1Slot, kBuffer2Slot, kSlotCount };

// Written only by ImageLibInit and ImageLibUninit while no engine thread runs.
std::atomic<DWORD> g_Slots[kSlotCount] = {kNoSlot, kNoSlot, kNoSlot, kNoSlot};

DWORD SlotIndex(SlotName slot) { return g_Slots[slot].load(std::memory_order_relaxed); }

// Null means either that no index is allocated or that this thread stored nothing; callers treat
// both as absent.
void* SlotValue(SlotName slot) {
  const DWORD index = SlotIndex(slot);
  return index == kNoSlot ? nullptr : TlsGetValue(index);
}

// Overwrites the slot without freeing its old value, so callers release that first.
DWORD StoreSlot(SlotName slot, void* value) {
  const DWORD index = SlotIndex(slot);
  if (index == kNoSlot) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  if (!TlsSetValue(index, value)) {
    const DWORD rc = GetLastError();
    // A failed store must not return 0, which callers read as success.
    return rc != 0 ? rc : ERROR_INVALID_PARAMETER;
  }
  return 0;
}

THREAD_CODEC* ThreadCodec() { return static_cast<THREAD_CODEC*>(SlotValue(kCodecSlot)); }
THREAD_CIPHER* ThreadCipher() { return static_cast<THREAD_CIPHER*>(SlotValue(kCipherSlot)); }

// Any number but 1 selects buffer 2, so numbers from outside are range-checked before they get
// here.
SlotName BufferSlot(DWORD bufferNumber) { return bufferNumber == 1 ? kBuffer1Slot : kBuffer2Slot; }

void FreeThreadCodec() {
  THREAD_CODEC* codec = ThreadCodec();
  if (codec == nullptr) return;
  // The slot is emptied before the object is freed, so it never holds a dangling pointer.
  StoreSlot(kCodecSlot, nullptr);
  FreeCodecContext(codec);
  std::free(codec);
}

void FreeThreadCipher() {
  THREAD_CIPHER* cipher = ThreadCipher();
  if (cipher == nullptr) return;
  StoreSlot(kCipherSlot, nullptr);
  FreeCipherContext(cipher);
}

// Work buffers pass plain text of encrypted images, so they are wiped
// before the pages go back.
void FreeThreadBuffer(DWORD bufferNumber) {
  const SlotName slot = BufferSlot(bufferNumber);
  auto* record = static_cast<THREAD_BUFFER*>(SlotValue(slot));
  if (record == nullptr) return;
  StoreSlot(slot, nullptr);
  if (record->buffer != nullptr) {
    SecureZeroMemory(record->buffer, record->size);
    VirtualFree(record->buffer, 0, MEM_RELEASE);
  }
  std::free(record);
}

}  // namespace

DWORD ImageLibInit() {
  for (std::atomic<DWORD>& slot : g_Slots) {
    // Skipping filled slots lets a repeated call, or a retry after a partial failure, allocate
    // only the missing indexes.
    if (slot.load(std::memory_order_relaxed) != kNoSlot) continue;
    const DWORD index = TlsAlloc();
    if (index == kNoSlot) {
      const DWORD rc = GetLastError();
      return rc != 0 ? rc : ERROR_NOT_ENOUGH_MEMORY;
    }
    slot.store(index, std::memory_order_relaxed);
  }
  return 0;
}

void ImageLibUninit() {
  for (SlotName slot : {kBuffer1Slot, kBuffer2Slot, kCipherSlot, kCodecSlot}) {
    // The exchange leaves kNoSlot behind, so a second call frees nothing twice.
    const DWORD index = g_Slots[slot].exchange(kNoSlot, std::memory_order_relaxed);
    if (index != kNoSlot) TlsFree(index);
  }
}

// Stops at the first failure and keeps what was already set up; ImageCtxUninit clears that away. A
// NONE id or zero size leaves the slot as it was rather than emptying it.
DWORD ImageCtxInit(const IMAGE_CTX_PARAMS* params) {
  if (params == nullptr) return ERROR_INVALID_PARAMETER;
  if (params->compressionId != HBX_COMPRESS_NONE) {
    const DWORD rc = CreateThreadCodec(params->compressionId, params->codecFlags);
    if (rc != 0) return rc;
  }
  if (params->encryptAlgorithm != HBX_ENCRYPT_NONE) {
    THREAD_CIPHER* cipher = nullptr;
    DWORD rc = CreateCipherContext(params->encryptAlgorithm, params->encryptKey,
                                   params->decryptKey, params->cipherFlags, &cipher);
    if (rc != 0) return rc;
    FreeThreadCipher();
    rc = StoreSlot(kCipherSlot, cipher);
    if (rc != 0) {
      // The old cipher is already gone here, so the thread is left with none.
      FreeCipherContext(cipher);
      return rc;
    }
  }
  if (params->workBuffer1Size != 0) {
    const DWORD rc = AllocThreadBuffer(1, params->workBuffer1Size);
    if (rc != 0) return rc;
  }
  if (params->workBuffer2Size != 0) {
    const DWORD rc = AllocThreadBuffer(2, params->workBuffer2Size);
    if (rc != 0) return rc;
  }
  return 0;
}

void ImageCtxUninit() {
  FreeThreadBuffer(1);
  FreeThreadBuffer(2);
  FreeThreadCipher();
  FreeThreadCodec();
}

DWORD CreateThreadCodec(DWORD compressionId, DWORD flags) {
  auto* codec = static_cast<THREAD_CODEC*>(std::calloc(1, sizeof(THREAD_CODEC)));
  if (codec == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD rc = CreateCodecContext(compressionId, flags, codec);
  if (rc != 0) {
    std::free(codec);
    return rc;
  }
  FreeThreadCodec();
  rc = StoreSlot(kCodecSlot, codec);
  if (rc != 0) {
    FreeCodecContext(codec);
    std::free(codec);
  }
  return rc;
}

DWORD AllocThreadBuffer(DWORD bufferNumber, DWORD size) {
  if (bufferNumber != 1 && bufferNumber != 2) return ERROR_INVALID_PARAMETER;
  const SlotName slot = BufferSlot(bufferNumber);
  if (SlotIndex(slot) == kNoSlot) return ERROR_INVALID_PARAMETER;
  auto* record = static_cast<THREAD_BUFFER*>(std::calloc(1, sizeof(THREAD_BUFFER)));
  if (record == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  record->buffer = VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (record->buffer == nullptr) {
    std::free(record);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  // Holds the requested size, not the page-rounded one: with 4096-byte pages, a request for 5000
  // occupies 8192 bytes, yet 5000 is what gets reported and wiped.
  record->size = size;
  FreeThreadBuffer(bufferNumber);
  const DWORD rc = StoreSlot(slot, record);
  if (rc != 0) {
    VirtualFree(record->buffer, 0, MEM_RELEASE);
    std::free(record);
  }
  return rc;
}

DWORD TlsCompress(const void* source, DWORD length, void* destination, DWORD* inOutLength) {
  THREAD_CODEC* codec = ThreadCodec();
  // A codec opened without the compress flag fails just like a missing one.
  if (codec == nullptr || !(codec->flags & CODEC_FLAG_COMPRESS)) return CODEC_FAILURE;
  return codec->ops->Compress(source, length, destination, inOutLength, codec->compressContext);
}

DWORD TlsDecompress(const void* source, DWORD storedLength, void* destination,
                    DWORD* inOutLength) {
  THREAD_CODEC* codec = ThreadCodec();
  if (codec == nullptr || !(codec->flags & CODEC_FLAG_DECOMPRESS)) return CODEC_FAILURE;
  return codec->ops->Decompress(source, storedLength, destination, inOutLength,
                                codec->decompressContext);
}

DWORD TlsCipherBound(DWORD length) {
  THREAD_CIPHER* cipher = ThreadCipher();
  return cipher == nullptr ? 0 : cipher->ops->Bound(length);
}

DWORD TlsEncrypt(void* source, DWORD length, void* destination) {
  THREAD_CIPHER* cipher = ThreadCipher();
  if (cipher == nullptr || !(cipher->flags & CIPHER_FLAG_ENCRYPT)) return CODEC_FAILURE;
  return cipher->ops->Encrypt(cipher->encryptContext, source, length, destination);
}

DWORD TlsDecrypt(const void* source, DWORD length, void* destination) {
  THREAD_CIPHER* cipher = ThreadCipher();
  if (cipher == nullptr || !(cipher->flags & CIPHER_FLAG_DECRYPT)) return CODEC_FAILURE;
  return cipher->ops->Decrypt(cipher->decryptContext, source, length, destination);
}

// The thread keeps ownership; the pointer is good until that buffer is reallocated or
// ImageCtxUninit runs. Other buffer numbers give null and size 0.
void* TlsGetWorkBuffer(DWORD bufferNumber, DWORD* size) {
  const THREAD_BUFFER* record = nullptr;
  if (bufferNumber == 1 || bufferNumber == 2)
    record = static_cast<const THREAD_BUFFER*>(SlotValue(BufferSlot(bufferNumber)));
  if (size != nullptr) *size = record == nullptr ? 0 : record->size;
  return record == nullptr ? nullptr : record->buffer;
}

// True whatever the codec's flags, so TlsCompress or TlsDecompress can still fail.
bool TlsHasCodec() { return ThreadCodec() != nullptr; }
bool TlsHasCipher() { return ThreadCipher() != nullptr; }
