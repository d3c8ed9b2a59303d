// Voice messages on the real window with a fake recorder and player: raw
// press, move and release sequences on both record buttons, the files they
// leave, where the recording goes, and playback.
#include "core/WavFile.h"
#include "net/NetGlobals.h"
#include "platform/Clock.h"
#include "platform/Workers.h"
#include "transfer/TransferGlobals.h"
#include "support/RowNames.h"
#include "ui/PeerViewFixture.h"
#include "ui/VoiceRecorder.h"

#include <QDir>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QtTest/QTest>
#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

using uitest::PeerViewFixture;

// Writes a short real WAV for every recording, so the file exists only when
// a recording was started.
class FakeRecorder : public VoiceRecorder {
public:
    // Starts counts every request, failing ones too, so it shows how often the window asked to
    // record. On success it opens a real WAV at the path and appends 8 bytes (four 16-bit
    // samples), so a file on disk marks a started recording. FailStart returns before anything is
    // opened, which leaves no file.
    bool Start(const QString& path, QString& error) override
    {
        ++Starts;
        if (FailStart) {
            error = QStringLiteral("no input here");
            return false;
        }
        std::string reason;
        if (!FWriter.Open(path.toStdString(), kVoiceWavFormat, reason)) {
            error = QString::fromStdString(reason);
            return false;
        }
        const std::int16_t samples[4] = {100, -100, 200, -200};
        FWriter.Append(samples, sizeof samples);
        FOpen = true;
        return true;
    }
    // With nothing open this returns true without counting, so Stops counts only recordings
    // actually closed. The writer is finished before FailSave is checked, so a failed save still
    // leaves a complete file while the window gets the "disk full" error.
    bool Stop(QString& error) override
    {
        if (!FOpen)
            return true;
        ++Stops;
        FOpen = false;
        std::string reason;
        const bool ok = FWriter.Finish(reason);
        if (FailSave) {
            error = QStringLiteral("disk full");
            return false;
        }
        return ok;
    }
    // Only Stop clears the flag, so the tests read this to prove that the input was closed after a
    // release or cancel.
    bool Recording() const override { return FOpen; }

    // The tests read Starts and Stops. The tests set FailStart and FailSave before a press to
    // drive the window's error paths.
    int Starts = 0;
    int Stops = 0;
    bool FailStart = false;
    bool FailSave = false;

private:
    WavWriter FWriter;
    bool FOpen = false;
};

// Every requested path goes into Played, even one that then fails, so tests can see the full call
// history. The player opens only when InspectWavFile accepts the file. Stop just clears the flag.
class FakePlayer : public VoicePlayer {
public:
    bool Play(const QString& path, QString& error) override
    {
        Played.append(path);
        WavInfo info;
        if (InspectWavFile(path.toStdString(), info) != WavCheck::Ok) {
            error = QStringLiteral("not PCM");
            return false;
        }
        FOpen = true;
        return true;
    }
    void Stop() override { FOpen = false; }
    bool Open() const override { return FOpen; }

    QStringList Played;

private:
    bool FOpen = false;
};

// Each Act is one raw mouse event that Run sends to a button. Leave and Enter are moves to a point
// off and on the button while it is held.
enum class Act { Press, RightPress, DoubleClick, Leave, Enter, Release, ReleaseOutside };

using testsupport::PrintTo; // a failing row prints its name

// One row of the hold table. The acts are replayed in order on the peer or group button, and the
// counts and the log line are checked after the last act.
struct HoldCase {
    const char* name;
    bool group;
    std::vector<Act> acts;
    int starts;          // recordings started
    int recordings;      // files in FILES afterwards
    const char* logLine; // the status line the release leaves ("" for none)
};

