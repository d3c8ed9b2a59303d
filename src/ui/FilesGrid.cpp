#include "ui/GridCells.h"
#include "ui/TForm1.h"

#include "core/AppSettings.h"
#include "core/Globals.h"
#include "core/ShownText.h"
#include "core/WorkerMessages.h"
#include "platform/Clock.h"
#include "transfer/IncomingRows.h"
#include "transfer/IncomingTransfer.h"
#include "transfer/TransferGlobals.h"
#include "ui/Dialogs.h"
#include "ui/NamedColours.h"

#include <QEvent>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

// One row while the grid is built.
struct FilesGridRow {
    double FileID = 0.0;
    QString FileName;
    // 64-bit: at the size limit a file has some 47 million chunks, and the
    // percent arithmetic multiplies them by 100.
    std::int64_t ChunksDone = 0;
    std::int64_t TotalChunks = 0;
    bool Complete = false;
    bool Outgoing = false;
    bool Failed = false; // received whole, but the file could not be saved
    QString PeerText;
    QString DateText;

    bool operator==(const FilesGridRow&) const = default;
};

// A grid row as the last refresh wrote it. A row is the same transfer from
// one refresh to the next when FileID, direction and occurrence match, so a
// file moving from arriving to received (or sending to sent) keeps its row.
struct FilesGridShownRow {
    double FileID = 0.0;
    bool Outgoing = false;
    int Occurrence = 0; // among rows of the same FileID and direction
    FilesGridRow Row;
};

struct FilesGridState {
    std::vector<FilesGridShownRow> Rows; // one per grid row, in grid order
    bool Placeholder = false;
};

