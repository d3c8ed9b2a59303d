#include "ui/TForm1.h"

void TForm1::HandleFilesRefresh(int fileFinished)
{
    (void)fileFinished;
    if (FClosing)
        return;
    UpdateFilesGrid();
}

void TForm1::UpdateFilesGrid() {}
