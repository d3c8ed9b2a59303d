/*
 * Links the window's send commands to the send queue. QueueOf gathers the queue fields kept on the
 * window, plus the global g_MultiFileBatch, into a SendQueueFields. QueuedStarter gives the queue
 * a callback that starts one TFileSenderThread per file and peer. Each command builds fresh
 * fields, runs one queue function, turns its result into at most one message box, then reports the
 * files left unsent as a status line.
 */
#include "core/Globals.h"
#include "core/WorkerMessages.h"
#include "transfer/FileSenderThread.h"
#include "transfer/SendQueue.h"
#include "ui/Dialogs.h"
#include "ui/PickedFiles.h"
#include "ui/TForm1.h"

#include <QLabel>

namespace {
// The current file's pause flag is g_MultiFileBatch: the senders take it.
SendQueueFields QueueOf(TForm1& form)
{
    return SendQueueFields{form.FQueueFiles, form.FQueuePeers, form.FQueueTargets, form.FQueueToAll,
                           form.FQueueFile,  g_MultiFileBatch, form.FQueueRunning};
}

QueuedSenderStart QueuedStarter(TForm1* form)
{
    return [form](const QString& path, const SendPeer& peer, bool pauseAfterFile) {
        // The sender gets the window as the target of its progress and next-file messages, along
        // with the peer's nick and the queue's pause-after-file choice.
        TFileSenderThread::Start(path, peer, form, WM_GENERAL_PROGRESS, peer.Nick, WM_SEND_NEXT, pauseAfterFile, -1);
    };
}
} // namespace

bool TForm1::QueueHoldsFiles() { return QueueHoldsWork(QueueOf(*this)); }

void TForm1::StartSendingFiles(const QStringList& files, const SendPeerList& peers, bool toAll)
{
    SendQueueFields queue = QueueOf(*this);
    QStringList skipped;
    // Started and Joined need no message. Skipped files are reported after the switch, whatever
    // the result was.
    switch (StartSendingFilesIn(queue, files, peers, toAll, QueuedStarter(this), &skipped)) {
    case QueueStart::Started:
    case QueueStart::Joined:
        break;
    case QueueStart::NoFiles:
        ShowMessage(this, QStringLiteral("No valid files to send."));
        break;
    case QueueStart::NoTargets:
        ShowMessage(this, QStringLiteral("No active peers to send the file(s)."));
        break;
    case QueueStart::Full:
        // The message gets both the refused files and the number already queued.
        ShowMessage(this, QueueFullMessage(files, queue.Files.size()));
        break;
    }
    ReportNotSent(skipped);
}

void TForm1::SendNextQueued()
{
    SendQueueFields queue = QueueOf(*this);
    QStringList skipped;
    // When no next file was started, the overall progress label is hidden.
    if (SendNextQueuedIn(queue, QueuedStarter(this), &skipped) != QueueNext::Started)
        LabelGeneralFileProgress->hide();
    ReportNotSent(skipped);
}

void TForm1::SendFileToAllActive(const QString& path)
{
    SendQueueFields queue = QueueOf(*this);
    QStringList skipped;
    switch (SendFileToAllActiveIn(queue, path, QueuedStarter(this), &skipped)) {
    case QueueStart::Started:
    case QueueStart::Joined:
    // Unlike StartSendingFiles, NoFiles shows no message here.
    case QueueStart::NoFiles:
        break;
    case QueueStart::NoTargets:
        ShowMessage(this, QStringLiteral("No active peers to send the file to."));
        break;
    case QueueStart::Full:
        ShowMessage(this, QueueFullMessage({path}, queue.Files.size()));
        break;
    }
    ReportNotSent(skipped);
}

void TForm1::ReportNotSent(const QStringList& skipped)
{
    // An empty list adds no line.
    if (!skipped.isEmpty())
        AddStatusLine(NotSentLine(QStringLiteral("No active peers"), skipped));
}

void TForm1::ReportQueueAtClose()
{
    SendQueueFields queue = QueueOf(*this);
    // Files still queued when the window closes are logged once under "Closing".
    const QStringList left = EmptyQueueAtClose(queue);
    if (!left.isEmpty())
        AddStatusLine(NotSentLine(QStringLiteral("Closing"), left));
}

void TForm1::ButtonSendFileClick()
{
    // A cancelled dialog sends nothing. A file that CheckFileSize refuses gets no further message
    // here.
    if (!OpenDialog1->Execute())
        return;
    const QString path = OpenDialog1->FileName();
    if (CheckFileSize(this, path))
        SendFileToAllActive(path);
}
