/*
 * Drives the node's settings panel through real mouse clicks and checks what each OK leaves
 * behind: the stored settings file, the in-memory globals, the sockets the operating system lists,
 * the crypto keys and the status log. The SettingsPanel fixture builds on PeerViewFixture. In its
 * start state the nickname is "Fixed Name", the download folder is writable and port questions are
 * answered yes. Helpers open the panel, click OK with the recorded messages and questions cleared,
 * and decode the stored record. ExpectInForce compares every place a port or the encryption
 * setting shows up. The read-only subclass remounts its data folder mid-test so that saves fail at
 * chosen points.
 */
#include "PeerViewFixture.h"
#include "support/PortBlocker.h"
#include "support/RowNames.h"
#include "core/NickNames.h"
#include "core/SettingsFile.h"
#include "transfer/IncomingTransfer.h"
#include "crypto/CryptoKeys.h"
#include "net/IdentityDatagrams.h"
#include "net/NetGlobals.h"
#include "net/SendSocket.h"
#include "net/UdpReceiverThread.h"
#include "platform/ScratchFolders.h"
#include "transfer/TransferRecords.h"
#include "ui/SettingsPanel.h"
#include "ui/TRadioGroup.h"

#include <QCheckBox>
#include <QDir>
#include <QDropEvent>
#include <QMimeData>
#include <QTableWidget>
#include <QLabel>
#include <QMessageBox>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <optional>
#include <regex>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using uitest::PeerViewFixture;

// What `ss` sees of this network namespace: is a UDP socket bound to the port?
bool UdpPortListed(int port)
{
    // Asks the `ss` tool for listening UDP sockets and collects its whole output. When the pipe
    // cannot be opened the answer is false, the same as for a port that nothing holds.
    FILE* pipe = popen("ss -uln 2>/dev/null", "r");
    if (!pipe)
        return false;
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    pclose(pipe);
    return std::regex_search(output, std::regex(":" + std::to_string(port) + "\\s"));
}

using testsupport::PortBlocker;

// Fixture shared by most tests here and by the parameterised RepairedStart suite. Each test starts
// with the settings panel hidden and the read and write ports at 57161 and 57297.
class SettingsPanel : public PeerViewFixture {
protected:
    // Runs after the base fixture, so FFolder and FForm exist before the download folder is made
    // under FFolder and written into the panel.
    void SetUp() override
    {
        PeerViewFixture::SetUp();
        FDownloads = QString::fromStdString(FFolder) + QStringLiteral("downloads");
        ASSERT_TRUE(QDir().mkpath(FDownloads));
        // A nickname that passes every check, so tests that are not about the nickname reach the
        // later steps of OK.
        FForm->EditNicName->setText(QStringLiteral("Fixed Name"));
        FForm->EditDownloadFolder->setText(FDownloads);
        // Port-restart questions are answered yes unless a test sets this to false, as the No test
        // does.
        FAnswerYes = true;
    }
    void TearDown() override
    {
        // Clears the hook that stands in for the folder picker before the base teardown destroys
        // the form and the captured locals that a lambda hook might reference.
        SetFolderPickerHook(nullptr);
        PeerViewFixture::TearDown();
        // Keys derived by an accepted pass phrase would otherwise outlive the test and make
        // IsCryptoKeyReady true in the next one.
        crypto::ClearCryptoKeys();
    }

    // The settings button toggles the panel, so it is clicked only while the panel is hidden. A
    // second call would close the panel again.
    void OpenPanel()
    {
        if (FForm->PanelSettings->isHidden())
            QTest::mouseClick(FForm->BitBtnSettings, Qt::LeftButton);
    }
    // Clears FMessages and FQuestions first, so each test sees only the boxes raised by this one
    // click on Apply.
    void ClickOK()
    {
        OpenPanel();
        FMessages.clear();
        FQuestions.clear();
        QTest::mouseClick(FForm->BitBtnApply, Qt::LeftButton);
    }
    // Virtual so the read-only subclass can read the file from its own mount instead of through
    // ReadBytes.
    virtual QByteArray StoredBytes() const { return ReadBytes("AppSettings.dat"); }
    // The decode result is an expectation and not an assertion. A missing or malformed file fails
    // the test but still returns a default-built record.
    AppSettingsRecord Stored() const
    {
        AppSettingsRecord stored;
        EXPECT_TRUE(DecodeAppSettings(StoredBytes(), stored));
        return stored;
    }
    // The port the shared sending socket is bound to, 0 without one.
    static int SendSocketPort()
    {
        // Zeroed so that a failed getsockname leaves nothing half-filled; the method returns 0 on
        // that path anyway.
        sockaddr_in address{};
        socklen_t length = sizeof address;
        // g_SendSocket is read once into fd, so the descriptor checked for a negative value is the
        // same one passed to getsockname.
        const int fd = g_SendSocket.load();
        if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return 0;
        // sin_port is in network byte order. ntohs gives the host-order number that the other port
        // values here use.
        return ntohs(address.sin_port);
    }
    // What the node announces, what it listens and sends on, and what it
    // stored all say the same ports and the same encryption.
    void ExpectInForce(int readPort, int writePort, bool encrypt, const char* phrase) const
    {
        // The stored record, the hello payload, the globals, the receiver's bound port, the `ss`
        // listing and the send socket's local port are all checked. A change that reached only
        // some of them fails here.
        const AppSettingsRecord stored = Stored();
        const AppSettingsRecord announced = CopyHelloSettings();
        EXPECT_EQ(announced.ReadPort, readPort) << "the read port in hellos";
        EXPECT_EQ(stored.ReadPort, readPort) << "the stored read port";
        EXPECT_EQ(g_ReadPort.load(), readPort);
        // An assertion, because the next line calls through the pointer.
        ASSERT_NE(FForm->ReceiverThread(), nullptr);
        EXPECT_EQ(FForm->ReceiverThread()->BoundPort(), readPort) << "the port the receiver listens on";
        EXPECT_TRUE(UdpPortListed(readPort));
        EXPECT_EQ(g_AppSettings.WritePort, writePort);
        EXPECT_EQ(stored.WritePort, writePort) << "the stored write port";
        EXPECT_EQ(g_WritePort.load(), writePort);
        EXPECT_EQ(SendSocketPort(), writePort) << "the port the sending socket is bound to";
        EXPECT_EQ(announced.Encrypt, encrypt ? 1 : 0) << "Encrypt in hellos";
        EXPECT_EQ(stored.Encrypt, encrypt ? 1 : 0) << "the stored Encrypt";
        EXPECT_EQ(crypto::IsCryptoKeyReady(), encrypt);
        // The phrase is compared only when encryption is on. With it off, callers pass an empty
        // string and the stored phrase is not looked at.
        if (encrypt) {
            EXPECT_EQ(QByteArray(stored.PassPhrase), QByteArray(phrase));
            // Checks that the keys in use were derived from this phrase, with the length argument
            // set to sixteen, the number of characters a phrase keeps.
            EXPECT_TRUE(crypto::CryptoKeysBelongTo(phrase, 16)) << "the keys in force are the stored phrase's";
        }
    }
    // Counts the log lines that OK writes only after a full apply. The tests use the count before
    // and after a click to tell success from refusal.
    int AppliedCount() const { return static_cast<int>(MemoLogLines().count(QStringLiteral("Settings applied."))); }
    // Both halves are needed: the settings panel takes Panel1's place, so open means settings
    // shown and Panel1 hidden.
    bool PanelOpen() const { return !FForm->PanelSettings->isHidden() && FForm->Panel1->isHidden(); }
    // Clicks only when the box differs from the wanted state, so calling it twice with the same
    // value does nothing the second time.
    void TickEncrypt(bool on)
    {
        if (FForm->CheckEncrypt->isChecked() != on)
            QTest::mouseClick(FForm->CheckEncrypt, Qt::LeftButton);
    }
    // A real click on the indexed button, so the group's own handlers run as they would for a
    // person.
    static void Pick(TRadioGroup* group, int index) { QTest::mouseClick(group->Button(index), Qt::LeftButton); }

