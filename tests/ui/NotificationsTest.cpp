/*
 * Tests for how the main window handles notifications: paced sounds and balloons, the tray badge,
 * deep work, the progress labels, button placement, and how NotificationsDisplay learns from the
 * session bus whether balloon bodies are read as markup. The Notifications fixture posts payloads
 * to the form with PostToWindow and then processes events, so each check sees the handled message.
 * g_livePayloads counts the payload objects still alive, so a test can show that every record it
 * posted was destroyed, whether it was shown, held or dropped. The bus tests start their own
 * session bus and serve the desktop's names from FakeDesktop. One test reruns this executable
 * under Xvfb, filtered to NotificationsThroughTheBusTray, a suite that skips itself unless that
 * parent has set its environment variables.
 */
#include "ui/PeerViewFixture.h"
#include "support/DBusSessionBus.h"
#include "support/ScratchFolder.h"
#include "support/XvfbServer.h"
#include "ui/NotificationsDisplay.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>

#include <QImage>
#include <QTest>
#include <QScreen>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <functional>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QThread>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <mutex>

namespace {

using uitest::PeerViewFixture;

// Count of CountedNotification and CountedText objects alive: each constructor adds one and each
// destructor takes one away. A test that expects 0 has shown that the form destroyed every payload
// it was given.
std::atomic<int> g_livePayloads{0};

// The destructor overrides the base one, so deleting the record through a NotificationRecord
// pointer still runs it and lowers the count.
struct CountedNotification : NotificationRecord {
    CountedNotification() { ++g_livePayloads; }
    ~CountedNotification() override { --g_livePayloads; }
};
// Progress payload that counts itself in the same way, for the WM_GENERAL_PROGRESS and
// WM_PEER_PROGRESS tests.
struct CountedText : TextPayload {
    explicit CountedText(const QString& text) : TextPayload(text) { ++g_livePayloads; }
    ~CountedText() override { --g_livePayloads; }
};

class Notifications : public PeerViewFixture {
protected:
    // Posts one notification and handles it before returning. badge sets whether it should light
    // the tray badge.
    void Notify(const QString& title, const QString& text, bool badge = true)
    {
        // Each one comes after the pacing interval, so each shows at once.
        FClock.advance(NotificationPacer::kIntervalMs);
        // Ownership passes into PostToWindow. An ASSERT failing here returns from this helper
        // only, and the calling test goes on.
        auto record = std::make_unique<CountedNotification>();
        record->Title = title;
        record->Text = text;
        record->Badge = badge;
        ASSERT_TRUE(PostToWindow(FForm.get(), WM_SHOW_NOTIFICATION, 0, std::move(record)));
        // Delivers the posted message now, so the checks after Notify see its effects.
        QCoreApplication::processEvents();
    }
    // Unlike Notify, this does not move the clock. percent travels as the message's integer
    // argument, and the text is the payload.
    void Progress(int message, std::intptr_t percent, const QString& text)
    {
        ASSERT_TRUE(PostToWindow(FForm.get(), message, percent, std::make_unique<CountedText>(text)));
        QCoreApplication::processEvents();
    }
    // A QIcon's cache key changes when the tray gets another image, so comparing keys tells the
    // plain image from the badged one without reading pixels.
    qint64 TrayImage() const { return FForm->TrayIcon1->icon().cacheKey(); }
    // Writes the shared settings under their lock; static because it touches only globals.
    static void SetDeepWork(bool on)
    {
        CriticalSectionGuard guard(g_SettingsLock);
        g_AppSettings.DeepWork = on ? 1 : 0;
    }
};

// Each case sets the display kind, posts one notification and checks the one balloon it makes. The
// title is joined into the body with ": " when both are present, and only the Markup kind escapes
// <, > and &. Example: title "T&" and text "Q&A" under Markup give "T&amp;: Q&amp;A".
TEST_F(Notifications, BalloonTextJoinsTitleAndText)
{
    constexpr auto kPlain = BalloonTextKind::Plain;
    constexpr auto kMarkup = BalloonTextKind::Markup;
    struct Case {
        const char* name;
        BalloonTextKind display;
        const char* title;
        const char* text;
        const char* sent; // what the balloon's body carries
    } cases[] = {
        {"text alone", kPlain, "", "bob: hello", "bob: hello"},
        {"title and text", kPlain, "T", "X", "T: X"},
        {"title alone", kPlain, "T", "", "T"},
        // Qt's own balloon and servers without body markup show the body as typed.
        {"markup stays as typed where shown as text", kPlain, "", "<b>bob</b>: <img src=x>",
         "<b>bob</b>: <img src=x>"},
        {"an ampersand where shown as text", kPlain, "", "bob : Q&A", "bob : Q&A"},
        // A server with body markup would render it: escaped, it shows as typed.
        {"markup escaped where read as markup", kMarkup, "", "<b>bob</b>: <img src=x>",
         "&lt;b&gt;bob&lt;/b&gt;: &lt;img src=x&gt;"},
        {"an ampersand where read as markup", kMarkup, "T&", "Q&A", "T&amp;: Q&amp;A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The kind is set by hand here; the bus tests below check how the display works it out.
        FForm->Display = c.display;
        // Cleared per case, so each case sees exactly the balloon it made.
        FForm->BalloonTitles.clear();
        FForm->BalloonTexts.clear();
        Notify(QString::fromUtf8(c.title), QString::fromUtf8(c.text));
        // The balloon's own title slot stays empty in every case; the title appears only inside
        // the body.
        EXPECT_EQ(FForm->BalloonTitles, QStringList{QString()});
        EXPECT_EQ(FForm->BalloonTexts, QStringList{QString::fromUtf8(c.sent)});
    }
    // Notify moves the clock past the pacing interval each time, so each of the 7 cases sounds
    // once.
    EXPECT_EQ(FForm->Sounds, static_cast<int>(std::size(cases)));
    EXPECT_EQ(g_livePayloads.load(), 0);
}

TEST_F(Notifications, BadgeGoesOnWithANotificationAndOffWithActivation)
{
    // Both images must exist, or the key comparisons below would prove nothing.
    ASSERT_FALSE(FForm->FPlainIcon.isNull());
    ASSERT_FALSE(FForm->FBadgeIcon.isNull());
    const qint64 plain = TrayImage();
    EXPECT_FALSE(FForm->FBadgeOn);

    Notify(QString(), QStringLiteral("a file arrived"));
    EXPECT_TRUE(FForm->FBadgeOn);
    const qint64 badged = TrayImage();
    // The first badged notification replaces the tray image, so its key differs from the plain
    // one.
    EXPECT_NE(badged, plain);

    // A second one leaves the image as it is.
    Notify(QString(), QStringLiteral("another"));
    // The key is unchanged: the image is swapped only when the badge turns on, not once per
    // notification.
    EXPECT_EQ(TrayImage(), badged);

    // sendEvent delivers the activation at once, with no event loop needed.
    QEvent activate(QEvent::WindowActivate);
    QCoreApplication::sendEvent(FForm.get(), &activate);
    EXPECT_FALSE(FForm->FBadgeOn);
    EXPECT_EQ(TrayImage(), plain);

    // A notification without the badge flag leaves it off; a tray click clears it.
    Notify(QString(), QStringLiteral("quiet"), false);
    EXPECT_FALSE(FForm->FBadgeOn);
    Notify(QString(), QStringLiteral("loud"));
    EXPECT_TRUE(FForm->FBadgeOn);
    // Emits the tray's activated signal as a click would, through the form's own connection.
    FForm->TrayIcon1->activated(QSystemTrayIcon::Trigger);
    EXPECT_FALSE(FForm->FBadgeOn);
    EXPECT_EQ(TrayImage(), plain);
}

// A text that comes within the pacing interval puts the badge on at once;
// its sound and balloon wait. The person who activates the window meanwhile
// has seen it: nothing of it comes later, and the badge stays off.
TEST_F(Notifications, AnActivationBetweenATextAndItsHeldBalloonLeavesTheBadgeOff)
{
    // Unlike Notify, post does not move the clock, so a text lands inside the pacing interval of
    // the one before.
    const auto post = [this](const QString& text) {
        auto record = std::make_unique<CountedNotification>();
        record->Text = text;
        record->Badge = true;
        ASSERT_TRUE(PostToWindow(FForm.get(), WM_SHOW_NOTIFICATION, 0, std::move(record)));
        QCoreApplication::processEvents();
    };
    const auto activate = [this] {
        QEvent activation(QEvent::WindowActivate);
        QCoreApplication::sendEvent(FForm.get(), &activation);
    };
    Notify(QString(), QStringLiteral("first"));
    // Clears the badge from "first", so the check after "second" sees it turn on again.
    activate();
    ASSERT_FALSE(FForm->FBadgeOn);

    // Half an interval after "first", so "second" is held.
    FClock.advance(NotificationPacer::kIntervalMs / 2);
    post(QStringLiteral("second"));
    EXPECT_TRUE(FForm->FBadgeOn) << "the badge goes on as the text arrives";
    EXPECT_EQ(FForm->Sounds, 1) << "its sound waits for the pacing";
    // Only "first" has shown; "second" waits, but its badge is already on.
    EXPECT_EQ(FForm->BalloonTexts, QStringList{QStringLiteral("first")});

    activate();
    EXPECT_FALSE(FForm->FBadgeOn);
    // A full interval later, ShowHeldNotification is called by hand, as the pacing timer would
    // call it.
    FClock.advance(NotificationPacer::kIntervalMs);
    FForm->ShowHeldNotification(); // the pacing timer comes due
    EXPECT_FALSE(FForm->FBadgeOn) << "the badge stays off until the next text";
    EXPECT_EQ(FForm->Sounds, 1);
    EXPECT_EQ(FForm->BalloonTexts, QStringList{QStringLiteral("first")});
    // The held "second" was dropped by the activation, and its record was freed.
    EXPECT_EQ(g_livePayloads.load(), 0);

    // Without an activation the held one still comes, the latest text winning;
    // a click on the tray icon is an activation too.
    FClock.advance(NotificationPacer::kIntervalMs);
    // Comes a full interval after the last shown text, so it is not held.
    post(QStringLiteral("third"));
    EXPECT_EQ(FForm->Sounds, 2) << "a text after the interval shows at once";
    // "fourth" and "fifth" both fall inside the interval. Only the latest is kept, so the one
    // balloon that follows carries "fifth", and the count check at the end shows "fourth" was
    // freed.
    post(QStringLiteral("fourth"));
    post(QStringLiteral("fifth"));
    FClock.advance(NotificationPacer::kIntervalMs);
    FForm->ShowHeldNotification();
    EXPECT_EQ(FForm->Sounds, 3);
    EXPECT_EQ(FForm->BalloonTexts.back(), QStringLiteral("fifth"));
    EXPECT_TRUE(FForm->FBadgeOn);
    post(QStringLiteral("sixth"));
    // "sixth" is held; the tray click counts as an activation, so it never sounds and the badge
    // ends off.
    FForm->TrayIcon1->activated(QSystemTrayIcon::Trigger);
    FClock.advance(NotificationPacer::kIntervalMs);
    FForm->ShowHeldNotification();
    EXPECT_FALSE(FForm->FBadgeOn);
    EXPECT_EQ(FForm->Sounds, 3);
    EXPECT_EQ(g_livePayloads.load(), 0);
}

// The close stops what waits for the pacing, and nothing sounds or shows
// after it, also for a text that a worker posted just before.
TEST_F(Notifications, AHeldBalloonDoesNotGoOffAfterTheStop)
{
    Notify(QString(), QStringLiteral("first"));
    // Half an interval, so the next text is held rather than shown.
    FClock.advance(NotificationPacer::kIntervalMs / 2);
    auto held = std::make_unique<CountedNotification>();
    held->Text = QStringLiteral("held");
    ASSERT_TRUE(PostToWindow(FForm.get(), WM_SHOW_NOTIFICATION, 0, std::move(held)));
    QCoreApplication::processEvents();
    // One payload still alive: the form owns the held record until it shows or drops it.
    ASSERT_EQ(g_livePayloads.load(), 1) << "the second text waits for the pacing";

    // Stopping frees the held record at once, as the next line checks.
    FForm->StopNotifications();
    EXPECT_EQ(g_livePayloads.load(), 0) << "the held one is dropped";
    FClock.advance(NotificationPacer::kIntervalMs);
    // A late timer call after the stop shows nothing.
    FForm->ShowHeldNotification(); // as if its timer had still come due
    // Notify moves the clock past the interval, yet nothing sounds: after the stop, new texts are
    // dropped too.
    Notify(QString(), QStringLiteral("during the close"));
    EXPECT_EQ(FForm->Sounds, 1);
    EXPECT_EQ(FForm->BalloonTexts, QStringList{QStringLiteral("first")});
    EXPECT_EQ(g_livePayloads.load(), 0);
}

TEST_F(Notifications, DeepWorkSilencesEverythingAndStillFreesTheRecord)
{
    // With deep work on, the record brings no sound, no balloon and no badge, and is still freed.
    SetDeepWork(true);
    Notify(QStringLiteral("T"), QStringLiteral("X"));
    EXPECT_EQ(FForm->Sounds, 0);
    EXPECT_TRUE(FForm->BalloonTexts.isEmpty());
    EXPECT_FALSE(FForm->FBadgeOn);
    EXPECT_EQ(g_livePayloads.load(), 0);

    // Turning deep work off brings back normal handling on the next text.
    SetDeepWork(false);
    Notify(QStringLiteral("T"), QStringLiteral("X"));
    EXPECT_EQ(FForm->Sounds, 1);
    EXPECT_EQ(FForm->BalloonTexts.size(), 1);
    EXPECT_TRUE(FForm->FBadgeOn);
}

// Checks the badged image pixel by pixel, with no window. A transparent base leaves only the dot
// opaque.
TEST(BadgeIcon, DotSitsInTheBottomRightCorner)
{
    // Building a QPixmap needs a QGuiApplication.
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
        // Converting to ARGB32 makes pixel() return values that can be compared with qRgba and
        // qAlpha.
        const QImage image = badged.pixmap(c.size, c.size).toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(image.size(), QSize(c.size, c.size));
        EXPECT_EQ(image.pixel(c.inside), qRgba(220, 0, 0, 255));
        for (const QPoint& p : c.outside)
            EXPECT_EQ(qAlpha(image.pixel(p)), 0) << p.x() << "," << p.y();
    }
    // A null base icon gives a null result, not a badge alone.
    EXPECT_TRUE(TForm1::MakeBadgeIcon(QIcon(), QColor(220, 0, 0)).isNull());
}

// Cases run in order against the same form, so each row expects what the rows before it left. For
// example, "above 100 is ignored" keeps the hidden label and the "file.bin 100%" text from the row
// before. The general label shows the payload text, while the peer label builds its own text from
// the percent.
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
        // With the close flag set, neither label changes, but the payload is still freed.
        FForm->MarkCloseRequestedForTest(c.closing);
        // The payload's text carries the percent, e.g. 40 gives "file.bin 40%".
        Progress(c.message, c.percent, QStringLiteral("file.bin %1%").arg(c.percent));
        // isHidden rather than isVisible: the form is not shown here, and isVisible is false for
        // every child of a hidden window.
        EXPECT_EQ(!FForm->LabelGeneralFileProgress->isHidden(), c.generalShown);
        EXPECT_EQ(FForm->LabelGeneralFileProgress->text(), QString::fromUtf8(c.generalText));
        EXPECT_EQ(!FForm->LabelPeerProgress->isHidden(), c.peerShown);
        EXPECT_EQ(FForm->LabelPeerProgress->text(), QString::fromUtf8(c.peerText));
        EXPECT_EQ(g_livePayloads.load(), 0);
    }
    // Resets the close flag so the fixture's teardown runs with it off.
    FForm->MarkCloseRequestedForTest(false);
}

