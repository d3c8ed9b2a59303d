#include "ui/NotificationsDisplay.h"

#include <QDBusError>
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
} // namespace

QString BalloonBody(BalloonTextKind kind, const QString& text)
{
    return kind == BalloonTextKind::Markup ? text.toHtmlEscaped() : text;
}

NotificationsDisplay::NotificationsDisplay(const QDBusConnection& bus, QObject* parent, int answerWaitMs)
    : QObject(parent), FBus(bus), FAnswerWaitMs(answerWaitMs)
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
    auto* watcher = new QDBusPendingCallWatcher(FBus.asyncCall(ask, FAnswerWaitMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *call;
        // Only a clear "no bus tray" means Qt's own balloon: the bus saying
        // no watcher is there, or the watcher saying no host is. A question
        // that errs otherwise or times out tells nothing: stay escaped.
        if (reply.isError()) {
            const bool noWatcher = reply.error().type() == QDBusError::ServiceUnknown;
            Settle(noWatcher ? BalloonTextKind::Plain : BalloonTextKind::Markup);
            return;
        }
        const QVariant registered = reply.value().variant();
        if (registered.metaType() != QMetaType::fromType<bool>()) {
            Settle(BalloonTextKind::Markup);
            return;
        }
        if (!registered.toBool()) {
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
    auto* watcher = new QDBusPendingCallWatcher(FBus.asyncCall(ask, FAnswerWaitMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        // Plain only when the server listed what it shows and body markup is not among it.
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
