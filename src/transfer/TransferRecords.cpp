/*
 * Keeps transfer history in three flat record files (sent files, received files, and the time each
 * received file arrived), with the received time joined to its file by FileID. The codecs map each
 * struct to a fixed little-endian byte layout. The loaders read whole records through
 * platform::ReadWholeRecords, capped in bytes. Appends add one record, and trims rewrite a file
 * atomically, keeping 50 records. The restore functions build entries on the calling thread and
 * hand them to the receiver, which inserts them under g_IncomingLock, so the times can only attach
 * once the restored files are already in g_ReceivedTransfers.
 */
#include "transfer/TransferRecords.h"

#include "transfer/IncomingRows.h"

#include "core/Globals.h"
#include "core/Identifiers.h"
#include "core/LittleEndian.h"
#include "core/ShownText.h"
#include "platform/Clock.h"
#include "platform/FileIO.h"
#include "platform/NativePath.h"
#include "transfer/IncomingRows.h"
#include "transfer/IncomingTransfer.h"
#include "transfer/TransferGlobals.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace {
// The files hold 51 records between trims; anything far beyond that is
// damage, and is read only this far.
constexpr qint64 kMaxRecordFileBytes = 16 * 1024 * 1024;

// Views the array as unsigned bytes for the LittleEndian helpers; the non-const overload goes
// through data(), which detaches a shared array before it is written.
const std::uint8_t* Bytes(const QByteArray& bytes) { return reinterpret_cast<const std::uint8_t*>(bytes.constData()); }
std::uint8_t* Bytes(QByteArray& bytes) { return reinterpret_cast<std::uint8_t*>(bytes.data()); }

QString DateText(unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s)
{
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", y, mo, d, h, mi, s);
    return QString::fromLatin1(text);
}

// Parses count characters starting at from as a decimal number and yields 0 when they are not one,
// so a damaged date text gives zero fields instead of failing.
std::uint16_t DatePart(const QString& text, qsizetype from, qsizetype count)
{
    bool ok = false;
    const int value = text.mid(from, count).toInt(&ok, 10);
    return ok ? static_cast<std::uint16_t>(value) : 0;
}

using platform::RecordRead;

// Whole records of a record file: the first ones or the last ones, at most
// maxBytes of them. The helper refuses a FIFO named like the file instead of
// waiting for its writer.
RecordRead ReadRecords(const QString& path, int recordSize, qint64 maxBytes, bool fromEnd, QByteArray& out,
                       qint64& fileSize)
{
    // fileSize reports the whole file's length, not just what was read; callers use it to spot a
    // torn tail and to decide whether a trim is due.
    std::string bytes;
    std::uint64_t size = 0;
    const RecordRead read = platform::ReadWholeRecords(platform::NativePath(path), std::size_t(recordSize),
                                                       std::uint64_t(maxBytes), fromEnd, bytes, size);
    out = QByteArray::fromStdString(bytes);
    fileSize = static_cast<qint64>(size);
    return read;
}

// The file is replaced as a whole, so a reader sees either the old records or the new ones.
bool ReplaceFile(const QString& path, const QByteArray& bytes)
{
    return platform::AtomicReplaceFile(platform::NativePath(path),
                                       std::string_view(bytes.constData(), std::size_t(bytes.size())));
}

bool AppendRecord(const QString& path, const QByteArray& record)
{
    return platform::AppendRecord(platform::NativePath(path),
                                  std::string_view(record.constData(), std::size_t(record.size())));
}

// Narrows each date part to 16 bits to match the record's fields.
ReceivedWhenRecord WhenRecord(double fileId, const platform::DateTime& t)
{
    ReceivedWhenRecord record;
    record.FileID = fileId;
    record.Year = static_cast<std::uint16_t>(t.year);
    record.Month = static_cast<std::uint16_t>(t.month);
    record.Day = static_cast<std::uint16_t>(t.day);
    record.Hour = static_cast<std::uint16_t>(t.hour);
    record.Minute = static_cast<std::uint16_t>(t.minute);
    record.Second = static_cast<std::uint16_t>(t.second);
    return record;
}

