// What the fuzz targets share: a byte reader that turns the fuzzer's input
// into fields, a scratch file of the process for readers that open a path,
// and the calling thread's codec and cipher contexts for an image's codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/types.h"

namespace fuzz {

// Takes fields off the front of the input; past its end every field reads 0.
class InputBytes {
 public:
  InputBytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  template <class T>
  T Take() {
    T value{};
    const size_t n = sizeof(T) < size_ ? sizeof(T) : size_;
    if (n > 0) std::memcpy(&value, data_, n);
    data_ += n;
    size_ -= n;
    return value;
  }
  // Copies at most capacity bytes of what is left into out; the count.
  size_t TakeInto(void* out, size_t capacity) {
    const size_t n = capacity < size_ ? capacity : size_;
    if (n > 0) std::memcpy(out, data_, n);
    data_ += n;
    size_ -= n;
    return n;
  }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

// A path of this process under the temporary folder ("name" kept as the
// file name's end so extensions still steer the readers).
std::wstring ScratchPath(const char* name);
// Replaces the file at path with the bytes; false on a host error.
bool WriteScratch(const std::wstring& path, const void* data, size_t size);

// The calling thread's codec (both directions) and, with a key, AES-128
// cipher, with work buffers of one frame; undone by the destructor.
class ThreadCodec {
 public:
  ThreadCodec(DWORD compressionId, const char* key);
  ~ThreadCodec();
  ThreadCodec(const ThreadCodec&) = delete;
  ThreadCodec& operator=(const ThreadCodec&) = delete;
  DWORD result = 0;
};

// Image library slots and a quiet trace log, once per process.
void InitImageLibrary();

}  // namespace fuzz

namespace fuzz {
// Keeps the calling thread's contexts on one codec and key choice, making
// them again only when the choice changes (they cost a frame of memory).
void UseThreadCodec(DWORD compressionId, bool encrypted);
}  // namespace fuzz