// The canceled rows still expect one file, because the recording was started and written before
// the release outside canceled it. A double click after a release starts a second recording. A
// second plain press while held does not start one.
const HoldCase kHoldCases[] = {
    {"PeerPressReleaseSends", false, {Act::Press, Act::Release}, 1, 1, "VOICE message queued: "},
    {"PeerLeaveAndReenterStillSends", false, {Act::Press, Act::Leave, Act::Enter, Act::Release}, 1, 1,
     "VOICE message queued: "},
    {"PeerReleasedOutsideCancels", false, {Act::Press, Act::Leave, Act::ReleaseOutside}, 1, 1,
     "VOICE recording canceled."},
    {"PeerQuickTapClosesTheInput", false, {Act::Press, Act::Release}, 1, 1, "VOICE message queued: "},
    {"PeerDoubleClickRecordsTwice", false, {Act::Press, Act::Release, Act::DoubleClick, Act::Release}, 2, 2,
     "VOICE message queued: "},
    {"PeerSecondPressWhileHeldIsIgnored", false, {Act::Press, Act::Press, Act::Release}, 1, 1,
     "VOICE message queued: "},
    {"PeerRightButtonDoesNothing", false, {Act::RightPress, Act::Release}, 0, 0, ""},
    {"GroupPressReleaseSends", true, {Act::Press, Act::Release}, 1, 1, "VOICE group message queued: "},
    {"GroupLeaveAndReenterStillSends", true, {Act::Press, Act::Leave, Act::Enter, Act::Release}, 1, 1,
     "VOICE group message queued: "},
    {"GroupReleasedOutsideCancels", true, {Act::Press, Act::Leave, Act::ReleaseOutside}, 1, 1,
     "VOICE group recording canceled."},
    {"GroupRightButtonDoesNothing", true, {Act::RightPress, Act::Release}, 0, 0, ""},
};

// Tests with real voice buttons on the fixture's window, FForm, backed by the two fakes. Every
// test starts with the peer panel showing alice at UID 1001 and a downloads folder under FFolder,
// below which the recordings are looked for in FILES.
class VoiceMessages : public PeerViewFixture {
protected:
    void SetUp() override
    {
        PeerViewFixture::SetUp();
        // The fakes go to the window before any press, so every recording and playback in these
        // tests reaches them.
        FRecorder = std::make_shared<FakeRecorder>();
        FPlayer = std::make_shared<FakePlayer>();
        FForm->SetVoiceDevices(FRecorder, FPlayer);
        // The window is sized and the peer panel shown so that the buttons' rect() and mapToGlobal
        // give real positions for the synthetic events.
        FForm->resize(1000, 700);
        FForm->PanelPeer->show();
        // UID 1001 is the alice that AddPeers adds, so peer-button tests send to her unless they
        // open another panel.
        OpenedPanel(1001, QStringLiteral("alice"));
        QDir().mkpath(QString::fromStdString(FFolder) + QStringLiteral("downloads"));
    }

    // The panel as a click on the peer's row leaves it: its name and its UID.
    void OpenedPanel(double uid, const QString& nick)
    {
        // Sets the two things a row click leaves: the name label, and the Tag property holding the
        // UID as a double.
        FForm->LabelPeerName->setText(nick);
        FForm->PanelPeer->setProperty("Tag", uid);
    }
    // The entries that the senders started so far were resolved to, once they ended.
    std::vector<double> SentToUids()
    {
        // Waits up to 60 s for all live workers to end, so every sender has filled its context
        // before the map is read. Each context must be a voice send. The UIDs are sorted so that
        // finishing order does not matter: a group send to 5002 and 5001 returns {5001, 5002}.
        EXPECT_TRUE(platform::LiveWorkers::WaitForZero(60000));
        std::vector<double> uids;
        CriticalSectionGuard guard(g_SendLock);
        for (const auto& [id, context] : g_SendContexts) {
            EXPECT_EQ(context.Voice, 1);
            uids.push_back(context.PeerUid);
        }
        std::sort(uids.begin(), uids.end());
        return uids;
    }

