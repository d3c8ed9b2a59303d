#pragma once
// SentFiles.dat, ReceivedFiles.dat and ReceivedWhen.dat: fixed-size records
// one after another, no header, little-endian, UTF-16LE text fields. Each
// file keeps its newest 50 records.
#include "core/SentFileEntry.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <map>
#include <vector>

struct IncomingTransfer;
namespace platform {
struct DateTime;
}

constexpr int kSentFileRecordSize = 610;
constexpr int kReceivedFileRecordSize = 594;
constexpr int kReceivedWhenRecordSize = 20;
constexpr int kTransferRecordsKept = 50;
constexpr int kRecordNameUnits = 260; // at most 259 characters and NUL
constexpr int kRecordNickUnits = 31;  // at most 30 characters and NUL

struct SentFileRecord {
    double FileID = 0.0;
    QString FileName;
    std::uint32_t FileSize = 0;
    std::uint32_t ChunkCount = 0;
    QString PeerNick;
    std::uint16_t Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
};
struct ReceivedFileRecord {
    double FileID = 0.0;
    QString FileName;
    std::uint32_t FileSize = 0; // 0xFFFFFFFF for 4,294,967,295 bytes and more
    QString SenderNick;
};
struct ReceivedWhenRecord {
    double FileID = 0.0;
    std::uint16_t Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
};

QString SentFilesPath();
QString ReceivedFilesPath();
QString ReceivedWhenPath();

// Record codecs. Encoders cut the texts to their field widths.
QByteArray EncodeSentFileRecord(const SentFileRecord& record);
SentFileRecord DecodeSentFileRecord(const std::uint8_t* bytes); // 610 bytes
QByteArray EncodeReceivedFileRecord(const ReceivedFileRecord& record);
ReceivedFileRecord DecodeReceivedFileRecord(const std::uint8_t* bytes); // 594 bytes
QByteArray EncodeReceivedWhenRecord(const ReceivedWhenRecord& record);
ReceivedWhenRecord DecodeReceivedWhenRecord(const std::uint8_t* bytes); // 20 bytes

// A zeroed record from an entry: name and nick cut to 259 and 30 units, "?"
// for an empty nick, the date read from DateText ("YYYY-MM-DD hh:mm:ss";
// all zeros when it is shorter than 19 characters).
void SentFileToRecord(const SentFileEntry& entry, SentFileRecord& record);
SentFileEntry SentFileFromRecord(const SentFileRecord& record);

// File contents to their in-memory forms, for the loaders and fuzzing.
// Records with a FileID that is not finite are skipped; a torn last record is
// dropped.
void DecodeSentFiles(const QByteArray& bytes, std::vector<SentFileEntry>& entries);
// The last 50 whole records at most; false when there is not one whole record.
bool DecodeReceivedFiles(const QByteArray& bytes, std::vector<ReceivedFileRecord>& records);
// False (map empty) when the size is not a multiple of 20; an empty file
// gives an empty map.
bool DecodeReceivedWhen(const QByteArray& bytes, std::map<double, QString>& when);

// Appends one record; true when all of it was written. A write that fails
// part-way is cut back, so the file keeps whole records only.
bool AppendSentFile(const SentFileEntry& entry);
// Empties the list and reads every whole record. True with an empty list when
// the file does not exist; false when it exists but cannot be read.
bool LoadSentFiles(std::vector<SentFileEntry>& entries);
// Keeps the 50 records with the largest FileID, largest first (stable for
// equal ids); a file of 50 records or fewer is left untouched. True when the
// file needed nothing or was rewritten whole.
bool TrimSentFiles();

// Appends the finished transfer's record and then trims the file.
bool AppendReceivedFile(const IncomingTransfer& transfer);
// The append alone, for a caller that trims once after several.
bool AppendReceivedFileRecord(const IncomingTransfer& transfer);
// Keeps the last 50 records; the file is replaced only once the new one is whole.
bool TrimReceivedFiles();
// The last 50 records at most; false when the file is missing, unreadable or
// holds no whole record.
bool LoadReceivedFiles(std::vector<ReceivedFileRecord>& records);
// Start-up: every record (last 50, file order) becomes a finished entry of
// g_ReceivedTransfers under a key of its own (TransferKey.h: the record
// holds no address), older than the
// files finished in this run; its names as they are shown (ShownText).
// Takes g_IncomingLock.
void RestoreReceivedFiles();

bool AppendReceivedWhen(double fileId, const platform::DateTime& localTime);
// Keeps the last 50 records of a file whose size is a multiple of 20.
bool TrimReceivedWhen();
// Empties the map and fills it ("YYYY-MM-DD hh:mm:ss" by FileID, later
// records replacing earlier ones). True when the file is missing, empty or
// was read; false when it was refused (size not a multiple of 20) or unreadable.
bool LoadReceivedWhen(std::map<double, QString>& when);
// Start-up, after RestoreReceivedFiles: the file's times into g_ReceivedWhen
// under g_IncomingLock, for the restored entries of their FileID (the newest
// time of an id for each of its entries); the files of this run keep theirs.
void RestoreReceivedWhen();