// Keeps the last 50 records of a file that has more than 50; with
// onlyWholeRecords, a file with a torn last record is left as it is.
bool TrimToLast(const QString& path, int recordSize, bool onlyWholeRecords = false)
{
    // Only the last 50 records' worth of bytes are read from the end; a missing file counts as
    // nothing to trim, and an unreadable one as failure.
    QByteArray kept;
    qint64 size = 0;
    const RecordRead read = ReadRecords(path, recordSize, qint64(kTransferRecordsKept) * recordSize, true, kept, size);
    if (read == RecordRead::Missing)
        return true;
    if (read == RecordRead::Failed)
        return false;
    // A size that is not a multiple of recordSize means the last record is torn; such a file is
    // left for the loader to refuse.
    if (onlyWholeRecords && size % recordSize != 0)
        return true;
    // Rewrites only from 51 records on: for ReceivedFiles, 50 records are 29,700 bytes and stay,
    // while 51 records (30,294 bytes) are cut to the last 29,700.
    if (size < qint64(kTransferRecordsKept + 1) * recordSize)
        return true;
    return ReplaceFile(path, kept);
}
} // namespace

QString SentFilesPath() { return NodeFolder() + QStringLiteral("SentFiles.dat"); }
QString ReceivedFilesPath() { return NodeFolder() + QStringLiteral("ReceivedFiles.dat"); }
QString ReceivedWhenPath() { return NodeFolder() + QStringLiteral("ReceivedWhen.dat"); }

QByteArray EncodeSentFileRecord(const SentFileRecord& record)
{
    // Layout: the id double at 0; the name at 8, with 260 UTF-16 units ending at 528; the size at
    // 528; the chunk count at 532; the nick at 536, with 31 units ending at 598; then six 16-bit
    // date fields ending at 610.
    QByteArray bytes(kSentFileRecordSize, '\0');
    std::uint8_t* p = Bytes(bytes);
    LittleEndian::putDouble(p + 0, record.FileID);
    LittleEndian::putUtf16Text(p + 8, record.FileName, kRecordNameUnits);
    LittleEndian::put32(p + 528, record.FileSize);
    LittleEndian::put32(p + 532, record.ChunkCount);
    LittleEndian::putUtf16Text(p + 536, record.PeerNick, kRecordNickUnits);
    const std::uint16_t date[] = {record.Year, record.Month, record.Day, record.Hour, record.Minute, record.Second};
    for (int i = 0; i < 6; ++i)
        LittleEndian::put16(p + 598 + 2 * i, date[i]);
    return bytes;
}
static_assert(536 + 2 * kRecordNickUnits == 598 && 598 + 12 == kSentFileRecordSize);

SentFileRecord DecodeSentFileRecord(const std::uint8_t* p)
{
    SentFileRecord record;
    record.FileID = LittleEndian::getDouble(p + 0);
    record.FileName = LittleEndian::getUtf16Text(p + 8, kRecordNameUnits);
    record.FileSize = LittleEndian::get32(p + 528);
    record.ChunkCount = LittleEndian::get32(p + 532);
    record.PeerNick = LittleEndian::getUtf16Text(p + 536, kRecordNickUnits);
    std::uint16_t* date[] = {&record.Year, &record.Month, &record.Day, &record.Hour, &record.Minute, &record.Second};
    for (int i = 0; i < 6; ++i)
        *date[i] = LittleEndian::get16(p + 598 + 2 * i);
    return record;
}

QByteArray EncodeReceivedFileRecord(const ReceivedFileRecord& record)
{
    // Same head as the sent record, but with no chunk count (the nick starts at 532) and no date;
    // a received file's time lives in ReceivedWhen.dat under the same FileID.
    QByteArray bytes(kReceivedFileRecordSize, '\0');
    std::uint8_t* p = Bytes(bytes);
    LittleEndian::putDouble(p + 0, record.FileID);
    LittleEndian::putUtf16Text(p + 8, record.FileName, kRecordNameUnits);
    LittleEndian::put32(p + 528, record.FileSize);
    LittleEndian::putUtf16Text(p + 532, record.SenderNick, kRecordNickUnits);
    return bytes;
}
static_assert(532 + 2 * kRecordNickUnits == kReceivedFileRecordSize);

