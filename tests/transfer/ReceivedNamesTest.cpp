// Files of one name from several senders: each is kept under a name of its
// own ("notes (2).txt"), a sender's next file of that name replaces only its
// own earlier file, and a file the person put there is never touched.
#include "transfer/IncomingTestSupport.h"

#include "core/ShownText.h"
#include "platform/NativePath.h"
#include "platform/ScratchFolders.h"
#include "support/RowNames.h"
#include "support/SocketReads.h"
#include "transfer/IncomingTransfer.h"
#include "transfer/ReceivedNames.h"
#include "transfer/TransferRecords.h"

#include <QDirIterator>
#include <QFileInfo>
#include <atomic>
#include <fcntl.h>
#include <set>
#include <thread>
#include <unistd.h>

namespace incomingtest {
namespace {

using testsupport::PrintTo; // a row prints as its name

// The free-name rule ----------------------------------------------------------

struct NameRow {
    const char* name;
    QString given;
    int number;
    QString expected; // empty: no name for this number
};

const QString kLongStem = QString(250, u'a');
const QString kUmlauts = QString(125, QChar(0x00FC));         // two bytes each
const QString kFaces = QString::fromUtf8("\xF0\x9F\x98\x80").repeated(62); // four bytes, two units each

const NameRow kNameRows[] = {
    {"first_try_is_the_name_itself", QStringLiteral("homework.txt"), 1, QStringLiteral("homework.txt")},
    {"extension_stays_at_the_end", QStringLiteral("homework.txt"), 2, QStringLiteral("homework (2).txt")},
    {"taken_second_gives_third", QStringLiteral("homework.txt"), 3, QStringLiteral("homework (3).txt")},
    {"no_extension_numbered_at_the_end", QStringLiteral("README"), 2, QStringLiteral("README (2)")},
    {"dotfile_has_no_extension", QStringLiteral(".bashrc"), 2, QStringLiteral(".bashrc (2)")},
    {"dotfile_with_an_extension", QStringLiteral(".config.json"), 2, QStringLiteral(".config (2).json")},
    {"last_dot_decides", QStringLiteral("report.v2.pdf"), 2, QStringLiteral("report.v2 (2).pdf")},
    {"compressed_tar_keeps_both_parts", QStringLiteral("backup.TAR.gz"), 4, QStringLiteral("backup (4).TAR.gz")},
    {"trailing_dot_is_no_extension", QStringLiteral("notes."), 2, QStringLiteral("notes. (2)")},
    {"a_space_after_the_dot_is_no_extension", QStringLiteral("v1.2 final"), 2, QStringLiteral("v1.2 final (2)")},
    {"name_already_numbered_is_numbered_again", QStringLiteral("a (2).txt"), 2, QStringLiteral("a (2) (2).txt")},
    {"last_numbered_name", QStringLiteral("x.txt"), kLastNumberedName, QStringLiteral("x (999).txt")},
    {"past_the_last_numbered_name", QStringLiteral("x.txt"), kLastNumberedName + 1, QString()},
    {"no_number_zero", QStringLiteral("x.txt"), 0, QString()},
    // 254 bytes: the stem gives way to the number, the extension stays.
    {"long_name_is_shortened_before_the_number", kLongStem + QStringLiteral(".txt"), 2,
     QString(247, u'a') + QStringLiteral(" (2).txt")},
    {"long_name_of_two_byte_characters", kUmlauts + QStringLiteral(".txt"), 10,
     QString(123, QChar(0x00FC)) + QStringLiteral(" (10).txt")},
    {"long_name_is_never_cut_inside_a_character", kFaces + QStringLiteral(".txt"), 2,
     QString::fromUtf8("\xF0\x9F\x98\x80").repeated(61) + QStringLiteral(" (2).txt")},
    {"extension_too_long_to_keep_apart", QStringLiteral("a.") + QString(250, u'x'), 2,
     QStringLiteral("a.") + QString(249, u'x') + QStringLiteral(" (2)")},
};

class NumberedNames : public ::testing::TestWithParam<NameRow> {};

TEST_P(NumberedNames, FollowTheDownloadersConventionWithinTheNameLimit)
{
    const NameRow& row = GetParam();
    const QString got = NumberedFileName(row.given, row.number);
    EXPECT_EQ(got, row.expected);
    EXPECT_LE(got.toUtf8().size(), std::max<qsizetype>(kMaxFileNameBytes, row.given.toUtf8().size()));
    EXPECT_EQ(QString::fromUtf8(got.toUtf8()), got) << "a character was cut in two";
    if (!got.isEmpty()) {
        EXPECT_TRUE(IsSafeReceivedName(got));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, NumberedNames, ::testing::ValuesIn(kNameRows), testsupport::RowName{});

// Placing finished files -----------------------------------------------------

class Placing : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(FScratch.path().empty());
        FFolder = QString::fromStdString(FScratch.path()) + QStringLiteral("/FILES/");
        ASSERT_TRUE(QDir().mkpath(FFolder));
    }
    // A finished temporary file with these bytes, open as the receiver holds it.
    struct Temp {
        platform::FileDescriptor Fd;
        platform::FileIdentity File;
        QString Path;
    };
    Temp MakeTemp(const QString& folder, int id, const QByteArray& bytes)
    {
        Temp temp;
        temp.Path = folder + QStringLiteral(".tmp_%1.dat").arg(id, 16, 10, QLatin1Char('0'));
        int error = 0;
        temp.Fd.Reset(platform::CreateNewFileNoFollow(platform::NativePath(temp.Path), 0600, error));
        EXPECT_TRUE(temp.Fd.Valid()) << error;
        EXPECT_TRUE(platform::WriteAllAt(temp.Fd.Get(), 0, bytes.constData(), std::size_t(bytes.size())));
        temp.File = platform::IdentityOfDescriptor(temp.Fd.Get());
        return temp;
    }
    static void Write(const QString& path, const QByteArray& bytes)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    static QByteArray Read(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Names in the folder other than the temporary ones.
    QStringList Saved() const
    {
        QStringList names = QDir(FFolder).entryList(QDir::Files | QDir::Hidden | QDir::System);
        names.removeIf([](const QString& name) { return IsTemporaryFileName(name); });
        names.sort();
        return names;
    }

    platformtest::TempFolder FScratch;
    QString FFolder;
};

// Finishes of one name at the same moment (two, and thirty): each file is
// kept whole under a name of its own, and no temporary file stays behind.
TEST_F(Placing, PlacingsRacingForOneNameEachKeepTheirFile)
{
    for (const int placers : {2, 30}) {
        for (int round = 0; round < 10; ++round) {
            const QString folder = FFolder + QStringLiteral("r%1-%2/").arg(placers).arg(round);
            ASSERT_TRUE(QDir().mkpath(folder));
            std::vector<Temp> temps;
            for (int i = 0; i < placers; ++i)
                temps.push_back(MakeTemp(folder, i, Contents(100 + i, i)));
            std::vector<PlacedFile> placed(static_cast<std::size_t>(placers));
            std::atomic<int> ready{0};
            {
                std::vector<std::jthread> finishes;
                for (int i = 0; i < placers; ++i)
                    finishes.emplace_back([&, i] {
                        ++ready;
                        while (ready.load() < placers)
                            std::this_thread::yield();
                        const Temp& temp = temps[std::size_t(i)];
                        placed[std::size_t(i)] = PlaceReceivedFile(temp.Fd.Get(), temp.File, temp.Path, folder,
                                                                   QStringLiteral("homework.txt"), nullptr);
                    });
            }
            std::set<QString> names;
            for (int i = 0; i < placers; ++i) {
                const PlacedFile& file = placed[std::size_t(i)];
                ASSERT_TRUE(file.Saved) << placers << " placers, round " << round << ", file " << i;
                names.insert(file.Name);
                EXPECT_EQ(file.Path, folder + file.Name);
                EXPECT_EQ(Read(file.Path), Contents(100 + i, i)) << file.Name.toStdString();
                EXPECT_TRUE(file.File.SameFile(temps[std::size_t(i)].File));
            }
            EXPECT_EQ(names.size(), std::size_t(placers));
            EXPECT_TRUE(names.count(QStringLiteral("homework.txt")));
            EXPECT_TRUE(names.count(QStringLiteral("homework (%1).txt").arg(placers)));
            EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), placers) << "a temporary file stayed";
        }
    }
}

