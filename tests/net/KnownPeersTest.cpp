/*
 * Tests loading and saving the known-peers file: a 4-byte little-endian count followed by 76-byte
 * records. Each record holds a UID double, 30 UTF-16 nick units, four address bytes and a
 * little-endian port. RecordBytes and Count build files by hand so tests can compare whole files
 * byte for byte through the fixture's WriteBytes, ReadBytes and Path. AddPeer puts live peers into
 * the global g_Peers table, and SaveKnownPeers merges them with the records the file already
 * holds.
 */
#include "core/KnownPeers.h"

#include "core/LittleEndian.h"
#include "net/PeerTable.h"
#include "support/NodeFolderFixture.h"

#include <gtest/gtest.h>

#include <QByteArray>

namespace {

// One record written byte by byte, as the file holds it.
QByteArray RecordBytes(double uid, const char16_t* nick, std::uint8_t a, std::uint8_t b, std::uint8_t c,
                       std::uint8_t d, std::uint16_t port)
{
    // The UID is at 0-7, the nick at 8-67, bytes 68-69 stay zero, the address is at 70-73 and the
    // port at 74-75. The nick loop stops at a terminator or after 30 units, leaving the rest zero.
    QByteArray r(76, '\0');
    auto* p = reinterpret_cast<std::uint8_t*>(r.data());
    LittleEndian::putDouble(p, uid);
    for (std::size_t i = 0; nick[i] != 0 && i < 30; ++i)
        LittleEndian::put16(p + 8 + 2 * i, nick[i]);
    p[70] = a, p[71] = b, p[72] = c, p[73] = d;
    p[74] = std::uint8_t(port), p[75] = std::uint8_t(port >> 8);
    return r;
}

QByteArray Count(std::uint32_t n)
{
    QByteArray c(4, '\0');
    LittleEndian::put32(reinterpret_cast<std::uint8_t*>(c.data()), n);
    return c;
}

class KnownPeersTest : public testsupport::NodeFolderFixture {
protected:
    // g_Peers is indexed by UID under g_PeersLock, so adding the same UID again replaces the
    // entry. Active is set so the save treats it as live.
    void AddPeer(double uid, const QString& nick, std::uint32_t ip, std::uint16_t port)
    {
        PeerEntry entry;
        entry.Uid = uid;
        SetFieldText(entry.NickName, nick);
        entry.Addr = PeerAddressOf(ip, port);
        entry.Active = 1;
        CriticalSectionGuard guard(g_PeersLock);
        g_Peers[uid] = entry;
    }
    // Also checks LoadKnownPeers' return value, so a call passes expectOk false when failure is
    // expected.
    std::vector<KnownPeerRecord> Loaded(bool expectOk = true)
    {
        std::vector<KnownPeerRecord> list;
        EXPECT_EQ(LoadKnownPeers(list), expectOk);
        return list;
    }
};

TEST_F(KnownPeersTest, PathIsBesideTheExecutable)
{
    EXPECT_EQ(KnownPeersPath(), QString::fromStdString(Path("KnownPeers.dat")));
}

// Address bytes 10,77,0,2 load as 0x0A4D0002: the first file byte becomes the most significant.
TEST_F(KnownPeersTest, HandWrittenFileLoads)
{
    WriteBytes("KnownPeers.dat", Count(2) + RecordBytes(5.0, u"Ann", 10, 77, 0, 2, 57162)
                                     + RecordBytes(3.0, u"Bo", 192, 168, 1, 20, 57161));
    const auto list = Loaded();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Uid, 5.0);
    EXPECT_EQ(FieldText(list[0].NickName), QStringLiteral("Ann"));
    EXPECT_EQ(list[0].Address, 0x0A4D0002u);
    EXPECT_EQ(list[0].Port, 57162);
    EXPECT_EQ(list[1].Uid, 3.0);
    EXPECT_EQ(list[1].Address, 0xC0A80114u);
}

// The list starts with 3 entries, so a size of 0 after a failure shows the loader clears it rather
// than leaving stale entries. 151 bytes is one short of two records. With count 1, only the first
// record is read and the rest is ignored.
TEST_F(KnownPeersTest, DamagedFilesLoadAsFailureWithAnEmptyList)
{
    const QByteArray two = RecordBytes(5.0, u"Ann", 10, 0, 0, 1, 57161) + RecordBytes(6.0, u"B", 10, 0, 0, 2, 57161);
    struct Row {
        const char* proves;
        QByteArray file;
        bool ok;
        std::size_t records;
    };
    const Row rows[] = {
        {"empty file has no count", QByteArray(), false, 0},
        {"count cut short", QByteArray(3, '\0'), false, 0},
        {"count 0 is an empty list", Count(0), true, 0},
        {"count 3 with 2 records", Count(3) + two, false, 0},
        {"last record cut by one byte", Count(2) + two.left(151), false, 0},
        {"count 5,001", Count(5001) + two, false, 0},
        {"count 0xFFFFFFFF", Count(0xFFFFFFFFu) + two, false, 0},
        {"bytes behind the records are not read", Count(1) + two + "junk", true, 1},
    };
    for (const Row& row : rows) {
        WriteBytes("KnownPeers.dat", row.file);
        std::vector<KnownPeerRecord> list(3);
        EXPECT_EQ(LoadKnownPeers(list), row.ok) << row.proves;
        EXPECT_EQ(list.size(), row.records) << row.proves;
    }
}

