// A voice message from microphone to loudspeaker with no hardware: a sound
// server of the test's own (a pipe as the microphone, a null sink as the
// loudspeaker) and two real nodes on a small LAN of namespaces.
#include "core/WavFile.h"
#include "support/NetLab.h"

#include <gtest/gtest.h>

#include <QString>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::LabNode;
using testsupport::NetLab;
using testsupport::NodeProfile;
using testsupport::WaitUntil;

// Runs `command -v` through the shell with all output discarded, so the result is just whether the
// shell's exit status was 0, meaning it resolved the tool's name.
bool HaveTool(const char* name)
{
    const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Reads the command's whole stdout in 4096-byte chunks until fread returns 0. The exit status from
// pclose is ignored, and a failed popen gives an empty string.
std::string Output(const std::string& command)
{
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// The number after `label` in sox's stat report; -1 when absent.
double SoxStat(const std::string& report, const std::string& label)
{
    // Only the first occurrence of the label counts.
    const std::size_t at = report.find(label);
    if (at == std::string::npos)
        return -1;
    const std::size_t colon = report.find(':', at);
    // strtod skips the blanks after the colon, so "Length (seconds):      2.345" gives 2.345. Text
    // with no number after the colon gives 0, not -1.
    return colon == std::string::npos ? -1 : std::strtod(report.c_str() + colon + 1, nullptr);
}

// A PulseAudio server in a scratch folder: pipe source "pipein" fed from a
// fifo, null sink "nullsink", reached only through its own unix socket.
class SoundServer {
public:
    // The socket and fifo paths are set before the script that names them is written. Start
    // returns true only if both files appear within 10 s; a false return leaves FPid as set by
    // posix_spawn, so the destructor still stops the process.
    bool Start(const std::string& folder)
    {
        FFolder = folder;
        fs::create_directories(folder + "/home");
        FSocket = folder + "/native";
        FFifo = folder + "/mic";
        const std::string script = folder + "/server.pa";
        // The pipe source's format (s16le, 16000 Hz, mono) matches the raw phrase the test writes
        // into the fifo. Anonymous auth lets any client on the socket connect without a cookie.
        std::ofstream(script) << "load-module module-null-sink sink_name=nullsink\n"
                              << "load-module module-pipe-source source_name=pipein file=" << FFifo
                              << " format=s16le rate=16000 channels=1\n"
                              << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << FSocket << "\n"
                              << "set-default-source pipein\n"
                              << "set-default-sink nullsink\n";
        const std::string home = "HOME=" + folder + "/home";
        const std::string runtime = "XDG_RUNTIME_DIR=" + folder;
        // The server gets only these three variables. The strings must stay alive until
        // posix_spawn has copied them, which holding them in this scope ensures.
        std::vector<std::string> envStrings = {home, runtime, "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (std::string& e : envStrings)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argStrings = {"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                               "--disallow-exit", "--log-target=file:" + folder + "/pulse.log",
                                               "-F", script};
        std::vector<char*> argv;
        for (std::string& a : argStrings)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&FPid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
            // Reset so the destructor sends no signal when spawning failed.
            FPid = -1;
            return false;
        }
        return WaitUntil([&] { return fs::exists(FSocket) && fs::exists(FFifo); }, 10s, 50ms);
    }
    ~SoundServer()
    {
        // SIGTERM, then a blocking waitpid that reaps the child before the scratch folder goes
        // away.
        if (FPid > 0) {
            ::kill(FPid, SIGTERM);
            int status = 0;
            ::waitpid(FPid, &status, 0);
        }
    }
    std::string Address() const { return "unix:" + FSocket; }
    const std::string& Fifo() const { return FFifo; }
    std::string Pactl(const std::string& args) const
    {
        // PULSE_SERVER applies to this one pactl run only; stderr is merged so errors show up in
        // failure messages.
        return Output("PULSE_SERVER=" + Address() + " pactl " + args + " 2>&1");
    }

private:
    std::string FFolder;
    std::string FSocket;
    std::string FFifo;
    pid_t FPid = -1;
};

// `rfind(prefix, 0) == 0` is a starts-with test.
bool AnswerHas(const std::vector<std::string>& answer, const std::string& prefix)
{
    for (const std::string& line : answer)
        if (line.rfind(prefix, 0) == 0)
            return true;
    return false;
}

// Each line ends with a newline; used only to print command answers on failure.
std::string Joined(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& line : lines)
        out += line + "\n";
    return out;
}

