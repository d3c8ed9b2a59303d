/*
 * Shows the peers of the shared table g_Peers and of the known-peers file in PeerGrid, and one
 * chosen peer in PanelPeer. PeerUpdateTimerTimer calls UpdatePeerGrid, then UpdatePeerStatusLabel
 * and PostSendButtonsState. UpdatePeerGrid rewrites the rows only when the set of UIDs or their
 * activity changed, or when the stamp is older than kGridStampRenewMs. A PeerGridState held by the
 * form remembers what was drawn between ticks. Clicking an active peer's row fills and opens the
 * panel, with the UID kept in its Tag property. BitBtn1Click and Button1Click go back from the
 * panel to the grid.
 */
#include "ui/GridCells.h"
#include "ui/TForm1.h"

#include "core/AppSettings.h"
#include "core/Globals.h"
#include "core/Identifiers.h"
#include "core/KnownPeers.h"
#include "net/PeerTable.h"
#include "platform/Clock.h"
#include "platform/FileIO.h"
#include "platform/NativePath.h"
#include "platform/UdpSocket.h"
#include "transfer/SendQueue.h"
#include "ui/Dialogs.h"
#include "ui/NamedColours.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <QTimer>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

// Created on first use in UpdatePeerGrid and kept between calls, so a tick that finds nothing
// changed can return before any row is rewritten.
struct PeerGridState {
    // UID -> the activity drawn for it at the last rebuild.
    std::map<double, bool> DrawnPeerActivity;
    // Tick of the last forced rewrite; the unsigned subtraction against it still gives the true
    // gap after the tick counter wraps.
    std::uint32_t PeerGridStampTick = 0;
    // False until the first rebuild, so the first call always draws, even when the live table and
    // the empty map agree.
    bool PeerGridDrawnOnce = false;
};

namespace {

// The grid counts a peer as active when heard within the last 16,000 ms; the
// peer table's own flag (used by the panel) allows one millisecond more.
constexpr std::uint32_t kGridActiveAgeMs = 16000;
// Even with nothing changed, the grid is rewritten once this long after its stamp.
constexpr std::uint32_t kGridStampRenewMs = 5000;
// Nick names are cut to this many UTF-16 units, both the file's and the live table's.
constexpr int kNickNameUnits = 30;

// One listed peer with the name and address known when the row list is built; a live snapshot
// entry for the same UID overrides them when the row is drawn.
struct GridRow {
    double Uid = 0.0;
    QString NickName;
    std::uint32_t Address = 0; // host order
    std::uint16_t Port = 0;    // host order
};

template <std::size_t N> QString NickNameOf(const char16_t (&field)[N])
{
    return FieldText(field).left(kNickNameUnits);
}

QString AddressText(std::uint32_t hostOrderIp, std::uint16_t hostOrderPort)
{
    return QString::fromStdString(platform::Ipv4ToString(hostOrderIp)) + QLatin1Char(':')
           + QString::number(hostOrderPort);
}

QString LiveAddressText(const PeerAddress& address)
{
    const platform::Ipv4Endpoint endpoint = EndpointOf(address);
    return AddressText(endpoint.address, endpoint.port);
}

// Unsigned subtraction keeps the age right across the counter's wrap: now 100 and last seen
// 0xFFFFFF00 give 356 ms, so the peer is active.
bool GridActive(std::uint32_t now, std::uint32_t lastSeenTick)
{
    return std::uint32_t(now - lastSeenTick) < kGridActiveAgeMs;
}

// All three colour groups get the colours, so the label keeps them while the window is inactive or
// disabled; without autoFillBackground the Window colour would not be painted.
void SetStatusColours(QLabel* label, const QColor& background, const QColor& text)
{
    QPalette palette = label->palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Window, background);
        palette.setColor(group, QPalette::WindowText, text);
    }
    label->setAutoFillBackground(true);
    label->setPalette(palette);
}

} // namespace

