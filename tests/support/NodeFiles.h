#pragma once
// Reading and writing the files of a node's folder from a test.
#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace testsupport {

inline QByteArray ReadAll(const std::string& path)
{
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool WriteAll(const std::string& path, const QByteArray& bytes)
{
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Random bytes (seeded), so a chunk in the wrong place never looks right.
inline QByteArray PatternBytes(std::size_t size, std::uint32_t seed)
{
    QByteArray bytes(static_cast<qsizetype>(size), Qt::Uninitialized);
    std::mt19937 random(seed);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(random() & 0xFF);
    return bytes;
}

// The one run log in a node's log folder, as lines (byte-order mark and CR
// dropped); empty when there is none. framed, when given, tells whether the
// file began with the byte-order mark and every line ended in CR LF.
inline std::vector<std::string> RunLogLines(const std::string& nodeFolder, bool* framed = nullptr)
{
    std::vector<std::string> lines;
    bool whole = false;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(nodeFolder + "/Quilvane_Node_Logs", ec)) {
        QByteArray bytes = ReadAll(entry.path().string());
        whole = bytes.startsWith("\xEF\xBB\xBF");
        if (whole)
            bytes.remove(0, 3);
        for (QByteArray& part : bytes.split('\n')) {
            if (part.isEmpty())
                continue;
            whole = whole && part.endsWith('\r');
            if (part.endsWith('\r'))
                part.chop(1);
            if (!part.isEmpty())
                lines.push_back(part.toStdString());
        }
        break;
    }
    if (framed)
        *framed = whole;
    return lines;
}

} // namespace testsupport
