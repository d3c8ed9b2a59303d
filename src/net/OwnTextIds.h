#pragma once
// The message ids of the texts this node sent, so that a text coming back is
// known as its own by its id: the sender UID alone is what any host can write.

// A new message id (unique within the process) for a text this node sends,
// remembered from now on. Any thread.
double MakeOwnTextId();

// True for an id that MakeOwnTextId gave out among the latest kOwnTextIdsKept
// and that was not taken yet; the id is used up. A text comes back once: a
// peer that got one of our texts and sends its id again under our UID is not
// this node sending.
bool TakeOwnTextId(double messageId);

// True once TakeOwnTextId took this id, while it is among the latest kept.
bool OwnTextCameBack(double messageId);

// A text comes back within milliseconds and is held at most 10 s unfinished;
// no person sends a thousand texts in that time (8 KB).
inline constexpr unsigned kOwnTextIdsKept = 1024;
