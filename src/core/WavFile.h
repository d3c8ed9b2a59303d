#pragma once
// PCM WAV files: the writer that voice recordings stream into and the reader
// that playback pulls from. Plain POSIX files, no audio library.
#include "platform/FileIO.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

struct WavFormat {
    std::uint16_t Channels = 1;
    std::uint32_t SampleRate = 16000;
    std::uint16_t BitsPerSample = 16;

    std::uint16_t BlockAlign() const { return static_cast<std::uint16_t>(Channels * (BitsPerSample / 8)); }
    std::uint32_t ByteRate() const { return SampleRate * BlockAlign(); }
};

// What recordings are made in: mono, 16-bit, 16 kHz.
inline constexpr WavFormat kVoiceWavFormat{};

// RIFF header, "fmt " chunk of 16 bytes and the "data" chunk header.
inline constexpr std::size_t kWavHeaderBytes = 44;
using WavHeader = std::array<std::uint8_t, kWavHeaderBytes>;
static_assert(sizeof(WavHeader) == kWavHeaderBytes);

WavHeader MakeWavHeader(const WavFormat& format, std::uint32_t dataBytes);

// The largest data chunk whose RIFF size still fits in 32 bits.
inline constexpr std::uint64_t kMaxWavDataBytes = 0xFFFFFFFFull - (kWavHeaderBytes - 8);

enum class WavCheck {
    Ok,
    Unreadable,   // cannot be opened or read
    NotRiffWave,  // no "RIFF"/"WAVE" signature
    NoFormat,     // no usable "fmt " chunk before the data
    NotPcm,       // format tag other than 1 (PCM)
    BadFormat,    // channels, rate, bits or block sizes out of range or inconsistent
    NoData,       // no "data" chunk
    Truncated,    // a chunk runs past the end of the file
};

struct WavInfo {
    WavFormat Format;
    std::uint64_t DataOffset = 0;
    std::uint64_t DataBytes = 0; // whole frames only
};

// Parses the chunks of a WAV file whose first bytes are `head` and whose full
// length is fileSize. head must reach at least to the data chunk's header.
WavCheck ParseWav(const std::uint8_t* head, std::size_t headBytes, std::uint64_t fileSize, WavInfo& info);
WavCheck InspectWavFile(const std::string& path, WavInfo& info);
const char* WavCheckText(WavCheck check);

// Writes the header at Open, appends samples, and patches both sizes at
// Finish. A writer destroyed without Finish still patches the sizes, so a
// recording cut short stays a valid file of what was captured.
class WavWriter {
public:
    WavWriter() = default;
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    ~WavWriter();

    // Creates (or truncates) the file; errno-based text in error on failure.
    bool Open(const std::string& path, const WavFormat& format, std::string& error);
    // Appends whole or partial frames; false once a write failed or the size
    // limit was reached, and every later call fails too.
    bool Append(const void* bytes, std::size_t length);
    // Patches the sizes and closes; false when any write or the close failed.
    bool Finish(std::string& error);

    bool IsOpen() const { return FFile.Get() >= 0; }
    std::uint64_t DataBytes() const { return FDataBytes; }

private:
    platform::FileDescriptor FFile;
    WavFormat FFormat;
    std::uint64_t FDataBytes = 0;
    int FFirstErrno = 0;
    bool FFull = false;
};

// Reads the samples of a file that parsed as PCM WAV.
class WavReader {
public:
    WavCheck Open(const std::string& path);
    // Up to max bytes of sample data; 0 at the end, -1 on a read error.
    std::int64_t Read(void* bytes, std::size_t max);
    void Close() { FFile.Reset(); }

    const WavInfo& Info() const { return FInfo; }
    bool AtEnd() const { return FPosition >= FInfo.DataBytes; }
    std::uint64_t Remaining() const { return FInfo.DataBytes - FPosition; }

private:
    platform::FileDescriptor FFile;
    WavInfo FInfo;
    std::uint64_t FPosition = 0;
};