TEST(VoiceLan, SpokenMessageArrivesAsPcmWavAndAutoPlays)
{
    if (!NetLab::Possible())
        GTEST_SKIP() << "network namespaces need root and ip";
    for (const char* tool : {"pulseaudio", "pactl", "espeak-ng", "sox"})
        if (!HaveTool(tool))
            GTEST_SKIP() << tool << " is not installed";

    testsupport::ScratchFolder scratch;
    SoundServer server;
    ASSERT_TRUE(server.Start(scratch / "sound")) << testsupport::ReadAll(scratch / "sound/pulse.log").toStdString();
    // The nodes inherit the test's environment: they reach this server only.
    const char* previous = std::getenv("PULSE_SERVER");
    // An unset and an empty PULSE_SERVER both end up as an empty `saved`, and both are restored by
    // unsetting.
    const std::string saved = previous ? previous : "";
    ::setenv("PULSE_SERVER", server.Address().c_str(), 1);

    // What will be spoken, as the raw samples the microphone delivers.
    const std::string raw = scratch / "phrase.raw";
    // espeak-ng's WAV is turned into headerless samples in exactly the pipe source's format.
    ASSERT_EQ(std::system(("espeak-ng --stdout \"voice message from node one to node two\" | sox -t wav - -t raw -r "
                           "16000 -c 1 -b 16 -e signed "
                           + raw + " 2>/dev/null")
                              .c_str()),
              0);
    // 16000 samples/s × 2 bytes × 1 channel = 32000 bytes per second, so a 64000-byte file is 2.0
    // s.
    const double spokenSeconds = double(fs::file_size(raw)) / 32000.0;
    ASSERT_GT(spokenSeconds, 1.0);

    NetLab lab({"10.77.0.11", "10.77.0.12"});
    ASSERT_TRUE(lab.Ready()) << lab.Error();
    LabNode one, two;
    NodeProfile a;
    a.Nick = QStringLiteral("node-1");
    a.Uid = 7001;
    NodeProfile b;
    b.Nick = QStringLiteral("node-2");
    b.Uid = 7002;
    // Both nodes launch while PULSE_SERVER points at the test server, and they keep it. The test's
    // own variable is restored only after the second launch.
    ASSERT_TRUE(one.Launch(lab, 1, scratch / "", a, QVN_TEST_NODE_BINARY));
    ASSERT_TRUE(two.Launch(lab, 2, scratch / "", b, QVN_TEST_NODE_BINARY));
    if (saved.empty())
        ::unsetenv("PULSE_SERVER");
    else
        ::setenv("PULSE_SERVER", saved.c_str(), 1);
    ASSERT_TRUE(one.WaitUp()) << one.StderrText();
    ASSERT_TRUE(two.WaitUp()) << two.StderrText();
    // Each node must list both UIDs as active, within 25 s.
    ASSERT_TRUE(WaitUntil([&] { return one.ListsActive({7001, 7002}) && two.ListsActive({7001, 7002}); }, 25s, 200ms));
    // The node echoes the setting as its single answer line.
    ASSERT_EQ(two.Command("autoplay 1"), (std::vector<std::string>{"autoplay 1"}));

    // Hold the peer button, speak, release.
    const std::vector<std::string> pressed = one.Command("voicepress node-2");
    // A working voicepress answers with no lines.
    EXPECT_TRUE(pressed.empty()) << Joined(pressed);
    ASSERT_TRUE(AnswerHas(one.Command("voice"), "recording 1")) << Joined(one.Command("memolog"));
    std::string recording;
    // The last "file " line gives the recording's path; it stays empty if there is none.
    for (const std::string& line : one.Command("voice"))
        if (line.rfind("file ", 0) == 0)
            recording = line.substr(5);
    // cat blocks until the pulse server opens the fifo for reading. The wait that follows needs
    // the file to hold the header plus 90% of the raw bytes, e.g. 57600 of 64000.
    ASSERT_EQ(std::system(("cat " + raw + " > " + server.Fifo()).c_str()), 0);
    // The input has delivered the phrase once the file holds its bytes.
    EXPECT_TRUE(WaitUntil(
        [&] { return fs::exists(recording) && fs::file_size(recording) >= kWavHeaderBytes + fs::file_size(raw) * 9 / 10; },
        20s, 50ms))
        << recording;
    const std::vector<std::string> released = one.Command("voicerelease");
    EXPECT_TRUE(released.empty()) << Joined(released);
    // After release the node reports that it is no longer recording.
    EXPECT_TRUE(AnswerHas(one.Command("voice"), "recording 0"));
    const std::string name = fs::path(recording).filename().string();
    // The queued-memo line names the same file name that node 2 must receive.
    EXPECT_TRUE(AnswerHas(one.Command("memolog"), "memo VOICE message queued: " + name)) << Joined(one.Command("memolog"));

    // It arrives among the voice messages of node 2, as PCM WAV of what was said.
    const std::string arrived = two.Folder() + "/FILES/FILES/VOICE/" + name;
    // The memo log of node 2 is printed if the file never appears.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(arrived); }, 30s, 100ms)) << Joined(two.Command("memolog"));
    WavInfo info;
    ASSERT_EQ(InspectWavFile(arrived, info), WavCheck::Ok);
    // The received format must equal the microphone's format: mono, 16 kHz, 16-bit.
    EXPECT_EQ(info.Format.Channels, 1);
    EXPECT_EQ(info.Format.SampleRate, 16000u);
    EXPECT_EQ(info.Format.BitsPerSample, 16);
    // sox writes its stat report to stderr, so stderr is merged into the captured output.
    const std::string stat = Output("sox " + arrived + " -n stat 2>&1");
    const double seconds = SoxStat(stat, "Length (seconds)");
    // For 2.0 s spoken, the length must be above 1.8 s and below 5.0 s.
    EXPECT_GT(seconds, spokenSeconds * 0.9) << stat;
    EXPECT_LT(seconds, spokenSeconds + 3.0) << stat;
    // The raw file has no header, so its format is given explicitly for the same stat report.
    const std::string original = Output("sox -t raw -r 16000 -c 1 -b 16 -e signed " + raw + " -n stat 2>&1");
    const double rms = SoxStat(stat, "RMS     amplitude");
    const double rmsSpoken = SoxStat(original, "RMS     amplitude");
    // The RMS must lie within half to one and a half times the spoken RMS, so silence or clipping
    // fails.
    EXPECT_GT(rms, rmsSpoken * 0.5) << stat << original;
    EXPECT_LT(rms, rmsSpoken * 1.5) << stat << original;

    // Auto-play is on: node 2 plays it into the null sink.
    EXPECT_TRUE(WaitUntil([&] { return AnswerHas(two.Command("voice"), "playing 1 " + arrived); }, 10s, 100ms))
        << Joined(two.Command("voice")) << Joined(two.Command("memolog"));
    // If the short listing lacks "nullsink", the long listing must contain a "Sink Input #" entry.
    // Otherwise position 0 is compared, which passes.
    EXPECT_NE(server.Pactl("list sink-inputs short").find("nullsink") == std::string::npos
                  ? server.Pactl("list sink-inputs").find("Sink Input #")
                  : std::string::size_type(0),
              std::string::npos)
        << server.Pactl("list sink-inputs");

    // Each node must exit with code 0 and print no sanitizer report.
    for (LabNode* node : {&one, &two}) {
        EXPECT_EQ(node->Stop(), 0) << node->StderrText();
        EXPECT_EQ(node->StderrText().find("Sanitizer"), std::string::npos) << node->StderrText();
    }
}

} // namespace
