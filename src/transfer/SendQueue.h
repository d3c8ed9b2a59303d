#pragma once
// The send queue: the files the person picked, each to the peers picked with
// it, one sender at a time, each started by the previous one's WM_SEND_NEXT.
// A pick made while files are being sent joins the queue behind them; it
// never replaces what waits. The state lives in the main window's fields;
// these functions hold the rules, so that they run the same without a window.
#include "transfer/SendContext.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

// Callable from any thread: WM_SEND_BUTTONS to the main window, wParam 1 when
// the send-file buttons may be used (no sender runs, or no send is recorded).
void PostSendButtonsState();

// Every active peer entry, in UID order: namesakes are each listed once.
SendPeerList ActivePeerTargets();

// A file waiting its turn: to the peers picked with it, or to every peer
// active when its turn comes.
struct QueuedFile {
    QString Path;
    SendPeerList Peers;
    bool ToAll = false;
    bool Pause = false; // picked with other files: its senders pause after it
};
using QueuedFileList = QList<QueuedFile>;

// Files that may wait in the queue. A pick that would pass it is refused
// whole, before any of it is queued. Each waits as its path and a shared
// list of peers, some 100 bytes.
constexpr qsizetype kMaxQueuedFiles = 100000;

// The main window's queue fields.
struct SendQueueFields {
    QueuedFileList& Files; // files not yet started, in the order picked
    SendPeerList& Peers;   // the peers picked with the current file
    SendPeerList& Targets; // peers still to receive the current file
    bool& ToAll;           // the current file goes to every active peer
    QString& File;         // the current file
    bool& Pause;           // the current file's senders pause after it
    bool& Running;         // a queued sender is out; its WM_SEND_NEXT starts the next
};

// Starts one queued sender: path, peer, pause-after-file flag.
using QueuedSenderStart = std::function<void(const QString& path, const SendPeer& peer, bool pauseAfterFile)>;

void FillQueueTargets(SendQueueFields& queue);

// Whether files or targets still wait: the batch is not over.
bool QueueHoldsWork(const SendQueueFields& queue);

enum class QueueStart {
    Started,   // its first sender runs
    Joined,    // behind the files being sent
    NoFiles,   // "No valid files to send."
    NoTargets, // no active peer, or no peer picked: nothing queued
    Full,      // more than kMaxQueuedFiles would wait: nothing queued
};
// Files to peers (or to every active peer), behind whatever the queue holds.
// Files whose turn came and found no active peer are added to skipped.
QueueStart StartSendingFilesIn(SendQueueFields& queue, const QStringList& files, const SendPeerList& peers, bool toAll,
                               const QueuedSenderStart& start, QStringList* skipped = nullptr);

enum class QueueNext {
    Started,
    BatchOver, // the batch progress label goes
    Closing,   // queue emptied; the label goes
};
// The queued sender that was out is done (or none was): starts the next one.
QueueNext SendNextQueuedIn(SendQueueFields& queue, const QueuedSenderStart& start, QStringList* skipped = nullptr);

// One file to every active peer, as a pick of one file to all.
QueueStart SendFileToAllActiveIn(SendQueueFields& queue, const QString& path, const QueuedSenderStart& start,
                                 QStringList* skipped = nullptr);

// Empties the queue for the close; the files that had not gone to every
// target: the current one when targets remain, then those that waited.
QStringList EmptyQueueAtClose(SendQueueFields& queue);

// The status line for files that did not go, with why; empty for none.
// Names the first few paths and counts the rest.
QString NotSentLine(const QString& why, const QStringList& paths);

// The box for a pick refused because the queue would pass its bound.
QString QueueFullMessage(const QStringList& picked, qsizetype waiting);