    // Ends in a slash so that file names can be appended directly.
    QString FilesFolder() const { return QString::fromStdString(FFolder) + QStringLiteral("downloads/FILES/"); }
    QStringList Recordings() const
    {
        // Only rec*.wav names count, sorted by name, so the a.wav and b.wav made by the playback
        // test are not taken for recordings.
        return QDir(FilesFolder()).entryList({QStringLiteral("rec*.wav")}, QDir::Files, QDir::Name);
    }
    void Mouse(QPushButton* button, QEvent::Type type, Qt::MouseButton which, const QPoint& local)
    {
        // A move while held carries the held button in buttons(), as the window system sends it.
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton
                                      : type == QEvent::MouseMove        ? Qt::LeftButton
                                                                         : which;
        // sendEvent delivers at once, so the button's handlers have run when Mouse returns. The
        // global position is mapped from the local one, so an outside point stays consistent in
        // both.
        QMouseEvent event(type, QPointF(local), QPointF(button->mapToGlobal(local)), which, held, Qt::NoModifier);
        QCoreApplication::sendEvent(button, &event);
    }
    void Run(QPushButton* button, Act act)
    {
        // The inside point is the button's centre. (-30, -30) lies above and left of its rect, so
        // a move or release there counts as off the button.
        const QPoint inside = button->rect().center();
        const QPoint outside(-30, -30);
        switch (act) {
        case Act::Press:
            Mouse(button, QEvent::MouseButtonPress, Qt::LeftButton, inside);
            break;
        case Act::RightPress:
            Mouse(button, QEvent::MouseButtonPress, Qt::RightButton, inside);
            break;
        case Act::DoubleClick:
            Mouse(button, QEvent::MouseButtonDblClick, Qt::LeftButton, inside);
            break;
        case Act::Leave:
            // A move has no triggering button, so NoButton is passed; Mouse still marks the left
            // button as held.
            Mouse(button, QEvent::MouseMove, Qt::NoButton, outside);
            break;
        case Act::Enter:
            Mouse(button, QEvent::MouseMove, Qt::NoButton, inside);
            break;
        case Act::Release:
            Mouse(button, QEvent::MouseButtonRelease, Qt::LeftButton, inside);
            break;
        case Act::ReleaseOutside:
            Mouse(button, QEvent::MouseButtonRelease, Qt::LeftButton, outside);
            break;
        }
    }
    QStringList LogLines()
    {
        // Posted events are delivered first, so a log line posted rather than written at once is
        // in the memo when it is read.
        QCoreApplication::sendPostedEvents();
        return MemoLogLines();
    }
    void AddPeers()
    {
        // Both peers are active, so a group send reaches two of them, and 1001 matches the panel
        // opened in SetUp.
        AddPeer(1001, QStringLiteral("alice"), 40001, 0, true);
        AddPeer(1002, QStringLiteral("bob"), 40002, 0, true);
    }

    // These are shared pointers because the window is given shared ownership of the devices while
    // the test keeps its own handle to read the counters.
    std::shared_ptr<FakeRecorder> FRecorder;
    std::shared_ptr<FakePlayer> FPlayer;
};

class HoldSequences : public VoiceMessages, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(HoldSequences, RecordingFollowsTheRawPressAndRelease)
{
    const HoldCase& c = GetParam();
    AddPeers();
    QPushButton* button = c.group ? FForm->ButtonGroupRecordVoice : FForm->ButtonPeerRecordVoice;
    for (const Act act : c.acts) {
        Run(button, act);
        // Captions during leave and enter are checked only on the peer button.
        if (act == Act::Leave && !c.group) {
            EXPECT_EQ(FForm->ButtonPeerRecordVoice->text(), QStringLiteral("Release to Cancel"));
        }
        if (act == Act::Enter && !c.group) {
            EXPECT_EQ(FForm->ButtonPeerRecordVoice->text(), QStringLiteral("Release to Send"));
        }
    }
    EXPECT_EQ(FRecorder->Starts, c.starts);
    // After every sequence, including cancel and double click, the input must be closed and both
    // window flags cleared.
    EXPECT_FALSE(FRecorder->Recording()) << "the input stays open";
    EXPECT_FALSE(FForm->FRecording);
    EXPECT_FALSE(FForm->FMciRecording);
    EXPECT_EQ(Recordings().size(), c.recordings);
    // An empty logLine skips the log check; the right-button rows rely on this. filter matches a
    // substring, so the prefix matches whatever file name follows it.
    if (*c.logLine) {
        EXPECT_TRUE(LogLines().filter(QString::fromLatin1(c.logLine)).size() >= 1) << LogLines().join('\n').toStdString();
    }
    // The caption must return to the button's idle text only when a recording was started.
    if (c.starts > 0) {
        EXPECT_EQ(button->text(), c.group ? QStringLiteral("Record VOICE") : QStringLiteral("Record MSG"));
    }
    EXPECT_TRUE(FMessages.isEmpty()) << FMessages.join('|').toStdString();
}

