/*
 * Checks the shape of a stored frame, then decrypts and decompresses its extents in order into one
 * packed output buffer. DecodeFrameExtents runs CheckExtents before it reads any data, hands back
 * the input frame when FrameIsPlain finds nothing to decode, and otherwise fills the output
 * header. Cipher and codec belong to the calling thread, so they must be set up on that thread
 * beforehand.
 */
#include "engine/decode_frame.h"

#include <cstring>

#include "image/codec_table.h"
#include "storage/trace_log.h"

namespace {

bool IsEncrypted(const BASIC_FRAME_EXTENT& extent) {
  return (extent.Flags & BASIC_FRAME_FLAG_ENCRYPTED) != 0;
}

// Subtracts instead of adding, so a huge position and length cannot wrap around. With capacity 100
// and position 90, length 10 fits and length 11 does not.
bool Fits(UINT64 position, UINT64 length, UINT64 capacity) {
  return position <= capacity && length <= capacity - position;
}

DWORD Reject(const BASIC_FRAME_HEADER& frame, DWORD index, const WCHAR* why) {
  Trace(L"ImageLib", TRACE_ERROR, L"Frame of block %I64u, extent #%u rejected: %s\n", frame.Key,
        index, why);
  return DECODE_FRAME_FAILED;
}

DWORD DecompressFailed(const BASIC_FRAME_HEADER& frame, DWORD index) {
  const BASIC_FRAME_EXTENT& extent = frame.Extents[index];
  Trace(L"ImageLib", TRACE_ERROR, L"Could not decompress extent #%u(%u, %u) for block %I64u\n",
        index, extent.SourceLength, extent.StoredLength, frame.Key);
  return DECODE_FRAME_FAILED;
}

// Shape checks that need no codec: count, block bounds, input bounds.
DWORD CheckExtents(const BASIC_FRAME_HEADER& frame, DWORD inputCapacity) {
  // Must come first, because the loops here and in DecodeFrameExtents index Extents by this count.
  if (frame.ExtentCount > BASIC_FRAME_MAX_EXTENTS) {
    Trace(L"ImageLib", TRACE_ERROR, L"Frame of block %I64u has %u extents\n", frame.Key,
          frame.ExtentCount);
    return DECODE_FRAME_FAILED;
  }
  for (DWORD i = 0; i < frame.ExtentCount; ++i) {
    const BASIC_FRAME_EXTENT& extent = frame.Extents[i];
    // An extent may end exactly at the block's end: Offset 0xFF000 with SourceLength 0x1000
    // passes, with 0x1001 it is refused.
    if (!Fits(extent.Offset, extent.SourceLength, FRAME_BLOCK_SIZE))
      return Reject(frame, i, L"outside the block");
    // Equal lengths mean uncompressed and a smaller stored length means compressed. A larger one
    // would be taken for compressed data below.
    if (extent.StoredLength > extent.SourceLength)
      return Reject(frame, i, L"stored length above source length");
    // The cipher's padding is checked where its length is known.
    if (!Fits(extent.Position, extent.StoredLength, inputCapacity))
      return Reject(frame, i, L"outside the frame buffer");
  }
  return 0;
}

}  // namespace

// Bounds the loop itself because it can be called on a frame that CheckExtents has not seen. A
// frame without extents counts as plain.
bool FrameIsPlain(const BASIC_FRAME_HEADER& frame) {
  for (DWORD i = 0; i < frame.ExtentCount && i < BASIC_FRAME_MAX_EXTENTS; ++i) {
    const BASIC_FRAME_EXTENT& extent = frame.Extents[i];
    if (IsEncrypted(extent) || extent.StoredLength != extent.SourceLength) return false;
  }
  return true;
}