// What the window shows after a send takes no room from a button: the
// progress labels (shown, hidden, any text) and the record buttons' turns of
// caption leave every button of both rows where it was.
TEST_F(Notifications, NothingShownAfterASendMovesAButton)
{
    // Shows the form so the layout assigns geometry. The peer panel is shown in place of the grid,
    // so both rows of buttons have places.
    FForm->show();
    FForm->PeerGrid->hide();
    FForm->PanelPeer->show();
    QPushButton* const buttons[] = {FForm->ButtonPeerSend, FForm->BitBtn1,       FForm->ButtonPeerSendFile,
                                    FForm->ButtonPeerRecordVoice, FForm->BitBtnSendAll, FForm->BitBtnFileAll,
                                    FForm->ButtonGroupRecordVoice};
    // Processes events so the layout settles, then writes each button's rectangle in form
    // coordinates as one string. A mismatch then prints every button's place.
    const auto places = [&] {
        QCoreApplication::processEvents();
        QString text;
        for (const QPushButton* button : buttons) {
            const QRect r(button->mapTo(FForm.get(), QPoint()), button->size());
            text += QStringLiteral("%1 %2,%3 %4x%5; ")
                        .arg(button->objectName())
                        .arg(r.x())
                        .arg(r.y())
                        .arg(r.width())
                        .arg(r.height());
        }
        return text.toStdString();
    };
    const std::string before = places();
    // Returns a closure that sets one button's caption, so captions fit the same steps table as
    // the progress posts.
    const auto caption = [](QPushButton* button, const char* text) {
        return [button, text] { button->setText(QString::fromUtf8(text)); };
    };
    const struct {
        const char* name;
        std::function<void()> show;
    } steps[] = {
        {"a peer send under way", [&] { Progress(WM_PEER_PROGRESS, 40, QStringLiteral("file.bin")); }},
        {"SENT : 100 %", [&] { Progress(WM_PEER_PROGRESS, 100, QStringLiteral("file.bin")); }},
        {"a queued send with a long name",
         [&] { Progress(WM_GENERAL_PROGRESS, 40, QString(300, QLatin1Char('n')) + QStringLiteral(".bin 40%")); }},
        {"a queued send done", [&] { Progress(WM_GENERAL_PROGRESS, 100, QStringLiteral("done")); }},
        {"the panel's record button held", caption(FForm->ButtonPeerRecordVoice, "Release to Send")},
        {"a recording being cancelled", caption(FForm->ButtonPeerRecordVoice, "Release to Cancel")},
        {"after a voice message", caption(FForm->ButtonPeerRecordVoice, "Record MSG")},
        {"the group record button held", caption(FForm->ButtonGroupRecordVoice, "Release to Send")},
        {"after a group voice message", caption(FForm->ButtonGroupRecordVoice, "Record VOICE")},
    };
    // The steps add up in order, and each result is compared with the first snapshot, not with the
    // step before.
    for (const auto& step : steps) {
        step.show();
        EXPECT_EQ(places(), before) << step.name;
    }
    // The peer label really is on screen at the end, so the placement checks ran with it showing.
    EXPECT_TRUE(FForm->LabelPeerProgress->isVisible());
}