// Only a file the sender's check accepts is replaced, in place of the name it
// holds; a folder or link of such a name is passed by.
TEST_F(Placing, OnlyAFileTheSenderOwnsIsReplaced)
{
    Write(FFolder + QStringLiteral("notes.txt"), "someone's");
    Write(FFolder + QStringLiteral("notes (2).txt"), "own earlier");
    const platform::FileIdentity own = platform::IdentityOfName(platform::NativePath(FFolder + QStringLiteral("notes (2).txt")));
    Temp temp = MakeTemp(FFolder, 1, "own again");
    const PlacedFile placed = PlaceReceivedFile(temp.Fd.Get(), temp.File, temp.Path, FFolder, QStringLiteral("notes.txt"),
                                                [&](const platform::FileIdentity& found) { return found.SameUnchangedFile(own); });
    ASSERT_TRUE(placed.Saved);
    EXPECT_EQ(placed.Name, "notes (2).txt");
    EXPECT_EQ(Read(FFolder + QStringLiteral("notes (2).txt")), "own again");
    EXPECT_EQ(Read(FFolder + QStringLiteral("notes.txt")), "someone's");
    EXPECT_EQ(Saved(), (QStringList{QStringLiteral("notes (2).txt"), QStringLiteral("notes.txt")}));
}

