#include "ui/TForm1.h"

void TForm1::HandleVoiceAutoPlay(std::unique_ptr<TextPayload> path)
{
    (void)path;
}

void TForm1::StopVoicePlayback()
{
    FPlaying = false;
}