// A file of the queue done while more of it waits is not the end of the
// batch: the label stays until the last file is out.
TEST_F(Notifications, TheQueuedSendsLabelStaysWhileTheQueueHoldsFiles)
{
    struct Case {
        const char* name;
        bool fileWaits;
        bool targetWaits;
        bool shown;
    } cases[] = {
        {"a file waits its turn", true, false, true},
        {"the current file has a target left", false, true, true},
        {"nothing left: the batch is over", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both lists are cleared per case, so only the case's own waiting file or target counts.
        FForm->FQueueFiles.clear();
        FForm->FQueueTargets.clear();
        if (c.fileWaits)
            FForm->FQueueFiles.append(QueuedFile{QStringLiteral("/next.bin"), {}, true, false});
        if (c.targetWaits)
            FForm->FQueueTargets.append(SendPeer{2.0, QStringLiteral("bob")});
        // Each case posts a 100% that ends the current file; the label stays shown only while the
        // queue still holds a file or a target.
        Progress(WM_GENERAL_PROGRESS, 100, QStringLiteral("file.bin 100%"));
        EXPECT_EQ(!FForm->LabelGeneralFileProgress->isHidden(), c.shown);
        // The text is replaced even when the label hides, as the on-screen test below relies on.
        EXPECT_EQ(FForm->LabelGeneralFileProgress->text(), QStringLiteral("file.bin 100%"));
    }
    FForm->FQueueFiles.clear();
    FForm->FQueueTargets.clear();
}

// The same as a person sees it: the label's text read back from the X
// server while the queue holds files, gone once the last one is out. Runs on
// Xvfb, inside DesktopOnX11.WindowTestsPassOnXvfb.
class QueuedSendsLabelOnX11 : public Notifications {
protected:
    void SetUp() override
    {
        // Skips before the base SetUp, so nothing is built when the platform is not xcb.
        if (QGuiApplication::platformName() != QStringLiteral("xcb"))
            GTEST_SKIP() << "runs on Xvfb, inside DesktopOnX11.WindowTestsPassOnXvfb";
        Notifications::SetUp();
        FForm->show();
        // Waits until the window is exposed; before that, grabbing its area would not show the
        // label.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(FForm.get()));
    }
    void TearDown() override
    {
        // After a skip in SetUp the base fixture never set up, so its TearDown must not run
        // either.
        if (QGuiApplication::platformName() != QStringLiteral("xcb"))
            return;
        FForm->FQueueFiles.clear();
        Notifications::TearDown();
    }
    // Pixels of the label's place on the X server that differ from the label
    // as it draws itself: 0 while it shows there, its text's ink once it is gone.
    int ScreenDiffersFromLabel(const QRect& place)
    {
        // Gives the X server time to draw the latest repaint before the screen is read.
        QTest::qWait(100);
        // Window 0 grabs from the whole screen, so place must be in global coordinates, as
        // LabelPlace gives them.
        const QImage screen = QGuiApplication::primaryScreen()
                                  ->grabWindow(0, place.x(), place.y(), place.width(), place.height())
                                  .toImage()
                                  .convertToFormat(QImage::Format_RGB32);
        QLabel* label = FForm->LabelGeneralFileProgress;
        // grab() renders the label by itself, whether or not it shows on screen, so it is the
        // reference image.
        const QImage own = label->grab().toImage().convertToFormat(QImage::Format_RGB32);
        // A grab of the wrong size, e.g. one partly off screen, counts every pixel as differing,
        // so a 0 cannot come from a failed grab.
        if (screen.size() != place.size() || own.size() != place.size())
            return place.width() * place.height();
        int n = 0;
        for (int y = 0; y < place.height(); ++y)
            for (int x = 0; x < place.width(); ++x)
                n += screen.pixel(x, y) != own.pixel(x, y) ? 1 : 0;
        return n;
    }
    // The label's rectangle in global screen coordinates, to match the grab from window 0.
    QRect LabelPlace() const
    {
        const QLabel* label = FForm->LabelGeneralFileProgress;
        return QRect(label->mapToGlobal(QPoint(0, 0)), label->size());
    }
};

TEST_F(QueuedSendsLabelOnX11, TheTextStaysOnScreenUntilTheLastQueuedFileIsOut)
{
    // A waiting file keeps the batch open through the first file's 100%.
    FForm->FQueueFiles.append(QueuedFile{QStringLiteral("/next.bin"), {}, true, true});
    Progress(WM_GENERAL_PROGRESS, 40, QStringLiteral("Sending file \"a.bin\" to bob : 40%"));
    const QRect place = LabelPlace();
    ASSERT_FALSE(place.isEmpty());
    EXPECT_EQ(ScreenDiffersFromLabel(place), 0) << "the label is not on screen while sending";
    Progress(WM_GENERAL_PROGRESS, 100, QStringLiteral("Sending file \"a.bin\" to bob : 100%"));
    EXPECT_EQ(ScreenDiffersFromLabel(place), 0) << "the label went while a file still waited";
    FForm->FQueueFiles.clear();
    // With the queue empty, this 100% ends the batch and hides the label.
    Progress(WM_GENERAL_PROGRESS, 100, QStringLiteral("Sending file \"b.bin\" to bob : 100%"));
    // The label draws its last text still; the screen no longer shows it.
    EXPECT_GT(ScreenDiffersFromLabel(place), 40) << "the label stayed after the last file";
}

} // namespace