// The temporary file on another file system than the folder: it is copied,
// and the copy takes a free name as a moved file would.
TEST_F(Placing, ACopyAcrossFileSystemsTakesAFreeNameToo)
{
    platformtest::ScratchMount elsewhere;
    QVN_MOUNT_OR_SKIP(elsewhere, FScratch.path() + "/elsewhere", "size=4m", false);
    const QString tempFolder = QString::fromStdString(FScratch.path()) + QStringLiteral("/elsewhere/");
    Write(FFolder + QStringLiteral("notes.txt"), "someone's");
    Temp temp = MakeTemp(tempFolder, 1, Contents(70000, 5));
    const PlacedFile placed =
        PlaceReceivedFile(temp.Fd.Get(), temp.File, temp.Path, FFolder, QStringLiteral("notes.txt"), nullptr);
    ASSERT_TRUE(placed.Saved);
    EXPECT_EQ(placed.Name, "notes (2).txt");
    EXPECT_EQ(Read(placed.Path), Contents(70000, 5));
    EXPECT_TRUE(placed.File.SameFile(platform::IdentityOfName(platform::NativePath(placed.Path))));
    EXPECT_EQ(Read(FFolder + QStringLiteral("notes.txt")), "someone's");
    EXPECT_FALSE(QFileInfo::exists(temp.Path));
    EXPECT_EQ(Saved(), (QStringList{QStringLiteral("notes (2).txt"), QStringLiteral("notes.txt")}));
}

// Finishing files of one name from several senders -----------------------------

constexpr double kCarolUid = 3000.0;
constexpr std::uint16_t kCarolReadPort = 47621;
const platform::Ipv4Endpoint kCarolSource{platform::kLoopbackAddress, 47623};
// Bob's UID from another address: another node that happens to share it.
const platform::Ipv4Endpoint kBobElsewhere{platform::kLoopbackAddress + 1, 47613};

