/*
 * Gives an installation a name that survives restarts, kept in a small file of two lines: the
 * name, then a digest of the machine it was made on. A matching digest returns the stored name; a
 * missing, damaged or foreign file leads to a new one.
 */
#include "engine/engine_identity.h"

#include "common/settings.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QStringList>

namespace halvex::engine {

namespace {

QString machineDigest(const QByteArray& machine)
{
    return QString::fromLatin1(
        QCryptographicHash::hash("halvex-engine-machine:" + machine, QCryptographicHash::Sha256).toHex().left(32));
}

QString newName()
{
    quint32 words[2];
    // At most 40 + 1 + 16 hex digits = 57 characters.
    QRandomGenerator::system()->fillRange(words);
    // At most 64 characters in all, as the claims' column holds.
    return QSysInfo::machineHostName().left(40) + u':' +
           QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex());
}

} // namespace

QString engineIdentity(const QString& path, const QByteArray& machine)
{
    const QString digest = machineDigest(machine);
    QFile existing(path);
    if (existing.open(QIODevice::ReadOnly)) {
        const QStringList lines = QString::fromUtf8(existing.read(1024)).split(u'\n', Qt::SkipEmptyParts);
        if (lines.size() >= 2 && !lines[0].trimmed().isEmpty() && lines[0].trimmed().size() <= 64 &&
            lines[1].trimmed() == digest)
            return lines[0].trimmed();
    } else if (existing.exists()) {
        // Taking an unreadable file for a missing one would rename the engine and estrange it from
        // its own claims.
        throw SettingsError(QStringLiteral("Cannot read the engine's name from %1: %2").arg(path, existing.errorString()));
    }
    // None yet, or one made on another machine.
    const QString name = newName();
    // QSaveFile replaces the old file only on commit.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write((name + u'\n' + digest + u'\n').toUtf8()) < 0 || !file.commit())
        throw SettingsError(QStringLiteral("Cannot keep the engine's name in %1: %2").arg(path, file.errorString()));
    return name;
}

} // namespace halvex::engine
