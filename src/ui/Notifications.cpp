#include "ui/TForm1.h"

#include "core/AppSettings.h"
#include "platform/Clock.h"
#include "ui/NotificationsDisplay.h"

#include <QDBusConnection>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

namespace {

// Colour value 220: red 220, green 0, blue 0.
const QColor kBadgeColour(220, 0, 0);

// The program ships no icon file; this stands for the executable's icon.
QIcon MakeProgramIcon()
{
    QIcon icon;
    for (const int size : {16, 32}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 139, 139));
        painter.drawRoundedRect(QRectF(0.5, 0.5, size - 1.0, size - 1.0), size / 5.0, size / 5.0);
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setBold(true);
        font.setPixelSize(size * 3 / 4);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, QStringLiteral("Q"));
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

// The size of the icon's largest image; 32 x 32 when it has none.
QSize IconSize(const QIcon& icon)
{
    QSize best;
    for (const QSize& size : icon.availableSizes()) {
        if (size.width() * size.height() > best.width() * best.height())
            best = size;
    }
    if (best.width() <= 0 || best.height() <= 0)
        best = QSize(32, 32);
    return best;
}

} // namespace

QIcon TForm1::MakeBadgeIcon(const QIcon& icon, const QColor& colour)
{
    // 1
    if (icon.isNull())
        return QIcon();
    // 2
    const QSize size = IconSize(icon);
    const int w = size.width();
    const int h = size.height();
    // 3
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    icon.paint(&painter, QRect(0, 0, w, h));
    // 4: a 12-pixel dot 2 pixels in from the corner of a 32-pixel icon, 8 pixels on a small one.
    const int k = w < 32 ? 4 : 0;
    const QRect dot(QPoint(w + k - 14, h + k - 14), QPoint(w - 3, h - 3));
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawEllipse(dot);
    painter.end();
    // 5, 6: QPainter keeps the alpha channel, so no pixel needs mending.
    return QIcon(QPixmap::fromImage(image));
}

void TForm1::InitTrayIcon()
{
    // 1
    FBadgeOn = false;
    // 2
    if (QApplication::windowIcon().isNull())
        QApplication::setWindowIcon(MakeProgramIcon());
    FPlainIcon = QApplication::windowIcon();
    if (FPlainIcon.isNull() && TrayIcon1 != nullptr)
        FPlainIcon = TrayIcon1->icon();
    if (FPlainIcon.isNull())
        return;
    // 3
    FBadgeIcon = MakeBadgeIcon(FPlainIcon, kBadgeColour);
    // 4
    if (TrayIcon1 != nullptr) {
        TrayIcon1->setIcon(FPlainIcon);
        TrayIcon1->setVisible(true);
    }
    if (!FNotificationsDisplay)
        FNotificationsDisplay = new NotificationsDisplay(QDBusConnection::sessionBus(), this);
}

void TForm1::SetTrayBadge(bool on)
{
    // Every activation comes here: the person sees the window and its texts,
    // so a sound and balloon still held for the pacing would come too late.
    if (!on)
        DropHeldNotification();
    // 1
    if (TrayIcon1 == nullptr || FPlainIcon.isNull() || FBadgeOn == on)
        return;
    // 2
    FBadgeOn = on;
    // 3: Qt's tray icon takes a new image at once; it needs no hide and show.
    const QIcon& icon = on ? FBadgeIcon : FPlainIcon;
    if (!icon.isNull())
        TrayIcon1->setIcon(icon);
    // 4: no taskbar overlay on Linux. The window asks for attention instead,
    // and the window manager drops that hint itself when the window is activated.
    if (FTaskbarList == nullptr && on && !isActiveWindow())
        QApplication::alert(this);
}

void TForm1::ShowTrayBalloon(const QString& title, const QString& text)
{
    // 1
    if (TrayIcon1 == nullptr || !TrayIcon1->isVisible())
        return;
    QString shownTitle = title;
    QString shownText = text;
    // 2
    if (shownText.isEmpty()) {
        shownText = shownTitle;
        shownTitle.clear();
    }
    // 3
    if (!shownTitle.isEmpty() && !shownText.isEmpty()) {
        shownText = shownTitle + QStringLiteral(": ") + shownText;
        shownTitle.clear();
    }
    // 4: peer text shows as typed, also where the desktop reads the body as markup.
    ShowBalloonMessage(shownTitle, BalloonBody(BalloonKind(), shownText));
}

