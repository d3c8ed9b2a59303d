/*
 * Provides the node's file primitives: reads of regular files that never block on a FIFO or
 * device, crash-safe rewrites, files of fixed-size records, file identity checks, and moves that
 * refuse a taken name. OpenRegularFileForRead feeds ReadFile and ReadWholeRecords, while
 * WriteAllAt and ReadAllAt are the retrying loops under saves, appends and copies. A save writes a
 * hidden temporary file named by SaveTempPattern beside its target, waits out any test hold from
 * DiskStall, flushes, then renames it over the target. SaveTempTarget maps such a name back to its
 * target. MoveToFreeName tries the free-name methods best first, falling through only on
 * Unsupported.
 */
#include "platform/FileIO.h"

#include "platform/DiskStall.h"
#include "platform/FileMode.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

void FileDescriptor::Reset(int fd)
{
    // The result of this close is dropped; callers that must know whether closing succeeded use
    // Close instead.
    if (FFd >= 0)
        ::close(FFd);
    FFd = fd;
}

bool FileDescriptor::Close()
{
    // Releasing first leaves the holder empty even when close fails, so the destructor never
    // closes the number a second time; an empty holder reports success.
    const int fd = Release();
    return fd < 0 || ::close(fd) == 0;
}

FileDescriptor OpenRegularFileForRead(const std::string& path)
{
    // Look first, so a device is not even opened; then open without waiting
    // and look again at what was opened, should the name have been swapped.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return FileDescriptor();
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return FileDescriptor();
    }
    // O_NONBLOCK keeps the open from hanging should a FIFO have replaced the file since the stat,
    // and O_NOCTTY keeps a terminal from becoming the controlling one.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.Valid())
        return fd;
    // The fstat checks the object actually opened, since the name may have been swapped after the
    // first stat.
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return FileDescriptor();
    }
    // Blocking mode is restored so later reads wait for data like reads of any ordinary file.
    const int flags = ::fcntl(fd.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return FileDescriptor();
    return fd;
}

// For target "log.txt" this gives ".log.txt.qvn-save-XXXXXX", the form mkostemp fills in.
std::string SaveTempPattern(std::string_view target)
{
    std::string name = ".";
    name += target;
    name += kSaveMarker;
    name.append(kSaveRandomLength, 'X');
    return name;
}

std::string SaveTempTarget(std::string_view name)
{
    // The dot, the ten-character marker and six random characters make 17; a name must be longer,
    // so the target part is never empty.
    const std::size_t fixed = 1 + kSaveMarker.size() + kSaveRandomLength;
    if (name.size() <= fixed || name.front() != '.')
        return {};
    const std::string_view random = name.substr(name.size() - kSaveRandomLength);
    const std::string_view marker = name.substr(name.size() - kSaveRandomLength - kSaveMarker.size(), kSaveMarker.size());
    if (marker != kSaveMarker)
        return {};
    for (const char c : random)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return {};
    // For ".log.txt.qvn-save-aB3x9Z" (24 characters) this returns the 7 characters after the dot:
    // "log.txt".
    return std::string(name.substr(1, name.size() - fixed));
}

namespace {
bool ReplaceWithMode(const std::string& path, std::string_view data, unsigned mode)
{
    const std::size_t slash = path.rfind('/');
    // The folder keeps its trailing slash, so "a/b.txt" gives the temporary
    // "a/.b.txt.qvn-save-XXXXXX" in the same folder, and the rename stays within one file system.
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string temp = folder + SaveTempPattern(slash == std::string::npos ? path : path.substr(slash + 1));
    // mkostemp replaces the X characters in temp itself, so temp afterwards holds the real name
    // used for the rename or unlink.
    FileDescriptor fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.Get() < 0)
        return false;
    // The mode is set before any data is written; the && keeps the write from running when fchmod
    // fails.
    bool written = ::fchmod(fd.Get(), static_cast<mode_t>(mode)) == 0
                   && WriteAllAt(fd.Get(), 0, data.data(), data.size());
    if (written) {
        WaitOutSaveFlushHold();
        // The fsync comes before the rename, so the name never points at data still unwritten; a
        // crash leaves either the old file or the new one whole.
        written = ::fsync(fd.Get()) == 0;
    }
    // A failed close counts as a failed save, and on any failure the temporary file is removed so
    // no partial copy remains beside the target.
    if (!fd.Close() || !written || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}
} // namespace