// RowName names each instance after the row's name field, so a failure shows which sequence broke.
INSTANTIATE_TEST_SUITE_P(Cases, HoldSequences, ::testing::ValuesIn(kHoldCases), testsupport::RowName{});

// Both buttons read "Release to Send" while held, then return to their own idle captions: "Record
// MSG" for the peer and "Record VOICE" for the group.
TEST_F(VoiceMessages, CaptionWhileHeldAndAfterRelease)
{
    AddPeers();
    Run(FForm->ButtonPeerRecordVoice, Act::Press);
    EXPECT_EQ(FForm->ButtonPeerRecordVoice->text(), QStringLiteral("Release to Send"));
    EXPECT_TRUE(FRecorder->Recording());
    Run(FForm->ButtonPeerRecordVoice, Act::Release);
    EXPECT_EQ(FForm->ButtonPeerRecordVoice->text(), QStringLiteral("Record MSG"));

    Run(FForm->ButtonGroupRecordVoice, Act::Press);
    EXPECT_EQ(FForm->ButtonGroupRecordVoice->text(), QStringLiteral("Release to Send"));
    Run(FForm->ButtonGroupRecordVoice, Act::Release);
    EXPECT_EQ(FForm->ButtonGroupRecordVoice->text(), QStringLiteral("Record VOICE"));
}

TEST_F(VoiceMessages, TwoRecordingsInTheSameSecondGetTheirOwnFiles)
{
    AddPeers();
    // The clock stands still: every recording starts in the same second.
    FClock.setUnixTimeNs(1'700'000'000'000'000'000LL);
    // Three press-and-release pairs within that one frozen second must give three names: base.wav,
    // base_2.wav and base_3.wav.
    for (int i = 0; i < 3; ++i) {
        Run(FForm->ButtonPeerRecordVoice, Act::Press);
        Run(FForm->ButtonPeerRecordVoice, Act::Release);
    }
    const QStringList files = Recordings();
    ASSERT_EQ(files.size(), 3) << files.join(' ').toStdString();
    // The expected base is built after the recordings; the test relies on LocalNow reading the
    // same frozen second, as rec followed by YYYYMMDD_HH_MM_SS.
    const platform::DateTime t = platform::LocalNow();
    const QString base = QString::asprintf("rec%04d%02d%02d_%02d_%02d_%02d", t.year, t.month, t.day, t.hour, t.minute,
                                           t.second);
    EXPECT_TRUE(files.contains(base + QStringLiteral(".wav")));
    EXPECT_TRUE(files.contains(base + QStringLiteral("_2.wav")));
    EXPECT_TRUE(files.contains(base + QStringLiteral("_3.wav")));
}

// One target row. The peers get UIDs from 2001 upward in listed order. panelNick picks whose UID
// the panel holds. An empty logLine skips the log check, and an empty box means no message box is
// allowed.
struct TargetCase {
    const char* name;
    bool group;
    std::vector<std::pair<QString, bool>> peers; // nickname, active
    QString panelNick;
    QString logLine;
    QString box;
};