namespace {

// The desktop's status-notifier watcher and notification server, as far as
// the node and Qt's bus tray ask them; the bodies of the notifications shown.
class FakeDesktop : public QDBusVirtualObject {
public:
    // How a question is answered: with its value, never, or with an error.
    enum class Answer { Value, Never, Error };
    // Value answered to every property Get, whatever property is named.
    bool HostRegistered = true;
    // How property Gets are answered: with HostRegistered, never, or with an error.
    Answer TrayAnswer = Answer::Value;
    // List answered to GetCapabilities; "body-markup" in it marks a server that reads bodies as
    // markup.
    QStringList Capabilities;
    Answer CapabilitiesAnswer = Answer::Value;
    // Returns a copy taken under the lock; the stored list keeps its entries, so repeated calls
    // see the same bodies.
    QStringList TakeBodies()
    {
        const std::lock_guard<std::mutex> guard(FLock);
        return FBodies;
    }
    // The watcher interface is given for its own path and the notifications interface for any
    // other path.
    QString introspect(const QString& path) const override
    {
        if (path == QStringLiteral("/StatusNotifierWatcher"))
            return QStringLiteral(
                "<interface name=\"org.kde.StatusNotifierWatcher\">"
                "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
                "<method name=\"RegisterStatusNotifierItem\"><arg name=\"service\" type=\"s\" direction=\"in\"/>"
                "</method></interface>");
        return QStringLiteral("<interface name=\"org.freedesktop.Notifications\">"
                              "<method name=\"GetCapabilities\"><arg type=\"as\" direction=\"out\"/></method>"
                              "</interface>");
    }
    // Dispatches on the member name alone, not on interface or path. Returning false leaves a call
    // unhandled.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        const QString member = message.member();
        const auto answer = [&](Answer how, const QVariant& value) {
            if (how == Answer::Never)
                return true; // taken, and never answered: the caller's wait runs out
            if (how == Answer::Error)
                return connection.send(message.createErrorReply(QDBusError::Failed, QStringLiteral("broken")));
            return connection.send(message.createReply(value));
        };
        if (member == QStringLiteral("Get"))
            return answer(TrayAnswer, QVariant::fromValue(QDBusVariant(HostRegistered)));
        if (member == QStringLiteral("GetCapabilities"))
            return answer(CapabilitiesAnswer, Capabilities);
        // In Notify, the fifth argument (index 4) is the body. The reply's id is the number of
        // bodies so far, so ids run 1, 2, 3 and so on.
        if (member == QStringLiteral("Notify") && message.arguments().size() >= 5) {
            const std::lock_guard<std::mutex> guard(FLock);
            FBodies.append(message.arguments().at(4).toString());
            return connection.send(message.createReply(QVariant::fromValue(static_cast<uint>(FBodies.size()))));
        }
        if (member == QStringLiteral("RegisterStatusNotifierItem"))
            return connection.send(message.createReply());
        return false;
    }

private:
    std::mutex FLock; // the bodies come in on the thread that serves the desktop
    QStringList FBodies;
};

