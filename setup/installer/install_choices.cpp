/*
 * Judges an installation's name, picks the name out of a typed folder, words the refusal, and
 * notes the modem port found. installationNameIn() hands what follows the prefix to
 * installationNameRefusal(), so a typed path and a bare name meet the same rule. The one thing
 * written is CommPort, in the settings store.
 */
#include "setup/installer/install_choices.h"

namespace halvex::setup {

namespace {

const QString kSettingsKey = QStringLiteral("\\SOFTWARE\\Halvex\\Scheduler");

// Letters and digits of other scripts pass too, such as "é"; a character that takes two UTF-16
// units does not, since each half is judged alone.
bool allowedInName(QChar c) {
    return c.isLetter() || c.isDigit() || c == u' ' || c == u'.' || c == u'_' || c == u'-';
}

} // namespace

std::optional<QString> installationNameRefusal(const QString& name) {
    if (name.isEmpty()) return QStringLiteral("the installation needs a name");
    if (name.size() > kMaxInstallationName)
        return QStringLiteral("the name is longer than %1 characters").arg(kMaxInstallationName);
    // Both are made of allowed characters, so the loop below would let them through, and they
    // would name the prefix itself or its parent.
    if (name == u"." || name == u"..") return QStringLiteral("\"%1\" is no name for a folder").arg(name);
    for (const QChar c : name) {
        if (c == u'/') return QStringLiteral("the name must be one folder, without \"/\"");
        if (!allowedInName(c))
            return QStringLiteral("the name may hold only letters, digits, blanks, \".\", \"_\" and \"-\"");
    }
    return std::nullopt;
}

std::optional<QString> installationNameIn(const QString& folder, const QString& prefix) {
    QString text = folder;
    // With the prefix /opt/Halvex, "/opt/Halvex/Mirelon/" gives "Mirelon", while "/opt/Halvex/"
    // keeps its slash, matches the start and is refused for its empty name.
    if (text.endsWith(u'/') && text.size() > prefix.size() + 1) text.chop(1);
    const QString start = prefix.endsWith(u'/') ? prefix : prefix + u'/';
    if (!text.startsWith(start)) return std::nullopt;
    const QString name = text.mid(start.size());
    if (installationNameRefusal(name)) return std::nullopt;
    return name;
}

QString outsidePrefixText(const QString& prefix) {
    // Lines of their own, so that the example is never broken at one of its "/".
    return QStringLiteral("Installations go in %1: give the folder a name there.\nA name holds letters, digits, "
                          "blanks, \".\", \"_\" and \"-\", at most %3 characters.\nFor example: %1/%2")
        .arg(prefix, kDefaultInstallationName)
        .arg(kMaxInstallationName);
}

const QStringList& scanPortNames() {
    static const QStringList names{QStringLiteral("COM3"), QStringLiteral("COM4"), QStringLiteral("COM1"),
                                   QStringLiteral("COM2"), QStringLiteral("COM5"), QStringLiteral("COM6"),
                                   QStringLiteral("COM7"), QStringLiteral("COM8"), QStringLiteral("COM9"),
                                   QStringLiteral("COM10")};
    return names;
}

bool noteModemPort(const platform::Registry& registry, const QString& port) {
    if (!scanPortNames().contains(port)) return false;
    // Nobody reads CommPort back, so a store that cannot be written costs nothing.
    if (const auto key = registry.createKey(kSettingsKey)) key->writeString(QStringLiteral("CommPort"), port);
    // True means the port is a known one, not that it was stored.
    return true;
}

} // namespace halvex::setup
