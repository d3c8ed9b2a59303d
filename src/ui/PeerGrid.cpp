#include "ui/TForm1.h"

void TForm1::UpdatePeerGrid() {}

void TForm1::UpdatePeerStatusLabel() {}
