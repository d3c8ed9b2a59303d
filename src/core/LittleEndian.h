#pragma once
// Unaligned little-endian fields of record files and datagrams.
#include <QString>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace LittleEndian {

inline void put16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}
inline void put32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = std::uint8_t(v >> (8 * i));
}
inline void put64(std::uint8_t* p, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = std::uint8_t(v >> (8 * i));
}
inline void putDouble(std::uint8_t* p, double v) { put64(p, std::bit_cast<std::uint64_t>(v)); }

inline std::uint16_t get16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
// On a little-endian host one unaligned load; g++ does not fold the byte
// loop into one, and every datagram header goes through these.
inline std::uint32_t get32(const std::uint8_t* p)
{
    std::uint32_t v = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&v, p, sizeof v);
    } else {
        for (int i = 3; i >= 0; --i)
            v = (v << 8) | p[i];
    }
    return v;
}
inline std::uint64_t get64(const std::uint8_t* p)
{
    std::uint64_t v = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&v, p, sizeof v);
    } else {
        for (int i = 7; i >= 0; --i)
            v = (v << 8) | p[i];
    }
    return v;
}
inline double getDouble(const std::uint8_t* p) { return std::bit_cast<double>(get64(p)); }

// A fixed field of `units` UTF-16LE code units.
inline void putUtf16(std::uint8_t* p, const char16_t* units, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        put16(p + 2 * i, static_cast<std::uint16_t>(units[i]));
}
inline void getUtf16(const std::uint8_t* p, char16_t* units, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        units[i] = static_cast<char16_t>(get16(p + 2 * i));
}
// Text up to the first NUL (or the whole width), zero-filled behind it; at
// most count - 1 units are written so the field stays terminated.
inline void putUtf16Text(std::uint8_t* p, const QString& text, std::size_t count)
{
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(text.size()), count - 1);
    for (std::size_t i = 0; i < count; ++i)
        put16(p + 2 * i, i < n ? text.at(static_cast<qsizetype>(i)).unicode() : 0);
}
inline QString getUtf16Text(const std::uint8_t* p, std::size_t count)
{
    QString text;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint16_t unit = get16(p + 2 * i);
        if (unit == 0)
            break;
        text.append(QChar(unit));
    }
    return text;
}

} // namespace LittleEndian
