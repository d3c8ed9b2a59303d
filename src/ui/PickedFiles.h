#pragma once
// The one size check of a file that a person chose to send, by a drop or by
// one of the file buttons.
#include "transfer/TransferLimits.h"

#include <QString>

class QWidget;

// CheckFileSizeOf with the refusal explained in a message box; true when the
// file may be sent. An empty path is refused without a message.
bool CheckFileSize(QWidget* parent, const QString& path);
