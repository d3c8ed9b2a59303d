#pragma once
// The message ids of the texts this node sent, so that a text coming back is
// known as its own by its id: the sender UID alone is what any host can write.

// A new message id (unique within the process) for a text this node sends,
// remembered from now on. Any thread.
double MakeOwnTextId();

// True for an id that MakeOwnTextId gave out among the latest kOwnTextIdsKept.
bool IsOwnTextId(double messageId);

// A text comes back within milliseconds and is held at most 10 s unfinished;
// no person sends a thousand texts in that time (8 KB).
inline constexpr unsigned kOwnTextIdsKept = 1024;
