#pragma once
// Which chunks of an incoming file are in: one bit per chunk, so a file at the
// 55 GB limit (about 47 million chunks) costs about 6 MB.
#include <cstdint>
#include <set>
#include <vector>

class ReceivedChunkBitmap {
public:
    ReceivedChunkBitmap() = default;
    explicit ReceivedChunkBitmap(std::uint32_t size) { Reset(size); }
    ReceivedChunkBitmap(const ReceivedChunkBitmap& other);
    ReceivedChunkBitmap(ReceivedChunkBitmap&& other) noexcept { swap(other); }
    ReceivedChunkBitmap& operator=(ReceivedChunkBitmap other) noexcept
    {
        swap(other);
        return *this;
    }
    ~ReceivedChunkBitmap();

    // Room for indexes 0..size-1, all clear.
    void Reset(std::uint32_t size);
    std::uint32_t Size() const { return FSize; }

    // True when the index was clear and is set now; false when it was set
    // already or lies outside 0..Size()-1.
    bool Set(std::uint32_t index);
    bool Test(std::uint32_t index) const;
    std::uint32_t Count() const { return FCount; }
    bool IsEmpty() const { return FCount == 0; }

    // The first clear index in [from, end), or -1. Skips full words, so a scan
    // over a well-filled file costs a word per 64 chunks.
    std::int64_t FindMissing(std::uint32_t from, std::uint32_t end) const;
    // The first clear index at or after cursor, wrapping once round the file;
    // -1 when every index is set. A cursor beyond the file starts at 0.
    std::int64_t NextMissing(std::uint32_t cursor) const;

    // Bytes the bits take.
    std::size_t MemoryBytes() const { return FWords.capacity() * sizeof(std::uint64_t); }

    void swap(ReceivedChunkBitmap& other) noexcept;

    // Bytes the bits of every map in the process take, and the most they took
    // since the last ResetPeakBytes: the admission of new transfers keeps
    // them under a budget.
    static std::size_t HeldBytes();
    static std::size_t PeakHeldBytes();
    static void ResetPeakBytes();
    // Bytes a map of this many chunks takes.
    static std::size_t BytesFor(std::uint32_t size);

private:
    std::vector<std::uint64_t> FWords;
    std::uint32_t FSize = 0;
    std::uint32_t FCount = 0;
};

inline void swap(ReceivedChunkBitmap& a, ReceivedChunkBitmap& b) noexcept { a.swap(b); }
