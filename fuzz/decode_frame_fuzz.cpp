// DecodeFrameExtents over a frame whose header and stored bytes come from the
// input, with the codec and cipher contexts an image of that codec would use.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/decode_frame.h"
#include "image/hbx_image.h"
#include "support/fuzz_support.h"

namespace {

// The fields of a frame header before its buffer pointer, as the input holds them.
constexpr size_t kHeaderBytes = offsetof(BASIC_FRAME_HEADER, Buffer);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InitImageLibrary();
  fuzz::InputBytes in(data, size);
  const uint8_t choice = in.Take<uint8_t>();
  fuzz::UseThreadCodec((choice & 0x3F) % 6, (choice & 0x80) != 0);

  static std::vector<BYTE> input(HBX_FRAME_BUFFER_SIZE), output(HBX_FRAME_BUFFER_SIZE),
      scratch(HBX_FRAME_BUFFER_SIZE);
  BASIC_FRAME_HEADER frame{}, decodedFrame{};
  in.TakeInto(&frame, kHeaderBytes);
  // Smaller buffers than the engine's are allowed by the interface and show
  // bounds mistakes sooner.
  const DWORD inputCapacity = static_cast<DWORD>(in.size() < input.size() ? in.size() : input.size());
  in.TakeInto(input.data() + input.size() - inputCapacity, inputCapacity);
  frame.Buffer = input.data() + input.size() - inputCapacity;
  const DWORD outputCapacity = (choice & 0x40) ? FRAME_BLOCK_SIZE : static_cast<DWORD>(output.size());
  DecodeBuffers buffers{inputCapacity, output.data() + output.size() - outputCapacity, outputCapacity,
                        scratch.data(), static_cast<DWORD>(scratch.size())};
  BASIC_FRAME_HEADER* decoded = nullptr;
  if (DecodeFrameExtents(&frame, &decodedFrame, buffers, &decoded) == 0) {
    if (decoded == nullptr) std::abort();
    // What a target then reads: every extent inside the buffer it names.
    const BYTE* base = decoded == &frame ? frame.Buffer : buffers.output;
    const DWORD capacity = decoded == &frame ? inputCapacity : outputCapacity;
    volatile BYTE sink = 0;
    for (DWORD i = 0; i < decoded->ExtentCount; ++i) {
      const BASIC_FRAME_EXTENT& e = decoded->Extents[i];
      if (e.Position > capacity || e.SourceLength > capacity - e.Position) std::abort();
      if (e.SourceLength > 0) sink = sink + base[e.Position] + base[e.Position + e.SourceLength - 1];
    }
  }
  return 0;
}
