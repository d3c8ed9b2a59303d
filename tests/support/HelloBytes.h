#pragma once
// A full hello as a host that is none of the test's nodes would send it.
#include "core/AppSettings.h"
#include "core/SettingsFile.h"
#include "net/IdentityDatagrams.h"

#include <QString>
#include <cstdint>

namespace testsupport {

// A fresh node's default settings but for UID, nickname and read port.
inline AppSettingsRecord HelloSettings(double uid, const QString& nick, std::uint16_t readPort)
{
    AppSettingsRecord settings;
    SetDefaultAppSettings(settings);
    settings.Uid = uid;
    SetFieldText(settings.NickName, nick);
    settings.ReadPort = readPort;
    return settings;
}

// The hello of this type byte from such settings.
inline HelloPacketBytes HelloFrom(std::uint8_t type, double uid, const QString& nick, std::uint16_t readPort)
{
    HelloPacketBytes bytes;
    EncodeHelloPacket(MakeHelloPacket(type, HelloSettings(uid, nick, readPort)), bytes);
    return bytes;
}

} // namespace testsupport
