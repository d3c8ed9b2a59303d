#pragma once
// Recording and playing voice messages. The window talks to these two small
// interfaces; the system's versions run on Qt Multimedia's raw audio and our
// own WAV writer and reader, tests hand in fakes.
#include <QString>
#include <memory>

class VoiceRecorder {
public:
    virtual ~VoiceRecorder() = default;
    // Opens the default input and starts writing path as PCM WAV (mono,
    // 16-bit, 16 kHz). On failure nothing stays open and no file is left.
    virtual bool Start(const QString& path, QString& error) = 0;
    // Stops capturing and completes the file. True when nothing was recording.
    virtual bool Stop(QString& error) = 0;
    virtual bool Recording() const = 0;
};

class VoicePlayer {
public:
    virtual ~VoicePlayer() = default;
    // Plays a file that parses as PCM WAV on the default output, without
    // waiting; anything else is refused with a reason.
    virtual bool Play(const QString& path, QString& error) = 0;
    virtual void Stop() = 0;
    // The output is open (it stays open after the sound ended, until Stop).
    virtual bool Open() const = 0;
};

std::unique_ptr<VoiceRecorder> MakeSystemVoiceRecorder();
std::unique_ptr<VoicePlayer> MakeSystemVoicePlayer();