namespace {

constexpr int kColumnDate = 1;
constexpr int kColumnPeer = 2;
constexpr int kColumnName = 3;
constexpr int kColumnProgress = 4;
constexpr int kColumnPercent = 5;
constexpr int kColumnStatus = 6;
constexpr int kColumnOpen = 7;
constexpr int kColumnOpenFolder = 8;
constexpr int kColumnCount = 9;

// The estimate of a send's progress assumes this many bytes per second.
constexpr double kEstimatedBytesPerSecond = 3145728.0;

const QString kPlaceholderMarker = QStringLiteral("Placeholder");

QString StatusText(const FilesGridRow& row)
{
    if (row.Failed)
        return QStringLiteral("Failed");
    if (row.Complete)
        return row.Outgoing ? QStringLiteral("Sent") : QStringLiteral("Complete");
    return row.Outgoing ? QStringLiteral("Sending...") : QStringLiteral("Arriving...");
}

std::int64_t PercentOf(const FilesGridRow& row)
{
    return row.TotalChunks < 1 ? 0 : row.ChunksDone * 100 / row.TotalChunks;
}

bool IsVoiceName(const QString& name)
{
    return name.endsWith(QStringLiteral(".wav"), Qt::CaseInsensitive);
}

// The estimated percent of a send, from its age at 3 MiB/s; 1..99 for a
// file with bytes, so a send never looks finished before its receipt.
std::int64_t EstimatedSendPercent(const SendContext& context, std::uint32_t now)
{
    if (context.FileSize < 1)
        return 0;
    const std::uint32_t elapsed = now - context.StartTick;
    const double estimate
        = std::trunc((double(elapsed) / 1000.0 * kEstimatedBytesPerSecond * 100.0) / double(context.FileSize));
    if (estimate >= 100.0)
        return 99;
    if (estimate <= 0.0)
        return 1;
    return static_cast<std::int64_t>(estimate);
}

FilesGridRow IncomingGridRow(const IncomingRow& incoming)
{
    FilesGridRow row;
    row.FileID = incoming.FileID;
    row.FileName = incoming.FileName;
    row.TotalChunks = incoming.TotalChunks;
    row.ChunksDone = incoming.ChunksDone;
    row.PeerText = incoming.SenderNick.isEmpty() ? QStringLiteral("< ?") : QStringLiteral("< ") + incoming.SenderNick;
    return row;
}

// Everything the grid lists: the receiving side as the receiver last
// published it (the window never waits for the receiver's lock, which is
// held across disk work), the sending side copied under each table's own
// lock, one lock at a time.
std::vector<FilesGridRow> CollectFilesGridRows()
{
    std::vector<FilesGridRow> rows;
    {
        const std::shared_ptr<const IncomingRows> incoming = PublishedIncomingRows();
        rows.reserve(incoming->Arriving.size() + incoming->Received.size());
        for (const IncomingRow& arriving : incoming->Arriving) {
            FilesGridRow row = IncomingGridRow(arriving);
            row.Complete = row.ChunksDone == row.TotalChunks && row.TotalChunks > 0;
            rows.push_back(std::move(row));
        }
        for (const IncomingRow& received : incoming->Received) {
            FilesGridRow row = IncomingGridRow(received);
            row.Complete = !received.Saving && !received.SaveFailed;
            row.Failed = received.SaveFailed;
            row.DateText = received.DateText;
            rows.push_back(std::move(row));
        }
    }
    {
        CriticalSectionGuard guard(g_SendLock);
        const std::uint32_t now = platform::TickCount();
        for (const auto& [id, context] : g_SendContexts) {
            if (context.Confirmed)
                continue;
            FilesGridRow row;
            row.FileID = id;
            row.FileName = context.FileName;
            row.TotalChunks = context.TotalChunks;
            row.ChunksDone = row.TotalChunks * EstimatedSendPercent(context, now) / 100;
            row.Outgoing = true;
            row.PeerText = QStringLiteral("> ") + context.PeerNick;
            rows.push_back(std::move(row));
        }
    }
    {
        CriticalSectionGuard guard(g_SentFilesLock);
        for (const SentFileEntry& entry : g_SentFiles) {
            FilesGridRow row;
            row.FileID = entry.FileID;
            row.FileName = entry.FileName;
            row.TotalChunks = entry.TotalChunks;
            row.ChunksDone = row.TotalChunks;
            row.Complete = true;
            row.Outgoing = true;
            row.PeerText = QStringLiteral("> ") + entry.PeerNick;
            row.DateText = entry.DateText;
            rows.push_back(std::move(row));
        }
    }
    // Newest first; equal FileIDs keep the order arriving, received, sending, sent.
    std::stable_sort(rows.begin(), rows.end(), [](const FilesGridRow& a, const FilesGridRow& b) {
        return a.FileID > b.FileID;
    });
    return rows;
}

// Grid order: FileID descending, incoming before outgoing, then occurrence.
bool ShownBefore(const FilesGridShownRow& a, const FilesGridShownRow& b)
{
    if (a.FileID != b.FileID)
        return a.FileID > b.FileID;
    if (a.Outgoing != b.Outgoing)
        return !a.Outgoing;
    return a.Occurrence < b.Occurrence;
}

bool SameTransfer(const FilesGridShownRow& a, const FilesGridShownRow& b)
{
    return a.FileID == b.FileID && a.Outgoing == b.Outgoing && a.Occurrence == b.Occurrence;
}

// Where the file of a received row may be, by name alone: `plain` in FILES,
// and for a .wav name `voice` in FILES/VOICE (else empty). False when the
// name could not be a received file's (the grid shows peer text).
bool ReceivedFilePlaces(const QString& downloadFolder, const QString& cellName, QString& plain, QString& voice)
{
    plain.clear();
    voice.clear();
    const QString name = BareFileName(cellName);
    if (!IsSafeReceivedName(name))
        return false;
    const QString files = FilesFolderOf(downloadFolder);
    if (files.isEmpty())
        return false;
    plain = files + name;
    if (IsVoiceName(name))
        voice = files + QStringLiteral("VOICE/") + name;
    return true;
}

// The file a received row stands for: a .wav name in FILES/VOICE, or in FILES
// when it is not in FILES/VOICE; any other name in FILES. Empty when the
// name could not be a received file's.
QString ReceivedFilePath(const QString& downloadFolder, const QString& cellName)
{
    QString plain;
    QString voice;
    if (!ReceivedFilePlaces(downloadFolder, cellName, plain, voice))
        return QString();
    if (voice.isEmpty())
        return plain;
    if (!QFileInfo::exists(voice) && QFileInfo::exists(plain))
        return plain;
    return voice;
}


void WriteRow(QTableWidget* grid, int gridRow, const FilesGridRow& row)
{
    SetGridCellText(grid, gridRow, kColumnDate, row.DateText);
    // Names a peer chose are shown on one line; the row keeps the name the
    // file was saved under, for opening it.
    SetGridCellText(grid, gridRow, kColumnPeer, ShownText(row.PeerText));
    SetGridCellText(grid, gridRow, kColumnName, ShownText(row.FileName));
    SetGridCellText(grid, gridRow, kColumnProgress, QString::number(row.ChunksDone) + QLatin1Char('/') + QString::number(row.TotalChunks));
    SetGridCellText(grid, gridRow, kColumnPercent, QString::number(PercentOf(row)) + QLatin1Char('%'));
    SetGridCellText(grid, gridRow, kColumnStatus, StatusText(row));
    // The two button columns hold no text; a row that was the placeholder may.
    for (int column : {kColumnOpen, kColumnOpenFolder}) {
        if (grid->item(gridRow, column) != nullptr)
            SetGridCellText(grid, gridRow, column, QString());
    }
}

// DrawText with end ellipsis, one line, centred vertically; plain text only.
void DrawCellText(QPainter* painter, const QRect& rect, const QString& text)
{
    const QString shown = painter->fontMetrics().elidedText(text, Qt::ElideRight, rect.width());
    painter->drawText(rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}

void DrawCentredText(QPainter* painter, const QRect& rect, const QString& text)
{
    painter->drawText(rect, Qt::AlignCenter | Qt::TextSingleLine, text);
}

// The raised edge of a button: light outer and inner lines at the top and
// left, dark ones at the bottom and right.
void DrawRaisedEdge(QPainter* painter, const QRect& r)
{
    auto frame = [painter](const QRect& rect, const QColor& light, const QColor& dark) {
        painter->setPen(light);
        painter->drawLine(rect.topLeft(), rect.topRight());
        painter->drawLine(rect.topLeft(), rect.bottomLeft());
        painter->setPen(dark);
        painter->drawLine(rect.bottomLeft(), rect.bottomRight());
        painter->drawLine(rect.topRight(), rect.bottomRight());
    };
    frame(r, kCl3DLight, kCl3DDkShadow);
    frame(r.adjusted(1, 1, -1, -1), kClWhite, kClBtnShadow);
}

void DrawDirectionIcon(QPainter* painter, const QRect& cell, bool outgoing)
{
    // The cell shrunk by 5 pixels, with right and bottom as exclusive edges.
    const int L = cell.left() + 5;
    const int T = cell.top() + 5;
    const int R = cell.left() + cell.width() - 5;
    const int B = cell.top() + cell.height() - 5;
    const int x = (L + R) / 2;
    const QColor c = outgoing ? kClGrayText : kClMoneyGreen;

    painter->setPen(QPen(c, 1));
    painter->setBrush(c);
    painter->drawRect(L, B - 7, R - L - 1, 6);

    painter->setPen(QPen(c, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    if (outgoing) {
        painter->drawLine(x, T + 8, x, B - 8);
        const QPoint arrow[3] = {QPoint(x, T + 2), QPoint(x - 5, T + 8), QPoint(x + 5, T + 8)};
        painter->drawPolygon(arrow, 3);
    } else {
        painter->drawLine(x, T + 2, x, B - 14);
        const QPoint arrow[3] = {QPoint(x, B - 8), QPoint(x - 5, B - 14), QPoint(x + 5, B - 14)};
        painter->drawPolygon(arrow, 3);
    }
}

// The grid's cells are drawn by the window, as its owner.
class FilesGridDelegate : public QStyledItemDelegate {
public:
    FilesGridDelegate(TForm1* form, QObject* parent) : QStyledItemDelegate(parent), FForm(form) {}
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        FForm->StringGridFilesDrawCell(painter, option.rect, index.column(), index.row() + 1,
                                       option.state.testFlag(QStyle::State_Selected));
    }

private:
    TForm1* FForm;
};

// Hands the grid's mouse presses to the window; the grid still selects.
class FilesGridMouseFilter : public QObject {
public:
    explicit FilesGridMouseFilter(TForm1* form) : QObject(form), FForm(form) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Only the first press of a double click acts, so that one double
        // click on "Play" does not start and stop the same file.
        if (event->type() == QEvent::MouseButtonPress && watched == FForm->StringGridFiles->viewport())
            FForm->StringGridFilesMouseDown(static_cast<QMouseEvent*>(event)->position().toPoint());
        return QObject::eventFilter(watched, event);
    }

private:
    TForm1* FForm;
};

} // namespace

void TForm1::ConnectFilesGridHandlers()
{
    StringGridFiles->setItemDelegate(new FilesGridDelegate(this, StringGridFiles));
    StringGridFiles->viewport()->installEventFilter(new FilesGridMouseFilter(this));
    QFont headerFont = StringGridFiles->horizontalHeader()->font();
    headerFont.setBold(true);
    StringGridFiles->horizontalHeader()->setFont(headerFont);
    connect(FileProgressTimer, &QTimer::timeout, this, &TForm1::FileProgressTimerTimer);
}

void TForm1::HandleFilesRefresh(int fileFinished)
{
    // 1
    if (Closing() || !HasWindowHandle())
        return;
    // 2
    UpdateFilesGrid();
    if (g_SendLock == nullptr)
        return;
    // 3
    bool sending = false;
    {
        CriticalSectionGuard guard(g_SendLock);
        sending = !g_SendContexts.empty();
    }
    // 4
    const bool run = sending || fileFinished != 0;
    if (run && !FileProgressTimer->isActive())
        FileProgressTimer->start();
    else if (!run && FileProgressTimer->isActive())
        FileProgressTimer->stop();
}

void TForm1::FileProgressTimerTimer()
{
    // 1
    if (Closing() || !HasWindowHandle())
        return;
    // 2
    if (g_SendLock == nullptr) {
        FileProgressTimer->stop();
        return;
    }
    bool empty = true;
    {
        CriticalSectionGuard guard(g_SendLock);
        empty = g_SendContexts.empty();
    }
    if (empty)
        FileProgressTimer->stop();
    else
        UpdateFilesGrid();
}

void TForm1::UpdateFilesGrid()
{
    // Before start-up made the locks, or after the close freed them, there
    // are no tables to show.
    if (g_SendLock == nullptr || g_SentFilesLock == nullptr)
        return;
    if (!FFilesGridState)
        FFilesGridState = std::make_shared<FilesGridState>();
    FilesGridState& state = *FFilesGridState;

    // 1 to 4
    const std::vector<FilesGridRow> rows = CollectFilesGridRows();

    // 5
    QTableWidget* grid = StringGridFiles;
    if (grid->columnCount() != kColumnCount)
        grid->setColumnCount(kColumnCount);

    // 6
    if (rows.empty()) {
        if (grid->rowCount() != 1)
            grid->setRowCount(1);
        SetGridCellText(grid, 0, kColumnName, QStringLiteral("No transfers yet"));
        SetGridCellText(grid, 0, kColumnStatus, kPlaceholderMarker);
        state.Rows.clear();
        state.Placeholder = true;
        grid->viewport()->update();
        return;
    }

    // 7: rows of transfers already shown stay where they are with their
    // items; only new rows are inserted, gone ones removed, changed cells
    // rewritten.
    std::vector<FilesGridShownRow> next(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        FilesGridShownRow& shown = next[i];
        shown.FileID = rows[i].FileID;
        shown.Outgoing = rows[i].Outgoing;
        shown.Row = rows[i];
        if (i > 0 && next[i - 1].FileID == shown.FileID && next[i - 1].Outgoing == shown.Outgoing)
            shown.Occurrence = next[i - 1].Occurrence + 1;
    }

    if (state.Placeholder || grid->rowCount() != static_cast<int>(state.Rows.size())) {
        grid->setRowCount(0);
        state.Rows.clear();
        state.Placeholder = false;
    }

    grid->setUpdatesEnabled(false);
    QAbstractItemModel* model = grid->model();
    const std::vector<FilesGridShownRow>& old = state.Rows;
    std::size_t o = 0;
    std::size_t n = 0;
    int gridRow = 0;
    while (o < old.size() || n < next.size()) {
        if (o < old.size() && n < next.size() && SameTransfer(old[o], next[n])) {
            FilesGridShownRow& shown = next[n];
            if (!(old[o].Row == shown.Row))
                WriteRow(grid, gridRow, shown.Row);
            ++o;
            ++n;
            ++gridRow;
        } else if (n >= next.size() || (o < old.size() && ShownBefore(old[o], next[n]))) {
            // Shown rows that sort before the next wanted one are gone.
            std::size_t end = o + 1;
            while (end < old.size() && (n >= next.size() || ShownBefore(old[end], next[n])))
                ++end;
            model->removeRows(gridRow, static_cast<int>(end - o));
            o = end;
        } else {
            // Wanted rows that sort before the next shown one are new.
            std::size_t end = n + 1;
            while (end < next.size() && (o >= old.size() || ShownBefore(next[end], old[o])))
                ++end;
            model->insertRows(gridRow, static_cast<int>(end - n));
            for (; n < end; ++n, ++gridRow)
                WriteRow(grid, gridRow, next[n].Row);
        }
    }
    state.Rows = std::move(next);
    grid->setUpdatesEnabled(true);
    grid->viewport()->update();
}

void TForm1::StringGridFilesDrawCell(QPainter* painter, const QRect& rect, int column, int row, bool selected)
{
    // The header row is the grid's own header view.
    if (row < 1)
        return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->setFont(StringGridFiles->font());

    // 2
    const QPalette& palette = StringGridFiles->palette();
    const QColor ink = selected ? palette.color(QPalette::HighlightedText) : kClBlack;
    painter->fillRect(rect, selected ? palette.color(QPalette::Highlight) : kClWhite);
    painter->setPen(ink);

    const FilesGridState* state = FFilesGridState.get();
    const std::size_t index = static_cast<std::size_t>(row - 1);
    if (state == nullptr) {
        painter->restore();
        return;
    }

    // 3
    if (state->Placeholder) {
        if (row == 1 && column == kColumnName)
            DrawCellText(painter, rect, QStringLiteral("No transfers yet."));
        painter->restore();
        return;
    }
    if (index >= state->Rows.size()) {
        painter->restore();
        return;
    }

    // 4: direction and completeness come from the row itself, not from its
    // texts, so a peer with an empty nickname does not turn a send into an
    // arrival.
    const FilesGridShownRow& shown = state->Rows[index];
    const bool outgoing = shown.Row.Outgoing;
    const bool complete = shown.Row.Complete;
    const QTableWidgetItem* item = StringGridFiles->item(row - 1, column);
    const QString text = item ? item->text() : QString();

    switch (column) {
    case 0:
        DrawDirectionIcon(painter, rect, outgoing);
        break;
    case kColumnPercent: {
        const std::int64_t percent = std::clamp<std::int64_t>(PercentOf(shown.Row), 0, 100);
        const int width = static_cast<int>(std::int64_t(rect.width()) * percent / 100);
        painter->fillRect(QRect(rect.left(), rect.top(), width, rect.height()), kClSkyBlue);
        painter->setPen(kClBlack);
        DrawCentredText(painter, rect, text);
        break;
    }
    case kColumnOpen:
    case kColumnOpenFolder: {
        QString label = QStringLiteral("Open Folder");
        if (column == kColumnOpen) {
            label = QStringLiteral("Open");
            if (!outgoing && complete && IsVoiceName(shown.Row.FileName)) {
                // Either place the file may be, by name alone: painting never
                // asks the disk, since the download folder may be slow.
                QString plain;
                QString voice;
                const bool playing = FPlaying
                                     && ReceivedFilePlaces(SettingsDownloadFolder(), shown.Row.FileName, plain, voice)
                                     && (FPlayingFile.compare(voice, Qt::CaseInsensitive) == 0
                                         || FPlayingFile.compare(plain, Qt::CaseInsensitive) == 0);
                label = playing ? QStringLiteral("Stop") : QStringLiteral("Play");
            }
        }
        const bool live = complete && !outgoing;
        const QRect button = rect.adjusted(5, 5, -5, -5);
        painter->fillRect(button, live ? kClMoneyGreen : kClBtnFace);
        DrawRaisedEdge(painter, button);
        painter->setPen(live ? kClBlack : kClGrayText);
        DrawCentredText(painter, button, label);
        break;
    }
    case kColumnDate:
    case kColumnPeer: {
        QFont font = painter->font();
        if (font.pointSizeF() >= 8)
            font.setPointSizeF(font.pointSizeF() - 2);
        painter->setFont(font);
        DrawCellText(painter, rect.adjusted(2, 0, -2, 0), text);
        break;
    }
    case kColumnName:
    case kColumnProgress:
    case kColumnStatus:
        DrawCellText(painter, rect, text);
        break;
    default:
        break;
    }
    painter->restore();
}

void TForm1::StringGridFilesMouseDown(const QPoint& position)
{
    // 1
    const QModelIndex cell = StringGridFiles->indexAt(position);
    if (!cell.isValid() || !FFilesGridState)
        return;
    FilesGridState& state = *FFilesGridState;
    const std::size_t index = static_cast<std::size_t>(cell.row());
    if (state.Placeholder || index >= state.Rows.size())
        return;
    const int column = cell.column();
    if (column != kColumnOpen && column != kColumnOpenFolder)
        return;

    // 2: received files only.
    FilesGridShownRow& shown = state.Rows[index];
    if (!shown.Row.Complete || shown.Row.Outgoing)
        return;

    // 3, 4
    const QString path = ReceivedFilePath(SettingsDownloadFolder(), shown.Row.FileName);
    if (path.isEmpty())
        return;
    const bool voice = IsVoiceName(BareFileName(shown.Row.FileName));
    if (!QFileInfo(path).isFile())
        return;

    // 5
    if (column == kColumnOpenFolder) {
        const QString folder = QFileInfo(path).absolutePath();
        if (QFileInfo(folder).isDir())
            OpenWithDesktop(QUrl::fromLocalFile(folder));
        return;
    }

    // 6
    if (voice) {
        QString error;
        // Plays, or stops when this very file plays: the voice player's toggle.
        if (!StartVoicePlayback(path, error)) {
            PostLogLine(QStringLiteral("VOICE play failed: ") + error);
            ShowMessage(this, QStringLiteral("Cannot play voice.\r\n") + error);
        }
        StringGridFiles->viewport()->update();
        return;
    }
    OpenWithDesktop(QUrl::fromLocalFile(path));
}

void TForm1::OpenWithDesktop(const QUrl& url)
{
    // The desktop chooses the application for the file's type; the file
    // itself is never run.
    OpenWithDesktopShell(url);
}
