// The real node with its real main window, plus a line protocol on standard
// input and output so that a test can act as a person would and read what the
// node holds. Every answer ends with the line "end".
//
//   ping                      -> pong
//   peers                     -> peer <uid> <ip>:<port> <active 0|1> <nickname>   (one per g_Peers entry)
//   chat                      -> line <chat line>                                   (one per g_MessageLog entry)
//   group <text>              -> sent <SendGroupText's result>
//   private <uid|nick> <text> -> sent <PrivateTextResult outcome>, memo <line>... | nopeer
//   quit                      -> closes the window the normal way (answers "end" first)
//
// Texts travel escaped: backslash as "\\", CR as "\r", LF as "\n".
#include "core/Globals.h"
#include "core/Identifiers.h"
#include "platform/Signals.h"
#include "ui/CyanNight.h"
#include "ui/TForm1.h"

#if __has_include("net/TextMessages.h")
#include "net/TextMessages.h"
#define QVN_TEST_NODE_HAS_TEXTS 1
#endif

#include <QApplication>
#include <QFont>
#include <QSocketNotifier>
#include <QTimer>
#include <arpa/inet.h>
#include <clocale>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

std::string Escape(const QString& text)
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

QString Unescape(const std::string& text)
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

void Answer(const std::string& lines)
{
    std::fputs((lines + "end\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string PeerLines()
{
    std::string out;
    CriticalSectionGuard guard(g_PeersLock);
    for (const auto& [uid, peer] : g_Peers) {
        char address[INET_ADDRSTRLEN] = {};
        in_addr ip{};
        ip.s_addr = peer.Addr.Ip;
        inet_ntop(AF_INET, &ip, address, sizeof address);
        out += "peer " + UidText(uid).toStdString() + " " + address + ":" + std::to_string(ntohs(peer.Addr.Port)) + " "
               + std::to_string(peer.Active) + " " + Escape(FieldText(peer.NickName)) + "\n";
    }
    return out;
}

std::string ChatLines()
{
    std::string out;
    CriticalSectionGuard guard(g_MessageLogLock);
    for (const QString& line : g_MessageLog)
        out += "line " + Escape(line) + "\n";
    return out;
}

#ifdef QVN_TEST_NODE_HAS_TEXTS
// The UID of a peer named by its UID or its nickname; 0 when none matches.
double ResolvePeer(const std::string& who)
{
    const QString name = QString::fromStdString(who);
    CriticalSectionGuard guard(g_PeersLock);
    for (const auto& [uid, peer] : g_Peers)
        if (UidText(uid) == name || FieldText(peer.NickName).compare(name, Qt::CaseInsensitive) == 0)
            return uid;
    return 0.0;
}
#endif

void RunCommand(TForm1* form, const std::string& line)
{
    const std::size_t space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (verb == "ping") {
        Answer("pong\n");
    } else if (verb == "peers") {
        Answer(PeerLines());
    } else if (verb == "chat") {
        Answer(ChatLines());
#ifdef QVN_TEST_NODE_HAS_TEXTS
    } else if (verb == "group") {
        Answer("sent " + std::to_string(SendGroupText(Unescape(rest))) + "\n");
    } else if (verb == "private") {
        const std::size_t gap = rest.find(' ');
        const double uid = ResolvePeer(rest.substr(0, gap));
        if (uid == 0.0 || gap == std::string::npos)
            Answer("nopeer\n");
        else
        {
            const PrivateTextResult result = SendPrivateText(uid, Unescape(rest.substr(gap + 1)));
            std::string lines = "sent " + std::to_string(static_cast<int>(result.Result)) + "\n";
            for (const QString& memo : result.MemoLines)
                lines += "memo " + Escape(memo) + "\n";
            Answer(lines);
        }
#endif
    } else if (verb == "quit") {
        Answer(std::string());
        form->close();
    } else {
        Answer("unknown " + verb + "\n");
    }
}

// Reads whole lines from standard input as they come.
class CommandReader : public QObject {
public:
    explicit CommandReader(TForm1* form) : FForm(form), FNotifier(STDIN_FILENO, QSocketNotifier::Read)
    {
        fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
        connect(&FNotifier, &QSocketNotifier::activated, this, [this] { ReadAvailable(); });
    }

private:
    void ReadAvailable()
    {
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (n > 0) {
                FPending.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0)
                FNotifier.setEnabled(false); // the test went away; the node runs on until signalled
            break;
        }
        std::size_t lf;
        while ((lf = FPending.find('\n')) != std::string::npos) {
            const std::string line = FPending.substr(0, lf);
            FPending.erase(0, lf + 1);
            RunCommand(FForm, line);
        }
    }

    TForm1* FForm;
    QSocketNotifier FNotifier;
    std::string FPending;
};

} // namespace

int main(int argc, char* argv[])
{
    InitUnit1Globals();
    QApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    QApplication::setApplicationName(QStringLiteral("Quilvane Node"));
    QApplication::setApplicationDisplayName(QStringLiteral("Quilvane Node"));
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 9));
    ApplyCyanNightStyle(app);

    platform::InstallTerminationHandler([] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            modal->close();
            return;
        }
        if (QObject* window = Form1.load())
            static_cast<TForm1*>(window)->close();
    });
    TForm1* form = TForm1::CreateMainWindow();
    if (!form->TerminateRequested()) {
        CommandReader reader(form);
        form->show();
        QApplication::exec();
    }
    delete form;
    return 0;
}
