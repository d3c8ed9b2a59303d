/*
 * Writes and reads PCM WAV files with plain file descriptors. MakeWavHeader builds the fixed
 * 44-byte header, which WavWriter writes with zero sizes at Open and rewrites with the real sizes
 * at Finish, while Append streams samples right after it. ParseWav walks the RIFF chunks in an
 * in-memory head of the file. InspectWavFile and WavReader::Open share OpenAndParse, and WavReader
 * then reads the data chunk with positioned reads. WavCheckText turns each parse result into a
 * message.
 */
#include "core/WavFile.h"

#include "core/LittleEndian.h"
#include "platform/FileIO.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The PCM format tag and the plain PCM "fmt " body size; longer fmt bodies parse, but only their
// first 16 bytes are read.
constexpr std::uint16_t kFormatPcm = 1;
constexpr std::size_t kFmtBodyBytes = 16;
// Chunks before the data chunk (format, lists) fit well inside this.
constexpr std::size_t kHeadBytes = 64 * 1024;

bool IdIs(const std::uint8_t* p, const char (&id)[5]) { return std::memcmp(p, id, 4) == 0; }

void PutId(std::uint8_t* p, const char (&id)[5]) { std::memcpy(p, id, 4); }

// Whole-byte samples keep BlockAlign's division by 8 exact. At most 8 channels of 32 bits give a
// block align of 32, and 384,000 × 32 still fits the 32-bit byte rate.
bool IsFormatInRange(const WavFormat& format)
{
    const std::uint16_t bits = format.BitsPerSample;
    return format.Channels >= 1 && format.Channels <= 8 && format.SampleRate >= 1000 && format.SampleRate <= 384000
           && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
}

} // namespace

WavHeader MakeWavHeader(const WavFormat& format, std::uint32_t dataBytes)
{
    WavHeader h{};
    // RIFF chunks are padded to even length, so an odd data size adds a pad byte to the RIFF size
    // but not the data size: 1001 data bytes give 36 + 1001 + 1 = 1038.
    const std::uint32_t pad = dataBytes & 1u;
    PutId(&h[0], "RIFF");
    LittleEndian::put32(&h[4], static_cast<std::uint32_t>(kWavHeaderBytes - 8) + dataBytes + pad);
    PutId(&h[8], "WAVE");
    PutId(&h[12], "fmt ");
    LittleEndian::put32(&h[16], kFmtBodyBytes);
    LittleEndian::put16(&h[20], kFormatPcm);
    LittleEndian::put16(&h[22], format.Channels);
    LittleEndian::put32(&h[24], format.SampleRate);
    LittleEndian::put32(&h[28], format.ByteRate());
    LittleEndian::put16(&h[32], format.BlockAlign());
    LittleEndian::put16(&h[34], format.BitsPerSample);
    PutId(&h[36], "data");
    LittleEndian::put32(&h[40], dataBytes);
    return h;
}

