/*
 * Checks the fixed-layout settings file against a copy built by hand from byte offsets rather than
 * by the codec under test. HandWrittenFile fills a 747-byte buffer field by field and then
 * truncates it, so one helper serves every length case. Loads go through LoadAppSettings into the
 * global g_AppSettings, and saves go through SaveAppSettings or CommitAppSettings, with
 * InitUnit1Globals restoring defaults between cases. Further tests follow the pass phrase from its
 * scrambled form on disk to the derived crypto keys, counting derivations to show keys are made
 * only for a changed phrase. Failed saves must leave both memory and the previous file as they
 * were.
 */
#include "BuildSettings.h"
#include "core/LittleEndian.h"
#include "core/SettingsFile.h"
#include "crypto/CryptoKeys.h"
#include "crypto/PassPhraseField.h"
#include "platform/ScratchFolders.h"
#include "support/NodeFolderFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sys/stat.h>

namespace {

// A file laid out by hand from the documented offsets, not by the codec.
QByteArray HandWrittenFile(int size, const char* plainPassPhrase = nullptr)
{
    // 747 bytes is the full record; bytes 743 to 746 form the optional tail that the loader fills
    // from defaults when the file stops earlier.
    QByteArray bytes(747, '\0');
    auto* p = reinterpret_cast<std::uint8_t*>(bytes.data());
    // Offsets 0 to 2 hold three version bytes, 3 a little-endian double, and 11 a UTF-16 field of
    // 64 units, 128 bytes, ending at 139.
    p[0] = 2;
    p[1] = 3;
    p[2] = 44;
    LittleEndian::putDouble(p + 3, 123456.0);
    LittleEndian::putUtf16Text(p + 11, QStringLiteral("Other Program"), 64);
    // The nickname holds 31 UTF-16 units, 62 bytes, so it ends exactly where the two 16-bit ports
    // begin at 201.
    LittleEndian::putUtf16Text(p + 139, QStringLiteral("Alice-1"), 31);
    LittleEndian::put16(p + 201, 57162);
    LittleEndian::put16(p + 203, 57299);
    // Byte 205 is the encryption flag; the pass phrase follows in 17 bytes, 206 to 222.
    p[205] = 0;
    // A given phrase is copied unscrambled to imitate an older file; otherwise the empty phrase is
    // stored in the current scrambled form.
    if (plainPassPhrase)
        std::memcpy(p + 206, plainPassPhrase, std::strlen(plainPassPhrase));
    else
        crypto::ScramblePassPhrase("", p + 206);
    // The download folder takes 260 UTF-16 units, 520 bytes, and ends at 743, where the optional
    // tail begins.
    LittleEndian::putUtf16Text(p + 223, QStringLiteral("/home/alice/Downloads"), 260);
    p[743] = 0; // discovery off
    // 744 is the send speed, 745 and 746 the last two flags, as the load test reads them back.
    p[744] = 5;
    p[745] = 1;
    p[746] = 1;
    // Truncating afterwards lets the length cases drop tail fields from the end one byte at a
    // time.
    bytes.truncate(size);
    return bytes;
}

class SettingsFile : public testsupport::NodeFolderFixture {};

TEST_F(SettingsFile, HandWrittenFileLoadsFieldByField)
{
    WriteBytes("AppSettings.dat", HandWrittenFile(747));
    ASSERT_TRUE(LoadAppSettings());
    EXPECT_EQ(g_AppSettings.VersionMajor, 2);
    EXPECT_EQ(g_AppSettings.VersionMinor, 3);
    EXPECT_EQ(g_AppSettings.VersionBuild, 44);
    // 123456.0 is exactly representable, so the round trip through eight little-endian bytes can
    // be compared with ==.
    EXPECT_EQ(g_AppSettings.Uid, 123456.0);
    EXPECT_EQ(FieldText(g_AppSettings.ProgramName), QStringLiteral("Other Program"));
    EXPECT_EQ(FieldText(g_AppSettings.NickName), QStringLiteral("Alice-1"));
    EXPECT_EQ(g_AppSettings.ReadPort, 57162);
    EXPECT_EQ(g_AppSettings.WritePort, 57299);
    EXPECT_EQ(FieldText(g_AppSettings.DownloadFolder), QStringLiteral("/home/alice/Downloads"));
    EXPECT_EQ(g_AppSettings.Discovery, 0);
    EXPECT_EQ(g_AppSettings.SendSpeed, 5);
    EXPECT_EQ(g_AppSettings.DeepWork, 1);
    EXPECT_EQ(g_AppSettings.AutoPlayVoice, 1);
}

TEST_F(SettingsFile, LengthDecidesTheOptionalTail)
{
    struct Case {
        const char* name;
        int size;
        bool loads;
        int discovery, speed, deepWork, autoPlay;
    } cases[] = {
        {"742 bytes is refused", 742, false, 1, 3, 0, 0},
        {"743 bytes: every tail field defaults", 743, true, 1, 3, 0, 0},
        {"744 bytes: discovery from the file", 744, true, 0, 3, 0, 0},
        {"745 bytes: send speed too", 745, true, 0, 5, 0, 0},
        {"747 bytes: everything", 747, true, 0, 5, 1, 1},
        {"an empty file is refused", 0, false, 1, 3, 0, 0},
    };
    for (const Case& c : cases) {
        // Restore defaults before each case, so a refused file can be seen to leave every default
        // (discovery 1, speed 3, read port 57161) in place.
        InitUnit1Globals();
        WriteBytes("AppSettings.dat", HandWrittenFile(c.size));
        EXPECT_EQ(LoadAppSettings(), c.loads) << c.name;
        EXPECT_EQ(g_AppSettings.Discovery, c.discovery) << c.name;
        EXPECT_EQ(g_AppSettings.SendSpeed, c.speed) << c.name;
        EXPECT_EQ(g_AppSettings.DeepWork, c.deepWork) << c.name;
        EXPECT_EQ(g_AppSettings.AutoPlayVoice, c.autoPlay) << c.name;
        // A refused load must not apply partly: fields ahead of the tail keep their defaults too.
        if (!c.loads) {
            EXPECT_EQ(g_AppSettings.ReadPort, 57161) << c.name << ": defaults untouched";
        }
    }
}

TEST_F(SettingsFile, OversizedFileLoadsItsFirst747Bytes)
{
    // 5000 trailing bytes after a full record are ignored; only the first 747 are read.
    WriteBytes("AppSettings.dat", HandWrittenFile(747) + QByteArray(5000, '\x7F'));
    ASSERT_TRUE(LoadAppSettings());
    EXPECT_EQ(FieldText(g_AppSettings.NickName), QStringLiteral("Alice-1"));
    EXPECT_EQ(g_AppSettings.AutoPlayVoice, 1);
}

TEST_F(SettingsFile, SendSpeedOutsideOneToFiveLoadsAsThree)
{
    // Stored and loaded speed: 0, 6 and 255 lie outside 1 to 5 and load as 3, while the ends 1 and
    // 5 are kept.
    const std::pair<std::uint8_t, std::uint8_t> cases[] = {{0, 3}, {6, 3}, {255, 3}, {1, 1}, {5, 5}};
    for (const auto& [stored, loaded] : cases) {
        QByteArray bytes = HandWrittenFile(747);
        bytes[744] = static_cast<char>(stored);
        WriteBytes("AppSettings.dat", bytes);
        ASSERT_TRUE(LoadAppSettings());
        EXPECT_EQ(g_AppSettings.SendSpeed, loaded) << int(stored);
    }
}

TEST_F(SettingsFile, CorruptedTextFieldsWithoutTerminatorStayBounded)
{
    QByteArray bytes = HandWrittenFile(747);
    // All 31 UTF-16 units of the nickname become 'Z' with no terminator; the loaded text must stop
    // at 31 units instead of running on into the port bytes at 201.
    for (int i = 139; i < 201; i += 2) { // nickname field full of 'Z', no NUL
        bytes[i] = 'Z';
        bytes[i + 1] = 0;
    }
    WriteBytes("AppSettings.dat", bytes);
    ASSERT_TRUE(LoadAppSettings());
    EXPECT_EQ(FieldText(g_AppSettings.NickName).size(), 31);
}

TEST_F(SettingsFile, SavedFileEqualsTheLayout)
{
    // Start from defaults and set every field the hand-written file holds, so one byte-for-byte
    // comparison covers the whole layout, the scrambled empty phrase included.
    SetDefaultAppSettings(g_AppSettings);
    g_AppSettings.Uid = 123456.0;
    SetFieldText(g_AppSettings.ProgramName, QStringLiteral("Other Program"));
    SetFieldText(g_AppSettings.NickName, QStringLiteral("Alice-1"));
    g_AppSettings.VersionMajor = 2;
    g_AppSettings.VersionMinor = 3;
    g_AppSettings.VersionBuild = 44;
    g_AppSettings.ReadPort = 57162;
    g_AppSettings.WritePort = 57299;
    SetFieldText(g_AppSettings.DownloadFolder, QStringLiteral("/home/alice/Downloads"));
    g_AppSettings.Discovery = 0;
    g_AppSettings.SendSpeed = 5;
    g_AppSettings.DeepWork = 1;
    g_AppSettings.AutoPlayVoice = 1;
    ASSERT_TRUE(SaveAppSettings());
    EXPECT_EQ(ReadBytes("AppSettings.dat"), HandWrittenFile(747));

    struct stat st {};
    ASSERT_EQ(::stat(Path("AppSettings.dat").c_str(), &st), 0);
    // The saved file must be readable and writable by its owner only, since it carries the pass
    // phrase.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsFile, SaveThenLoadGivesEveryFieldBack)
{
    SetDefaultAppSettings(g_AppSettings);
    // The largest signed 32-bit value as the Uid and a phrase using the lowest and highest
    // printable characters test the edges of the round trip.
    g_AppSettings.Uid = 2147483647.0;
    SetFieldText(g_AppSettings.NickName, QStringLiteral("Bob_the builder"));
    std::memcpy(g_AppSettings.PassPhrase, " !~Passphrase16~", 16); // printable edges, 16 characters
    g_AppSettings.Encrypt = 0;
    g_AppSettings.SendSpeed = 1;
    // Copied before saving, so the comparison is against what was set, not against whatever the
    // save left in the global.
    const AppSettingsRecord saved = g_AppSettings;
    ASSERT_TRUE(SaveAppSettings());
    InitUnit1Globals();
    ASSERT_TRUE(LoadAppSettings());
    // Comparing the encodings compares every stored field at once.
    EXPECT_EQ(EncodeAppSettings(g_AppSettings), EncodeAppSettings(saved));
    EXPECT_EQ(std::string(g_AppSettings.PassPhrase), std::string(" !~Passphrase16~"));
    // The 17th byte stays a terminator even when the phrase fills all 16.
    EXPECT_EQ(g_AppSettings.PassPhrase[16], '\0');
    // The pass phrase never stands in the file in the clear.
    EXPECT_EQ(ReadBytes("AppSettings.dat").indexOf("Passphrase16"), -1);
}

TEST_F(SettingsFile, PlainPassPhraseOfAnOlderVersionLoadsAndIsStoredScrambled)
{
    // An older file holds the phrase in the clear; loading must recognise it, the next save must
    // scramble it, and a reload must still give the same text.
    WriteBytes("AppSettings.dat", HandWrittenFile(747, "open sesame"));
    ASSERT_TRUE(LoadAppSettings());
    EXPECT_EQ(std::string(g_AppSettings.PassPhrase), "open sesame");
    ASSERT_TRUE(SaveAppSettings());
    EXPECT_EQ(ReadBytes("AppSettings.dat").indexOf("open sesame"), -1);
    InitUnit1Globals();
    ASSERT_TRUE(LoadAppSettings());
    EXPECT_EQ(std::string(g_AppSettings.PassPhrase), "open sesame");
}

TEST_F(SettingsFile, KeysFollowWhatTheFileHolds)
{
    QByteArray bytes = HandWrittenFile(747, "shared secret");
    // Encryption on with a non-empty phrase, so the load has to make keys.
    bytes[205] = 1; // encryption on
    WriteBytes("AppSettings.dat", bytes);
    ASSERT_TRUE(LoadAppSettings());
    EXPECT_TRUE(crypto::IsCryptoKeyReady());

    // Encryption on with an empty pass phrase: loads, stays on, no keys.
    bytes = HandWrittenFile(747);
    bytes[205] = 1;
    WriteBytes("AppSettings.dat", bytes);
    ASSERT_TRUE(LoadAppSettings());
    EXPECT_EQ(g_AppSettings.Encrypt, 1);
    EXPECT_FALSE(crypto::IsCryptoKeyReady());
}

TEST_F(SettingsFile, PassPhraseFieldLoadsAsPlainOnlyWhenEveryByteIsPrintable)
{
    struct Row {
        const char* proves;
        QByteArray field; // bytes 206.. of the file, zero-filled to 17
        QByteArray loaded;
        bool defaultMasksOnly;
    };
    // The older-form row was scrambled with the default build masks, so it is skipped when the
    // build sets other mask constants.
    const bool defaultMasks = BuildSettings::kPassMaskOldStart == 0x31 && BuildSettings::kPassMaskStep == 0x05;
    std::uint8_t current[17] = {};
    // The current scrambled form of a 16-character phrase, all 17 bytes, must be told apart from a
    // plain field.
    crypto::ScramblePassPhrase("Abcdefghijklmno1", current);
    const Row rows[] = {
        {"a field in the clear", QByteArray("abc"), QByteArray("abc"), false},
        {"sixteen printable bytes with no zero", QByteArray("0123456789abcdef"), QByteArray("0123456789abcdef"), false},
        // "a0" in the older form: a printable first byte, a control character second.
        {"an older scrambled field that starts printable", QByteArray("\x50\x06", 2), QByteArray("a0"), true},
        {"the current scrambled form", QByteArray(reinterpret_cast<const char*>(current), 17),
         QByteArray("Abcdefghijklmno1"), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.proves);
        if (row.defaultMasksOnly && !defaultMasks)
            continue;
        QByteArray bytes = HandWrittenFile(747);
        // Pad or cut each row to exactly 17 bytes before splicing it in at 206, so the record
        // stays 747 bytes long.
        QByteArray field = row.field.leftJustified(17, '\0', true);
        bytes.replace(206, 17, field);
        AppSettingsRecord loaded;
        // Decoding bytes held in memory keeps these rows away from the file and the global.
        ASSERT_TRUE(DecodeAppSettings(bytes, loaded));
        EXPECT_EQ(QByteArray(loaded.PassPhrase), row.loaded);
        EXPECT_EQ(loaded.PassPhrase[16], '\0');
    }
}

TEST_F(SettingsFile, KeysAreDerivedOnlyForAPassPhraseTheyDoNotBelongTo)
{
    struct Step {
        const char* proves;
        std::function<bool()> act;
        const char* phraseInForce; // nullptr: no keys
        std::uint64_t derivations;
    };
    // Zero the whole field first so a shorter phrase keeps no trailing bytes of a longer one.
    auto setPhrase = [](const char* phrase, std::uint8_t encrypt) {
        std::memset(g_AppSettings.PassPhrase, 0, sizeof g_AppSettings.PassPhrase);
        std::memcpy(g_AppSettings.PassPhrase, phrase, std::strlen(phrase));
        g_AppSettings.Encrypt = encrypt;
    };
    const Step steps[] = {
        {"a first save derives", [&] { setPhrase("Abcdefghijklmno1", 1); return SaveAppSettings(); }, "Abcdefghijklmno1", 1},
        {"saving again keeps the keys", [] { return SaveAppSettings(); }, "Abcdefghijklmno1", 0},
        {"loading what was saved keeps them", [] { return LoadAppSettings(); }, "Abcdefghijklmno1", 0},
        {"a new phrase derives", [&] { setPhrase("Bcdefghijklmnop2", 1); return SaveAppSettings(); }, "Bcdefghijklmnop2", 1},
        {"a shorter phrase is another phrase", [&] { setPhrase("Bcdefghijklmnop", 1); return SaveAppSettings(); },
         "Bcdefghijklmnop", 1},
        {"a commit with keys made for it derives nothing more",
         [] {
             // Keys for the new phrase are derived here and handed to the commit; this
             // DeriveKeySet call is the one expected derivation, so the commit itself must add
             // none.
             AppSettingsRecord record = g_AppSettings;
             std::memcpy(record.PassPhrase, "Cdefghijklmnopq3", 16);
             crypto::DerivedKeySet keys;
             return crypto::DeriveKeySet(record.PassPhrase, 16, keys) && CommitAppSettings(record, &keys);
         },
         "Cdefghijklmnopq3", 1},
        {"encryption off clears them", [&] { g_AppSettings.Encrypt = 0; return SaveAppSettings(); }, nullptr, 0},
    };
    // Defaults are set once; each step then builds on the state the previous one left.
    SetDefaultAppSettings(g_AppSettings);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.proves);
        // The derivation counter is global, so each step is measured by its difference.
        const std::uint64_t before = crypto::CryptoKeyDerivationCount();
        ASSERT_TRUE(step.act());
        EXPECT_EQ(crypto::CryptoKeyDerivationCount() - before, step.derivations);
        EXPECT_EQ(crypto::IsCryptoKeyReady(), step.phraseInForce != nullptr);
        if (step.phraseInForce != nullptr) {
            EXPECT_TRUE(crypto::CryptoKeysBelongTo(step.phraseInForce, std::strlen(step.phraseInForce)));
        }
    }
    crypto::ClearCryptoKeys();
}