// The unknown and none-selected rows leave the panel on UID 2999, which has no entry. The group
// row has three peers, but dave is inactive, so only two are counted.
const TargetCase kTargetCases[] = {
    {"PeerActiveIsSent", false, {{"alice", true}}, "alice", "VOICE message queued: ", ""},
    {"PeerInactiveIsKeptLocally", false, {{"alice", false}}, "alice", "VOICE not sent: peer is not active now (alice).",
     "Peer is not active now.\r\nVoice message was saved locally but not sent."},
    {"PeerUnknownIsKeptLocally", false, {}, "carol", "VOICE not sent: peer is not active now (carol).",
     "Peer is not active now.\r\nVoice message was saved locally but not sent."},
    {"PeerNoneSelected", false, {{"alice", true}}, "", "", "No peer selected."},
    {"GroupToEveryActivePeer", true, {{"alice", true}, {"bob", true}, {"dave", false}}, "",
     " to 2 peer(s).", ""},
    {"GroupNobodyActive", true, {{"alice", false}}, "", "", "No active peers."},
};

class Targets : public VoiceMessages, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(Targets, ReleaseSendsWhereThePeersAre)
{
    const TargetCase& c = GetParam();
    // The first peer gets UID 2001 and port 40001 (40000 + 2001 - 2000).
    double uid = 2000;
    for (const auto& [nick, active] : c.peers) {
        uid += 1;
        AddPeer(uid, nick, static_cast<std::uint16_t>(40000 + uid - 2000), 0, active);
    }
    // This stays 2999 when no entry carries the panel's name, as for carol, or for an empty name,
    // which no added peer has.
    double panelUid = 2999; // no entry
    {
        CriticalSectionGuard guard(g_PeersLock);
        for (const auto& [id, peer] : g_Peers)
            if (FieldText(peer.NickName) == c.panelNick)
                panelUid = id;
    }
    OpenedPanel(panelUid, c.panelNick);
    QPushButton* button = c.group ? FForm->ButtonGroupRecordVoice : FForm->ButtonPeerRecordVoice;
    Run(button, Act::Press);
    Run(button, Act::Release);
    if (!c.logLine.isEmpty()) {
        // Exactly one matching line is required here, which is stricter than in the hold table.
        EXPECT_EQ(LogLines().filter(c.logLine).size(), 1) << LogLines().join('\n').toStdString();
    }
    if (c.box.isEmpty()) {
        EXPECT_TRUE(FMessages.isEmpty()) << FMessages.join('|').toStdString();
    } else {
        EXPECT_EQ(FMessages, QStringList{c.box});
    }
    EXPECT_FALSE(FRecorder->Recording());
}

INSTANTIATE_TEST_SUITE_P(Cases, Targets, ::testing::ValuesIn(kTargetCases), testsupport::RowName{});

TEST_F(VoiceMessages, GroupReleaseSkipsAPeerThatWentOffline)
{
    AddPeer(3001, QStringLiteral("alice"), 40001, 0, true);
    AddPeer(3002, QStringLiteral("bob"), 40002, 0, true);
    AddPeer(3003, QStringLiteral("carol"), 40003, 0, true);
    Run(FForm->ButtonGroupRecordVoice, Act::Press);
    {
        CriticalSectionGuard guard(g_PeersLock);
        // Bob goes inactive while the button is still held, after the recording started.
        g_Peers[3002].Active = 0;
    }
    // ListActivePeerNicknames is taken again at release: bob is not in it.
    Run(FForm->ButtonGroupRecordVoice, Act::Release);
    const QStringList queued = LogLines().filter(QStringLiteral("VOICE group message queued: "));
    ASSERT_EQ(queued.size(), 1);
    // The queued line ends with the file name and then the count, so ".wav to 2 peer(s)." shows
    // that bob was dropped.
    EXPECT_TRUE(queued[0].endsWith(QStringLiteral(".wav to 2 peer(s)."))) << queued[0].toStdString();
}