    // Absolute path of the writable download folder made in SetUp. Tests reset the edit to this
    // after typing another folder.
    QString FDownloads;
};

// The same button opens and closes the panel, and each state shows exactly one of PanelSettings
// and Panel1.
TEST_F(SettingsPanel, SettingsButtonSwapsThePanelWithThePeerPanel)
{
    EXPECT_TRUE(FForm->PanelSettings->isHidden());
    EXPECT_FALSE(FForm->Panel1->isHidden());
    QTest::mouseClick(FForm->BitBtnSettings, Qt::LeftButton);
    EXPECT_TRUE(PanelOpen());
    QTest::mouseClick(FForm->BitBtnSettings, Qt::LeftButton);
    EXPECT_TRUE(FForm->PanelSettings->isHidden());
    EXPECT_FALSE(FForm->Panel1->isHidden());
}

TEST_F(SettingsPanel, NickNamesAcceptedAndRefused)
{
    // The refusal texts come from the core module, so the test follows them if their wording
    // changes.
    const QString tooShort = NickNameTooShortText();
    const QString refused = NickNameCharacterText();
    struct Row {
        const char* proves;
        QString typed;
        QString message; // empty: accepted
        QString stored;
    };
    // Trimming comes before the length check: " \tab  " trims to "ab" and is too short. Only
    // letters, digits, '-', '_' and space pass, and accepted names are cut to thirty characters.
    const Row rows[] = {
        {"two letters are too short", QStringLiteral("ab"), tooShort, {}},
        {"blanks do not count towards the length", QStringLiteral(" \tab  "), tooShort, {}},
        {"empty is too short", QString(), tooShort, {}},
        {"an exclamation mark is refused", QStringLiteral("stop!"), refused, {}},
        {"an accented letter is refused", QStringLiteral("Ren\u00E9e"), refused, {}},
        {"a letter outside Latin is refused", QStringLiteral("ab\u0141c"), refused, {}},
        {"a CJK character is refused", QStringLiteral("ab\u4E20"), refused, {}},
        {"three letters are accepted", QStringLiteral("abc"), {}, QStringLiteral("abc")},
        {"the set's other characters are accepted", QStringLiteral("A-b_9 z"), {}, QStringLiteral("A-b_9 z")},
        {"blanks around are trimmed", QStringLiteral("  Node 7  "), {}, QStringLiteral("Node 7")},
        {"forty characters are cut to thirty", QString(40, QLatin1Char('n')), {}, QString(30, QLatin1Char('n'))},
    };
    // The rows run in order on one form, so each row's "before" is whatever the last accepted row
    // stored.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.proves);
        // Read before the click, so a refused row can prove that the stored nickname did not
        // change.
        const QString before = FieldText(Stored().NickName);
        const int applied = AppliedCount();
        FForm->EditNicName->setText(row.typed);
        ClickOK();
        // An accepted name is stored, copied into g_AppSettings, logged as applied once, and
        // closes the panel.
        if (row.message.isEmpty()) {
            EXPECT_TRUE(FMessages.isEmpty()) << FMessages.join(QLatin1Char('|')).toStdString();
            EXPECT_EQ(FieldText(Stored().NickName), row.stored);
            EXPECT_EQ(FieldText(g_AppSettings.NickName), row.stored);
            EXPECT_EQ(AppliedCount(), applied + 1);
            EXPECT_TRUE(FForm->PanelSettings->isHidden());
        } else {
            // A refused name raises exactly one box, logs nothing as applied, and leaves the panel
            // open for another try.
            EXPECT_EQ(FMessages, QStringList{row.message});
            EXPECT_EQ(FieldText(Stored().NickName), before);
            EXPECT_EQ(AppliedCount(), applied);
            EXPECT_TRUE(PanelOpen());
        }
        // Whatever the outcome, the button and the panel end enabled, so a later OK can still be
        // clicked.
        EXPECT_TRUE(FForm->BitBtnApply->isEnabled());
        EXPECT_TRUE(FForm->PanelSettings->isEnabled());
    }
}

TEST_F(SettingsPanel, PassPhraseEditIsMaskedAndFollowsTheEncryptBox)
{
    EXPECT_EQ(FForm->EditPassPhrase->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(FForm->EditPassPhrase->isEnabled());
    TickEncrypt(true);
    EXPECT_TRUE(FForm->EditPassPhrase->isEnabled());
    TickEncrypt(false);
    EXPECT_FALSE(FForm->EditPassPhrase->isEnabled());
}

TEST_F(SettingsPanel, PassPhrasesAcceptedAndRefused)
{
    // The three refusal texts, in the order the checks run: length first, then the mix, then
    // printable ASCII.
    const QString tooShort = QStringLiteral("Passphrase must be 16+ latin characters.");
    const QString weak = QStringLiteral("Passphrase is too weak. Use a mix of upper, lower, digits, and symbols.");
    const QString printable = QStringLiteral("Passphrase may only use printable ASCII characters (space to '~').");
    struct Row {
        const char* proves;
        QString typed;
        QString message; // empty: accepted
        QByteArray stored;
    };
    // The mix is judged on the first sixteen characters only, so "abcdefghijklmnopQRS1" is weak
    // although its tail has upper case and a digit. Accepted phrases are trimmed and cut to
    // sixteen.
    const Row rows[] = {
        {"fifteen characters are too short", QStringLiteral("Abcdefghijklm1!"), tooShort, {}},
        {"sixteen lower-case letters are weak", QStringLiteral("abcdefghijklmnop"), weak, {}},
        {"one upper-case letter is still weak", QStringLiteral("Abcdefghijklmnop"), weak, {}},
        {"only the first sixteen are classified", QStringLiteral("abcdefghijklmnopQRS1"), weak, {}},
        {"a control character is refused", QStringLiteral("Abcdefgh\tjklmno1"), printable, {}},
        {"a non-ASCII letter is refused", QStringLiteral("Abcdefgh\u00E9jklmno1"), printable, {}},
        // The length and the mix are checked first, as for any phrase.
        {"a short phrase with a non-ASCII letter is too short", QStringLiteral("Abcd\u00E9fgh1"), tooShort, {}},
        {"fewer than sixteen with a character outside Latin-1 are too short", QStringLiteral("Abcdefgh\u4E20jklm1"),
         tooShort, {}},
        {"a weak phrase with a non-ASCII letter is weak", QStringLiteral("abcdefgh\u00E9jklmnop"), weak, {}},
        {"sixteen with a character outside Latin-1 are refused", QStringLiteral("Abcdefgh\u4E20jklmno1"), printable,
         {}},
        {"upper, lower and a digit are accepted", QStringLiteral("Abcdefghijklmno1"), {}, "Abcdefghijklmno1"},
        {"a symbol counts as the third kind", QStringLiteral("Abcdefghijklmno!"), {}, "Abcdefghijklmno!"},
        {"an inner space counts as the third kind", QStringLiteral("Abcdefg ijklmnop"), {}, "Abcdefg ijklmnop"},
        {"beyond sixteen is dropped", QStringLiteral("Xyzxyzxyzxyzxy9#tail"), {}, "Xyzxyzxyzxyzxy9#"},
        {"blanks around are trimmed", QStringLiteral("  Q~rstuvwxyzabc23  "), {}, "Q~rstuvwxyzabc23"},
    };
    // One tick serves every row, since OK leaves the box as it is.
    TickEncrypt(true);
    int attempt = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.proves);
        FForm->EditPassPhrase->setText(row.typed);
        // A new nickname each row shows whether OK saved it, which happens even when the phrase is
        // refused.
        const QString nick = QStringLiteral("Nick ") + QString::number(++attempt);
        FForm->EditNicName->setText(nick);
        const int applied = AppliedCount();
        // Every row clicks OK with a valid nickname, so any refusal comes from the pass phrase
        // alone.
        ClickOK();
        // The nickname is saved before the pass phrase is looked at.
        EXPECT_EQ(FieldText(Stored().NickName), nick);
        // An accepted phrase sets Encrypt to 1, stores the sixteen kept characters and makes the
        // keys ready.
        if (row.message.isEmpty()) {
            EXPECT_TRUE(FMessages.isEmpty()) << FMessages.join(QLatin1Char('|')).toStdString();
            const AppSettingsRecord stored = Stored();
            EXPECT_EQ(stored.Encrypt, 1);
            EXPECT_EQ(QByteArray(stored.PassPhrase), row.stored);
            EXPECT_TRUE(crypto::IsCryptoKeyReady());
            EXPECT_EQ(AppliedCount(), applied + 1);
        } else {
            EXPECT_EQ(FMessages, QStringList{row.message});
            // A refused phrase raises one box and is not counted as applied, although the nickname
            // above was still stored.
            EXPECT_EQ(AppliedCount(), applied);
        }
    }
    // Nothing of a pass phrase reaches the status lines.
    for (const Row& row : rows)
        EXPECT_FALSE(FForm->MemoLog->toPlainText().contains(row.typed.trimmed().left(16)));
}