TEST_F(SettingsFile, CommitThatCannotSaveChangesNothingInMemory)
{
    SetDefaultAppSettings(g_AppSettings);
    std::memcpy(g_AppSettings.PassPhrase, "Abcdefghijklmno1", 16);
    g_AppSettings.Encrypt = 1;
    ASSERT_TRUE(SaveAppSettings());
    const AppSettingsRecord before = g_AppSettings;

    AppSettingsRecord record = before;
    record.ReadPort = 57163;
    record.Encrypt = 0;
    std::memset(record.PassPhrase, 0, sizeof record.PassPhrase);
    // The folder is gone, so the file cannot be written.
    platform::DataFolderChoice choice{FFolder + "gone/", true};
    // Point the data folder at a path that does not exist so the commit fails when writing.
    platform::ResetDataFolderForTest(&choice);
    // The record differs in port, encryption and phrase; after the failed commit none of these may
    // reach the global, and the keys for the old phrase stay.
    EXPECT_FALSE(CommitAppSettings(record, nullptr));
    EXPECT_EQ(g_AppSettings.ReadPort, before.ReadPort);
    EXPECT_EQ(g_AppSettings.Encrypt, 1);
    EXPECT_EQ(QByteArray(g_AppSettings.PassPhrase), QByteArray("Abcdefghijklmno1"));
    EXPECT_TRUE(crypto::CryptoKeysBelongTo("Abcdefghijklmno1", 16));
    crypto::ClearCryptoKeys();
}