// Names tell nobody apart: every active entry is listed, also those whose
// names are equal or differ only in case, and the active check is the entry's.
TEST_F(VoiceMessages, EveryActiveEntryIsListedOnceWhateverItsName)
{
    AddPeer(4001, QStringLiteral("Alice"), 40001, 0, true);
    AddPeer(4002, QStringLiteral("alice"), 40002, 0, true);
    AddPeer(4003, QStringLiteral("bob"), 40003, 0, false);
    AddPeer(4004, QStringLiteral("Twin"), 40004, 0, true);
    AddPeer(4005, QStringLiteral("Twin"), 40005, 0, true);
    // An active entry with an empty name is absent from the expected list below, so it is not
    // listed.
    AddPeer(4006, QString(), 40006, 0, true);
    SendPeerList list;
    FForm->ListActivePeerNicknames(list);
    const SendPeerList expected = {{4001, QStringLiteral("Alice")},
                                   {4002, QStringLiteral("alice")},
                                   {4004, QStringLiteral("Twin")},
                                   {4005, QStringLiteral("Twin")}};
    // The list must hold the entries in UID order, each with its own name.
    EXPECT_EQ(list, expected);
    EXPECT_TRUE(FForm->IsPeerNameActive({4002, QStringLiteral("alice")}));
    EXPECT_FALSE(FForm->IsPeerNameActive({4003, QStringLiteral("bob")}));
    // The check needs the entry's own UID: 4999 has no entry, and neither 0 nor NaN matches any
    // entry, even with a listed name.
    EXPECT_FALSE(FForm->IsPeerNameActive({4999, QStringLiteral("Twin")})) << "a name without its entry";
    EXPECT_FALSE(FForm->IsPeerNameActive({0, QStringLiteral("Alice")}));
    EXPECT_FALSE(FForm->IsPeerNameActive({std::nan(""), QStringLiteral("Alice")}));
}

// Two people who chose one nickname: the peer button sends to the entry its
// panel shows, even while the first of the name is silent; the group button
// sends each active entry its own copy.
TEST_F(VoiceMessages, NamesakesEachGetTheirOwnVoiceMessage)
{
    AddPeer(5001, QStringLiteral("Twin"), 40011, 0, false);
    AddPeer(5002, QStringLiteral("Twin"), 40012, 0, true);
    OpenedPanel(5002, QStringLiteral("Twin"));
    Run(FForm->ButtonPeerRecordVoice, Act::Press);
    Run(FForm->ButtonPeerRecordVoice, Act::Release);
    EXPECT_TRUE(FMessages.isEmpty()) << FMessages.join('|').toStdString();
    EXPECT_EQ(LogLines().filter(QStringLiteral("VOICE message queued: ")).size(), 1);
    // Only 5002 was sent to, although 5001, the inactive entry with the same name, was added
    // first.
    EXPECT_EQ(SentToUids(), (std::vector<double>{5002}));

    // The panel of the silent one keeps the recording and says so.
    OpenedPanel(5001, QStringLiteral("Twin"));
    Run(FForm->ButtonPeerRecordVoice, Act::Press);
    Run(FForm->ButtonPeerRecordVoice, Act::Release);
    EXPECT_EQ(FMessages, QStringList{QStringLiteral("Peer is not active now.\r\nVoice message was saved locally but not sent.")});
    // Still only 5002: the second recording was kept locally and started no sender.
    EXPECT_EQ(SentToUids(), (std::vector<double>{5002}));

    {
        CriticalSectionGuard guard(g_SendLock);
        // The earlier send contexts are cleared so that the group check below sees only the
        // group's sends.
        g_SendContexts.clear();
    }
    {
        CriticalSectionGuard guard(g_PeersLock);
        // With 5001 active too, both namesakes are active for the group send.
        g_Peers[5001].Active = 1;
    }
    Run(FForm->ButtonGroupRecordVoice, Act::Press);
    Run(FForm->ButtonGroupRecordVoice, Act::Release);
    const QStringList queued = LogLines().filter(QStringLiteral("VOICE group message queued: "));
    ASSERT_EQ(queued.size(), 1);
    EXPECT_TRUE(queued[0].endsWith(QStringLiteral(".wav to 2 peer(s)."))) << queued[0].toStdString();
    EXPECT_EQ(SentToUids(), (std::vector<double>{5001, 5002}));
}