ReceivedFileRecord DecodeReceivedFileRecord(const std::uint8_t* p)
{
    ReceivedFileRecord record;
    record.FileID = LittleEndian::getDouble(p + 0);
    record.FileName = LittleEndian::getUtf16Text(p + 8, kRecordNameUnits);
    record.FileSize = LittleEndian::get32(p + 528);
    record.SenderNick = LittleEndian::getUtf16Text(p + 532, kRecordNickUnits);
    return record;
}

QByteArray EncodeReceivedWhenRecord(const ReceivedWhenRecord& record)
{
    // An 8-byte id followed by six 16-bit date fields, 20 bytes in all.
    QByteArray bytes(kReceivedWhenRecordSize, '\0');
    std::uint8_t* p = Bytes(bytes);
    LittleEndian::putDouble(p + 0, record.FileID);
    const std::uint16_t date[] = {record.Year, record.Month, record.Day, record.Hour, record.Minute, record.Second};
    for (int i = 0; i < 6; ++i)
        LittleEndian::put16(p + 8 + 2 * i, date[i]);
    return bytes;
}
static_assert(8 + 12 == kReceivedWhenRecordSize);

ReceivedWhenRecord DecodeReceivedWhenRecord(const std::uint8_t* p)
{
    ReceivedWhenRecord record;
    record.FileID = LittleEndian::getDouble(p + 0);
    std::uint16_t* date[] = {&record.Year, &record.Month, &record.Day, &record.Hour, &record.Minute, &record.Second};
    for (int i = 0; i < 6; ++i)
        *date[i] = LittleEndian::get16(p + 8 + 2 * i);
    return record;
}

void SentFileToRecord(const SentFileEntry& entry, SentFileRecord& record)
{
    // Starts from a default record, so a DateText shorter than 19 characters leaves every date
    // field at zero.
    record = SentFileRecord();
    record.FileID = entry.FileID;
    // One unit below the field width leaves room for the terminating NUL.
    record.FileName = entry.FileName.left(kRecordNameUnits - 1);
    record.FileSize = entry.FileSize;
    record.ChunkCount = entry.TotalChunks;
    record.PeerNick = entry.PeerNick.isEmpty() ? QStringLiteral("?") : entry.PeerNick.left(kRecordNickUnits - 1);
    const QString& d = entry.DateText;
    if (d.size() >= 19) {
        // Reads fixed positions of "YYYY-MM-DD hh:mm:ss"; the separator characters are skipped
        // without being checked.
        record.Year = DatePart(d, 0, 4);
        record.Month = DatePart(d, 5, 2);
        record.Day = DatePart(d, 8, 2);
        record.Hour = DatePart(d, 11, 2);
        record.Minute = DatePart(d, 14, 2);
        record.Second = DatePart(d, 17, 2);
    }
}

SentFileEntry SentFileFromRecord(const SentFileRecord& record)
{
    SentFileEntry entry;
    entry.FileID = record.FileID;
    entry.FileName = record.FileName;
    entry.FileSize = record.FileSize;
    entry.TotalChunks = record.ChunkCount;
    entry.PeerNick = record.PeerNick;
    entry.DateText = DateText(record.Year, record.Month, record.Day, record.Hour, record.Minute, record.Second);
    return entry;
}

void DecodeSentFiles(const QByteArray& bytes, std::vector<SentFileEntry>& entries)
{
    entries.clear();
    // Integer division drops a torn tail: 1,300 bytes give 2 records of 610, and the last 80 bytes
    // are ignored.
    const qsizetype count = bytes.size() / kSentFileRecordSize;
    for (qsizetype i = 0; i < count; ++i) {
        const SentFileRecord record = DecodeSentFileRecord(Bytes(bytes) + i * kSentFileRecordSize);
        // Records whose id IsValidId refuses are skipped, so they never appear in the list.
        if (IsValidId(record.FileID))
            entries.push_back(SentFileFromRecord(record));
    }
}

