#include "core/AppSettings.h"
#include "core/Globals.h"
#include "core/Identifiers.h"
#include "core/Locks.h"
#include "net/PeerTable.h"
#include "platform/Clock.h"
#include "transfer/TransferLimits.h"
#include "ui/Dialogs.h"
#include "ui/PickedFiles.h"
#include "ui/TForm1.h"

#include <QApplication>
#include <QCursor>
#include <QDropEvent>
#include <QHeaderView>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QUrl>

#include <cstdlib>


namespace {

// A grid row names a usable peer only while it was heard this recently.
constexpr std::uint32_t kDropPeerHeardMs = 16000;

QString HintTo(const QString& receiver)
{
    return QStringLiteral("Send file(s) to: ") + receiver;
}

// The highlight is the tooltip look: its background with its own text
// colour, so that what the highlighted control shows stays readable.
QColor InfoBackground()
{
    return QApplication::palette().color(QPalette::ToolTipBase);
}
QColor InfoText()
{
    return QApplication::palette().color(QPalette::ToolTipText);
}

bool IsInside(const QWidget* widget, const QWidget* container)
{
    return widget && (widget == container || container->isAncestorOf(widget));
}

bool HasLocalFile(const QMimeData* data)
{
    if (!data || !data->hasUrls())
        return false;
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile())
            return true;
    }
    return false;
}

// Column 0 of a grid row as a UID; 0 when empty, not a number or not a
// valid UID (a NaN key would match an arbitrary entry of the table).
double RowUid(const QTableWidget* grid, int row)
{
    const QTableWidgetItem* item = grid->item(row - 1, 0);
    if (!item || item->text().isEmpty())
        return 0.0;
    bool ok = false;
    const double uid = item->text().toDouble(&ok);
    return ok && IsValidUid(uid) ? uid : 0.0;
}

// The row of the peer grid at a screen point, counting the header as row 0;
// -1 when the point is on no cell.
int PeerGridRowAt(const QTableWidget* grid, const QPoint& screenPoint)
{
    const QWidget* header = grid->horizontalHeader();
    if (header->isVisible() && header->rect().contains(header->mapFromGlobal(screenPoint)))
        return 0;
    const QWidget* viewport = grid->viewport();
    const QPoint local = viewport->mapFromGlobal(screenPoint);
    if (!viewport->rect().contains(local))
        return -1;
    const QModelIndex index = grid->indexAt(local);
    return index.isValid() ? index.row() + 1 : -1;
}

// The nickname of a table entry heard within the limit; empty otherwise.
QString HeardPeerName(double uid)
{
    if (uid == 0.0)
        return {};
    const std::uint32_t now = platform::TickCount();
    CriticalSectionGuard guard(g_PeersLock);
    const auto found = g_Peers.find(uid);
    if (found == g_Peers.end() || std::uint32_t(now - found->second.LastSeenTick) >= kDropPeerHeardMs)
        return {};
    return FieldText(found->second.NickName);
}

// Background and text colour of a control together; the text role reaches
// the labels inside a panel, which draw on the panel's background.
void SetColours(QWidget* widget, QPalette::ColorRole backgroundRole, const QColor& background,
                QPalette::ColorRole textRole, const QColor& text)
{
    if (widget->palette().color(backgroundRole) == background && widget->palette().color(textRole) == text)
        return;
    QPalette palette = widget->palette();
    palette.setColor(backgroundRole, background);
    palette.setColor(textRole, text);
    widget->setPalette(palette);
}

} // namespace

void TForm1::SendDroppedFiles(const QStringList& files, const SendPeerList& peers, bool toAll)
{
    StartSendingFiles(files, peers, toAll);
}

void TForm1::HandleDropFiles(const QList<QUrl>& urls, const QPoint& clientPoint)
{
    // 1
    if (Closing() || !HasWindowHandle())
        return;
    // 2, 3
    const QPoint screenPoint = mapToGlobal(clientPoint);
    QWidget* target = QApplication::widgetAt(screenPoint);
    if (!target)
        target = childAt(clientPoint);
    if (!target)
        target = this;
    // 4: only local files come from the shell; anything else is no file.
    QStringList accepted;
    for (const QUrl& url : urls) {
        if (!url.isLocalFile())
            continue;
        const QString path = url.toLocalFile();
        if (CheckFileSize(this, path))
            accepted.append(path);
    }
    // 6
    if (accepted.isEmpty()) {
        HideDropHint();
        return;
    }
    // 7
    bool toAll = false;
    SendPeerList peers;
    if (ResolveDropPeers(target, clientPoint, toAll, peers))
        SendDroppedFiles(accepted, peers, toAll);
    else
        ShowMessage(this, QStringLiteral("Cannot determine a valid drop target."));
    // 8
    HideDropHint();
}

