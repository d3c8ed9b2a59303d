/*
 * Records and plays voice messages on Qt Multimedia's raw audio classes. Recording runs in push
 * mode: a QAudioSource writes captured PCM into WavWriterDevice, which appends each block to a
 * WavWriter. Playback runs in pull mode: a QAudioSink reads from WavReaderDevice, which serves
 * samples from a WavReader. Start and Play each first stop whatever their object was doing, so
 * each object owns at most one stream at a time. The Qt audio object is destroyed before the
 * QIODevice it uses, and the WAV file is finished only after capture has stopped.
 */
#include "ui/VoiceRecorder.h"

#include "core/WavFile.h"
#include "platform/FileIO.h"
#include "platform/NativePath.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QAudioSource>
#include <QIODevice>
#include <QMediaDevices>

namespace {

// 8-bit WAV samples are unsigned, hence UInt8. Any width other than 8, 16 or 32 becomes Unknown,
// which Play refuses before asking the device.
QAudioFormat AudioFormatOf(const WavFormat& wav)
{
    QAudioFormat format;
    format.setChannelCount(wav.Channels);
    format.setSampleRate(static_cast<int>(wav.SampleRate));
    switch (wav.BitsPerSample) {
    case 8:
        format.setSampleFormat(QAudioFormat::UInt8);
        break;
    case 16:
        format.setSampleFormat(QAudioFormat::Int16);
        break;
    case 32:
        format.setSampleFormat(QAudioFormat::Int32);
        break;
    default:
        format.setSampleFormat(QAudioFormat::Unknown); // 24-bit has no Qt sample format
        break;
    }
    return format;
}

// The final return covers values outside the listed enumerators, so every input yields some text.
QString AudioErrorText(QAudio::Error error)
{
    switch (error) {
    case QAudio::NoError:
        return QStringLiteral("no error");
    case QAudio::OpenError:
        return QStringLiteral("the audio device cannot be opened.");
    case QAudio::IOError:
        return QStringLiteral("the audio device failed.");
    case QAudio::UnderrunError:
        return QStringLiteral("audio data came too slowly.");
    case QAudio::FatalError:
        return QStringLiteral("the audio device is not usable.");
    }
    return QStringLiteral("unknown audio error.");
}

// What the audio source pushes lands in the WAV file.
class WavWriterDevice : public QIODevice {
public:
    explicit WavWriterDevice(WavWriter& writer) : FWriter(writer) {}

protected:
    // Reading is refused; this device is only ever opened WriteOnly.
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 length) override
    {
        // A successful Append reports the whole block as written; a failed one reports -1 to the
        // writer.
        return FWriter.Append(data, static_cast<std::size_t>(length)) ? length : -1;
    }

private:
    WavWriter& FWriter;
};

// The audio sink pulls the samples of the WAV file from here.
class WavReaderDevice : public QIODevice {
public:
    // Public so Play can open and inspect the file before the device itself is opened.
    WavReader Reader;

    // Sequential, so the sink treats it as a stream and bytesAvailable counts what is left, not a
    // size.
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override
    {
        // QIODevice may already hold read-ahead bytes in its own buffer, so those are added to
        // what the reader still has.
        return static_cast<qint64>(Reader.Remaining()) + QIODevice::bytesAvailable();
    }
    // Ends only when the reader is exhausted and QIODevice's buffer is drained too; checking the
    // reader alone would cut off the buffered tail.
    bool atEnd() const override { return Reader.AtEnd() && QIODevice::bytesAvailable() == 0; }

protected:
    qint64 readData(char* data, qint64 max) override
    {
        return Reader.Read(data, static_cast<std::size_t>(max));
    }
    qint64 writeData(const char*, qint64) override { return -1; }
};

class SystemVoiceRecorder final : public VoiceRecorder {
public:
    // Completes any running capture's file; the error text has nowhere to go here.
    ~SystemVoiceRecorder() override
    {
        QString ignored;
        Stop(ignored);
    }