// Takes g_PeersLock three separate times: for the change test, for the live-only rows and for the
// snapshot that supplies live names, addresses and activity. A UID missing from that snapshot
// shows the file's name and address and No.
void TForm1::UpdatePeerGrid()
{
    // 1
    if (CheckEnableDiscovery->isChecked()) {
        LabelDiscoveryStatus->show();
        if (!TimerDiscoveryAnim->isActive())
            TimerDiscoveryAnim->start();
    } else {
        LabelDiscoveryStatus->hide();
        TimerDiscoveryAnim->stop();
    }

    // Before start-up made the locks, or after the close freed them, there is
    // no peer table to show.
    if (g_PeersLock == nullptr)
        return;
    if (!FPeerGridState)
        FPeerGridState = std::make_shared<PeerGridState>();
    PeerGridState& state = *FPeerGridState;

    // 2
    const std::uint32_t now = platform::TickCount();
    // The gap is measured before the stamp moves, so step 4 still sees the long gap and forces a
    // rewrite on this same call.
    const std::uint32_t elapsed = now - state.PeerGridStampTick;
    if (elapsed > kGridStampRenewMs)
        state.PeerGridStampTick = now;

    // 3
    std::map<double, bool> current;
    {
        CriticalSectionGuard guard(g_PeersLock);
        for (const auto& [uid, peer] : g_Peers)
            current.emplace(uid, GridActive(now, peer.LastSeenTick));
    }

    // 4
    if (state.PeerGridDrawnOnce && current.size() == state.DrawnPeerActivity.size() && elapsed <= kGridStampRenewMs) {
        // Equal sizes plus every current UID found with the same activity means both maps are
        // equal. A changed name or address alone waits for the renewal, at most kGridStampRenewMs
        // later.
        bool same = true;
        for (const auto& [uid, active] : current) {
            const auto drawn = state.DrawnPeerActivity.find(uid);
            if (drawn == state.DrawnPeerActivity.end() || drawn->second != active) {
                same = false;
                break;
            }
        }
        if (same)
            return;
    }
    state.PeerGridDrawnOnce = true;

    // 5: records whose UID could never be a node's are left out; they would
    // also break the ordered lookups below (a NaN key).
    std::vector<KnownPeerRecord> loaded;
    // Read without g_PeersLock. File records stay in the list even when a live entry exists, and
    // their UIDs go into listed first.
    LoadKnownPeers(loaded);
    std::vector<GridRow> fileRows;
    std::set<double> listed;
    fileRows.reserve(loaded.size());
    for (const KnownPeerRecord& record : loaded) {
        if (!IsValidUid(record.Uid))
            continue;
        fileRows.push_back({record.Uid, NickNameOf(record.NickName), record.Address, record.Port});
        listed.insert(record.Uid);
    }

    // 6
    std::vector<GridRow> rows;
    {
        CriticalSectionGuard guard(g_PeersLock);
        for (const auto& [uid, peer] : g_Peers) {
            // The insert fails for a UID already in the file, so only live-only peers are added
            // here, ahead of the file's rows.
            if (!listed.insert(uid).second)
                continue;
            const platform::Ipv4Endpoint endpoint = EndpointOf(peer.Addr);
            rows.push_back({uid, NickNameOf(peer.NickName), endpoint.address, endpoint.port});
        }
    }

    // 7
    rows.insert(rows.end(), fileRows.begin(), fileRows.end());

    // 8: Qt's header is the fixed row, so the grid's rows are the data rows.
    PeerGrid->setUpdatesEnabled(false);
    if (PeerGrid->columnCount() != 4)
        PeerGrid->setColumnCount(4);
    // At least one row is kept, so an empty list still shows one blank data row under the header.
    const int rowCount = std::max(static_cast<int>(rows.size()), 1);
    if (PeerGrid->rowCount() != rowCount)
        PeerGrid->setRowCount(rowCount);
    // Cleared before the refill, so a UID no longer listed drops out of the next change test.
    state.DrawnPeerActivity.clear();

    // 9
    std::map<double, PeerEntry> snapshot;
    {
        CriticalSectionGuard guard(g_PeersLock);
        snapshot = g_Peers;
    }

    // 10
    if (rows.empty()) {
        // Nothing to list: the one data row stays blank rather than showing a
        // peer that is gone.
        for (int column = 0; column < 4; ++column)
            SetGridCellText(PeerGrid, 0, column, QString());
    }
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const GridRow& row = rows[r];
        QString name;
        QString address;
        bool active = false;
        // Live data wins over the file: a UID in the snapshot shows its current name, address and
        // activity.
        const auto live = snapshot.find(row.Uid);
        if (live != snapshot.end()) {
            name = NickNameOf(live->second.NickName);
            address = LiveAddressText(live->second.Addr);
            active = GridActive(now, live->second.LastSeenTick);
        } else {
            name = row.NickName;
            address = AddressText(row.Address, row.Port);
        }
        const int gridRow = static_cast<int>(r);
        SetGridCellText(PeerGrid, gridRow, 0, UidText(row.Uid));
        SetGridCellText(PeerGrid, gridRow, 1, name);
        SetGridCellText(PeerGrid, gridRow, 2, address);
        SetGridCellText(PeerGrid, gridRow, 3, active ? QStringLiteral("Yes") : QStringLiteral("No"));
        state.DrawnPeerActivity[row.Uid] = active;
    }

    // 11
    PeerGrid->setUpdatesEnabled(true);
}