// Starts from keys that really exist, so the check that they are gone after unticking means
// something.
TEST_F(SettingsPanel, UntickingEncryptStoresNoPassPhraseAndLeavesNoKeys)
{
    TickEncrypt(true);
    FForm->EditPassPhrase->setText(QStringLiteral("Abcdefghijklmno1"));
    ClickOK();
    ASSERT_TRUE(crypto::IsCryptoKeyReady());
    TickEncrypt(false);
    ClickOK();
    EXPECT_TRUE(FMessages.isEmpty());
    const AppSettingsRecord stored = Stored();
    EXPECT_EQ(stored.Encrypt, 0);
    // Seventeen bytes cover the sixteen phrase characters and the byte after them. All must be
    // zero once encryption is off.
    EXPECT_EQ(QByteArray(stored.PassPhrase, 17), QByteArray(17, '\0'));
    EXPECT_FALSE(crypto::IsCryptoKeyReady());
}

TEST_F(SettingsPanel, OKStoresEveryFieldOfThePanel)
{
    // Index 4 is stored as SendSpeed 5, one more than the button index; index 0 becomes 1 in the
    // No test below.
    Pick(FForm->RadioSendSpeed, 4);
    QTest::mouseClick(FForm->CheckDeepWork, Qt::LeftButton);
    QTest::mouseClick(FForm->CheckAutoPlayVoice, Qt::LeftButton);
    QTest::mouseClick(FForm->CheckEnableDiscovery, Qt::LeftButton);
    // Blanks on both sides of the folder are trimmed before it is checked and stored.
    FForm->EditDownloadFolder->setText(QStringLiteral("  ") + FDownloads + QStringLiteral(" "));
    ClickOK();
    EXPECT_TRUE(FMessages.isEmpty()) << FMessages.join(QLatin1Char('|')).toStdString();
    const AppSettingsRecord stored = Stored();
    EXPECT_EQ(FieldText(stored.NickName), QStringLiteral("Fixed Name"));
    EXPECT_EQ(stored.SendSpeed, 5);
    EXPECT_EQ(stored.DeepWork, 1);
    EXPECT_EQ(stored.AutoPlayVoice, 1);
    EXPECT_EQ(stored.Discovery, 1);
    EXPECT_EQ(FieldText(stored.DownloadFolder), FDownloads);
    // No port button was picked, so both ports keep the fixture's values.
    EXPECT_EQ(stored.ReadPort, 57161);
    EXPECT_EQ(stored.WritePort, 57297);
    EXPECT_EQ(stored.Uid, kOwnUid);
    // With no port change OK never asks the restart question.
    EXPECT_TRUE(FQuestions.isEmpty()); // no port changed
}

TEST_F(SettingsPanel, DownloadFolderMustBeWritable)
{
    // A folder that does not exist counts as not writable, and OK refuses with no setting applied.
    FForm->EditDownloadFolder->setText(QString::fromStdString(FFolder) + QStringLiteral("no/such/folder"));
    ClickOK();
    EXPECT_EQ(FMessages, QStringList{QStringLiteral("Cannot save settings: selected folder is not writable.")});
    EXPECT_TRUE(PanelOpen());
    EXPECT_EQ(AppliedCount(), 0);
}

TEST_F(SettingsPanel, FolderPickerFillsTheEditOnlyWithAWritableFolder)
{
    QStringList asked;
    QString answer;
    // The hook receives the caption and start folder the picker would show. Its return value is
    // the choice, and an empty string stands for cancel.
    SetFolderPickerHook([&](const QString& caption, const QString& start) {
        asked << caption << start;
        return answer;
    });
    const QString other = QString::fromStdString(FFolder) + QStringLiteral("other");
    ASSERT_TRUE(QDir().mkpath(other));
    struct Row {
        const char* proves;
        QString picked;
        QString editAfter;
        QStringList messages;
    };
    // Three outcomes: cancel keeps the edit, an unwritable choice keeps it and says so, and only a
    // writable one replaces it.
    const Row rows[] = {
        {"cancelled picker changes nothing", QString(), FDownloads, {}},
        {"not writable keeps the text", QString::fromStdString(FFolder) + QStringLiteral("missing"), FDownloads,
         {QStringLiteral("Folder is not writable. Please choose another one.")}},
        {"a writable folder goes into the edit", other, other, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.proves);
        FForm->EditDownloadFolder->setText(FDownloads);
        FMessages.clear();
        asked.clear();
        answer = row.picked;
        QTest::mouseClick(FForm->BitBtnChangeDownloadFolder, Qt::LeftButton);
        // The picker always opens at the folder currently in the edit.
        EXPECT_EQ(asked, (QStringList{QStringLiteral("Select Default Download Folder"), FDownloads}));
        EXPECT_EQ(FForm->EditDownloadFolder->text(), row.editAfter);
        EXPECT_EQ(FMessages, row.messages);
    }
    // Nothing is stored until OK.
    EXPECT_EQ(FieldText(Stored().DownloadFolder), FDownloads);
}