bool DecodeReceivedFiles(const QByteArray& bytes, std::vector<ReceivedFileRecord>& records)
{
    records.clear();
    const qsizetype whole = bytes.size() / kReceivedFileRecordSize;
    if (whole == 0)
        return false;
    const qsizetype count = std::min<qsizetype>(whole, kTransferRecordsKept);
    // Keeps the newest whole records: with 53 whole records, count is 50 and decoding starts at
    // index 3.
    for (qsizetype i = whole - count; i < whole; ++i) {
        ReceivedFileRecord record = DecodeReceivedFileRecord(Bytes(bytes) + i * kReceivedFileRecordSize);
        if (IsValidId(record.FileID))
            records.push_back(std::move(record));
    }
    return true;
}

bool DecodeReceivedWhen(const QByteArray& bytes, std::map<double, QString>& when)
{
    when.clear();
    // Unlike the other decoders, a size that is not a multiple of the record size rejects the
    // whole buffer, leaving the map empty.
    if (bytes.size() % kReceivedWhenRecordSize != 0)
        return false;
    for (qsizetype at = 0; at < bytes.size(); at += kReceivedWhenRecordSize) {
        const ReceivedWhenRecord r = DecodeReceivedWhenRecord(Bytes(bytes) + at);
        if (IsValidId(r.FileID))
            when[r.FileID] = DateText(r.Year, r.Month, r.Day, r.Hour, r.Minute, r.Second);
    }
    return true;
}

bool AppendSentFile(const SentFileEntry& entry)
{
    SentFileRecord record;
    SentFileToRecord(entry, record);
    return AppendRecord(SentFilesPath(), EncodeSentFileRecord(record));
}

bool LoadSentFiles(std::vector<SentFileEntry>& entries)
{
    entries.clear();
    QByteArray bytes;
    qint64 size = 0;
    // Sent files are read from the start, up to 16 MiB; a missing file is not a failure and gives
    // an empty list.
    const RecordRead read = ReadRecords(SentFilesPath(), kSentFileRecordSize, kMaxRecordFileBytes, false, bytes, size);
    if (read == RecordRead::Failed)
        return false;
    DecodeSentFiles(bytes, entries);
    return true;
}

bool TrimSentFiles()
{
    std::vector<SentFileEntry> entries;
    if (!LoadSentFiles(entries))
        return false;
    // Nothing is rewritten at 50 entries or fewer, so the file's order is kept until a trim is
    // needed.
    if (entries.size() <= std::size_t(kTransferRecordsKept))
        return true;
    // The rewrite orders entries by descending FileID, not by file order; the dates make a round
    // trip through DateText and DatePart.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const SentFileEntry& a, const SentFileEntry& b) { return a.FileID > b.FileID; });
    entries.resize(kTransferRecordsKept);
    QByteArray bytes;
    bytes.reserve(kTransferRecordsKept * kSentFileRecordSize);
    for (const SentFileEntry& entry : entries) {
        SentFileRecord record;
        SentFileToRecord(entry, record);
        bytes += EncodeSentFileRecord(record);
    }
    return ReplaceFile(SentFilesPath(), bytes);
}

bool AppendReceivedFile(const IncomingTransfer& transfer)
{
    if (!AppendReceivedFileRecord(transfer))
        return false;
    // The trim's result does not affect the return value; only the append decides it.
    TrimReceivedFiles();
    return true;
}

bool AppendReceivedFileRecord(const IncomingTransfer& transfer)
{
    ReceivedFileRecord record;
    record.FileID = transfer.FileID;
    record.FileName = transfer.FileName.left(kRecordNameUnits - 1);
    // Sizes of 4,294,967,295 bytes and more are all stored as 0xFFFFFFFF, because the field has
    // only 32 bits.
    record.FileSize = transfer.FileSize >= 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(transfer.FileSize);
    record.SenderNick = transfer.SenderNick.left(kRecordNickUnits - 1);
    return AppendRecord(ReceivedFilesPath(), EncodeReceivedFileRecord(record));
}