// A data row's text is grey unless column 3 of that row reads Yes, so the colour follows the text
// UpdatePeerGrid wrote. The header row takes the Button colour and draws no text here.
void TForm1::PeerGridDrawCell(QPainter* painter, const QRect& rect, int column, int row)
{
    // 1
    if (Closing() || !HasWindowHandle())
        return;
    // 2: row counts the header as 0, as the cells' owner drawing does.
    QColor brush = Qt::white;
    QColor text = Qt::black;
    QString cellText;
    if (row == 0) {
        brush = palette().color(QPalette::Button);
        text = Qt::black;
    } else {
        const QTableWidgetItem* active = PeerGrid->item(row - 1, 3);
        if (active == nullptr || active->text() != QStringLiteral("Yes"))
            text = kClGrayText;
    }
    if (row >= 1) {
        if (const QTableWidgetItem* item = PeerGrid->item(row - 1, column))
            cellText = item->text();
    }

    // 3
    painter->save();
    painter->fillRect(rect, brush);
    painter->setFont(PeerGrid->font());
    painter->setPen(text);
    const QRect textRect = rect.adjusted(2, 0, -2, 0);
    // Text is cut with an ellipsis to the cell width less 2 pixels on each side.
    const QString shown = QFontMetrics(PeerGrid->font()).elidedText(cellText, Qt::ElideRight, textRect.width());
    painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);

    // 4
    if (row >= 1 && row == FHoverPeerRow) {
        // A dotted grey frame marks the hovered data row; FHoverPeerRow counts the header as 0,
        // like row.
        painter->setPen(QPen(kClGrayText, 1, Qt::DotLine));
        painter->setBrush(Qt::NoBrush);
        painter->drawRect(rect.adjusted(0, 0, -1, -1));
    }
    painter->restore();
}