TEST_F(SettingsPanel, CancelPutsBackThreeControlsAndStoresNothing)
{
    // The raw file bytes are kept, so any write at all during Cancel would show, not just a
    // changed field.
    const QByteArray before = ReadBytes("AppSettings.dat");
    OpenPanel();
    FForm->EditNicName->setText(QStringLiteral("Typed Name"));
    Pick(FForm->RadioSendSpeed, 0);
    QTest::mouseClick(FForm->CheckDeepWork, Qt::LeftButton);
    QTest::mouseClick(FForm->CheckEnableDiscovery, Qt::LeftButton);
    QTest::mouseClick(FForm->BitBtnCancel, Qt::LeftButton);
    // Cancel restores the send speed group to index 2 and unticks both boxes. The nickname edit
    // keeps what was typed; only these three controls are put back.
    EXPECT_EQ(FForm->RadioSendSpeed->ItemIndex(), 2);
    EXPECT_FALSE(FForm->CheckDeepWork->isChecked());
    EXPECT_FALSE(FForm->CheckEnableDiscovery->isChecked());
    EXPECT_EQ(FForm->EditNicName->text(), QStringLiteral("Typed Name"));
    EXPECT_EQ(ReadBytes("AppSettings.dat"), before);
    EXPECT_TRUE(FForm->PanelSettings->isHidden());
    EXPECT_FALSE(FForm->Panel1->isHidden());
}

TEST_F(SettingsPanel, NodeStoppedByABadNicknameGetsItsThreadsOnceOKFixesIt)
{
    // The fixture leaves the node without a receiver or discovery thread, as after a start that
    // stopped at the nickname check.
    ASSERT_EQ(FForm->ReceiverThread(), nullptr);
    ASSERT_EQ(g_DiscoveryThread, nullptr);
    EXPECT_FALSE(UdpPortListed(57161));
    // Discovery is ticked before the first OK, so the repaired start also launches the discovery
    // thread.
    QTest::mouseClick(FForm->CheckEnableDiscovery, Qt::LeftButton);
    ClickOK();
    EXPECT_TRUE(FMessages.isEmpty()) << FMessages.join(QLatin1Char('|')).toStdString();
    ASSERT_NE(FForm->ReceiverThread(), nullptr);
    EXPECT_EQ(FForm->ReceiverThread()->BoundPort(), 57161);
    EXPECT_TRUE(UdpPortListed(57161));
    EXPECT_NE(g_DiscoveryThread, nullptr);
    EXPECT_TRUE(MemoLogLines().contains(QStringLiteral("Receiver thread started")));
    EXPECT_EQ(AppliedCount(), 1);

    // A second OK finds the receiver running and starts nothing new.
    TUdpReceiverThread* receiver = FForm->ReceiverThread();
    // The same pointer after a second OK shows that the running receiver is kept and not replaced.
    ClickOK();
    EXPECT_EQ(FForm->ReceiverThread(), receiver);
}

// A start that stopped at the nickname check and is repaired by OK says what
// a start says, in the order a start says it; with a read-port change too.
struct RepairedStartRow {
    // Row name used by RowName to label each instance.
    const char* name;
    // Button index in the read-port group. Index 2 gives 57163, as the second row's port line
    // shows.
    int readPortItem; // -1: unchanged
    const char* usingPorts;
};
using testsupport::PrintTo;
// Two starts repaired by OK, one keeping the read port and one changing it, so the ports line must
// show the new read port.
const RepairedStartRow kRepairedStartRows[] = {
    {"no port changed", -1, "Using ports: Read=57161, Send=57297"},
    {"the read port changed", 2, "Using ports: Read=57163, Send=57297"},
};

// Reuses the whole SettingsPanel fixture and adds one RepairedStartRow per instance.
class RepairedStart : public SettingsPanel, public testing::WithParamInterface<RepairedStartRow> {};

TEST_P(RepairedStart, LogsTheStartUpLinesInStartUpOrder)
{
    const RepairedStartRow& row = GetParam();
    ASSERT_EQ(FForm->ReceiverThread(), nullptr);
    // Picked before the first OK, so the repaired start binds straight to the new port.
    if (row.readPortItem >= 0)
        Pick(FForm->RadioReadPort, row.readPortItem);
    ClickOK();
    EXPECT_TRUE(FMessages.isEmpty()) << FMessages.join(QLatin1Char('|')).toStdString();
    ASSERT_NE(FForm->ReceiverThread(), nullptr);
    const QStringList lines = MemoLogLines();
    const std::string shown = lines.join(QLatin1Char('|')).toStdString();
    // Positions in the log. The welcome line must come first, the ports line right after it, and
    // the receiver line between that and "Settings applied.".
    const qsizetype welcome = lines.indexOf(QStringLiteral("Welcome, Fixed Name"));
    const qsizetype ports = lines.indexOf(QString::fromUtf8(row.usingPorts));
    const qsizetype started = lines.indexOf(QStringLiteral("Receiver thread started"));
    ASSERT_GE(welcome, 0) << shown;
    // Directly after, not just later: nothing may be logged between the welcome and the ports
    // line.
    EXPECT_EQ(ports, welcome + 1) << shown;
    EXPECT_GT(started, ports) << shown;
    EXPECT_LT(started, lines.indexOf(QStringLiteral("Settings applied."))) << shown;
    // Each start-up line appears once, so the repair does not also write the lines a normal start
    // would have added.
    EXPECT_EQ(lines.count(QStringLiteral("Welcome, Fixed Name")), 1) << shown;
    EXPECT_EQ(lines.count(QStringLiteral("Receiver thread started")), 1) << shown;
}

// RowName gives each instance a readable name from its row.
INSTANTIATE_TEST_SUITE_P(Table, RepairedStart, testing::ValuesIn(kRepairedStartRows), testsupport::RowName{});

