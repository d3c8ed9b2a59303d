#pragma once
// A real main window whose start-up stopped at the nickname check: every
// control and handler exists and the sending socket is open, but no worker
// thread runs, so nothing changes the peer table behind the test's back.
#include "WindowFixture.h"
#include "core/Globals.h"
#include "core/KnownPeers.h"
#include "core/WorkerMessages.h"
#include "net/NetGlobals.h"
#include "support/FakeClock.h"
#include "ui/TForm1.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <arpa/inet.h>
#include <memory>
#include <vector>

namespace uitest {

// The window with its notification outputs counted instead of played.
class CountingForm : public TForm1 {
public:
    void PlayNotificationSound() override { ++Sounds; }
    void ShowBalloonMessage(const QString& title, const QString& text) override
    {
        BalloonTitles.append(title);
        BalloonTexts.append(text);
    }
    BalloonTextKind BalloonKind() const override { return Display; }
    int Sounds = 0;
    // How the desktop the test stands for shows balloon text.
    BalloonTextKind Display = BalloonTextKind::Plain;
    QStringList BalloonTitles;
    QStringList BalloonTexts;
};

class PeerViewFixture : public WindowFixture {
protected:
    static constexpr std::uint32_t kStartTick = 1000000;

    void SetUp() override
    {
        WindowFixture::SetUp();
        SetConfirmHook([this](const QString& text) {
            FQuestions.append(text);
            return FAnswerYes;
        });
        FClockScope = std::make_unique<testsupport::FakeClock::Installed>(FClock);
        WriteSettings();
        FForm = std::make_unique<CountingForm>();
        FForm->FormCreate();
        FMessages.clear(); // the nickname message that stopped the start
    }
    void TearDown() override
    {
        FForm.reset();
        FClockScope.reset();
        WindowFixture::TearDown();
    }

    void WriteSettings(bool discovery = false)
    {
        AppSettingsRecord settings = NodeSettings(QStringLiteral("stop!"));
        settings.Discovery = discovery ? 1 : 0;
        WriteSettingsFile(settings);
    }

    // A live peer at 127.0.0.1, heard ageMs before now.
    static void AddPeer(double uid, const QString& nick, std::uint16_t port, std::uint32_t ageMs, bool active)
    {
        PeerEntry peer;
        peer.Uid = uid;
        SetFieldText(peer.NickName, nick);
        peer.Addr.Ip = htonl(0x7F000001);
        peer.Addr.Port = htons(port);
        peer.LastSeenTick = platform::TickCount() - ageMs;
        peer.Active = active ? 1 : 0;
        CriticalSectionGuard guard(g_PeersLock);
        g_Peers[uid] = peer;
    }

    static KnownPeerRecord Known(double uid, const QString& nick, std::uint32_t address, std::uint16_t port)
    {
        KnownPeerRecord record;
        record.Uid = uid;
        SetFieldText(record.NickName, nick);
        record.Address = address;
        record.Port = port;
        return record;
    }
    void WriteKnownPeers(const std::vector<KnownPeerRecord>& records)
    {
        const std::string bytes = EncodeKnownPeers(records);
        WriteBytes("KnownPeers.dat", QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
    }

    QStringList Row(int row) const
    {
        QStringList cells;
        for (int column = 0; column < FForm->PeerGrid->columnCount(); ++column) {
            const QTableWidgetItem* item = FForm->PeerGrid->item(row, column);
            cells.append(item ? item->text() : QString());
        }
        return cells;
    }
    QStringList MemoLogLines() const { return FForm->MemoLog->toPlainText().split(QLatin1Char('\n')); }

    testsupport::FakeClock FClock{kStartTick};
    std::unique_ptr<testsupport::FakeClock::Installed> FClockScope;
    std::unique_ptr<CountingForm> FForm;
    QStringList FQuestions;
    bool FAnswerYes = false;
};

} // namespace uitest