// Each test gets its own session bus, started in the fixture's scratch folder.
class NotificationsOnTheBus : public uitest::WidgetFixture {
protected:
    void SetUp() override
    {
        WidgetFixture::SetUp();
        std::string error;
        ASSERT_TRUE(FBus.Start(FFolder, error)) << error;
    }
    void TearDown() override
    {
        // Every named connection is closed before its bus stops.
        for (const QString& name : FConnections)
            QDBusConnection::disconnectFromBus(name);
        FBus.Stop();
        WidgetFixture::TearDown();
    }
    QDBusConnection Connect()
    {
        // The name is numbered by the count so far, because connectToBus with a name already in
        // use returns that existing connection.
        const QString name = QStringLiteral("qvn-test-%1").arg(FConnections.size());
        FConnections.append(name);
        return QDBusConnection::connectToBus(QString::fromStdString(FBus.Address()), name);
    }
    // A connection that owns the desktop's names that are given.
    QDBusConnection Serve(FakeDesktop& desktop, bool watcher, bool server)
    {
        QDBusConnection connection = Connect();
        EXPECT_TRUE(connection.isConnected());
        if (watcher) {
            EXPECT_TRUE(connection.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
            EXPECT_TRUE(connection.registerVirtualObject(QStringLiteral("/StatusNotifierWatcher"), &desktop));
        }
        if (server) {
            EXPECT_TRUE(connection.registerService(QStringLiteral("org.freedesktop.Notifications")));
            EXPECT_TRUE(connection.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), &desktop));
        }
        return connection;
    }
    // Waits for the display's answers (a bus round trip, not a timing).
    static bool WaitForAnswers(const int& answers, int wanted)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (answers < wanted && std::chrono::steady_clock::now() < deadline)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return answers >= wanted;
    }

    testsupport::DBusSessionBus FBus;
    QStringList FConnections;
};