// The repair runs the start-up's own last steps: the files received in an
// earlier run are listed, and the window takes dropped files.
TEST_F(SettingsPanel, RepairedStartUpListsEarlierReceivedFilesAndAcceptsDrops)
{
    // A record of a file from an earlier run, written to the received-files list before OK, so
    // only the repaired start-up can put it in the grid.
    IncomingTransfer earlier;
    earlier.FileID = 4242.0;
    earlier.FileName = QStringLiteral("earlier-report.pdf");
    earlier.FileSize = 1234;
    earlier.SenderNick = QStringLiteral("bob");
    ASSERT_TRUE(AppendReceivedFile(earlier));
    // Scans every cell of the file grid, since the test does not depend on which column shows the
    // name.
    auto listed = [this] {
        const QTableWidget* grid = FForm->StringGridFiles;
        for (int row = 0; row < grid->rowCount(); ++row)
            for (int column = 0; column < grid->columnCount(); ++column)
                if (const QTableWidgetItem* item = grid->item(row, column);
                    item && item->text() == QStringLiteral("earlier-report.pdf"))
                    return true;
        return false;
    };
    const QString dropped = QString::fromStdString(Path("dropped.bin"));
    WriteBytes("dropped.bin", QByteArray(8, 'd'));
    // MIME data holding one local file URL, shared by the drag-enter and the drop event.
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(dropped)});
    QWidget* memo = FForm->MemoInput->viewport();
    // Sends a synthetic drag-enter to the memo's viewport and reports whether it was accepted.
    auto dragEnterAccepted = [&] {
        QDragEnterEvent enter(memo->rect().center(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(memo, &enter);
        return enter.isAccepted();
    };
    // Before OK the start-up tail has not run: no earlier files listed and the window refuses
    // drops.
    ASSERT_FALSE(FForm->StartUpTailDone());
    EXPECT_FALSE(listed());
    EXPECT_FALSE(FForm->acceptDrops()) << "a stopped start takes no drops";

    ClickOK();
    EXPECT_TRUE(FMessages.isEmpty()) << FMessages.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(FForm->StartUpTailDone());
    EXPECT_TRUE(listed()) << "the earlier received file is in the grid";
    EXPECT_TRUE(FForm->acceptDrops());
    // Asserted, because the next line calls through the timer pointer.
    ASSERT_NE(FForm->FDropPollTimer, nullptr);
    EXPECT_TRUE(FForm->FDropPollTimer->isActive());
    EXPECT_TRUE(MemoLogLines().contains(QStringLiteral("Welcome, Fixed Name")));

    // A drop goes to the send queue, which finds no active peer here. The
    // memo is brought to the middle of the screen, where the hit test finds it.
    FForm->show();
    // Lets the window be shown and laid out before the positions used below are read.
    QCoreApplication::processEvents();
    // Moves the window by the distance from the memo's centre to the screen's centre, so that
    // point is on screen.
    FForm->move(FForm->pos() + QGuiApplication::primaryScreen()->geometry().center()
                - memo->mapToGlobal(memo->rect().center()));
    QCoreApplication::processEvents();
    // Confirms that no other window covers the memo, since the drop handling relies on a hit test
    // at this point.
    ASSERT_EQ(QApplication::widgetAt(memo->mapToGlobal(memo->rect().center())), memo);
    ASSERT_TRUE(dragEnterAccepted());
    // Dropped at the same centre point the drag-enter used.
    QDropEvent drop(QPointF(memo->rect().center()), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(memo, &drop);
    EXPECT_TRUE(drop.isAccepted());
    // Delivers the queued call the drop posted, so the send-queue attempt and its message happen
    // before the check.
    QCoreApplication::sendPostedEvents(FForm.get(), QEvent::MetaCall);
    EXPECT_EQ(FMessages, QStringList{QStringLiteral("No active peers to send the file(s).")});

    // The caption carries the nickname that OK stored.
    EXPECT_EQ(FForm->windowTitle(), QStringLiteral("Quilvane Node: 123456789 : Fixed Name"));
}

// While the settings panel hides Panel1 the peer panel stays open inside it,
// and its conversation and status go on following the chat log and the table.
TEST_F(SettingsPanel, PeerConversationRefreshesWhileSettingsHidePanel1)
{
    // Peer id used as the key into g_Peers, both when adding the peer and when marking it
    // inactive.
    constexpr double kPeer = 5150.0;
    AddPeer(kPeer, QStringLiteral("carol"), 47350, 0, true);
    FForm->UpdatePeerGrid();
    QTableWidget* grid = FForm->PeerGrid;
    // Presses on the centre of the first grid cell, which opens that peer's panel.
    FForm->PeerGridMouseDown(grid->visualRect(grid->model()->index(0, 0)).center());
    ASSERT_TRUE(FForm->PeerPanelOpen());
    OpenPanel();
    ASSERT_TRUE(FForm->Panel1->isHidden());
    EXPECT_TRUE(FForm->PeerPanelOpen());

    {
        // g_MessageLog is shared, so the push is done under its lock; the guard is released at the
        // closing brace, before the refresh is posted.
        CriticalSectionGuard guard(g_MessageLogLock);
        g_MessageLog.push_front(QStringLiteral("2026-03-02 09:15:02 [carol]:\r\nwhile the settings are open\r\n"));
    }
    // Posts the chat-refresh message and then delivers it at once, so the peer history updates
    // while Panel1 is hidden.
    PostToWindow(FForm.get(), WM_CHAT_REFRESH, 0);
    QCoreApplication::sendPostedEvents(FForm.get());
    EXPECT_TRUE(FForm->PeerHistory->toPlainText().contains(QStringLiteral("while the settings are open")));

    {
        CriticalSectionGuard guard(g_PeersLock);
        // Under g_PeersLock, as for the message log. Setting Active to 0 is what the refresh then
        // shows as INACTIVE.
        g_Peers[kPeer].Active = 0;
    }
    PostToWindow(FForm.get(), WM_PEERS_REFRESH, 0);
    QCoreApplication::sendPostedEvents(FForm.get());
    // The status label follows the peer table even while the settings panel covers the peer view.
    EXPECT_EQ(FForm->LabelPeerStatus->text(), QStringLiteral("INACTIVE"));

    // Back from the settings the panel shows the same, without a refresh.
    QTest::mouseClick(FForm->BitBtnCancel, Qt::LeftButton);
    // Cancel hides the settings and shows Panel1 again, with the peer panel's content unchanged
    // and no refresh posted.
    EXPECT_TRUE(FForm->PeerPanelOpen());
    EXPECT_TRUE(FForm->PeerHistory->toPlainText().contains(QStringLiteral("while the settings are open")));
}

// A nickname changed by OK is in the caption at once.
TEST_F(SettingsPanel, CaptionFollowsTheNicknameThatOKStores)
{
    ClickOK();
    EXPECT_EQ(FForm->windowTitle(), QStringLiteral("Quilvane Node: 123456789 : Fixed Name"));
    // Blanks around are trimmed before the name reaches the title, as they are for the stored
    // name.
    FForm->EditNicName->setText(QStringLiteral("  Renamed_Node-2  "));
    ClickOK();
    EXPECT_EQ(FForm->windowTitle(), QStringLiteral("Quilvane Node: 123456789 : Renamed_Node-2"));
}

TEST_F(SettingsPanel, DiscoveryTickedOnARunningNodeWaitsForTheNextStart)
{
    // The first OK starts the receiver with discovery off, so the second OK meets a running node.
    ClickOK(); // the receiver now runs, discovery is off
    ASSERT_NE(FForm->ReceiverThread(), nullptr);
    QTest::mouseClick(FForm->CheckEnableDiscovery, Qt::LeftButton);
    ClickOK();
    EXPECT_EQ(Stored().Discovery, 1);
    // Discovery is stored as on, but no thread is started while the receiver is already running.
    EXPECT_EQ(g_DiscoveryThread, nullptr);
}

TEST_F(SettingsPanel, WritePortChangeRebindsTheSendSocketOnly)
{
    ClickOK();
    TUdpReceiverThread* receiver = FForm->ReceiverThread();
    ASSERT_TRUE(UdpPortListed(57297));
    // Index 1 in the write-port group gives 57298, one above the default.
    Pick(FForm->RadioWritePort, 1);
    ClickOK();
    // A write-port change asks the restart question once as well.
    EXPECT_EQ(FQuestions.size(), 1);
    EXPECT_TRUE(FMessages.isEmpty()) << FMessages.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(g_WritePort.load(), 57298);
    EXPECT_EQ(Stored().WritePort, 57298);
    EXPECT_TRUE(UdpPortListed(57298));
    // The old port is released, and the receiver pointer check shows the read side was left alone.
    EXPECT_FALSE(UdpPortListed(57297));
    EXPECT_EQ(FForm->ReceiverThread(), receiver);
    EXPECT_TRUE(MemoLogLines().contains(QStringLiteral("Send port changed: reinitializing socket...")));
    EXPECT_EQ(AppliedCount(), 2);
}

// The question a person meets: the real box, not the test's answer to it.
TEST_F(SettingsPanel, PortRestartQuestionIsAWarningWithYesAndNo)
{
    // Starts the receiver first, so a read-port change has a running listener to restart.
    ClickOK();
    const int readPort = FForm->ReceiverThread()->BoundPort();
    // Removes the fixture's answer hook, so OK shows a real QMessageBox.
    SetConfirmHook(nullptr);
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString text;
    QMessageBox::StandardButtons buttons;
    // The box blocks in its own event loop, and this timer runs inside that loop every 10 ms until
    // a modal QMessageBox is active.
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // Any other active modal widget, or none, is skipped until the next tick.
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr)
            return;
        poll.stop();
        icon = box->icon();
        text = box->text();
        buttons = box->standardButtons();
        // Stops polling first so the handler runs once, copies what the box shows, then answers No
        // as a person would.
        box->button(QMessageBox::No)->click();
    });
    poll.start();
    Pick(FForm->RadioReadPort, 1);
    ClickOK();
    EXPECT_EQ(icon, QMessageBox::Warning);
    EXPECT_EQ(text, QStringLiteral("Restart listener now? The current work will be interrupted! File transfers in "
                                   "progress may fail."));
    EXPECT_EQ(buttons, QMessageBox::Yes | QMessageBox::No);
    // No leaves the receiver on its old port.
    EXPECT_EQ(FForm->ReceiverThread()->BoundPort(), readPort) << "No keeps the port";
}

