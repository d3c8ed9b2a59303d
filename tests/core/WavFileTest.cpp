// The WAV writer's header and sizes, and the reader refusing what is not a
// whole PCM WAV file.
#include "core/LittleEndian.h"
#include "core/WavFile.h"
#include "support/RowNames.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testsupport::PrintTo; // a row prints as its name

// Each test gets a fresh directory from mkdtemp, removed with everything in it afterwards.
class WavFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qvn_wav_XXXXXX";
        // mkdtemp replaces the X characters in place, so pattern then holds the created
        // directory's path.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        FDir = pattern;
    }
    void TearDown() override { fs::remove_all(FDir); }

    std::string Path(const std::string& name) const { return FDir + "/" + name; }
    Bytes ReadBytes(const std::string& path) const
    {
        std::ifstream in(path, std::ios::binary);
        // Reads the whole file; a missing file gives an empty vector, since the stream yields
        // nothing.
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    std::string WriteBytes(const std::string& name, const Bytes& bytes) const
    {
        std::ofstream out(Path(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return Path(name);
    }

    std::string FDir;
};

// The four-character chunk tag at the given offset.
std::string Id(const Bytes& b, std::size_t at) { return std::string(b.begin() + at, b.begin() + at + 4); }

TEST_F(WavFileTest, WriterProducesTheVoiceFormatHeaderWithPatchedSizes)
{
    WavWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Open(Path("a.wav"), kVoiceWavFormat, error)) << error;
    const std::vector<std::int16_t> samples = {1, -1, 1000, -1000, 32767};
    // Append takes a byte count: 10 bytes for five samples, then 4 bytes for the first two again,
    // 14 data bytes in all.
    ASSERT_TRUE(writer.Append(samples.data(), samples.size() * 2));
    ASSERT_TRUE(writer.Append(samples.data(), 4));
    ASSERT_TRUE(writer.Finish(error)) << error;

    const Bytes b = ReadBytes(Path("a.wav"));
    const std::uint32_t data = 14;
    ASSERT_EQ(b.size(), kWavHeaderBytes + data);
    EXPECT_EQ(Id(b, 0), "RIFF");
    // The RIFF size is 36 header bytes after that field plus the data.
    EXPECT_EQ(LittleEndian::get32(&b[4]), 36 + data);
    EXPECT_EQ(Id(b, 8), "WAVE");
    EXPECT_EQ(Id(b, 12), "fmt ");
    EXPECT_EQ(LittleEndian::get32(&b[16]), 16u);
    EXPECT_EQ(LittleEndian::get16(&b[20]), 1u);     // PCM
    EXPECT_EQ(LittleEndian::get16(&b[22]), 1u);     // mono
    EXPECT_EQ(LittleEndian::get32(&b[24]), 16000u); // Hz
    // 16000 Hz times 2 bytes per mono 16-bit frame gives 32000 bytes per second.
    EXPECT_EQ(LittleEndian::get32(&b[28]), 32000u); // bytes per second
    EXPECT_EQ(LittleEndian::get16(&b[32]), 2u);     // block align
    EXPECT_EQ(LittleEndian::get16(&b[34]), 16u);    // bits
    EXPECT_EQ(Id(b, 36), "data");
    EXPECT_EQ(LittleEndian::get32(&b[40]), data);
    // The first sample, 1, starts the data at byte 44.
    EXPECT_EQ(LittleEndian::get16(&b[44]), 1u);

    WavReader reader;
    ASSERT_EQ(reader.Open(Path("a.wav")), WavCheck::Ok);
    EXPECT_EQ(reader.Info().DataBytes, data);
    std::vector<std::int16_t> back(16);
    // Asking for 64 bytes returns only the 14 there are; the next read returns 0 at the end of the
    // data.
    EXPECT_EQ(reader.Read(back.data(), 64), static_cast<std::int64_t>(data));
    EXPECT_EQ(back[4], 32767);
    EXPECT_EQ(reader.Read(back.data(), 64), 0);
}

TEST_F(WavFileTest, WriterDestroyedWithoutFinishStillLeavesAValidFile)
{
    {
        WavWriter writer;
        std::string error;
        ASSERT_TRUE(writer.Open(Path("cut.wav"), kVoiceWavFormat, error));
        const std::int16_t s[3] = {5, 6, 7};
        ASSERT_TRUE(writer.Append(s, sizeof s));
    }
    WavInfo info;
    ASSERT_EQ(InspectWavFile(Path("cut.wav"), info), WavCheck::Ok);
    EXPECT_EQ(info.DataBytes, 6u);
}

TEST_F(WavFileTest, WriterReportsFailuresHonestly)
{
    WavWriter writer;
    std::string error;
    // A folder that does not exist makes Open fail with a message; Append and Finish on the
    // unopened writer fail too.
    EXPECT_FALSE(writer.Open(Path("missing/a.wav"), kVoiceWavFormat, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(writer.Append("xx", 2));
    EXPECT_FALSE(writer.Finish(error));
}

// A file that cannot grow past 100 bytes: the append that crosses the limit
// fails, later ones too, and Finish reports it while the file keeps the
// samples that were written, correctly sized.
TEST_F(WavFileTest, WriteFailureMidwayIsReportedAndTheFileStaysConsistent)
{
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // SIGXFSZ is ignored so crossing the limit fails the write instead of ending the process;
    // limit and handler are restored before any assertion can return early.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // 100 bytes: the 44-byte header and one 40-byte block fit, but a second block would reach 124.
    small.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

    WavWriter writer;
    std::string error;
    const bool opened = writer.Open(Path("small.wav"), kVoiceWavFormat, error);
    const std::vector<std::uint8_t> block(40, 0x22);
    const bool first = writer.Append(block.data(), block.size());
    const bool second = writer.Append(block.data(), block.size());
    // Two more bytes after the first 84 would still fit under the limit, so this failing shows the
    // writer stays failed.
    const bool third = writer.Append(block.data(), 2);
    const bool finished = writer.Finish(error);

    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);

    ASSERT_TRUE(opened);
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_FALSE(third);
    EXPECT_FALSE(finished);
    EXPECT_FALSE(error.empty());
    WavInfo info;
    ASSERT_EQ(InspectWavFile(Path("small.wav"), info), WavCheck::Ok);
    // Only the first block counts, so the header's sizes agree with the 40 bytes on disk.
    EXPECT_EQ(info.DataBytes, 40u);
    EXPECT_EQ(fs::file_size(Path("small.wav")), kWavHeaderBytes + 40);
}

// A valid file of the voice format, then each row breaks one thing.
Bytes GoodFile(std::uint32_t dataBytes = 8)
{
    // The header for dataBytes, followed by that many bytes of 0x11.
    const WavHeader h = MakeWavHeader(kVoiceWavFormat, dataBytes);
    Bytes b(h.begin(), h.end());
    b.resize(b.size() + dataBytes, 0x11);
    return b;
}

struct ParseCase {
    const char* name;
    void (*mutate)(Bytes&);
    WavCheck expected;
};

// Offsets used below: 16 format size, 20 format tag, 22 channels, 24 rate, 28 byte rate, 32 block
// align, 34 bits, 36 data tag, 40 data size.
const ParseCase kParseCases[] = {
    {"VoiceFormatIsAccepted", [](Bytes&) {}, WavCheck::Ok},
    {"EmptyFileIsNotWav", [](Bytes& b) { b.clear(); }, WavCheck::NotRiffWave},
    {"WrongRiffTag", [](Bytes& b) { b[0] = 'X'; }, WavCheck::NotRiffWave},
    {"WrongWaveTag", [](Bytes& b) { b[8] = 'A'; }, WavCheck::NotRiffWave},
    {"FloatFormatIsNotPcm", [](Bytes& b) { LittleEndian::put16(&b[20], 3); }, WavCheck::NotPcm},
    {"ExtensibleIsNotPcm", [](Bytes& b) { LittleEndian::put16(&b[20], 0xFFFE); }, WavCheck::NotPcm},
    {"CompressedIsNotPcm", [](Bytes& b) { LittleEndian::put16(&b[20], 0x55); }, WavCheck::NotPcm},
    {"ZeroChannels", [](Bytes& b) { LittleEndian::put16(&b[22], 0); }, WavCheck::BadFormat},
    {"ZeroRate", [](Bytes& b) { LittleEndian::put32(&b[24], 0); }, WavCheck::BadFormat},
    {"OddBits", [](Bytes& b) { LittleEndian::put16(&b[34], 12); }, WavCheck::BadFormat},
    {"BlockAlignDisagrees", [](Bytes& b) { LittleEndian::put16(&b[32], 4); }, WavCheck::BadFormat},
    {"ByteRateDisagrees", [](Bytes& b) { LittleEndian::put32(&b[28], 1); }, WavCheck::BadFormat},
    {"ShortFormatChunk", [](Bytes& b) { LittleEndian::put32(&b[16], 14); }, WavCheck::BadFormat},
    {"DataBeforeFormat", [](Bytes& b) { std::memcpy(&b[12], "data", 4); }, WavCheck::NoFormat},
    {"NoDataChunk", [](Bytes& b) { std::memcpy(&b[36], "LIST", 4); }, WavCheck::NoData},
    {"DataRunsPastTheEnd", [](Bytes& b) { b.resize(b.size() - 2); }, WavCheck::Truncated},
    {"CutInsideTheDataHeader", [](Bytes& b) { b.resize(40); }, WavCheck::Truncated},
    {"CutInsideTheFormat", [](Bytes& b) { b.resize(30); }, WavCheck::Truncated},
    {"HugeDataSize", [](Bytes& b) { LittleEndian::put32(&b[40], 0xFFFFFFFFu); }, WavCheck::Truncated},
    {"ChunkBeforeDataIsSkipped",
     [](Bytes& b) {
         // A 3-byte chunk padded with a zero to an even length; the reader must skip tag, size and
         // padded body to reach the data chunk.
         const Bytes list = {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0};
         b.insert(b.begin() + 36, list.begin(), list.end());
     },
     WavCheck::Ok},
    {"EightBitStereoIsPcm",
     [](Bytes& b) {
         // 8-bit stereo at 11025 Hz: block align 2 and byte rate 22050, so the derived fields
         // agree.
         LittleEndian::put16(&b[22], 2);
         LittleEndian::put32(&b[24], 11025);
         LittleEndian::put32(&b[28], 22050);
         LittleEndian::put16(&b[32], 2);
         LittleEndian::put16(&b[34], 8);
     },
     WavCheck::Ok},
};

class WavParse : public WavFileTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(WavParse, FileIsJudgedAsExpected)
{
    Bytes bytes = GoodFile();
    GetParam().mutate(bytes);
    WavInfo info;
    EXPECT_EQ(ParseWav(bytes.data(), bytes.size(), bytes.size(), info), GetParam().expected);
    // The reader applies the same judgement to a file on disk.
    WavReader reader;
    EXPECT_EQ(reader.Open(WriteBytes("case.wav", bytes)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, WavParse, ::testing::ValuesIn(kParseCases), testsupport::RowName{});

TEST_F(WavFileTest, PartialFrameAtTheEndIsNotPlayed)
{
    // 7 data bytes are three whole 2-byte frames and one stray byte, so DataBytes is cut to 6.
    Bytes b = GoodFile(7);
    WavInfo info;
    ASSERT_EQ(ParseWav(b.data(), b.size(), b.size(), info), WavCheck::Ok);
    EXPECT_EQ(info.DataBytes, 6u);
    EXPECT_EQ(info.DataOffset, kWavHeaderBytes);
}

TEST_F(WavFileTest, MissingFileAndFolderAreUnreadable)
{
    WavInfo info;
    EXPECT_EQ(InspectWavFile(Path("none.wav"), info), WavCheck::Unreadable);
    // A directory is unreadable as a WAV file, just like a missing path.
    EXPECT_EQ(InspectWavFile(FDir, info), WavCheck::Unreadable);
}

} // namespace
