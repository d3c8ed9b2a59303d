/*
 * Defines SendNextQueued, which Dispatch runs for WM_SEND_NEXT only while the window is open; here
 * its body is empty.
 */
#include "ui/TForm1.h"

void TForm1::SendNextQueued() {}
