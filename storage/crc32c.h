// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78) over byte buffers.
// Uses the processor's crc32 instruction when it has one and a slicing-by-8
// table otherwise; both give the same values.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32C of a buffer: initial value ~0, final complement ("123456789" gives 0xE3069283).
uint32_t Crc32c(const void* data, size_t length);

// Continues a previous Crc32c result over more bytes, so that
// Crc32cExtend(Crc32c(a), b) equals the CRC of a followed by b and
// Crc32cExtend(0, d, n) == Crc32c(d, n).
uint32_t Crc32cExtend(uint32_t crc, const void* data, size_t length);

// The two implementations behind Crc32cExtend, for tests and benchmarks.
// Crc32cExtendHardware may be called only when Crc32cHardwareAvailable().
uint32_t Crc32cExtendTable(uint32_t crc, const void* data, size_t length);
uint32_t Crc32cExtendHardware(uint32_t crc, const void* data, size_t length);
bool Crc32cHardwareAvailable();

// Makes Crc32c and Crc32cExtend use the table path (true) or the best
// available path again (false). Process-wide; meant for tests and benchmarks.
void Crc32cForceTable(bool force);