TEST_F(VoiceMessages, FailuresKeepTheirTexts)
{
    AddPeers();
    FRecorder->FailStart = true;
    // A failed start shows a box with the recorder's error after a CRLF, and writes a log line
    // with the same error.
    Run(FForm->ButtonPeerRecordVoice, Act::Press);
    EXPECT_EQ(FMessages, QStringList{QStringLiteral("Cannot start recording.\r\nno input here")});
    EXPECT_EQ(LogLines().filter(QStringLiteral("VOICE record start failed: no input here")).size(), 1);
    FMessages.clear();
    // The release after a failed start has no file to send and reports that; the recording flag
    // must stay cleared.
    Run(FForm->ButtonPeerRecordVoice, Act::Release);
    EXPECT_EQ(FMessages, QStringList{QStringLiteral("Voice file was not created.")});
    EXPECT_FALSE(FForm->FRecording);

    FMessages.clear();
    FRecorder->FailStart = false;
    // The fake now closes the file but reports "disk full", so the release must show the stop
    // error and queue nothing.
    FRecorder->FailSave = true;
    Run(FForm->ButtonPeerRecordVoice, Act::Press);
    Run(FForm->ButtonPeerRecordVoice, Act::Release);
    EXPECT_EQ(FMessages, QStringList{QStringLiteral("Cannot stop recording.\r\ndisk full")});
    EXPECT_EQ(LogLines().filter(QStringLiteral("VOICE record stop failed: disk full")).size(), 1);
    EXPECT_EQ(LogLines().filter(QStringLiteral("VOICE message queued")).size(), 0);
}

TEST_F(VoiceMessages, PlayTogglesAndSwitchesFiles)
{
    const QString a = FilesFolder() + QStringLiteral("a.wav");
    const QString b = FilesFolder() + QStringLiteral("b.wav");
    QDir().mkpath(FilesFolder());
    // Each file is opened and finished with no samples appended: a header-only WAV that the fake
    // player accepts.
    for (const QString& path : {a, b}) {
        WavWriter writer;
        std::string error;
        ASSERT_TRUE(writer.Open(path.toStdString(), kVoiceWavFormat, error));
        ASSERT_TRUE(writer.Finish(error));
    }
    QString error;
    EXPECT_TRUE(FForm->StartVoicePlayback(a, error));
    EXPECT_TRUE(FForm->FPlaying);
    // A different file while one plays replaces it: the player is asked for b, and b becomes the
    // playing file.
    EXPECT_TRUE(FForm->StartVoicePlayback(b, error)); // another file: stops the first, plays the second
    EXPECT_EQ(FForm->FPlayingFile, b);
    // The same file again stops it without a new Play call, so Played ends as {a, b}.
    EXPECT_TRUE(FForm->StartVoicePlayback(b, error));
    EXPECT_FALSE(FForm->FPlaying) << "a second play of the playing file stops it";
    EXPECT_FALSE(FPlayer->Open());
    EXPECT_EQ(FPlayer->Played, (QStringList{a, b}));

    // The fake would answer "not PCM", so "File not found." shows the window rejects a missing
    // file itself.
    EXPECT_FALSE(FForm->StartVoicePlayback(FilesFolder() + QStringLiteral("none.wav"), error));
    EXPECT_EQ(error, QStringLiteral("File not found."));
}

struct AutoPlayCase {
    const char* name;
    bool autoPlay;
    bool deepWork;
    bool plays;
};

// DeepWork blocks auto-play even when AutoPlayVoice is on.
const AutoPlayCase kAutoPlayCases[] = {
    {"OnPlays", true, false, true},
    {"OffDoesNotPlay", false, false, false},
    {"DeepWorkDoesNotPlay", true, true, false},
};

class AutoPlay : public VoiceMessages, public ::testing::WithParamInterface<AutoPlayCase> {};