WavCheck ParseWav(const std::uint8_t* head, std::size_t headBytes, std::uint64_t fileSize, WavInfo& info)
{
    info = WavInfo{};
    // Clamped to fileSize, so the file length bounds every later read from head.
    headBytes = static_cast<std::size_t>(std::min<std::uint64_t>(headBytes, fileSize));
    if (headBytes < 12 || !IdIs(head, "RIFF") || !IdIs(head + 8, "WAVE"))
        return WavCheck::NotRiffWave;

    bool haveFormat = false;
    std::uint64_t offset = 12;
    // Each chunk is an 8-byte header (four-character id and 32-bit size) and then its body; chunks
    // other than "fmt " and "data" are skipped.
    while (offset + 8 <= headBytes) {
        const std::uint8_t* chunk = head + offset;
        const std::uint64_t size = LittleEndian::get32(chunk + 4);
        const std::uint64_t body = offset + 8;
        // 64-bit arithmetic, so body + size cannot wrap even for a size near 4 GiB.
        if (body + size > fileSize)
            return WavCheck::Truncated;
        if (IdIs(chunk, "fmt ")) {
            if (size < kFmtBodyBytes)
                return WavCheck::BadFormat;
            // The fmt body must lie inside the head to be read, so one that ends past the head is
            // reported as no format.
            if (body + kFmtBodyBytes > headBytes)
                return WavCheck::NoFormat;
            const std::uint8_t* f = head + body;
            if (LittleEndian::get16(f) != kFormatPcm)
                return WavCheck::NotPcm;
            WavFormat format;
            format.Channels = LittleEndian::get16(f + 2);
            format.SampleRate = LittleEndian::get32(f + 4);
            format.BitsPerSample = LittleEndian::get16(f + 14);
            // The stored block align and byte rate must equal the derived ones: 2 channels of 16
            // bits at 44,100 Hz need 4 and 176,400.
            if (!IsFormatInRange(format) || LittleEndian::get16(f + 12) != format.BlockAlign()
                || LittleEndian::get32(f + 8) != format.ByteRate())
                return WavCheck::BadFormat;
            info.Format = format;
            haveFormat = true;
        } else if (IdIs(chunk, "data")) {
            // Only a data chunk after a format chunk counts; BlockAlign is then non-zero for the
            // division below.
            if (!haveFormat)
                return WavCheck::NoFormat;
            info.DataOffset = body;
            // A trailing partial frame is dropped: 1001 bytes with block align 4 give 1000.
            info.DataBytes = size - size % info.Format.BlockAlign();
            return WavCheck::Ok;
        }
        // An odd size skips its pad byte.
        offset = body + size + (size & 1u);
    }
    // Bytes left that cannot hold a chunk header: the file was cut.
    if (offset < fileSize && offset + 8 > fileSize)
        return WavCheck::Truncated;
    return haveFormat ? WavCheck::NoData : WavCheck::NoFormat;
}

namespace {

WavCheck OpenAndParse(const std::string& path, platform::FileDescriptor& file, WavInfo& info)
{
    // A FIFO named like the file would hold the open until a writer came.
    file = platform::OpenRegularFileForRead(path);
    struct stat st {};
    if (file.Get() < 0 || ::fstat(file.Get(), &st) != 0)
        return WavCheck::Unreadable;
    // The first 64 KiB, or the whole file when smaller; ParseWav needs the data chunk's header
    // inside this.
    std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(kHeadBytes, st.st_size)));
    if (!platform::ReadAllAt(file.Get(), 0, head.data(), head.size()))
        return WavCheck::Unreadable;
    return ParseWav(head.data(), head.size(), static_cast<std::uint64_t>(st.st_size), info);
}

} // namespace

WavCheck InspectWavFile(const std::string& path, WavInfo& info)
{
    platform::FileDescriptor file;
    // The descriptor closes when this call returns; OpenAndParse takes it by reference so
    // WavReader::Open can keep its own.
    return OpenAndParse(path, file, info);
}

const char* WavCheckText(WavCheck check)
{
    switch (check) {
    case WavCheck::Ok:
        return "PCM WAV";
    case WavCheck::Unreadable:
        return "The file cannot be read.";
    case WavCheck::NotRiffWave:
        return "Not a WAV file.";
    case WavCheck::NoFormat:
        return "The WAV file has no format chunk.";
    case WavCheck::NotPcm:
        return "The WAV file is not PCM.";
    case WavCheck::BadFormat:
        return "The WAV file has an unsupported format.";
    case WavCheck::NoData:
        return "The WAV file has no data chunk.";
    case WavCheck::Truncated:
        return "The WAV file is truncated.";
    }
    // Reached only for values outside the enumerators.
    return "Not a WAV file.";
}

WavWriter::~WavWriter()
{
    // An open file is finished here so its header sizes get patched; errors are dropped.
    if (IsOpen()) {
        std::string ignored;
        Finish(ignored);
    }
}

