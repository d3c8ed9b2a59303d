/*
 * Inline helpers that read and write 32-bit words, and write 64-bit words, in explicit big- or
 * little-endian order. They are built from byte shifts, so results depend on neither the host's
 * byte order nor alignment. The 64-bit stores write two halves: high half first for big-endian,
 * low half first for little-endian.
 */
#pragma once
// Explicit byte-order reads and writes for the algorithms' word layouts.
#include <cstdint>

namespace crypto::bytes {

inline std::uint32_t LoadBigEndian32(const std::uint8_t* p)
{
    // Bytes 01 02 03 04 load as 0x01020304.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

inline void StoreBigEndian32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

inline void StoreBigEndian64(std::uint8_t* p, std::uint64_t v)
{
    StoreBigEndian32(p, std::uint32_t(v >> 32));
    StoreBigEndian32(p + 4, std::uint32_t(v));
}

inline std::uint32_t LoadLittleEndian32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

inline void StoreLittleEndian32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}

inline void StoreLittleEndian64(std::uint8_t* p, std::uint64_t v)
{
    StoreLittleEndian32(p, std::uint32_t(v));
    StoreLittleEndian32(p + 4, std::uint32_t(v >> 32));
}

} // namespace crypto::bytes