bool AtomicReplaceFile(const std::string& path, std::string_view data, unsigned mode)
{
    return ReplaceWithMode(path, data, mode);
}

bool AtomicReplaceFile(const std::string& path, std::string_view data)
{
    // A person's chmod of the file (a private chat log) outlives the rewrite,
    // as it would an overwrite in place. The temporary file is made private
    // and given its mode by fchmod, which the umask does not touch: for a
    // new file the umask is applied here. Set-id and sticky bits are not
    // carried over to a data file.
    struct stat st {};
    // A failed stat or a name that is not a regular file takes the mode of a newly created file.
    const unsigned mode = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                              ? static_cast<unsigned>(st.st_mode & 0777)
                              : CreatedFileMode();
    return ReplaceWithMode(path, data, mode);
}

namespace {
bool ReadFile(const std::string& path, std::string& out, std::size_t maxBytes, bool whole)
{
    out.clear();
    const FileDescriptor fd = OpenRegularFileForRead(path);
    struct stat st {};
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0)
        return false;
    // The size comes from the opened file; with maxBytes 4 and a 10-byte file, a whole read fails
    // at once while a head read takes 4 bytes.
    const auto size = static_cast<std::size_t>(st.st_size);
    if (whole && size > maxBytes)
        return false;
    out.resize(size < maxBytes ? size : maxBytes);
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd.Get(), out.data() + done, out.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A file that shrank since the fstat ends the loop early and out is cut to what arrived;
        // bytes added after the fstat are not read.
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return true;
}
} // namespace

bool ReadWholeFile(const std::string& path, std::string& out, std::size_t maxBytes)
{
    return ReadFile(path, out, maxBytes, true);
}

bool ReadFileHead(const std::string& path, std::string& out, std::size_t maxBytes)
{
    return ReadFile(path, out, maxBytes, false);
}

RecordRead ReadWholeRecords(const std::string& path, std::size_t recordSize, std::uint64_t maxBytes, bool fromEnd,
                            std::string& out, std::uint64_t& fileSize)
{
    out.clear();
    fileSize = 0;
    const FileDescriptor fd = OpenRegularFileForRead(path);
    if (!fd.Valid())
        return errno == ENOENT ? RecordRead::Missing : RecordRead::Failed;
    struct stat st {};
    if (recordSize == 0 || ::fstat(fd.Get(), &st) != 0)
        return RecordRead::Failed;
    fileSize = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
    // With records of 16, a 70-byte file and maxBytes 40: whole is 64, take is 32, and fromEnd
    // reads offset 32 to 63, the last two records, skipping the torn 6 bytes.
    const std::uint64_t whole = fileSize / recordSize * recordSize;
    const std::uint64_t take = std::min<std::uint64_t>(whole, maxBytes / recordSize * recordSize);
    out.resize(static_cast<std::size_t>(take));
    // ReadAllAt demands every byte, so a file that shrank meanwhile fails the whole read and out
    // is emptied.
    if (!ReadAllAt(fd.Get(), fromEnd ? whole - take : 0, out.data(), out.size())) {
        out.clear();
        return RecordRead::Failed;
    }
    return RecordRead::Ok;
}

bool AppendRecord(const std::string& path, std::string_view record)
{
    // Refusing an empty record also keeps the division below from dividing by zero.
    if (record.empty())
        return false;
    int raw;
    do
        raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
    while (raw < 0 && errno == EINTR);
    FileDescriptor fd(raw);
    struct stat st {};
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // A 50-byte file with 16-byte records has a torn tail: it is cut to 48 and the record is
    // written at 48.
    const std::uint64_t before = size / record.size() * record.size();
    if (before != size && ::ftruncate(fd.Get(), static_cast<off_t>(before)) != 0)
        return false;
    if (!WriteAllAt(fd.Get(), before, record.data(), record.size())) {
        // The file is already failing, so the result of cutting back is not checked.
        [[maybe_unused]] const int cut = ::ftruncate(fd.Get(), static_cast<off_t>(before));
        return false;
    }
    if (!fd.Close()) {
        // The descriptor is gone after a failed close, so the cut back goes by name.
        [[maybe_unused]] const int cut = ::truncate(path.c_str(), static_cast<off_t>(before));
        return false;
    }
    return true;
}