class SameNames : public IncomingFixture {
public:
    // For the rows' steps between two files.
    using IncomingFixture::FilesPath;
    void Person(const QString& name, const QByteArray& bytes)
    {
        QFile file(FilesPath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

protected:
    void SetUp() override
    {
        IncomingFixture::SetUp();
        ASSERT_TRUE(FBob.Open() && FBob.Bind(platform::kLoopbackAddress, kBobReadPort));
        ASSERT_TRUE(FCarol.Open() && FCarol.Bind(platform::kLoopbackAddress, kCarolReadPort));
        g_WritePort.store(kOwnWritePort);
        ASSERT_TRUE(EnsureSendSocket());
        AddBob();
        AddPeer(kCarolUid, QStringLiteral("Carol"), true, platform::kLoopbackAddress, kCarolReadPort);
        ASSERT_TRUE(QDir().mkpath(FDownload + QStringLiteral("/FILES")));
    }
    // One file of one chunk from a sender, finished by a sweep.
    void Receive(double uid, const platform::Ipv4Endpoint& from, const QByteArray& bytes, const QByteArray& name = "notes.txt",
                 std::uint8_t mode = transfer::kModePlainFile)
    {
        FileToSend file;
        file.FileID = 20240315101530.5 + FSent++;
        file.SenderUid = uid;
        file.Name = name;
        file.Data = bytes;
        file.Mode = mode;
        FeedChunk(file, 0, from);
        ForgetMessages();
        Sweep();
        FLastId = file.FileID;
    }
    QStringList Saved(const QString& subfolder = QString()) const
    {
        QStringList names = QDir(FDownload + QStringLiteral("/FILES/") + subfolder).entryList(QDir::Files | QDir::Hidden);
        names.removeIf([](const QString& name) { return IsTemporaryFileName(name); });
        names.sort();
        return names;
    }
    // The tests' senders all speak from loopback: a FileID names one entry.
    static const FinishedFile* FinishedById(double id)
    {
        for (const auto& [key, entry] : g_ReceivedTransfers)
            if (key.FileID == id)
                return &entry;
        return nullptr;
    }
    QString GridName(double id)
    {
        CriticalSectionGuard guard(g_IncomingLock);
        const FinishedFile* found = FinishedById(id);
        return found ? found->FileName : QString();
    }
    static QString ReceiptName(platform::UdpSocket& socket)
    {
        const auto datagram = testsupport::NextDatagramAt(socket);
        if (!datagram)
            return QStringLiteral("<none>");
        transfer::FileReceiptAck ack;
        if (!transfer::ParseFileReceiptAck(datagram->data(), datagram->size(), ack))
            return QStringLiteral("<bad>");
        return transfer::ReceiptFileName(ack, QString());
    }
    QString LastChat()
    {
        CriticalSectionGuard guard(g_MessageLogLock);
        return g_MessageLog.empty() ? QString() : g_MessageLog.back();
    }

    platform::UdpSocket FBob;
    platform::UdpSocket FCarol;
    int FSent = 0;
    double FLastId = 0;
};

// Bob's notes.txt, then Carol's: Carol's is saved beside it, and the chat,
// the status line, the notification, the files grid and ReceivedFiles.dat
// name it as saved; her receipt names the file as she sent it.
TEST_F(SameNames, AnotherSendersFileOfTheNameIsSavedBesideItAndNamedAsSaved)
{
    Receive(kBobUid, kBobSource, "bob's notes");
    EXPECT_EQ(ReceiptName(FBob), "notes.txt");
    Receive(kCarolUid, kCarolSource, "carol's notes");
    const QString saved = FilesPath(QStringLiteral("notes (2).txt"));
    EXPECT_EQ(FileBytes(FilesPath(QStringLiteral("notes.txt"))), "bob's notes");
    EXPECT_EQ(FileBytes(saved), "carol's notes");
    EXPECT_EQ(GridName(FLastId), "notes (2).txt");
    EXPECT_EQ(LastChat(), QStringLiteral("2024-03-15 10:15:30 [system]:\r\nFile \"notes (2).txt\" from Carol saved to ")
                              + saved + QStringLiteral("\r\n"));
    EXPECT_EQ(StatusLines(), std::vector<QString>{QStringLiteral("File notes (2).txt saved to ") + saved});
    const auto notes = Posted(WM_SHOW_NOTIFICATION);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(static_cast<const NotificationRecord*>(notes[0]->payload.get())->Text,
              "File received from Carol: notes (2).txt");
    EXPECT_EQ(ReceiptName(FCarol), "notes.txt");
    std::vector<ReceivedFileRecord> records;
    ASSERT_TRUE(LoadReceivedFiles(records));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].FileName, "notes.txt");
    EXPECT_EQ(records[1].FileName, "notes (2).txt");
    EXPECT_EQ(records[1].SenderNick, "Carol");

