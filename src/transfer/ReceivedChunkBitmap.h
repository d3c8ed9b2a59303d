#pragma once
// Which chunks of an incoming file are in: one bit per chunk, held in pages
// of 4,096 bits (512 bytes) that exist only once a chunk inside them has
// arrived, and are freed again once all of theirs have (the directory keeps
// a 16-byte mark for a full page). Memory follows what is still missing, not
// what the first chunk announced: an announcement alone costs nothing, a
// file arriving in order holds a page or two, and the most any file can hold
// (WorstCaseBytes: every page started, none full) is about 6.5 MB for the
// 55 GB limit (about 50 million chunks); the admission reserves that.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class ReceivedChunkBitmap {
public:
    static constexpr std::uint32_t kPageBits = 4096;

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

    // Indexes 0..size-1, all clear; no page held.
    void Reset(std::uint32_t size);
    std::uint32_t Size() const { return FSize; }

    // True when the index was clear and is set now; false when it was set
    // already or lies outside 0..Size()-1.
    bool Set(std::uint32_t index);
    bool Test(std::uint32_t index) const;
    std::uint32_t Count() const { return FCount; }
    bool IsEmpty() const { return FCount == 0; }

    // The first clear index in [from, end), or -1. A page not held is all
    // clear and answers at once; a held one is scanned a word (64 chunks) at
    // a time.
    std::int64_t FindMissing(std::uint32_t from, std::uint32_t end) const;
    // The first clear index at or after cursor, wrapping once round the file;
    // -1 when every index is set. A cursor beyond the file starts at 0.
    std::int64_t NextMissing(std::uint32_t cursor) const;

    // Bytes this map holds: its pages and its directory.
    std::size_t MemoryBytes() const { return FPageBytes + FPages.capacity() * sizeof(Page); }
    // Bytes Set(index) would add: 0 when its page is held or the index lies
    // outside the file.
    std::size_t BytesToSet(std::uint32_t index) const;
    // The most a map of this size can hold: every page's bits and directory
    // entry (the directory never grows beyond the file's pages).
    static std::size_t WorstCaseBytes(std::uint32_t size);

    void swap(ReceivedChunkBitmap& other) noexcept;

    // Bytes the maps of the process hold, and the most they held since the
    // last ResetPeakBytes: the admission of chunks keeps them under a budget.
    static std::size_t HeldBytes();
    static std::size_t PeakHeldBytes();
    static void ResetPeakBytes();

private:
    struct Page {
        std::uint32_t Number = 0;
        std::uint32_t Count = 0; // bits set
        std::unique_ptr<std::uint64_t[]> Words; // null once the page is full
    };
    std::size_t WordsInPage(std::uint32_t number) const;
    std::uint32_t BitsInPage(std::uint32_t number) const;
    // The page of that number, or null.
    const Page* FindPage(std::uint32_t number) const;

    std::vector<Page> FPages; // ascending by Number
    std::size_t FPageBytes = 0;
    std::uint32_t FSize = 0;
    std::uint32_t FCount = 0;
};

inline void swap(ReceivedChunkBitmap& a, ReceivedChunkBitmap& b) noexcept { a.swap(b); }