    bool Start(const QString& path, QString& error) override
    {
        QString ignored;
        // Starting again completes the earlier file instead of leaving it open.
        Stop(ignored);
        const QAudioDevice input = QMediaDevices::defaultAudioInput();
        if (input.isNull()) {
            error = QStringLiteral("Audio open failed: no audio input device.");
            return false;
        }
        const QAudioFormat format = AudioFormatOf(kVoiceWavFormat);
        // The format is checked before the writer opens, so a refused format leaves no file
        // behind.
        if (!input.isFormatSupported(format)) {
            error = QStringLiteral("Audio open failed: the input cannot record 16 kHz mono 16-bit.");
            return false;
        }
        std::string reason;
        if (!FWriter.Open(platform::NativePath(path), kVoiceWavFormat, reason)) {
            error = QStringLiteral("Audio open failed: ") + QString::fromLocal8Bit(reason.c_str());
            return false;
        }
        FPath = path;
        FSink = std::make_unique<WavWriterDevice>(FWriter);
        // The device must be open for writing, or QIODevice refuses the source's writes.
        FSink->open(QIODevice::WriteOnly);
        FSource = std::make_unique<QAudioSource>(input, format);
        FSource->start(FSink.get());
        // A failed start shows either through error() or by the source staying stopped; both count
        // as failure.
        if (FSource->error() != QAudio::NoError || FSource->state() == QAudio::StoppedState) {
            error = QStringLiteral("Audio record failed: ") + AudioErrorText(FSource->error());
            // The source goes first so nothing writes into the writer while it is finished; then
            // the partial file is removed.
            Release();
            std::string ignoredReason;
            FWriter.Finish(ignoredReason);
            platform::RemoveName(platform::NativePath(path));
            return false;
        }
        return true;
    }

    bool Stop(QString& error) override
    {
        if (!FSource)
            return true;
        // Capture stops before Finish, so no block arrives after the file is completed. The error
        // is read before Release destroys the source.
        FSource->stop();
        const QAudio::Error failure = FSource->error();
        Release();
        std::string reason;
        // Only a failed Finish makes Stop return false. A device error with a saved file still
        // returns true but fills error.
        if (!FWriter.Finish(reason)) {
            error = QStringLiteral("Audio save failed: ") + QString::fromLocal8Bit(reason.c_str());
            return false;
        }
        // An underrun is not counted as a failure.
        if (failure != QAudio::NoError && failure != QAudio::UnderrunError)
            error = QStringLiteral("Audio stop failed: ") + AudioErrorText(failure);
        return true;
    }

    bool Recording() const override { return FSource != nullptr; }

private:
    // The source holds a raw pointer to the sink device, so it is destroyed first.
    void Release()
    {
        FSource.reset();
        FSink.reset();
    }

    WavWriter FWriter;
    QString FPath;
    std::unique_ptr<WavWriterDevice> FSink;
    // Declared after FSink, so default destruction also removes the source before the device.
    std::unique_ptr<QAudioSource> FSource;
};

class SystemVoicePlayer final : public VoicePlayer {
public:
    ~SystemVoicePlayer() override { Stop(); }

    bool Play(const QString& path, QString& error) override
    {
        Stop();
        auto source = std::make_unique<WavReaderDevice>();
        // On a failed Open the local device is destroyed on return, so nothing stays open.
        const WavCheck check = source->Reader.Open(platform::NativePath(path));
        if (check != WavCheck::Ok) {
            error = QStringLiteral("Audio open failed: ") + QString::fromLatin1(WavCheckText(check));
            return false;
        }
        const QAudioFormat format = AudioFormatOf(source->Reader.Info().Format);
        const QAudioDevice output = QMediaDevices::defaultAudioOutput();
        if (output.isNull()) {
            error = QStringLiteral("Audio open failed: no audio output device.");
            return false;
        }
        if (format.sampleFormat() == QAudioFormat::Unknown || !output.isFormatSupported(format)) {
            error = QStringLiteral("Audio open failed: the output cannot play this WAV format.");
            return false;
        }
        // Opened ReadOnly so the sink's reads reach readData.
        source->open(QIODevice::ReadOnly);
        FSource = std::move(source);
        FSink = std::make_unique<QAudioSink>(output, format);
        FSink->start(FSource.get());
        // Unlike Start, only the error is checked here, and an underrun is tolerated.
        if (FSink->error() != QAudio::NoError && FSink->error() != QAudio::UnderrunError) {
            error = QStringLiteral("Audio play failed: ") + AudioErrorText(FSink->error());
            Stop();
            return false;
        }
        return true;
    }

    // The sink stops and is destroyed before the device it reads from.
    void Stop() override
    {
        if (FSink)
            FSink->stop();
        FSink.reset();
        FSource.reset();
    }

    bool Open() const override { return FSink != nullptr; }

private:
    std::unique_ptr<WavReaderDevice> FSource;
    // Declared after FSource, so default destruction also removes the sink first.
    std::unique_ptr<QAudioSink> FSink;
};

} // namespace

// Factories for the system versions of both interfaces.
std::unique_ptr<VoiceRecorder> MakeSystemVoiceRecorder() { return std::make_unique<SystemVoiceRecorder>(); }
std::unique_ptr<VoicePlayer> MakeSystemVoicePlayer() { return std::make_unique<SystemVoicePlayer>(); }
