#pragma once
// Where a finished file is saved when its name is taken: beside the file
// that has it, as "homework (2).txt", then (3) and on, the way downloaders
// name a second copy. Only the sender's own earlier file of that name is
// replaced; another sender's file, or one the person put there, stays.
#include "platform/FileIO.h"

#include <QString>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>

// The numbered names tried after the name itself: " (2)" up to " (999)".
// Past them the file is not saved (the finishing fails and says so): a
// thousand files of one name in one folder is no honest use, and each try
// is a call to the system on the receiver thread.
constexpr int kLastNumberedName = 999;
// The longest name a folder entry takes, in bytes of the file-name encoding.
constexpr int kMaxFileNameBytes = 255;

// The part of a name that stays at its end when it is numbered: from its
// last '.', when that is neither its first character (".bashrc") nor its
// last, and no space follows it; "x.tar.gz" keeps ".tar.gz". Empty when the
// name has none.
QString FileNameExtension(const QString& name);

// The name of the number-th try: the name itself for 1; for 2 up to
// kLastNumberedName the name without its extension, " (number)", and the
// extension, the first part shortened at a character boundary so that the
// whole fits in maxBytes of UTF-8 (an extension too long for that is not
// kept apart: the number goes at the end). Empty for any other number.
QString NumberedFileName(const QString& name, int number, int maxBytes = kMaxFileNameBytes);

// Whether the name still holds the file behind a descriptor.
bool NameHoldsFile(const QString& path, const platform::FileIdentity& file);

struct PlacedFile {
    bool Saved = false;
    QString Name; // the name it was saved under
    QString Path; // folder + Name
    platform::FileIdentity File; // the saved file, as it is in place
};

// Puts the finished file behind fd (whose temporary name is temp) into
// folder (ending in '/') under name, or under the first numbered name that
// is free or holds a file that ownFile accepts; such a file is replaced in
// one step, anything else under a name is left alone. The file is moved
// when temp still names it, else copied from the descriptor. Two placings
// racing for one name both keep their file. Not Saved when every name is
// taken or the system refuses.
PlacedFile PlaceReceivedFile(int fd, const platform::FileIdentity& file, const QString& temp, const QString& folder,
                             const QString& name, const std::function<bool(const platform::FileIdentity&)>& ownFile);

// A sender's name: its address and UID (two nodes may share a UID), whether
// voice, and the bare name it sent.
struct SendersName {
    std::uint32_t PeerIp = 0;
    double Uid = 0.0;
    bool Voice = false;
    QString Name;
    friend std::strong_ordering operator<=>(const SendersName& a, const SendersName& b)
    {
        if (const auto c = a.PeerIp <=> b.PeerIp; c != 0)
            return c;
        if (const auto c = std::strong_order(a.Uid, b.Uid); c != 0)
            return c;
        if (const auto c = a.Voice <=> b.Voice; c != 0)
            return c;
        return QString::compare(a.Name, b.Name, Qt::CaseSensitive) <=> 0;
    }
    friend bool operator==(const SendersName& a, const SendersName& b) { return (a <=> b) == 0; }
};

// The newest file each sender saved here under each name it sent, as it was
// when saved: the sender's next file of that name replaces that one file,
// however many files came between. Only the newest: an older file's inode
// may be taken by another sender's file since. Peers choose their names, so
// the names used longest ago go beyond the capacity.
class SendersNames {
public:
    explicit SendersNames(std::size_t capacity) : FCapacity(capacity) {}
    std::optional<platform::FileIdentity> Newest(const SendersName& name) const;
    void Saved(const SendersName& name, const platform::FileIdentity& file);
    std::size_t size() const { return FFiles.size(); }
    void clear();

private:
    struct Entry {
        platform::FileIdentity File;
        std::list<SendersName>::iterator Place;
    };
    std::size_t FCapacity;
    std::list<SendersName> FOrder; // least recently saved first
    std::map<SendersName, Entry> FFiles;
};

// Some 3 MiB at most: thousands of distinct names from one person's picks
// stay known, and a sender's next file of any of them replaces its own.
constexpr std::size_t kSendersNamesKept = 8192;