TEST_F(SettingsPanel, ReadPortChangeRestartsTheReceiverOnTheNewPort)
{
    ClickOK();
    ASSERT_TRUE(UdpPortListed(57161));
    // Index 2 gives 57163. The question is asked once, and the restart releases 57161.
    Pick(FForm->RadioReadPort, 2);
    ClickOK();
    EXPECT_EQ(FQuestions,
              QStringList{QStringLiteral(
                  "Restart listener now? The current work will be interrupted! File transfers in progress may fail.")});
    EXPECT_TRUE(FMessages.isEmpty()) << FMessages.join(QLatin1Char('|')).toStdString();
    ASSERT_NE(FForm->ReceiverThread(), nullptr);
    EXPECT_EQ(FForm->ReceiverThread()->BoundPort(), 57163);
    EXPECT_TRUE(UdpPortListed(57163));
    EXPECT_FALSE(UdpPortListed(57161));
    EXPECT_EQ(g_ReadPort.load(), 57163);
    EXPECT_EQ(Stored().ReadPort, 57163);
    const QStringList lines = MemoLogLines();
    // A read-port change logs its own line and the receiver restart line.
    EXPECT_TRUE(lines.contains(QStringLiteral("Receive port changed: restarting thread...")));
    EXPECT_TRUE(lines.contains(QStringLiteral("Restarting UDP receiver thread...")));
    EXPECT_EQ(AppliedCount(), 2);
}

TEST_F(SettingsPanel, PortChangeAnsweredNoKeepsBothPortsAndStoresTheRest)
{
    ClickOK();
    TUdpReceiverThread* receiver = FForm->ReceiverThread();
    // Every question in this test gets No from here on.
    FAnswerYes = false;
    Pick(FForm->RadioReadPort, 1);
    // A second change that needs no question, to show that No blocks only the ports.
    Pick(FForm->RadioSendSpeed, 0);
    ClickOK();
    EXPECT_EQ(FQuestions.size(), 1);
    EXPECT_EQ(g_ReadPort.load(), 57161);
    EXPECT_EQ(g_WritePort.load(), 57297);
    const AppSettingsRecord stored = Stored();
    EXPECT_EQ(stored.ReadPort, 57161);
    EXPECT_EQ(stored.WritePort, 57297);
    // Index 0 is stored as 1, so the send speed was saved although the port change was refused.
    EXPECT_EQ(stored.SendSpeed, 1);
    EXPECT_EQ(FForm->ReceiverThread(), receiver);
    EXPECT_TRUE(UdpPortListed(57161));
    // Nothing was bound on the refused read port.
    EXPECT_FALSE(UdpPortListed(57162));
    EXPECT_EQ(AppliedCount(), 2);
}

TEST_F(SettingsPanel, PortThatCannotBeBoundIsReportedAndTheOldPortsStayInForce)
{
    ClickOK();
    // Each row holds a port with another socket while OK tries to move to it.
    struct Row {
        const char* proves;
        TRadioGroup* group;
        int index;
        std::uint16_t port;
        QString message;
    };
    // The write port of the first row stays picked: the second OK moves it
    // (it is free by then) and must move it back when the read port fails.
    const Row rows[] = {
        {"a taken write port", FForm->RadioWritePort, 2, 57299,
         QStringLiteral("Failed to open the send socket on port 57299.")},
        {"a taken read port", FForm->RadioReadPort, 1, 57162,
         QStringLiteral("Failed to restart the receiver on port 57162.")},
    };
    // One PortBlocker per row, destroyed at the end of the iteration, so the port taken in the
    // first row is free in the second.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.proves);
        PortBlocker blocker(row.port);
        ASSERT_TRUE(blocker.Bound());
        const int applied = AppliedCount();
        // The first row picks write index 2 (57299); the second picks read index 1 (57162) while
        // write index 2 is still picked.
        Pick(row.group, row.index);
        ClickOK();
        EXPECT_EQ(FQuestions.size(), 1);
        EXPECT_EQ(FMessages, QStringList{row.message});
        EXPECT_EQ(AppliedCount(), applied);
        EXPECT_TRUE(PanelOpen());
        // After each failure every view of the ports and encryption still shows the old values,
        // and the panel stays open with no apply counted.
        ExpectInForce(57161, 57297, false, "");
        // The ports of the other groups' index 1 and 2 must not have been bound by the failed
        // attempt.
        EXPECT_FALSE(UdpPortListed(57298));
        EXPECT_FALSE(UdpPortListed(57163));
    }
    EXPECT_FALSE(UdpPortListed(57299)) << "nothing of ours on the new write port";
    EXPECT_FALSE(UdpPortListed(57162)) << "nothing of ours on the new read port";
    // With the ports free again, the retried OK applies both.
    ClickOK();
    // With both blockers gone, the same pending picks apply: read 57162 and write 57299, after one
    // question.
    EXPECT_TRUE(FMessages.isEmpty()) << FMessages.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(FQuestions.size(), 1);
    ExpectInForce(57162, 57299, false, "");
    EXPECT_FALSE(UdpPortListed(57161));
    EXPECT_FALSE(UdpPortListed(57297));
    EXPECT_TRUE(MemoLogLines().contains(QStringLiteral("Settings applied.")));
}