bool TForm1::ResolveDropPeers(QWidget* target, const QPoint& clientPoint, bool& toAll, SendPeerList& peers)
{
    // 1
    peers.clear();
    toAll = false;
    // 2: Qt finds the innermost widget (a grid's viewport, a memo's viewport),
    // so the walk up is what reaches the grid or the memo.
    bool inStringGrid = false;
    for (QWidget* widget = target; widget && widget != this; widget = widget->parentWidget()) {
        if (widget == BitBtnFileAll || widget == MemoInput) {
            toAll = true;
            return true;
        }
        if (widget == PanelPeer && PeerPanelOpen()) {
            // The receiver is the panel's entry; its name is only what is shown.
            const double uid = PanelPeer->property("Tag").toDouble();
            const QString name = PeerNameByUid(uid);
            if (name.isEmpty() || name.compare(QStringLiteral("unknown"), Qt::CaseInsensitive) == 0)
                return false;
            peers = SendPeerList{SendPeer{uid, name}};
            return true;
        }
        if (qobject_cast<QTableView*>(widget)) {
            inStringGrid = true;
            break;
        }
    }
    // 3: only a grid on the screen counts. While the settings panel takes
    // Panel1's place the grid keeps its geometry beneath it, and a drop on the
    // settings panel is a drop on "any other place" of the window.
    const QPoint screenPoint = mapToGlobal(clientPoint);
    bool inPeerGrid = false;
    if (PeerGrid->parentWidget() && PeerGrid->isVisibleTo(this)) {
        const QRect gridRect(PeerGrid->mapToGlobal(QPoint(0, 0)), PeerGrid->size());
        inPeerGrid = gridRect.contains(screenPoint);
    }
    // 4
    if (!inStringGrid && !inPeerGrid) {
        toAll = true;
        return true;
    }
    // 5
    const int row = PeerGridRowAt(PeerGrid, screenPoint);
    if (row <= 0)
        return false;
    // 6, 7: the row's entry receives, whoever else shares its name.
    const double uid = RowUid(PeerGrid, row);
    const QString name = HeardPeerName(uid);
    // 8
    if (name.isEmpty())
        return false;
    peers = SendPeerList{SendPeer{uid, name}};
    return true;
}

void TForm1::UpdateDropHint(const QPoint& screenPoint)
{
    // 1
    QWidget* const c = QApplication::widgetAt(screenPoint);
    QString hintText;
    QString gridName;

    // 2
    const bool onGrid = IsInside(c, PeerGrid);
    int hoveredRow = -1;
    if (onGrid) {
        const int row = PeerGridRowAt(PeerGrid, screenPoint);
        if (row >= 1 && row <= PeerGrid->rowCount()) {
            hoveredRow = row;
            gridName = HeardPeerName(RowUid(PeerGrid, row));
        }
    }
    // 3
    if (hoveredRow != FHoverPeerRow) {
        FHoverPeerRow = hoveredRow;
        PeerGrid->viewport()->update();
    }

    // 4
    const bool overPanel = IsInside(c, PanelPeer);
    SetColours(PanelPeer, QPalette::Window, overPanel ? InfoBackground() : FSavedPanelPeerColor, QPalette::WindowText,
               overPanel ? InfoText() : FSavedPanelPeerTextColor);
    QString panelName;
    if (overPanel && PeerPanelOpen())
        panelName = PeerNameByUid(PanelPeer->property("Tag").toDouble());

    // 5
    const bool overMemo = IsInside(c, MemoInput);
    SetColours(MemoInput, QPalette::Base, overMemo ? InfoBackground() : FSavedMemoInputColor, QPalette::Text,
               overMemo ? InfoText() : FSavedMemoInputTextColor);

    // 6
    const bool overButton = IsInside(c, BitBtnFileAll);
    QFont font = FSavedFileAllFontStyle;
    if (overButton)
        font.setBold(true);
    if (BitBtnFileAll->font() != font)
        BitBtnFileAll->setFont(font);

    // 7
    const bool onTarget = onGrid || overPanel || overMemo || overButton;
    if (onTarget != FHoverCursorSet) {
        FHoverCursorSet = onTarget;
        if (onTarget)
            QApplication::setOverrideCursor(Qt::PointingHandCursor);
        else
            QApplication::restoreOverrideCursor();
    }

    // 8: a drag from another program reports no pressed button to us, so a
    // file drag over the window counts as the left button held.
    const bool leftDown = FFileDragActive || (QGuiApplication::mouseButtons() & Qt::LeftButton);
    if (leftDown && onTarget) {
        if (!panelName.isEmpty())
            hintText = HintTo(panelName);
        else if (!gridName.isEmpty() && FHoverPeerRow > 0)
            hintText = HintTo(gridName);
        else if (overMemo || overButton)
            hintText = HintTo(QStringLiteral("all active peers"));
    }

    // 9
    if (!hintText.isEmpty())
        ShowDropHint(screenPoint, hintText);
    else
        HideDropHint();

    // 10
    if (!IsInside(c, this)) {
        ResetDropHighlight();
        HideDropHint();
    }
}