DWORD DecodeFrameExtents(BASIC_FRAME_HEADER* frame, BASIC_FRAME_HEADER* output,
                         const DecodeBuffers& buffers, BASIC_FRAME_HEADER** decoded) {
  DWORD rc = CheckExtents(*frame, buffers.inputCapacity);
  if (rc != 0) return rc;
  if (FrameIsPlain(*frame)) {
    *decoded = frame;
    return 0;
  }
  if (!buffers.output || !frame->Buffer) return Reject(*frame, 0, L"no buffer");

  // Extents are packed without gaps: source lengths 4096 and 8192 land at 0 and 4096, and the
  // position ends at 12288. Plain extents of a mixed frame are copied too, since the output header
  // has a single buffer.
  DWORD outPosition = 0;
  for (DWORD i = 0; i < frame->ExtentCount; ++i) {
    const BASIC_FRAME_EXTENT& extent = frame->Extents[i];
    const DWORD sourceLength = extent.SourceLength;
    const DWORD storedLength = extent.StoredLength;
    const bool compressed = storedLength != sourceLength;
    if (!Fits(outPosition, sourceLength, buffers.outputCapacity))
      return Reject(*frame, i, L"does not fit the output buffer");
    const BYTE* stored = frame->Buffer + extent.Position;
    BYTE* destination = buffers.output + outPosition;

    if (IsEncrypted(extent)) {
      // Undecrypted bytes must never pass as data.
      if (!TlsHasCipher()) return Reject(*frame, i, L"encrypted, but no cipher context");
      // Decryption reads up to the cipher bound, not just StoredLength, so the input range is
      // tested again. If 100 stored bytes at Position 4000 have a bound of 112, an input of 4100
      // bytes passed CheckExtents but is refused here.
      const DWORD aligned = TlsCipherBound(storedLength);
      if (aligned < storedLength || !Fits(extent.Position, aligned, buffers.inputCapacity))
        return Reject(*frame, i, L"cipher blocks outside the frame buffer");
      // Decrypting straight into the output is only safe when the padding fits.
      const bool direct = !compressed && Fits(outPosition, aligned, buffers.outputCapacity);
      // Padding written directly lands just behind the extent, where the next one starts and
      // writes over it. Compressed data has to go through scratch, as the output must receive the
      // decompressed bytes.
      BYTE* plain = direct ? destination : buffers.scratch;
      if (!direct && (!plain || aligned > buffers.scratchCapacity))
        return Reject(*frame, i, L"cipher blocks do not fit the scratch buffer");
      if (TlsDecrypt(stored, aligned, plain) != 0) return Reject(*frame, i, L"decryption failed");
      if (compressed) {
        // Goes in as the room available and comes back as the size produced. A short result is
        // refused as well, or stale buffer bytes would pass as the rest of the extent.
        DWORD produced = sourceLength;
        if (!TlsHasCodec() || TlsDecompress(plain, storedLength, destination, &produced) != 0 ||
            produced != sourceLength)
          return DecompressFailed(*frame, i);
      } else if (!direct) {
        std::memcpy(destination, plain, sourceLength);
      }
    } else if (compressed) {
      DWORD produced = sourceLength;
      if (!TlsHasCodec() || TlsDecompress(stored, storedLength, destination, &produced) != 0 ||
          produced != sourceLength)
        return DecompressFailed(*frame, i);
    } else {
      std::memmove(destination, stored, sourceLength);
    }

    BASIC_FRAME_EXTENT& out = output->Extents[i];
    out.Flags = 0;
    out.Offset = extent.Offset;
    out.Position = outPosition;
    out.SourceLength = sourceLength;
    // Equal lengths and cleared flags make the result plain by FrameIsPlain's test. Offset still
    // places the extent in the block, while Position now refers to the output buffer.
    out.StoredLength = sourceLength;
    out.Crc = 0;
    outPosition += sourceLength;
  }
  // Filled in only after the last extent succeeded. A failure part way may leave some output
  // extents written, but the caller's decoded pointer is untouched.
  output->Key = frame->Key;
  output->Offset = frame->Offset;
  output->Length = frame->Length;
  output->ExtentCount = frame->ExtentCount;
  output->Buffer = buffers.output;
  *decoded = output;
  return 0;
}