TEST_F(SettingsPanel, FailedCheckAfterAPortAndPassPhraseChangeLeavesEverythingAsItWas)
{
    // Each failing OK must leave ports, encryption, keys and folder as they were, and the retry
    // with good input must apply all of it.
    const QString tooShort = QStringLiteral("Passphrase must be 16+ latin characters.");
    const QString weak = QStringLiteral("Passphrase is too weak. Use a mix of upper, lower, digits, and symbols.");
    const QString printable = QStringLiteral("Passphrase may only use printable ASCII characters (space to '~').");
    const QString folder = QStringLiteral("Cannot save settings: selected folder is not writable.");
    const QString missing = QString::fromStdString(FFolder) + QStringLiteral("no/such/folder");
    struct Row {
        const char* proves;
        // Read goes to 57161 plus this, write to 57297 plus this, and it always differs from the
        // current read port.
        int portIndex;        // both radio groups move to it
        QString goodPhrase;   // what the retried OK applies
        QString badPhrase;    // empty: the first OK types the good phrase too
        bool badFolder;       // the first OK names a folder that is not writable
        // An unbound port number for a PortBlocker to hold during the first OK.
        std::uint16_t taken;  // a port another program holds during the first OK; 0 none
        QString message;
        // True only for the port rows: their failure comes after the key was derived, so one
        // derivation is counted although nothing applies.
        bool derivesOnFailure;
    };
    // The first row starts from Encrypt off, so a half-applied OK would show.
    const Row rows[] = {
        {"a read port taken by another program", 1, QStringLiteral("Klmnopqrstuvwx5%"), {}, false, 57162,
         QStringLiteral("Failed to restart the receiver on port 57162."), true},
        {"a folder that is not writable", 2, QStringLiteral("Abcdefghijklmno1"), {}, true, 0, folder, false},
        {"a pass phrase that is too short", 0, QStringLiteral("Qrstuvwxyzabcd2!"), QStringLiteral("Abcdefghijklm1!"),
         false, 0, tooShort, false},
        {"a pass phrase that is too weak", 1, QStringLiteral("Zyxwvutsrqponm3#"), QStringLiteral("abcdefghijklmnop"),
         false, 0, weak, false},
        {"a pass phrase with a control character", 2, QStringLiteral("Mnopqrstuvwxyz4$"),
         QStringLiteral("Abcdefgh\tjklmno1"), false, 0, printable, false},
        {"a write port taken by another program", 0, QStringLiteral("Stuvwxyzabcdef6&"), {}, false, 57297,
         QStringLiteral("Failed to open the send socket on port 57297."), true},
    };
    // The first OK starts the node with encryption off, which the state variables below start
    // from.
    ClickOK();
    ASSERT_TRUE(FMessages.isEmpty()) << FMessages.join(QLatin1Char('|')).toStdString();
    int readPort = 57161;
    int writePort = 57297;
    bool encrypt = false;
    QByteArray phrase;
    // readPort, writePort, encrypt and phrase carry what is in force from one row to the next, so
    // each row checks against the last retry's result.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.proves);
        const int applied = AppliedCount();
        Pick(FForm->RadioReadPort, row.portIndex);
        Pick(FForm->RadioWritePort, row.portIndex);
        // Guards that every row really moves the ports; a row picking the current port would not
        // show a rollback.
        ASSERT_NE(57161 + row.portIndex, readPort);
        TickEncrypt(true);
        // Rows without a bad phrase type the good one, so their failure comes from the folder or a
        // taken port.
        FForm->EditPassPhrase->setText(row.badPhrase.isEmpty() ? row.goodPhrase : row.badPhrase);
        if (row.badFolder)
            FForm->EditDownloadFolder->setText(missing);

        {
            // Optional, so rows with no taken port build no blocker. The inner braces end the
            // blocker before the lines that check the port is free.
            std::optional<PortBlocker> blocker;
            if (row.taken != 0) {
                blocker.emplace(row.taken);
                ASSERT_TRUE(blocker->Bound());
            }
            // Derivations are counted as a difference, since earlier OKs have already raised the
            // total.
            const std::uint64_t before = crypto::CryptoKeyDerivationCount();
            ClickOK();
            EXPECT_EQ(FMessages, QStringList{row.message});
            // Only a port that cannot be bound comes after the question.
            EXPECT_EQ(FQuestions.size(), row.taken != 0 ? 1 : 0);
            EXPECT_EQ(AppliedCount(), applied);
            EXPECT_TRUE(PanelOpen());
            // Folder and phrase refusals stop before any key derivation, while port failures come
            // after one.
            EXPECT_EQ(crypto::CryptoKeyDerivationCount() - before, row.derivesOnFailure ? 1u : 0u);
            // Everything in force still matches the previous row's values.
            ExpectInForce(readPort, writePort, encrypt, phrase.constData());
            EXPECT_EQ(g_AppSettings.Encrypt, encrypt ? 1 : 0) << "Encrypt in memory";
            EXPECT_EQ(FieldText(g_AppSettings.DownloadFolder), FDownloads);
        }
        // Nothing of ours listens on the new ports (the blocker is gone).
        EXPECT_FALSE(UdpPortListed(57161 + row.portIndex));
        // The new write port is free as well, so the failed attempt released any socket it opened.
        EXPECT_FALSE(UdpPortListed(57297 + row.portIndex));

        // The retried OK sees the change still pending and applies it whole.
        FForm->EditDownloadFolder->setText(FDownloads);
        FForm->EditPassPhrase->setText(row.goodPhrase);
        const std::uint64_t beforeRetry = crypto::CryptoKeyDerivationCount();
        ClickOK();
        EXPECT_TRUE(FMessages.isEmpty()) << FMessages.join(QLatin1Char('|')).toStdString();
        EXPECT_EQ(FQuestions.size(), 1);
        EXPECT_EQ(AppliedCount(), applied + 1);
        // The retry derives the key for its phrase once, whether or not the failed attempt derived
        // one.
        EXPECT_EQ(crypto::CryptoKeyDerivationCount() - beforeRetry, 1u) << "a new pass phrase is derived once";
        // Record what is now in force for the next row's checks.
        readPort = 57161 + row.portIndex;
        writePort = 57297 + row.portIndex;
        encrypt = true;
        phrase = row.goodPhrase.toLatin1();
        ExpectInForce(readPort, writePort, encrypt, phrase.constData());
    }
}

TEST_F(SettingsPanel, EachOKDerivesANewPassPhraseOnceAndAnUnchangedOneNever)
{
    struct Step {
        const char* proves;
        bool encrypt;
        QString phrase;
        std::uint64_t derivations;
    };
    // A phrase equal in its first sixteen characters to the one in force derives nothing.
    // Switching encryption off derives nothing, and switching it on again derives once even for
    // the same phrase.
    const Step steps[] = {
        {"a first pass phrase", true, QStringLiteral("Abcdefghijklmno1"), 1},
        {"the same pass phrase again", true, QStringLiteral("Abcdefghijklmno1"), 0},
        {"the same sixteen with a tail that is dropped", true, QStringLiteral("Abcdefghijklmno1tail"), 0},
        {"another pass phrase", true, QStringLiteral("Bcdefghijklmnop2"), 1},
        {"encryption switched off", false, QStringLiteral("Bcdefghijklmnop2"), 0},
        {"switched on again with that phrase", true, QStringLiteral("Bcdefghijklmnop2"), 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.proves);
        // TickEncrypt leaves the box alone when it already matches, so steps with the same flag in
        // a row need no extra click.
        TickEncrypt(step.encrypt);
        FForm->EditPassPhrase->setText(step.phrase);
        const std::uint64_t before = crypto::CryptoKeyDerivationCount();
        ClickOK();
        EXPECT_TRUE(FMessages.isEmpty()) << FMessages.join(QLatin1Char('|')).toStdString();
        EXPECT_EQ(crypto::CryptoKeyDerivationCount() - before, step.derivations);
        EXPECT_EQ(crypto::IsCryptoKeyReady(), step.encrypt);
        if (step.encrypt) {
            // The keys in force must belong to the phrase's first sixteen characters, which is
            // also why the step with a tail still passes.
            EXPECT_TRUE(crypto::CryptoKeysBelongTo(step.phrase.toLatin1().constData(), 16));
        }
    }
}

