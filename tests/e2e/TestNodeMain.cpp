// The real node with its real main window, plus a line protocol on standard
// input and output so that a test can act as a person would and read what the
// node holds. Every answer ends with the line "end".
//
//   ping                      -> pong
//   peers                     -> peer <uid> <ip>:<port> <active 0|1> <nickname>   (one per g_Peers entry)
//   chat                      -> line <chat line>                                   (one per g_MessageLog entry)
//   group <text>              -> sent <SendGroupText's result>
//   private <uid|nick> <text> -> sent <PrivateTextResult outcome>, memo <line>... | nopeer
//   sendfile <uid|nick> <path> -> started <0|1>     (the peer panel's send of one file)
//   sendall <path>...         -> box <text>...      (the "Send File to ALL" button; boxes it showed)
//   sendpeer <uid|nick> <path>... -> picked <n>, box <text>...   (the peer panel's "Send File to Peer..."
//                                                   with these files picked: one sender per file, all at once)
//   drop <uid|all> <path>...  -> dropped <0|1>, box <text>...  (the files dragged from the shell and dropped
//                                                   on the peer's grid row, or on the group input for "all")
//   speed <1..5>              -> speed <n>          (the send speed, as chosen in the window)
//   sent                      -> send <FileID> <Confirmed> <name>, sentfile <FileID> <name>
//   received                  -> recv <FileID> <size> <name>
//   freedisk <MB>             -> freedisk <MB>      (what the receiver's free-space query answers from now on)
//   memolog                   -> memo <line>        (one per status line)
//   voicepress <uid|nick|all> -> box <text>...      (left press on the peer's record button, or the group one)
//   voicefake                 -> voicefake          (recordings from now on are a short tone written at the
//                                                   press, so that no sound server is needed)
//   voicerelease [outside]    -> box <text>...      (left release on the pressed record button)
//   voice                     -> recording <0|1>, playing <0|1> <file>, file <last recording>
//   autoplay <0|1>            -> autoplay <n>       (the "Auto-play VOICE messages" setting, applied)
//   modal <kind>              -> opening           (then opens, modally: message | help | file | port, the
//                                                   last being the port-change question of the settings OK)
//   modalshown                -> modal <class> <name> | modal none   (the modal window open now)
//   quit                      -> closes the window the normal way (answers "end" first)
//   timedgroup <text>         -> sent <n>, took_us <main thread time of SendGroupText>
//   timedprivate <uid|nick> <text> -> sent <outcome>, took_us <main thread time of SendPrivateText> | nopeer
//   sendqueue                 -> queued <bytes waiting in g_SendSocket> <its SO_SNDBUF>
//   readport <port>           -> readport <g_ReadPort after>, box <text>...  (the settings OK with this read
//                                                   port, the restart question answered Yes)
//   stuckworker               -> stuck <live workers>  (starts a worker that never ends, as a sender
//                                                   held by the disk for good)
//   stallwrites <ms>          -> stallwrites <ms>   (the download folder's writes stall for ms from now)
//   lag                       -> lag <ms>           (the longest the window's event loop went without a turn
//                                                   since the last lag command, as a 5 ms timer sees it)
//   sendturns                 -> turns <running> <waiting>   (sender threads running, senders waiting their turn)
//
// Texts travel escaped: backslash as "\\", CR as "\r", LF as "\n".
#include "core/Globals.h"
#include "core/Identifiers.h"
#include "core/WorkerMessages.h"
#include "net/NetGlobals.h"
#include "net/SendSocket.h"
#include "platform/DiskStall.h"
#include "platform/Signals.h"
#include "platform/Workers.h"
#include "transfer/TransferGlobals.h"
#include "ui/CyanNight.h"
#include "ui/Dialogs.h"
#include "ui/NodeApplication.h"
#include "ui/TForm1.h"
#include "ui/TRadioGroup.h"
#include "support/LineProtocol.h"
#include "TestNodeQtReplay.h"

#if __has_include("transfer/FileSenderThread.h")
#include "transfer/ChunkHandler.h"
#include "transfer/FileSenderThread.h"
#include "transfer/TransferLimits.h"
#include "core/WavFile.h"
#include "ui/VoiceRecorder.h"
#define QVN_TEST_NODE_HAS_TRANSFERS 1
#endif

#if __has_include("net/TextMessages.h")
#include "net/TextMessages.h"
#define QVN_TEST_NODE_HAS_TEXTS 1
#endif