    // Each sends the name again: each replaces its own file, and only that.
    Receive(kCarolUid, kCarolSource, "carol's notes, again");
    EXPECT_EQ(GridName(FLastId), "notes (2).txt");
    Receive(kBobUid, kBobSource, "bob's notes, again");
    EXPECT_EQ(GridName(FLastId), "notes.txt");
    EXPECT_EQ(FileBytes(FilesPath(QStringLiteral("notes.txt"))), "bob's notes, again");
    EXPECT_EQ(FileBytes(saved), "carol's notes, again");
    EXPECT_EQ(Saved(), (QStringList{QStringLiteral("notes (2).txt"), QStringLiteral("notes.txt")}));
}

// What stands under the name before the sender's second file of it comes.
struct SecondFileRow {
    const char* name;
    void (*between)(SameNames& test);
    double uid;
    platform::Ipv4Endpoint from;
    const char* savedAs;     // the second file's name
    const char* firstHolds;  // what notes.txt holds at the end
};

const SecondFileRow kSecondFiles[] = {
    {"same_peer_again_replaces_its_own", nullptr, kBobUid, kBobSource, "notes.txt", "second"},
    {"another_peer_is_saved_beside", nullptr, kCarolUid, kCarolSource, "notes (2).txt", "first"},
    {"the_same_uid_from_another_address_is_another_sender", nullptr, kBobUid, kBobElsewhere, "notes (2).txt",
     "first"},
    {"own_file_the_person_changed_is_kept",
     [](SameNames& t) {
         QFile file(t.FilesPath(QStringLiteral("notes.txt")));
         ASSERT_TRUE(file.open(QIODevice::Append));
         file.write(" and the person's remarks");
     },
     kBobUid, kBobSource, "notes (2).txt", "first and the person's remarks"},
    {"own_file_the_person_put_another_in_place_of_is_kept",
     [](SameNames& t) {
         ASSERT_TRUE(QFile::remove(t.FilesPath(QStringLiteral("notes.txt"))));
         t.Person(QStringLiteral("notes.txt"), "the person's own");
     },
     kBobUid, kBobSource, "notes (2).txt", "the person's own"},
    {"own_file_the_person_removed_leaves_the_name_free",
     [](SameNames& t) { ASSERT_TRUE(QFile::remove(t.FilesPath(QStringLiteral("notes.txt")))); }, kBobUid,
     kBobSource, "notes.txt", "second"},
};

class SecondFiles : public SameNames, public ::testing::WithParamInterface<SecondFileRow> {};

TEST_P(SecondFiles, ReplaceOnlyTheSendersOwnUnchangedFile)
{
    const SecondFileRow& row = GetParam();
    Receive(kBobUid, kBobSource, "first");
    if (row.between != nullptr)
        row.between(*this);
    Receive(row.uid, row.from, "second");
    EXPECT_EQ(GridName(FLastId), row.savedAs);
    EXPECT_EQ(FileBytes(FilesPath(QString::fromUtf8(row.savedAs))), "second");
    EXPECT_EQ(FileBytes(FilesPath(QStringLiteral("notes.txt"))), row.firstHolds);
    EXPECT_TRUE(LastChat().contains(QStringLiteral("File \"") + row.savedAs + QStringLiteral("\" from ")));
}

INSTANTIATE_TEST_SUITE_P(Table, SecondFiles, ::testing::ValuesIn(kSecondFiles), testsupport::RowName{});

