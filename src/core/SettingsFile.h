#pragma once
// AppSettings.dat: the settings record in its fixed file layout.
#include "core/AppSettings.h"

#include <QByteArray>

namespace crypto {
class DerivedKeySet;
}
#include <QString>

constexpr int kSettingsMandatorySize = 743;
constexpr int kSettingsFileSize = 747;

QString AppSettingsPath();

// Fills g_AppSettings from the file and sets the keys up again; false (and
// g_AppSettings untouched) when the file is missing or 742 bytes or shorter.
bool LoadAppSettings();
// Writes all 747 bytes, replacing the old file only once the new one is whole
// (mode 0600), and sets the keys up again; false when the file was not saved.
bool SaveAppSettings();
// Saves record as the settings and, only once the file is saved, makes it
// g_AppSettings whole and sets the keys up from it. keys, when given, are the
// set already derived from its pass phrase, so the set-up derives nothing.
// False, with g_AppSettings and the keys untouched, when the file was not saved.
bool CommitAppSettings(const AppSettingsRecord& record, const crypto::DerivedKeySet* keys);

// Pass phrases take only the characters 0x20..0x7E, at most 16 of them, so
// that the stored field gives back exactly what was typed.
bool IsAcceptablePassPhrase(const QString& passPhrase);

// The codec on its own, for the loader, the saver and tests.
QByteArray EncodeAppSettings(const AppSettingsRecord& settings);
// False when the bytes are too short; otherwise settings is filled.
bool DecodeAppSettings(const QByteArray& bytes, AppSettingsRecord& settings);