void TForm1::ShowBalloonMessage(const QString& title, const QString& text)
{
    TrayIcon1->showMessage(title, text, QSystemTrayIcon::NoIcon);
}

BalloonTextKind TForm1::BalloonKind() const
{
    return FNotificationsDisplay ? FNotificationsDisplay->Kind() : BalloonTextKind::Plain;
}

void TForm1::PlayNotificationSound()
{
    // The desktop's information sound, where the system sound of the
    // original platform played.
    QApplication::beep();
}

void TForm1::HandleNotification(std::unique_ptr<NotificationRecord> record)
{
    // 1; after the close began nothing sounds or shows.
    if (!record || FNotificationsStopped)
        return;
    // 2: the badge goes on as the text arrives. At most one sound and balloon
    // per pacing interval; one that comes sooner waits, and a later one takes
    // its place, so the latest text shows.
    if (!SettingsDeepWork()) {
        if (record->Badge)
            SetTrayBadge(true);
        const std::uint32_t wait = FNotificationPacer.WaitMs(platform::TickCount());
        if (wait > 0) {
            FHeldNotification = std::move(record);
            ArmNotificationTimer(wait);
            return;
        }
        FHeldNotification.reset();
        ShowNotificationNow(*record);
    }
    // 3: the record goes with this scope on every path.
}

void TForm1::ShowNotificationNow(const NotificationRecord& record)
{
    FNotificationPacer.Shown(platform::TickCount());
    PlayNotificationSound();
    ShowTrayBalloon(record.Title, record.Text);
}

void TForm1::DropHeldNotification()
{
    FHeldNotification.reset();
    if (FNotificationTimer)
        FNotificationTimer->stop();
}

void TForm1::StopNotifications()
{
    FNotificationsStopped = true;
    DropHeldNotification();
}

void TForm1::ArmNotificationTimer(std::uint32_t waitMs)
{
    if (!FNotificationTimer) {
        FNotificationTimer = new QTimer(this);
        FNotificationTimer->setSingleShot(true);
        connect(FNotificationTimer, &QTimer::timeout, this, &TForm1::ShowHeldNotification);
    }
    FNotificationTimer->start(static_cast<int>(waitMs));
}

void TForm1::ShowHeldNotification()
{
    if (!FHeldNotification)
        return;
    if (SettingsDeepWork() || FNotificationsStopped) {
        FHeldNotification.reset();
        return;
    }
    const std::uint32_t wait = FNotificationPacer.WaitMs(platform::TickCount());
    if (wait > 0) {
        ArmNotificationTimer(wait);
        return;
    }
    const std::unique_ptr<NotificationRecord> record = std::move(FHeldNotification);
    ShowNotificationNow(*record);
}

void TForm1::FormActivate()
{
    SetTrayBadge(false);
}

void TForm1::TrayIcon1Click()
{
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
    SetTrayBadge(false);
}

void TForm1::TrayIcon1BalloonClick()
{
    TrayIcon1Click();
}

void TForm1::HandleGeneralProgress(int percent, std::unique_ptr<TextPayload> text)
{
    // 1, 2: the percent is unsigned on the wire, so a negative value is too large.
    const auto value = static_cast<unsigned>(percent);
    if (Closing() || !HasWindowHandle() || value > 100 || !text)
        return;
    // 3
    LabelGeneralFileProgress->setText(text->Text);
    LabelGeneralFileProgress->show();
    LabelGeneralFileProgress->repaint();
    // A file done while more of the queue waits is not the batch's end.
    if (value == 100 && !QueueHoldsFiles())
        LabelGeneralFileProgress->hide();
    // 4: the text goes with this scope.
}

void TForm1::HandlePeerProgress(int percent, std::unique_ptr<TextPayload> text)
{
    // 1: the text is not shown; it goes with this scope on every path.
    (void)text;
    const auto value = static_cast<unsigned>(percent);
    // 2
    if (Closing() || !HasWindowHandle() || value > 100)
        return;
    // 3
    LabelPeerProgress->setText(QStringLiteral("Sending: ") + QString::number(value) + QStringLiteral(" % "));
    LabelPeerProgress->show();
    LabelPeerProgress->repaint();
    // 4
    if (value == 100) {
        LabelPeerProgress->setText(QStringLiteral("SENT : 100 % "));
        LabelPeerProgress->show();
        LabelPeerProgress->repaint();
    }
}

void TForm1::DropClientStyle()
{
    // Qt styles have no per-control style elements: a widget that was given
    // its own palette or font keeps it under the application style, which is
    // what removing the client element achieves on the original platform.
}
