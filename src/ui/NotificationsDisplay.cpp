#include "ui/NotificationsDisplay.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QStringList>

namespace {
const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kNotificationsService = QStringLiteral("org.freedesktop.Notifications");
const QString kNotificationsPath = QStringLiteral("/org/freedesktop/Notifications");
// A bus that does not answer within this leaves the text escaped.
constexpr int kAnswerWaitMs = 5000;
} // namespace

QString BalloonBody(BalloonTextKind kind, const QString& text)
{
    return kind == BalloonTextKind::Markup ? text.toHtmlEscaped() : text;
}

NotificationsDisplay::NotificationsDisplay(const QDBusConnection& bus, QObject* parent)
    : QObject(parent), FBus(bus)
{
    if (!FBus.isConnected()) {
        Settle(BalloonTextKind::Plain);
        return;
    }
    AskTray();
}

void NotificationsDisplay::AskTray()
{
    // Qt shows its tray icon through the bus when a status-notifier host is
    // registered with the watcher, and decides that once; else its own balloon.
    QDBusMessage ask = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    ask << kWatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    auto* watcher = new QDBusPendingCallWatcher(FBus.asyncCall(ask, kAnswerWaitMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *call;
        if (reply.isError() || !reply.value().variant().toBool()) {
            Settle(BalloonTextKind::Plain);
            return;
        }
        // The server behind the bus tray may be replaced while the node runs.
        auto* owners = new QDBusServiceWatcher(kNotificationsService, FBus,
                                               QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(owners, &QDBusServiceWatcher::serviceOwnerChanged, this, &NotificationsDisplay::AskCapabilities);
        AskCapabilities();
    });
}

void NotificationsDisplay::AskCapabilities()
{
    const QDBusMessage ask = QDBusMessage::createMethodCall(kNotificationsService, kNotificationsPath,
                                                            kNotificationsService,
                                                            QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(FBus.asyncCall(ask, kAnswerWaitMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        const QDBusPendingReply<QStringList> reply = *call;
        const bool plain = !reply.isError() && !reply.value().contains(QStringLiteral("body-markup"));
        Settle(plain ? BalloonTextKind::Plain : BalloonTextKind::Markup);
    });
}

void NotificationsDisplay::Settle(BalloonTextKind kind)
{
    FKind = kind;
    FKnown = true;
    emit KindKnown();
}