bool TrimReceivedFiles() { return TrimToLast(ReceivedFilesPath(), kReceivedFileRecordSize); }

bool LoadReceivedFiles(std::vector<ReceivedFileRecord>& records)
{
    records.clear();
    QByteArray bytes;
    qint64 size = 0;
    // Only the tail holding 50 records is read; here a missing file gives false, unlike
    // LoadSentFiles.
    const RecordRead read = ReadRecords(ReceivedFilesPath(), kReceivedFileRecordSize,
                                  qint64(kTransferRecordsKept) * kReceivedFileRecordSize, true, bytes, size);
    return read == RecordRead::Ok && DecodeReceivedFiles(bytes, records);
}

void RestoreReceivedFiles()
{
    std::vector<ReceivedFileRecord> records;
    if (!LoadReceivedFiles(records))
        return;
    std::vector<std::pair<TransferKey, FinishedFile>> restored;
    restored.reserve(records.size());
    // Each record gets kRestoredAddressBase plus its position (0, 1, 2, and so on), so two records
    // with the same FileID remain separate entries.
    std::uint32_t place = 0;
    for (const ReceivedFileRecord& record : records) {
        // Names a peer chose, kept as they are shown.
        FinishedFile entry = RestoredFinishedFile(record.FileID, ShownText(record.FileName),
                                                  ShownText(record.SenderNick), record.FileSize);
        // The record holds no address: each record is an entry of its own.
        restored.emplace_back(TransferKey{kRestoredAddressBase + place++, record.FileID}, std::move(entry));
    }
    // The receiver holds the table's lock across disk work: it takes them in.
    auto entries = std::make_shared<decltype(restored)>(std::move(restored));
    // The vector sits behind a shared_ptr so the lambda stays copyable without copying the
    // records; the insertion happens under g_IncomingLock.
    HandToReceiver([entries] {
        CriticalSectionGuard guard(g_IncomingLock);
        RestoreReceivedTransfers(*entries);
    });
}

bool AppendReceivedWhen(double fileId, const platform::DateTime& localTime)
{
    return AppendRecord(ReceivedWhenPath(), EncodeReceivedWhenRecord(WhenRecord(fileId, localTime)));
}

bool TrimReceivedWhen()
{
    // A file that is not whole records is left as it is; the loader refuses it.
    return TrimToLast(ReceivedWhenPath(), kReceivedWhenRecordSize, true);
}

void RestoreReceivedWhen()
{
    std::map<double, QString> loaded;
    // The result is not checked: a refused or unreadable file leaves the map cleared, so the
    // handed work attaches nothing.
    LoadReceivedWhen(loaded);
    auto times = std::make_shared<std::map<double, QString>>(std::move(loaded));
    HandToReceiver([times] {
        CriticalSectionGuard guard(g_IncomingLock);
        // The times belong to the restored entries, found by FileID (the record
        // holds no address); the files of this run have their own.
        for (const auto& [key, entry] : g_ReceivedTransfers) {
            // Entries of this run are skipped, so their own arrival times are never replaced.
            if (!IsRestoredAddress(key.Address))
                continue;
            const auto found = times->find(key.FileID);
            if (found != times->end())
                g_ReceivedWhen.try_emplace(key, found->second);
        }
    });
}

bool LoadReceivedWhen(std::map<double, QString>& when)
{
    when.clear();
    QByteArray bytes;
    qint64 size = 0;
    // Up to 16 MiB is read from the end of the file.
    const RecordRead read =
        ReadRecords(ReceivedWhenPath(), kReceivedWhenRecordSize, kMaxRecordFileBytes, true, bytes, size);
    if (read == RecordRead::Missing)
        return true;
    // A tail read from the end can come out whole even when the file is torn, so the full file
    // size is checked as well.
    if (read == RecordRead::Failed || size % kReceivedWhenRecordSize != 0)
        return false;
    return DecodeReceivedWhen(bytes, when);
}
