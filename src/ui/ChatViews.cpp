#include "ui/TForm1.h"

// The chat views are filled from g_MessageLog once chat exists.
void TForm1::UpdateChatViews() {}