TEST_F(NotificationsOnTheBus, BalloonTextIsEscapedOnlyWhereTheDesktopReadsMarkup)
{
    const QStringList markup{QStringLiteral("body"), QStringLiteral("body-markup"), QStringLiteral("actions")};
    const QStringList plain{QStringLiteral("body"), QStringLiteral("actions")};
    using Answer = FakeDesktop::Answer;
    struct Case {
        const char* name;
        bool watcher;
        bool hostRegistered;
        bool server;
        QStringList capabilities;
        BalloonTextKind kind;
        Answer tray = Answer::Value;
        Answer capabilitiesAnswer = Answer::Value;
    } cases[] = {
        {"no status-notifier watcher: Qt's own balloon", false, false, true, markup, BalloonTextKind::Plain},
        {"a watcher without a host: Qt's own balloon", true, false, true, markup, BalloonTextKind::Plain},
        {"bus tray, server with body markup", true, true, true, markup, BalloonTextKind::Markup},
        {"bus tray, server without body markup", true, true, true, plain, BalloonTextKind::Plain},
        {"bus tray, no server answers", true, true, false, plain, BalloonTextKind::Markup},
        // Only an answer says the text shows as typed; no answer says nothing.
        {"the tray question times out", true, false, true, plain, BalloonTextKind::Markup, Answer::Never},
        {"the tray question errs", true, false, true, plain, BalloonTextKind::Markup, Answer::Error},
        {"the markup question times out", true, true, true, plain, BalloonTextKind::Markup, Answer::Value,
         Answer::Never},
        {"the markup question errs", true, true, true, plain, BalloonTextKind::Markup, Answer::Value, Answer::Error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDesktop desktop;
        desktop.HostRegistered = c.hostRegistered;
        desktop.TrayAnswer = c.tray;
        desktop.Capabilities = c.capabilities;
        desktop.CapabilitiesAnswer = c.capabilitiesAnswer;
        // Served on a connection of its own, while the display gets another, so every question
        // goes through the bus.
        QDBusConnection served = Serve(desktop, c.watcher, c.server);
        QObject owner;
        // A short wait for answers, so that a question nobody answers ends soon.
        auto* display = new NotificationsDisplay(Connect(), &owner, 300);
        int answers = 0;
        QObject::connect(display, &NotificationsDisplay::KindKnown, &owner, [&answers] { ++answers; });
        // Markup is the starting kind, so text is escaped before any answer comes.
        EXPECT_EQ(display->Kind(), BalloonTextKind::Markup) << "escaped until the bus has answered";
        // KindKnown fires once per settled answer; the timeout cases rely on the short wait to
        // reach it.
        ASSERT_TRUE(WaitForAnswers(answers, 1));
        EXPECT_EQ(display->Kind(), c.kind);
        EXPECT_EQ(BalloonBody(display->Kind(), QStringLiteral("Q&A")),
                  c.kind == BalloonTextKind::Plain ? QStringLiteral("Q&A") : QStringLiteral("Q&amp;A"));
        // served stays open until TearDown while desktop is destroyed at the end of this
        // iteration, so its objects and names are removed here. The next case can then claim the
        // names.
        served.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
        served.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
        served.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
        served.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    }

    // Without a bus there is no bus tray: Qt's own balloon, known at once.
    NotificationsDisplay offline(QDBusConnection(QStringLiteral("qvn-no-such-bus")), nullptr);
    EXPECT_TRUE(offline.Known());
    EXPECT_EQ(offline.Kind(), BalloonTextKind::Plain);
}

TEST_F(NotificationsOnTheBus, AnotherNotificationServerIsAskedAgain)
{
    FakeDesktop withMarkup;
    withMarkup.Capabilities = {QStringLiteral("body-markup")};
    QDBusConnection first = Serve(withMarkup, true, true);
    QObject owner;
    auto* display = new NotificationsDisplay(Connect(), &owner);
    int answers = 0;
    QObject::connect(display, &NotificationsDisplay::KindKnown, &owner, [&answers] { ++answers; });
    ASSERT_TRUE(WaitForAnswers(answers, 1));
    EXPECT_EQ(display->Kind(), BalloonTextKind::Markup);

    // The server is replaced by one that shows the body as text.
    first.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    FakeDesktop plain;
    plain.Capabilities = {QStringLiteral("body")};
    QDBusConnection second = Connect();
    // The object is registered before the name, so the new server can answer as soon as its name
    // appears.
    ASSERT_TRUE(second.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), &plain));
    ASSERT_TRUE(second.registerService(QStringLiteral("org.freedesktop.Notifications")));
    ASSERT_TRUE(WaitForAnswers(answers, 3)); // once as the old one left, once for the new one
    EXPECT_EQ(display->Kind(), BalloonTextKind::Plain);
}

} // namespace