// 5000 records load in full.
TEST_F(KnownPeersTest, FiveThousandRecordsStillLoad)
{
    QByteArray file = Count(5000);
    for (int i = 0; i < 5000; ++i)
        file += RecordBytes(double(i + 1), u"p", 10, 0, 0, 1, 57161);
    WriteBytes("KnownPeers.dat", file);
    EXPECT_EQ(Loaded().size(), 5000u);
}

TEST_F(KnownPeersTest, NoFileIsAFailure)
{
    EXPECT_TRUE(Loaded(false).empty());
}

// Peers added as 200 then 100 are saved in UID order. 0xC0A80001 is written back as bytes
// 192,168,0,1.
TEST_F(KnownPeersTest, FirstSaveWritesLivePeersInUidOrderAsExpectedBytes)
{
    AddPeer(200.0, QStringLiteral("Zed"), 0x0A4D0003u, 57163);
    AddPeer(100.0, QStringLiteral("Amy"), 0xC0A80001u, 57161);
    ASSERT_TRUE(SaveKnownPeers());
    EXPECT_EQ(ReadBytes("KnownPeers.dat"),
              Count(2) + RecordBytes(100.0, u"Amy", 192, 168, 0, 1, 57161)
                  + RecordBytes(200.0, u"Zed", 10, 77, 0, 3, 57163));
}

// UID 500 is rewritten in place with its new nick, address and port. UID 400, not live, stays
// unchanged. The unknown UID 1 is appended after them.
TEST_F(KnownPeersTest, KnownPeerKeepsItsPlaceNewPeersGoBehind)
{
    WriteBytes("KnownPeers.dat", Count(2) + RecordBytes(500.0, u"Old", 10, 0, 0, 5, 57161)
                                     + RecordBytes(400.0, u"Other", 10, 0, 0, 4, 57161));
    AddPeer(500.0, QStringLiteral("Renamed"), 0x0A000009u, 57162);
    AddPeer(1.0, QStringLiteral("New"), 0x0A000001u, 57161);
    ASSERT_TRUE(SaveKnownPeers());
    EXPECT_EQ(ReadBytes("KnownPeers.dat"),
              Count(3) + RecordBytes(500.0, u"Renamed", 10, 0, 0, 9, 57162)
                  + RecordBytes(400.0, u"Other", 10, 0, 0, 4, 57161) + RecordBytes(1.0, u"New", 10, 0, 0, 1, 57161));
}

// Of two records with UID 7, only the later one takes the live data; the first stays as it was.
TEST_F(KnownPeersTest, RepeatedUidUpdatesItsLastPlace)
{
    WriteBytes("KnownPeers.dat", Count(2) + RecordBytes(7.0, u"First", 10, 0, 0, 1, 1)
                                     + RecordBytes(7.0, u"Second", 10, 0, 0, 2, 2));
    AddPeer(7.0, QStringLiteral("Now"), 0x0A000003u, 3);
    ASSERT_TRUE(SaveKnownPeers());
    EXPECT_EQ(ReadBytes("KnownPeers.dat"),
              Count(2) + RecordBytes(7.0, u"First", 10, 0, 0, 1, 1) + RecordBytes(7.0, u"Now", 10, 0, 0, 3, 3));
}

// With 512 records, the save leaves the file byte-identical and drops both new peers.
TEST_F(KnownPeersTest, FullFileTakesNoNewPeers)
{
    QByteArray file = Count(512);
    for (int i = 0; i < 512; ++i)
        file += RecordBytes(double(1000 + i), u"p", 10, 0, 0, 1, 57161);
    WriteBytes("KnownPeers.dat", file);
    AddPeer(1.0, QStringLiteral("n1"), 1, 1);
    AddPeer(2.0, QStringLiteral("n2"), 2, 2);
    ASSERT_TRUE(SaveKnownPeers());
    EXPECT_EQ(ReadBytes("KnownPeers.dat"), file);
}

// A file that fails to load (count 5001) is not merged: its record is lost, and only the live peer
// is written.
TEST_F(KnownPeersTest, CorruptFileIsReplacedByTheLivePeers)
{
    WriteBytes("KnownPeers.dat", Count(5001) + RecordBytes(9.0, u"Lost", 10, 0, 0, 1, 1));
    AddPeer(3.0, QStringLiteral("Live"), 0x0A000003u, 57161);
    ASSERT_TRUE(SaveKnownPeers());
    EXPECT_EQ(ReadBytes("KnownPeers.dat"), Count(1) + RecordBytes(3.0, u"Live", 10, 0, 0, 3, 57161));
}

// NaN never compares equal to any UID, so the record matches no live peer and stays first, with
// the live peer behind it.
TEST_F(KnownPeersTest, NaNUidsInTheFileMatchNothingAndStay)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    WriteBytes("KnownPeers.dat", Count(1) + RecordBytes(nan, u"Odd", 10, 0, 0, 1, 1));
    AddPeer(3.0, QStringLiteral("Live"), 0x0A000003u, 57161);
    ASSERT_TRUE(SaveKnownPeers());
    const auto list = Loaded();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(std::isnan(list[0].Uid));
    EXPECT_EQ(list[1].Uid, 3.0);
}

TEST_F(KnownPeersTest, UnwritableFolderFailsAndKeepsNothingHalfWritten)
{
    AddPeer(3.0, QStringLiteral("Live"), 1, 1);
    // A directory where the file should be cannot be replaced.
    ASSERT_TRUE(std::filesystem::create_directory(Path("KnownPeers.dat")));
    // The save reports failure, and the directory is still there afterwards.
    EXPECT_FALSE(SaveKnownPeers());
    EXPECT_TRUE(std::filesystem::is_directory(Path("KnownPeers.dat")));
}

} // namespace
