#include "core/Globals.h"
#include "core/WorkerMessages.h"
#include "transfer/FileSenderThread.h"
#include "transfer/SendQueue.h"
#include "ui/Dialogs.h"
#include "ui/PickedFiles.h"
#include "ui/TForm1.h"

#include <QLabel>

namespace {
SendQueueFields QueueOf(TForm1& form)
{
    return SendQueueFields{form.FQueueFiles, form.FQueuePeers, form.FQueueTargets, form.FQueueToAll, form.FQueueFile};
}

QueuedSenderStart QueuedStarter(TForm1* form)
{
    return [form](const QString& path, const SendPeer& peer, bool pauseAfterFile) {
        TFileSenderThread::Start(path, peer, form, WM_GENERAL_PROGRESS, peer.Nick, WM_SEND_NEXT, pauseAfterFile, -1);
    };
}
} // namespace

void TForm1::StartSendingFiles(const QStringList& files, const SendPeerList& peers, bool toAll)
{
    SendQueueFields queue = QueueOf(*this);
    switch (StartSendingFilesIn(queue, files, peers, toAll, g_MultiFileBatch, QueuedStarter(this))) {
    case QueueStart::Started:
        break;
    case QueueStart::NoFiles:
        ShowMessage(this, QStringLiteral("No valid files to send."));
        break;
    case QueueStart::NoTargets:
        ShowMessage(this, QStringLiteral("No active peers to send the file(s)."));
        break;
    }
}

void TForm1::SendNextQueued()
{
    SendQueueFields queue = QueueOf(*this);
    if (SendNextQueuedIn(queue, g_MultiFileBatch, QueuedStarter(this)) != QueueNext::Started)
        LabelGeneralFileProgress->hide();
}

void TForm1::SendFileToAllActive(const QString& path)
{
    SendQueueFields queue = QueueOf(*this);
    if (!SendFileToAllActiveIn(queue, path, g_MultiFileBatch, QueuedStarter(this)))
        ShowMessage(this, QStringLiteral("No active peers to send the file to."));
}

void TForm1::ButtonSendFileClick()
{
    if (!OpenDialog1->Execute())
        return;
    const QString path = OpenDialog1->FileName();
    if (CheckFileSize(this, path))
        SendFileToAllActive(path);
}
