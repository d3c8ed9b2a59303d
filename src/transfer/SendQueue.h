#pragma once
// The send queue: a batch of files to a set of peers, one sender at a time,
// each started by the previous one's WM_SEND_NEXT. The state lives in the
// main window's fields; these functions hold the rules, so that they run the
// same without a window.
#include "transfer/SendContext.h"

#include <QString>
#include <QStringList>
#include <functional>

// Callable from any thread: WM_SEND_BUTTONS to the main window, wParam 1 when
// the send-file buttons may be used (no sender runs, or no send is recorded).
void PostSendButtonsState();

// Every active peer entry, in UID order: namesakes are each listed once.
SendPeerList ActivePeerTargets();

// The main window's queue fields.
struct SendQueueFields {
    QStringList& Files;   // files not yet started
    SendPeerList& Peers;   // peers chosen for the batch
    SendPeerList& Targets; // peers still to receive the current file
    bool& ToAll;
    QString& File;        // the current file
};

// Starts one queued sender: path, peer, pause-after-file flag.
using QueuedSenderStart = std::function<void(const QString& path, const SendPeer& peer, bool pauseAfterFile)>;

void FillQueueTargets(SendQueueFields& queue);

enum class QueueStart {
    Started,
    NoFiles,   // "No valid files to send."
    NoTargets, // "No active peers to send the file(s)."
};
QueueStart StartSendingFilesIn(SendQueueFields& queue, const QStringList& files, const SendPeerList& peers, bool toAll,
                               bool& multiFileBatch, const QueuedSenderStart& start);

enum class QueueNext {
    Started,
    BatchOver, // the batch progress label goes
    Closing,   // queue emptied; the label goes
};
QueueNext SendNextQueuedIn(SendQueueFields& queue, bool multiFileBatch, const QueuedSenderStart& start);

// False when no peer is active ("No active peers to send the file to.").
bool SendFileToAllActiveIn(SendQueueFields& queue, const QString& path, bool multiFileBatch,
                           const QueuedSenderStart& start);
