#pragma once
// Standard CRC-32 (ISO-HDLC, zlib, PNG): reflected polynomial 0xEDB88320, preset and final XOR
// 0xFFFFFFFF. The table is the byte-at-a-time form; crc32() itself runs ISA-L's folding kernel,
// or where ISA-L is missing (Windows) our own carry-less multiply kernel, or zlib's on a CPU
// without one; all yield the same values.
#include <array>
#include <cstddef>
#include <cstdint>

namespace ns {

extern const std::array<std::uint32_t, 256> CRC32_TABLE;

std::uint32_t crc32(const std::uint8_t* data, std::size_t size);
// Continues a CRC over more bytes: crc32_update(crc32(a), b) == crc32(a + b); crc32_update(0, x) == crc32(x).
std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* data, std::size_t size);
// The CRC of a + b from crc32(a), crc32(b) and b's length, without reading a byte: what lets a
// reply whose content's CRC is remembered be sealed without a pass over the content.
std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t size_b);
// The reference byte-at-a-time computation through CRC32_TABLE (tests and benchmarks compare).
std::uint32_t crc32_bytewise(const std::uint8_t* data, std::size_t size);

// The carry-less multiply kernel on its own, with crc32_update's meaning, for tests wherever the
// CPU has it (x86-64 with PCLMULQDQ and SSE4.1): zlib's table-driven CRC runs at about 5 GB/s,
// a fifth of a 50 MiB frame's time through a Windows pipe; this one at several times that.
bool crc32_clmul_supported();
std::uint32_t crc32_clmul(std::uint32_t crc, const std::uint8_t* data, std::size_t size);

}  // namespace ns