// A file the person made is kept, also when the sender sends the name again:

// A sender's next file of a name replaces its own earlier one however many
// files came between (more than the finished-files table keeps) and however
// fast they come (files finished in one pass, whose times of change may be
// one clock tick): two senders of one name all day keep two files.
TEST_F(SameNames, ASendersNextFileOfANameReplacesItsOwnAfterThousandsOfFiles)
{
    Receive(kBobUid, kBobSource, "bob's first");
    Receive(kCarolUid, kCarolSource, "carol's first");
    for (std::size_t i = 0; i < kReceivedTransfersKept + 100; ++i)
        Receive(kCarolUid, kCarolSource, "x", QByteArray("other-") + QByteArray::number(qulonglong(i)) + ".txt");
    Receive(kBobUid, kBobSource, "bob's again");
    EXPECT_EQ(GridName(FLastId), "notes.txt");
    EXPECT_EQ(FileBytes(FilesPath(QStringLiteral("notes.txt"))), "bob's again");

    for (int round = 0; round < 300; ++round) {
        for (const auto& [uid, from] : {std::pair{kBobUid, kBobSource}, std::pair{kCarolUid, kCarolSource}}) {
            FileToSend file;
            file.FileID = 20240315101530.5 + FSent++;
            file.SenderUid = uid;
            file.Data = uid == kBobUid ? "b" : "c";
            FeedChunk(file, 0, from);
        }
        Sweep();
    }
    QStringList notes = Saved();
    notes.removeIf([](const QString& name) { return name.startsWith(QStringLiteral("other-")); });
    EXPECT_EQ(notes, (QStringList{QStringLiteral("notes (2).txt"), QStringLiteral("notes.txt")}));
    EXPECT_EQ(FileBytes(FilesPath(QStringLiteral("notes.txt"))), "b");
    EXPECT_EQ(FileBytes(FilesPath(QStringLiteral("notes (2).txt"))), "c");
}

// the sender then replaces the file it was given the first time.
TEST_F(SameNames, AFileThePersonMadeIsNeverReplaced)
{
    Person(QStringLiteral("notes.txt"), "the person's own");
    Receive(kBobUid, kBobSource, "bob's");
    EXPECT_EQ(GridName(FLastId), "notes (2).txt");
    Receive(kBobUid, kBobSource, "bob's again");
    EXPECT_EQ(GridName(FLastId), "notes (2).txt");
    EXPECT_EQ(FileBytes(FilesPath(QStringLiteral("notes.txt"))), "the person's own");
    EXPECT_EQ(FileBytes(FilesPath(QStringLiteral("notes (2).txt"))), "bob's again");
    EXPECT_EQ(Saved(), (QStringList{QStringLiteral("notes (2).txt"), QStringLiteral("notes.txt")}));
}

// A file restored from the record file of an earlier run carries no sender
// UID: whoever sends that name now gets a name beside it.
TEST_F(SameNames, AFileOfAnEarlierRunIsNotReplaced)
{
    Receive(kBobUid, kBobSource, "earlier run");
    {
        CriticalSectionGuard guard(g_IncomingLock);
        g_ReceivedTransfers.clear();
        ForgetSendersNames(); // as a restart does
        std::vector<std::pair<TransferKey, FinishedFile>> restored(1);
        restored[0].first = TransferKey{kRestoredAddressBase, 1.0};
        restored[0].second.FileID = 1.0;
        restored[0].second.FileName = QStringLiteral("notes.txt");
        restored[0].second.SenderNick = QStringLiteral("Bob");
        RestoreReceivedTransfers(restored);
    }
    Receive(kBobUid, kBobSource, "this run");
    EXPECT_EQ(GridName(FLastId), "notes (2).txt");
    EXPECT_EQ(FileBytes(FilesPath(QStringLiteral("notes.txt"))), "earlier run");
}