bool WavWriter::Open(const std::string& path, const WavFormat& format, std::string& error)
{
    std::string ignored;
    // Reopening finishes the previous file first.
    if (IsOpen())
        Finish(ignored);
    FFormat = format;
    FDataBytes = 0;
    FFirstErrno = 0;
    FFull = false;
    if (!IsFormatInRange(format)) {
        error = "unsupported WAV format";
        return false;
    }
    // 0666 is narrowed by the process umask.
    FFile = platform::FileDescriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (FFile.Get() < 0) {
        error = std::strerror(errno);
        return false;
    }
    // The header goes out at once with zero sizes, so an interrupted recording still begins with a
    // parsable header; Finish rewrites it.
    const WavHeader header = MakeWavHeader(format, 0);
    if (!platform::WriteAllAt(FFile.Get(), 0, header.data(), header.size())) {
        error = std::strerror(errno ? errno : EIO);
        // A failed header write closes the file, so IsOpen turns false.
        FFile.Reset();
        return false;
    }
    return true;
}

bool WavWriter::Append(const void* bytes, std::size_t length)
{
    if (!IsOpen() || FFirstErrno != 0 || FFull)
        return false;
    // The limit keeps the RIFF size within 32 bits. Reaching it writes none of this block and
    // marks the writer full.
    if (FDataBytes + length > kMaxWavDataBytes) {
        FFull = true;
        return false;
    }
    // Each write lands at the header size plus the bytes counted so far; the count grows only
    // after a whole write succeeds.
    if (!platform::WriteAllAt(FFile.Get(), kWavHeaderBytes + FDataBytes, bytes, length)) {
        // EIO is recorded when errno was left at 0, so FFirstErrno stays non-zero and blocks later
        // appends.
        FFirstErrno = errno ? errno : EIO;
        return false;
    }
    FDataBytes += length;
    return true;
}

bool WavWriter::Finish(std::string& error)
{
    if (!IsOpen()) {
        error = "no WAV file is open";
        return false;
    }
    // Only the first failing step sets error; later steps still run so that the file is sized and
    // its header patched as far as possible.
    bool ok = FFirstErrno == 0;
    if (!ok)
        error = std::strerror(FFirstErrno);
    // A write that failed part-way may have left bytes past the counted data;
    // cut them so the sizes describe the file.
    if (::ftruncate(FFile.Get(), static_cast<off_t>(kWavHeaderBytes + FDataBytes)) != 0 && ok) {
        error = std::strerror(errno);
        ok = false;
    }
    // Append keeps FDataBytes within kMaxWavDataBytes, so this cast keeps the value.
    const std::uint32_t data = static_cast<std::uint32_t>(FDataBytes);
    // The pad goes just past the truncation point, making the RIFF body even.
    if (data & 1u) {
        const std::uint8_t pad = 0;
        if (!platform::WriteAllAt(FFile.Get(), kWavHeaderBytes + FDataBytes, &pad, 1) && ok) {
            error = std::strerror(errno ? errno : EIO);
            ok = false;
        }
    }
    const WavHeader header = MakeWavHeader(FFormat, data);
    if (!platform::WriteAllAt(FFile.Get(), 0, header.data(), header.size()) && ok) {
        error = std::strerror(errno ? errno : EIO);
        ok = false;
    }
    if (!FFile.Close() && ok) {
        error = std::strerror(errno);
        ok = false;
    }
    return ok;
}

WavCheck WavReader::Open(const std::string& path)
{
    // Position resets first; a failed Open resets the file too, so Read returns -1.
    FPosition = 0;
    const WavCheck check = OpenAndParse(path, FFile, FInfo);
    if (check != WavCheck::Ok)
        FFile.Reset();
    return check;
}

std::int64_t WavReader::Read(void* bytes, std::size_t max)
{
    if (FFile.Get() < 0)
        return -1;
    // Clamped to the data chunk, so bytes after it, such as later chunks, are not returned.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(max, Remaining()));
    if (want == 0)
        return 0;
    for (;;) {
        const ssize_t n = ::pread(FFile.Get(), bytes, want, static_cast<off_t>(FInfo.DataOffset + FPosition));
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        // Jumping to the end makes later calls return 0 instead of reading past the shrunken file.
        if (n == 0) // the file shrank under us
            FPosition = FInfo.DataBytes;
        FPosition += static_cast<std::uint64_t>(n);
        return n;
    }
}
