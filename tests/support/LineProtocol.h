#pragma once
// The line protocol between a test and qvn_test_node, both ends: texts travel
// escaped (backslash as "\\", CR as "\r", LF as "\n") so that one text is one
// line, and bytes read from a pipe are cut into lines at LF.
#include <QString>
#include <QStringList>

#include <cstddef>
#include <string>

namespace testsupport {

inline std::string Escape(const QString& text)
{
    std::string out;
    for (const char c : text.toUtf8().toStdString()) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

inline QString Unescape(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char next = text[++i];
            out += next == 'r' ? '\r' : next == 'n' ? '\n' : next;
        } else {
            out += text[i];
        }
    }
    return QString::fromUtf8(out.data(), static_cast<qsizetype>(out.size()));
}

// One word of a list of words: escaped, and a space travels as "\\ ".
inline std::string EscapeWord(const QString& text)
{
    std::string word;
    for (const char c : Escape(text))
        word += c == ' ' ? std::string("\\ ") : std::string(1, c);
    return word;
}

// Escaped words separated by spaces; a space of a word travels as "\\ ".
inline QStringList UnescapeWords(const std::string& text)
{
    QStringList words;
    std::string word;
    bool any = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            word += text[i];
            word += text[++i];
            any = true;
        } else if (text[i] == ' ') {
            if (any)
                words.append(Unescape(word));
            word.clear();
            any = false;
        } else {
            word += text[i];
            any = true;
        }
    }
    if (any)
        words.append(Unescape(word));
    return words;
}

// Bytes as they come from a pipe, handed out a whole line at a time.
class LineBuffer {
public:
    void Append(const char* bytes, std::size_t size) { FPending.append(bytes, size); }
    // The next whole line, without its LF; false while none is complete.
    bool TakeLine(std::string& line)
    {
        const std::size_t lf = FPending.find('\n');
        if (lf == std::string::npos)
            return false;
        line = FPending.substr(0, lf);
        FPending.erase(0, lf + 1);
        return true;
    }

private:
    std::string FPending;
};

} // namespace testsupport
