#pragma once
// Whole-file reads, crash-safe rewrites and the files of fixed-size records.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Owns one file descriptor (a file, a socket, a pipe end) and closes it.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : FFd(fd) {}
    ~FileDescriptor() { Reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : FFd(other.Release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }
    int Get() const { return FFd; }
    bool Valid() const { return FFd >= 0; }
    int Release()
    {
        const int fd = FFd;
        FFd = -1;
        return fd;
    }
    // Closes what it holds (ignoring how the close went) and takes fd.
    void Reset(int fd = -1);
    // Closes now and reports whether the close succeeded.
    bool Close();

private:
    int FFd = -1;
};

// Opens a file by name for reading, only when it is a regular file (a
// symbolic link to one is followed). The open never waits: a FIFO or device
// named like the file is refused, where a plain open would block until a
// writer came. Invalid on failure, with errno ENOENT when nothing is there.
FileDescriptor OpenRegularFileForRead(const std::string& path);

// A save's temporary file lies beside its file, named "." + the file's name
// + kSaveMarker + six random letters or digits: hidden, and of a form no
// person gives a copy, so the clean-up at start may remove exactly these.
inline constexpr std::string_view kSaveMarker = ".qvn-save-";
inline constexpr std::size_t kSaveRandomLength = 6;
// The temporary file's name for a save of the file named target (no folder),
// with the random part still "XXXXXX".
std::string SaveTempPattern(std::string_view target);
// The name of the file that a temporary file of a save stands for, or empty
// when name (no folder) is not of that form.
std::string SaveTempTarget(std::string_view name);

// Writes data to a temporary file in the same folder, flushes it and renames
// it over path, so a crash or a full disk leaves the old file whole. The new
// file keeps the permission bits of the file it replaces; a file made anew
// gets 0666 & ~umask, as any file a program creates. False when any step
// fails (the old file stays).
bool AtomicReplaceFile(const std::string& path, std::string_view data);
// The same with exactly the given mode, whatever the old file's or the umask
// (a file only its owner may read).
bool AtomicReplaceFile(const std::string& path, std::string_view data, unsigned mode);

// Reads at most maxBytes of a regular file (opened as above); false when it cannot be opened or
// read, or is larger than maxBytes.
bool ReadWholeFile(const std::string& path, std::string& out, std::size_t maxBytes);
// Reads the first maxBytes of a regular file (all of it when shorter).
bool ReadFileHead(const std::string& path, std::string& out, std::size_t maxBytes);

// Files of fixed-size records one after another, no header (the transfer
// records). Missing: nothing has the name.
enum class RecordRead { Missing, Failed, Ok };
// Reads whole records of a regular file (opened as above): the first ones, or
// the last ones when fromEnd is set, at most maxBytes of them; a torn last
// record is left out. fileSize gets the size of the file as it is.
RecordRead ReadWholeRecords(const std::string& path, std::size_t recordSize, std::uint64_t maxBytes, bool fromEnd,
                            std::string& out, std::uint64_t& fileSize);
// Appends one record to a file of records of that size (created when
// missing, with 0666 & ~umask). A torn record left by an earlier crash is cut off first, so the
// records stay aligned; a write that fails part-way is cut back. False when
// the name is not a regular file or any step fails.
bool AppendRecord(const std::string& path, std::string_view record);

// Creates a new file for reading and writing: fails when anything (a file, a
// folder, a symbolic link) already has the name; error gets errno then.
int CreateNewFileNoFollow(const std::string& path, unsigned mode, int& error);
// Opens an existing file for reading and writing, never through a final
// symbolic link.
int OpenExistingNoFollow(const std::string& path);

// Which file a descriptor or a name stands for.
struct FileIdentity {
    bool ok = false;
    bool regular = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
    bool SameFile(const FileIdentity& other) const
    {
        return ok && other.ok && device == other.device && inode == other.inode;
    }
    // The same file, unchanged: a name freed and made again may get the
    // same inode number, but hardly the same size and time of change.
    bool SameUnchangedFile(const FileIdentity& other) const
    {
        return SameFile(other) && size == other.size && modifiedNs == other.modifiedNs;
    }
};
FileIdentity IdentityOfDescriptor(int fd);
// The name itself, not what a symbolic link there points to.
FileIdentity IdentityOfName(const std::string& path);

// Writes all bytes at the offset; false when fewer were written.
bool WriteAllAt(int fd, std::uint64_t offset, const void* data, std::size_t length);
// Reads exactly length bytes at the offset; false on an error or when the
// file ends first.
bool ReadAllAt(int fd, std::uint64_t offset, void* data, std::size_t length);
// Renames; false when the system refuses.
bool RenameFile(const std::string& from, const std::string& to);
// Removes a name; false when it cannot.
bool RemoveName(const std::string& path);

// An exclusive advisory lock (flock) on the open file, not waited for:
// false when another open file of it holds one. Closing releases it.
bool LockWithoutWaiting(int fd);
// Whether a process of that id runs (one of another user's included).
bool ProcessRuns(long pid);
// Removes path when it is a regular file of this user that nothing holds
// locked (LockWithoutWaiting), and the name still holds the file that was
// locked; false otherwise.
bool RemoveUnlockedOwnFile(const std::string& path);
// Copies everything the descriptor holds (from offset 0) into a new file
// beside target and renames that over target, so the target is replaced
// whole or not at all. The new file gets the given mode.
bool CopyDescriptorOver(int fd, const std::string& target, unsigned mode);
// Copies everything the descriptor holds (from offset 0) into a new file
// named besidePath + ".copy_" and six random characters, with the given
// mode; its name goes to copyPath. False (and nothing left) when any step
// fails.
bool CopyDescriptorToNewFile(int fd, const std::string& besidePath, unsigned mode, std::string& copyPath);

// Moving a file to a name only while nothing has that name: a file, a
// folder or a symbolic link there (even a dangling one) makes it Taken, and
// then nothing moved. Two such moves racing for one name never both get it.
enum class FreeNameMove { Moved, Taken, Failed, Unsupported };
// The ways to refuse a taken name, best first: a rename that refuses it
// (RENAME_NOREPLACE); a hard link made, then the old name removed; on a file
// system with neither, the name claimed by an exclusive create and renamed
// over. Unsupported: this file system cannot do it that way.
enum class FreeNameMethod { NoReplaceRename, HardLink, ClaimedName };
FreeNameMove MoveToFreeNameBy(FreeNameMethod method, const std::string& from, const std::string& to);
// Each way in turn while the file system does not support it; never
// Unsupported.
FreeNameMove MoveToFreeName(const std::string& from, const std::string& to);

} // namespace platform
