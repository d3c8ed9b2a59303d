#include "ui/PeerViewFixture.h"

#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <atomic>

namespace {

using uitest::PeerViewFixture;

std::atomic<int> g_livePayloads{0};

struct CountedNotification : NotificationRecord {
    CountedNotification() { ++g_livePayloads; }
    ~CountedNotification() override { --g_livePayloads; }
};
struct CountedText : TextPayload {
    explicit CountedText(const QString& text) : TextPayload(text) { ++g_livePayloads; }
    ~CountedText() override { --g_livePayloads; }
};

class Notifications : public PeerViewFixture {
protected:
    void Notify(const QString& title, const QString& text, bool badge = true)
    {
        // Each one comes after the pacing interval, so each shows at once.
        FClock.advance(NotificationPacer::kIntervalMs);
        auto record = std::make_unique<CountedNotification>();
        record->Title = title;
        record->Text = text;
        record->Badge = badge;
        ASSERT_TRUE(PostToWindow(FForm.get(), WM_SHOW_NOTIFICATION, 0, std::move(record)));
        QCoreApplication::processEvents();
    }
    void Progress(int message, std::intptr_t percent, const QString& text)
    {
        ASSERT_TRUE(PostToWindow(FForm.get(), message, percent, std::make_unique<CountedText>(text)));
        QCoreApplication::processEvents();
    }
    qint64 TrayImage() const { return FForm->TrayIcon1->icon().cacheKey(); }
    static void SetDeepWork(bool on)
    {
        CriticalSectionGuard guard(g_SettingsLock);
        g_AppSettings.DeepWork = on ? 1 : 0;
    }
};

TEST_F(Notifications, BalloonTextJoinsTitleAndText)
{
    struct Case {
        const char* name;
        const char* title;
        const char* text;
        const char* shown;
    } cases[] = {
        {"text alone", "", "bob: hello", "bob: hello"},
        {"title and text", "T", "X", "T: X"},
        {"title alone", "T", "", "T"},
        {"markup stays as typed", "", "<b>bob</b>: <img src=x>", "<b>bob</b>: <img src=x>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FForm->BalloonTitles.clear();
        FForm->BalloonTexts.clear();
        Notify(QString::fromUtf8(c.title), QString::fromUtf8(c.text));
        EXPECT_EQ(FForm->BalloonTitles, QStringList{QString()});
        EXPECT_EQ(FForm->BalloonTexts, QStringList{QString::fromUtf8(c.shown)});
    }
    EXPECT_EQ(FForm->Sounds, 4);
    EXPECT_EQ(g_livePayloads.load(), 0);
}

TEST_F(Notifications, BadgeGoesOnWithANotificationAndOffWithActivation)
{
    ASSERT_FALSE(FForm->FPlainIcon.isNull());
    ASSERT_FALSE(FForm->FBadgeIcon.isNull());
    const qint64 plain = TrayImage();
    EXPECT_FALSE(FForm->FBadgeOn);

    Notify(QString(), QStringLiteral("a file arrived"));
    EXPECT_TRUE(FForm->FBadgeOn);
    const qint64 badged = TrayImage();
    EXPECT_NE(badged, plain);

    // A second one leaves the image as it is.
    Notify(QString(), QStringLiteral("another"));
    EXPECT_EQ(TrayImage(), badged);

    QEvent activate(QEvent::WindowActivate);
    QCoreApplication::sendEvent(FForm.get(), &activate);
    EXPECT_FALSE(FForm->FBadgeOn);
    EXPECT_EQ(TrayImage(), plain);

    // A notification without the badge flag leaves it off; a tray click clears it.
    Notify(QString(), QStringLiteral("quiet"), false);
    EXPECT_FALSE(FForm->FBadgeOn);
    Notify(QString(), QStringLiteral("loud"));
    EXPECT_TRUE(FForm->FBadgeOn);
    FForm->TrayIcon1->activated(QSystemTrayIcon::Trigger);
    EXPECT_FALSE(FForm->FBadgeOn);
    EXPECT_EQ(TrayImage(), plain);
}

TEST_F(Notifications, DeepWorkSilencesEverythingAndStillFreesTheRecord)
{
    SetDeepWork(true);
    Notify(QStringLiteral("T"), QStringLiteral("X"));
    EXPECT_EQ(FForm->Sounds, 0);
    EXPECT_TRUE(FForm->BalloonTexts.isEmpty());
    EXPECT_FALSE(FForm->FBadgeOn);
    EXPECT_EQ(g_livePayloads.load(), 0);

    SetDeepWork(false);
    Notify(QStringLiteral("T"), QStringLiteral("X"));
    EXPECT_EQ(FForm->Sounds, 1);
    EXPECT_EQ(FForm->BalloonTexts.size(), 1);
    EXPECT_TRUE(FForm->FBadgeOn);
}

TEST(BadgeIcon, DotSitsInTheBottomRightCorner)
{
    testsupport::EnsureApplication();
    struct Case {
        int size;
        QPoint inside;
        QPoint outside[3];
    } cases[] = {
        {16, {10, 10}, {{5, 10}, {10, 14}, {6, 6}}},
        {32, {24, 24}, {{17, 24}, {24, 30}, {18, 18}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        QPixmap base(c.size, c.size);
        base.fill(Qt::transparent);
        const QIcon badged = TForm1::MakeBadgeIcon(QIcon(base), QColor(220, 0, 0));
        ASSERT_FALSE(badged.isNull());
        const QImage image = badged.pixmap(c.size, c.size).toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(image.size(), QSize(c.size, c.size));
        EXPECT_EQ(image.pixel(c.inside), qRgba(220, 0, 0, 255));
        for (const QPoint& p : c.outside)
            EXPECT_EQ(qAlpha(image.pixel(p)), 0) << p.x() << "," << p.y();
    }
    EXPECT_TRUE(TForm1::MakeBadgeIcon(QIcon(), QColor(220, 0, 0)).isNull());
}

TEST_F(Notifications, ProgressLabels)
{
    struct Case {
        const char* name;
        int message;
        std::intptr_t percent;
        bool closing;
        bool generalShown;
        const char* generalText;
        bool peerShown;
        const char* peerText;
    } cases[] = {
        {"queued send in progress", WM_GENERAL_PROGRESS, 40, false, true, "file.bin 40%", false, "p2p operations"},
        {"queued send done hides the label", WM_GENERAL_PROGRESS, 100, false, false, "file.bin 100%", false,
         "p2p operations"},
        {"above 100 is ignored", WM_GENERAL_PROGRESS, 101, false, false, "file.bin 100%", false, "p2p operations"},
        {"a negative percent is ignored", WM_GENERAL_PROGRESS, -1, false, false, "file.bin 100%", false,
         "p2p operations"},
        {"peer send in progress", WM_PEER_PROGRESS, 40, false, false, "file.bin 100%", true, "Sending: 40 % "},
        {"peer send done", WM_PEER_PROGRESS, 100, false, false, "file.bin 100%", true, "SENT : 100 % "},
        {"peer above 100 is ignored", WM_PEER_PROGRESS, 101, false, false, "file.bin 100%", true, "SENT : 100 % "},
        {"nothing while closing", WM_PEER_PROGRESS, 10, true, false, "file.bin 100%", true, "SENT : 100 % "},
        {"nothing while closing, queued", WM_GENERAL_PROGRESS, 10, true, false, "file.bin 100%", true,
         "SENT : 100 % "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FForm->FClosing = c.closing;
        Progress(c.message, c.percent, QStringLiteral("file.bin %1%").arg(c.percent));
        EXPECT_EQ(!FForm->LabelGeneralFileProgress->isHidden(), c.generalShown);
        EXPECT_EQ(FForm->LabelGeneralFileProgress->text(), QString::fromUtf8(c.generalText));
        EXPECT_EQ(!FForm->LabelPeerProgress->isHidden(), c.peerShown);
        EXPECT_EQ(FForm->LabelPeerProgress->text(), QString::fromUtf8(c.peerText));
        EXPECT_EQ(g_livePayloads.load(), 0);
    }
    FForm->FClosing = false;
}

} // namespace