int CreateNewFileNoFollow(const std::string& path, unsigned mode, int& error)
{
    int fd;
    do
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    while (fd < 0 && errno == EINTR);
    // errno is captured at once, before any later call can change it.
    error = fd < 0 ? errno : 0;
    return fd;
}

int OpenExistingNoFollow(const std::string& path)
{
    int fd;
    do
        fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

namespace {
FileIdentity IdentityOf(const struct stat& st)
{
    FileIdentity id;
    id.ok = true;
    id.regular = S_ISREG(st.st_mode);
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    id.size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
    // Seconds and nanoseconds fold into one count: 2 s and 5 ns give 2000000005.
    id.modifiedNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return id;
}
} // namespace

FileIdentity IdentityOfDescriptor(int fd)
{
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return FileIdentity{};
    return IdentityOf(st);
}

FileIdentity IdentityOfName(const std::string& path)
{
    struct stat st{};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0)
        return FileIdentity{};
    return IdentityOf(st);
}

bool WriteAllAt(int fd, std::uint64_t offset, const void* data, std::size_t length)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (length > 0) {
        const ssize_t written = ::pwrite(fd, bytes, length, static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A write of zero bytes with bytes left counts as failure instead of looping forever.
        if (written == 0)
            return false;
        bytes += written;
        offset += std::uint64_t(written);
        length -= std::size_t(written);
    }
    return true;
}