void TForm1::ShowDropHint(const QPoint& screenPoint, const QString& text)
{
    // 1
    if (!FDropHint)
        return;
    // 2
    if (text == FDropHintText && std::abs(screenPoint.x() - FDropHintPos.x()) <= 1
        && std::abs(screenPoint.y() - FDropHintPos.y()) <= 1)
        return;
    // 3
    FDropHintText = text;
    FDropHintPos = screenPoint;
    // 4, 5: left x + 18, top y + 20, right x + 30 + w, bottom y + 26 + h.
    FDropHint->setTextFormat(Qt::PlainText);
    FDropHint->setText(text);
    const QFontMetrics metrics = FDropHint->fontMetrics();
    const int w = metrics.horizontalAdvance(text);
    const int h = metrics.height();
    FDropHint->setAttribute(Qt::WA_ShowWithoutActivating);
    FDropHint->setGeometry(screenPoint.x() + 18, screenPoint.y() + 20, 12 + w, 6 + h);
    FDropHint->show();
    FDropHint->raise();
}

void TForm1::HideDropHint()
{
    if (!FDropHint)
        return;
    FDropHintText.clear();
    if (!FDropHint->isHidden())
        FDropHint->hide();
}

void TForm1::ResetDropHighlight()
{
    // 1
    SetColours(PanelPeer, QPalette::Window, FSavedPanelPeerColor, QPalette::WindowText, FSavedPanelPeerTextColor);
    SetColours(MemoInput, QPalette::Base, FSavedMemoInputColor, QPalette::Text, FSavedMemoInputTextColor);
    if (BitBtnFileAll->font() != FSavedFileAllFontStyle)
        BitBtnFileAll->setFont(FSavedFileAllFontStyle);
    // 2
    if (FHoverPeerRow != -1) {
        FHoverPeerRow = -1;
        PeerGrid->viewport()->update();
    }
    // 3
    if (FHoverCursorSet) {
        FHoverCursorSet = false;
        QApplication::restoreOverrideCursor();
    }
    // 4
    HideDropHint();
}

void TForm1::DropPollTimerTimer()
{
    if (Closing())
        return;
    const QPoint position = QCursor::pos();
    if (isVisible() && !isMinimized())
        UpdateDropHint(position);
    else if (FHoverPeerRow != -1 || FHoverCursorSet)
        ResetDropHighlight();
}

bool TForm1::HandleFileDrag(QWidget* receiver, QEvent* event)
{
    if (event->type() == QEvent::DragLeave) {
        FFileDragActive = false;
        HideDropHint();
        return false;
    }
    auto* drop = static_cast<QDropEvent*>(event);
    // Files only: other drags (text into a memo) go on as usual.
    if (!drop->mimeData() || !drop->mimeData()->hasUrls())
        return false;
    // A file drag is the window's, wherever it is over: a memo would paste
    // the path as text.
    if (Closing() || !acceptDrops() || !HasLocalFile(drop->mimeData())) {
        drop->ignore();
        return true;
    }
    const QPoint screenPoint = receiver->mapToGlobal(drop->position().toPoint());
    // Copy, never move: a move would let the source delete its file.
    drop->setDropAction(Qt::CopyAction);
    drop->accept();
    if (event->type() == QEvent::Drop) {
        FFileDragActive = false;
        const QList<QUrl> urls = drop->mimeData()->urls();
        const QPoint clientPoint = mapFromGlobal(screenPoint);
        // As the shell posts its drop message: handled once the drop is over.
        QMetaObject::invokeMethod(
            this, [this, urls, clientPoint]() { HandleDropFiles(urls, clientPoint); }, Qt::QueuedConnection);
        return true;
    }
    FFileDragActive = true;
    UpdateDropHint(screenPoint);
    return true;
}

bool TForm1::AppMessageHook(QObject* watched, QEvent* event)
{
    if (!watched->isWidgetType())
        return false;
    auto* widget = static_cast<QWidget*>(watched);
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::DragLeave:
    case QEvent::Drop:
        return widget->window() == this && HandleFileDrag(widget, event);
    case QEvent::MouseMove:
    case QEvent::NonClientAreaMouseMove:
        if (!Closing())
            UpdateDropHint(static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
        return false;
    default:
        return false;
    }
}