// Saves into a node folder on a tmpfs that the test turns read-only.
class SettingsPanelReadOnly : public SettingsPanel {
protected:
    // The base SetUp runs first, then a small tmpfs is mounted under FFolder and the node's data
    // folder is pointed at it.
    void SetUp() override
    {
        SettingsPanel::SetUp();
        FMountFolder = FFolder + "node-ro";
        QVN_MOUNT_OR_SKIP(FMount, FMountFolder, "size=1m", false);
        // Set only once the macro has passed, so TearDown unmounts only what was mounted.
        FMounted = true;
        platform::DataFolderChoice choice{FMountFolder + "/", true};
        // Points the data folder at the mount, with a trailing slash, so AppSettings.dat is
        // written inside it.
        platform::ResetDataFolderForTest(&choice);
    }
    void TearDown() override
    {
        // A lazy detach, so the unmount goes through even if something still holds the mount busy.
        if (FMounted)
            umount2(FMountFolder.c_str(), MNT_DETACH);
        // The data folder goes back to FFolder before the base teardown runs.
        platform::DataFolderChoice choice{FFolder, true};
        platform::ResetDataFolderForTest(&choice);
        SettingsPanel::TearDown();
    }
    void MakeReadOnly()
    {
        // Remounts the existing mount read-only in place; files already written stay readable.
        ASSERT_EQ(mount(nullptr, FMountFolder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    }
    // The same remount without MS_RDONLY makes the mount writable again.
    void MakeWritable() { ASSERT_EQ(mount(nullptr, FMountFolder.c_str(), nullptr, MS_REMOUNT, nullptr), 0); }
    // Reads from the mount, returning empty bytes if the file cannot be opened, so Stored then
    // fails its decode expectation.
    QByteArray StoredBytes() const override
    {
        QFile file(QString::fromStdString(FMountFolder) + QStringLiteral("/AppSettings.dat"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Path of the tmpfs mount point under FFolder.
    std::string FMountFolder;
    platformtest::ScratchMount FMount;
    bool FMounted = false;
};

TEST_F(SettingsPanelReadOnly, FailedSavesAreReportedAndNeverAsApplied)
{
    // The first save (the nickname) fails.
    MakeReadOnly();
    // Read-only from the start, so OK fails at its first write, the nickname, and reports that one
    // box.
    ClickOK();
    EXPECT_EQ(FMessages, QStringList{QStringLiteral("Failed to save nickname.")});
    EXPECT_TRUE(PanelOpen());
    EXPECT_EQ(AppliedCount(), 0);
}

// The confirm hook runs between the two saves, so the nickname save succeeds and the settings save
// fails.
TEST_F(SettingsPanelReadOnly, SecondSaveFailureIsReported)
{
    // The folder turns read-only while OK asks about the port: the nickname
    // is saved, the rest is not.
    SetConfirmHook([this](const QString&) {
        // Remounts read-only while OK waits for the answer, then answers yes.
        MakeReadOnly();
        return true;
    });
    // A write-port change makes OK ask the question, which is when the hook runs.
    Pick(FForm->RadioWritePort, 1);
    ClickOK();
    // Only the second save's message appears, and nothing is counted as applied.
    EXPECT_EQ(FMessages, QStringList{QStringLiteral("Failed to save settings.")});
    EXPECT_TRUE(PanelOpen());
    EXPECT_EQ(AppliedCount(), 0);
    // Decoded directly from the mount to show the nickname from the first save while the write
    // port remains the old one.
    AppSettingsRecord stored;
    QFile file(QString::fromStdString(FMountFolder) + QStringLiteral("/AppSettings.dat"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    ASSERT_TRUE(DecodeAppSettings(file.readAll(), stored));
    EXPECT_EQ(FieldText(stored.NickName), QStringLiteral("Fixed Name"));
    EXPECT_EQ(stored.WritePort, 57297);
}

TEST_F(SettingsPanelReadOnly, FailedSaveAfterAPortAndPassPhraseChangeChangesNothingAndARetryApplies)
{
    // The first OK succeeds, so the failing OK below starts from a running node with known ports.
    ClickOK();
    ASSERT_TRUE(FMessages.isEmpty()) << FMessages.join(QLatin1Char('|')).toStdString();
    ExpectInForce(57161, 57297, false, "");
    Pick(FForm->RadioReadPort, 2);
    Pick(FForm->RadioWritePort, 1);
    TickEncrypt(true);
    FForm->EditPassPhrase->setText(QStringLiteral("Abcdefghijklmno1"));
    // This hook also records the question as the fixture does, and turns the mount read-only in
    // the same step.
    SetConfirmHook([this](const QString& text) {
        FQuestions.append(text);
        MakeReadOnly();
        return true;
    });
    std::uint64_t before = crypto::CryptoKeyDerivationCount();
    ClickOK();
    EXPECT_EQ(FMessages, QStringList{QStringLiteral("Failed to save settings.")});
    EXPECT_EQ(FQuestions.size(), 1);
    // Still 1, the count from the first OK; the failed save added none.
    EXPECT_EQ(AppliedCount(), 1);
    // The key was derived before the save failed, yet neither it nor the new ports are in force.
    EXPECT_EQ(crypto::CryptoKeyDerivationCount() - before, 1u);
    ExpectInForce(57161, 57297, false, "");
    EXPECT_EQ(g_AppSettings.Encrypt, 0);

    // Writable again: the same OK is still pending and now applies.
    MakeWritable();
    // The mount is writable again and this hook only records and says yes.
    SetConfirmHook([this](const QString& text) {
        FQuestions.append(text);
        return true;
    });
    before = crypto::CryptoKeyDerivationCount();
    // Nothing was typed again, so the picks and phrase still in the panel are applied whole.
    ClickOK();
    EXPECT_TRUE(FMessages.isEmpty()) << FMessages.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(FQuestions.size(), 1) << "the retry sees the port change";
    EXPECT_EQ(AppliedCount(), 2);
    EXPECT_EQ(crypto::CryptoKeyDerivationCount() - before, 1u);
    // Both new ports, encryption and the phrase are now in force everywhere ExpectInForce checks.
    ExpectInForce(57163, 57298, true, "Abcdefghijklmno1");
    EXPECT_TRUE(MemoLogLines().contains(QStringLiteral("Restarting UDP receiver thread...")));
}

} // namespace

#include "ModalSupport.h"

namespace {

// Saves an image of the open settings panel when a screenshot folder is configured.
TEST_F(SettingsPanel, Screenshot)
{
    // An empty folder means skip, so normal runs never show the window.
    if (uitest::ScreenshotFolder().isEmpty())
        GTEST_SKIP() << "QVN_SCREENSHOT_DIR is not set";
    // Uses the program's own appearance, then shows and opens the panel before grabbing.
    uitest::UseProgramLook();
    FForm->show();
    OpenPanel();
    EXPECT_TRUE(uitest::SaveGrab(FForm.get(), QStringLiteral("settings-panel.png")));
    FForm->hide();
}

} // namespace