TEST_F(SettingsFile, FailedSaveReportsFailureAndLeavesThePreviousFileWhole)
{
    platformtest::ScratchMount mount;
    const std::string folder = FFolder + "full/";
    // A 4 KiB scratch mount gives a volume small enough to fill; the test is skipped where it
    // cannot be mounted.
    QVN_MOUNT_OR_SKIP(mount, folder, "size=4k", false);
    platform::DataFolderChoice choice{folder, true};
    platform::ResetDataFolderForTest(&choice);

    SetDefaultAppSettings(g_AppSettings);
    SetFieldText(g_AppSettings.NickName, QStringLiteral("first"));
    ASSERT_TRUE(SaveAppSettings());
    const QByteArray before = ReadBytes("full/AppSettings.dat");
    // Fill the rest of the volume so the next save cannot write.
    {
        QFile filler(QString::fromStdString(folder + "filler"));
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
        const QByteArray block(512, 'x');
        // Write 512-byte blocks until a write or flush comes up short, leaving no room for the
        // next save.
        while (filler.write(block) == block.size() && filler.flush()) {
        }
    }
    SetFieldText(g_AppSettings.NickName, QStringLiteral("second"));
    EXPECT_FALSE(SaveAppSettings());
    // The earlier file must survive byte for byte, so the failing save must not have cut it down
    // first.
    EXPECT_EQ(ReadBytes("full/AppSettings.dat"), before);
}

} // namespace

namespace {
TEST(PassPhrase, OnlyPrintableAsciiUpToSixteen)
{
    // Accepted: empty, or at most 16 printable ASCII characters with space and tilde at the edges;
    // refused: 17 characters, a tab, a non-ASCII letter or DEL.
    struct Case {
        QString text;
        bool accepted;
    } cases[] = {
        {QString(), true},
        {QStringLiteral(" ~ edges ~ "), true},
        {QStringLiteral("0123456789abcdef"), true},
        {QStringLiteral("0123456789abcdefg"), false},
        {QStringLiteral("tab\there"), false},
        {QStringLiteral("caf\u00E9"), false},
        {QStringLiteral("del\u007F"), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsAcceptablePassPhrase(c.text), c.accepted) << c.text.toStdString();
}
} // namespace
