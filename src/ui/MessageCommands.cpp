#include "net/NetGlobals.h"
#include "ui/TForm1.h"

#include "core/Globals.h"
#include "net/OwnTextIds.h"
#include "net/TextMessages.h"
#include "platform/Clock.h"
#include "transfer/FileSenderThread.h"
#include "ui/Dialogs.h"
#include "ui/PickedFiles.h"

#include <QAbstractItemDelegate>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QTextCursor>
#include <QTimer>

namespace {

// The grid's cells are drawn by the window, as its owner.
class PeerGridDelegate : public QStyledItemDelegate {
public:
    PeerGridDelegate(TForm1* form, QObject* parent) : QStyledItemDelegate(parent), FForm(form) {}
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // Row 0 is the header; the data rows follow it.
        FForm->PeerGridDrawCell(painter, option.rect, index.column(), index.row() + 1);
    }

private:
    TForm1* FForm;
};

// Routes the memos' key presses and the grid's mouse presses to the window.
class ViewEventFilter : public QObject {
public:
    explicit ViewEventFilter(TForm1* form) : QObject(form), FForm(form) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            if (watched == FForm->MemoInput)
                return FForm->MemoInputKeyPress(key);
            if (watched == FForm->MemoPeerInput)
                return FForm->MemoPeerInputKeyPress(key);
        }
        if ((event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick)
            && watched == FForm->PeerGrid->viewport()) {
            FForm->PeerGridMouseDown(static_cast<QMouseEvent*>(event)->position().toPoint());
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    TForm1* FForm;
};

// While a group text is on its way, how often the window looks whether it
// has left the send queue.
constexpr int kPendingTextsPollMs = 250;

bool IsEnter(const QKeyEvent* key)
{
    return key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
}

// The memo's text as the original memo gives it: lines joined by CR LF.
QString MemoText(const QPlainTextEdit* memo)
{
    QString text = memo->toPlainText();
    text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    return text;
}

// The Enter rule shared by both memos: true when the key is swallowed, and
// then send is whether the memo holds something to send.
bool HandleMemoEnter(QPlainTextEdit* memo, QKeyEvent* key, bool& send)
{
    send = false;
    if (!IsEnter(key))
        return false;
    if (key->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier)) {
        // A line break, as Ctrl+Enter and Shift+Enter give in a plain memo.
        memo->textCursor().insertText(QStringLiteral("\n"));
        return true;
    }
    send = !TrimBlanks(memo->toPlainText()).isEmpty();
    return true;
}

} // namespace

void TForm1::ConnectViewHandlers()
{
    PeerGrid->setItemDelegate(new PeerGridDelegate(this, PeerGrid));
    auto* filter = new ViewEventFilter(this);
    PeerGrid->viewport()->installEventFilter(filter);
    MemoInput->installEventFilter(filter);
    MemoPeerInput->installEventFilter(filter);

    connect(PeerUpdateTimer, &QTimer::timeout, this, &TForm1::PeerUpdateTimerTimer);
    connect(TimerDiscoveryAnim, &QTimer::timeout, this, &TForm1::TimerDiscoveryAnimTimer);
    connect(BitBtn1, &QPushButton::clicked, this, &TForm1::BitBtn1Click);
    connect(CleanPeerListButton, &QPushButton::clicked, this, &TForm1::CleanPeerListButtonClick);
    connect(BitBtnSendAll, &QPushButton::clicked, this, &TForm1::BitBtnSendAllClick);
    connect(MemoInput, &QPlainTextEdit::textChanged, this, &TForm1::UpdateSendAllButton);
    connect(ButtonPeerSend, &QPushButton::clicked, this, &TForm1::ButtonPeerSendClick);
    connect(BitBtnFileAll, &QPushButton::clicked, this, &TForm1::BitBtnFileAllClick);
    connect(ButtonPeerSendFile, &QPushButton::clicked, this, &TForm1::ButtonPeerSendFileClick);
    connect(TrayIcon1, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            TrayIcon1Click();
    });
    connect(TrayIcon1, &QSystemTrayIcon::messageClicked, this, &TForm1::TrayIcon1BalloonClick);
}