TEST_P(AutoPlay, ArrivedVoiceFollowsTheSettings)
{
    // Arrived voice files are placed in a VOICE folder under FILES here.
    const QString path = FilesFolder() + QStringLiteral("VOICE/v.wav");
    QDir().mkpath(FilesFolder() + QStringLiteral("VOICE"));
    {
        WavWriter writer;
        std::string error;
        ASSERT_TRUE(writer.Open(path.toStdString(), kVoiceWavFormat, error));
    }
    {
        CriticalSectionGuard guard(g_SettingsLock);
        // Both settings are written under g_SettingsLock, since the window reads them from the
        // shared g_AppSettings.
        g_AppSettings.AutoPlayVoice = GetParam().autoPlay ? 1 : 0;
        g_AppSettings.DeepWork = GetParam().deepWork ? 1 : 0;
    }
    // The path arrives wrapped in a TextPayload, the form in which HandleVoiceAutoPlay takes it.
    FForm->HandleVoiceAutoPlay(std::make_unique<TextPayload>(path));
    EXPECT_EQ(FForm->FPlaying, GetParam().plays);
    EXPECT_EQ(FPlayer->Played.size(), GetParam().plays ? 1 : 0);
    if (GetParam().plays) {
        // The same file arriving again while it plays toggles it off.
        FForm->HandleVoiceAutoPlay(std::make_unique<TextPayload>(path));
        EXPECT_FALSE(FForm->FPlaying);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AutoPlay, ::testing::ValuesIn(kAutoPlayCases), testsupport::RowName{});

TEST_F(VoiceMessages, AutoPlayOfAFileThatIsNotPcmIsReported)
{
    const QString path = FilesFolder() + QStringLiteral("VOICE/x.wav");
    QDir().mkpath(FilesFolder() + QStringLiteral("VOICE"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // These 24 bytes are written as a file that the system player is expected to refuse.
    file.write("RIFF\x10\0\0\0WAVEjunkjunkjunk", 24);
    file.close();
    {
        CriticalSectionGuard guard(g_SettingsLock);
        g_AppSettings.AutoPlayVoice = 1;
        g_AppSettings.DeepWork = 0;
    }
    // The fake player is swapped for the system one, so that the real file check runs instead of
    // the fake's.
    FForm->SetVoiceDevices(FRecorder, std::shared_ptr<VoicePlayer>(MakeSystemVoicePlayer()));
    FForm->HandleVoiceAutoPlay(std::make_unique<TextPayload>(path));
    EXPECT_FALSE(FForm->FPlaying);
    EXPECT_EQ(LogLines().filter(QStringLiteral("VOICE auto-play failed: ")).size(), 1);
}

// With no sound server at all, the system recorder fails with the window's
// texts and leaves nothing open or behind.
TEST_F(VoiceMessages, NoSoundServerFailsTheRecordingCleanly)
{
    const QByteArray saved = qgetenv("PULSE_SERVER");
    // PULSE_SERVER points at a socket path that does not exist, so the system recorder cannot
    // reach a sound server.
    qputenv("PULSE_SERVER", "unix:/nonexistent/qvn-no-pulse");
    AddPeers();
    FForm->SetVoiceDevices(std::shared_ptr<VoiceRecorder>(MakeSystemVoiceRecorder()), FPlayer);
    Run(FForm->ButtonPeerRecordVoice, Act::Press);
    Run(FForm->ButtonPeerRecordVoice, Act::Release);
    // The variable is restored before any ASSERT, since a failing ASSERT returns early and would
    // leave it set for later tests.
    if (saved.isNull())
        qunsetenv("PULSE_SERVER");
    else
        qputenv("PULSE_SERVER", saved);
    // Two boxes are expected: the start failure on press, then "Voice file was not created." on
    // release.
    ASSERT_EQ(FMessages.size(), 2) << FMessages.join('|').toStdString();
    EXPECT_TRUE(FMessages[0].startsWith(QStringLiteral("Cannot start recording.\r\nAudio "))) << FMessages[0].toStdString();
    EXPECT_EQ(FMessages[1], QStringLiteral("Voice file was not created."));
    EXPECT_TRUE(Recordings().isEmpty());
    EXPECT_FALSE(FForm->FRecording);
    EXPECT_FALSE(FForm->FMciRecording);
}

} // namespace