bool ReadAllAt(int fd, std::uint64_t offset, void* data, std::size_t length)
{
    auto* bytes = static_cast<std::uint8_t*>(data);
    while (length > 0) {
        const ssize_t got = ::pread(fd, bytes, length, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // Zero means the file ended before length bytes arrived.
        if (got == 0)
            return false;
        bytes += got;
        offset += std::uint64_t(got);
        length -= std::size_t(got);
    }
    return true;
}

bool RenameFile(const std::string& from, const std::string& to)
{
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool RemoveName(const std::string& path)
{
    return !path.empty() && ::unlink(path.c_str()) == 0;
}

namespace {
// Copies the descriptor's bytes into out and gives it the mode; false when
// any step (the close included) fails.
bool CopyDescriptorInto(int fd, FileDescriptor& out, unsigned mode)
{
    bool ok = true;
    char buffer[65536];
    std::uint64_t offset = 0;
    for (;;) {
        // pread reads from offset 0 whatever the descriptor's own position is, and leaves that
        // position unchanged.
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        if (!WriteAllAt(out.Get(), offset, buffer, std::size_t(got))) {
            ok = false;
            break;
        }
        offset += std::uint64_t(got);
    }
    // fchmod runs even after a failed copy, and the close runs after it in every case, so out is
    // always closed.
    ok = ::fchmod(out.Get(), static_cast<mode_t>(mode)) == 0 && ok;
    return out.Close() && ok;
}
} // namespace

bool CopyDescriptorOver(int fd, const std::string& target, unsigned mode)
{
    // The copy is made in target's folder, so the rename replaces target within one file system.
    std::string temp = target + ".copy_XXXXXX";
    FileDescriptor out(::mkostemp(temp.data(), O_CLOEXEC));
    if (!out.Valid())
        return false;
    if (CopyDescriptorInto(fd, out, mode) && ::rename(temp.c_str(), target.c_str()) == 0)
        return true;
    ::unlink(temp.c_str());
    return false;
}

bool CopyDescriptorToNewFile(int fd, const std::string& besidePath, unsigned mode, std::string& copyPath)
{
    copyPath.clear();
    std::string temp = besidePath + ".copy_XXXXXX";
    FileDescriptor out(::mkostemp(temp.data(), O_CLOEXEC));
    if (!out.Valid())
        return false;
    if (!CopyDescriptorInto(fd, out, mode)) {
        ::unlink(temp.c_str());
        return false;
    }
    // On success the copy stays under its temporary name, which the caller now knows.
    copyPath = std::move(temp);
    return true;
}

namespace {
// What a file system that lacks a way answers when asked for it.
bool MeansUnsupported(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP;
}

FreeNameMove NoReplaceRename(const std::string& from, const std::string& to)
{
    // RENAME_NOREPLACE makes the check and the move a single step, answering EEXIST when the name
    // is taken.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return FreeNameMove::Moved;
    const int error = errno;
    if (error == EEXIST)
        return FreeNameMove::Taken;
    return MeansUnsupported(error) ? FreeNameMove::Unsupported : FreeNameMove::Failed;
}

FreeNameMove HardLinkThenRemove(const std::string& from, const std::string& to)
{
    // link fails with EEXIST on a taken name; once it succeeds both names exist, and removing the
    // old one finishes the move.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return FreeNameMove::Moved;
    }
    const int error = errno;
    if (error == EEXIST)
        return FreeNameMove::Taken;
    // EPERM: the file system has no hard links (FAT and its kin).
    return error == EPERM || MeansUnsupported(error) ? FreeNameMove::Unsupported : FreeNameMove::Failed;
}

FreeNameMove ClaimThenRename(const std::string& from, const std::string& to)
{
    int error = 0;
    // The exclusive create claims the name, so a racing move gets EEXIST and Taken.
    FileDescriptor claim(CreateNewFileNoFollow(to, 0600, error));
    if (!claim.Valid())
        return error == EEXIST ? FreeNameMove::Taken : FreeNameMove::Failed;
    // The empty claim's identity is recorded before closing, so a failed rename can tell whether
    // the name still holds this very file.
    const FileIdentity claimed = IdentityOfDescriptor(claim.Get());
    claim.Reset();
    if (::rename(from.c_str(), to.c_str()) == 0)
        return FreeNameMove::Moved;
    // The claim goes only while it still is the empty file made here.
    if (claimed.SameUnchangedFile(IdentityOfName(to)))
        ::unlink(to.c_str());
    return FreeNameMove::Failed;
}
} // namespace

FreeNameMove MoveToFreeNameBy(FreeNameMethod method, const std::string& from, const std::string& to)
{
    // Empty names are refused before any system call.
    if (from.empty() || to.empty())
        return FreeNameMove::Failed;
    switch (method) {
    case FreeNameMethod::NoReplaceRename:
        return NoReplaceRename(from, to);
    case FreeNameMethod::HardLink:
        return HardLinkThenRemove(from, to);
    case FreeNameMethod::ClaimedName:
        return ClaimThenRename(from, to);
    }
    // Reached only for a value outside the three methods.
    return FreeNameMove::Failed;
}

FreeNameMove MoveToFreeName(const std::string& from, const std::string& to)
{
    // Only Unsupported moves on to the next method; ClaimThenRename never answers it, so the loop
    // ends there at the latest.
    for (const FreeNameMethod method :
         {FreeNameMethod::NoReplaceRename, FreeNameMethod::HardLink, FreeNameMethod::ClaimedName}) {
        const FreeNameMove result = MoveToFreeNameBy(method, from, to);
        if (result != FreeNameMove::Unsupported)
            return result;
    }
    return FreeNameMove::Failed;
}

bool LockWithoutWaiting(int fd)
{
    int result;
    do
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    return result == 0;
}

bool ProcessRuns(long pid)
{
    // A value that would change when narrowed to pid_t is refused instead of being taken for
    // another process.
    if (pid <= 0 || pid != static_cast<long>(static_cast<pid_t>(pid)))
        return false;
    // Signal 0 only checks for the process; EPERM means it exists but belongs to another user.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool RemoveUnlockedOwnFile(const std::string& path)
{
    int fd;
    // O_NONBLOCK keeps a FIFO at the name from blocking the open, and O_NOFOLLOW refuses a
    // symbolic link.
    do
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    struct stat st{};
    // The steps go in order: an own regular file, then the lock, then a check that the name still
    // holds the locked file, and only then the unlink; the close releases the lock.
    const bool removed = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()
                         && LockWithoutWaiting(fd) && IdentityOfName(path).SameFile(IdentityOfDescriptor(fd))
                         && ::unlink(path.c_str()) == 0;
    ::close(fd);
    return removed;
}

} // namespace platform
