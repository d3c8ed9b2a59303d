#include "ui/TForm1.h"

#include <QLabel>
#include <QSystemTrayIcon>

void TForm1::HandlePeerProgress(int percent, std::unique_ptr<TextPayload> text)
{
    (void)percent;
    if (FClosing || !text)
        return;
    LabelPeerProgress->setText(text->Text);
}

void TForm1::HandleGeneralProgress(int percent, std::unique_ptr<TextPayload> text)
{
    (void)percent;
    if (FClosing || !text)
        return;
    LabelGeneralFileProgress->setText(text->Text);
}

void TForm1::HandleNotification(std::unique_ptr<NotificationRecord> record)
{
    (void)record;
}

void TForm1::SetTrayBadge(bool on)
{
    FBadgeOn = on;
}

void TForm1::InitTrayIcon() {}

void TForm1::DropClientStyle() {}
