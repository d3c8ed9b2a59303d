#include "ui/ChatLines.h"
#include "ui/TForm1.h"

#include "core/Globals.h"
#include "net/PeerTable.h"

#include <QFrame>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextEdit>

namespace {

std::deque<QString> CopyMessageLog()
{
    CriticalSectionGuard guard(g_MessageLogLock);
    return g_MessageLog;
}

// Blocks repaints of a view while it is rebuilt, also when the rebuild throws.
class UpdateBlock {
public:
    explicit UpdateBlock(QTextEdit* view) : FView(view) { FView->setUpdatesEnabled(false); }
    ~UpdateBlock() { FView->setUpdatesEnabled(true); }
    UpdateBlock(const UpdateBlock&) = delete;
    UpdateBlock& operator=(const UpdateBlock&) = delete;

private:
    QTextEdit* FView;
};

// Appends one line: aligned and coloured by who wrote it, then a line break
// in the plain attributes. Peer text goes in as text, never as markup. Every
// paragraph runs left to right whatever script it starts with: left and right
// say whose line it is, and a paragraph that guessed its own direction would
// swap them and reverse the header.
void AppendChatLine(QTextCursor& cursor, const QString& line, const QColor& windowText, qreal size,
                    const QColor& breakColor)
{
    const ChatLineKind kind = ChatLineColorKind(line);
    cursor.movePosition(QTextCursor::End);
    QTextBlockFormat block = cursor.blockFormat();
    block.setAlignment(kind == ChatLineKind::Own ? Qt::AlignRight : Qt::AlignLeft);
    block.setLayoutDirection(Qt::LeftToRight);
    cursor.setBlockFormat(block);
    QTextCharFormat format;
    format.setFontWeight(kind == ChatLineKind::Other ? QFont::Bold : QFont::Normal);
    format.setForeground(ChatLineColor(line, windowText));
    format.setFontPointSize(size + 1);
    cursor.insertText(ChatLineShownText(line), format);

    cursor.movePosition(QTextCursor::End);
    QTextCharFormat plain;
    plain.setFontWeight(QFont::Normal);
    plain.setForeground(breakColor);
    plain.setFontPointSize(size);
    QTextBlockFormat left;
    left.setAlignment(Qt::AlignLeft);
    left.setLayoutDirection(Qt::LeftToRight);
    cursor.insertBlock(left, plain);
}

// A view that does not wrap sizes its page to the widest line while its last
// layout found no aligned paragraph, and asks again only on a resize: right-
// aligned lines of a rebuild would end where the widest line ends, at the
// left, until the window changed size. So the layout is finished (it then
// knows about the alignment) and the view fits its page again, as a resize does.
void FitPageToView(QTextEdit* view)
{
    view->document()->size(); // finishes a layout still running in steps
    view->setLineWrapColumnOrWidth(view->lineWrapColumnOrWidth());
    view->document()->size(); // and the new one, which a later resize asks
}

qreal FontSize(const QTextEdit* view)
{
    const qreal points = view->font().pointSizeF();
    return points > 0 ? points : 9;
}

} // namespace

void TForm1::UpdateChatViews()
{
    // A refresh still queued when the close has freed the chat-log lock has
    // nothing left to show.
    if (!g_MessageLogLock)
        return;
    const std::deque<QString> lines = CopyMessageLog();
    const QColor windowText = Memo3->palette().color(QPalette::Text);
    {
        UpdateBlock block(Memo3);
        Memo3->setAcceptRichText(true);
        Memo3->setLineWrapMode(QTextEdit::NoWrap);
        Memo3->setReadOnly(true);
        Memo3->clear();
        const qreal size = FontSize(Memo3);
        QTextCursor cursor(Memo3->document());
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            AppendChatLine(cursor, *it, windowText, size, windowText);
        FitPageToView(Memo3);
        // Show the newest line, which is at the top.
        QTextCursor top(Memo3->document());
        top.movePosition(QTextCursor::Start);
        Memo3->setTextCursor(top);
    }
    // Also while the settings panel hides Panel1: the panel is still open.
    if (PeerPanelOpen())
        UpdatePeerHistory(PanelPeer->property("Tag").toDouble());
}

void TForm1::UpdatePeerHistory(double uid)
{
    if (!PeerHistory)
        return;
    if (!g_MessageLogLock || !g_PeersLock)
        return;
    const QString nickname = PeerNameByUid(uid);
    if (nickname.isEmpty()) {
        UpdateBlock block(PeerHistory);
        PeerHistory->clear();
        return;
    }
    const std::deque<QString> lines = CopyMessageLog();
    UpdateBlock block(PeerHistory);
    PeerHistory->clear();
    PeerHistory->setAcceptRichText(true);
    PeerHistory->setReadOnly(true);
    PeerHistory->setLineWrapMode(QTextEdit::NoWrap);
    const QColor windowText = PeerHistory->palette().color(QPalette::Text);
    const qreal size = FontSize(PeerHistory);
    QTextCursor cursor(PeerHistory->document());
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (LineBelongsToPeer(nickname, *it))
            AppendChatLine(cursor, *it, windowText, size, QColor(255, 255, 255));
    }
    FitPageToView(PeerHistory);
    PeerHistory->setTextCursor(cursor);
}