namespace {

// What a person sees on a desktop whose tray and balloons go through the bus:
// the node and Qt's own bus tray on an X server, in a process whose session
// bus is one of the test's, with a notification server of the given kind.
constexpr const char* kBusTrayChildSuite = "NotificationsThroughTheBusTray.*";

TEST(NotificationsOnADesktopBus, TheBodyTheServerGetsShowsTheTextAsTyped)
{
    // Qt's platform theme for X11 is the one that puts the tray on the bus.
    testsupport::XvfbServer x;
    // Qt's X11 platform theme puts the tray on the bus, so the child process needs an X server.
    std::string xError;
    ASSERT_TRUE(x.Start(xError)) << xError;
    struct Case {
        const char* name;
        const char* capabilities;
        const char* body;
    } cases[] = {
        {"server with body markup", "body,body-markup", "bob : Q&amp;A &lt;b&gt;x&lt;/b&gt;"},
        {"server without body markup", "body", "bob : Q&A <b>x</b>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder and bus per case, so the cases share no bus state.
        const testsupport::ScratchFolder scratch("qvn-bus");
        testsupport::DBusSessionBus bus;
        std::string error;
        ASSERT_TRUE(bus.Start(scratch.Path(), error)) << error;
        int rc = -1;
        // Reruns this executable, filtered to the child suite, with the child's bus, X display,
        // xcb platform, server capabilities and expected body passed in its environment.
        const std::string output = testsupport::RunAndCapture(
            {"/proc/self/exe", std::string("--gtest_filter=") + kBusTrayChildSuite},
            {"DBUS_SESSION_BUS_ADDRESS=" + bus.Address(), "QVN_BUS_TRAY_CAPABILITIES=" + std::string(c.capabilities),
             "QVN_BUS_TRAY_BODY=" + std::string(c.body), "DISPLAY=" + x.Display(), "QT_QPA_PLATFORM=xcb",
             "QVN_SCREENSHOT_DIR="},
            &rc);
        EXPECT_EQ(rc, 0) << output;
        // Requiring one passed test catches a child that skipped or found no test, which would
        // also exit 0.
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    }
}

class NotificationsThroughTheBusTray : public uitest::WindowFixture {
protected:
    void SetUp() override
    {
        // In a normal run this variable is unset, and the suite skips.
        if (qEnvironmentVariableIsEmpty("QVN_BUS_TRAY_CAPABILITIES"))
            GTEST_SKIP() << "runs in a process of its own, inside NotificationsOnADesktopBus";
        WindowFixture::SetUp();
    }
};

TEST_F(NotificationsThroughTheBusTray, BalloonBody)
{
    // Qt asks the desktop with calls that wait for the answer: it is served
    // from a thread of its own.
    QThread serving;
    // The serving thread runs before the desktop moves to it, so its bus calls are handled there
    // while the main thread waits on Qt's blocking calls.
    serving.start();
    auto* desktop = new FakeDesktop;
    // "body,body-markup" splits into {"body", "body-markup"}.
    desktop->Capabilities = qEnvironmentVariable("QVN_BUS_TRAY_CAPABILITIES").split(QLatin1Char(','));
    desktop->moveToThread(&serving);
    // The desktop is deleted on its own thread once that thread finishes.
    QObject::connect(&serving, &QThread::finished, desktop, &QObject::deleteLater);
    QDBusConnection served = QDBusConnection::connectToBus(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"),
                                                           QStringLiteral("qvn-desktop"));
    ASSERT_TRUE(served.isConnected());
    // Objects first, then names, so a client that sees a name finds an object behind it.
    ASSERT_TRUE(served.registerVirtualObject(QStringLiteral("/StatusNotifierWatcher"), desktop));
    ASSERT_TRUE(served.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), desktop));
    ASSERT_TRUE(served.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
    ASSERT_TRUE(served.registerService(QStringLiteral("org.freedesktop.Notifications")));

    testsupport::FakeClock clock{1000000, 1704067200LL * 1000000000LL};
    // The clock stays installed for the rest of the test scope.
    const testsupport::FakeClock::Installed installed(clock);
    WriteSettingsFile(NodeSettings(QStringLiteral("stop!")));
    auto form = std::make_unique<TForm1>();
    // FormCreate builds the display, which must be non-null before the wait for it to settle.
    form->FormCreate();
    ASSERT_NE(form->FNotificationsDisplay, nullptr);
    // One deadline bounds both waits below.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!form->FNotificationsDisplay->Known() && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(form->FNotificationsDisplay->Known());

    auto record = std::make_unique<NotificationRecord>();
    // Text with an ampersand and a tag, so the body shows whether it was escaped.
    record->Text = QStringLiteral("bob : Q&A <b>x</b>");
    record->Badge = true;
    ASSERT_TRUE(PostToWindow(form.get(), WM_SHOW_NOTIFICATION, 0, std::move(record)));
    // Polls until the desktop's thread has stored a body or the deadline passes.
    while (desktop->TakeBodies().isEmpty() && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(desktop->TakeBodies(), QStringList{qEnvironmentVariable("QVN_BUS_TRAY_BODY")});
    // The form goes first, before the desktop's objects and connection are removed.
    form.reset();
    served.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
    served.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    QDBusConnection::disconnectFromBus(QStringLiteral("qvn-desktop"));
    // Quitting and waiting ends the thread, which triggers the desktop's deleteLater.
    serving.quit();
    serving.wait();
}

} // namespace
