#pragma once
// How the desktop shows a balloon's text. Qt's own balloon (an XEmbed tray)
// and notification servers without body markup show it as typed; a server
// that advertises body markup reads it as markup, so there it is escaped.
#include <QDBusConnection>
#include <QObject>
#include <QString>

enum class BalloonTextKind { Plain, Markup };

// The text as the balloon's body must carry it for the text to show as typed.
QString BalloonBody(BalloonTextKind kind, const QString& text);

class NotificationsDisplay : public QObject {
    Q_OBJECT
public:
    // A bus that does not answer within this leaves the text escaped.
    static constexpr int kAnswerWaitMs = 5000;
    // Asks the bus without waiting for it; no bus means Qt's own balloon.
    NotificationsDisplay(const QDBusConnection& bus, QObject* parent, int answerWaitMs = kAnswerWaitMs);
    // Markup unless the bus said the text shows as typed: escaping too much
    // shows "&amp;", escaping too little lets a peer's markup render. A
    // question that errs or is not answered in time leaves it Markup.
    BalloonTextKind Kind() const { return FKind; }
    bool Known() const { return FKnown; }

signals:
    void KindKnown();

private:
    void AskTray();
    void AskCapabilities();
    void Settle(BalloonTextKind kind);

    QDBusConnection FBus;
    int FAnswerWaitMs;
    BalloonTextKind FKind = BalloonTextKind::Markup;
    bool FKnown = false;
};