void TForm1::BitBtnSendAllClick()
{
    // 1: untrimmed, so a memo of blanks sends its blanks.
    const QString text = MemoText(MemoInput);
    // 2
    if (text.isEmpty()) {
        AddStatusLine(QStringLiteral("No input to send."));
        return;
    }
    // Its copy shows it, and empties the memo, once it is back; until then
    // the same text is not sent again.
    const std::uint32_t now = platform::TickCount();
    if (FPendingGroupTexts.OnItsWay(text, now)) {
        AddStatusLine(QStringLiteral("This text is on its way; it is not sent twice."));
        UpdateSendAllButton();
        return;
    }
    // 3: the memo empties when the text comes back through the node's own entry.
    GroupTextTicket ticket;
    if (SendGroupText(text, &ticket) > 0) {
        FPendingGroupTexts.Sent(text, ticket, now);
        if (!FPendingTextsTimer) {
            FPendingTextsTimer = new QTimer(this);
            FPendingTextsTimer->setInterval(kPendingTextsPollMs);
            connect(FPendingTextsTimer, &QTimer::timeout, this, &TForm1::PendingTextsTimerTimer);
        }
        FPendingTextsTimer->start();
    }
    UpdateSendAllButton();
}

void TForm1::OwnGroupTextsBack()
{
    // Only the text that was sent is emptied: what was typed since stays.
    if (FPendingGroupTexts.TakeBack(MemoText(MemoInput), OwnTextCameBack))
        MemoInput->clear();
    UpdateSendAllButton();
}

void TForm1::UpdateSendAllButton()
{
    const bool onItsWay = FPendingGroupTexts.OnItsWay(MemoText(MemoInput), platform::TickCount());
    BitBtnSendAll->setEnabled(!onItsWay);
    BitBtnSendAll->setToolTip(onItsWay ? QStringLiteral("On its way: it shows in GROUP CHAT once it is back.")
                                       : QString());
}

void TForm1::PendingTextsTimerTimer()
{
    if (!FPendingGroupTexts.Expire(platform::TickCount()))
        FPendingTextsTimer->stop();
    UpdateSendAllButton();
}

void TForm1::ButtonSendClick()
{
    BitBtnSendAllClick();
}

void TForm1::ButtonPeerSendClick()
{
    const double uid = PanelPeer->property("Tag").toDouble();
    const PrivateTextResult result = SendPrivateText(uid, MemoText(MemoPeerInput));
    switch (result.Result) {
    case PrivateTextResult::NoText:
    case PrivateTextResult::TooLong:
        break;
    case PrivateTextResult::PeerInactive:
        ShowMessage(this, QStringLiteral("Selected peer is no longer active."));
        break;
    case PrivateTextResult::PartsFailed:
        // Not all of it went, and no line shows it: the memo keeps it.
        break;
    case PrivateTextResult::Sent:
        MemoPeerInput->clear();
        break;
    }
    for (const QString& line : result.MemoLines)
        AddStatusLine(line);
    if (result.Result == PrivateTextResult::Sent && PeerPanelOpen())
        UpdatePeerHistory(uid);
}

bool TForm1::MemoInputKeyPress(QKeyEvent* key)
{
    bool send = false;
    const bool swallowed = HandleMemoEnter(MemoInput, key, send);
    if (send)
        BitBtnSendAllClick();
    return swallowed;
}

bool TForm1::MemoPeerInputKeyPress(QKeyEvent* key)
{
    bool send = false;
    const bool swallowed = HandleMemoEnter(MemoPeerInput, key, send);
    if (send)
        ButtonPeerSendClick();
    return swallowed;
}

void TForm1::BitBtnFileAllClick()
{
    // 1
    if (!OpenDialog1->Execute())
        return;
    const QStringList files = OpenDialog1->Files();
    if (files.isEmpty())
        return;
    // 2
    QStringList kept;
    for (const QString& path : files) {
        if (CheckFileSize(this, path))
            kept.append(path);
    }
    // 3
    if (!kept.isEmpty())
        StartSendingFiles(kept, {}, true);
}

void TForm1::ButtonPeerSendFileClick()
{
    // 1
    if (!OpenDialog1->Execute())
        return;
    // 2
    SendPeer peer;
    peer.Uid = PanelPeer->property("Tag").toDouble();
    {
        CriticalSectionGuard guard(g_PeersLock);
        const auto found = g_Peers.find(peer.Uid);
        if (found == g_Peers.end())
            return;
        peer.Nick = FieldText(found->second.NickName);
    }
    // 3
    const QStringList files = OpenDialog1->Files();
    if (files.isEmpty())
        return;
    // 4: the entry the panel shows decides, not the first of its nickname:
    // two people may have chosen the same one.
    if (!IsPeerNameActive(peer)) {
        ShowWarning(this,
                    QStringLiteral("The selected peer is not active.\nPlease wait until it is online before sending files."),
                    QStringLiteral("Peer Inactive"));
        return;
    }
    // 5: one sender per file, all at once; the send queue is not used.
    for (const QString& path : files) {
        if (CheckFileSize(this, path))
            TFileSenderThread::Start(path, peer, this, WM_PEER_PROGRESS, peer.Nick, 0, false, -1);
    }
}