TEST_F(SameNames, VoiceMessagesOfOneNameAreKeptApartInTheVoiceFolder)
{
    {
        CriticalSectionGuard guard(g_SettingsLock);
        g_AppSettings.AutoPlayVoice = 1;
        g_AppSettings.DeepWork = 0;
    }
    Receive(kBobUid, kBobSource, "bob speaks", "hello.wav", transfer::kModePlainVoice);
    Receive(kCarolUid, kCarolSource, "carol speaks", "hello.wav", transfer::kModePlainVoice);
    const QString saved = FDownload + QStringLiteral("/FILES/VOICE/hello (2).wav");
    EXPECT_EQ(FileBytes(saved), "carol speaks");
    EXPECT_EQ(FileBytes(FDownload + QStringLiteral("/FILES/VOICE/hello.wav")), "bob speaks");
    EXPECT_TRUE(LastChat().endsWith(QStringLiteral("[system]:\r\nVOICE from Carol: hello (2).wav\r\n")));
    const auto played = Posted(WM_VOICE_AUTOPLAY);
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(static_cast<const TextPayload*>(played[0]->payload.get())->Text, saved);
}

// The person's files fill every numbered name but the last: the file takes
// it. With that one taken too, the file is not saved, nothing is replaced,
// the finishing says so and no receipt goes out.
TEST_F(SameNames, PastTheLastNumberedNameTheFileIsNotSavedAndSaysSo)
{
    for (int n = 1; n < kLastNumberedName; ++n)
        Person(NumberedFileName(QStringLiteral("notes.txt"), n), "the person's");
    Receive(kBobUid, kBobSource, "fits in the last");
    EXPECT_EQ(GridName(FLastId), "notes (999).txt");
    EXPECT_EQ(ReceiptName(FBob), "notes.txt");

    Receive(kCarolUid, kCarolSource, "no room");
    const QString target = FilesPath(QStringLiteral("notes.txt"));
    EXPECT_EQ(StatusLines(), (std::vector<QString>{QStringLiteral("File finalization failed: ") + target,
                                                   QStringLiteral("File save failed: ") + target}));
    EXPECT_EQ(ReceiptName(FCarol), "<none>");
    EXPECT_EQ(Saved().size(), qsizetype(kLastNumberedName));
    EXPECT_EQ(FileBytes(target), "the person's");
    EXPECT_EQ(FileBytes(FilesPath(QStringLiteral("notes (999).txt"))), "fits in the last");
    CriticalSectionGuard guard(g_IncomingLock);
    const FinishedFile* last = FinishedById(FLastId);
    ASSERT_NE(last, nullptr);
    EXPECT_TRUE(last->SaveFailed);
}

// Peers choose their names: the index of senders' newest files keeps the
// names saved to most lately, a name saved again counting as new.
TEST(SendersNamesIndex, KeepsTheNamesSavedToMostLately)
{
    SendersNames names(2);
    const auto name = [](const char* text) { return SendersName{0x0A000002u, 2000.0, false, QString::fromUtf8(text)}; };
    platform::FileIdentity a, b, c;
    a.ok = b.ok = c.ok = true;
    a.inode = 1;
    b.inode = 2;
    c.inode = 3;
    names.Saved(name("a"), a);
    names.Saved(name("b"), b);
    names.Saved(name("a"), c); // a again: now the newest, and its newest file
    names.Saved(name("c"), c);
    EXPECT_EQ(names.size(), 2u);
    EXPECT_FALSE(names.Newest(name("b")));
    ASSERT_TRUE(names.Newest(name("a")));
    EXPECT_EQ(names.Newest(name("a"))->inode, 3u);
    EXPECT_FALSE(names.Newest(SendersName{0x0A000002u, 2001.0, false, QStringLiteral("a")})) << "another UID";
    EXPECT_FALSE(names.Newest(SendersName{0x0A000003u, 2000.0, false, QStringLiteral("a")})) << "another address";
    EXPECT_FALSE(names.Newest(SendersName{0x0A000002u, 2000.0, true, QStringLiteral("a")})) << "a voice message";
}

} // namespace
} // namespace incomingtest