// The UID is parsed back from column 0's text and must still be in g_Peers with its Active flag
// set before the panel opens.
void TForm1::PeerGridMouseDown(const QPoint& position)
{
    // 1
    const QModelIndex index = PeerGrid->indexAt(position);
    if (!index.isValid())
        return;
    const QTableWidgetItem* uidItem = PeerGrid->item(index.row(), 0);
    if (uidItem == nullptr || uidItem->text().isEmpty())
        return;
    bool ok = false;
    double uid = uidItem->text().toDouble(&ok);
    // An unparsable text becomes -1 and fails the check below.
    if (!ok)
        uid = -1;
    // A text that is no node's UID (a NaN would match any key) opens nothing.
    if (uid < 0 || !IsValidUid(uid))
        return;

    // 2
    PeerEntry peer;
    {
        CriticalSectionGuard guard(g_PeersLock);
        const auto found = g_Peers.find(uid);
        if (found == g_Peers.end())
            return;
        peer = found->second;
    }

    // 3
    if (!peer.Active) {
        // This tests the peer table's Active flag, not the grid's 16,000 ms age test.
        ShowWarning(this, QStringLiteral("Selected peer is not ready.\r\nPlease wait until it is online."),
                    QStringLiteral("Peer Inactive"));
        return;
    }

    // 4
    LabelPeerName->setText(FieldText(peer.NickName));
    LabelPeerIPPort->setText(LiveAddressText(peer.Addr));
    LabelPeerUID->setText(UidText(peer.Uid));
    LabelPeerStatus->setText(QStringLiteral("Active"));
    SetStatusColours(LabelPeerStatus, kClGreen, kClLime);
    LabelPeerStatus->show();
    // UpdatePeerStatusLabel reads this Tag back as the g_Peers key and treats 0 or less as no
    // peer.
    PanelPeer->setProperty("Tag", static_cast<double>(static_cast<std::int32_t>(peer.Uid)));
    PeerGrid->hide();
    PanelPeer->show();
    UpdatePeerHistory(peer.Uid);
    PostSendButtonsState();
}

// Does nothing while the panel is closed, while the Tag is not positive or before the lock exists.
// The text and colours change only when the text differs, so a steady status causes no repaint.
void TForm1::UpdatePeerStatusLabel()
{
    // 1
    const double tag = PanelPeer->property("Tag").toDouble();
    if (!PeerPanelOpen() || !(tag > 0) || g_PeersLock == nullptr)
        return;

    // 2
    bool active = false;
    {
        CriticalSectionGuard guard(g_PeersLock);
        const auto found = g_Peers.find(tag);
        if (found == g_Peers.end())
            return;
        active = found->second.Active != 0;
    }

    // 3
    const QString text = active ? QStringLiteral("Active") : QStringLiteral("INACTIVE");
    if (LabelPeerStatus->text() != text) {
        LabelPeerStatus->setText(text);
        SetStatusColours(LabelPeerStatus, active ? kClGreen : kClRed, active ? kClLime : kClFuchsia);
        LabelPeerStatus->update();
    }

    // 4
    PostSendButtonsState();
}

void TForm1::PeerUpdateTimerTimer()
{
    // Ticks after the close began, or before the window has a handle, do nothing.
    if (Closing() || !HasWindowHandle())
        return;
    UpdatePeerGrid();
    UpdatePeerStatusLabel();
    PostSendButtonsState();
}

void TForm1::TimerDiscoveryAnimTimer()
{
    // 1
    if (Closing() || !HasWindowHandle() || LabelDiscoveryStatus->isHidden())
        return;
    // 2
    FDiscoveryDots = (FDiscoveryDots + 1) % 4;
    // 3
    LabelDiscoveryStatus->setText(QStringLiteral("\u2022 Searching for peers  ") + QString(FDiscoveryDots, QLatin1Char('.')));
    // The dot count cycles 0, 1, 2, 3 and back to 0 on each tick; repaint draws at once instead of
    // waiting for the event loop.
    LabelDiscoveryStatus->repaint();
}

void TForm1::BitBtn1Click()
{
    PeerGrid->show();
    PanelPeer->hide();
}

void TForm1::Button1Click()
{
    BitBtn1Click();
}

void TForm1::CleanPeerListButtonClick()
{
    // 1
    if (!AskYesNo(this, QStringLiteral("Clear all known peers (RAM and file)?")))
        return;
    // 2
    {
        // Only the live table is cleared under the lock. The file is forgotten afterwards, and the
        // grid is then rebuilt from both, now empty.
        CriticalSectionGuard guard(g_PeersLock);
        g_Peers.clear();
    }
    // 3
    ForgetKnownPeersFile();
    // 4
    UpdatePeerGrid();
    // 5
    AddStatusLine(QStringLiteral("Peer list cleaned."));
}