#include <QApplication>
#include <chrono>
#include <thread>
#include <QCheckBox>
#include <QDragEnterEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QScreen>
#include <QUrl>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTableWidget>
#include <QFont>
#include <QPlainTextEdit>
#include <QStringList>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <linux/sockios.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::Escape;
using testsupport::Unescape;

#ifdef QVN_TEST_NODE_HAS_TRANSFERS
// The free space the receiver is told of after "freedisk".
std::atomic<std::int64_t> g_FakeFreeDiskMB{0};
#endif

void Answer(const std::string& lines)
{
    std::fputs((lines + "end\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string PeerLines()
{
    std::string out;
    CriticalSectionGuard guard(g_PeersLock);
    for (const auto& [uid, peer] : g_Peers) {
        char address[INET_ADDRSTRLEN] = {};
        in_addr ip{};
        ip.s_addr = peer.Addr.Ip;
        inet_ntop(AF_INET, &ip, address, sizeof address);
        out += "peer " + UidText(uid).toStdString() + " " + address + ":" + std::to_string(ntohs(peer.Addr.Port)) + " "
               + std::to_string(peer.Active) + " " + Escape(FieldText(peer.NickName)) + "\n";
    }
    return out;
}

std::string ChatLines()
{
    std::string out;
    CriticalSectionGuard guard(g_MessageLogLock);
    for (const QString& line : g_MessageLog)
        out += "line " + Escape(line) + "\n";
    return out;
}

#ifdef QVN_TEST_NODE_HAS_TEXTS
// The UID of a peer named by its UID or its nickname; 0 when none matches.
double ResolvePeer(const std::string& who)
{
    const QString name = QString::fromStdString(who);
    CriticalSectionGuard guard(g_PeersLock);
    for (const auto& [uid, peer] : g_Peers)
        if (UidText(uid) == name || FieldText(peer.NickName).compare(name, Qt::CaseInsensitive) == 0)
            return uid;
    return 0.0;
}
#endif

#ifdef QVN_TEST_NODE_HAS_TRANSFERS
// Message boxes would stop the command line; their texts are kept instead.
std::vector<QString> g_Boxes;

std::string IdText(double id)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", id);
    return text;
}

std::string SendLines()
{
    std::string out;
    {
        CriticalSectionGuard guard(g_SendLock);
        for (const auto& [id, context] : g_SendContexts)
            out += "send " + IdText(id) + " " + std::to_string(context.Confirmed) + " " + Escape(context.FileName) + "\n";
    }
    CriticalSectionGuard guard(g_SentFilesLock);
    for (const SentFileEntry& entry : g_SentFiles)
        out += "sentfile " + IdText(entry.FileID) + " " + Escape(entry.FileName) + "\n";
    return out;
}

std::string ReceivedLines()
{
    std::string out;
    CriticalSectionGuard guard(g_IncomingLock);
    for (const auto& [id, transfer] : g_ReceivedTransfers)
        out += "recv " + IdText(id.FileID) + " " + std::to_string(transfer.FileSize) + " " + Escape(transfer.FileName) + "\n";
    return out;
}
#endif

std::string MemoLines(TForm1* form)
{
    std::string out;
    const QString text = form->MemoLog->toPlainText();
    if (!text.isEmpty())
        for (const QString& line : text.split(QLatin1Char('\n')))
            out += "memo " + Escape(line) + "\n";
    return out;
}

#ifdef QVN_TEST_NODE_HAS_TRANSFERS
// The record button that the last voicepress held.
QPushButton* g_VoiceButton = nullptr;

// A raw mouse event on a button, delivered as the window system would.
void SendMouse(QPushButton* button, QEvent::Type type, const QPoint& local)
{
    QMouseEvent event(type, QPointF(local), QPointF(button->mapToGlobal(local)), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(button, &event);
}

// Opens the peer panel for a UID or a nickname the way a click on its grid row does.
void OpenPeerPanel(TForm1* form, const QString& nick)
{
    double uid = 0;
    {
        CriticalSectionGuard guard(g_PeersLock);
        for (const auto& [key, peer] : g_Peers)
            if (FieldText(peer.NickName).compare(nick, Qt::CaseInsensitive) == 0)
                uid = key;
        // A UID names one entry, also among namesakes.
        for (const auto& [key, peer] : g_Peers)
            if (UidText(key) == nick)
                uid = key;
    }
    form->UpdatePeerGrid();
    for (int row = 0; row < form->PeerGrid->rowCount(); ++row) {
        const QTableWidgetItem* item = form->PeerGrid->item(row, 0);
        if (item && uid != 0 && item->text() == UidText(uid)) {
            form->PeerGridMouseDown(form->PeerGrid->visualItemRect(item).center());
            return;
        }
    }
}

// The entry a command names by its UID, or else the first of that exact nickname.
SendPeer PeerNamed(const QString& who)
{
    CriticalSectionGuard guard(g_PeersLock);
    for (const auto& [key, peer] : g_Peers)
        if (UidText(key) == who)
            return SendPeer{key, FieldText(peer.NickName)};
    for (const auto& [key, peer] : g_Peers)
        if (FieldText(peer.NickName) == who)
            return SendPeer{key, FieldText(peer.NickName)};
    return SendPeer{0.0, who};
}

// Files dragged from the shell and dropped where a person would: on the grid
// row of the peer with this UID, or on the group input for "all". False when
// there is no such row.
bool DropFiles(TForm1* form, const QString& who, const QStringList& files)
{
    if (!form->PanelPeer->isHidden())
        form->BitBtn1Click();
    form->UpdatePeerGrid();
    QWidget* target = nullptr;
    QPoint local;
    if (who == QStringLiteral("all")) {
        target = form->MemoInput->viewport();
        local = target->rect().center();
    } else {
        for (int row = 0; row < form->PeerGrid->rowCount(); ++row) {
            const QTableWidgetItem* item = form->PeerGrid->item(row, 0);
            if (item && item->text() == who) {
                target = form->PeerGrid->viewport();
                local = form->PeerGrid->visualItemRect(item).center();
            }
        }
    }
    if (!target)
        return false;
    // Qt's hit test finds only what is on the screen, and the window is larger
    // than the offscreen one: the point is moved to the middle of the screen.
    const QPoint middle = QGuiApplication::primaryScreen()->geometry().center();
    form->move(form->pos() + (middle - target->mapToGlobal(local)));
    QCoreApplication::processEvents();
    const QPoint global = target->mapToGlobal(local);
    QWidget* receiver = QApplication::widgetAt(global);
    if (!receiver)
        return false;
    QMimeData data;
    QList<QUrl> urls;
    for (const QString& path : files)
        urls.append(QUrl::fromLocalFile(path));
    data.setUrls(urls);
    const QPoint at = receiver->mapFromGlobal(global);
    const Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction;
    QDragEnterEvent enter(at, actions, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(receiver, &enter);
    QDragMoveEvent move(at, actions, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(receiver, &move);
    QDropEvent drop(QPointF(at), actions, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(receiver, &drop);
    // The window handles the drop after the event returned.
    QCoreApplication::sendPostedEvents(form, QEvent::MetaCall);
    return drop.isAccepted();
}

// A recorder that needs no sound server: a short tone, written whole at the press.
class ToneRecorder : public VoiceRecorder {
public:
    bool Start(const QString& path, QString& error) override
    {
        WavWriter writer;
        std::string reason;
        std::vector<std::int16_t> samples(16000);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<std::int16_t>((i % 40) < 20 ? 3000 : -3000);
        if (!writer.Open(path.toStdString(), kVoiceWavFormat, reason)
            || !writer.Append(samples.data(), samples.size() * sizeof(std::int16_t)) || !writer.Finish(reason)) {
            error = QString::fromStdString(reason);
            return false;
        }
        FRecording = true;
        return true;
    }
    bool Stop(QString&) override
    {
        FRecording = false;
        return true;
    }
    bool Recording() const override { return FRecording; }

private:
    bool FRecording = false;
};

std::string BoxLines()
{
    std::string lines;
    for (const QString& box : g_Boxes)
        lines += "box " + Escape(box) + "\n";
    return lines;
}
#endif

// ------------------------------------------------ where a person or the close waits
// How long the main thread is held by a text, what waits in the sending
// socket, and the settings OK's read-port change.

// The settings panel offers the read ports from this one up, in order.
constexpr int kFirstOfferedReadPort = 57161;

long long MainThreadMicroseconds(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

std::string SendQueueLine()
{
    const int fd = g_SendSocket.load();
    int queued = -1;
    int size = -1;
    socklen_t length = sizeof size;
    if (fd != -1) {
        ioctl(fd, SIOCOUTQ, &queued);
        getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length);
    }
    // Then what waits in the send queue: texts, waves and receipts, and hellos.
    const OutboundStats waiting = SendQueueStats();
    return "queued " + std::to_string(queued) + " " + std::to_string(size) + " " + std::to_string(waiting.Queued) + " "
           + std::to_string(waiting.QueuedHellos) + "\n";
}

// The window's event loop as a 5 ms timer sees it: the longest gap between
// two of its ticks since the last reading.
class LoopLagWatch : public QObject {
public:
    LoopLagWatch()
    {
        FTimer.setTimerType(Qt::PreciseTimer);
        FTimer.setInterval(5);
        connect(&FTimer, &QTimer::timeout, this, [this] {
            const auto now = std::chrono::steady_clock::now();
            FWorst = std::max(FWorst, now - FLast);
            FLast = now;
        });
        FLast = std::chrono::steady_clock::now();
        FTimer.start();
    }
    long long TakeWorstMs()
    {
        const auto now = std::chrono::steady_clock::now();
        const auto worst = std::max(FWorst, now - FLast);
        // This reading is a turn of the loop too.
        FWorst = {};
        FLast = now;
        return std::chrono::duration_cast<std::chrono::milliseconds>(worst).count();
    }

private:
    QTimer FTimer;
    std::chrono::steady_clock::time_point FLast;
    std::chrono::steady_clock::duration FWorst{};
};

LoopLagWatch* g_LagWatch = nullptr;

bool HandleWaitingCommand(TForm1* form, const std::string& verb, const std::string& rest, std::string& answer)
{
    if (verb == "stallwrites") {
        const long ms = std::atol(rest.c_str());
        platform::StallDownloadWrites(static_cast<std::uint32_t>(ms < 0 ? 0 : ms));
        answer = "stallwrites " + std::to_string(ms) + "\n";
        return true;
    }
    if (verb == "lag") {
        answer = "lag " + std::to_string(g_LagWatch != nullptr ? g_LagWatch->TakeWorstMs() : -1) + "\n";
        return true;
    }
#ifdef QVN_TEST_NODE_HAS_TRANSFERS
    if (verb == "sendturns") {
        const SenderTurns turns = CurrentSenderTurns();
        answer = "turns " + std::to_string(turns.Running) + " " + std::to_string(turns.Waiting) + "\n";
        return true;
    }
#endif
#ifdef QVN_TEST_NODE_HAS_TEXTS
    if (verb == "timedgroup") {
        int sent = 0;
        const long long took = MainThreadMicroseconds([&] { sent = SendGroupText(Unescape(rest)); });
        answer = "sent " + std::to_string(sent) + "\ntook_us " + std::to_string(took) + "\n";
        return true;
    }
    if (verb == "timedprivate") {
        const std::size_t gap = rest.find(' ');
        const double uid = ResolvePeer(rest.substr(0, gap));
        if (uid == 0.0 || gap == std::string::npos) {
            answer = "nopeer\n";
            return true;
        }
        PrivateTextResult result;
        const long long took
            = MainThreadMicroseconds([&] { result = SendPrivateText(uid, Unescape(rest.substr(gap + 1))); });
        answer = "sent " + std::to_string(static_cast<int>(result.Result)) + "\ntook_us " + std::to_string(took) + "\n";
        for (const QString& memo : result.MemoLines)
            answer += "memo " + Escape(memo) + "\n";
        return true;
    }
#endif
    if (verb == "sendqueue") {
        answer = SendQueueLine();
        return true;
    }
    if (verb == "readport") {
        const int index = std::atoi(rest.c_str()) - kFirstOfferedReadPort;
        if (form->PanelSettings->isHidden())
            form->BitBtnSettingsClick();
        form->RadioReadPort->SetItemIndex(index);
#ifdef QVN_TEST_NODE_HAS_TRANSFERS
        g_Boxes.clear();
#endif
        SetConfirmHook([](const QString&) { return true; });
        form->BitBtnApplyClick();
        SetConfirmHook({});
        answer = "readport " + std::to_string(g_ReadPort.load()) + "\n";
#ifdef QVN_TEST_NODE_HAS_TRANSFERS
        answer += BoxLines();
#endif
        return true;
    }
    return false;
}
// ------------------------------------------------ end of where a person or the close waits

// A modal window as a person meets it; returns when it closes.
void OpenModal(TForm1* form, const std::string& kind)
{
    if (kind == "message") {
        // The real box, not the one the test node answers itself.
        SetMessageBoxHook(nullptr);
        ShowMessage(form, QStringLiteral("A message for the close test."));
#ifdef QVN_TEST_NODE_HAS_TRANSFERS
        SetMessageBoxHook([](const QString& text) { g_Boxes.push_back(text); });
#endif
    } else if (kind == "help") {
        form->BitBtnHelpClick();
    } else if (kind == "file") {
        form->OpenDialog1->Execute();
    } else if (kind == "port") {
        // Another read port and OK: the node asks whether to restart now.
        form->RadioReadPort->SetItemIndex(form->RadioReadPort->ItemIndex() == 0 ? 1 : 0);
        form->BitBtnApplyClick();
    }
}

void RunCommand(TForm1* form, const std::string& line)
{
    const std::size_t space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (std::string replay; HandleQtReplayCommand(*form, verb, rest, replay)) { Answer(replay); return; }
    if (std::string waiting; HandleWaitingCommand(form, verb, rest, waiting)) { Answer(waiting); return; }
    if (verb == "ping") {
        Answer("pong\n");
    } else if (verb == "peers") {
        Answer(PeerLines());
    } else if (verb == "chat") {
        Answer(ChatLines());
#ifdef QVN_TEST_NODE_HAS_TEXTS
    } else if (verb == "group") {
        Answer("sent " + std::to_string(SendGroupText(Unescape(rest))) + "\n");
    } else if (verb == "private") {
        const std::size_t gap = rest.find(' ');
        const double uid = ResolvePeer(rest.substr(0, gap));
        if (uid == 0.0 || gap == std::string::npos)
            Answer("nopeer\n");
        else
        {
            const PrivateTextResult result = SendPrivateText(uid, Unescape(rest.substr(gap + 1)));
            std::string lines = "sent " + std::to_string(static_cast<int>(result.Result)) + "\n";
            for (const QString& memo : result.MemoLines)
                lines += "memo " + Escape(memo) + "\n";
            Answer(lines);
        }
#endif
#ifdef QVN_TEST_NODE_HAS_TRANSFERS
    } else if (verb == "sendfile") {
        const std::size_t gap = rest.find(' ');
        if (gap == std::string::npos) {
            Answer("started 0\n");
        } else {
            const SendPeer peer = PeerNamed(Unescape(rest.substr(0, gap)));
            const bool started = TFileSenderThread::Start(Unescape(rest.substr(gap + 1)), peer, form, WM_PEER_PROGRESS,
                                                          peer.Nick, 0, false, -1);
            Answer("started " + std::to_string(started ? 1 : 0) + "\n");
        }
    } else if (verb == "sendpeer") {
        const std::size_t gap = rest.find(' ');
        std::string picked;
        HandleQtReplayCommand(*form, "qt-pick-files", gap == std::string::npos ? std::string() : rest.substr(gap + 1),
                              picked);
        g_Boxes.clear();
        OpenPeerPanel(form, Unescape(rest.substr(0, gap)));
        form->ButtonPeerSendFileClick();
        Answer(picked + BoxLines());
    } else if (verb == "drop") {
        const std::size_t gap = rest.find(' ');
        QStringList files;
        if (gap != std::string::npos)
            for (const QString& path : Unescape(rest.substr(gap + 1)).split(QLatin1Char(' '), Qt::SkipEmptyParts))
                files << path;
        g_Boxes.clear();
        const bool dropped = DropFiles(form, Unescape(rest.substr(0, gap)), files);
        Answer("dropped " + std::to_string(dropped ? 1 : 0) + "\n" + BoxLines());
    } else if (verb == "voicefake") {
        form->SetVoiceDevices(std::make_shared<ToneRecorder>(), nullptr);
        Answer("voicefake\n");
    } else if (verb == "sendall") {
        QStringList files;
        for (const QString& path : Unescape(rest).split(QLatin1Char(' '), Qt::SkipEmptyParts))
            files << path;
        g_Boxes.clear();
        form->StartSendingFiles(files, {}, true);
        Answer(BoxLines());
    } else if (verb == "speed") {
        const int speed = ClampSendSpeed(std::atoi(rest.c_str()));
        ApplySendSpeed(speed);
        form->RadioSendSpeed->SetItemIndex(speed - 1);
        Answer("speed " + std::to_string(speed) + "\n");
    } else if (verb == "sent") {
        Answer(SendLines());
    } else if (verb == "received") {
        Answer(ReceivedLines());
    } else if (verb == "freedisk") {
        g_FakeFreeDiskMB = std::atoll(rest.c_str());
        SetIncomingRoomQueries([](const QString&) { return g_FakeFreeDiskMB.load(); }, nullptr);
        Answer("freedisk " + std::to_string(g_FakeFreeDiskMB.load()) + "\n");
#endif
#ifdef QVN_TEST_NODE_HAS_TRANSFERS
    } else if (verb == "voicepress") {
        g_Boxes.clear();
        if (rest == "all") {
            g_VoiceButton = form->ButtonGroupRecordVoice;
        } else {
            OpenPeerPanel(form, Unescape(rest));
            g_VoiceButton = form->ButtonPeerRecordVoice;
        }
        SendMouse(g_VoiceButton, QEvent::MouseButtonPress, g_VoiceButton->rect().center());
        Answer(BoxLines());
    } else if (verb == "voicerelease") {
        g_Boxes.clear();
        if (g_VoiceButton)
            SendMouse(g_VoiceButton, QEvent::MouseButtonRelease,
                      rest == "outside" ? QPoint(-20, -20) : g_VoiceButton->rect().center());
        g_VoiceButton = nullptr;
        Answer(BoxLines());
    } else if (verb == "autoplay") {
        const int on = rest == "1" ? 1 : 0;
        form->CheckAutoPlayVoice->setChecked(on == 1);
        {
            CriticalSectionGuard guard(g_SettingsLock);
            g_AppSettings.AutoPlayVoice = static_cast<std::uint8_t>(on);
        }
        Answer("autoplay " + std::to_string(on) + "\n");
    } else if (verb == "voice") {
        Answer("recording " + std::to_string(form->FMciRecording ? 1 : 0) + "\nplaying "
               + std::to_string(form->FPlaying ? 1 : 0) + " " + Escape(form->FPlayingFile) + "\nfile "
               + Escape(form->FVoiceFile) + "\n");
#endif
    } else if (verb == "memolog") {
        Answer(MemoLines(form));
    } else if (verb == "modal") {
        Answer("opening\n");
        // Opened once this command has returned, so the modal loop does not
        // run inside the command reader.
        QTimer::singleShot(0, form, [form, kind = rest] { OpenModal(form, kind); });
    } else if (verb == "modalshown") {
        const QWidget* modal = QApplication::activeModalWidget();
        Answer(modal ? "modal " + std::string(modal->metaObject()->className()) + " " + modal->objectName().toStdString() + "\n"
                     : std::string("modal none\n"));
    } else if (verb == "stuckworker") {
        platform::StartDetachedWorker([] {
            for (;;)
                std::this_thread::sleep_for(std::chrono::hours(1));
        });
        Answer("stuck " + std::to_string(platform::LiveWorkers::Count()) + "\n");
    } else if (verb == "quit") {
        Answer(std::string());
        form->close();
    } else {
        Answer("unknown " + verb + "\n");
    }
}

// Reads whole lines from standard input as they come.
class CommandReader : public QObject {
public:
    explicit CommandReader(TForm1* form) : FForm(form), FNotifier(STDIN_FILENO, QSocketNotifier::Read)
    {
        fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
        connect(&FNotifier, &QSocketNotifier::activated, this, [this] { ReadAvailable(); });
    }

private:
    void ReadAvailable()
    {
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (n > 0) {
                FPending.Append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0)
                FNotifier.setEnabled(false); // the test went away; the node runs on until signalled
            break;
        }
        std::string line;
        while (FPending.TakeLine(line))
            RunCommand(FForm, line);
    }

    TForm1* FForm;
    QSocketNotifier FNotifier;
    testsupport::LineBuffer FPending;
};

} // namespace

int main(int argc, char* argv[])
{
    InitUnit1Globals();
    QApplication app(argc, argv);
    PrepareNodeApplication(app);
    TForm1* form = TForm1::CreateMainWindow();
#ifdef QVN_TEST_NODE_HAS_TRANSFERS
    SetMessageBoxHook([](const QString& text) { g_Boxes.push_back(text); });
#endif
    {
        CommandReader reader(form);
        LoopLagWatch lag;
        g_LagWatch = &lag;
        RunMainWindow(*form);
        g_LagWatch = nullptr;
    }
    delete form;
    return 0;
}
